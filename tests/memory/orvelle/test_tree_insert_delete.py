"""FastRedBlackTree's insert and delete: sizes, same-size chains and their order, deletion by equality."""
import time

import pytest
from orvelle_support import FakeTime, block, stats

from korvane.memory import orvelle
from korvane.memory.orvelle import FastRedBlackTree

# ---------------------------------------------------------------------------------------------------------------
# insert, delete, chains, promotion


def test_insert_and_sizes():
    t = FastRedBlackTree()
    b0, b12 = block(0), block(12)
    assert t.insert(0, b0) is True
    assert t.insert(size=12.7, block=b12) is True
    assert t.find_all_exact(0) == [b0]
    assert t.find_all_exact(12) == [b12]
    assert t.get_size_distribution() == {0: 1, 12: 1}
    assert t.insert(True, "t") is True
    assert t.find_all_exact(1) == ["t"]


@pytest.mark.parametrize(
    "size, exc, message",
    [
        (-1, ValueError, r"^Invalid size: -1$"),
        (-(2**70), ValueError, r"^Invalid size: -1180591620717411303424$"),
        (-0.5, None, None),  # int(-0.5) is 0, a valid size
        (2**64, OverflowError, None),
        ("8", TypeError, r"^Argument 'size' has incorrect type \(expected int, got str\)$"),
        (None, TypeError, r"^Argument 'size' has incorrect type \(expected int, got NoneType\)$"),
    ],
)
def test_insert_bad_sizes(size, exc, message):
    t = FastRedBlackTree()
    before = stats(t)
    if exc is None:
        assert t.insert(size, "b") is True
        assert t.find_all_exact(0) == ["b"]
        return
    with pytest.raises(exc, match=message):
        t.insert(size, "b")
    assert len(t) == 0
    assert stats(t) == before


def test_largest_size():
    t = FastRedBlackTree()
    t.insert(2**64 - 1, "max")
    assert t.find_best_fit(2**64 - 1) == "max"
    assert t.remove_ge(1) == (2**64 - 1, "max")
    with pytest.raises(OverflowError):
        t.find_best_fit(2**64)
    with pytest.raises(OverflowError):
        t.find_all_exact(2**64)
    with pytest.raises(OverflowError):
        t.remove_ge(2**64)
    with pytest.raises(OverflowError):
        t.delete(2**64, "max")


def test_chain_order_and_promotion():
    t = FastRedBlackTree()
    b1, b2, b3 = block(40, 1), block(40, 2), block(40, 3)
    for b in (b1, b2, b3):
        t.insert(40, b)
    assert t.find_all_exact(40) == [b1, b3, b2]
    assert t.size() == 3 and t.get_stats()["node_count"] == 3
    assert t.get_size_distribution() == {40: 3}
    assert t.get_stats()["height"] == 1

    promoted = FastRedBlackTree()
    for b in (b1, b2, b3):
        promoted.insert(40, b)
    assert promoted.delete(40, b1) is True
    assert promoted.find_all_exact(40) == [b3, b2]
    assert promoted.find_best_fit(1) is b3

    t.delete(40, b2)
    assert t.find_all_exact(40) == [b1, b3]


def test_delete_by_equality():
    t = FastRedBlackTree()
    b1, b2, b3 = block(40, 1), block(40, 2), block(40, 3)
    for b in (b1, b2, b3):
        t.insert(40, b)
    twin = block(40, 2)
    assert twin == b2 and twin is not b2
    assert t.delete(40, twin) is True
    found = t.find_all_exact(40)
    assert found == [b1, b3] and found[0] is b1 and found[1] is b3


def test_delete_removes_only_the_first_equal_block():
    t = FastRedBlackTree()
    first, second = block(8, 1), block(8, 1)  # equal values, different objects
    t.insert(8, first)
    t.insert(8, second)
    assert t.delete(8, block(8, 1)) is True
    [left] = t.find_all_exact(8)
    assert left is second  # the tree node's own block goes first; the chain's head is promoted


def test_equality_decides_not_identity():
    class NeverEqual:
        def __eq__(self, other):
            return False

        __hash__ = object.__hash__

    t = FastRedBlackTree()
    b = NeverEqual()
    t.insert(8, b)
    assert t.delete(8, b) is False
    assert t.find_all_exact(8) == [b]


def test_delete_misses_change_no_counter():
    t = FastRedBlackTree()
    t.insert(16, block(16))
    before = stats(t)
    assert t.delete(32, block(32)) is False
    assert t.delete(16, block(16, 99)) is False
    assert t.delete(-1, block(16)) is False
    assert stats(t) == before
    assert len(t) == 1


def test_delete_counts():
    t = FastRedBlackTree()
    for s in (16, 32, 64):
        t.insert(s, block(s))
    assert t.delete(32, block(32)) is True
    st = t.get_stats()
    assert (st["total_blocks"], st["total_insertions"], st["total_deletions"], st["node_count"]) == (2, 3, 1, 2)
    assert t.get_size_distribution() == {16: 1, 64: 1} or t.get_size_distribution() == {64: 1, 16: 1}


def test_equality_error_propagates_and_the_section_ends():
    class Boom:
        def __eq__(self, other):
            raise KeyError("eq")

        __hash__ = object.__hash__

    t = FastRedBlackTree()
    b = Boom()
    t.insert(8, b)
    t.insert(8, "x")
    with pytest.raises(KeyError, match="eq"):
        t.delete(8, "x")
    assert t.find_all_exact(8) == [b, "x"]
    # The write section ended: the counter is even again, so readers need no back-off, and the lock is free.
    fake = FakeTime()
    orvelle.time = fake
    try:
        assert t.find_best_fit(1) is b
    finally:
        orvelle.time = time
    assert fake.sleeps == []
    assert t.insert(8, "y") is True


def test_delete_chain_entry_by_truthy_comparison_result():
    class Truthy:
        def __bool__(self):
            return True

    class Loose:
        def __eq__(self, other):
            return Truthy()

        __hash__ = object.__hash__

    t = FastRedBlackTree()
    loose = Loose()
    t.insert(8, loose)
    assert t.delete(8, object()) is True
    assert len(t) == 0
