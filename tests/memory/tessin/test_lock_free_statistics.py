"""korvane.memory.tessin.LockFreeStatistics: recording, peaks, snapshots and reset, through its twelve public
counters; its lock, its argument errors and its threads."""
import functools
import gc
import sys
import threading
import types
import weakref
from fractions import Fraction

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from support import run_threads

from korvane.memory.tessin import AtomicCounter, LockFreeStatistics

# ---------------------------------------------------------------------------------------------------------------
# Stand-ins for the counters the statistics call into.

class Recorder:
    """A counter stand-in: logs every call as (label, method, args) into a shared list."""

    def __init__(self, label, log, value=0):
        self.label, self.log, self.value = label, log, value

    def increment(self, *args):
        self.log.append((self.label, "increment", args))
        self.value += args[0] if args else 1
        return self.value

    def decrement(self, *args):
        self.log.append((self.label, "decrement", args))
        self.value -= args[0] if args else 1
        return self.value

    def load(self):
        self.log.append((self.label, "load", ()))
        return self.value

    def store(self, value):
        self.log.append((self.label, "store", (value,)))
        self.value = value

    def compare_and_swap(self, expected, new_value):
        self.log.append((self.label, "compare_and_swap", (expected, new_value)))
        if self.value == expected:
            self.value = new_value
            return True
        return False


COUNTER_FIELDS = [
    "total_allocations", "total_deallocations", "current_allocations", "bytes_allocated", "bytes_reserved",
    "peak_allocations", "peak_bytes_allocated", "bucketed_allocations", "fallback_allocations",
    "alignment_padding_bytes", "total_allocation_time_ns", "total_deallocation_time_ns",
]

SNAPSHOT_KEYS = [
    "total_allocations", "total_deallocations", "current_allocations", "bytes_allocated", "bytes_reserved",
    "peak_allocations", "peak_bytes_allocated", "bucketed_allocations", "fallback_allocations",
    "bucketed_allocation_ratio", "alignment_padding_bytes", "average_allocation_time_ns",
    "average_deallocation_time_ns", "allocation_mode",
]


def recorded_statistics(cls=LockFreeStatistics):
    """A statistics object whose twelve counters are Recorders sharing one log."""
    log = []
    s = cls()
    for name in COUNTER_FIELDS:
        setattr(s, name, Recorder(name, log))
    return s, log


def test_statistics_fresh_snapshot():
    snap = LockFreeStatistics().get_snapshot()
    assert list(snap) == SNAPSHOT_KEYS
    assert snap == {
        "total_allocations": 0, "total_deallocations": 0, "current_allocations": 0, "bytes_allocated": 0,
        "bytes_reserved": 0, "peak_allocations": 0, "peak_bytes_allocated": 0, "bucketed_allocations": 0,
        "fallback_allocations": 0, "bucketed_allocation_ratio": "0.0%", "alignment_padding_bytes": 0,
        "average_allocation_time_ns": 0.0, "average_deallocation_time_ns": 0.0,
        "allocation_mode": "lock-free C11 atomics",
    }
    assert [type(v) for v in snap.values()] == [int] * 9 + [str, int, float, float, str]


def test_statistics_construction_ignores_arguments_and_makes_twelve_counters():
    s = LockFreeStatistics(1, 2, key=3)
    counters = [getattr(s, name) for name in COUNTER_FIELDS]
    assert all(type(c) is AtomicCounter and c.load() == 0 for c in counters)
    assert len({id(c) for c in counters}) == 12


def test_statistics_record_and_snapshot():
    s = LockFreeStatistics()
    assert s.record_allocation(100) is None
    s.record_allocation(50, False, 8, 1000)
    s.record_allocation(30, True, 0, 500)
    snap = s.get_snapshot()
    assert snap == dict(snap, total_allocations=3, current_allocations=3, bytes_allocated=180, peak_allocations=3,
                        peak_bytes_allocated=180, bucketed_allocations=2, fallback_allocations=1,
                        alignment_padding_bytes=8, bucketed_allocation_ratio="66.7%",
                        average_allocation_time_ns=500.0, average_deallocation_time_ns=0.0)
    assert s.total_allocation_time_ns.load() == 1500
    assert s.record_deallocation(50, 200) is None
    snap = s.get_snapshot()
    assert (snap["total_deallocations"], snap["current_allocations"], snap["bytes_allocated"]) == (1, 2, 130)
    assert (snap["peak_allocations"], snap["peak_bytes_allocated"]) == (3, 180)
    assert snap["average_deallocation_time_ns"] == 200.0


