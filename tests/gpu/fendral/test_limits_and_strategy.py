"""korvane.gpu.fendral's GPU limits and allocation strategy: allocation sizes, the safe limit, the direct,
chunked or CPU strategy, memory pressure, headroom advice and GPU suitability."""

import pytest
from fendral_support import CHUNKABLE, NOT_CHUNKABLE, U64_MAX
from hypothesis import given
from hypothesis import strategies as st
from reference import fendral as ref

from korvane.gpu import fendral as fd

NAN = float("nan")
INF = float("inf")
I64_MAX = 2**63 - 1


# --------------------------------------------------------------------------------------------------
# estimate_allocation_bytes
# --------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [
        (((1000, 1000), 8), 8000000),
        (((1000, 1000), 8, 1.5), 12000000),
        (((1000, 1000), 8, 0.5), 8000000),
        (((1000, 1000), 8, NAN), 8000000),
        (((), 8), 8),
        (((), 8, 2.0), 16),
        (((10, 0, 10), 8), 0),
        (((10, -1), 8), 0),
        (((0, 2**31), 8), 0),  # returns before the dimension that does not fit is converted
        (((2**30, 2**30, 2**30), 8), I64_MAX),
        (((2**30, 2**30, 2**30, 0), 8), I64_MAX),  # saturation returns at once
        (((2**30, 2**30), 2**31 - 1), I64_MAX),
        (((2**30, 2**30), 8), I64_MAX),  # 2**63 bytes do not fit the signed count
        (((2**30, 2**30), 7), 7 * 2**60),
        (((10,), 0), 0),
        (((10,), 0, 5.0), 0),
        (((10.9, 2.5), 4), 80),  # dimensions are converted like 32-bit ints
        (((2**31 - 1,), 8), (2**31 - 1) * 8),
        (((1000,), 8, 3.0), 24000),
        # A product with the overhead factor at or above 2**63 saturates.
        (((2**30, 2**30), 7, 2.0), I64_MAX),
        (((10,), 8, INF), I64_MAX),
        (((10,), 8, 1e300), I64_MAX),
    ],
)
def test_estimate_allocation_bytes(args, expected):
    result = fd.estimate_allocation_bytes(*args)
    assert type(result) is int
    assert result == expected


def test_estimate_negative_element_size():
    with pytest.raises(ValueError) as info:
        fd.estimate_allocation_bytes((10,), -1)
    assert str(info.value) == "element_size must not be negative"
    with pytest.raises(ValueError):
        fd.estimate_allocation_bytes((0,), -8)


@pytest.mark.parametrize(
    "shape, exc, message",
    [
        (None, TypeError, "object of type 'NoneType' has no len()"),
        ((10, 2**31), OverflowError, None),
        ((10, "3"), TypeError, "an integer is required"),
    ],
)
def test_estimate_shape_errors(shape, exc, message):
    with pytest.raises(exc) as info:
        fd.estimate_allocation_bytes(shape, 8)
    if message is not None:
        assert str(info.value) == message


@given(st.lists(st.integers(1, 2**31 - 1), max_size=5), st.integers(0, 2**31 - 1))
def test_estimate_matches_exact_arithmetic(dims, element_size):
    # The element count saturates first (even for an element size of 0), then the byte count.
    count = 1
    for d in dims:
        count *= d
    exact = count * element_size
    expected = I64_MAX if count > I64_MAX or exact > I64_MAX else exact
    assert fd.estimate_allocation_bytes(tuple(dims), element_size) == expected


# --------------------------------------------------------------------------------------------------
# Safe limit and strategy
# --------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "available, headroom, expected",
    [
        (1000, 0.2, 800),
        (1000, -1.0, 1000),
        (1000, 1.5, 10),
        (1000, 0.99, 10),
        (1000, INF, 10),
        (1000, -INF, 1000),
        (1000, NAN, 10),  # an undefined headroom keeps the most cautious limit
        (0, 0.2, 0),
        (99, 0.99, 0),
        (U64_MAX, 0.0, U64_MAX),  # the double product rounds up to 2**64 and saturates
        (U64_MAX, 0.5, 2**63),
    ],
)
def test_calculate_safe_limit(available, headroom, expected):
    result = fd.calculate_safe_limit(available, headroom)
    assert type(result) is int
    assert result == expected


@given(st.integers(0, U64_MAX), st.floats(allow_nan=True, allow_infinity=True))
def test_safe_limit_matches_reference(available, headroom):
    assert fd.calculate_safe_limit(available, headroom) == ref.calculate_safe_limit(available, headroom)


