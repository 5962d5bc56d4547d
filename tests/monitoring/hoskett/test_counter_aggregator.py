"""CounterAggregator: construction, statistics, its lock, and subclasses that override get_stats."""
import functools
import gc
import math
import sys
import types
import weakref

import pytest
from hoskett_support import EMPTY, STAT_KEYS, assert_stats, fed
from hypothesis import given
from hypothesis import strategies as st
from support import FakeThreading, RecordingLock, run_threads

from korvane.monitoring import hoskett
from korvane.monitoring.hoskett import CounterAggregator, create_aggregator

# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make", [CounterAggregator, create_aggregator, lambda: CounterAggregator(num_counters=1000)]
)
def test_default_has_1000_counters(make):
    agg = make()
    assert type(agg) is CounterAggregator
    assert_stats(agg.get_stats(999), EMPTY)
    with pytest.raises(IndexError) as info:
        agg.get_stats(1000)
    assert str(info.value) == "Counter ID 1000 out of range"


def test_float_count_is_truncated():
    agg = create_aggregator(3.9)
    agg.get_stats(2)
    with pytest.raises(IndexError, match="^Counter ID 3 out of range$"):
        agg.get_stats(3)


@pytest.mark.parametrize("make", [CounterAggregator, create_aggregator])
@pytest.mark.parametrize("bad", [-1, -(2**31)])
def test_negative_count_is_memory_error(make, bad):
    with pytest.raises(MemoryError) as info:
        make(bad)
    assert str(info.value) == "Failed to allocate counter storage"


