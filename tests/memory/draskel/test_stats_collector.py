"""FastStatsCollector: allocation records, their ratios and reset, its lock, threads."""
import functools
import random

import pytest
from reference import draskel as pure
from support import run_threads

from korvane.memory.draskel import (
    FastStatsCollector,
)

# ---------------------------------------------------------------------------
# Stats collector


# ---------------------------------------------------------------------------

STAT_KEYS = [
    "total_allocations",
    "total_deallocations",
    "bucketed_allocations",
    "fallback_allocations",
    "bucketed_allocation_ratio",
    "alignment_padding_bytes",
]


def test_new_collector_reports_zero():
    stats = FastStatsCollector().get_stats()
    assert list(stats) == STAT_KEYS
    assert stats == dict.fromkeys(STAT_KEYS, 0) | {"bucketed_allocation_ratio": "0.0%"}
    assert all(type(stats[key]) is int for key in STAT_KEYS if key != "bucketed_allocation_ratio")


@pytest.mark.parametrize(
    "records, expected",
    [
        ([(64, 8, True), (64, 8, True), (64, 0, False)], (3, 0, 2, 1, "66.7%", 16)),
        ([(64, 8, True)], (1, 0, 1, 0, "100.0%", 8)),
        ([(64, -8, True)], (1, 0, 1, 0, "100.0%", 2**64 - 8)),
        ([(64, 8, ""), (1, 1, [0]), (1, 1, None)], (3, 0, 1, 2, "33.3%", 10)),
        ([(2**31 - 1, 2**31 - 1, 1)] * 2, (2, 0, 2, 0, "100.0%", 2**32 - 2)),
    ],
)
def test_record_allocation(records, expected):
    collector = FastStatsCollector()
    for record in records:
        assert collector.py_record_allocation(*record) is None
    assert tuple(collector.get_stats().values()) == expected


def test_record_deallocation_and_reset():
    collector = FastStatsCollector()
    collector.py_record_allocation(64, 8, True)
    assert collector.py_record_deallocation() is None
    assert tuple(collector.get_stats().values()) == (1, 1, 1, 0, "100.0%", 8)
    assert collector.reset_stats() is None
    assert tuple(collector.get_stats().values()) == (0, 0, 0, 0, "0.0%", 0)


@pytest.mark.parametrize("bucketed", [0, 1, 2, 3, 5, 7, 11, 33, 59])
def test_ratio_text_is_the_host_format_of_the_ratio(bucketed):
    collector = FastStatsCollector()
    for _ in range(bucketed):
        collector.py_record_allocation(1, 0, True)
    for total in range(bucketed, 1500):
        if total:
            expected = format(bucketed / total * 100, ".1f") + "%"
            assert collector.get_stats()["bucketed_allocation_ratio"] == expected, total
        collector.py_record_allocation(1, 0, False)


def test_get_stats_returns_a_fresh_dict():
    collector = FastStatsCollector()
    first = collector.get_stats()
    first["total_allocations"] = 99
    assert collector.get_stats()["total_allocations"] == 0
    assert collector.get_stats() is not collector.get_stats()


def test_record_allocation_errors_count_nothing():
    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")

    collector = FastStatsCollector()
    with pytest.raises(RuntimeError, match="no truth"):
        collector.py_record_allocation(64, 8, Bad())
    with pytest.raises(OverflowError):
        collector.py_record_allocation(2**31, 8, True)
    with pytest.raises(TypeError) as info:
        collector.py_record_allocation(64, "8", True)
    assert str(info.value) == "an integer is required"
    with pytest.raises(TypeError) as info:
        collector.py_record_allocation(64, 8)
    assert str(info.value) == "py_record_allocation() takes exactly 3 positional arguments (2 given)"
    assert tuple(collector.get_stats().values()) == (0, 0, 0, 0, "0.0%", 0)


def test_constructor_ignores_arguments():
    assert FastStatsCollector(1, mode=2).get_stats()["total_allocations"] == 0


def test_every_collector_method_holds_the_lock(recorded_locks):
    collector = FastStatsCollector()
    calls = [
        lambda: collector.py_record_allocation(64, 8, True),
        collector.py_record_deallocation,
        collector.get_stats,
        collector.reset_stats,
    ]
    for call in calls:
        del recorded_locks[:]
        call()
        assert recorded_locks == ["enter", ("exit", None)]


def test_collector_counts_every_record_from_threads():
    collector = FastStatsCollector()

    def work(index):
        for n in range(5000):
            collector.py_record_allocation(64, index, n % 4 == 0)
            collector.py_record_deallocation()
            collector.get_stats()

    run_threads(*(functools.partial(work, index) for index in range(4)))
    assert tuple(collector.get_stats().values()) == (20000, 20000, 5000, 15000, "25.0%", 5000 * (0 + 1 + 2 + 3))


def test_collector_matches_the_pure_python_version():
    rng = random.Random(9)
    native, model = FastStatsCollector(), pure.PyStatsCollector()
    for _ in range(2000):
        record = (rng.randrange(1, 4096), rng.randrange(-64, 64), rng.random() < 0.7)
        native.py_record_allocation(*record)
        model.py_record_allocation(*record)
        if rng.random() < 0.3:
            native.py_record_deallocation()
            model.py_record_deallocation()
    assert native.get_stats() == model.get_stats()
