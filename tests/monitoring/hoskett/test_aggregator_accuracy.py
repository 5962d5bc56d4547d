"""CounterAggregator's accuracy at the magnitudes monitoring feeds: timings, sizes, time stamps, checked against
exact references."""
import math
import random
import sys
from fractions import Fraction

import pytest
from hoskett_support import EMPTY, STAT_KEYS, assert_stats, fed
from hypothesis import given, settings
from hypothesis import strategies as st

from korvane.monitoring.hoskett import CounterAggregator

# ---------------------------------------------------------------------------
# Accuracy at the magnitudes monitoring feeds: timings, sizes, time stamps
# ---------------------------------------------------------------------------


def exact_variance(values):
    """The population variance of the samples (as the doubles they become), exactly: the mean of the squares minus
    the square of the mean, over integers scaled by the samples' common power-of-two denominator."""
    ratios = [float(v).as_integer_ratio() for v in values]
    scale = max(q for _, q in ratios)
    scaled = [p * (scale // q) for p, q in ratios]
    n = len(scaled)
    return Fraction(n * sum(x * x for x in scaled) - sum(scaled) ** 2, n * n * scale * scale)


def relative_error(got, exact):
    if exact == 0:
        return 0.0 if got == 0.0 else math.inf
    return float(abs(Fraction(got) - exact) / exact)


def running_mean(values):
    """The mean as the aggregator defines it: the samples summed in order, divided by their count."""
    total = 0.0
    for v in values:
        total += v
    return total / len(values)


def samples(make):
    return lambda: make(random.Random(20240917))


REALISTIC = {
    "contract example": samples(lambda r: [2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0]),
    "ns timings 1e9+1, +2, +3": samples(lambda r: [1e9 + 1, 1e9 + 2, 1e9 + 3]),
    "ns timings 1e9 +- 1000": samples(lambda r: [float(10**9 + r.randint(-1000, 1000)) for _ in range(10_000)]),
    "ns timings 1e9, jitter of a few ns": samples(
        lambda r: [float(round(1e9 + r.gauss(0, 3))) for _ in range(10_000)]
    ),
    # A cold first call (3 s), then 100,000 warm ones near 1 us: the first sample is far from all the others.
    "ns timings, cold first call": samples(
        lambda r: [3e9] + [float(r.randint(990, 1010)) for _ in range(100_000)]
    ),
    "ns epoch stamps within one second": samples(
        lambda r: [float(1_700_000_000 * 10**9 + r.randint(0, 10**9)) for _ in range(10_000)]
    ),
    "sizes 2**40 + up to 4 KiB": samples(lambda r: [float(2**40 + r.randint(0, 4096)) for _ in range(10_000)]),
    "sizes 2**39 .. 2**41": samples(lambda r: [float(r.randint(2**39, 2**41)) for _ in range(10_000)]),
    "epoch seconds over an hour": samples(lambda r: [1.7e9 + r.uniform(0, 3600) for _ in range(10_000)]),
    "epoch seconds within one second": samples(lambda r: [1.7e9 + r.random() for _ in range(10_000)]),
    "epoch seconds rising, 13 ms apart": samples(
        lambda r: [1.7e9 + i * 0.013 + r.random() * 1e-3 for i in range(10_000)]
    ),
    "fractions on an offset of 1e12": samples(lambda r: [1e12 + r.random() for _ in range(10_000)]),
    "fractions on an offset of -1e12": samples(lambda r: [-1e12 - r.random() for _ in range(10_000)]),
    "digits on an offset of 1e15": samples(lambda r: [1e15 + r.randint(0, 9) for _ in range(10_000)]),
    "equal samples whose squares overflow": samples(lambda r: [1e300, 1e300, 1e300]),
}


@pytest.mark.parametrize("make", REALISTIC.values(), ids=REALISTIC.keys())
def test_variance_and_std_are_exact_to_1e9_at_realistic_magnitudes(make):
    values = make()
    stats = fed(values).get_stats(0)
    exact = exact_variance(values)
    assert list(stats) == STAT_KEYS
    assert all(type(stats[key]) is float for key in STAT_KEYS[1:])
    assert stats["count"] == len(values)
    assert stats["mean"] == running_mean(values)
    assert relative_error(stats["variance"], exact) <= 1e-9
    exact_std = math.sqrt(exact)  # within an ulp of the exact root, far inside the tolerance
    assert relative_error(stats["std"], Fraction(exact_std)) <= 1e-9
    assert (stats["min"], stats["max"]) == (min(values), max(values))


def test_contract_example_is_exact():
    stats = fed([2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0]).get_stats(0)
    assert (stats["variance"], stats["std"]) == (4.0, 2.0)


U = 2.0**-53  # unit roundoff of a double


# A running mean and sum of squared deviations, updated per sample, has a relative error of at most a small multiple
# of n * kappa * U, where kappa = sqrt(1 + n * (mean - shift)**2 / S) is the condition number of the data as it is
# summed and S the exact sum of squared deviations. Measured from one of the samples, (mean - shift)**2 <= S, so
# kappa <= sqrt(n + 1); (n + 1)**1.5 also covers the few fixed roundings that dominate at small n.
@settings(max_examples=300, deadline=None)
@given(
    offset=st.one_of(st.just(0.0), st.floats(-1e15, 1e15), st.floats(1.6e9, 1.8e9)),
    step=st.sampled_from([2.0**-30, 2.0**-10, 1.0, 2.0**10, 2.0**30]),
    steps=st.lists(st.integers(-(2**20), 2**20), min_size=1, max_size=60),
)
def test_variance_error_stays_within_the_stable_bound(offset, step, steps):
    values = [offset + k * step for k in steps]
    n = len(values)
    stats = fed(values).get_stats(0)
    bound = 4 * (n + 1) ** 1.5 * U
    assert relative_error(stats["variance"], exact_variance(values)) <= bound
    assert stats["std"] == math.sqrt(stats["variance"])
    assert stats["mean"] == running_mean(values)


NAN, INF = math.nan, math.inf


@pytest.mark.parametrize(
    "values",
    [[NAN], [NAN, 1.0], [1.0, NAN, 3.0], [1e9, 1e9 + 1, NAN], [INF], [-INF], [1.0, INF], [INF, 1.0], [-INF, 2.0],
     [INF, -INF], [INF, INF], [1e9 + 1, -INF, 1e9 + 3]],
)
def test_nan_and_inf_samples_give_floats(values):
    stats = fed(values).get_stats(0)
    assert list(stats) == STAT_KEYS
    assert stats["count"] == len(values)
    assert all(type(stats[key]) is float for key in STAT_KEYS[1:])
    mean = running_mean(values)
    assert stats["mean"] == mean or (math.isnan(stats["mean"]) and math.isnan(mean))
    assert math.isnan(stats["variance"]) and math.isnan(stats["std"])
    numbers = [v for v in values if not math.isnan(v)]
    assert (stats["min"], stats["max"]) == (min(numbers, default=INF), max(numbers, default=-INF))


@pytest.mark.parametrize("clear", [lambda agg: agg.reset(0), lambda agg: agg.reset_all()], ids=["reset", "reset_all"])
@pytest.mark.parametrize("before", [[1e9 + 1, 1e9 + 5, 5e8], [NAN, 1.0], [INF]], ids=["spread", "nan", "inf"])
def test_reset_forgets_the_spread(clear, before):
    agg = fed(before)
    clear(agg)
    for v in (1.0, 2.0, 3.0):
        agg.update(0, v)
    stats = agg.get_stats(0)
    assert (stats["count"], stats["mean"], stats["min"], stats["max"]) == (3, 2.0, 1.0, 3.0)
    assert relative_error(stats["variance"], Fraction(2, 3)) <= 1e-15
    assert relative_error(stats["std"], Fraction(math.sqrt(2 / 3))) <= 1e-15


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda a: a.update(-1, 1.0), IndexError, "Counter ID -1 out of range"),
        (lambda a: a.update(4, 1.0), IndexError, "Counter ID 4 out of range"),
        (lambda a: a.get_stats(-2147483648), IndexError, "Counter ID -2147483648 out of range"),
        (lambda a: a.reset(4), IndexError, "Counter ID 4 out of range"),
        (lambda a: a.update(0, "5"), TypeError, None),
        (lambda a: a.update(0, None), TypeError, None),
        (lambda a: a.update(0, 10**400), OverflowError, None),
        (lambda a: a.update("0", 1.0), TypeError, "an integer is required"),
        (lambda a: a.update(2**31, 1.0), OverflowError, None),
        (lambda a: a.update(0), TypeError, "update() takes exactly 2 positional arguments (1 given)"),
        (lambda a: a.get_stats(), TypeError, "get_stats() takes exactly 1 positional argument (0 given)"),
        (lambda a: a.reset_all(1), TypeError, "reset_all() takes exactly 0 positional arguments (1 given)"),
        (lambda a: a.get_all_stats(1), TypeError, "get_all_stats() takes exactly 0 positional arguments (1 given)"),
        (lambda a: a.update(0, 1.0, counter_id=0), TypeError, None),
    ],
)
def test_argument_and_range_errors_change_nothing(call, exc, message):
    agg = fed([1.0], counter_id=0)
    before = agg.get_all_stats()
    with pytest.raises(exc) as info:
        call(agg)
    if message is not None:
        assert str(info.value) == message
    assert agg.get_all_stats() == before


