"""FastRedBlackTree against a model: random operations checked against a sorted dict of lists."""
import math

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

from korvane.memory.lorrit import MemoryBlock
from korvane.memory.orvelle import FastRedBlackTree

# ---------------------------------------------------------------------------------------------------------------
# Against a model


def is_bst_preorder(keys):
    """True when `keys` is the pre-order of some binary search tree."""
    stack, low = [], -1
    for k in keys:
        if k < low:
            return False
        while stack and stack[-1] < k:
            low = stack.pop()
        stack.append(k)
    return True


class TreeAgainstModel(RuleBasedStateMachine):
    """The tree against a model: size -> blocks in the tree's order (first block, then newest to oldest)."""

    def __init__(self):
        super().__init__()
        self.tree = FastRedBlackTree(sample_rate=3)
        self.model = {}
        self.next_id = 0
        self.inserted = 0
        self.deleted = 0
        self.searches = 0

    sizes = st.integers(min_value=0, max_value=40) | st.integers(min_value=0, max_value=2**64 - 1)

    @rule(size=sizes)
    def insert(self, size):
        b = MemoryBlock(offset=self.next_id, size=size)
        self.next_id += 1
        assert self.tree.insert(size, b) is True
        chain = self.model.setdefault(size, [])
        chain.insert(1 if chain else 0, b)
        self.inserted += 1

    @precondition(lambda self: self.model)
    @rule(data=st.data())
    def delete_stored(self, data):
        size = data.draw(st.sampled_from(sorted(self.model)))
        chain = self.model[size]
        b = data.draw(st.sampled_from(chain))
        assert self.tree.delete(size, MemoryBlock(offset=b.offset, size=b.size)) is True
        chain.remove(b)
        if not chain:
            del self.model[size]
        self.deleted += 1

    @rule(size=sizes)
    def delete_missing(self, size):
        assert self.tree.delete(size, MemoryBlock(offset=-1, size=size)) is False

    @rule(size=sizes)
    def remove_ge(self, size):
        fits = [s for s in self.model if s >= size]
        if not fits:
            assert self.tree.remove_ge(size) == (None, None)
            return
        s = min(fits)
        want = self.model[s].pop(0)
        if not self.model[s]:
            del self.model[s]
        got = self.tree.remove_ge(size)
        assert got == (s, want) and got[1] is want
        self.deleted += 1

    @rule(size=sizes)
    def lookups(self, size):
        fits = [s for s in self.model if s >= size]
        found = self.tree.find_best_fit(size)
        assert found is (self.model[min(fits)][0] if fits else None)
        exact = self.tree.find_all_exact(size)
        assert exact == self.model.get(size, [])
        assert all(a is b for a, b in zip(exact, self.model.get(size, [])))
        self.searches += 2

    @rule()
    def clear(self):
        self.tree.clear()
        self.model.clear()
        self.inserted = self.deleted = self.searches = 0

    @invariant()
    def matches_model(self):
        dist = self.tree.get_size_distribution()
        assert dist == {s: len(c) for s, c in self.model.items()}
        assert is_bst_preorder(list(dist))
        total = sum(len(c) for c in self.model.values())
        assert len(self.tree) == self.tree.size() == total
        st_ = self.tree.get_stats()
        assert st_["height"] <= 2 * math.log2(len(self.model) + 1)
        assert (st_["total_blocks"], st_["total_insertions"], st_["total_deletions"], st_["total_searches"]) == (
            total, self.inserted, self.deleted, self.searches)
        assert st_["sampled_operations"] == self.inserted // 3


TestTreeAgainstModel = TreeAgainstModel.TestCase


TestTreeAgainstModel.settings = settings(max_examples=150, stateful_step_count=60, deadline=None,
                                         suppress_health_check=[HealthCheck.too_slow])
