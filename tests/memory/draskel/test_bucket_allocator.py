"""FastBucketAllocator: buckets of free offsets, best fit, the overridable _init_buckets, its lock, threads."""
import functools
import gc
import random
import sys
import weakref

import pytest
from draskel_support import INT32_MAX
from hypothesis import given, settings
from hypothesis import strategies as st
from reference import draskel as pure
from support import FakeThreading, RecordingLock, run_threads

from korvane.memory import draskel
from korvane.memory.draskel import (
    FastBucketAllocator,
    FastStatsCollector,
)

# ---------------------------------------------------------------------------
# Bucket allocator


# ---------------------------------------------------------------------------


def accepted_sizes(allocator, sizes):
    return [size for size in sizes if allocator.add_to_bucket(0, size)]


def test_default_allocator_has_512_buckets_8_bytes_apart():
    assert accepted_sizes(FastBucketAllocator(), range(-16, 5000)) == list(range(8, 4097, 8))


@pytest.mark.parametrize(
    "offset, size, expected", [(100, 24, True), (100, 20, False), (100, 5000, False), (100, 0, False), (100, -8, False)]
)
def test_add_to_bucket(offset, size, expected):
    assert FastBucketAllocator().add_to_bucket(offset, size) is expected


def test_remove_from_bucket_is_last_in_first_out_and_rounds_up():
    allocator = FastBucketAllocator()
    allocator.add_to_bucket(100, 24)
    allocator.add_to_bucket(200, 24)
    assert [allocator.remove_from_bucket(17) for _ in range(3)] == [200, 100, None]
    assert allocator.remove_from_bucket(5000) is None
    assert allocator.remove_from_bucket(0) is None


def test_find_best_fit_puts_back_an_offset_that_does_not_fit():
    allocator = FastBucketAllocator()
    allocator.add_to_bucket(4, 32)
    allocator.add_to_bucket(64, 48)
    assert allocator.find_best_fit_bucket(32, 16) == 64
    assert allocator.remove_from_bucket(32) == 4
    assert allocator.find_best_fit_bucket(5000, 8) is None


def test_find_best_fit_tries_one_offset_per_bucket_in_ascending_order():
    allocator = FastBucketAllocator()
    for offset, size in [(8, 16), (4, 32), (2, 32), (1, 40), (64, 56), (3, 4096)]:
        allocator.add_to_bucket(offset, size)
    # Bucket 32 offers 2 (aligned 32, too far), 4 behind it is not tried; 40 offers 1 (aligned 32, ends 64 > 41).
    assert allocator.find_best_fit_bucket(32, 32) == 64
    assert allocator.find_best_fit_bucket(32, 32) == 3
    assert allocator.find_best_fit_bucket(32, 32) is None
    assert [allocator.remove_from_bucket(32) for _ in range(3)] == [2, 4, None]
    assert allocator.remove_from_bucket(40) == 1
    assert allocator.remove_from_bucket(16) == 8


def test_find_best_fit_sums_the_block_end_without_wrapping():
    allocator = FastBucketAllocator()
    allocator.add_to_bucket(INT32_MAX - 3, 8)
    # The aligned start plus size wraps to a negative 32-bit value; the block end does not.
    assert allocator.find_best_fit_bucket(8, 8) == INT32_MAX - 3


def test_offsets_convert_like_32_bit_integers():
    allocator = FastBucketAllocator()
    assert allocator.add_to_bucket(offset=7.9, size=8) is True
    assert allocator.remove_from_bucket(size=8) == 7
    with pytest.raises(OverflowError):
        allocator.add_to_bucket(2**31, 8)
    with pytest.raises(TypeError) as info:
        allocator.add_to_bucket("1", 8)
    assert str(info.value) == "an integer is required"
    with pytest.raises(TypeError) as info:
        allocator.find_best_fit_bucket(8)
    assert str(info.value) == "find_best_fit_bucket() takes exactly 2 positional arguments (1 given)"


def test_construction_arguments():
    with pytest.raises(TypeError) as info:
        FastBucketAllocator(1, 2, 3, 4)
    assert str(info.value) == "__cinit__() takes at most 3 positional arguments (4 given)"
    allocator = FastBucketAllocator(medium_block_max=64, bucket_size_step=16)
    assert accepted_sizes(allocator, range(0, 300)) == [
        16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240, 256]


def test_step_zero_refuses_construction():
    with pytest.raises(ValueError) as info:
        FastBucketAllocator(0)
    assert str(info.value) == "range() arg 3 must not be zero"