def test_strategy_constants_are_shared():
    no_gpu = fd.decide_allocation_strategy(0, 0, 0.2, True)
    fits = fd.decide_allocation_strategy(100, 1000, 0.2, True)
    not_chunkable = fd.decide_allocation_strategy(900, 1000, 0.2, False)
    assert no_gpu == (2, 0, 1, "No GPU memory available")
    assert fits == (0, 0, 1, "Allocation fits in GPU memory")
    assert not_chunkable == (2, 0, 1, "Operation not chunkable, falling back to CPU")
    assert fd.decide_allocation_strategy(10**12, 0, 0.0, False) is no_gpu
    assert fd.decide_allocation_strategy(800, 1000, 0.2, False) is fits
    assert fd.decide_allocation_strategy(801, 1000, 0.2, []) is not_chunkable


@pytest.mark.parametrize(
    "args, expected",
    [
        ((900, 1000, 0.2, True), (1, 800, 2, "Chunking into 2 GPU passes")),
        ((2500, 1000, 0.2, True), (1, 800, 4, "Chunking into 4 GPU passes")),
        ((2400, 1000, 0.2, 1), (1, 800, 3, "Chunking into 3 GPU passes")),
        ((U64_MAX, 1, 0.0, True), (1, 1, U64_MAX, f"Chunking into {U64_MAX} GPU passes")),
        ((50, 99, 0.99, True), (2, 0, 1, "No GPU memory available")),
    ],
)
def test_decide_allocation_strategy(args, expected):
    result = fd.decide_allocation_strategy(*args)
    assert result == expected
    assert [type(x) for x in result] == [int, int, int, str]


def test_strategy_truth_test_errors_propagate():
    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError):
        fd.decide_allocation_strategy(900, 1000, 0.2, Bad())


# --------------------------------------------------------------------------------------------------
# Pressure, headroom, suitability
# --------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [((50, 100), 0.5), ((150, 100), 1.0), ((5, 0), 1.0), ((0, 0), 1.0), ((0, 100), 0.0), ((U64_MAX, 1), 1.0)],
)
def test_calculate_memory_pressure(args, expected):
    result = fd.calculate_memory_pressure(*args)
    assert type(result) is float
    assert result == expected


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.9,), 0.8),
        ((0.7,), 0.6),
        ((0.5,), 0.5),
        ((0.2,), 0.4),
        ((0.2, 0.35), 0.3),
        ((0.7, 0.75), 0.8),
        ((0.0, 0.1), 0.3),
        ((0.5, 0.1), 0.3),
        ((0.5, 0.9), 0.8),
        ((NAN,), 0.4),  # NaN pressure takes the low-pressure branch
        ((0.5, NAN), 0.8),  # an undefined headroom becomes the most cautious one
        ((0.7, NAN), 0.8),
        ((0.1, NAN), 0.3),
        ((0.5, -INF), 0.3),
    ],
)
def test_recommend_headroom(args, expected):
    result = fd.recommend_headroom(*args)
    assert type(result) is float
    assert result == pytest.approx(expected)
    assert 0.3 <= result <= 0.8


@given(st.floats(allow_nan=True, allow_infinity=True), st.floats(allow_nan=True, allow_infinity=True))
def test_headroom_stays_in_range(pressure, base):
    assert 0.3 <= fd.recommend_headroom(pressure, base) <= 0.8


@pytest.mark.parametrize(
    "args, expected",
    [
        ((400, "zeros", 1000, 0.2), 0.9 * (400 / 640)),
        ((640, "matmul", 1000, 0.2), 0.7),
        ((800, "matmul", 1000, 0.2), 0.7),
        ((1600, "custom", 1000, 0.2), 0.25),
        ((1600, None, 1000, 0.2), 0.25),
        ((400, "zeros", 0, 0.2), 0.0),
        ((400, "Zeros", 1000, 0.2), 0.5 * (400 / 640)),
        ((0, "zeros", 1000, 0.2), 0.0),
        ((400, "numpy.zeros", 1000, 0.2), 0.5 * (400 / 640)),
    ],
)
def test_score_gpu_suitability(args, expected):
    result = fd.score_gpu_suitability(*args)
    assert type(result) is float
    assert result == pytest.approx(expected)


@pytest.mark.parametrize("name", CHUNKABLE)
def test_suitability_chunkable_factor(name):
    assert fd.score_gpu_suitability(640, name, 1000, 0.2) == pytest.approx(0.9)


@pytest.mark.parametrize("name", NOT_CHUNKABLE)
def test_suitability_unchunkable_factor(name):
    assert fd.score_gpu_suitability(640, name, 1000, 0.2) == pytest.approx(0.7)