def test_reset_zeroes_every_counter():
    s = LockFreeStatistics()
    s.record_allocation(100)
    s.record_allocation(50, False, 8, 1000)
    s.record_deallocation(50, 200)
    s.bytes_reserved.store(4096)
    assert s.reset() is None
    assert s.get_snapshot() == LockFreeStatistics().get_snapshot()
    # Figures recorded after a reset stand on their own: no ratio above 100%, no averages inflated by old times.
    s.record_allocation(10, True, 0, 40)
    snap = s.get_snapshot()
    assert snap["bucketed_allocation_ratio"] == "100.0%"
    assert snap["average_allocation_time_ns"] == 40.0
    assert (snap["fallback_allocations"], snap["alignment_padding_bytes"]) == (0, 0)


def test_reset_stores_zero_on_every_counter_in_field_order_under_the_lock(fake_locks):
    lock_log, _ = fake_locks
    s, log = recorded_statistics()
    s.reset()
    assert log == [(name, "store", (0,)) for name in COUNTER_FIELDS]
    assert lock_log == ["enter", ("exit", None)]


def test_reset_releases_what_the_counters_give_back_after_the_lock(fake_locks):
    # A counter whose store() replaces itself on the statistics and returns an object of its own: both are released
    # (here: logged) only after the lock is left, where their release may run any code.
    lock_log, _ = fake_locks

    class Logged:
        def __init__(self, name):
            self.name = name

        def __del__(self):
            lock_log.append(("released", self.name))

    class SelfReplacing(Logged):
        def store(self, value):
            s.total_allocations = AtomicCounter(0)
            return Logged("store result")

    s = LockFreeStatistics()
    s.total_allocations = SelfReplacing("counter")
    s.reset()
    assert lock_log == ["enter", ("exit", None), ("released", "counter"), ("released", "store result")]


def test_reset_failure_releases_the_lock_and_keeps_what_was_zeroed(fake_locks):
    lock_log, _ = fake_locks
    s, log = recorded_statistics()
    s.current_allocations.value = 7
    s.bytes_allocated = None
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'store'"):
        s.reset()
    assert lock_log == ["enter", ("exit", AttributeError)]
    assert [entry[0] for entry in log] == COUNTER_FIELDS[:3]
    assert s.current_allocations.value == 0


def test_reset_goes_on_when_the_lock_swallows_the_error(fake_locks):
    lock_log, options = fake_locks
    options["suppress"] = True
    s = LockFreeStatistics()
    s.total_allocations = None
    assert s.reset() is None
    assert lock_log == ["enter", ("exit", AttributeError)]


def test_recording_peaks_and_snapshots_take_no_lock(fake_locks):
    lock_log, _ = fake_locks
    s = LockFreeStatistics()
    s.record_allocation(10, True, 1, 1)
    s.record_deallocation(5, 1)
    s.py_record_allocation(3, False, 1, 1)
    s.py_record_deallocation(1, 1)
    s._update_peaks(9, 9)
    s.get_snapshot()
    assert lock_log == []


def test_reset_is_not_run_when_the_lock_refuses(fake_locks):
    _, options = fake_locks
    options["refuse"] = True
    s, log = recorded_statistics()
    with pytest.raises(RuntimeError, match="lock refused"):
        s.reset()
    assert log == []


