"""korvane.plugins.analyzer.brevanti's gating rules (adaptation benefit, cool-down, memory pressure,
fragmentation, urgency, pool scoring) and its resource prediction."""

import pytest
from brevanti_support import INF, NAN
from hypothesis import given
from hypothesis import strategies as st
from reference import brevanti as ref

from korvane.plugins.analyzer import brevanti as bv

# --------------------------------------------------------------------------------------------------
# is_adaptation_beneficial and the small gates
# --------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [
        (("a", "b", 0.55, 0.7, 0.0, 0), True),
        (("a", "b", 0.5, 0.7, 0.0, 0), False),
        (("a", "b", 0.55, 0.7, 0.5, 1), False),
        (("a", "b", 0.56, 0.7, 0.5, 1), True),
        (("a", "b", 0.65, 0.7, 0.0, 2), True),
        (("a", "b", 0.6, 0.7, 0.0, 2), False),
        (("a", "b", 0.99, 0.59, 0.0, 0), False),
        (("a", "b", 0.99, 0.6, 0.0, 0), True),  # confidence equal to the minimum passes
        (("a", "a", 0.99, 0.99, 0.0, 0), False),
        (("pool", "".join(["po", "ol"]), 0.99, 0.99, 0.0, 0), False),
        ((None, None, 0.99, 0.99, 0.0, 0), False),
        ((None, "a", 0.99, 0.99, 0.0, 0), True),
        (("a", None, 0.99, 0.99, 0.0, 0), True),
        (("a", "b", 0.99, NAN, 0.0, 0), True),  # NaN confidence is not below the minimum
        (("a", "b", NAN, 0.99, 0.0, 0), False),
        (("a", "b", 2.0, 0.99, 2.0, -1, 1.0), False),
        (("a", "b", 2.01, 0.99, 2.0, -1, 1.0), True),
        (("a", "b", 0.7, 0.5, 0.0, 0, 1.1, 0.5), True),
        (("a", "b", 0.7, 0.5, 0.0, 0.9, 1.1, 0.5), True),  # trigger 0.9 truncates to 0
    ],
)
def test_is_adaptation_beneficial(args, expected):
    assert bv.is_adaptation_beneficial(*args) is expected


@pytest.mark.parametrize(
    "args, expected",
    [
        ((100.0, 105.0, 10.0), True),
        ((100.0, 110.0, 10.0), False),
        ((100.0, 90.0, -5.0), True),  # the clock went backwards
        ((100.0, 90.0, -10.0), False),
        ((100.0, 110.0, NAN), False),
    ],
)
def test_should_skip_adaptation(args, expected):
    assert bv.should_skip_adaptation(*args) is expected


@pytest.mark.parametrize(
    "args, expected",
    [
        ((85.0, 100.0), True),
        ((80.0, 100.0), False),
        ((80.0, 0.0), False),
        ((80.0, -1.0, -5.0), False),
        ((-1.0, 100.0, -5.0), False),
        ((0.0, 100.0, -0.1), True),
        ((90.0, 100.0, NAN), False),
    ],
)
def test_detect_memory_pressure(args, expected):
    assert bv.detect_memory_pressure(*args) is expected


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.3,), False),
        ((0.31,), True),
        ((-0.1, -1.0), False),
        ((0.0, -1.0), True),
        ((NAN,), False),
    ],
)
def test_detect_fragmentation_threshold(args, expected):
    assert bv.detect_fragmentation_threshold(*args) is expected


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.5, 0.5, 0.5, True), 0.575),
        ((2.0, 2.0, 2.0, True), 1.0),
        ((-1.0, 0.2, 0.0, False), 0.06),
        ((NAN, 0.0, 0.0, False), 0.4),  # NaN clamps to 1.0
        ((0.0, 0.0, 0.0, []), 0.0),
        ((0.0, 0.0, 0.0, [0]), 0.15),
        ((-INF, INF, 0.0, None), 0.3),
    ],
)
def test_calculate_adaptation_urgency(args, expected):
    result = bv.calculate_adaptation_urgency(*args)
    assert type(result) is float
    assert result == pytest.approx(expected)
    assert result == ref.calculate_adaptation_urgency(*args)


def test_urgency_truth_test_errors_propagate():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError):
        bv.calculate_adaptation_urgency(0.0, 0.0, 0.0, Bad())


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.8, 0.5, 0.5, 0.9), 0.665),
        ((-1.0, 2.0, 0.0, 0.0), 0.3),
        ((1.0, 1.0, 1.0, 1.0), 1.0),
        ((NAN, NAN, NAN, NAN), 1.0),
    ],
)
def test_score_pool_recommendation(args, expected):
    result = bv.score_pool_recommendation(*args)
    assert type(result) is float
    assert result == pytest.approx(expected)
    assert result == ref.score_pool_recommendation(*args)


any_float = st.floats(allow_nan=True, allow_infinity=True)


@given(any_float, any_float, any_float, st.booleans())
def test_urgency_matches_reference_and_stays_in_range(d, p, f, changed):
    result = bv.calculate_adaptation_urgency(d, p, f, changed)
    assert 0.0 <= result <= 1.0
    assert result == ref.calculate_adaptation_urgency(d, p, f, changed)


