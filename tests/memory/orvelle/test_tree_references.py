"""FastRedBlackTree and the objects it holds: reference counts, release order, destructors that use the tree, and
cycles the collector frees."""
import gc
import sys
import time
import weakref

import pytest
from orvelle_support import FakeTime

from korvane.memory import orvelle
from korvane.memory.orvelle import FastRedBlackTree


class Tracked:
    """A block that records its own destruction (and may act on it)."""

    def __init__(self, name, log, on_del=None):
        self.name = name
        self.log = log
        self.on_del = on_del

    def __del__(self):
        self.log.append(self.name)
        if self.on_del is not None:
            self.on_del()


# ---------------------------------------------------------------------------------------------------------------
# Reference counts, release order, re-entrant destructors, GC


def test_reference_counts():
    t = FastRedBlackTree()
    b1, b2, b3 = object(), object(), object()

    def refs():
        return [sys.getrefcount(b1), sys.getrefcount(b2), sys.getrefcount(b3)]

    base = refs()

    def counts():
        return [n - m for n, m in zip(refs(), base)]

    t.insert(8, b1)
    t.insert(8, b2)
    t.insert(8, b3)
    assert counts() == [1, 1, 1]
    t.find_best_fit(8)
    t.find_all_exact(8)
    assert counts() == [1, 1, 1]
    t.delete(8, b1)  # promotion of b3
    assert counts() == [0, 1, 1]
    size, got = t.remove_ge(0)
    assert got is b3 and counts() == [0, 1, 1]
    del got
    assert counts() == [0, 1, 0]
    t.insert(9, b1)
    t.clear()
    assert counts() == [0, 0, 0]
    t.insert(7, b1)
    t.insert(7, b2)
    t.insert(7, b3)
    assert counts() == [1, 1, 1]
    del t
    assert counts() == [0, 0, 0]


def test_clear_releases_in_post_order():
    log = []
    t = FastRedBlackTree()
    for name, size in (("n10", 10), ("n20", 20), ("n30", 30), ("c10a", 10), ("c10b", 10)):
        t.insert(size, Tracked(name, log))
    t.clear()
    assert log == ["c10b", "c10a", "n10", "n30", "n20"]


def test_destruction_releases_in_post_order():
    log = []
    t = FastRedBlackTree()
    for name, size in (("n10", 10), ("n20", 20), ("n30", 30)):
        t.insert(size, Tracked(name, log))
    del t
    assert log == ["n10", "n30", "n20"]


def test_destructors_may_use_the_tree():
    log = []
    t = FastRedBlackTree()
    seen = []

    def use_tree():
        seen.append((t.find_best_fit(0), t.find_all_exact(10), len(t)))
        t.insert(99, "late")

    for s in (10, 20, 10):
        t.insert(s, Tracked(s, log, on_del=use_tree))
    fake = FakeTime()
    orvelle.time = fake
    try:
        t.clear()
    finally:
        orvelle.time = time
    assert fake.sleeps == []  # the tree was consistent (counter even) whenever a destructor ran
    assert len(log) == 3
    assert seen[0] == (None, [], 0)
    assert seen[-1][0] == "late"
    assert t.find_all_exact(99) == ["late"] * 3


class NameKey:
    """Equal to any block with the same name (through the reflected comparison)."""

    def __init__(self, name):
        self.name = name

    def __eq__(self, other):
        return getattr(other, "name", None) == self.name

    __hash__ = object.__hash__


@pytest.mark.parametrize(
    "names, left",
    [
        (["victim", "n20"], []),  # a tree node without a chain: removed with rebalancing
        (["victim", "c1"], ["c1"]),  # the tree node's own block: the chain's head is promoted
        (["n10", "victim", "c2"], ["n10", "c2"]),  # a chain entry
    ],
)
def test_removed_block_is_released_after_the_section(names, left):
    victim = "victim"
    log = []
    t = FastRedBlackTree()
    seen = []

    def use_tree():
        seen.append((t.find_all_exact(10), len(t)))
        t.insert(5, "after")

    sizes = {"n20": 20}
    for name in names:
        t.insert(sizes.get(name, 10), Tracked(name, log, on_del=use_tree if name == victim else None))
    fake = FakeTime()
    orvelle.time = fake
    try:
        assert t.delete(10, NameKey(victim)) is True
    finally:
        orvelle.time = time
    # The tree held the last reference: the destructor ran after the section, on a consistent tree.
    assert log == ["victim"]
    assert fake.sleeps == []
    [(blocks, count)] = seen
    assert [b.name for b in blocks] == left
    assert count == len(names) - 1
    assert t.find_all_exact(5) == ["after"]


def test_cycle_through_a_block_is_collected():
    log = []

    class Holder:
        def __init__(self):
            self.tree = FastRedBlackTree()

        def __del__(self):
            log.append("holder")

    h = Holder()
    h.tree.insert(8, h)
    h.tree.insert(8, (h,))  # a tuple has no clearing of its own: the tree's clearing breaks that cycle
    ref = weakref.ref(h)
    del h
    gc.collect()
    assert ref() is None
    assert log == ["holder"]


def test_cycle_through_the_tree_alone_is_collected():
    # tree -> tuple -> tree: tuples have no clearing of their own, so only the tree's clearing, which releases its
    # blocks, breaks the cycle. The marker hangs off the cycle: its reference comes back only when the cycle's
    # tuples are freed (finalizers and weak references would be run and cleared even for a cycle left alive).
    marker = object()
    base = sys.getrefcount(marker)
    t = FastRedBlackTree()
    t.insert(8, (t, marker))
    t.insert(8, (t,))
    t.insert(3, (t,))
    del t
    gc.collect()
    assert sys.getrefcount(marker) == base


def test_gc_visits_stored_blocks():
    t = FastRedBlackTree()
    b = [1, 2]
    t.insert(3, b)
    assert b in gc.get_referents(t)
