"""The shared policy: get_melquor, reset_melquor and the module lock _policy_lock."""
import types

import pytest
from melquor_support import Store, record, run_briefly
from support import run_threads

from korvane.jit import melquor
from korvane.jit.melquor import (
    AdaptivePolicy,
    get_melquor,
    reset_melquor,
)

# ---------------------------------------------------------------------------
# shared policy
# ---------------------------------------------------------------------------


def test_shared_policy_identity_and_reset():
    reset_melquor()
    first = get_melquor()
    assert type(first) is AdaptivePolicy and first is get_melquor()
    assert reset_melquor() is None
    second = get_melquor()
    assert second is not first
    first.update("f", Store(f=record(compile_count=1, avg_speedup=3.0)))
    assert first.get_threshold("f") == 91  # still usable after the reset
    assert second.get_threshold("f") == 100


def test_shared_policy_lock_is_looked_up_at_call_time(monkeypatch):
    entered = []
    real = melquor._policy_lock

    class Recording:
        def __enter__(self):
            entered.append("enter")
            return real.__enter__()

        def __exit__(self, *exc):
            entered.append("exit")
            return real.__exit__(*exc)

    monkeypatch.setattr(melquor, "_policy_lock", Recording())
    get_melquor()
    reset_melquor()
    assert entered == ["enter", "exit", "enter", "exit"]


def test_failed_creation_leaves_no_shared_policy_and_frees_the_lock(monkeypatch):
    reset_melquor()
    monkeypatch.setattr(melquor, "threading", types.SimpleNamespace())  # no Lock: the policy cannot be built
    with pytest.raises(AttributeError):
        get_melquor()
    monkeypatch.undo()
    policy = run_briefly(get_melquor)
    assert type(policy) is AdaptivePolicy and policy is get_melquor()


def test_concurrent_first_calls_create_exactly_one_policy():
    for _ in range(20):
        reset_melquor()
        count = 8
        results = []
        run_threads(*[lambda: results.append(get_melquor())] * count)
        assert len(results) == count and len({id(p) for p in results}) == 1
        assert results[0] is get_melquor()
