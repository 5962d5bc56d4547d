"""The native double formulas give, bit for bit, the doubles that the pure-Python references give, on every platform.

Python rounds after every operation. A C++ compiler left to its defaults contracts `a * b + c` into one fused
multiply-add, rounded once, wherever the instruction set has one (every aarch64; x86-64 only when built for FMA), so
the same input would give a different double there: callers compare these results with thresholds. Each row below is
an input whose result changes when its expression is contracted (found by computing the fused form exactly). Which
products a compiler fuses depends on the compiler and on the code around them: GCC 12 fuses a product into a sum only
within one basic block, and so changes the rows of the trend, the first urgency row, the GPU suitability, the learning
step and the counter statistics; the others hold sums that a compiler contracting whole expressions (as clang's
default does) would change. The build keeps contraction off (CMakeLists.txt), and these rows hold it to that on each
architecture that CI runs them on (x86-64, and aarch64 in .ci/arm64). Formulas whose products are exact (a scaling by
0.5, as in estimate_gpu_speedup and recommend_headroom) round the same either way and have no row.
"""

import math
import types

import pytest
from reference import brevanti as brevanti_ref
from reference import solvane as solvane_ref

from korvane.jit.melquor import AdaptivePolicy, PolicyConfig
from korvane.monitoring.hoskett import CounterAggregator
from korvane.plugins.analyzer import brevanti, solvane


def same_double(result, expected):
    """Exactly the same double: same type, same bits (float.hex tells -0.0 and 0.0 apart, and shows the bits)."""
    assert type(result) is float
    assert result.hex() == expected.hex(), f"{result!r} ({result.hex()}), expected {expected!r} ({expected.hex()})"


# (function name, arguments): each module's function against its reference of the same name.
FORMULAS = [
    # Least-squares slope: x * metric and x * x accumulate, and both sums lose (mean_x * n) * mean.
    (brevanti, brevanti_ref, "calculate_performance_trend", ([(0.0, 0.0), (0.0, 0.0), (5.0, 1.0)], 0.0)),
    (brevanti, brevanti_ref, "calculate_performance_trend", ([(0.0, 0.2), (1.0, 0.2), (2.0, 0.6)], 0.0)),
    (brevanti, brevanti_ref, "calculate_performance_trend", ([(0.0, 0.3), (1.0, 0.3), (2.0, 0.9), (3.0, 0.9)], 0.0)),
    (brevanti, brevanti_ref, "calculate_performance_trend", ([(0.0, 0.9), (1.0, 0.8), (2.0, 0.9), (3.0, 0.5)], 0.0)),
    # Weighted sums: each weight's product added to the running sum.
    (brevanti, brevanti_ref, "calculate_adaptation_urgency", (0.63, 0.97, 0.57, False)),
    (brevanti, brevanti_ref, "calculate_adaptation_urgency", (0.7, 0.29, 0.44, True)),
    (brevanti, brevanti_ref, "score_pool_recommendation", (0.04, 0.61, 0.31, 0.95)),
    (brevanti, brevanti_ref, "score_pool_recommendation", (0.82, 0.21, 0.21, 0.64)),
    (solvane, solvane_ref, "calculate_parallelization_potential", (0.58, 0.34, 0.84, 0.7)),
    (solvane, solvane_ref, "calculate_parallelization_potential", (0.23, 0.11, 0.7, 0.32)),
    (solvane, solvane_ref, "calculate_gpu_suitability", (0.26, 0.77, 0.55, True, None)),
    (solvane, solvane_ref, "calculate_gpu_suitability", (0.92, 0.2, 0.57, True, "8.6")),
]


@pytest.mark.parametrize(
    "module, reference, name, args", FORMULAS, ids=[f"{row[2]}{row[3]!r}" for row in FORMULAS]
)
def test_formula_matches_reference_bit_for_bit(module, reference, name, args):
    same_double(getattr(module, name)(*args), getattr(reference, name)(*args))


def learned_threshold(current, compile_count, speedup, learning_rate, target_speedup=2.0):
    """AdaptivePolicy.update's learning step in Python: (1 - confidence) * (step * current) + current, truncated."""
    confidence = min(compile_count / 10.0, 1.0)
    step = -learning_rate if speedup / target_speedup > 1.0 else learning_rate
    return int((1.0 - confidence) * (step * current) + current)


# The raw value is a whole number when rounded twice and just below it when fused, so the truncation tells them apart.
@pytest.mark.parametrize(
    "current, compile_count, speedup, learning_rate, expected",
    [(1250, 1, 3.0, 0.28, 935), (625, 2, 3.0, 0.28, 485), (2250, 1, 3.0, 0.28, 1683)],
)
def test_learned_threshold_matches_reference(current, compile_count, speedup, learning_rate, expected):
    assert learned_threshold(current, compile_count, speedup, learning_rate) == expected
    policy = AdaptivePolicy(PolicyConfig(initial_threshold=current, learning_rate=learning_rate))
    store = types.SimpleNamespace(
        get_metrics=lambda func_id: types.SimpleNamespace(
            call_count=0, compile_count=compile_count, avg_speedup=speedup
        )
    )
    policy.update("f", store)
    assert policy.get_threshold("f") == expected


def counter_statistics(samples):
    """CounterAggregator's figures in Python: the mean as the sum over the count; the variance from the samples'
    deviations from the first one, their running mean and the sum of their squared differences from it (Welford's
    update), over the count; and its square root."""
    total = mean_deviation = squared_deviations = 0.0
    shift = samples[0]
    for n, v in enumerate(samples, 1):
        total += v
        deviation = v - shift
        delta = deviation - mean_deviation
        mean_deviation += delta / n
        squared_deviations += delta * (deviation - mean_deviation)
    count = float(len(samples))
    variance = squared_deviations / count
    return total / count, variance, math.sqrt(variance)


# Fused, a product enters the sum of squared differences unrounded.
@pytest.mark.parametrize("samples", [[5.4, 5.7, 0.1], [4.4, 1.3, 9.7, 0.1], [1.1, 7.5, 8.0], [1.1, 2.2, 3.3],
                                     [0.3, 0.3, 0.3]])
def test_counter_statistics_match_reference(samples):
    aggregator = CounterAggregator(1)
    for v in samples:
        aggregator.update(0, v)
    stats = aggregator.get_stats(0)
    for key, expected in zip(("mean", "variance", "std"), counter_statistics(samples)):
        same_double(stats[key], expected)
