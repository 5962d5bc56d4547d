"""AdaptivePolicy: construction and configuration, get_statistics, references, collection and threads, and the
full cycle against the package's telemetry store."""
import functools
import gc
import sys
import types
import weakref

import pytest
from melquor_support import FakeTime, Store, config_fields, record
from support import run_threads

from korvane.jit import melquor, wenslow
from korvane.jit.melquor import (
    AdaptivePolicy,
    FunctionMetrics,
    PolicyConfig,
    get_melquor,
)

# ---------------------------------------------------------------------------
# AdaptivePolicy: construction and configuration
# ---------------------------------------------------------------------------


def test_fresh_policy():
    policy = AdaptivePolicy()
    assert type(policy.config) is PolicyConfig
    assert config_fields(policy.config) == (100, 10, 10000, 0.1, 2.0)
    assert policy.get_threshold("anything") == 100
    assert policy.get_threshold(None) == 100
    stats = policy.get_statistics()
    assert list(stats.items()) == [
        ("tracked_functions", 0), ("avg_threshold", 100), ("min_threshold", 10), ("max_threshold", 10000),
    ]
    assert type(stats["avg_threshold"]) is int


def test_config_instance_is_used_itself_and_later_changes_apply():
    config = PolicyConfig(learning_rate=0.5)
    policy = AdaptivePolicy(config=config)
    assert policy.config is config
    store = Store(f=record(compile_count=1, avg_speedup=3.0), g=record(compile_count=1, avg_speedup=3.0))
    policy.update("f", store)
    assert policy.get_threshold("f") == 55
    config.learning_rate = 0.1
    policy.update("g", store)
    assert policy.get_threshold("g") == 91


def test_config_from_subclass_instance_is_used_itself():
    class MyConfig(PolicyConfig):
        pass

    config = MyConfig()
    assert AdaptivePolicy(config).config is config


def test_config_from_any_object_reads_attributes_with_fallbacks():
    policy = AdaptivePolicy(types.SimpleNamespace(initial_threshold=50, min_threshold=20))
    assert type(policy.config) is PolicyConfig
    assert config_fields(policy.config) == (50, 20, 10000, 0.1, 2.0)
    full = types.SimpleNamespace(
        initial_threshold=7, min_threshold=5, max_threshold=9, learning_rate=1, target_speedup=4
    )
    assert config_fields(AdaptivePolicy(full).config) == (7, 5, 9, 1.0, 4.0)


def test_config_mapping_keys_are_not_read():
    policy = AdaptivePolicy({"initial_threshold": 50, "min_threshold": 20})
    assert config_fields(policy.config) == (100, 10, 10000, 0.1, 2.0)


def test_config_object_breaking_rules_creates_no_policy():
    with pytest.raises(ValueError) as info:
        AdaptivePolicy(types.SimpleNamespace(min_threshold=0))
    assert str(info.value) == "min_threshold must be positive"


def test_config_attribute_error_other_than_missing_propagates():
    class Broken:
        @property
        def max_threshold(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        AdaptivePolicy(Broken())


def test_config_property_is_read_only():
    policy = AdaptivePolicy()
    with pytest.raises(AttributeError):
        policy.config = PolicyConfig()
    assert AdaptivePolicy.config.__doc__ == "Get policy configuration."


def test_policy_constructor_arguments():
    with pytest.raises(TypeError, match=r"^__cinit__\(\) takes at most 1 positional argument \(2 given\)$"):
        AdaptivePolicy(None, None)
    with pytest.raises(TypeError, match="^__cinit__\\(\\) got an unexpected keyword argument 'cfg'$"):
        AdaptivePolicy(cfg=None)
    assert config_fields(AdaptivePolicy(config=None).config) == (100, 10, 10000, 0.1, 2.0)


def test_policy_signatures():
    assert AdaptivePolicy.get_threshold.__annotations__ == {"return": "int"}
    assert AdaptivePolicy.should_compile.__annotations__ == {"return": "bool"}
    assert AdaptivePolicy.get_statistics.__annotations__ == {"return": "Dict"}
    assert get_melquor.__annotations__ == {"return": "AdaptivePolicy"}
    assert AdaptivePolicy.should_compile.__qualname__ == "AdaptivePolicy.should_compile"
    assert not hasattr(AdaptivePolicy, "_get_threshold_fast")
    assert not hasattr(AdaptivePolicy(), "thresholds")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.get_threshold(), "get_threshold() takes exactly 1 positional argument (0 given)"),
        (lambda p: p.get_threshold("f", "g"), "get_threshold() takes exactly 1 positional argument (2 given)"),
        (lambda p: p.should_compile("f"), "should_compile() takes exactly 2 positional arguments (1 given)"),
        (lambda p: p.update(wenslow=Store()), "update() takes exactly 2 positional arguments (0 given)"),
        (lambda p: p.update("f", store=Store()), "update() got an unexpected keyword argument 'store'"),
        (lambda p: p.get_statistics(1), "get_statistics() takes exactly 0 positional arguments (1 given)"),
        (lambda p: p.get_threshold(7), "Argument 'func_id' has incorrect type (expected str, got int)"),
        (lambda p: p.should_compile(b"f", Store()), "Argument 'func_id' has incorrect type (expected str, got bytes)"),
        (lambda p: p.update(func_id=1.0, wenslow=Store()),
         "Argument 'func_id' has incorrect type (expected str, got float)"),
    ],
)
def test_policy_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call(AdaptivePolicy())
    assert str(info.value) == message