def test_keyword_arguments():
    agg = CounterAggregator(num_counters=3)
    agg.update(value=2.0, counter_id=1)
    assert agg.get_stats(counter_id=1)["mean"] == 2.0
    agg.reset(counter_id=1)
    assert agg.get_stats(1) == EMPTY


def test_float_counter_id_is_truncated():
    agg = fed([4.0], counter_id=2)
    assert agg.get_stats(2.7)["count"] == 1


def test_get_all_stats_reset_and_reset_all():
    agg = CounterAggregator(10)
    agg.update(7, 2.0)
    agg.update(3, 1.0)
    all_stats = agg.get_all_stats()
    assert type(all_stats) is list
    assert all_stats == [(3, agg.get_stats(3)), (7, agg.get_stats(7))]
    assert all(type(entry) is tuple for entry in all_stats)
    agg.reset(3)
    assert agg.get_stats(3) == EMPTY
    assert [cid for cid, _ in agg.get_all_stats()] == [7]
    agg.update(0, 5.0)
    agg.reset_all()
    assert agg.get_all_stats() == []
    assert all(agg.get_stats(i) == EMPTY for i in range(10))
    agg.update(7, 4.0)  # a reset counter starts afresh
    assert_stats(agg.get_stats(7), {"count": 1, "mean": 4.0, "variance": 0.0, "std": 0.0, "min": 4.0, "max": 4.0})


def test_results_are_fresh_and_leak_nothing():
    agg = fed([1.5, 2.5])
    value = 12345.678
    before = sys.getrefcount(value)
    for _ in range(1000):
        agg.update(1, value)
    assert sys.getrefcount(value) == before
    first = agg.get_stats(0)
    assert agg.get_stats(0) is not first
    # Nothing but the local holds the result: it counts as many references as a fresh dict held the same way (the
    # count for a local itself differs between interpreters, which may lend it to the call without a reference).
    only_local = {}
    assert sys.getrefcount(first) == sys.getrefcount(only_local)
