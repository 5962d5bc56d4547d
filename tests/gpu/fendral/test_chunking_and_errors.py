"""korvane.gpu.fendral's chunking and error classification: chunk shapes and counts, chunkable operations and
out-of-memory errors."""
import sys

import pytest
from fendral_support import CHUNKABLE, NOT_CHUNKABLE, U64_MAX
from hypothesis import given
from hypothesis import strategies as st
from reference import fendral as ref

from korvane.gpu import fendral as fd

# --------------------------------------------------------------------------------------------------
# compute_chunk_shapes
# --------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [
        (((10, 4), 8, 100), [(3, 4), (3, 4), (3, 4), (1, 4)]),
        (((5,), 4, 8), [(2,), (2,), (1,)]),
        (((0, 3), 8, 100), []),
        (((-5, 3), 8, 100), []),
        (((3, 100), 8, 10), [(1, 100)] * 3),
        (((10,), 1, 2**33), [(10,)]),
        (((2**31 - 1,), 1, U64_MAX), [(2**31 - 1,)]),
        (((4, 2, 3), 2, 24), [(2, 2, 3), (2, 2, 3)]),
        (((4, 2, 3), 2, 12), [(1, 2, 3)] * 4),
        # A zero trailing dimension: every row is empty, so one chunk holds all of them.
        (((7, 0), 8, 100), [(7, 0)]),
        (((7, 5, 0, 3), 8, 1), [(7, 5, 0, 3)]),
        (((7, 2**63, 4, 0), 8, 1), [(7, 2**63, 4, 0)]),
        # A row size beyond 64 bits counts as larger than any limit.
        (((3, 2**63, 4), 8, U64_MAX), [(1, 2**63, 4)] * 3),
        (((3, 2**32, 2**32), 1, U64_MAX), [(1, 2**32, 2**32)] * 3),
        (((3, U64_MAX), 1, U64_MAX), [(1, U64_MAX)] * 3),
    ],
)
def test_compute_chunk_shapes(args, expected):
    result = fd.compute_chunk_shapes(*args)
    assert type(result) is list
    assert result == expected
    assert all(type(chunk) is tuple for chunk in result)


def test_chunk_shapes_share_the_trailing_objects():
    shape = (10, 4.0, 2**70 // 2**10)
    chunks = fd.compute_chunk_shapes(shape, 1, 2**70 // 2**10 * 4 * 3)
    assert [c[0] for c in chunks] == [3, 3, 3, 1]
    assert all(c[1] is shape[1] and c[2] is shape[2] for c in chunks)
    empty = ()
    assert fd.compute_chunk_shapes(empty, 8, 100)[0] is empty


def test_chunk_shapes_release_what_they_take():
    shape = (10, 4.5, 2**70 // 2**10)
    before = sys.getrefcount(shape[1]), sys.getrefcount(shape[2])
    for _ in range(100):
        fd.compute_chunk_shapes(shape, 1, 100)
        with pytest.raises(OverflowError):
            fd.compute_chunk_shapes(shape + (-1,), 1, 100)
    assert (sys.getrefcount(shape[1]), sys.getrefcount(shape[2])) == before


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((None, 0, 100), ValueError, "element_size must be positive"),
        (((10,), -1, 100), ValueError, "element_size must be positive"),
        ((None, 8, 0), ValueError, "max_chunk_bytes must be positive"),
        ((None, 8, 100), TypeError, "object of type 'NoneType' has no len()"),
        (((10, -4), 8, 100), OverflowError, "can't convert negative value to uint64_t"),
        (((2**31, 4), 8, 100), OverflowError, None),
        (((10, 2**64), 8, 100), OverflowError, None),
        (((10, "4"), 8, 100), TypeError, "an integer is required"),
        (((10, 4), 8, -1), OverflowError, "can't convert negative value to uint64_t"),
    ],
)
def test_compute_chunk_shapes_errors(args, exc, message):
    with pytest.raises(exc) as info:
        fd.compute_chunk_shapes(*args)
    if message is not None:
        assert str(info.value) == message


@given(
    st.integers(-2, 200),
    st.lists(st.integers(1, 50), max_size=3),
    st.integers(1, 16),
    st.integers(1, 5000),
)
def test_chunk_shapes_cover_all_rows(rows, rest, element_size, limit):
    chunks = fd.compute_chunk_shapes((rows, *rest), element_size, limit)
    assert chunks == ref.compute_chunk_shapes((rows, *rest), element_size, limit)
    assert sum(c[0] for c in chunks) == max(rows, 0)
    row_bytes = element_size
    for d in rest:
        row_bytes *= d
    per_chunk = 1 if row_bytes > limit else limit // row_bytes
    assert all(c[0] == per_chunk for c in chunks[:-1])
    assert all(c[1:] == tuple(rest) for c in chunks)


# --------------------------------------------------------------------------------------------------
# calculate_optimal_chunks
# --------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [
        ((2500, 1000, 0.2), 4),
        ((0, 1000, 0.2), 1),
        ((2500, 0, 0.2), 1000),
        ((10**9, 1000, 0.2), 1000),
        ((2500, 1000, 0.2, 5, 10), 5),
        ((2500, 1000, 0.2, 1, 3), 3),
        ((2500, 1000, 0.2, 20, 10), 20),  # below the minimum: the minimum
        ((10**6, 1000, 0.2, 20, 10), 10),  # otherwise the maximum
        ((0, 1000, 0.2, -5, 10), 0),
        ((U64_MAX, 1, 0.0, 1, 2**31 - 1), 2**31 - 1),
        ((2500, 0, 0.2, 1, -7), -7),
    ],
)
def test_calculate_optimal_chunks(args, expected):
    result = fd.calculate_optimal_chunks(*args)
    assert type(result) is int
    assert result == expected