def test_func_id_str_subclass_is_refused_before_the_store_is_asked():
    class Name(str):
        pass

    store = Store()
    with pytest.raises(TypeError) as info:
        AdaptivePolicy().should_compile(Name("f"), store)
    assert str(info.value).startswith("Argument 'func_id' has incorrect type (expected str, got Name). ")
    assert store.asked == []


def test_methods_accept_keywords():
    policy = AdaptivePolicy()
    store = Store(f=record(call_count=100))
    assert policy.should_compile(wenslow=store, func_id="f") is True
    assert policy.get_threshold(func_id="f") == 100


# ---------------------------------------------------------------------------
# get_statistics
# ---------------------------------------------------------------------------


def test_statistics_after_learning():
    policy = AdaptivePolicy()
    policy.update("up", Store(up=record(compile_count=1, avg_speedup=3.0)))
    policy.update("down", Store(down=record(compile_count=1, avg_speedup=2.0)))
    stats = policy.get_statistics()
    assert list(stats.items()) == [
        ("tracked_functions", 2), ("avg_threshold", 100.0), ("min_threshold", 91), ("max_threshold", 109),
    ]
    assert type(stats["avg_threshold"]) is float
    assert policy.get_statistics() is not stats


def test_statistics_empty_reads_config_python_attributes():
    class Shifted(PolicyConfig):
        @property
        def max_threshold(self):
            return 123

    stats = AdaptivePolicy(Shifted()).get_statistics()
    assert stats == {"tracked_functions": 0, "avg_threshold": 100, "min_threshold": 10, "max_threshold": 123}


# ---------------------------------------------------------------------------
# references, garbage collection, threads
# ---------------------------------------------------------------------------


def test_reference_counts_are_balanced():
    func_id = "".join(["ref", "count"])
    metrics = FunctionMetrics(call_count=500, compile_count=1, avg_speedup=3.0)
    store = Store(refcount=metrics)
    policy = AdaptivePolicy()
    policy.update(func_id, store)  # stores func_id as a key once
    store.asked.clear()
    before = [sys.getrefcount(x) for x in (func_id, metrics, store, policy)]
    for _ in range(100):
        policy.should_compile(func_id, store)
        policy.update(func_id, store)
        policy.get_threshold(func_id)
        policy.get_statistics()
    store.asked.clear()
    assert [sys.getrefcount(x) for x in (func_id, metrics, store, policy)] == before


def test_debug_logging_keeps_reference_counts_balanced(debug_records):
    func_id = "".join(["logged", "_fn"])
    store = Store(logged_fn=FunctionMetrics(compile_count=1, avg_speedup=3.0))
    policy = AdaptivePolicy()
    policy.update(func_id, store)
    store.asked.clear()
    before = sys.getrefcount(func_id)
    for _ in range(50):
        policy.update(func_id, store)
    store.asked.clear()
    assert sys.getrefcount(func_id) == before
    assert len(debug_records()) == 51


def test_policy_holds_one_reference_to_its_config():
    config = PolicyConfig()
    before = sys.getrefcount(config)
    policy = AdaptivePolicy(config)
    assert sys.getrefcount(config) == before + 1
    del policy
    assert sys.getrefcount(config) == before


def test_policy_in_a_reference_cycle_is_collected():
    class Cyclic(AdaptivePolicy):
        pass

    class CyclicConfig(PolicyConfig):
        pass

    config = CyclicConfig()
    policy = Cyclic(config)
    policy.me = policy
    config.owner = policy
    probe = weakref.ref(policy)
    del policy, config
    gc.collect()
    assert probe() is None


def test_threads_hammering_one_policy_lose_nothing():
    policy = AdaptivePolicy()
    store = wenslow.TelemetryStore()
    threads_count, rounds = 6, 300

    def work(index):
        for i in range(rounds):
            func_id = f"t{index}-{i % 10}"
            store.record_call(func_id)
            policy.should_compile(func_id, store)
            if i < 10:
                store.record_compilation(func_id)
                store.record_speedup(func_id, 3.0)
                policy.update(func_id, store)
            policy.get_threshold(func_id)
            policy.get_statistics()

    run_threads(*(functools.partial(work, i) for i in range(threads_count)))  # re-raises a thread's failure
    stats = policy.get_statistics()
    assert stats["tracked_functions"] == threads_count * 10
    assert stats["min_threshold"] == stats["max_threshold"] == 91


# ---------------------------------------------------------------------------
# the full cycle against the package's telemetry store
# ---------------------------------------------------------------------------


def test_full_cycle_with_telemetry_store(monkeypatch):
    clock = FakeTime(50_000.0)
    monkeypatch.setattr(melquor, "time", clock)
    store = wenslow.TelemetryStore()
    policy = AdaptivePolicy()
    func_id = "kernel"

    calls_until_compile = 0
    while not policy.should_compile(func_id, store):
        store.record_call(func_id)
        calls_until_compile += 1
    assert calls_until_compile == 100

    store.record_compilation(func_id, timestamp=clock.now)
    store.record_speedup(func_id, 4.0)
    policy.update(func_id, store)
    assert policy.get_threshold(func_id) == 91
    # Compiled just now: no recompilation before the interval has passed.
    assert policy.should_compile(func_id, store) is False
    clock.now += 601
    assert policy.should_compile(func_id, store) is True
    assert policy.get_statistics()["tracked_functions"] == 1