class Drain:
    """Takes every offset out of an allocator, bucket by bucket, using the model's keys."""

    @staticmethod
    def native(allocator, model):
        drained = {}
        for size in sorted(model.buckets):
            if size > 0 and model.get_bucket_size_fast(size) == size:
                taken = []
                while (offset := allocator.remove_from_bucket(size)) is not None:
                    taken.append(offset)
                drained[size] = taken[::-1]
            else:
                drained[size] = []
        return drained


LAYOUTS = [
    (8, 256, 4096),
    (10, 255, 600),
    (3, 30, 100),
    (8, 300, 100),
    (8, -16, 200),
    (8, -15, 200),
    (8, 0, 64),
    (7, 7, 7),
    (1, 40, 60),
    (64, 100, 1000),
    (-8, 100, 0),
    (-1, 50, 50),
    (8, 256, -1),
]


def operations(layout):
    step, small, medium = layout
    top = max(small, medium, 16) + 2 * abs(step)
    sizes = st.one_of(st.integers(-4, top), st.sampled_from([abs(step) * k for k in range(1, 8)]))
    offsets = st.integers(-50, 5000)
    alignments = st.sampled_from([1, 2, 4, 8, 16, 32, 64, 128, 3, 0, -4])
    return st.lists(
        st.one_of(
            st.tuples(st.just("add"), offsets, sizes),
            st.tuples(st.just("remove"), sizes),
            st.tuples(st.just("find"), sizes, alignments),
        ),
        max_size=120,
    )


@settings(max_examples=60, deadline=None)
@given(st.data())
@pytest.mark.parametrize("layout", LAYOUTS, ids=str)
def test_allocator_matches_the_dict_model(layout, data):
    native = FastBucketAllocator(*layout)
    model = pure.PyBucketAllocator(*layout)
    for op in data.draw(operations(layout)):
        if op[0] == "add":
            assert native.add_to_bucket(*op[1:]) is model.add_to_bucket(*op[1:]), op
        elif op[0] == "remove":
            assert native.remove_from_bucket(*op[1:]) == model.remove_from_bucket(*op[1:]), op
        else:
            assert native.find_best_fit_bucket(*op[1:]) == model.find_best_fit_bucket(*op[1:]), op
    assert Drain.native(native, model) == model.buckets


def test_allocator_with_many_buckets_scans_to_the_next_filled_one():
    allocator = FastBucketAllocator(1, 1 << 20, 1 << 20)
    allocator.add_to_bucket(0, 1000)
    allocator.add_to_bucket(0, 300000)
    allocator.add_to_bucket(0, 1 << 20)
    assert allocator.find_best_fit_bucket(1001, 1) == 0
    assert allocator.remove_from_bucket(300000) is None
    assert allocator.find_best_fit_bucket(1, 1) == 0
    assert allocator.find_best_fit_bucket(1, 1) == 0
    assert allocator.find_best_fit_bucket(1, 1) is None


class CountsInit(FastBucketAllocator):
    calls = []

    def _init_buckets(self):
        CountsInit.calls.append(self)
        super()._init_buckets()
        self.add_to_bucket(7, 16)


def test_init_buckets_is_called_once_as_an_overridable_method():
    CountsInit.calls.clear()
    allocator = CountsInit()
    assert CountsInit.calls == [allocator]
    assert allocator.remove_from_bucket(16) == 7


def test_an_override_that_skips_the_base_leaves_no_buckets():
    class NoBuckets(FastBucketAllocator):
        def _init_buckets(self):
            pass

    allocator = NoBuckets()
    assert accepted_sizes(allocator, range(0, 5000, 8)) == []
    assert allocator.remove_from_bucket(8) is None
    assert allocator.find_best_fit_bucket(8, 8) is None
    FastBucketAllocator._init_buckets(allocator)
    assert allocator.add_to_bucket(3, 8) is True


def test_step_zero_kept_by_an_override_raises_zero_division_only_when_dividing():
    class NoBuckets(FastBucketAllocator):
        def _init_buckets(self):
            pass

    allocator = NoBuckets(0)
    for call in (lambda: allocator.add_to_bucket(1, 8), lambda: allocator.remove_from_bucket(8),
                 lambda: allocator.find_best_fit_bucket(8, 8)):
        with pytest.raises(ZeroDivisionError):
            call()
    assert allocator.add_to_bucket(1, 5000) is False
    assert allocator.find_best_fit_bucket(5000, 8) is None


