"""PolicyConfig and FunctionMetrics, the policy's configuration and a function's metrics, and the factory
functions that make them."""
import copy
import gc
import math
import pickle
import weakref

import pytest
from melquor_support import NAN, config_fields

from korvane.jit.melquor import (
    AdaptivePolicy,
    FunctionMetrics,
    PolicyConfig,
    create_function_metrics,
    create_policy_config,
)

# ---------------------------------------------------------------------------
# PolicyConfig
# ---------------------------------------------------------------------------


def test_policy_config_defaults_and_types():
    config = PolicyConfig()
    assert config_fields(config) == (100, 10, 10000, 0.1, 2.0)
    assert [type(v) for v in config_fields(config)] == [int, int, int, float, float]
    assert PolicyConfig.__doc__ and "\n" not in PolicyConfig.__doc__.strip()


def test_policy_config_positional_and_keyword_arguments():
    assert config_fields(PolicyConfig(50, 5, 500, 0.5, 3)) == (50, 5, 500, 0.5, 3.0)
    assert config_fields(PolicyConfig(max_threshold=20, initial_threshold=20)) == (20, 10, 20, 0.1, 2.0)
    assert config_fields(PolicyConfig(50.9, 5.2)) == (50, 5, 10000, 0.1, 2.0)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"min_threshold": 0}, "min_threshold must be positive"),
        ({"min_threshold": -3}, "min_threshold must be positive"),
        ({"initial_threshold": 0, "min_threshold": 0}, "min_threshold must be positive"),
        ({"min_threshold": 0, "learning_rate": 5.0}, "min_threshold must be positive"),
        ({"min_threshold": 10, "max_threshold": 10}, "max_threshold must be greater than min_threshold"),
        ({"max_threshold": 5, "learning_rate": 0.0}, "max_threshold must be greater than min_threshold"),
        ({"learning_rate": 0.0}, "learning_rate must be in (0, 1]"),
        ({"learning_rate": 1.5}, "learning_rate must be in (0, 1]"),
        ({"learning_rate": -0.1}, "learning_rate must be in (0, 1]"),
        ({"learning_rate": NAN}, "learning_rate must be in (0, 1]"),
        ({"learning_rate": NAN, "target_speedup": 0.0}, "learning_rate must be in (0, 1]"),
        ({"target_speedup": 0.0}, "target_speedup must be positive"),
        ({"target_speedup": -2.0}, "target_speedup must be positive"),
        ({"target_speedup": 0.0, "initial_threshold": 1}, "target_speedup must be positive"),
        ({"initial_threshold": 5}, "initial_threshold must be within bounds"),
        ({"initial_threshold": 10001}, "initial_threshold must be within bounds"),
    ],
)
def test_policy_config_validation_order_and_messages(kwargs, message):
    with pytest.raises(ValueError) as info:
        PolicyConfig(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [
        {"learning_rate": 1.0},
        {"target_speedup": NAN},
        {"initial_threshold": 10},
        {"initial_threshold": 10000},
        {"min_threshold": 1, "max_threshold": 2, "initial_threshold": 2},
    ],
)
def test_policy_config_accepts_boundary_values(kwargs):
    config = PolicyConfig(**kwargs)
    for name, value in kwargs.items():
        got = getattr(config, name)
        assert got == value or (math.isnan(value) and math.isnan(got))


def test_init_after_construction_changes_nothing():
    config = PolicyConfig(50, 5, 500, 0.5, 3.0)
    config.__init__(initial_threshold=1)
    assert config_fields(config) == (50, 5, 500, 0.5, 3.0)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"initial_threshold": "100"}, TypeError, "an integer is required"),
        ({"min_threshold": None}, TypeError, "an integer is required"),
        ({"max_threshold": 2**31}, OverflowError, None),
        ({"initial_threshold": -(2**31) - 1}, OverflowError, None),
        ({"learning_rate": "0.1"}, TypeError, None),
        ({"target_speedup": None}, TypeError, None),
        ({"bogus": 1}, TypeError, "got an unexpected keyword argument 'bogus'"),
    ],
)
def test_policy_config_conversion_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        PolicyConfig(**kwargs)
    if message is not None:
        assert message in str(info.value)


def test_policy_config_too_many_arguments():
    with pytest.raises(TypeError, match=r"^__cinit__\(\) takes at most 5 positional arguments \(6 given\)$"):
        PolicyConfig(1, 2, 3, 4, 5, 6)


