"""The module korvane.monitoring.hoskett: its attributes, and CounterAggregator's and create_aggregator's surface."""
import copy
import pickle
import threading
import weakref

import pytest

from korvane.monitoring import hoskett
from korvane.monitoring.hoskett import CounterAggregator, create_aggregator

# ---------------------------------------------------------------------------
# Module and class surface
# ---------------------------------------------------------------------------


def test_module_surface():
    assert hoskett.threading is threading
    assert hoskett.__test__ == {}
    assert "low-overhead telemetry aggregation" in hoskett.__doc__
    assert not hasattr(hoskett, "logger")
    names = list(vars(hoskett))
    assert names.index("threading") < names.index("CounterAggregator") < names.index("create_aggregator")


def test_docstrings_and_defaults():
    assert CounterAggregator.__doc__ == (
        "\n    Fast counter aggregation in compiled code.\n\n"
        "    Uses atomic operations for thread-safe updates without GIL overhead.\n    "
    )
    assert CounterAggregator.update.__doc__ == (
        "\n        Update counter with new value.\n\n"
        "        Thread-safe via lock (correctness over performance).\n        "
    )
    assert CounterAggregator.get_stats.__doc__ == (
        "\n        Get statistics for a counter.\n\n"
        "        Returns dict with count, mean, variance, min, max.\n        "
    )
    assert CounterAggregator.reset.__doc__ == "Reset a specific counter."
    assert CounterAggregator.reset_all.__doc__ == "Reset all counters."
    assert CounterAggregator.get_all_stats.__doc__ == "Get statistics for all counters."
    assert create_aggregator.__doc__ == "Create a new CounterAggregator instance."
    assert create_aggregator.__defaults__ == (1000,)
    assert create_aggregator.__module__ == "korvane.monitoring.hoskett"
    assert CounterAggregator.__module__ == "korvane.monitoring.hoskett"
    assert CounterAggregator.__qualname__ == "CounterAggregator"
    assert CounterAggregator.get_all_stats.__qualname__ == "CounterAggregator.get_all_stats"


def test_class_traits():
    agg = CounterAggregator(2)
    with pytest.raises(AttributeError):
        agg.extra = 1
    for hidden in ("num_counters", "_stats", "_lock"):
        assert not hasattr(agg, hidden)
    with pytest.raises(TypeError):
        weakref.ref(agg)
    for dump in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError):
            dump(agg)
    assert repr(agg).startswith("<korvane.monitoring.hoskett.CounterAggregator object at 0x")