def test_record_allocation_calls_each_counter_by_name_in_order():
    s, log = recorded_statistics()
    s.record_allocation(100, False, 8, 1000)
    assert log == [
        ("total_allocations", "increment", ()),
        ("current_allocations", "increment", ()),
        ("bytes_allocated", "increment", (100,)),
        ("fallback_allocations", "increment", ()),
        ("alignment_padding_bytes", "increment", (8,)),
        ("total_allocation_time_ns", "increment", (1000,)),
        ("current_allocations", "load", ()),
        ("bytes_allocated", "load", ()),
        ("peak_allocations", "load", ()),
        ("peak_allocations", "compare_and_swap", (0, 1)),
        ("peak_bytes_allocated", "load", ()),
        ("peak_bytes_allocated", "compare_and_swap", (0, 100)),
    ]
    log.clear()
    s.peak_allocations.value = s.peak_bytes_allocated.value = 10**6  # peaks already above: load, no swap
    s.record_allocation(5, padding=0, time_ns=-3)  # no padding or time step unless positive
    assert [entry[0] for entry in log[:4]] == [
        "total_allocations", "current_allocations", "bytes_allocated", "bucketed_allocations"]
    assert log[4:] == [("current_allocations", "load", ()), ("bytes_allocated", "load", ()),
                       ("peak_allocations", "load", ()), ("peak_bytes_allocated", "load", ())]


def test_record_deallocation_calls_each_counter_by_name_in_order():
    s, log = recorded_statistics()
    s.record_deallocation(64, 9)
    assert log == [
        ("total_deallocations", "increment", ()),
        ("current_allocations", "decrement", ()),
        ("bytes_allocated", "decrement", (64,)),
        ("total_deallocation_time_ns", "increment", (9,)),
    ]
    log.clear()
    s.record_deallocation(64)
    assert len(log) == 3


class LoggingCounter(AtomicCounter):
    """A subclass: it gets the Python-level calls, so its overrides are seen."""

    calls = []

    def increment(self, delta=1):
        LoggingCounter.calls.append(("increment", delta))
        return super().increment(delta)


def test_counter_subclasses_get_python_level_calls():
    LoggingCounter.calls.clear()
    s = LockFreeStatistics()
    s.total_allocations = LoggingCounter(0)
    s.record_allocation(8)
    assert LoggingCounter.calls == [("increment", 1)]
    assert s.total_allocations.load() == 1


@pytest.mark.parametrize("is_bucketed, field", [
    (True, "bucketed_allocations"), (1, "bucketed_allocations"), ("x", "bucketed_allocations"),
    (False, "fallback_allocations"), (None, "fallback_allocations"), ([], "fallback_allocations"),
])
def test_is_bucketed_is_a_truth_value(is_bucketed, field):
    s = LockFreeStatistics()
    s.record_allocation(1, is_bucketed)
    assert getattr(s, field).load() == 1


def test_record_allocation_converts_numbers_to_int():
    s = LockFreeStatistics()
    s.record_allocation(4096.7, padding=2.5, time_ns=Fraction(7, 2))
    snap = s.get_snapshot()
    assert (snap["bytes_allocated"], snap["alignment_padding_bytes"], s.total_allocation_time_ns.load()) == (4096, 2, 3)
    s.record_allocation(0)
    s.record_allocation(-96)
    assert (s.total_allocations.load(), s.bytes_allocated.load(), s.peak_bytes_allocated.load()) == (3, 4000, 4096)


def test_failing_counter_step_keeps_the_steps_before_it():
    s = LockFreeStatistics()
    with pytest.raises(OverflowError):
        s.record_allocation(2**63)  # bytes_allocated.increment(size) cannot take it
    assert (s.total_allocations.load(), s.current_allocations.load(), s.bytes_allocated.load()) == (1, 1, 0)
    assert s.bucketed_allocations.load() == 0
    with pytest.raises(OverflowError):
        s.py_record_allocation(2**63, True)
    with pytest.raises(OverflowError):
        s.py_record_deallocation(1, -(2**63) - 1)
    assert s.total_allocations.load() == 1 and s.total_deallocations.load() == 0


