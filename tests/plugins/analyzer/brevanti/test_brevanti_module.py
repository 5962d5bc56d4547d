"""The module korvane.plugins.analyzer.brevanti: its attributes and import-time line, argument binding and
kinds for every function, and threads calling them together."""
import math
import sys

import pytest
from brevanti_support import scores
from support import run_python, run_threads

from korvane.plugins.analyzer import brevanti as bv

# --------------------------------------------------------------------------------------------------
# Module surface
# --------------------------------------------------------------------------------------------------


FUNCTIONS = [
    "detect_performance_degradation",
    "calculate_performance_trend",
    "detect_workload_characteristics_change",
    "detect_dominant_pattern",
    "is_adaptation_beneficial",
    "should_skip_adaptation",
    "detect_memory_pressure",
    "detect_fragmentation_threshold",
    "calculate_adaptation_urgency",
    "score_pool_recommendation",
    "predict_resource_requirements",
]


def test_module_binds_functions_in_order_then_logging():
    names = [n for n in vars(bv) if not n.startswith("__")]
    assert names == FUNCTIONS + ["logging", "logger"]
    assert bv.logger.name == "korvane.plugins.analyzer.brevanti"
    assert bv.__test__ == {}


@pytest.mark.parametrize(
    "name, defaults",
    [
        ("detect_performance_degradation", None),
        ("calculate_performance_trend", None),
        ("detect_workload_characteristics_change", (0.3,)),
        ("detect_dominant_pattern", (5,)),
        ("is_adaptation_beneficial", (1.1, 0.6)),
        ("should_skip_adaptation", None),
        ("detect_memory_pressure", (0.8,)),
        ("detect_fragmentation_threshold", (0.3,)),
        ("calculate_adaptation_urgency", None),
        ("score_pool_recommendation", None),
        ("predict_resource_requirements", None),
    ],
)
def test_function_identity_and_defaults(name, defaults):
    fn = getattr(bv, name)
    assert fn.__name__ == name
    assert fn.__qualname__ == name
    assert fn.__module__ == "korvane.plugins.analyzer.brevanti"
    assert fn.__defaults__ == defaults
    if defaults is not None:
        assert [type(d) for d in fn.__defaults__] == [type(d) for d in defaults]


def test_import_logs_info_line_once_in_fresh_process():
    code = (
        "import logging\n"
        "records = []\n"
        "class H(logging.Handler):\n"
        "    def emit(self, r): records.append((r.name, r.levelname, r.getMessage()))\n"
        "logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)\n"
        "import sys\n"
        "from korvane.plugins.analyzer import brevanti as a\n"
        "del sys.modules['korvane.plugins.analyzer.brevanti']\n"
        "import korvane.plugins.analyzer.brevanti as b\n"
        "assert a is b\n"
        "print(records)\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == repr(
        [("korvane.plugins.analyzer.brevanti", "INFO", "Korvane Brevanti Vexel module loaded - IP protected")]
    )


