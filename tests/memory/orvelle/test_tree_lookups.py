"""FastRedBlackTree's lookups: find_best_fit, find_all_exact and remove_ge."""

import pytest
from orvelle_support import block, stats

from korvane.memory.orvelle import FastRedBlackTree

# ---------------------------------------------------------------------------------------------------------------
# Lookups


def test_empty_tree_lookups():
    t = FastRedBlackTree()
    assert t.find_best_fit(8) is None
    assert t.get_stats()["total_searches"] == 1
    r = t.find_all_exact(8)
    assert r == [] and type(r) is list
    assert t.get_stats()["total_searches"] == 2
    before = stats(t)
    assert t.remove_ge(8) == (None, None)
    assert stats(t) == before


@pytest.mark.parametrize("query, want", [(17, 32), (32, 32), (65, None), (0, 16), (1, 16), (64, 64), (33, 64)])
def test_find_best_fit(query, want):
    t = FastRedBlackTree()
    blocks = {s: block(s) for s in (16, 32, 64)}
    for s, b in blocks.items():
        t.insert(s, b)
    found = t.find_best_fit(query)
    assert found is (blocks[want] if want is not None else None)
    assert t.find_best_fit(query, 64) is found
    assert t.find_best_fit(size=query, alignment=4096.5) is found
    assert t.get_stats()["total_searches"] == 3


def test_reader_argument_handling():
    t = FastRedBlackTree()
    t.insert(16, "a")
    assert t.find_best_fit(-1) is None
    assert t.find_all_exact(-1) == []
    assert t.remove_ge(-1) == (None, None)
    assert t.get_stats()["total_searches"] == 0
    assert t.find_best_fit(15.9) == "a"
    with pytest.raises(TypeError, match=r"^Argument 'alignment' has incorrect type \(expected int, got str\)$"):
        t.find_best_fit(1, "8")
    with pytest.raises(TypeError, match=r"^Argument 'size' has incorrect type \(expected int, got list\)$"):
        t.find_all_exact([])


def test_remove_ge_sequence():
    t = FastRedBlackTree()
    b1, b2, b3 = block(40, 1), block(40, 2), block(40, 3)
    for b in (b1, b2, b3):
        t.insert(40, b)
    results = [t.remove_ge(33) for _ in range(4)]
    assert results == [(40, b1), (40, b3), (40, b2), (None, None)]
    assert results[0][1] is b1 and type(results[0][0]) is int
    assert t.get_stats()["total_searches"] == 0


def test_remove_ge_counts():
    t = FastRedBlackTree()
    b16, b32 = block(16), block(32)
    t.insert(16, b16)
    t.insert(32, b32)
    before = t.get_stats()
    assert t.remove_ge(10) == (16, b16)
    after = t.get_stats()
    assert after["node_count"] == before["node_count"] - 1
    assert after["total_blocks"] == before["total_blocks"] - 1
    assert after["total_deletions"] == before["total_deletions"] + 1
    assert t.find_best_fit(0) is b32
