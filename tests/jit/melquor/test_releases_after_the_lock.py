"""AdaptivePolicy's lock sections: what a policy obtains under its lock (a telemetry record, the values read from
it, a configuration's values, what get_statistics computes) is released only after the lock is left."""
import builtins
import types

import pytest
from melquor_support import Store, record
from support import FakeThreading, RecordingLock, run_python

from korvane.jit import melquor
from korvane.jit.melquor import AdaptivePolicy, PolicyConfig


def logged(value, name, log):
    """`value` (an int or a float) as an instance of a subclass whose release logs ("released", name)."""

    class Logged(type(value)):
        def __del__(self):
            log.append(("released", name))

    return Logged(value)


class LoggedRecord:
    """A telemetry record whose release, and the release of each value read from it, is logged; reading the
    attribute named `fail` raises ValueError. A missing attribute raises AttributeError from a frame that holds a
    logged value, which the error's traceback keeps alive."""

    def __init__(self, log, fail=None, **values):
        self.log, self.fail, self.values = log, fail, values

    def __getattr__(self, name):
        if name == self.fail:
            raise ValueError(name)
        if name not in self.values:
            held_by_traceback = logged(0, "missing " + name, self.log)  # noqa: F841
            raise AttributeError(name)
        return logged(self.values[name], name, self.log)

    def __del__(self):
        self.log.append(("released", "record"))


class LoggedConfig(PolicyConfig):
    log = None

    @property
    def initial_threshold(self):
        return logged(100.0, "initial_threshold", self.log)


def record_store(log, **options):
    """A store that hands out a new LoggedRecord per call, which only the policy holds."""
    return types.SimpleNamespace(get_metrics=lambda func_id: LoggedRecord(log, **options))


TELEMETRY = {"call_count": 100, "compile_count": 1, "avg_speedup": 3.0, "last_compiled": 0.0}


@pytest.mark.parametrize(
    "call, result, exit_with, released",
    [
        (lambda policy, log: policy.should_compile("f", record_store(log, **TELEMETRY)), True, None,
         ["record", "call_count", "compile_count", "avg_speedup", "last_compiled"]),
        (lambda policy, log: policy.should_compile("f", record_store(log, fail="last_compiled", **TELEMETRY)),
         ValueError, ValueError, ["record", "call_count", "compile_count", "avg_speedup"]),
        (lambda policy, log: policy.should_compile("f", record_store(log, call_count=100, compile_count=1,
                                                                      avg_speedup=3.0)),
         True, None, ["record", "call_count", "compile_count", "avg_speedup", "missing last_compiled"]),
        (lambda policy, log: policy.update("f", record_store(log, **TELEMETRY)), None, None,
         ["record", "compile_count", "compile_count", "avg_speedup"]),
        (lambda policy, log: policy.update("f", record_store(log, fail="avg_speedup", **TELEMETRY)), ValueError,
         ValueError, ["record", "compile_count", "compile_count"]),
        (lambda policy, log: policy.get_threshold("f"), 100, None, ["initial_threshold"]),
    ],
    ids=["should_compile", "should_compile-failing", "should_compile-no-last_compiled", "update", "update-failing",
         "get_threshold"],
)
def test_objects_obtained_under_the_lock_are_released_after_it(monkeypatch, call, result, exit_with, released):
    # Releasing them may run code that calls back into the policy, whose lock is not re-entrant.
    log = []
    monkeypatch.setattr(melquor, "threading", FakeThreading(lambda: RecordingLock(log)))
    monkeypatch.setattr(LoggedConfig, "log", log)
    policy = AdaptivePolicy(LoggedConfig())
    if isinstance(result, type):
        with pytest.raises(result):
            call(policy, log)
    else:
        assert call(policy, log) == result
    assert log[:2] == ["enter", ("exit", exit_with)]
    assert sorted(log[2:]) == sorted(("released", name) for name in released)


def test_statistics_release_what_they_compute_after_the_lock(monkeypatch):
    log = []
    monkeypatch.setattr(melquor, "threading", FakeThreading(lambda: RecordingLock(log)))
    monkeypatch.setattr(melquor, "sum", lambda values: logged(float(builtins.sum(values)), "sum", log), raising=False)
    policy = AdaptivePolicy()
    policy.update("f", Store(f=record(compile_count=1, avg_speedup=3.0)))
    log.clear()
    assert policy.get_statistics() == {"tracked_functions": 1, "avg_threshold": 91.0, "min_threshold": 91,
                                       "max_threshold": 91}
    assert log == ["enter", ("exit", None), ("released", "sum")]


@pytest.mark.parametrize("method, printed", [("should_compile", "100\nTrue\n"), ("update", "91\nNone\n")])
def test_released_record_may_ask_the_policy_for_a_threshold(method, printed):
    # With the policy's own threading.Lock: asked while the policy still held it, get_threshold would never return.
    r = run_python(f"""
        from korvane.jit.melquor import AdaptivePolicy
        from korvane.jit.wenslow import TelemetryRecord, TelemetryStore

        policy = AdaptivePolicy()

        class Snapshot(TelemetryRecord):
            def __del__(self):
                print(policy.get_threshold("f"))

        class SnapshotStore(TelemetryStore):
            # Hands out a copy of the live record, which the caller releases.
            def get_metrics(self, func_id):
                live, snapshot = super().get_metrics(func_id), Snapshot()
                for name in TelemetryRecord.__slots__:
                    setattr(snapshot, name, getattr(live, name))
                return snapshot

        store = SnapshotStore()
        for _ in range(100):
            store.record_call("f")
        store.record_compilation("f", timestamp=0.0)
        store.record_speedup("f", 3.0)
        print(policy.{method}("f", store))
        """, timeout=10)
    assert (r.returncode, r.stderr, r.stdout) == (0, "", printed)
