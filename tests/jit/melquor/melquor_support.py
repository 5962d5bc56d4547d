"""What several test files of korvane.jit.melquor share: telemetry stores and records, a stand-in for the module's
`time`, calls that must not block, and the fields of a configuration."""
import math
import threading
import types

LOGGER_NAME = "korvane.jit.melquor"
NAN = math.nan


class Store:
    """A telemetry store serving fixed records and remembering what it was asked."""

    def __init__(self, **records):
        self.records = records
        self.asked = []

    def get_metrics(self, func_id):
        self.asked.append(func_id)
        return self.records[func_id]


def record(call_count=0, compile_count=0, avg_speedup=1.0, **extra):
    return types.SimpleNamespace(
        call_count=call_count, compile_count=compile_count, avg_speedup=avg_speedup, **extra
    )


class FakeTime:
    """Stands in for the module's `time` attribute."""

    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now


def run_briefly(fn, timeout=5.0):
    """Run fn in a thread; fail instead of hanging when it blocks (a lock left held)."""
    outcome = {}

    def target():
        try:
            outcome["value"] = fn()
        except BaseException as exc:  # handed back to the test
            outcome["error"] = exc

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(timeout)
    assert not thread.is_alive(), "call blocked: the policy lock was left held"
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


def config_fields(config):
    return (
        config.initial_threshold,
        config.min_threshold,
        config.max_threshold,
        config.learning_rate,
        config.target_speedup,
    )
