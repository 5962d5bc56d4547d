"""AdaptivePolicy.update: the learning step, its debug line, what it reads and in which order, the lock."""
import logging
import math
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from melquor_support import LOGGER_NAME, NAN, Store, record, run_briefly

from korvane.jit import melquor
from korvane.jit.melquor import (
    AdaptivePolicy,
    PolicyConfig,
)


def learned(current, compile_count, speedup, config=None):
    """Threshold after one update of a function whose threshold is `current`."""
    config = config if config is not None else PolicyConfig(initial_threshold=current)
    policy = AdaptivePolicy(config)
    policy.update("f", Store(f=record(compile_count=compile_count, avg_speedup=speedup)))
    return policy.get_threshold("f")


# ---------------------------------------------------------------------------
# update
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "current, compile_count, speedup, expected",
    [
        (100, 1, 3.0, 91),
        (100, 1, 2.0, 109),  # exactly on target raises the threshold
        (100, 5, 1.0, 105),
        (100, 10, 3.0, 100),
        (100, 12, 3.0, 100),
        (10, 1, 3.0, 10),  # raw 9.1 clamped up
        (9990, 1, 0.5, 10000),  # raw 10889.1 clamped down
        (100, 1, NAN, 109),
        (100, 2**32 - 1, 0.1, 100),
    ],
)
def test_update_learning_step(current, compile_count, speedup, expected):
    result = learned(current, compile_count, speedup)
    assert result == expected and type(result) is int


def test_update_builds_on_previous_threshold():
    policy = AdaptivePolicy()
    store = Store(f=record(compile_count=1, avg_speedup=3.0))
    policy.update("f", store)
    policy.update("f", store)
    assert policy.get_threshold("f") == int(0.9 * -9.1 + 91)  # 82


@pytest.mark.parametrize("compile_count", [0, 0.0, False])
def test_update_without_compilation_changes_and_logs_nothing(debug_records, compile_count):
    policy = AdaptivePolicy()
    assert policy.update("f", Store(f=record(compile_count=compile_count, avg_speedup=9.0))) is None
    assert policy.get_statistics()["tracked_functions"] == 0
    assert debug_records() == []


@pytest.mark.parametrize(
    "func_id, speedup, text",
    [
        ("hot_loop", 3.0, "Updated threshold for hot_loop: 100 -> 91 (speedup: 3.00x)"),
        (None, 2.0, "Updated threshold for None: 100 -> 109 (speedup: 2.00x)"),
        ("50%_done %s", 1.005, "Updated threshold for 50%_done %s: 100 -> 109 (speedup: 1.00x)"),
        ("f", 1234.5678, "Updated threshold for f: 100 -> 91 (speedup: 1234.57x)"),
        ("f", NAN, "Updated threshold for f: 100 -> 109 (speedup: nanx)"),
        ("f", math.inf, "Updated threshold for f: 100 -> 91 (speedup: infx)"),
        ("\u00e9\U0001f600", 3.0, "Updated threshold for \u00e9\U0001f600: 100 -> 91 (speedup: 3.00x)"),
    ],
)
def test_update_debug_record(debug_records, func_id, speedup, text):
    policy = AdaptivePolicy()
    assert policy.update(func_id, _single(func_id, speedup)) is None
    assert debug_records() == [(LOGGER_NAME, logging.DEBUG, text)]


def _single(func_id, speedup):
    class One:
        def get_metrics(self, asked):
            assert asked is func_id
            return record(compile_count=1, avg_speedup=speedup)

    return One()