def test_py_record_forms_touch_only_three_public_counters():
    s = LockFreeStatistics()
    s.py_record_allocation(100, True)
    s.py_record_allocation(size=50, is_bucketed=False, padding=8, time_ns=1000)
    snap = s.get_snapshot()
    assert (snap["total_allocations"], snap["current_allocations"], snap["bytes_allocated"]) == (2, 2, 150)
    untouched = ["bucketed_allocations", "fallback_allocations", "alignment_padding_bytes", "peak_allocations",
                 "peak_bytes_allocated", "total_allocation_time_ns"]
    assert [getattr(s, name).load() for name in untouched] == [0] * 6
    s.py_record_deallocation(30, 5)
    assert [getattr(s, name).load() for name in COUNTER_FIELDS[:4]] == [2, 1, 1, 120]
    assert s.total_deallocation_time_ns.load() == 0


class IndexOnly:
    """A number that only defines __index__: the Python int kind accepts it as int(value)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("call, message", [
    (lambda s: s.py_record_allocation("4096", True), "Argument 'size' has incorrect type (expected int, got str)"),
    (lambda s: s.py_record_allocation(1, True, None),
     "Argument 'padding' has incorrect type (expected int, got NoneType)"),
    (lambda s: s.py_record_allocation(1, True, 0, b"1"),
     "Argument 'time_ns' has incorrect type (expected int, got bytes)"),
    (lambda s: s.py_record_deallocation([1]), "Argument 'size' has incorrect type (expected int, got list)"),
    (lambda s: s.py_record_deallocation(1, None), "Argument 'time_ns' has incorrect type (expected int, got NoneType)"),
])
def test_py_record_forms_bind_numbers_as_python_ints(call, message):
    s = LockFreeStatistics()
    with pytest.raises(TypeError) as info:
        call(s)
    assert str(info.value) == message
    assert s.get_snapshot() == LockFreeStatistics().get_snapshot()


@pytest.mark.parametrize("call, public", [
    (lambda s: s.py_record_allocation(IndexOnly(64), True, IndexOnly(8), IndexOnly(9)), (1, 1, 64)),
    (lambda s: s.py_record_allocation(Fraction(129, 2), False), (1, 1, 64)),
    (lambda s: s.py_record_deallocation(IndexOnly(64), IndexOnly(5)), (0, -1, -64)),
])
def test_py_record_forms_accept_any_number(call, public):
    s = LockFreeStatistics()
    call(s)
    assert (s.total_allocations.load(), s.current_allocations.load(), s.bytes_allocated.load()) == public


@pytest.mark.parametrize("call", [
    lambda s: s.py_record_allocation(2**63, True),
    lambda s: s.py_record_allocation(-(2**63) - 1, True),
    lambda s: s.py_record_allocation(1, True, 2**64),
    lambda s: s.py_record_allocation(1, True, 0, IndexOnly(2**63)),
    lambda s: s.py_record_deallocation(2**63),
    lambda s: s.py_record_deallocation(1, -(2**63) - 1),
])
def test_py_record_forms_refuse_values_beyond_64_bits_before_any_change(call):
    s, log = recorded_statistics()
    with pytest.raises(OverflowError):
        call(s)
    assert log == []


def test_py_record_forms_call_public_counters_by_name():
    s, log = recorded_statistics()
    s.py_record_allocation(100.9, 0)
    s.py_record_deallocation(7)
    assert log == [
        ("total_allocations", "increment", ()),
        ("current_allocations", "increment", ()),
        ("bytes_allocated", "increment", (100,)),
        ("total_deallocations", "increment", ()),
        ("current_allocations", "decrement", ()),
        ("bytes_allocated", "decrement", (7,)),
    ]


def test_update_peaks_never_lowers():
    s = LockFreeStatistics()
    assert s._update_peaks(5, 10) is None
    assert (s.peak_allocations.load(), s.peak_bytes_allocated.load()) == (5, 10)
    s._update_peaks(3, 20)
    assert (s.peak_allocations.load(), s.peak_bytes_allocated.load()) == (5, 20)
    s._update_peaks(current_bytes=-(2**70), current_allocs=5.5)  # below every peak: nothing to swap
    assert (s.peak_allocations.load(), s.peak_bytes_allocated.load()) == (5, 20)
    with pytest.raises(OverflowError):
        s._update_peaks(2**63, 0)  # the swap cannot take it
    assert s.peak_allocations.load() == 5


class ContendedPeak(Recorder):
    """A peak counter whose first swap loses to another thread that raised the peak meanwhile."""

    def compare_and_swap(self, expected, new_value):
        result = super().compare_and_swap(expected, new_value)
        if len(self.log) == 2:
            self.value = 7
            return False
        return result


@pytest.mark.parametrize("candidate, rounds", [(9, 2), (6, 1)])
def test_update_peaks_retries_a_lost_swap(candidate, rounds):
    log = []
    s = LockFreeStatistics()
    s.peak_allocations = ContendedPeak("peak", log, value=2)
    s._update_peaks(candidate, 0)
    expected = [("peak", "load", ()), ("peak", "compare_and_swap", (2, candidate)), ("peak", "load", ())]
    if rounds == 2:
        expected.append(("peak", "compare_and_swap", (7, candidate)))
    assert log == expected
    assert s.peak_allocations.value == max(candidate, 7)


class ReplacingPeak(Recorder):
    """A peak counter that, while its load or the comparison of what it loaded runs, puts `successor` into the
    statistics' attribute in its place."""

    def __init__(self, label, log, stats, attribute, successor, during):
        super().__init__(label, log, value=2)
        self.stats, self.attribute, self.successor, self.during = stats, attribute, successor, during

    def replace(self):
        if getattr(self.stats, self.attribute) is self:
            setattr(self.stats, self.attribute, self.successor)

    def load(self):
        super().load()
        if self.during == "load":
            self.replace()
            return self.value
        return ComparingPeak(self.value, self.replace)


