"""korvane.plugins.analyzer.brevanti's history analysers: performance degradation and trend, the unpacking of
their history entries, workload change and the dominant pattern."""
import sys

import pytest
from brevanti_support import INF, NAN, scores
from hypothesis import given
from hypothesis import strategies as st
from reference import brevanti as ref

from korvane.plugins.analyzer import brevanti as bv

# --------------------------------------------------------------------------------------------------
# detect_performance_degradation
# --------------------------------------------------------------------------------------------------


STEP_HISTORY = [(t, 100.0 if t < 5 else 80.0) for t in range(10)]


@pytest.mark.parametrize(
    "history, baseline, threshold, window_start, expected",
    [
        (STEP_HISTORY, 100.0, 0.15, 5.0, True),
        (STEP_HISTORY, 100.0, 0.25, 5.0, False),
        (STEP_HISTORY, 100.0, 0.15, 6.0, False),  # four entries in the window
        (STEP_HISTORY, 100.0, 0.2, 5.0, False),  # degradation exactly 0.2 is not above 0.2
        (STEP_HISTORY, 0.0, -5.0, 0.0, False),
        (STEP_HISTORY, -1.0, -5.0, 0.0, False),
        (STEP_HISTORY[:4], 100.0, -5.0, 0.0, False),
        (None, 100.0, -5.0, 0.0, False),
        ([], 100.0, -5.0, 0.0, False),
        (STEP_HISTORY, NAN, -5.0, 0.0, False),
        (STEP_HISTORY, 100.0, NAN, 5.0, False),
        ([[t, 50] for t in range(5)], 100, 0.49, -INF, True),  # lists of ints unpack too
    ],
)
def test_degradation(history, baseline, threshold, window_start, expected):
    assert bv.detect_performance_degradation(history, baseline, threshold, window_start) is expected


def test_degradation_converts_entries_outside_the_window():
    history = STEP_HISTORY + [(-1.0, "x")]
    with pytest.raises(TypeError):
        bv.detect_performance_degradation(history, 100.0, 0.15, 5.0)


def test_degradation_skips_entries_when_guards_fail_early():
    # The length and baseline guards come before any entry is looked at.
    assert bv.detect_performance_degradation([1, 2, 3], 100.0, 0.1, 0.0) is False
    assert bv.detect_performance_degradation([1] * 10, 0.0, 0.1, 0.0) is False


def test_degradation_nan_timestamps_stay_outside_the_window():
    history = [(NAN, 0.0)] * 5 + [(1.0, 100.0)] * 4
    assert bv.detect_performance_degradation(history, 100.0, 0.1, 0.0) is False


# --------------------------------------------------------------------------------------------------
# Unpacking of history entries (shared by the three pair-reading functions)
# --------------------------------------------------------------------------------------------------


def _interpreter_unpack_error(entry):
    try:
        a, b = entry
    except Exception as exc:  # the interpreter's own error is the reference
        return type(exc), str(exc)
    return None


class _Tuple(tuple):
    pass


class _List(list):
    pass


class _Dict(dict):
    pass


# The interpreter's text depends on its version and on the entry's type (newer ones count the values of an exact
# tuple, list or dict that has too many, not those of a subclass or of other iterables).
BAD_ENTRIES = [
    (1.0, 2.0, 3.0),
    (1.0,),
    (),
    [1.0, 2.0, 3.0],
    [1.0],
    5,
    None,
    "abc",
    "a",
    {1: 2, 3: 4, 5: 6},
    b"\x01",
    {1.0, 2.0, 3.0},
    range(4),
    _Tuple((1.0, 2.0, 3.0)),
    _List([1.0, 2.0, 3.0]),
    _Dict({1: 2, 3: 4, 5: 6}),
]


@pytest.mark.parametrize("entry", BAD_ENTRIES, ids=lambda entry: f"{type(entry).__name__}:{entry!r}")
@pytest.mark.parametrize(
    "call",
    [
        lambda h: bv.detect_performance_degradation(h, 100.0, 0.1, 0.0),
        lambda h: bv.calculate_performance_trend(h, 0.0),
        lambda h: bv.predict_resource_requirements(h, 10.0),
    ],
    ids=["degradation", "trend", "prediction"],
)
def test_unpacking_errors_match_the_interpreter(call, entry):
    expected = _interpreter_unpack_error(entry)
    # The prediction reads item 0 of the first and last entries first, so the bad entry sits inside.
    history = [(0.0, 1.0)] * 5 + [entry] + [(9.0, 1.0)] * 5
    with pytest.raises(expected[0]) as info:
        call(history)
    assert str(info.value) == expected[1]


def test_unpacking_accepts_any_iterable_of_two():
    def gen():
        yield 0.0
        yield 10.0

    class Seq:
        def __getitem__(self, i):
            if i < 2:
                return (float(i), 10.0)[i]
            raise IndexError

    history = [(0.0, 10.0), iter([1.0, 11.0]), {2.0: None, 12.0: None}]
    assert bv.calculate_performance_trend(history, 0.0) == pytest.approx(1 / 11)
    assert bv.calculate_performance_trend([gen(), Seq(), (2.0, 10.0)], -1.0) == 0.0