def test_init_buckets_again_empties_every_bucket():
    allocator = FastBucketAllocator()
    for size in (8, 256, 4096):
        allocator.add_to_bucket(1, size)
    assert allocator._init_buckets() is None
    assert [allocator.remove_from_bucket(size) for size in (8, 256, 4096)] == [None, None, None]
    assert allocator.add_to_bucket(2, 8) is True


def test_bucket_operations_each_hold_the_lock_once(recorded_locks):
    allocator = FastBucketAllocator()
    assert recorded_locks == []
    allocator.add_to_bucket(4, 32)
    allocator.add_to_bucket(1, 40)
    allocator.add_to_bucket(64, 48)
    del recorded_locks[:]
    assert allocator.find_best_fit_bucket(32, 16) == 64  # two put-backs, one section
    assert recorded_locks == ["enter", ("exit", None)]
    del recorded_locks[:]
    allocator.add_to_bucket(1, 20)  # not a bucket size: no lock
    allocator.remove_from_bucket(0)
    allocator.find_best_fit_bucket(5000, 8)
    allocator._init_buckets()
    assert recorded_locks == []
    allocator.remove_from_bucket(8)
    assert recorded_locks == ["enter", ("exit", None)]


@pytest.mark.parametrize("make", [FastBucketAllocator, FastStatsCollector])
def test_construction_reads_threading_when_it_runs(make, monkeypatch):
    monkeypatch.delattr(draskel, "threading")
    with pytest.raises(NameError) as info:
        make()
    assert str(info.value) == "name 'threading' is not defined"


def test_a_failing_lock_changes_nothing(monkeypatch):
    class Failing:
        armed = False

        def __enter__(self):
            if self.armed:
                raise RuntimeError("lock broken")

        def __exit__(self, *exc_info):
            return False

    lock = Failing()
    monkeypatch.setattr(draskel, "threading", FakeThreading(lambda: lock))
    allocator = FastBucketAllocator()
    allocator.add_to_bucket(5, 8)
    lock.armed = True
    with pytest.raises(RuntimeError, match="lock broken"):
        allocator.add_to_bucket(6, 8)
    with pytest.raises(RuntimeError, match="lock broken"):
        allocator.find_best_fit_bucket(8, 8)
    lock.armed = False
    assert [allocator.remove_from_bucket(8), allocator.remove_from_bucket(8)] == [5, None]


def test_the_lock_is_released_with_the_allocator_even_in_a_cycle(monkeypatch):
    class CyclicLock(RecordingLock):
        owner = None

    fake = FakeThreading(lambda: CyclicLock([]))
    monkeypatch.setattr(draskel, "threading", fake)
    allocator = FastBucketAllocator()
    lock = fake.locks[0]
    lock.owner = allocator
    lock_ref = weakref.ref(lock)
    del allocator, lock
    fake.locks.clear()
    gc.collect()
    assert lock_ref() is None


def test_stored_arguments_keep_their_reference_counts(recorded_locks):
    allocator = FastBucketAllocator()
    lock = draskel.threading.locks[0]
    offset = 123456789
    before = (sys.getrefcount(offset), sys.getrefcount(lock))
    for _ in range(1000):
        allocator.add_to_bucket(offset, 64)
        allocator.find_best_fit_bucket(64, 8)
        allocator.add_to_bucket(offset, 64)
        allocator.remove_from_bucket(64)
    assert (sys.getrefcount(offset), sys.getrefcount(lock)) == before


def test_threads_lose_and_duplicate_no_offset():
    allocator = FastBucketAllocator()
    sizes = [8, 16, 64, 256, 264, 1024, 4096]
    per_thread = 3000
    taken = [[] for _ in range(4)]

    def work(index):
        rng = random.Random(index)
        for n in range(per_thread):
            allocator.add_to_bucket(index * per_thread + n, rng.choice(sizes))
            if n % 2:
                offset = allocator.find_best_fit_bucket(rng.choice(sizes), 1)
            else:
                offset = allocator.remove_from_bucket(rng.choice(sizes))
            if offset is not None:
                taken[index].append(offset)

    run_threads(*(functools.partial(work, index) for index in range(4)))
    rest = []
    for size in sizes:
        while (offset := allocator.remove_from_bucket(size)) is not None:
            rest.append(offset)
    everything = [offset for part in taken for offset in part] + rest
    assert sorted(everything) == list(range(4 * per_thread))