class ComparingPeak(int):
    """A loaded peak whose comparison with the candidate runs `hook` first."""

    def __new__(cls, value, hook):
        peak = super().__new__(cls, value)
        peak.hook = hook
        return peak

    def __ge__(self, other):
        self.hook()
        return int(self) >= other


@pytest.mark.parametrize("attribute", ["peak_allocations", "peak_bytes_allocated"])
@pytest.mark.parametrize("during", ["load", "comparison"])
@pytest.mark.parametrize("successor", ["recorder", "native"])
def test_update_peaks_swaps_on_the_counter_the_attribute_holds_now(attribute, during, successor):
    log = []
    s = LockFreeStatistics()
    new = Recorder("new", log, value=0) if successor == "recorder" else AtomicCounter(0)
    old = ReplacingPeak("old", log, s, attribute, new, during)
    setattr(s, attribute, old)
    s._update_peaks(9, 9)
    assert getattr(s, attribute) is new
    assert old.value == 2 and ("old", "compare_and_swap", (2, 9)) not in log
    assert new.load() == 9


@pytest.mark.parametrize("replaced, native", [("peak_allocations", "peak_bytes_allocated"),
                                               ("peak_bytes_allocated", "peak_allocations")])
def test_record_allocation_calls_a_replaced_peak_counter_beside_a_native_one(replaced, native):
    # The live counters stay native AtomicCounters, so the peaks are raised from their native values; a peak
    # attribute holding another object still gets its Python-level load and swap. With sizes of 1 both peaks see
    # the candidates 1 and 2.
    log = []
    s = LockFreeStatistics()
    setattr(s, replaced, Recorder("peak", log))
    s.record_allocation(1)
    s.record_allocation(1)
    assert log == [("peak", "load", ()), ("peak", "compare_and_swap", (0, 1)),
                   ("peak", "load", ()), ("peak", "compare_and_swap", (1, 2))]
    assert getattr(s, replaced).value == 2 and getattr(s, native).load() == 2


def test_subclass_override_of_update_peaks_is_called():
    class Custom(LockFreeStatistics):
        def __init__(self):
            self.seen = []

        def _update_peaks(self, current_allocs, current_bytes):
            self.seen.append((current_allocs, current_bytes))

    s = Custom()
    s.record_allocation(10)
    s.record_allocation(20)
    assert s.seen == [(1, 10), (2, 30)]
    assert s.peak_allocations.load() == 0 and s.peak_bytes_allocated.load() == 0
    # py_record_allocation keeps its peaks in the native mirrors and never calls it.
    s.py_record_allocation(5, True)
    assert s.seen == [(1, 10), (2, 30)]


