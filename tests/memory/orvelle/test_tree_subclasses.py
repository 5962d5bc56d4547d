"""FastRedBlackTree subclasses: the overrides that the tree's own operations call."""

import pytest

from korvane.memory.orvelle import FastRedBlackTree

# ---------------------------------------------------------------------------------------------------------------
# Subclasses


def test_subclass_overrides_are_honoured():
    class Rounded(FastRedBlackTree):
        @staticmethod
        def _sanitize_size(size):
            if size == 13:
                raise ValueError("unlucky")
            return (size + 7) // 8 * 8

    t = Rounded()
    t.insert(5, "a")
    assert t.find_all_exact(8) == ["a"]
    assert t.find_best_fit(1) == "a"
    assert t.find_best_fit(13) is None
    assert t.delete(13, "a") is False
    assert t.remove_ge(13) == (None, None)
    with pytest.raises(ValueError, match="unlucky"):
        t.insert(13, "b")

    class Plain(FastRedBlackTree):
        pass

    p = Plain()
    with pytest.raises(ValueError, match="^Invalid size: -3$"):
        p.insert(-3, "x")
    p.insert(3, "x")
    assert p.find_all_exact(3) == ["x"]


def test_subclass_size_check_results_are_converted():
    class Floating(FastRedBlackTree):
        def _sanitize_size(self, size):
            return size + 0.5

    t = Floating()
    t.insert(4, "a")
    assert t.find_all_exact(4) == ["a"]

    class Negative(FastRedBlackTree):
        @staticmethod
        def _sanitize_size(size):
            return -size

    with pytest.raises(OverflowError, match="can't convert negative value to uint64_t"):
        Negative().insert(4, "a")


def test_subclass_size_drives_len_and_bool():
    class Sized(FastRedBlackTree):
        value = 0

        def size(self):
            return self.value

    t = Sized()
    t.insert(1, 1)
    assert len(t) == 0 and not t
    t.value = 7
    assert len(t) == 7 and t
    t.value = 2.5
    with pytest.raises(TypeError):
        len(t)
    assert bool(t) is True
    t.value = -1
    with pytest.raises(ValueError):
        len(t)


@pytest.mark.parametrize("value", [-2, -(2**63)])
def test_subclass_negative_size_fails_len_through_every_caller(value):
    class Sized(FastRedBlackTree):
        def size(self):
            return value

    t = Sized()
    with pytest.raises(ValueError, match=r"__len__\(\) should return >= 0"):
        len(t)
    # The slot wrapper treats only -1 as failure: any other negative result with the error set was a SystemError.
    with pytest.raises(ValueError, match=r"__len__\(\) should return >= 0"):
        FastRedBlackTree.__len__(t)
    with pytest.raises(ValueError):
        t.__len__()