@pytest.mark.parametrize(
    "arg, exc, message",
    [
        ("5", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (2**31, OverflowError, None),
    ],
)
def test_bad_count_arguments(arg, exc, message):
    for make in (CounterAggregator, create_aggregator):
        with pytest.raises(exc) as info:
            make(arg)
        if message:
            assert str(info.value) == message


def test_too_many_constructor_arguments():
    with pytest.raises(TypeError, match=r"takes at most 1 positional argument \(2 given\)$"):
        CounterAggregator(1, 2)
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'size'$"):
        CounterAggregator(size=3)


def test_zero_counters():
    agg = CounterAggregator(0)
    assert agg.get_all_stats() == []
    agg.reset_all()
    for call in (lambda: agg.get_stats(0), lambda: agg.update(0, 1.0), lambda: agg.reset(0)):
        with pytest.raises(IndexError, match="^Counter ID 0 out of range$"):
            call()


# ---------------------------------------------------------------------------
# Statistics
# ---------------------------------------------------------------------------


def test_fresh_counter():
    stats = CounterAggregator(1).get_stats(0)
    assert_stats(stats, EMPTY)
    assert repr(stats) == "{'count': 0, 'mean': 0.0, 'variance': 0.0, 'std': 0.0, 'min': inf, 'max': -inf}"


@pytest.mark.parametrize(
    "values, expected",
    [
        ([2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0], (8, 5.0, 4.0, 2.0, 2.0, 9.0)),
        ([3.5], (1, 3.5, 0.0, 0.0, 3.5, 3.5)),
        ([-1.0, 1.0], (2, 0.0, 1.0, 1.0, -1.0, 1.0)),
        ([5, True], (2, 3.0, 4.0, 2.0, 1.0, 5.0)),  # ints and bools are taken as doubles
    ],
)
def test_statistics(values, expected):
    stats = fed(values).get_stats(0)
    assert_stats(stats, dict(zip(STAT_KEYS, expected)))


def test_rounding_never_gives_negative_variance():
    # Three samples of 0.1 have no spread: the variance is exactly 0.0 and the std the float 0.0, never a value
    # rounded below zero (a mean of squares minus a squared mean gives about -1.7e-18 here).
    stats = fed([0.1, 0.1, 0.1]).get_stats(0)
    assert_stats(stats, {"count": 3, "mean": stats["mean"], "variance": 0.0, "std": 0.0, "min": 0.1, "max": 0.1})
    assert stats["mean"] == pytest.approx(0.1)


def test_nan_sample():
    stats = fed([1.0, math.nan, 3.0]).get_stats(0)
    assert stats["count"] == 3
    assert math.isnan(stats["mean"]) and math.isnan(stats["variance"])
    assert type(stats["std"]) is float and math.isnan(stats["std"])
    assert (stats["min"], stats["max"]) == (1.0, 3.0)  # NaN never enters the extremes


def test_infinite_sample():
    stats = fed([1.0, math.inf]).get_stats(0)
    assert stats["mean"] == math.inf
    assert math.isnan(stats["variance"]) and math.isnan(stats["std"])
    assert (stats["min"], stats["max"]) == (1.0, math.inf)


@given(st.lists(st.floats(allow_nan=False, allow_infinity=False, min_value=-1e150, max_value=1e150), min_size=1))
def test_variance_is_never_negative_and_std_is_its_root(values):
    stats = fed(values).get_stats(0)
    assert stats["count"] == len(values)
    assert type(stats["variance"]) is float and stats["variance"] >= 0.0
    assert type(stats["std"]) is float and stats["std"] == math.sqrt(stats["variance"])
    assert stats["min"] == min(values) and stats["max"] == max(values)


# ---------------------------------------------------------------------------
# Locking
# ---------------------------------------------------------------------------


def with_recording_lock(monkeypatch, refuse=False):
    log = []
    monkeypatch.setattr(hoskett, "threading", FakeThreading(lambda: RecordingLock(log, refuse)))
    return CounterAggregator(3), log


def test_every_array_operation_runs_under_the_lock(monkeypatch):
    agg, log = with_recording_lock(monkeypatch)
    assert log == []  # construction only creates the lock
    section = ["enter", ("exit", None)]
    agg.update(1, 2.0)
    assert log == section
    for call in (lambda: agg.get_stats(1), lambda: agg.reset(1), agg.reset_all):
        log.clear()
        call()
        assert log == section
    agg.update(1, 2.0)
    agg.update(2, 2.0)
    log.clear()
    assert len(agg.get_all_stats()) == 2
    assert log == section * 2  # one section per included counter, none for the scan


def test_range_check_comes_before_the_lock(monkeypatch):
    agg, log = with_recording_lock(monkeypatch)
    with pytest.raises(IndexError):
        agg.update(3, 1.0)
    assert log == []


def test_failing_lock_changes_nothing(monkeypatch):
    agg, log = with_recording_lock(monkeypatch, refuse=True)
    with pytest.raises(RuntimeError, match="lock refused"):
        agg.update(0, 1.0)
    assert log == ["enter"]
    assert agg.get_all_stats() == []


def test_lock_creation_failure_fails_construction(monkeypatch):
    monkeypatch.setattr(hoskett, "threading", types.SimpleNamespace())
    with pytest.raises(AttributeError):
        CounterAggregator(3)


def test_concurrent_updates_lose_nothing():
    agg = CounterAggregator(4)
    threads_n, per_thread = 8, 5000

    def work(seed):
        for i in range(per_thread):
            agg.update(i % 4, float(seed))
            if i % 500 == 0:
                agg.get_stats(i % 4)
                agg.get_all_stats()

    run_threads(*(functools.partial(work, s) for s in range(threads_n)))
    total = 0
    for cid in range(4):
        stats = agg.get_stats(cid)
        assert stats["count"] == threads_n * per_thread // 4
        assert stats["min"] == 0.0 and stats["max"] == float(threads_n - 1)
        total += stats["mean"] * stats["count"]
    assert total == per_thread * sum(range(threads_n))


# ---------------------------------------------------------------------------
# Subclasses
# ---------------------------------------------------------------------------


SHARED = {"from": "override"}


class Doubling(CounterAggregator):
    def get_stats(self, counter_id):
        stats = super().get_stats(counter_id)
        stats["mean"] *= 2
        return stats


class Constant(CounterAggregator):
    def get_stats(self, counter_id):
        return SHARED


class ReturnsNone(CounterAggregator):
    def get_stats(self, counter_id):
        return None


class MyDict(dict):
    pass


@pytest.mark.parametrize("result, name", [([1], "list"), (MyDict(), "MyDict"), (0, "int")])
def test_override_result_must_be_a_dict(result, name):
    class Bad(CounterAggregator):
        def get_stats(self, counter_id):
            return result

    agg = Bad(2)
    agg.update(1, 1.0)
    with pytest.raises(TypeError) as info:
        agg.get_all_stats()
    assert str(info.value) == f"Expected dict, got {name}"


def test_get_all_stats_calls_the_override():
    agg = Doubling(4)
    agg.update(2, 3.0)
    assert agg.get_all_stats() == [(2, dict(agg.get_stats(2), mean=6.0))]
    none = ReturnsNone(4)
    none.update(1, 1.0)
    assert none.get_all_stats() == [(1, None)]


def test_override_result_is_stored_not_copied():
    agg = Constant(5)
    agg.update(0, 1.0)
    agg.update(4, 1.0)
    before = sys.getrefcount(SHARED)
    result = agg.get_all_stats()
    assert result == [(0, SHARED), (4, SHARED)]
    assert result[0][1] is SHARED
    assert sys.getrefcount(SHARED) == before + 2
    del result
    assert sys.getrefcount(SHARED) == before


def test_override_error_propagates():
    class Failing(CounterAggregator):
        def get_stats(self, counter_id):
            raise KeyError(counter_id)

    agg = Failing(3)
    agg.update(2, 1.0)
    with pytest.raises(KeyError):
        agg.get_all_stats()


def test_subclass_with_extra_state_is_collected():
    class Tracked(CounterAggregator):
        pass

    agg = Tracked(8)
    agg.cycle = agg
    agg.update(7, 1.0)
    ref = weakref.ref(agg)
    del agg
    gc.collect()
    assert ref() is None


def test_other_overrides_do_not_change_native_behaviour():
    class Loud(CounterAggregator):
        def update(self, counter_id, value):
            super().update(counter_id, value * 10)

    agg = Loud(2)
    agg.update(0, 1.0)
    assert agg.get_stats(0)["mean"] == 10.0
    assert CounterAggregator.update(agg, 0, 1.0) is None
    assert agg.get_stats(0)["count"] == 2