def test_subclass_without_override_runs_the_native_peaks():
    class Plain(LockFreeStatistics):
        pass

    s = Plain()
    s.record_allocation(10)
    assert (s.peak_allocations.load(), s.peak_bytes_allocated.load()) == (1, 10)


def test_update_peaks_found_on_the_instance_dict():
    class WithDict(LockFreeStatistics):
        pass

    s = WithDict()
    seen = []
    s._update_peaks = lambda a, b: seen.append((a, b))
    s.record_allocation(3)
    assert seen == [(1, 3)]


def test_loaded_values_are_converted_for_the_native_update_peaks():
    s, log = recorded_statistics()
    s.current_allocations.value = 2.75
    s.record_allocation(1)  # current load() gives 3.75: converted to 3 as an argument would be
    assert s.peak_allocations.value == 3
    s.current_allocations = types.SimpleNamespace(increment=lambda: None, load=lambda: "many")
    with pytest.raises(TypeError, match=r"^Argument 'current_allocs' has incorrect type \(expected int, got str\)$"):
        s.record_allocation(1)


@pytest.mark.parametrize("name", COUNTER_FIELDS)
def test_public_attributes_hold_any_object_and_delete_to_none(name):
    s = LockFreeStatistics()
    marker = object()
    before = sys.getrefcount(marker)
    setattr(s, name, marker)
    assert getattr(s, name) is marker
    assert sys.getrefcount(marker) == before + 1
    setattr(s, name, 5)
    assert sys.getrefcount(marker) == before
    delattr(s, name)
    assert getattr(s, name) is None


def test_a_deleted_counter_fails_the_call_that_uses_it():
    s = LockFreeStatistics()
    del s.bytes_allocated
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'increment'"):
        s.record_allocation(1)
    assert s.current_allocations.load() == 1
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'load'"):
        s.get_snapshot()


def test_a_counter_may_drop_itself_during_its_call():
    s = LockFreeStatistics()

    class SelfRemoving:
        def increment(self):
            del s.total_allocations  # drops the statistics' only reference while the call runs
            return 1

    s.total_allocations = SelfRemoving()
    s.record_allocation(1)
    assert s.total_allocations is None


def test_snapshot_of_non_int_counters_uses_host_arithmetic():
    s, _ = recorded_statistics()
    s.total_allocations.value = Fraction(3)
    s.bucketed_allocations.value = 2
    s.total_allocation_time_ns.value = 1.5
    s.total_deallocations.value = 0.0
    snap = s.get_snapshot()
    assert snap["bucketed_allocation_ratio"] == "66.7%"
    assert snap["average_allocation_time_ns"] == 0.5
    assert type(snap["average_deallocation_time_ns"]) is float and snap["average_deallocation_time_ns"] == 0.0
    assert snap["total_allocations"] == Fraction(3)


@settings(max_examples=300, deadline=None)
@given(
    bucketed=st.integers(-(2**63), 2**63 - 1),
    total=st.integers(1, 2**63 - 1),
    time_total=st.integers(-(2**63), 2**63 - 1),
    deallocations=st.integers(-(2**63), 2**63 - 1),
)
def test_snapshot_ratio_and_averages_match_host_arithmetic(bucketed, total, time_total, deallocations):
    s = LockFreeStatistics()
    s.bucketed_allocations.store(bucketed)
    s.total_allocations.store(total)
    s.total_allocation_time_ns.store(time_total)
    s.total_deallocations.store(deallocations)
    s.total_deallocation_time_ns.store(time_total)
    snap = s.get_snapshot()
    assert snap["bucketed_allocation_ratio"] == f"{bucketed / total * 100.0:.1f}%"
    assert snap["average_allocation_time_ns"] == time_total / total
    assert snap["average_deallocation_time_ns"] == (time_total / deallocations if deallocations > 0 else 0.0)


