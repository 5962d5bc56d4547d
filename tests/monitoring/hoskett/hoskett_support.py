"""What several test files of korvane.monitoring.hoskett share: aggregators fed with values, and the keys and
types of their statistics."""
import math

from korvane.monitoring.hoskett import CounterAggregator

STAT_KEYS = ["count", "mean", "variance", "std", "min", "max"]
EMPTY = {"count": 0, "mean": 0.0, "variance": 0.0, "std": 0.0, "min": math.inf, "max": -math.inf}


def fed(values, counter_id=0, num_counters=4):
    agg = CounterAggregator(num_counters)
    for v in values:
        agg.update(counter_id, v)
    return agg


def assert_stats(stats, expected):
    assert list(stats) == STAT_KEYS
    assert type(stats["count"]) is int
    for key in STAT_KEYS[1:]:
        assert type(stats[key]) is float, key
    assert stats == expected
