"""Tally and twice, of the throwaway module korvane.scratch.quillon."""
from korvane.scratch.quillon import Tally, twice


def test_tally_adds():
    t = Tally(2)
    assert t.add(3) == 5
    assert twice(4) == 8
