"""Realistic concurrent workloads, each a few threads sharing the native objects for a bounded number of operations,
and the invariants that must hold when they are done: a memory pool that allocates and frees through the block tree
and the bucket allocator while other threads look blocks up (no block lost or handed out twice, no lookup that misses
a block that stays stored, counters that agree with the operations done); allocation statistics recorded while
snapshots are taken; counter aggregation beside readers of its figures.

Every workload has a wall-clock cap: threads that have not finished by then are told to stop and the test fails
saying so, it never hangs."""
import collections
import math
import os
import random
import re
import sys
import threading
import time

import pytest
from support import switch_interval

from korvane.memory.draskel import FastBucketAllocator, FastStatsCollector
from korvane.memory.lorrit import MemoryBlock
from korvane.memory.orvelle import FastRedBlackTree
from korvane.memory.tessin import LockFreeStatistics
from korvane.monitoring.hoskett import CounterAggregator

# Sanitizer builds and debug interpreters run the same code several times slower: they do a quarter of the work.
SLOW = hasattr(sys, "gettotalrefcount") or "libasan" in os.environ.get("LD_PRELOAD", "")
SCALE = 4 if SLOW else 1
WALL = 60.0  # seconds a workload may take before it fails

SMALL_MAX = 4096  # the largest size class of a default FastBucketAllocator
SIZE_CLASSES = range(8, SMALL_MAX + 1, 8)
ALIGNMENT = 16
LIVE = 24  # blocks a pool thread holds; it frees its oldest when it holds more
MiB = 1 << 20