def test_update_logs_stay_silent_when_debug_disabled(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    policy = AdaptivePolicy()
    policy.update("f", Store(f=record(compile_count=1, avg_speedup=3.0)))
    assert policy.get_threshold("f") == 91
    assert [r for r in caplog.records if r.name == LOGGER_NAME] == []


def test_update_uses_module_logger_at_call_time_after_releasing_lock(monkeypatch):
    policy = AdaptivePolicy()
    seen = []

    class Spy:
        def isEnabledFor(self, level):
            seen.append(("isEnabledFor", level))
            return object()  # truthy, like a mock

        def debug(self, message):
            # Would deadlock if the policy lock were still held.
            seen.append(("debug", message, policy.get_threshold("f")))

    monkeypatch.setattr(melquor, "logger", Spy())
    run_briefly(lambda: policy.update("f", Store(f=record(compile_count=1, avg_speedup=3.0))))
    assert seen == [
        ("isEnabledFor", logging.DEBUG),
        ("debug", "Updated threshold for f: 100 -> 91 (speedup: 3.00x)", 91),
    ]


class BrokenLogger:
    def __init__(self, fails):
        self.fails = fails

    def isEnabledFor(self, level):
        if self.fails == "isEnabledFor":
            raise RuntimeError("isEnabledFor")
        return True

    def debug(self, message):
        raise RuntimeError("debug")


@pytest.mark.parametrize("logger, error", [
    (None, "name 'logger' is not defined"),
    (BrokenLogger("isEnabledFor"), "isEnabledFor"),
    (BrokenLogger("debug"), "debug"),
])
def test_update_failing_to_log_keeps_the_stored_threshold(monkeypatch, logger, error):
    # The threshold is stored under the lock; the log line comes after it, and its failure propagates from there.
    if logger is None:
        monkeypatch.delattr(melquor, "logger")
    else:
        monkeypatch.setattr(melquor, "logger", logger)
    policy = AdaptivePolicy()
    with pytest.raises((NameError, RuntimeError)) as info:
        policy.update("f", Store(f=record(compile_count=1, avg_speedup=3.0)))
    assert str(info.value) == error
    assert run_briefly(lambda: policy.get_threshold("f")) == 91


def test_update_order_of_reads():
    order = []

    class Traced:
        def __getattribute__(self, name):
            order.append(name)
            return {"compile_count": 1, "avg_speedup": 3.0}[name]

    class TracedStore:
        def get_metrics(self, func_id):
            order.append("get_metrics")
            return Traced()

    AdaptivePolicy().update("f", TracedStore())
    assert order == ["get_metrics", "compile_count", "compile_count", "avg_speedup"]


@pytest.mark.parametrize(
    "metrics, error",
    [
        (None, AttributeError),
        (types.SimpleNamespace(compile_count=1), AttributeError),
        (record(compile_count=-1), OverflowError),
        (record(compile_count=1, avg_speedup=None), TypeError),
    ],
)
def test_update_failures_release_lock_and_change_nothing(debug_records, metrics, error):
    policy = AdaptivePolicy()
    with pytest.raises(error):
        policy.update("f", Store(f=metrics))
    assert run_briefly(lambda: policy.get_statistics())["tracked_functions"] == 0
    assert debug_records() == []


@pytest.mark.parametrize(
    "changes, current, speedup, expected",
    [
        ({"target_speedup": 0.0}, 100, 1.5, 91),  # divisor falls back to 1.0
        ({"target_speedup": -3.0}, 100, 0.9, 109),
        ({"target_speedup": NAN}, 100, 50.0, 109),
        ({"learning_rate": NAN}, 100, 3.0, 100),  # NaN raw keeps the current threshold
        ({"learning_rate": math.inf}, 100, 3.0, 10),
        ({"learning_rate": math.inf}, 100, 1.0, 10000),
        ({"min_threshold": 500, "max_threshold": 50}, 100, 3.0, 500),  # lower bound wins
        ({"min_threshold": 500, "max_threshold": 50}, 1000, 1.0, 50),
    ],
)
def test_update_with_config_changed_through_setters(changes, current, speedup, expected):
    config = PolicyConfig(initial_threshold=current)
    for name, value in changes.items():
        setattr(config, name, value)
    assert learned(current, 1, speedup, config) == expected


def reference_step(current, compile_count, speedup, learning_rate, target_speedup, lo, hi):
    """The learning step in Python's own double arithmetic."""
    ratio = speedup / (target_speedup if target_speedup > 0.0 else 1.0)
    step = -learning_rate if ratio > 1.0 else learning_rate
    confidence = min(compile_count / 10.0, 1.0)
    raw = (1.0 - confidence) * (step * current) + current
    if lo > raw:
        return lo
    if raw > hi:
        return hi
    return int(raw)


@settings(max_examples=300, deadline=None)
@given(
    current=st.integers(1, 50_000),
    compile_count=st.integers(1, 12),
    speedup=st.floats(0.01, 100.0),
    learning_rate=st.floats(0.001, 1.0),
    target_speedup=st.floats(0.1, 10.0),
)
def test_learning_step_matches_double_arithmetic(current, compile_count, speedup, learning_rate, target_speedup):
    config = PolicyConfig(current, 1, 50_000, learning_rate, target_speedup)
    result = learned(current, compile_count, speedup, config)
    assert result == reference_step(current, compile_count, speedup, learning_rate, target_speedup, 1, 50_000)
    if speedup / target_speedup > 1.0:
        assert 1 <= result <= current
    else:
        assert current <= result <= 50_000