# --------------------------------------------------------------------------------------------------
# Argument binding and kinds
# --------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (
            lambda: bv.detect_performance_degradation((), 1.0, 0.1, 0.0),
            TypeError,
            "Argument 'performance_history' has incorrect type (expected list, got tuple)",
        ),
        (
            lambda: bv.calculate_performance_trend("abc", 0.0),
            TypeError,
            "Argument 'performance_history' has incorrect type (expected list, got str)",
        ),
        (
            lambda: bv.detect_dominant_pattern(("a",)),
            TypeError,
            "Argument 'patterns' has incorrect type (expected list, got tuple)",
        ),
        (
            lambda: bv.predict_resource_requirements({}, 1.0),
            TypeError,
            "Argument 'allocation_history' has incorrect type (expected list, got dict)",
        ),
        (
            lambda: bv.is_adaptation_beneficial(b"a", "b", 0.9, 0.9, 0.0, 0),
            TypeError,
            "Argument 'current_pool' has incorrect type (expected str, got bytes)",
        ),
        (
            lambda: bv.detect_dominant_pattern([], "5"),
            TypeError,
            "an integer is required",
        ),
        (
            lambda: bv.detect_dominant_pattern([], 2**31),
            OverflowError,
            None,
        ),
        (
            lambda: bv.is_adaptation_beneficial("a", "b", 0.9, 0.9, 0.0, 2**31),
            OverflowError,
            None,
        ),
        (
            lambda: bv.should_skip_adaptation(1.0, 2.0),
            TypeError,
            "should_skip_adaptation() takes exactly 3 positional arguments (2 given)",
        ),
        (
            lambda: bv.detect_memory_pressure(1.0, 2.0, 0.8, 1),
            TypeError,
            "detect_memory_pressure() takes at most 3 positional arguments (4 given)",
        ),
        (
            lambda: bv.detect_memory_pressure(1.0),
            TypeError,
            "detect_memory_pressure() takes at least 2 positional arguments (1 given)",
        ),
        (
            lambda: bv.detect_fragmentation_threshold(0.1, ratio=0.2),
            TypeError,
            "detect_fragmentation_threshold() got an unexpected keyword argument 'ratio'",
        ),
        (
            lambda: bv.detect_fragmentation_threshold(0.1, fragmentation_ratio=0.2),
            TypeError,
            "detect_fragmentation_threshold() got multiple values for keyword argument 'fragmentation_ratio'",
        ),
    ],
)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_str_subclass_is_rejected_with_explanation():
    class S(str):
        pass

    with pytest.raises(TypeError) as info:
        bv.is_adaptation_beneficial(S("a"), "b", 0.9, 0.9, 0.0, 0)
    assert str(info.value).startswith("Argument 'current_pool' has incorrect type (expected str, got S). ")


def test_double_arguments_use_the_float_conversion():
    class F:
        def __float__(self):
            return 0.9

    class AsIndex:
        def __index__(self):
            return 1

    assert bv.detect_fragmentation_threshold(F(), AsIndex()) is False
    assert bv.detect_fragmentation_threshold(fragmentation_ratio=F(), threshold=0) is True
    with pytest.raises(TypeError):
        bv.detect_fragmentation_threshold("0.5")
    with pytest.raises(OverflowError):
        bv.detect_fragmentation_threshold(10**400)


def test_keywords_in_any_order():
    assert bv.should_skip_adaptation(min_interval=10.0, current_time=105.0, last_adaptation_time=100.0) is True


# --------------------------------------------------------------------------------------------------
# Threads
# --------------------------------------------------------------------------------------------------


def test_concurrent_calls_agree():
    history = [(float(i), float(i % 7) + 1.0) for i in range(50)]
    patterns = ["a", "b", "b", "c", "a", "b"] * 3
    expected = (
        bv.calculate_performance_trend(history, 10.0),
        bv.detect_dominant_pattern(patterns, 7),
        bv.predict_resource_requirements(history, 30.0),
    )
    failures = []

    def worker():
        for _ in range(2000):
            got = (
                bv.calculate_performance_trend(history, 10.0),
                bv.detect_dominant_pattern(patterns, 7),
                bv.predict_resource_requirements(history, 30.0),
            )
            if got != expected:
                failures.append(got)

    run_threads(*[worker] * 4)
    assert failures == []


def test_results_do_not_leak_references():
    name = "".join(["lea", "k"])
    patterns = [name] * 5
    d = scores(0.5)
    before = sys.getrefcount(name), sys.getrefcount(d)
    for _ in range(1000):
        bv.detect_dominant_pattern(patterns)
        bv.detect_workload_characteristics_change([d] * 6)
    assert (sys.getrefcount(name), sys.getrefcount(d)) == before
    assert math.isfinite(bv.calculate_performance_trend([(0, 1), (1, 2), (2, 3)], 0))