OPERATIONS = st.lists(
    st.one_of(
        st.tuples(st.just("alloc"), st.integers(-(2**40), 2**40), st.booleans(), st.integers(-5, 50),
                  st.integers(-5, 500)),
        st.tuples(st.just("free"), st.integers(-(2**40), 2**40), st.integers(-5, 500)),
        st.tuples(st.just("peaks"), st.integers(-(2**62), 2**62), st.integers(-(2**62), 2**62)),
        st.tuples(st.just("reset")),
    ),
    max_size=40,
)


@settings(max_examples=200, deadline=None)
@given(OPERATIONS)
def test_native_counter_path_matches_python_level_calls(operations):
    # The same operations on exact AtomicCounters (run natively) and on a subclass (called by name).
    class Counter(AtomicCounter):
        pass

    native = LockFreeStatistics()
    called = LockFreeStatistics()
    for name in COUNTER_FIELDS:
        setattr(called, name, Counter(0))
    for stats in (native, called):
        for op in operations:
            if op[0] == "alloc":
                stats.record_allocation(*op[1:])
            elif op[0] == "free":
                stats.record_deallocation(*op[1:])
            elif op[0] == "peaks":
                stats._update_peaks(*op[1:])
            else:
                stats.reset()
    assert native.get_snapshot() == called.get_snapshot()


def test_four_threads_record_allocations_without_loss():
    s = LockFreeStatistics()
    n = 20000
    barrier = threading.Barrier(4)

    def work(i):
        barrier.wait()
        for _ in range(n):
            s.record_allocation(8, i % 2 == 0, 1, 2)

    run_threads(*(functools.partial(work, i) for i in range(4)))
    snap = s.get_snapshot()
    assert snap["total_allocations"] == snap["current_allocations"] == 4 * n
    assert snap["bytes_allocated"] == 4 * n * 8
    assert snap["bucketed_allocations"] == snap["fallback_allocations"] == 2 * n
    assert snap["alignment_padding_bytes"] == 4 * n
    assert s.total_allocation_time_ns.load() == 8 * n
    # The thread whose increment came last loads the final figures and raises the peaks to them.
    assert (snap["peak_allocations"], snap["peak_bytes_allocated"]) == (4 * n, 4 * n * 8)


def test_threads_mixing_every_recording_form_lose_nothing():
    s = LockFreeStatistics()
    n = 10000

    def allocate():
        for _ in range(n):
            s.record_allocation(16)

    def allocate_old_form():
        for _ in range(n):
            s.py_record_allocation(16, False)

    def free():
        for _ in range(n):
            s.record_deallocation(16)

    def free_old_form():
        for _ in range(n):
            s.py_record_deallocation(16)

    run_threads(allocate, allocate_old_form, free, free_old_form)
    assert [getattr(s, name).load() for name in COUNTER_FIELDS[:4]] == [2 * n, 2 * n, 0, 0]


def test_statistics_take_part_in_gc_over_their_thirteen_fields():
    s = LockFreeStatistics()
    referents = gc.get_referents(s)
    assert type(referents[0]) is type(threading.Lock())
    assert referents[1:] == [getattr(s, name) for name in COUNTER_FIELDS]


def test_statistics_cycle_through_a_public_attribute_is_collected():
    class Holder(LockFreeStatistics):
        pass

    s = Holder()
    s.total_allocations = s
    ref = weakref.ref(s)
    del s
    gc.collect()
    assert ref() is None


def test_statistics_destruction_releases_its_counters():
    s = LockFreeStatistics()
    counter = s.bytes_allocated
    before = sys.getrefcount(counter)
    del s
    assert sys.getrefcount(counter) == before - 1
    assert counter.load() == 0


STATISTICS_DOCS = {
    "record_allocation": "\n        Record an allocation event.\n\n        Args:\n            size: Size of "
    "allocation in bytes\n            is_bucketed: Whether allocation came from bucketed pool\n            "
    "padding: Alignment padding bytes used\n            time_ns: Time taken for allocation in nanoseconds\n        ",
    "record_deallocation": "\n        Record a deallocation event.\n\n        Args:\n            size: Size of "
    "deallocation in bytes\n            time_ns: Time taken for deallocation in nanoseconds\n        ",
    "py_record_allocation": "\n        Record allocation event.\n\n        Updates both internal atomics and public "
    "AtomicCounter instances.\n        ",
    "py_record_deallocation": "\n        Record deallocation event.\n\n        Updates both internal atomics and "
    "public AtomicCounter instances.\n        ",
    "get_snapshot": "\n        Get atomic snapshot of statistics.\n\n        Returns:\n            Dictionary with "
    "all statistics\n        ",
    "reset": "Reset all statistics to zero.",
}


