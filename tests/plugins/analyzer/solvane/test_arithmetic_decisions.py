"""korvane.plugins.analyzer.solvane's arithmetic decisions: parallelisation potential, GPU suitability and
speed-up, normalised scores, the workload pattern and the adaptive threshold."""
import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from reference import solvane as ref

from korvane.plugins.analyzer import solvane as sv


def same_float(a, b):
    """Equal including the sign of zero, or both NaN."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


# ---------------------------------------------------------------------------------------------------------------
# Arithmetic decisions
# ---------------------------------------------------------------------------------------------------------------


NAN = float("nan")
INF = float("inf")


def check_float(name, args, expected):
    """The native result is a float near `expected` (NaN for NaN) and exactly what the pure-Python version gives."""
    result = getattr(sv, name)(*args)
    assert type(result) is float
    if math.isnan(expected):
        assert math.isnan(result)
    else:
        assert result == pytest.approx(expected)
    assert same_float(result, getattr(ref, name)(*args))


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.5, 1.0, 1.0, 0.5), 0.8),
        ((0.2, 5.0, 0.0, 0.0), 0.9),
        ((0.5, 0.0, 10.0, 0.0), 0.0),
        ((0.5, -4.0, -4.0, 0.0), 0.5),
        ((0.9, 1.0, 0.0, 1.0), 1.0),
        ((NAN, 0.0, 0.0, 0.0), NAN),
        ((0.5, NAN, 0.0, 0.0), NAN),
        ((0.5, 0.0, 0.0, -INF), 0.0),
    ],
)
def test_parallelization_potential(args, expected):
    check_float("calculate_parallelization_potential", args, expected)


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.5, 0.5, 1.0, True, "8.6"), 0.96),
        ((0.5, 0.5, 1.0, True, "7.5"), 0.88),
        ((0.5, 0.5, 1.0, True, "6.1"), 0.8),
        ((0.5, 0.5, 1.0, True, "5.2"), 0.64),
        ((0.5, 0.5, 1.0, True, "abc"), 0.8),
        ((0.5, 0.5, 1.0, True, ".5"), 0.8),
        ((0.5, 0.5, 1.0, True, ""), 0.8),
        ((0.5, 0.5, 1.0, True, None), 0.8),
        ((0.5, 0.5, 1.0, False, "8.6"), 0.0),
        ((0.5, 0.5, 1.0, 0, "99999999999.0"), 0.0),
        ((1.0, 1.0, 1.0, True, "9.0"), 1.0),
        # int() rules of the interpreter: blanks, signs, underscores and non-ASCII digits.
        ((0.5, 0.5, 1.0, True, " 8 .6"), 0.96),
        ((0.5, 0.5, 1.0, True, "+7"), 0.88),
        ((0.5, 0.5, 1.0, True, "1_0.0"), 0.96),
        ((0.5, 0.5, 1.0, True, "\uff18.0"), 0.96),
        ((0.5, 0.5, 1.0, True, "-9.0"), 0.64),
        ((0.5, 0.5, 1.0, True, "8..6"), 0.96),
        ((0.5, 0.5, 1.0, True, "2147483647.0"), 0.96),
        ((0.5, 0.5, 1.0, True, "-2147483648"), 0.64),
        ((0.5, 0.5, 1.0, True, "0x8.0"), 0.8),
        ((0.5, 0.5, -1.0, "yes", None), 0.5),
        ((0.5, 0.5, 5.0, [1], None), 0.8),
        ((NAN, 0.5, 1.0, True, "8.6"), NAN),
    ],
)
def test_gpu_suitability(args, expected):
    check_float("calculate_gpu_suitability", args, expected)


@pytest.mark.parametrize("capability", ["2147483648.0", "-2147483649", "9" * 40])
def test_gpu_suitability_major_out_of_range_propagates(capability):
    with pytest.raises(OverflowError):
        sv.calculate_gpu_suitability(0.5, 0.5, 1.0, True, capability)


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.9, 1.0, True), 22.5),
        ((0.8, 0.0, True), 8.0),
        ((0.61, 0.0, True), 8.0),
        ((0.6, 1.0, True), 6.0),
        ((0.3, 0.0, True), 2.0),
        ((0.0, 1.0, True), 1.0),
        ((-0.0, 1.0, True), 1.0),
        ((-0.5, 0.0, True), 2.0),
        ((0.9, -4.0, True), -15.0),
        ((0.9, 1.0, False), 1.0),
        ((0.9, 1.0, None), 1.0),
        ((NAN, 0.0, True), 2.0),
        ((0.9, NAN, True), NAN),
    ],
)
def test_estimate_gpu_speedup(args, expected):
    check_float("estimate_gpu_speedup", args, expected)


# Everything below its limit: the pattern is MIXED until a test raises one score.
QUIET = dict(
    cpu_intensity=0.1, memory_intensity=0.1, parallelization_potential=0.1, gpu_suitability=0.1,
    gpu_operation_score=0.1, numpy_score=0.1, pandas_score=0.1, sklearn_score=0.1, sequential_count=0,
    embarrassing_count=0, cpu_threshold=0.5, memory_threshold=0.5, gpu_threshold=0.5, numpy_threshold=0.5,
    pandas_threshold=0.5, sklearn_threshold=0.5, gpu_available=True,
)
GPU = dict(gpu_suitability=0.9)


@pytest.mark.parametrize(
    "changes, expected",
    [
        ({}, 0),
        (dict(sklearn_score=0.6, pandas_score=0.9, numpy_score=0.9, cpu_intensity=0.9, embarrassing_count=3, **GPU),
         12),
        (dict(pandas_score=0.6, numpy_score=0.9, **GPU), 10),
        (dict(numpy_score=0.6, **GPU), 8),
        (dict(gpu_operation_score=0.8, cpu_intensity=0.7, memory_intensity=0.9, **GPU), 6),
        (dict(gpu_operation_score=0.7, cpu_intensity=0.7, memory_intensity=0.6, **GPU), 7),
        (dict(gpu_operation_score=0.8, cpu_intensity=0.6, memory_intensity=0.5, **GPU), 5),
        (dict(gpu_available=False, cpu_intensity=0.9, **GPU), 1),
        (dict(gpu_available=0, embarrassing_count=1, **GPU), 3),
        (dict(embarrassing_count=1, cpu_intensity=0.9, memory_intensity=0.9), 3),
        (dict(parallelization_potential=0.61, cpu_intensity=0.9), 3),
        (dict(parallelization_potential=0.6, cpu_intensity=0.9), 1),
        (dict(cpu_intensity=0.9, memory_intensity=0.9, sequential_count=5), 1),
        (dict(memory_intensity=0.9, sequential_count=5), 2),
        (dict(sequential_count=3), 4),
        (dict(sequential_count=2), 0),
        (dict(embarrassing_count=-1, sequential_count=3), 4),
        # A score equal to its limit does not satisfy the rule.
        (dict(sklearn_score=0.5, pandas_score=0.5, numpy_score=0.5, cpu_intensity=0.5, memory_intensity=0.5), 0),
        (dict(gpu_suitability=0.5), 0),
        # NaN fails every comparison.
        (dict(sklearn_score=NAN, gpu_suitability=NAN, cpu_intensity=NAN, sequential_count=3), 4),
        (dict(sklearn_threshold=NAN, sklearn_score=1.0), 0),
    ],
)
def test_determine_workload_pattern(changes, expected):
    kwargs = {**QUIET, **changes}
    result = sv.determine_workload_pattern(**kwargs)
    assert type(result) is int
    assert result == expected
    assert result == ref.determine_workload_pattern(**kwargs)
    assert sv.determine_workload_pattern(*kwargs.values()) == expected


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.5, 0.9, 0.1, 0.1, 0.55), 0.55),
        ((0.5, 0.8, 0.1, 0.1, 0.9), 0.5),
        ((0.5, 0.4, 0.1, 0.1, 0.9), 0.5),
        ((0.5, 0.3, 0.1, 0.45, 0.9), 0.45),
        ((0.5, 0.5, 0.1, 0.9, 0.2), 0.9),
        ((0.5, 0.9, 0.1, 0.0, 1.0), 0.5 + 0.1),
        ((0.5, 0.1, 0.1, 0.0, 1.0), 0.5 - 0.1),
        ((0.5, NAN, 0.1, 0.0, 1.0), 0.5),
        ((NAN, 0.9, 0.1, 0.0, 1.0), NAN),
        ((0.5, 0.5, 0.1, NAN, NAN), 0.5),
    ],
)
def test_update_adaptive_threshold(args, expected):
    check_float("update_adaptive_threshold", args, expected)


_doubles = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(min_value=-1.5, max_value=1.5),
    st.sampled_from([0.0, -0.0, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 1.0]),
)
_counts = st.integers(min_value=-(2**31), max_value=2**31 - 1)


@settings(max_examples=300, deadline=None)
@given(st.tuples(*[_doubles] * 8, _counts, _counts, *[_doubles] * 6, st.booleans()))
def test_workload_pattern_matches_reference(args):
    result = sv.determine_workload_pattern(*args)
    assert result == ref.determine_workload_pattern(*args)
    assert result not in (9, 11, 13)


_capabilities = st.one_of(st.none(), st.sampled_from(["8.6", "7.0", "6", "3.5", "x"]))


@settings(max_examples=300, deadline=None)
@given(st.tuples(*[_doubles] * 5), st.booleans(), _capabilities)
def test_arithmetic_matches_reference(d, available, capability):
    assert same_float(sv.calculate_parallelization_potential(*d[:4]), ref.calculate_parallelization_potential(*d[:4]))
    assert same_float(
        sv.calculate_gpu_suitability(d[0], d[1], d[2], available, capability),
        ref.calculate_gpu_suitability(d[0], d[1], d[2], available, capability),
    )
    assert same_float(sv.estimate_gpu_speedup(d[0], d[1], available), ref.estimate_gpu_speedup(d[0], d[1], available))
    assert same_float(sv.update_adaptive_threshold(*d), ref.update_adaptive_threshold(*d))
