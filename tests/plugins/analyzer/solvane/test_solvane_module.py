"""The module korvane.plugins.analyzer.solvane: its attributes and import-time line, argument binding and
conversion for every function, references and threads."""
import ast
import functools
import logging
import pathlib
import re
import sys

import pytest
from support import run_python, run_threads

from korvane.plugins.analyzer import solvane as sv

MODULE = "korvane.plugins.analyzer.solvane"
FUNCTIONS = [
    "quick_framework_score",
    "calculate_gpu_suitability",
    "estimate_gpu_speedup",
    "calculate_parallelization_potential",
    "score_indicators",
    "normalize_scores",
    "score_framework_patterns",
    "determine_workload_pattern",
    "update_adaptive_threshold",
]
PATTERN_NAMES = [
    "MIXED",
    "CPU_INTENSIVE",
    "MEMORY_INTENSIVE",
    "PARALLEL_FRIENDLY",
    "SEQUENTIAL",
    "GPU_SUITABLE",
    "GPU_COMPUTE_INTENSIVE",
    "GPU_MEMORY_BOUND",
    "NUMPY_VECTORIZED",
    "NUMPY_LINALG",
    "PANDAS_DATAFRAME",
    "PANDAS_GROUPBY",
    "SKLEARN_TRAINING",
    "SKLEARN_INFERENCE",
]
SUBCLASS_NOTE = ". Note that subclasses of built-in types are rejected: pass an object of exactly that type."


# ---------------------------------------------------------------------------------------------------------------
# Module
# ---------------------------------------------------------------------------------------------------------------


def test_public_attributes_in_binding_order():
    public = [name for name in vars(sv) if not name.startswith("_")]
    assert public == ["re", *FUNCTIONS, "logging", "logger"]
    assert sv.re is re
    assert sv.logging is logging
    assert sv.logger is logging.getLogger(MODULE)
    assert sv.__test__ == {}
    assert not hasattr(sv, "_FRAMEWORK_PATTERNS")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_metadata(name):
    func = getattr(sv, name)
    assert func.__name__ == name
    assert func.__qualname__ == name
    assert func.__module__ == MODULE
    assert func.__defaults__ is None
    assert func.__annotations__ == {}


def test_pattern_codes_documented():
    doc = sv.determine_workload_pattern.__doc__
    for code, name in enumerate(PATTERN_NAMES):
        assert f"{code}: {name}\n" in doc


def test_stub_matches_the_module():
    stub = ast.parse(pathlib.Path(sv.__file__).with_name("solvane.pyi").read_text())
    functions = [node for node in stub.body if isinstance(node, ast.FunctionDef)]
    assert sorted(f.name for f in functions) == sorted(FUNCTIONS)
    sample = {"str": "x", "Optional[str]": None, "SupportsFloat": 0.5, "SupportsInt": 1, "object": True}
    for f in functions:
        # Every stub parameter name is accepted as a keyword by the native function.
        kwargs = {a.arg: sample[ast.unparse(a.annotation)] for a in f.args.args}
        getattr(sv, f.name)(**kwargs)


def test_import_logs_once_and_reimport_returns_same_module():
    script = f"""
import logging, sys
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append((record.name, record.levelname, record.getMessage()))
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.DEBUG)
import {MODULE} as first
del sys.modules["{MODULE}"]
import {MODULE} as second
print(first is second)
print([r for r in records if r[0].startswith("korvane")])
"""
    out = run_python(script, check=True).stdout
    assert out.splitlines() == [
        "True",
        repr([(MODULE, "INFO", "Korvane Solvane Vexel module loaded - IP protected")]),
    ]


def test_patterns_are_compiled_at_import(monkeypatch):
    monkeypatch.setattr(sv, "re", None)
    assert sv.quick_framework_score("np.x", "numpy") == 0.1


# ---------------------------------------------------------------------------------------------------------------
# Argument binding and conversion
# ---------------------------------------------------------------------------------------------------------------


