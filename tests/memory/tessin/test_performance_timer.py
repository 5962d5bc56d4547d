"""korvane.memory.tessin.PerformanceTimer: readings, units, conversions and where it finds the clock."""
import sys
import types
from fractions import Fraction

import pytest
from support import assert_function_metadata, run_python

from korvane.memory import tessin
from korvane.memory.tessin import PerformanceTimer


@pytest.fixture
def clock(monkeypatch):
    """Replaces time.perf_counter_ns with readings taken from a list."""
    import time as time_module

    readings = []
    monkeypatch.setattr(time_module, "perf_counter_ns", lambda: readings.pop(0))
    return readings


def test_timer_without_start_returns_the_raw_reading():
    import time as time_module

    t = PerformanceTimer(1, x=2)
    before = time_module.perf_counter_ns()
    raw = t.elapsed_ns()
    assert before <= raw <= time_module.perf_counter_ns()


def test_timer_measures_with_exact_types():
    t = PerformanceTimer()
    assert t.start() is None
    first = t.elapsed_ns()
    assert type(first) is int and first >= 0
    assert t.elapsed_ns() >= first
    assert type(t.elapsed_us()) is float and type(t.elapsed_ms()) is float


def test_timer_units(clock):
    t = PerformanceTimer()
    clock[:] = [1000, 3500, 3500, 1001000, 7]
    t.start()
    assert t.elapsed_ns() == 2500
    assert t.elapsed_us() == 2.5
    assert t.elapsed_ms() == 1.0
    assert t.elapsed_ns() == -993  # a reading before the start is reported as it is


def test_timer_finds_time_through_the_import_system(monkeypatch, clock):
    # The module attribute `time` is not consulted; sys.modules["time"] is.
    monkeypatch.setattr(tessin, "time", None)
    clock[:] = [10, 25]
    t = PerformanceTimer()
    t.start()
    assert t.elapsed_ns() == 15
    monkeypatch.setitem(sys.modules, "time", types.SimpleNamespace(perf_counter_ns=lambda: 99))
    assert t.elapsed_ns() == 89


def test_timer_imports_time_when_missing():
    r = run_python(
        """
        import sys
        from korvane.memory.tessin import PerformanceTimer
        del sys.modules["time"]
        t = PerformanceTimer()
        t.start()
        print("time" in sys.modules, t.elapsed_ns() >= 0)
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "True"]


@pytest.mark.parametrize("reading, error, message", [
    ("soon", TypeError, "^an integer is required$"),
    (2**63, OverflowError, None),
])
def test_timer_start_converts_the_reading(clock, reading, error, message):
    t = PerformanceTimer()
    clock[:] = [reading, 50]
    with pytest.raises(error, match=message):
        t.start()
    assert t.elapsed_ns() == 50  # start unchanged


def test_timer_results_are_checked(clock):
    t = PerformanceTimer()
    clock[:] = [5.9, 10.5, 2**70]
    t.start()  # 5
    assert t.elapsed_ns() == 5  # int(10.5 - 5)
    assert t.elapsed_us() == float(2**70 - 5) / 1000.0


def test_timer_subclass_elapsed_ns_is_used():
    class Fixed(PerformanceTimer):
        value = 1500

        def elapsed_ns(self):
            return self.value

    t = Fixed()
    assert t.elapsed_us() == 1.5 and t.elapsed_ms() == 0.0015
    t.value = 2.5e6
    assert t.elapsed_ms() == 2.5
    t.value = Fraction(3, 2)
    assert t.elapsed_us() == 0.0015
    t.value = None
    with pytest.raises(TypeError, match="unsupported operand"):
        t.elapsed_us()

    class Odd:
        def __truediv__(self, other):
            return "odd"

    t.value = Odd()
    with pytest.raises(TypeError, match="^Expected float, got str$"):
        t.elapsed_ms()


@pytest.mark.parametrize("name, annotations, doc", [
    ("start", {}, "Start timing."),
    ("elapsed_ns", {"return": "int"}, "Get elapsed time in nanoseconds."),
    ("elapsed_us", {"return": "float"}, "Get elapsed time in microseconds."),
    ("elapsed_ms", {"return": "float"}, "Get elapsed time in milliseconds."),
])
def test_timer_method_metadata(name, annotations, doc):
    f = getattr(PerformanceTimer, name)
    assert_function_metadata(f, "korvane.memory.tessin", f"PerformanceTimer.{name}", annotations, None, doc)
