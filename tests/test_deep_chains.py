"""Chains of native objects, each holding the next, far deeper than the C stack could follow one call per link: freeing
the outermost frees them all without a crash, for the native classes and for their Python subclasses, whether the
chain is dropped at once or collected as one long cycle. Each chain lives in a fresh interpreter with the default
stack, so a crash shows as that process dying."""
import pytest
from support import run_python

# Builds `chain`, `depth` objects deep: link i (from the innermost) is made by LINKS[i % len(LINKS)] around the one
# before. The innermost object is `bottom`, watched through a weak reference: it is freed only when every link
# holding it has been. With `cycle` the innermost link is given the outermost to hold as well (through its own
# operation, and for a pointer inside a tuple, which has no clearing of its own), so only the collector can free
# the chain, and only by clearing a link.
PROGRAM = """
import gc
import weakref

from korvane.memory.orvelle import FastRedBlackTree
from korvane.memory.tessin import AtomicPointer, LockFreeStack, LockFreeStatistics


class Pointer(AtomicPointer):
    pass


class Stack(LockFreeStack):
    pass


class Tree(FastRedBlackTree):
    pass


def pointer(cls, inner):
    return cls(inner)


def stack(cls, inner):
    s = cls()
    s.push(inner)
    return s


def tree(cls, inner):
    t = cls()
    t.insert(8, inner)
    return t


def statistics(cls, inner):
    s = cls()
    s.total_allocations = inner
    return s


def close_pointer(link, top):
    link.store((link.load(), top))


def close_stack(link, top):
    link.push(top)


def close_tree(link, top):
    link.insert(9, top)


CLOSE = {{pointer: close_pointer, stack: close_stack, tree: close_tree}}


class Bottom:
    pass


LINKS = [{links}]
depth = {depth}
bottom = Bottom()
freed = weakref.ref(bottom)
chain = bottom
innermost = None
for i in range(depth):
    make, cls = LINKS[i % len(LINKS)]
    chain = make(cls, chain)
    if i == 0:
        innermost = chain
if {cycle}:
    CLOSE[LINKS[0][0]](innermost, chain)
del bottom, chain, innermost
if {cycle}:
    gc.collect()
print("freed" if freed() is None else "alive")
"""

# (name, links, depth): every depth is above the one at which freeing such a chain used to overflow the C stack
# (about 1,000,000 pointers, 300,000 stacks, 100,000 trees and 600,000 statistics objects, with an 8 MiB stack).
CHAINS = [
    ("pointers", "(pointer, AtomicPointer)", 1_000_000),
    ("stacks", "(stack, LockFreeStack)", 300_000),
    ("trees", "(tree, FastRedBlackTree)", 100_000),
    ("statistics", "(statistics, LockFreeStatistics)", 600_000),
    ("pointer-stack-tree", "(pointer, AtomicPointer), (stack, LockFreeStack), (tree, FastRedBlackTree)", 300_000),
    ("pointer subclass", "(pointer, Pointer)", 1_000_000),
    ("stack subclass", "(stack, Stack)", 300_000),
    ("tree subclass", "(tree, Tree)", 100_000),
    ("native and subclass", "(pointer, AtomicPointer), (pointer, Pointer), (stack, Stack), (tree, FastRedBlackTree), "
                            "(stack, LockFreeStack), (tree, Tree)", 300_000),
]


@pytest.mark.parametrize(("links", "depth"), [pytest.param(links, depth, id=name) for name, links, depth in CHAINS])
def test_a_deep_chain_is_freed_at_once(links, depth):
    result = run_python(PROGRAM.format(links=links, depth=depth, cycle=False), timeout=300)
    assert (result.returncode, result.stdout, result.stderr) == (0, "freed\n", "")


# Collected chains: the clearing of one link releases what it holds, which frees the rest of the chain in one go.
CYCLES = [
    ("pointers", "(pointer, AtomicPointer)", 1_000_000),
    ("stacks", "(stack, LockFreeStack)", 300_000),
    ("pointer-stack-tree", "(pointer, AtomicPointer), (stack, LockFreeStack), (tree, FastRedBlackTree)", 300_000),
    ("subclasses", "(pointer, Pointer), (stack, Stack), (tree, Tree)", 300_000),
]


@pytest.mark.parametrize(("links", "depth"), [pytest.param(links, depth, id=name) for name, links, depth in CYCLES])
def test_a_deep_cycle_is_collected(links, depth):
    result = run_python(PROGRAM.format(links=links, depth=depth, cycle=True), timeout=300)
    assert (result.returncode, result.stdout, result.stderr) == (0, "freed\n", "")