def test_policy_config_setters_do_not_validate():
    config = PolicyConfig()
    config.min_threshold = -5
    config.max_threshold = 3
    config.initial_threshold = 7.9
    config.learning_rate = 40
    config.target_speedup = NAN
    assert config.min_threshold == -5 and config.max_threshold == 3 and config.initial_threshold == 7
    assert type(config.learning_rate) is float and config.learning_rate == 40.0
    assert math.isnan(config.target_speedup)


@pytest.mark.parametrize(
    "name, value, error",
    [
        ("min_threshold", "5", TypeError),
        ("max_threshold", 2**31, OverflowError),
        ("learning_rate", "x", TypeError),
        ("target_speedup", None, TypeError),
    ],
)
def test_policy_config_failed_set_leaves_field(name, value, error):
    config = PolicyConfig()
    before = config_fields(config)
    with pytest.raises(error):
        setattr(config, name, value)
    assert config_fields(config) == before


@pytest.mark.parametrize(
    "cls, names",
    [
        (PolicyConfig, ["initial_threshold", "min_threshold", "max_threshold", "learning_rate", "target_speedup"]),
        (
            FunctionMetrics,
            ["call_count", "compile_count", "avg_speedup", "total_execution_time_ms", "last_compiled",
             "last_compile_time"],
        ),
    ],
)
def test_record_properties_cannot_be_deleted_and_are_listed_in_order(cls, names):
    assert [n for n in vars(cls) if not n.startswith("_")] == names
    obj = cls()
    for name in names:
        with pytest.raises(NotImplementedError) as info:
            delattr(obj, name)
        assert info.value.args == ("__del__",)


# ---------------------------------------------------------------------------
# FunctionMetrics
# ---------------------------------------------------------------------------


def metrics_fields(metrics):
    return (
        metrics.call_count,
        metrics.compile_count,
        metrics.avg_speedup,
        metrics.total_execution_time_ms,
        metrics.last_compiled,
        metrics.last_compile_time,
    )


def test_function_metrics_defaults_and_types():
    metrics = FunctionMetrics()
    assert metrics_fields(metrics) == (0, 0, 1.0, 0.0, 0.0, 0.0)
    assert [type(v) for v in metrics_fields(metrics)] == [int, int, float, float, float, float]


@pytest.mark.parametrize(
    "kwargs, last",
    [
        ({}, 0.0),
        ({"last_compile_time": 5.0}, 5.0),
        ({"last_compile_time": 5.0, "last_compiled": 7.0}, 7.0),
        ({"last_compile_time": 5.0, "last_compiled": 0.0}, 0.0),
        ({"last_compile_time": 5.0, "last_compiled": -0.5}, 5.0),
        ({"last_compile_time": 5.0, "last_compiled": NAN}, 5.0),
        ({"last_compiled": 9}, 9.0),
    ],
)
def test_function_metrics_last_compilation_rule(kwargs, last):
    metrics = FunctionMetrics(**kwargs)
    assert metrics.last_compiled == last and metrics.last_compile_time == last


def test_function_metrics_positional_arguments():
    metrics = FunctionMetrics(7, 2, 3.5, 12.25, 100.0, 200.0)
    assert metrics_fields(metrics) == (7, 2, 3.5, 12.25, 200.0, 200.0)


def test_function_metrics_last_compiled_aliases_share_one_field():
    metrics = FunctionMetrics()
    metrics.last_compiled = 3.0
    assert metrics.last_compile_time == 3.0
    metrics.last_compile_time = 4.5
    assert metrics.last_compiled == 4.5
    assert FunctionMetrics.last_compiled.__doc__ == (
        "Timestamp of last compilation (matches TelemetryStore interface)."
    )
    assert FunctionMetrics.last_compile_time.__doc__ == "Alias for last_compiled for backward compatibility."


def test_function_metrics_unsigned_widths():
    metrics = FunctionMetrics(call_count=2**64 - 1, compile_count=2**32 - 1)
    assert (metrics.call_count, metrics.compile_count) == (2**64 - 1, 2**32 - 1)
    with pytest.raises(OverflowError, match="can't convert negative value to uint64_t"):
        FunctionMetrics(call_count=-1)
    with pytest.raises(OverflowError):
        FunctionMetrics(call_count=2**64)
    with pytest.raises(OverflowError, match="can't convert negative value to uint32_t"):
        FunctionMetrics(compile_count=-1)
    with pytest.raises(OverflowError):
        FunctionMetrics(compile_count=2**32)
    with pytest.raises(OverflowError):
        metrics.compile_count = -1
    assert metrics.compile_count == 2**32 - 1
    metrics.call_count = 3.9
    assert metrics.call_count == 3


