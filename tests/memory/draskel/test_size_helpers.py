"""korvane.memory.draskel's size helpers: fast_align_size, fast_get_bucket_size and fast_can_fit_aligned."""

import pytest
from draskel_support import INT32_MAX, INT32_MIN
from hypothesis import given
from hypothesis import strategies as st
from reference import draskel as pure

from korvane.memory.draskel import (
    fast_align_size,
    fast_can_fit_aligned,
    fast_get_bucket_size,
)

int32s = st.integers(INT32_MIN, INT32_MAX)


def i32(value):
    return (value + 2**31) % 2**32 - 2**31


# ---------------------------------------------------------------------------
# Size helpers


# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [((13, 8), 16), ((16, 8), 16), ((0, 8), 0), ((-13, 8), -8), ((13, 1), 13), ((INT32_MAX, 8), INT32_MIN)],
)
def test_fast_align_size(args, expected):
    assert fast_align_size(*args) == expected


@pytest.mark.parametrize("alignment", [6, 0, -8, INT32_MIN, 3])
def test_fast_align_size_rejects_alignments_that_are_not_powers_of_two(alignment):
    with pytest.raises(ValueError) as info:
        fast_align_size(13, alignment)
    assert str(info.value) == "Alignment must be a power of 2"


@pytest.mark.parametrize(
    "args, expected",
    [
        ((13,), 16),
        ((13, 10), 20),
        ((0,), 0),
        ((-5,), 0),
        ((-20,), -8),
        ((17, -8), 8),
        ((INT32_MAX,), -2147483640),
        ((INT32_MIN + 2, -1), INT32_MIN),
        ((INT32_MIN, INT32_MIN), 0),
        ((5, INT32_MIN), 0),
    ],
)
def test_fast_get_bucket_size(args, expected):
    assert fast_get_bucket_size(*args) == expected


def test_fast_get_bucket_size_by_zero_raises():
    with pytest.raises(ZeroDivisionError):
        fast_get_bucket_size(13, 0)


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0, 64, 64, 8), False),
        ((0, 64, 63, 8), True),
        ((3, 64, 56, 8), True),
        ((3, 64, 59, 8), False),
        ((INT32_MAX - 10, 100, 1, 1), False),
    ],
)
def test_fast_can_fit_aligned(args, expected):
    assert fast_can_fit_aligned(*args) is expected


def model_align_size(size, alignment):
    return i32((size + alignment - 1) & -alignment)


def model_bucket_size(size, step):
    t = i32(size + step - 1)
    return i32(t - pure._trunc_rem(t, step))


def model_can_fit(offset, size, alloc, alignment):
    return i32(model_align_size(offset, alignment) + alloc) < i32(offset + size)


@given(int32s, st.integers(0, 30))
def test_fast_align_size_wraps_in_32_bits(size, shift):
    assert fast_align_size(size, 1 << shift) == model_align_size(size, 1 << shift)


@given(int32s, int32s.filter(bool))
def test_fast_get_bucket_size_wraps_in_32_bits(size, step):
    assert fast_get_bucket_size(size, step) == model_bucket_size(size, step)


@given(int32s, int32s, int32s, int32s)
def test_fast_can_fit_aligned_wraps_in_32_bits(offset, size, alloc, alignment):
    assert fast_can_fit_aligned(offset, size, alloc, alignment) is model_can_fit(offset, size, alloc, alignment)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: fast_align_size("1", 8), TypeError, "an integer is required"),
        (lambda: fast_align_size(None, 8), TypeError, "an integer is required"),
        (lambda: fast_align_size(2**31, 8), OverflowError, None),
        (lambda: fast_get_bucket_size(1, 2, 3), TypeError,
         "fast_get_bucket_size() takes at most 2 positional arguments (3 given)"),
        (lambda: fast_get_bucket_size(), TypeError,
         "fast_get_bucket_size() takes at least 1 positional argument (0 given)"),
        (lambda: fast_can_fit_aligned(1, 2, 3), TypeError,
         "fast_can_fit_aligned() takes exactly 4 positional arguments (3 given)"),
        (lambda: fast_align_size(1, align=8), TypeError,
         "fast_align_size() got an unexpected keyword argument 'align'"),
    ],
)
def test_size_helper_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_size_helpers_take_keywords_and_truncate_floats():
    assert fast_align_size(alignment=8, size=13.9) == 16
    assert fast_get_bucket_size(step=10, size=-2.9) == 0
    assert fast_can_fit_aligned(block_offset=0, block_size=64, alloc_size=63, alignment=8) is True