def test_unpacking_propagates_iterator_errors():
    def gen():
        yield 1.0
        raise KeyError("boom")

    with pytest.raises(KeyError):
        bv.calculate_performance_trend([(0, 1), (1, 2), gen()], 0.0)


def test_unpacking_releases_the_items():
    a, b = object(), object()

    class F(float):
        pass

    ts, m = F(1.0), F(2.0)
    before = sys.getrefcount(ts), sys.getrefcount(m)
    for _ in range(100):
        bv.calculate_performance_trend([(ts, m)] * 3 + [iter([ts, m])], 0.0)
        with pytest.raises(ValueError):
            bv.calculate_performance_trend([(ts, m)] * 3 + [iter([ts, m, a, b])], 0.0)
    assert (sys.getrefcount(ts), sys.getrefcount(m)) == before


# --------------------------------------------------------------------------------------------------
# calculate_performance_trend
# --------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "history, window_start, expected",
    [
        ([(0, 10.0), (1, 11.0), (2, 12.0)], 0.0, 1 / 11),
        ([(0, 10.0), (1, 9.0), (2, 8.0)], 0.0, -1 / 9),
        ([(5, 10.0), (5, 11.0), (5, 12.0)], 0.0, 0.0),  # zero denominator
        ([(0, -1.0), (1, 0.0), (2, 1.0)], 0.0, 0.0),  # mean metric 0
        ([(0, 1.0), (1, 100.0), (2, 1000.0)], 0.0, 1.0),
        ([(0, 1000.0), (1, 100.0), (2, 1.0)], 0.0, -1.0),
        ([(0, 1.0), (1, 2.0)], 0.0, 0.0),
        (None, 0.0, 0.0),
        ([(t, float(t)) for t in range(10)], 8.0, 0.0),  # only two pairs in the window
        ([(0, 10.0), (1, NAN), (2, 12.0)], 0.0, 1.0),  # NaN is clamped to 1.0
        ([(0, 10.0), (1, INF), (2, 12.0)], 0.0, 1.0),
    ],
)
def test_trend(history, window_start, expected):
    result = bv.calculate_performance_trend(history, window_start)
    assert type(result) is float
    assert result == pytest.approx(expected, abs=1e-12)


def test_trend_origin_is_the_first_kept_pair_in_list_order():
    history = [(5.0, 20.0), (-3.0, 1.0), (7.0, 22.0), (6.0, 21.0), (8.0, 23.0)]
    assert bv.calculate_performance_trend(history, 0.0) == ref.calculate_performance_trend(history, 0.0)


finite = st.floats(min_value=-1e6, max_value=1e6, allow_nan=False)


@given(st.lists(st.tuples(finite, finite), max_size=20), finite)
def test_trend_matches_reference(history, window_start):
    expected = ref.calculate_performance_trend(history, window_start)
    assert bv.calculate_performance_trend(history, window_start) == expected


# --------------------------------------------------------------------------------------------------
# detect_workload_characteristics_change
# --------------------------------------------------------------------------------------------------


def test_change_detected_on_parallel_shift():
    history = [scores(0.1)] * 3 + [scores(0.5)] * 3
    changed, dp, dc, dm = result = bv.detect_workload_characteristics_change(history)
    assert type(result) is tuple
    assert changed is True
    assert dp == pytest.approx(0.4)
    assert (dc, dm) == (0.0, 0.0)
    assert [type(x) for x in result[1:]] == [float, float, float]


def test_no_change_tuple_is_one_constant():
    unchanged = bv.detect_workload_characteristics_change([scores(0.1)] * 5)
    assert unchanged == (False, 0.0, 0.0, 0.0)
    missing = [scores(0.0)] * 3 + [scores(1.0)] * 2 + [{"cpu_intensity": 1.0}]
    assert bv.detect_workload_characteristics_change(missing) is unchanged
    assert bv.detect_workload_characteristics_change([]) is unchanged
    # A computed result below the threshold is a fresh tuple.
    fresh = bv.detect_workload_characteristics_change([scores(0.1)] * 6)
    assert fresh == (False, 0.0, 0.0, 0.0) and fresh is not unchanged


@pytest.mark.parametrize(
    "history, threshold, expected",
    [
        ([scores(0.1)] * 3 + [scores(0.5)] * 3, 0.4 + 1e-9, False),
        ([scores(0.5, 0.0)] * 3 + [scores(0.5, 0.31)] * 3, 0.3, True),
        ([scores(0.5, 0.5, 1.0)] * 3 + [scores(0.5, 0.5, 0.0)] * 3, 0.3, True),
        ([scores(0.0)] * 3 + [scores(1.0)] * 3, NAN, False),
        # Entries before the last six are never read, even malformed ones.
        (["junk", None, 5] + [scores(0.1)] * 3 + [scores(0.5)] * 3, 0.3, True),
        # Numbers of any kind add to the float accumulators.
        ([scores(0, True, 1)] * 3 + [scores(1, False, 1)] * 3, 0.3, True),
    ],
)
def test_change_rule(history, threshold, expected):
    assert bv.detect_workload_characteristics_change(history, threshold)[0] is expected