def test_function_metrics_too_many_arguments():
    with pytest.raises(TypeError, match=r"^__cinit__\(\) takes at most 6 positional arguments \(7 given\)$"):
        FunctionMetrics(1, 2, 3, 4, 5, 6, 7)


@pytest.mark.parametrize("cls", [PolicyConfig, FunctionMetrics, AdaptivePolicy])
def test_native_class_traits(cls):
    obj = cls()
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    for dump in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError):
            dump(obj)

    class Sub(cls):
        pass

    assert isinstance(Sub(), cls)


def test_record_classes_are_not_gc_tracked_but_policy_is():
    assert not gc.is_tracked(PolicyConfig())
    assert not gc.is_tracked(FunctionMetrics())
    assert gc.is_tracked(AdaptivePolicy())


# ---------------------------------------------------------------------------
# factory functions
# ---------------------------------------------------------------------------


def test_create_policy_config_signature():
    assert create_policy_config.__defaults__ == (100, 10, 10000, 0.1, 2.0)
    assert create_policy_config.__annotations__ == {
        "initial_threshold": "int",
        "min_threshold": "int",
        "max_threshold": "int",
        "learning_rate": "float",
        "target_speedup": "float",
        "return": "PolicyConfig",
    }
    assert list(create_policy_config.__annotations__) == [
        "initial_threshold", "min_threshold", "max_threshold", "learning_rate", "target_speedup", "return",
    ]


def test_create_function_metrics_signature():
    assert create_function_metrics.__defaults__ == (0, 0, 1.0, 0.0, 0.0)
    assert list(create_function_metrics.__annotations__.items()) == [
        ("call_count", "int"),
        ("compile_count", "int"),
        ("avg_speedup", "float"),
        ("total_execution_time_ms", "float"),
        ("last_compile_time", "float"),
        ("return", "FunctionMetrics"),
    ]


def test_create_policy_config_builds_validated_config():
    config = create_policy_config(50, 20, 60.7, 1, 3)
    assert type(config) is PolicyConfig
    assert config_fields(config) == (50, 20, 60, 1.0, 3.0)
    assert config_fields(create_policy_config()) == (100, 10, 10000, 0.1, 2.0)
    with pytest.raises(ValueError) as info:
        create_policy_config(min_threshold=0)
    assert str(info.value) == "min_threshold must be positive"


@pytest.mark.parametrize(
    "factory, name, value, message",
    [
        (create_policy_config, "min_threshold", None,
         "Argument 'min_threshold' has incorrect type (expected int, got NoneType)"),
        (create_policy_config, "initial_threshold", "100",
         "Argument 'initial_threshold' has incorrect type (expected int, got str)"),
        (create_function_metrics, "call_count", None,
         "Argument 'call_count' has incorrect type (expected int, got NoneType)"),
        (create_function_metrics, "compile_count", b"1",
         "Argument 'compile_count' has incorrect type (expected int, got bytes)"),
    ],
)
def test_factories_reject_non_numbers_for_int_parameters(factory, name, value, message):
    with pytest.raises(TypeError) as info:
        factory(**{name: value})
    assert str(info.value) == message


def test_factories_reject_non_numbers_for_float_parameters():
    with pytest.raises(TypeError):
        create_policy_config(learning_rate="0.1")
    with pytest.raises(TypeError):
        create_function_metrics(avg_speedup=None)


def test_create_function_metrics_builds_record():
    metrics = create_function_metrics(call_count=3.9)
    assert type(metrics) is FunctionMetrics and metrics.call_count == 3
    metrics = create_function_metrics(5, True, 2, 1.5, 42)
    assert metrics_fields(metrics) == (5, 1, 2.0, 1.5, 42.0, 42.0)
    assert metrics_fields(create_function_metrics()) == (0, 0, 1.0, 0.0, 0.0, 0.0)
    with pytest.raises(OverflowError):
        create_function_metrics(call_count=-1)