def pool_size(rng):
    """A request or block size as a pool sees them: a multiple of 16 bytes, log-uniform between 16 B and 1 MiB."""
    return max(16, int(2 ** rng.uniform(4, 20)) // 16 * 16)


class TimedOut(AssertionError):
    pass


def run_workload(bounded, background=(), interval=1e-5, wall=WALL):
    """Runs each target in its own thread, all released together, switching between threads every `interval` seconds.
    A target is called with `stop`, a threading.Event: the `bounded` targets do a fixed amount of work (and end early
    once `stop` is set), the `background` targets loop until `stop` is set, which happens when every bounded target
    has returned. Fails with TimedOut when the bounded targets are not done within `wall` seconds, and re-raises the
    first exception of a thread."""
    stop = threading.Event()
    everyone = [*bounded, *background]
    barrier = threading.Barrier(len(everyone))
    failures = []

    def run(target):
        try:
            barrier.wait(timeout=wall)
            target(stop)
        except BaseException as error:  # handed to the caller's thread
            failures.append(error)
            stop.set()

    deadline = time.monotonic() + wall
    with switch_interval(interval):
        threads = [threading.Thread(target=run, args=(target,), daemon=True) for target in everyone]
        for thread in threads:
            thread.start()
        for thread in threads[:len(bounded)]:
            thread.join(max(0.0, deadline - time.monotonic()))
        late = [t.name for t in threads[:len(bounded)] if t.is_alive()]
        stop.set()
        for thread in threads:
            thread.join(10.0)
        stuck = [t.name for t in threads if t.is_alive()]
    if late:
        raise TimedOut(f"the workload did not finish within {wall:.0f} s: {len(late)} of {len(bounded)} threads with "
                       f"a bounded amount of work were still running" +
                       (f", and {len(stuck)} threads did not stop when told to" if stuck else ""))
    assert not stuck, f"{len(stuck)} threads did not stop when told to"
    if failures:
        raise failures[0]


# ---------------------------------------------------------------------------------------------------------------
# A memory pool on the block tree and the bucket allocator


class Pool:
    """A memory pool built from the native parts the way the package's pools use them: free blocks of up to SMALL_MAX
    bytes wait in a FastBucketAllocator (by offset, in their size class), larger ones in a FastRedBlackTree; an
    allocation takes the best fit from the size classes and falls back to the tree. Every allocation and release is
    counted in a FastStatsCollector and a LockFreeStatistics. It has no lock of its own: each step is one call of a
    native object that is safe to share between threads."""

    def __init__(self, blocks):
        self.blocks = {block.offset: block for block in blocks}  # never changes: readers look blocks up in it
        self.buckets = FastBucketAllocator()
        self.tree = FastRedBlackTree()
        self.collector = FastStatsCollector()
        self.statistics = LockFreeStatistics()
        for block in blocks:
            self._put(block)

    def _put(self, block):
        if block.size <= SMALL_MAX:
            if not self.buckets.add_to_bucket(block.offset, block.size):
                raise AssertionError(f"the size classes refused {block}")
        else:
            self.tree.insert(block.size, block)

    def _record(self, size, block, bucketed):
        padding = block.size - size
        self.collector.py_record_allocation(size, padding, bucketed)
        self.statistics.record_allocation(block.size, bucketed, padding)

    def allocate(self, size):
        """(block, whether it came from a size class) for a request of `size` bytes; (None, False) if none fits."""
        if size <= SMALL_MAX:
            offset = self.buckets.find_best_fit_bucket(size, ALIGNMENT)
            if offset is not None:
                block = self.blocks[offset]
                self._record(size, block, True)
                return block, True
        _, block = self.tree.remove_ge(size)
        if block is not None:
            self._record(size, block, False)
        return block, False

    def reclaim(self, block):
        """Takes one particular free block of the tree back (as a pool does to merge it with a neighbour): True when
        it was still free and is now the caller's."""
        if not self.tree.delete(block.size, block):
            return False
        self._record(block.size, block, False)
        return True

    def free(self, block):
        self._put(block)
        self.collector.py_record_deallocation()
        self.statistics.record_deallocation(block.size)


def make_pool(rng, count, spares, reserve_size):
    """A pool of `count` blocks of mixed sizes, `spares` blocks of 1 MiB, so that every request finds a block while
    fewer than `spares` are taken, and one block of `reserve_size`, larger than any request: never handed out."""
    sizes = [pool_size(rng) for _ in range(count)] + [MiB] * spares + [reserve_size]
    rng.shuffle(sizes)
    blocks, offset = [], 0
    for size in sizes:
        blocks.append(MemoryBlock(offset=offset, size=size))
        offset += size
    assert offset < 2**31  # the bucket allocator keeps offsets as signed 32-bit integers
    reserve = next(b for b in blocks if b.size == reserve_size)
    return Pool(blocks), reserve


class PoolThread:
    """One thread of the pool workload: `ops` allocations of pool sizes, each kept until LIVE newer ones are held;
    now and then it takes back a large block it freed itself, if no other thread has taken it meanwhile. Every block
    it gets must be the pool's own, fit the request and be held by no other thread (`owners`: offset -> thread)."""

    def __init__(self, pool, owners, problems, seed, ops):
        self.pool, self.owners, self.problems, self.seed, self.ops = pool, owners, problems, seed, ops
        self.allocations = self.bucketed = self.from_tree = self.reclaimed = self.padding = 0
        self.live_bytes_peak = 0

    def take(self, block, size):
        holder = self.owners.setdefault(block.offset, self)
        if holder is not self:
            self.problems.append(("handed out twice", block, self.seed, holder.seed))
        if self.pool.blocks.get(block.offset) is not block or block.size < size:
            self.problems.append(("not the pool's block, or too small", size, block))
        self.allocations += 1
        self.padding += block.size - size

    def give_back(self, block):
        self.owners.pop(block.offset, None)  # before it is free again: another thread may take it at once
        self.pool.free(block)

    def __call__(self, stop):
        rng = random.Random(self.seed)
        live = collections.deque()
        last_freed = None
        for _ in range(self.ops):
            if stop.is_set():
                break
            if last_freed is not None and rng.random() < 0.1 and self.pool.reclaim(last_freed):
                block, size = last_freed, last_freed.size
                self.reclaimed += 1
            else:
                size = pool_size(rng)
                block, bucketed = self.pool.allocate(size)
                if block is None:
                    self.problems.append(("nothing fits", size))
                    continue
                self.bucketed += bucketed
                self.from_tree += not bucketed
            last_freed = None
            self.take(block, size)
            live.append(block)
            self.live_bytes_peak = max(self.live_bytes_peak, sum(b.size for b in live))
            if len(live) > LIVE:
                old = live.popleft()
                self.give_back(old)
                if old.size > SMALL_MAX:
                    last_freed = old
        while live:
            self.give_back(live.popleft())


class TreeReader:
    """Looks blocks up in the pool's tree while the pool works: the best fit for a pool size, and the reserve block,
    which stays stored all along, by best fit and by exact size. A lookup that finds nothing misses: the reserve
    is always there, and is the best fit for any request above 1 MiB."""

    def __init__(self, pool, reserve, problems, seed):
        self.pool, self.reserve, self.problems, self.seed = pool, reserve, problems, seed
        self.lookups = self.misses = 0

    def __call__(self, stop):
        rng = random.Random(self.seed)
        tree, reserve = self.pool.tree, self.reserve
        while not stop.is_set():
            size = pool_size(rng)
            found = tree.find_best_fit(size)
            if found is None:
                self.misses += 1
            elif found.size < size or self.pool.blocks.get(found.offset) is not found:
                self.problems.append(("find_best_fit", size, found))
            found = tree.find_best_fit(MiB + 1)
            if found is None:
                self.misses += 1
            elif found is not reserve:
                self.problems.append(("find_best_fit above 1 MiB", found))
            found = tree.find_all_exact(reserve.size)
            if found == []:
                self.misses += 1
            elif len(found) != 1 or found[0] is not reserve:
                self.problems.append(("find_all_exact of the reserve", found))
            self.lookups += 3


def free_blocks(pool):
    """The free blocks that the tree holds and the offsets that the size classes hold, taken out of the buckets."""
    in_tree = [b for size in pool.tree.get_size_distribution() for b in pool.tree.find_all_exact(size)]
    in_buckets = []
    for size in SIZE_CLASSES:
        while (offset := pool.buckets.remove_from_bucket(size)) is not None:
            in_buckets.append(offset)
    return in_tree, in_buckets


@pytest.mark.parametrize("workers, readers", [(4, 2), (2, 1)])
def test_pool_threads_lose_no_block_and_hand_none_out_twice(workers, readers):
    rng = random.Random(19)
    spares = workers * (LIVE + 1) + 1
    pool, reserve = make_pool(rng, count=600, spares=spares, reserve_size=2 * MiB)
    large = sum(1 for b in pool.blocks.values() if b.size > SMALL_MAX)
    owners, problems = {}, []
    threads = [PoolThread(pool, owners, problems, seed=100 + i, ops=5000 // SCALE) for i in range(workers)]
    lookers = [TreeReader(pool, reserve, problems, seed=200 + i) for i in range(readers)]
    run_workload(threads, lookers)

    assert problems == []
    assert owners == {}
    allocations = sum(t.allocations for t in threads)
    assert allocations == workers * (5000 // SCALE)
    bucketed = sum(t.bucketed for t in threads)
    from_tree = sum(t.from_tree + t.reclaimed for t in threads)
    padding = sum(t.padding for t in threads)
    assert bucketed and sum(t.from_tree for t in threads) and sum(t.reclaimed for t in threads)  # every path ran
    lookups = sum(r.lookups for r in lookers)
    misses = sum(r.misses for r in lookers)
    assert lookups

    # The tree's counters agree with the operations done: each block taken from it by remove_ge or delete came back
    # with an insert; the readers' lookups that found what they looked for were counted.
    stats = pool.tree.get_stats()
    assert stats["total_deletions"] == from_tree
    assert stats["total_insertions"] == large + from_tree
    assert stats["total_blocks"] == stats["node_count"] == len(pool.tree) == large
    assert stats["total_searches"] == lookups - misses
    assert pool.collector.get_stats() == {
        "total_allocations": allocations, "total_deallocations": allocations, "bucketed_allocations": bucketed,
        "fallback_allocations": allocations - bucketed,
        "bucketed_allocation_ratio": f"{bucketed / allocations * 100:.1f}%", "alignment_padding_bytes": padding}
    snap = pool.statistics.get_snapshot()
    assert (snap["total_allocations"], snap["total_deallocations"], snap["current_allocations"],
            snap["bytes_allocated"], snap["bucketed_allocations"], snap["fallback_allocations"],
            snap["alignment_padding_bytes"]) == (allocations, allocations, 0, 0, bucketed, allocations - bucketed,
                                                 padding)
    # A thread that records its allocation holds LIVE + 1 blocks, and no thread ever more.
    assert LIVE + 1 <= snap["peak_allocations"] <= workers * (LIVE + 1)
    peaks = [t.live_bytes_peak for t in threads]
    assert max(peaks) <= snap["peak_bytes_allocated"] <= sum(peaks)

    # Nothing lost, nothing twice: every block is free again, in the tree (the very object) or in its size class.
    in_tree, in_buckets = free_blocks(pool)
    assert all(pool.blocks[b.offset] is b and b.size > SMALL_MAX for b in in_tree)
    assert all(pool.blocks[offset].size <= SMALL_MAX for offset in in_buckets)
    assert sorted([b.offset for b in in_tree] + in_buckets) == sorted(pool.blocks)

    assert misses == 0, f"{misses} of {lookups} lookups found nothing, with blocks to find stored all along"


# ---------------------------------------------------------------------------------------------------------------
# Lookups beside a writer that stores and removes another block over and over


MISS_LIMIT = 50  # a reader stops at this many misses: one is a failure already, and each costs 100 back-offs


@pytest.mark.parametrize("interval", [1e-5, 0.005], ids=["switch-10us", "switch-5ms"])
@pytest.mark.parametrize("removal", ["remove_ge", "delete"])
def test_lookups_never_miss_a_block_stored_all_along(removal, interval):
    """One thread stores a 64-byte block and removes it again (remove_ge or delete), over and over; a block of
    1 MiB stays stored all along. Readers looking for the big block by best fit and by exact size must find it every
    time, however the interpreter switches between the threads: a small interval switches at any moment, the
    interpreter's default mostly where a thread lets the interpreter lock go."""
    lookups_each, readers = 2000, 2
    t = FastRedBlackTree()
    big = MemoryBlock(offset=0, size=MiB)
    small = MemoryBlock(offset=MiB, size=64)
    t.insert(MiB, big)
    cycles = [0]
    problems = []

    def churn(stop):
        while not stop.is_set():
            t.insert(64, small)
            if removal == "remove_ge":
                got = t.remove_ge(64)
                if got != (64, small):
                    problems.append(("remove_ge", got))
            elif not t.delete(64, small):
                problems.append(("delete", small))
            cycles[0] += 1

    class Reader:
        def __init__(self):
            self.lookups = self.best_fit_misses = self.exact_misses = self.writes_meanwhile = 0

        def __call__(self, stop):
            while cycles[0] == 0 and not stop.is_set():
                time.sleep(0.0001)
            first = last = cycles[0]
            for i in range(lookups_each):
                if stop.is_set() or self.best_fit_misses + self.exact_misses >= MISS_LIMIT:
                    break
                if i % 50 == 49:
                    while cycles[0] == last and not stop.is_set():
                        time.sleep(0.0001)  # the writer has not run for a while: wait until it has
                    last = cycles[0]
                found = t.find_best_fit(4096)
                if found is None:
                    self.best_fit_misses += 1
                elif found is not big:
                    problems.append(("find_best_fit", found))
                found = t.find_all_exact(MiB)
                if found == []:
                    self.exact_misses += 1
                elif len(found) != 1 or found[0] is not big:
                    problems.append(("find_all_exact", found))
                self.lookups += 1
            self.writes_meanwhile = cycles[0] - first

    lookers = [Reader() for _ in range(readers)]
    run_workload(lookers, [churn], interval=interval)

    assert problems == []
    assert all(r.writes_meanwhile > 0 for r in lookers)  # the writer ran while each reader looked
    assert t.get_size_distribution() == {MiB: 1}
    assert len(t) == 1
    misses = [(r.best_fit_misses, r.exact_misses, r.lookups) for r in lookers]
    assert all(b == e == 0 for b, e, _ in misses), "misses (find_best_fit, find_all_exact, of lookups) per reader: " + \
        ", ".join(f"{b} and {e} of {n}" for b, e, n in misses)
    assert all(r.lookups == lookups_each for r in lookers)


# ---------------------------------------------------------------------------------------------------------------
# Allocation statistics recorded while snapshots are taken


SNAPSHOT_KEYS = ["total_allocations", "total_deallocations", "current_allocations", "bytes_allocated",
                 "bytes_reserved", "peak_allocations", "peak_bytes_allocated", "bucketed_allocations",
                 "fallback_allocations", "bucketed_allocation_ratio", "alignment_padding_bytes",
                 "average_allocation_time_ns", "average_deallocation_time_ns", "allocation_mode"]
GROWING = ["total_allocations", "total_deallocations", "peak_allocations", "peak_bytes_allocated",
           "bucketed_allocations", "fallback_allocations", "alignment_padding_bytes"]


class Recorder:
    """A thread that records the allocations and releases of a pool thread: `ops` allocations of pool sizes, each
    released once LIVE newer ones are held, with padding and times; `old_form` uses py_record_allocation and
    py_record_deallocation, which count only totals, live allocations and bytes in the public counters."""

    def __init__(self, stats, seed, ops, old_form=False):
        self.stats, self.seed, self.ops, self.old_form = stats, seed, ops, old_form
        self.allocations = self.bucketed = self.padding = self.alloc_ns = self.free_ns = 0
        self.live_bytes_peak = 0

    def release(self, size, rng):
        time_ns = rng.randrange(0, 1000)
        if self.old_form:
            self.stats.py_record_deallocation(size, time_ns)
        else:
            self.stats.record_deallocation(size, time_ns)
            self.free_ns += time_ns

    def __call__(self, stop):
        rng = random.Random(self.seed)
        live = collections.deque()
        for _ in range(self.ops):
            if stop.is_set():
                break
            size = pool_size(rng)
            bucketed = size <= SMALL_MAX
            padding = rng.choice((0, 0, 8, 24))
            time_ns = rng.randrange(0, 2000)
            if self.old_form:
                self.stats.py_record_allocation(size, bucketed, padding, time_ns)
            else:
                self.stats.record_allocation(size, bucketed, padding, time_ns)
                self.bucketed += bucketed
                self.padding += padding
                self.alloc_ns += time_ns
            self.allocations += 1
            live.append(size)
            self.live_bytes_peak = max(self.live_bytes_peak, sum(live))
            if len(live) > LIVE:
                self.release(live.popleft(), rng)
        while live:
            self.release(live.popleft(), rng)


def test_statistics_recorded_by_threads_while_snapshots_are_taken():
    stats = LockFreeStatistics()
    ops = 5000 // SCALE
    recorders = [Recorder(stats, seed=300 + i, ops=ops) for i in range(3)] + [
        Recorder(stats, seed=399, ops=ops, old_form=True)]
    snapshots = []

    def snapshot_taker(stop):
        while not stop.is_set():
            snapshots.append(stats.get_snapshot())

    run_workload(recorders, [snapshot_taker])

    total = sum(r.allocations for r in recorders)
    assert total == 4 * ops
    new_form = recorders[:3]
    bucketed = sum(r.bucketed for r in new_form)
    alloc_ns, free_ns = sum(r.alloc_ns for r in new_form), sum(r.free_ns for r in new_form)
    final = stats.get_snapshot()
    peak_allocations, peak_bytes = final.pop("peak_allocations"), final.pop("peak_bytes_allocated")
    assert final == {
        "total_allocations": total, "total_deallocations": total, "current_allocations": 0, "bytes_allocated": 0,
        "bytes_reserved": 0, "bucketed_allocations": bucketed, "fallback_allocations": 3 * ops - bucketed,
        "bucketed_allocation_ratio": f"{bucketed / total * 100:.1f}%",
        "alignment_padding_bytes": sum(r.padding for r in new_form), "average_allocation_time_ns": alloc_ns / total,
        "average_deallocation_time_ns": free_ns / total, "allocation_mode": "lock-free C11 atomics"}
    assert stats.total_allocation_time_ns.load() == alloc_ns
    # Each thread's own share of the live figures is never below 0, and the peaks are raised by record_allocation
    # alone: at least what one such thread held at once, at most what all threads held together.
    live_most = len(recorders) * (LIVE + 1)
    bytes_most = sum(r.live_bytes_peak for r in recorders)
    assert LIVE + 1 <= peak_allocations <= live_most
    assert max(r.live_bytes_peak for r in new_form) <= peak_bytes <= bytes_most

    assert len(snapshots) > 1
    previous = None
    for snap in snapshots:
        assert list(snap) == SNAPSHOT_KEYS
        assert snap["allocation_mode"] == "lock-free C11 atomics"
        assert 0 <= snap["current_allocations"] <= live_most, snap
        assert 0 <= snap["bytes_allocated"] <= bytes_most, snap
        assert snap["peak_allocations"] <= live_most and snap["peak_bytes_allocated"] <= bytes_most, snap
        assert snap["bytes_reserved"] == 0
        assert re.fullmatch(r"\d+\.\d%", snap["bucketed_allocation_ratio"]), snap
        assert snap["average_allocation_time_ns"] >= 0.0 and snap["average_deallocation_time_ns"] >= 0.0, snap
        if previous is not None:
            assert all(snap[key] >= previous[key] for key in GROWING), (previous, snap)
        previous = snap


def test_collector_counts_from_threads_while_snapshots_are_taken():
    collector = FastStatsCollector()
    ops = 5000 // SCALE
    tallies = []

    def recorder(seed):
        def record(stop):
            rng = random.Random(seed)
            live = bucketed = 0
            for _ in range(ops):
                if stop.is_set():
                    break
                size = pool_size(rng)
                # A size-class block wastes 8 bytes of padding here, a tree block none: the padding total tells
                # in every snapshot how many bucketed allocations it counts.
                collector.py_record_allocation(size, 8 if size <= SMALL_MAX else 0, size <= SMALL_MAX)
                bucketed += size <= SMALL_MAX
                live += 1
                if live > LIVE:
                    collector.py_record_deallocation()
                    live -= 1
            for _ in range(live):
                collector.py_record_deallocation()
            tallies.append(bucketed)
        return record

    snapshots = []

    def snapshot_taker(stop):
        while not stop.is_set():
            snapshots.append(collector.get_stats())

    run_workload([recorder(400 + i) for i in range(4)], [snapshot_taker])

    total, bucketed = 4 * ops, sum(tallies)
    assert collector.get_stats() == {
        "total_allocations": total, "total_deallocations": total, "bucketed_allocations": bucketed,
        "fallback_allocations": total - bucketed, "bucketed_allocation_ratio": f"{bucketed / total * 100:.1f}%",
        "alignment_padding_bytes": 8 * bucketed}
    assert len(snapshots) > 1
    previous = None
    for snap in snapshots:
        # One snapshot is one moment: its figures agree with each other exactly.
        allocations, releases = snap["total_allocations"], snap["total_deallocations"]
        assert snap["bucketed_allocations"] + snap["fallback_allocations"] == allocations, snap
        assert snap["alignment_padding_bytes"] == 8 * snap["bucketed_allocations"], snap
        assert allocations - 4 * (LIVE + 1) <= releases <= allocations, snap
        ratio = snap["bucketed_allocations"] / allocations * 100 if allocations else 0
        assert snap["bucketed_allocation_ratio"] == f"{ratio:.1f}%", snap
        if previous is not None:
            assert all(snap[k] >= previous[k] for k in previous if k != "bucketed_allocation_ratio"), (previous, snap)
        previous = snap


# ---------------------------------------------------------------------------------------------------------------
# Counter aggregation beside readers


STAT_KEYS = ["count", "mean", "variance", "std", "min", "max"]


def sample(rng):
    """A telemetry value that a double holds exactly, as do its square and any sum of a few thousand of either."""
    return rng.randrange(0, 201) / 2


def test_aggregator_updates_beside_readers_of_its_figures():
    """Each of three updating threads owns one counter and feeds all of them a shared one; readers take get_stats of
    every counter and get_all_stats over and over. A reported dict is one moment of its counter: for an owned
    counter, exactly the figures after the first `count` samples of its thread."""
    agg = CounterAggregator(8)
    updaters, ops, shared = 3, 3000 // SCALE, 7
    streams = []  # per updater: the samples of its own counter, in order
    for i in range(updaters):
        rng = random.Random(500 + i)
        streams.append([sample(rng) for _ in range(ops)])
    # The figures of each owned counter after its first n samples, n = 0 .. ops.
    prefixes = []
    for values in streams:
        sums, squares, lows, highs = [0.0], [0.0], [math.inf], [-math.inf]
        for v in values:
            sums.append(sums[-1] + v)
            squares.append(squares[-1] + v * v)
            lows.append(min(lows[-1], v))
            highs.append(max(highs[-1], v))
        prefixes.append((sums, squares, lows, highs))

    def updater(i):
        def update(stop):
            for v in streams[i]:
                if stop.is_set():
                    break
                agg.update(i, v)
                agg.update(shared, v)
        return update

    problems = []

    def check(cid, stats, last_counts):
        if list(stats) != STAT_KEYS:
            problems.append(("keys", cid, stats))
            return
        n = stats["count"]
        if n < last_counts.get(cid, 0):
            problems.append(("count went down", cid, last_counts[cid], stats))
        last_counts[cid] = n
        if n == 0:
            if stats != {"count": 0, "mean": 0.0, "variance": 0.0, "std": 0.0, "min": math.inf, "max": -math.inf}:
                problems.append(("empty", cid, stats))
            return
        if not (stats["min"] <= stats["mean"] <= stats["max"]) or stats["variance"] < 0:
            problems.append(("implausible", cid, stats))
        if type(stats["std"]) is not float or not math.isclose(stats["std"] ** 2, stats["variance"], rel_tol=1e-9,
                                                               abs_tol=1e-9):
            problems.append(("std", cid, stats))
        if cid < updaters:
            sums, squares, lows, highs = prefixes[cid]
            mean = sums[n] / n
            if (stats["mean"], stats["min"], stats["max"]) != (mean, lows[n], highs[n]) or not math.isclose(
                    stats["variance"], squares[n] / n - mean * mean, rel_tol=1e-9, abs_tol=1e-9):
                problems.append(("not the figures after the first samples", cid, n, stats))

    readings = collections.Counter()

    def single_reader(stop):
        counts = {}
        while not stop.is_set():
            for cid in (*range(updaters), shared):
                check(cid, agg.get_stats(cid), counts)
                readings["get_stats"] += 1

    def all_reader(stop):
        counts = {}
        while not stop.is_set():
            listed = agg.get_all_stats()
            ids = [cid for cid, _ in listed]
            if ids != sorted(set(ids)) or not set(counts) <= set(ids) or not set(ids) <= {*range(updaters), shared}:
                problems.append(("get_all_stats ids", ids, sorted(counts)))
            for cid, stats in listed:
                if stats["count"] == 0:
                    problems.append(("listed without samples", cid, stats))
                check(cid, stats, counts)
            readings["get_all_stats"] += 1

    run_workload([updater(i) for i in range(updaters)], [single_reader, all_reader])

    assert problems == []
    assert readings["get_stats"] and readings["get_all_stats"]
    everything = [v for values in streams for v in values]
    for cid, values in [*enumerate(streams), (shared, everything)]:
        stats = agg.get_stats(cid)
        mean = sum(values) / len(values)
        assert (stats["count"], stats["mean"], stats["min"], stats["max"]) == (
            len(values), mean, min(values), max(values))
        assert math.isclose(stats["variance"], sum(v * v for v in values) / len(values) - mean * mean,
                            rel_tol=1e-9, abs_tol=1e-9)
    assert [cid for cid, _ in agg.get_all_stats()] == [*range(updaters), shared]