# --------------------------------------------------------------------------------------------------
# is_chunkable_operation and is_oom_error
# --------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, expected",
    [(n, True) for n in CHUNKABLE]
    + [(n, False) for n in NOT_CHUNKABLE]
    + [(None, False), ("Zeros", False), ("numpy.zeros", False), ("zeros ", False), ("", False), ("zéros", False)],
)
def test_is_chunkable_operation(name, expected):
    assert fd.is_chunkable_operation(name) is expected


def test_operation_sets_are_private():
    assert not any(isinstance(v, (set, frozenset)) for v in vars(fd).values())


@pytest.mark.parametrize(
    "message, kind, expected",
    [
        ("CUDA out of memory. Tried to allocate 2.00 GiB", "RuntimeError", True),
        ("", "OutOfMemoryError", True),
        ("", "torch.cuda.OutOfMemoryError", True),
        ("Allocation failed", "RuntimeError", True),
        ("Insufficient memory", "RuntimeError", True),
        ("GPU memory exhausted", "RuntimeError", True),
        ("cuda: MEMORY error", "X", True),
        ("CUDA error: invalid device", "RuntimeError", False),
        ("memory leak detected", "RuntimeError", False),
        ("out of memory", "", True),
        ("out  of memory", "", False),
        ("", "MemoryError", False),
        ("", "", False),
        ("allocation ok; failed later", "", True),
        ("ALLOCAT", "FAILED", False),  # the type counts only through its own rule
        # Non-ASCII text is lowered the way str.lower() does it.
        ("GPU \u212aB MEMORY", "", True),
        ("\u0130nsufficient memory", "", False),  # İ lowers to i + combining dot
        ("Ünzureichend: CUDA memory", "", True),
        ("\u212a", "OUTOFMEMORYERROR\u00e9", True),
        ("\U0001f4a5 CUDA Memory", "", True),  # four-byte characters
        ("\U0001f4a5 out of mem", "\U0001f4a5", False),
        ("\u2603 GPU memory", "", True),  # two-byte characters
        ("x" * 300 + " OUT OF MEMORY", "", True),  # longer than the inline buffer
        ("x" * 300, "y" * 300, False),
    ],
)
def test_is_oom_error(message, kind, expected):
    assert fd.is_oom_error(message, kind) is expected
    assert ref.is_oom_error(message, kind) is expected


@pytest.mark.parametrize("args", [(None, "x"), ("x", None), (None, None)])
def test_is_oom_error_needs_strings(args):
    with pytest.raises(TypeError):
        fd.is_oom_error(*args)


words = st.sampled_from(
    ["out", "of", "memory", "cuda", "gpu", "allocat", "failed", "insufficient", "OUT", "Memory", " ", "x"]
)


@given(st.lists(words, max_size=8).map("".join), st.lists(words, max_size=4).map("".join))
def test_oom_matches_reference(message, kind):
    assert fd.is_oom_error(message, kind) is ref.is_oom_error(message, kind)