def test_change_values_go_through_number_addition():
    from fractions import Fraction

    class Num:
        def __radd__(self, other):
            return other + 0.9

    history = [scores(Fraction(1, 2))] * 3 + [scores(Num())] * 3
    assert bv.detect_workload_characteristics_change(history)[1] == pytest.approx(0.4)
    with pytest.raises(TypeError):
        bv.detect_workload_characteristics_change([scores("x")] * 6)


@pytest.mark.parametrize(
    "bad, exc, message",
    [
        (None, TypeError, "'NoneType' object is not iterable"),
        ([("parallelization_potential", 1)], TypeError, "Expected dict, got list"),
        (5, TypeError, "Expected dict, got int"),
    ],
)
def test_change_entry_types(bad, exc, message):
    history = [scores(0.1)] * 5 + [bad]
    with pytest.raises(exc) as info:
        bv.detect_workload_characteristics_change(history)
    assert str(info.value) == message


def test_change_dict_subclass_is_rejected():
    class D(dict):
        pass

    with pytest.raises(TypeError) as info:
        bv.detect_workload_characteristics_change([D(scores(0.1))] * 6)
    assert str(info.value) == "Expected dict, got D"


def test_change_missing_key_returns_before_later_bad_entries():
    history = [scores(0.1)] * 2 + [{}] + [5] * 3
    assert bv.detect_workload_characteristics_change(history) == (False, 0.0, 0.0, 0.0)


def test_change_none_history():
    with pytest.raises(TypeError) as info:
        bv.detect_workload_characteristics_change(None)
    assert str(info.value) == "object of type 'NoneType' has no len()"


def test_change_history_shortened_by_a_key_comparison():
    # The key test on the first of the six entries runs a stored key's __eq__ (same hash as "cpu_intensity"),
    # which empties the history; the later entries are then out of range, as `history[i]` would find them.
    history = []

    class ClearsHistory:
        def __hash__(self):
            return hash("cpu_intensity")

        def __eq__(self, other):
            history.clear()
            return False

    history.extend([{ClearsHistory(): 1, **scores(0.1)}] + [scores(0.1) for _ in range(5)])
    with pytest.raises(IndexError) as info:
        bv.detect_workload_characteristics_change(history)
    assert str(info.value) == "list index out of range"


# --------------------------------------------------------------------------------------------------
# detect_dominant_pattern
# --------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "patterns, window, expected",
    [
        (["a", "b", "a", "b", "c"], 5, "a"),
        (["x", "a", "b", "b", "a", "c"], 5, "a"),
        ([], 5, "mixed"),
        (["a", "a"], 0, "mixed"),
        (["a", "a"], -3, "mixed"),
        (["a", "b", "b"], 100, "b"),
        (["a", "b", "b"], 2**31 - 1, "b"),
        (["a", "b", "b"], -(2**31), "mixed"),
        (["b", "a", "a", "b"], 3, "a"),
        ([None, None, "a"], 5, None),
        (["é", "e", "é"], 5, "é"),
    ],
)
def test_dominant(patterns, window, expected):
    assert bv.detect_dominant_pattern(patterns, window) == expected


def test_dominant_returns_first_occurrence_object():
    first = "".join(["ab", "c"])
    second = "".join(["a", "bc"])
    assert first is not second
    result = bv.detect_dominant_pattern(["zz", first, second])
    assert result is first


def test_dominant_many_distinct_names():
    names = [f"p{i}" for i in range(5000)] + ["p4999"]
    assert bv.detect_dominant_pattern(names, 10**6) == "p4999"
    assert bv.detect_dominant_pattern(names[:-1], 10**6) == "p0"


@pytest.mark.parametrize(
    "patterns, message",
    [
        ([1, "a"], "Expected str, got int"),
        (["a", b"a"], "Expected str, got bytes"),
    ],
)
def test_dominant_entry_types(patterns, message):
    with pytest.raises(TypeError) as info:
        bv.detect_dominant_pattern(patterns)
    assert str(info.value) == message


def test_dominant_only_window_entries_are_checked():
    assert bv.detect_dominant_pattern([1, 2, "a"], 1) == "a"


def test_dominant_none_patterns():
    with pytest.raises(TypeError) as info:
        bv.detect_dominant_pattern(None)
    assert str(info.value) == "object of type 'NoneType' has no len()"


@given(st.lists(st.sampled_from(["a", "b", "c", "d", None]), max_size=30), st.integers(-3, 40))
def test_dominant_matches_reference(patterns, window):
    assert bv.detect_dominant_pattern(patterns, window) == ref.detect_dominant_pattern(patterns, window)