@pytest.mark.parametrize("attr, name, annotations, defaults", [
    ("record_allocation", "record_allocation",
     {"size": "int", "is_bucketed": "bool", "padding": "int", "time_ns": "int", "return": "None"}, (True, 0, 0)),
    ("record_deallocation", "record_deallocation", {"size": "int", "time_ns": "int", "return": "None"}, (0,)),
    ("py_record_allocation", "record_allocation",
     {"size": "int", "is_bucketed": "bool", "padding": "int", "time_ns": "int"}, (0, 0)),
    ("py_record_deallocation", "record_deallocation", {"size": "int", "time_ns": "int"}, (0,)),
    ("_update_peaks", "_update_peaks", {"current_allocs": "int", "current_bytes": "int", "return": "None"}, None),
    ("get_snapshot", "get_snapshot", {"return": "dict"}, None),
    ("reset", "reset", {}, None),
])
def test_statistics_method_metadata(attr, name, annotations, defaults):
    f = getattr(LockFreeStatistics, attr)
    assert f.__name__ == name
    assert f.__qualname__ == "LockFreeStatistics." + name
    assert f.__module__ == "korvane.memory.tessin"
    assert f.__annotations__ == annotations
    assert f.__defaults__ == defaults
    if attr in STATISTICS_DOCS:
        assert f.__doc__ == STATISTICS_DOCS[attr]
    else:
        assert "current_allocs" in f.__doc__ and "current_bytes" in f.__doc__
    if defaults:
        assert [type(d) for d in f.__defaults__] == [type(d) for d in defaults]


@pytest.mark.parametrize("call, message", [
    (lambda s: s.record_allocation("4096"), "Argument 'size' has incorrect type (expected int, got str)"),
    (lambda s: s.record_allocation(1, True, None),
     "Argument 'padding' has incorrect type (expected int, got NoneType)"),
    (lambda s: s.record_allocation(1, time_ns=b"1"),
     "Argument 'time_ns' has incorrect type (expected int, got bytes)"),
    (lambda s: s.record_deallocation([1]), "Argument 'size' has incorrect type (expected int, got list)"),
    (lambda s: s._update_peaks(1, "2"), "Argument 'current_bytes' has incorrect type (expected int, got str)"),
    (lambda s: s.record_allocation(), "record_allocation() takes at least 1 positional argument (0 given)"),
    (lambda s: s.record_allocation(1, 2, 3, 4, 5),
     "record_allocation() takes at most 4 positional arguments (5 given)"),
    (lambda s: s.py_record_allocation(1), "record_allocation() takes at least 2 positional arguments (1 given)"),
    (lambda s: s.py_record_allocation(1, True, 0, 0, 0),
     "record_allocation() takes at most 4 positional arguments (5 given)"),
    (lambda s: s.py_record_deallocation(), "record_deallocation() takes at least 1 positional argument (0 given)"),
    (lambda s: s.py_record_allocation("1", True), "Argument 'size' has incorrect type (expected int, got str)"),
    (lambda s: s.record_deallocation(1, bytes=2),
     "record_deallocation() got an unexpected keyword argument 'bytes'"),
    (lambda s: s._update_peaks(1), "_update_peaks() takes exactly 2 positional arguments (1 given)"),
    (lambda s: s.get_snapshot(1), "get_snapshot() takes exactly 0 positional arguments (1 given)"),
    (lambda s: s.reset(1), "reset() takes exactly 0 positional arguments (1 given)"),
])
def test_argument_errors_change_nothing(call, message):
    s = LockFreeStatistics()
    before = s.get_snapshot()
    with pytest.raises(TypeError) as info:
        call(s)
    assert str(info.value) == message
    assert s.get_snapshot() == before