@given(any_float, any_float, any_float, any_float)
def test_pool_score_matches_reference_and_stays_in_range(w, m, t, h):
    result = bv.score_pool_recommendation(w, m, t, h)
    assert 0.0 <= result <= 1.0
    assert result == ref.score_pool_recommendation(w, m, t, h)


# --------------------------------------------------------------------------------------------------
# predict_resource_requirements
# --------------------------------------------------------------------------------------------------


def test_prediction_examples():
    history = [(i * 0.5, 1024) for i in range(10)]
    result = bv.predict_resource_requirements(history, 10.0)
    assert result == (22, 22528, min(10 / 100.0, 1.0) * 0.8)
    assert [type(x) for x in result] == [int, int, float]
    history = [(float(i), 4096.0) for i in range(200)]
    assert bv.predict_resource_requirements(history, 60.0) == (60, 245760, 0.8)


def test_empty_prediction_is_one_constant():
    empty = bv.predict_resource_requirements([(0.0, 1.0)] * 9, 10.0)
    assert empty == (0, 0, 0.0)
    assert bv.predict_resource_requirements([(float(i), 1.0) for i in range(9)], 10.0) is empty
    # Last timestamp not later than the first.
    assert bv.predict_resource_requirements([(5.0, 1.0)] + [(0.0, 1.0)] * 9, 10.0) is empty
    assert bv.predict_resource_requirements([(0.0, 1.0)] * 10, 10.0) is empty


def test_prediction_none_history():
    with pytest.raises(TypeError) as info:
        bv.predict_resource_requirements(None, 1.0)
    assert str(info.value) == "object of type 'NoneType' has no len()"


def test_prediction_reads_item_zero_of_first_and_last():
    # Entries in between are unsorted; only list order of the ends counts.
    history = [(0.0, 10.0)] + [(100.0, 10.0)] * 8 + [(1.0, 10.0)]
    assert bv.predict_resource_requirements(history, 1.0) == (10, 100, 0.08000000000000002)
    with pytest.raises(IndexError) as info:
        bv.predict_resource_requirements([()] + [(0.0, 1.0)] * 9, 1.0)
    assert str(info.value) == "tuple index out of range"
    with pytest.raises(TypeError):
        bv.predict_resource_requirements([("a", 1.0)] + [(1.0, 1.0)] * 9, 1.0)


class Pair:
    """A two-item sequence that is neither a tuple nor a list."""

    def __init__(self, *items):
        self.items = items

    def __getitem__(self, index):
        return self.items[index]


@pytest.mark.parametrize("make, message", [
    (tuple, "tuple index out of range"),
    (list, "list index out of range"),
    (lambda pair: Pair(*pair), "tuple index out of range"),
])
def test_prediction_takes_entries_of_any_sequence_type(make, message):
    history = [make((float(i), 10.0)) for i in range(10)]
    assert bv.predict_resource_requirements(history, 9.0) == (10, 100, 0.08000000000000002)
    with pytest.raises(IndexError) as info:
        bv.predict_resource_requirements([make(())] + history[1:], 1.0)
    assert str(info.value) == message


def test_prediction_span_guard_comes_before_the_walk():
    history = [(0.0, 1.0)] + [(1, 2, 3)] * 8 + [(0.0, 1.0)]
    assert bv.predict_resource_requirements(history, 1.0) == (0, 0, 0.0)


@pytest.mark.parametrize(
    "history, horizon, expected",
    [
        # Figures beyond the 32-bit range are returned exactly (truncated toward zero).
        ([(float(i), 1e6) for i in range(10)], 1e10, (11111111111, 11111111111000000, 0.08000000000000002)),
        ([(float(i), 1.0) for i in range(10)], -1e10, (-11111111111, -11111111111, 0.08000000000000002)),
        # ... and saturate at the signed 64-bit range.
        ([(float(i), 1.0) for i in range(10)], 1e300, (2**63 - 1, 2**63 - 1, 0.08000000000000002)),
        ([(float(i), 1.0) for i in range(10)], -INF, (-(2**63), -(2**63), 0.08000000000000002)),
        ([(float(i), -1e300) for i in range(10)], 1e3, (1111, -(2**63), 0.08000000000000002)),
        # A figure that is not a number has no count: it becomes 0.
        ([(float(i), 1.0) for i in range(10)], NAN, (0, 0, 0.08000000000000002)),
        ([(float(i), NAN) for i in range(10)], 9.0, (10, 0, 0.08000000000000002)),
        ([(0.0, 1.0)] + [(1.0, 1.0)] * 8 + [(NAN, 1.0)], 9.0, (0, 0, 0.08000000000000002)),
        # Results inside the 32-bit range are the plain truncated values.
        ([(float(i), 3.0) for i in range(10)], 2.5, (2, 6, 0.08000000000000002)),
        ([(float(i), 3.0) for i in range(10)], -2.5, (-2, -6, 0.08000000000000002)),
    ],
)
def test_prediction_range_choices(history, horizon, expected):
    result = bv.predict_resource_requirements(history, horizon)
    assert result == expected
    assert [type(x) for x in result] == [int, int, float]


def test_prediction_confidence_ceiling():
    history = [(float(i), 1.0) for i in range(1000)]
    assert bv.predict_resource_requirements(history, 1.0)[2] == 0.8