class MyStr(str):
    pass


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("truth test failed")


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: sv.quick_framework_score("x"), TypeError,
         "quick_framework_score() takes exactly 2 positional arguments (1 given)"),
        (lambda: sv.score_framework_patterns(), TypeError,
         "score_framework_patterns() takes exactly 1 positional argument (0 given)"),
        (lambda: sv.score_indicators("a", "b", "c"), TypeError,
         "score_indicators() takes exactly 2 positional arguments (3 given)"),
        (lambda: sv.score_indicators(function_name="f"), TypeError,
         "score_indicators() takes exactly 2 positional arguments (0 given)"),
        (lambda: sv.normalize_scores(1, 2, 3, 4), TypeError,
         "normalize_scores() takes exactly 5 positional arguments (4 given)"),
        (lambda: sv.determine_workload_pattern(*[0.0] * 16), TypeError,
         "determine_workload_pattern() takes exactly 17 positional arguments (16 given)"),
        (lambda: sv.score_indicators("x", code="y"), TypeError,
         "score_indicators() got multiple values for keyword argument 'code'"),
        (lambda: sv.quick_framework_score(code="x", fw="numpy"), TypeError,
         "quick_framework_score() got an unexpected keyword argument 'fw'"),
        (lambda: sv.score_framework_patterns(b"np."), TypeError,
         "Argument 'code' has incorrect type (expected str, got bytes)"),
        (lambda: sv.score_indicators("x", 3), TypeError,
         "Argument 'function_name' has incorrect type (expected str, got int)"),
        (lambda: sv.quick_framework_score("x", MyStr("numpy")), TypeError,
         "Argument 'framework' has incorrect type (expected str, got MyStr)" + SUBCLASS_NOTE),
        (lambda: sv.calculate_gpu_suitability(0.5, 0.5, 0.5, True, 8.6), TypeError,
         "Argument 'compute_capability' has incorrect type (expected str, got float)"),
        (lambda: sv.normalize_scores("1", 0, 0, 0, 0), TypeError, "an integer is required"),
        (lambda: sv.normalize_scores(0, None, 0, 0, 0), TypeError, "an integer is required"),
        (lambda: sv.normalize_scores(0, 0, 2**31, 0, 0), OverflowError, None),
        (lambda: sv.normalize_scores(0, 0, 0, -(2**31) - 1, 0), OverflowError, None),
        (lambda: sv.update_adaptive_threshold(0.5, "0.9", 0.1, 0.1, 0.9), TypeError, None),
        (lambda: sv.estimate_gpu_speedup(0.5, 10**400, True), OverflowError, None),
        (lambda: sv.estimate_gpu_speedup(0.5, 0.5, BadBool()), ZeroDivisionError, "truth test failed"),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_arguments_by_keyword():
    assert sv.score_indicators(function_name=None, code="for") == (1, 0, 0, 0, 0, 0, 0)
    assert sv.update_adaptive_threshold(
        max_threshold=0.9, min_threshold=0.1, learning_rate=0.1, success_rate=0.9, current_threshold=0.5
    ) == 0.5 + 0.1


def test_arguments_convert_left_to_right():
    # The first argument that fails decides the error, even when a later one is also bad.
    with pytest.raises(ZeroDivisionError):
        sv.calculate_gpu_suitability(0.5, 0.5, 0.5, BadBool(), 86)
    with pytest.raises(TypeError, match="Argument 'compute_capability'"):
        sv.calculate_gpu_suitability(0.5, 0.5, 0.5, False, 86)
    with pytest.raises(TypeError, match="an integer is required"):
        sv.determine_workload_pattern(*[0.0] * 8, "2", 0, *[0.0] * 6, BadBool())


def test_numeric_argument_conversions():
    class Half:
        def __float__(self):
            return 0.5

    assert sv.normalize_scores(2.9, -2.9, True, 0, 0) == (2 / 15.0, 0.0, 1 / 11.0, 0.0, 0.0)
    assert sv.estimate_gpu_speedup(Half(), 1, 1) == 4.0 * 1.5
    assert sv.update_adaptive_threshold(1, 1, 1, 0, 10) == 2.0


# ---------------------------------------------------------------------------------------------------------------
# References and threads
# ---------------------------------------------------------------------------------------------------------------


def test_reference_counts_unchanged():
    code = "".join(["np.array(x) + sum(y) \u20ac "] * 10)
    name = "matmul_workload_" + str(id(code))
    capability = "8." + str(id(code))
    before = [sys.getrefcount(obj) for obj in (code, name, capability)]
    for _ in range(100):
        sv.quick_framework_score(code, "numpy")
        sv.score_framework_patterns(code)
        sv.score_indicators(code, name)
        sv.calculate_gpu_suitability(0.5, 0.5, 0.5, True, capability)
        with pytest.raises(TypeError):
            sv.score_indicators(None, name)
        with pytest.raises(TypeError):
            sv.quick_framework_score(None, "numpy")
    assert [sys.getrefcount(obj) for obj in (code, name, capability)] == before
    assert sys.getrefcount(sv.score_indicators(code, name)) == sys.getrefcount(object())


def test_threads_share_the_scorers():
    texts = [
        ("import numpy as np\nfor i in range(10): total += np.dot(a, b)", "matmul_worker"),
        ("with lock:\n    df.groupby('k').apply(f) \u20ac", None),
        ("results = pool.map(work, chunks) \U0001f600", "benchmark_map"),
    ]
    expected = [
        (sv.score_indicators(c, n), sv.score_framework_patterns(c), sv.quick_framework_score(c, "numpy"))
        for c, n in texts
    ]
    failures = []

    def work(seed):
        for i in range(300):
            c, n = texts[(seed + i) % len(texts)]
            got = (sv.score_indicators(c, n), sv.score_framework_patterns(c), sv.quick_framework_score(c, "numpy"))
            if got != expected[(seed + i) % len(texts)]:
                failures.append(got)

    run_threads(*(functools.partial(work, seed) for seed in range(8)))
    assert failures == []
