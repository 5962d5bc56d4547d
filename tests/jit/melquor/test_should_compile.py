"""AdaptivePolicy.should_compile: the decision, what it reads and in which order, the clock and the lock."""
import types

import pytest
from melquor_support import NAN, FakeTime, Store, record, run_briefly

from korvane.jit import melquor
from korvane.jit.melquor import (
    AdaptivePolicy,
    FunctionMetrics,
    PolicyConfig,
)

# ---------------------------------------------------------------------------
# should_compile
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "metrics, expected",
    [
        (record(call_count=99), False),
        (record(call_count=100), True),
        (record(call_count=100, compile_count=1), True),  # no last_compiled attribute: counts as 0.0
        (record(call_count=100, compile_count=1, last_compiled=10_000.0 - 599), False),
        (record(call_count=100, compile_count=1, last_compiled=10_000.0 - 600), True),
        (record(call_count=100, compile_count=1, last_compiled=10_000.0 - 601), True),
        (record(call_count=100, compile_count=1, last_compiled=NAN), True),
        (record(call_count=99, compile_count=1, last_compiled=0.0), False),
        (FunctionMetrics(call_count=2**64 - 1, compile_count=3, last_compiled=9_999.0), False),
        (FunctionMetrics(call_count=5000, compile_count=3, last_compiled=1.0), True),
    ],
)
def test_should_compile_decisions(monkeypatch, metrics, expected):
    monkeypatch.setattr(melquor, "time", FakeTime(10_000.0))
    result = AdaptivePolicy().should_compile("f", Store(f=metrics))
    assert result is expected


def test_should_compile_reads_clock_through_module_attribute(monkeypatch):
    metrics = record(call_count=100, compile_count=1, last_compiled=1_000.0)
    policy = AdaptivePolicy()
    monkeypatch.setattr(melquor, "time", FakeTime(1_599.0))
    assert policy.should_compile("f", Store(f=metrics)) is False
    monkeypatch.setattr(melquor, "time", FakeTime(1_601))
    assert policy.should_compile("f", Store(f=metrics)) is True


def test_should_compile_uses_learned_threshold():
    policy = AdaptivePolicy()
    policy.update("f", Store(f=record(compile_count=1, avg_speedup=3.0)))
    assert policy.should_compile("f", Store(f=record(call_count=90))) is False
    assert policy.should_compile("f", Store(f=record(call_count=91))) is True
    assert policy.should_compile("g", Store(g=record(call_count=91))) is False


def test_negative_threshold_is_never_reached():
    config = PolicyConfig()
    policy = AdaptivePolicy(config)
    config.initial_threshold = -1  # compared as 2**64 - 1
    assert policy.should_compile("f", Store(f=record(call_count=2**64 - 2))) is False
    assert policy.should_compile("f", Store(f=record(call_count=2**64 - 1))) is True
    config.initial_threshold = 0
    assert policy.should_compile("f", Store(f=record(call_count=0))) is True


def test_decision_path_reads_native_config_fields():
    class Shadowed(PolicyConfig):
        @property
        def initial_threshold(self):
            return 7

    policy = AdaptivePolicy(Shadowed())
    assert policy.should_compile("f", Store(f=record(call_count=50))) is False
    assert policy.get_threshold("f") == 7
    assert policy.get_statistics()["avg_threshold"] == 7


def test_get_threshold_converts_python_level_result():
    class Odd(PolicyConfig):
        value = 7.9

        @property
        def initial_threshold(self):
            return self.value

    config = Odd.__new__(Odd)
    config.__init__()
    policy = AdaptivePolicy(config)
    assert policy.get_threshold("f") == 7 and type(policy.get_threshold("f")) is int
    Odd.value = "x"
    with pytest.raises(TypeError, match="Expected int, got str"):
        policy.get_threshold("f")


def test_should_compile_order_of_reads(monkeypatch):
    order = []

    class Clock:
        def time(self):
            order.append("clock")
            return 0.0

    class Traced:
        def __getattribute__(self, name):
            order.append(name)
            return {"call_count": 500, "compile_count": 2, "avg_speedup": 1.0, "last_compiled": 0.0}[name]

    class TracedStore:
        def get_metrics(self, *args, **kwargs):
            order.append(("get_metrics", args, kwargs))
            return Traced()

    monkeypatch.setattr(melquor, "time", Clock())
    fid = "func"
    assert AdaptivePolicy().should_compile(fid, TracedStore()) is False
    assert order == [
        "clock", ("get_metrics", (fid,), {}), "call_count", "compile_count", "avg_speedup", "last_compiled",
    ]


def test_clock_is_read_before_the_lock_is_taken(monkeypatch):
    policy = AdaptivePolicy()

    class ReentrantClock:
        def time(self):
            # Would deadlock if the policy lock were already held.
            policy.get_threshold("f")
            return 0.0

    monkeypatch.setattr(melquor, "time", ReentrantClock())
    assert run_briefly(lambda: policy.should_compile("f", Store(f=record(call_count=100)))) is True


@pytest.mark.parametrize(
    "metrics, error",
    [
        (None, AttributeError),
        (types.SimpleNamespace(call_count=1, compile_count=0), AttributeError),
        (record(call_count=-1), OverflowError),
        (record(call_count="7"), TypeError),
        (record(compile_count=2**32), OverflowError),
        (record(avg_speedup="fast"), TypeError),
    ],
)
def test_should_compile_failures_release_lock(metrics, error):
    policy = AdaptivePolicy()
    with pytest.raises(error):
        policy.should_compile("f", Store(f=metrics))
    assert run_briefly(lambda: policy.should_compile("f", Store(f=record(call_count=100)))) is True


def test_last_compiled_errors_other_than_missing_propagate():
    class Record:
        call_count, compile_count, avg_speedup = 100, 1, 1.0

        @property
        def last_compiled(self):
            raise ValueError("clock broken")

    policy = AdaptivePolicy()
    with pytest.raises(ValueError, match="clock broken"):
        policy.should_compile("f", Store(f=Record()))
    assert run_briefly(lambda: policy.get_threshold("f")) == 100


def test_store_raising_releases_lock_and_propagates():
    class Failing:
        def get_metrics(self, func_id):
            raise LookupError(func_id)

    policy = AdaptivePolicy()
    for call in (policy.should_compile, policy.update):
        with pytest.raises(LookupError):
            call("f", Failing())
    assert run_briefly(lambda: policy.get_statistics())["tracked_functions"] == 0


def test_store_without_get_metrics():
    with pytest.raises(AttributeError):
        AdaptivePolicy().should_compile("f", object())
