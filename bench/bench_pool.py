"""A memory pool on korvane's native parts against the same pool on sortedcontainers: allocations and frees of a
pool's size mix in one thread and in threads sharing the pool, and the memory that an index of a million free blocks
takes.

korvane's pool keeps free blocks of up to 4096 bytes in a FastBucketAllocator's size classes and larger ones in a
FastRedBlackTree; an allocation takes the best fit from the size classes and falls back to the tree. Each step is one
call of a native object that takes its own lock, so threads share the pool as it is. The alternatives keep every free
block in one sorted index (sortedcontainers SortedDict or SortedList, or bisect over a sorted list of sizes) and take
a threading.Lock around each step, as a pool shared by threads must. Block and request sizes follow the pool mix of
bench_orvelle: multiples of 16 bytes, log-uniform between 16 B and 1 MiB.
"""
import bisect
import collections
import itertools
import random
import threading

import _peers
from _timing import Candidate, MemoryRow, Row, ThreadRow, peer
from bench_orvelle import pool_size

from korvane.memory.draskel import FastBucketAllocator
from korvane.memory.lorrit import MemoryBlock
from korvane.memory.orvelle import FastRedBlackTree

SMALL_MAX = 4096  # the largest size class of a default FastBucketAllocator
ALIGNMENT = 16
LIVE = 256  # blocks allocated and not yet freed while a pool is timed
CYCLE = 4096  # pre-drawn requests per pool
STORED = 1_000_000  # blocks in the index whose memory is measured


class KorvanePool:
    """Size classes for small blocks, the block tree for large ones; no lock of its own."""

    def __init__(self, blocks):
        self._blocks = {block.offset: block for block in blocks}
        self._buckets = FastBucketAllocator()
        self._tree = FastRedBlackTree()
        for block in blocks:
            self.free(block)

    def allocate(self, size):
        if size <= SMALL_MAX:
            offset = self._buckets.find_best_fit_bucket(size, ALIGNMENT)
            if offset is not None:
                return self._blocks[offset]
        return self._tree.remove_ge(size)[1]

    def free(self, block):
        if block.size <= SMALL_MAX:
            self._buckets.add_to_bucket(block.offset, block.size)
        else:
            self._tree.insert(block.size, block)


class SortedDictPool:
    """size -> list of free blocks in a SortedDict, one lock around each step."""

    def __init__(self, blocks):
        by_size = {}
        for block in blocks:
            by_size.setdefault(block.size, []).append(block)
        self._free = _peers.load("sortedcontainers").SortedDict(by_size)
        self._sizes = self._free.keys()
        self._lock = threading.Lock()

    def allocate(self, size):
        with self._lock:
            i = self._free.bisect_left(size)
            if i == len(self._sizes):
                return None
            key = self._sizes[i]
            blocks = self._free[key]
            block = blocks.pop()
            if not blocks:
                del self._free[key]
            return block

    def free(self, block):
        with self._lock:
            blocks = self._free.get(block.size)
            if blocks is None:
                self._free[block.size] = [block]
            else:
                blocks.append(block)


class SortedListPool:
    """(size, offset, block) triples of the free blocks in a SortedList, one lock around each step; the offset keeps
    equal sizes apart, so comparisons never reach the blocks."""

    def __init__(self, blocks):
        self._free = _peers.load("sortedcontainers").SortedList((b.size, b.offset, b) for b in blocks)
        self._lock = threading.Lock()

    def allocate(self, size):
        with self._lock:
            i = self._free.bisect_left((size,))
            if i == len(self._free):
                return None
            return self._free.pop(i)[2]

    def free(self, block):
        with self._lock:
            self._free.add((block.size, block.offset, block))


class BisectPool:
    """size -> list of free blocks in a dict, the sizes in a sorted list searched by bisect, one lock around each
    step."""

    def __init__(self, blocks):
        self._free = {}
        for block in blocks:
            self._free.setdefault(block.size, []).append(block)
        self._sizes = sorted(self._free)
        self._lock = threading.Lock()

    def allocate(self, size):
        with self._lock:
            i = bisect.bisect_left(self._sizes, size)
            if i == len(self._sizes):
                return None
            key = self._sizes[i]
            blocks = self._free[key]
            block = blocks.pop()
            if not blocks:
                del self._free[key]
                del self._sizes[i]
            return block

    def free(self, block):
        with self._lock:
            blocks = self._free.get(block.size)
            if blocks is None:
                self._free[block.size] = [block]
                bisect.insort(self._sizes, block.size)
            else:
                blocks.append(block)


POOLS = (
    ("korvane", "korvane FastBucketAllocator + FastRedBlackTree", KorvanePool),
    ("peer", "sortedcontainers SortedDict pool + threading.Lock", SortedDictPool),
    ("peer", "sortedcontainers SortedList pool + threading.Lock", SortedListPool),
    ("python", "Python bisect pool + threading.Lock", BisectPool),
)

# Each step allocates the best fit for the next request and frees the block allocated LIVE steps earlier (in threads:
# LIVE steps of any thread earlier), so that the pool stays at its size while it is timed.
STEP = "live.append(pool.allocate(next(req))); pool.free(live.popleft())"


def pool_candidates(n, seed, pools=POOLS):
    """A candidate per pool, each pool holding the same n blocks with LIVE of them allocated."""
    rng = random.Random(seed)
    blocks = [MemoryBlock(offset=i, size=pool_size(rng)) for i in range(n)]
    # Requests up to the 90th percentile of the sizes always find a block, also with LIVE blocks and a request per
    # thread taken out.
    cap = sorted(b.size for b in blocks)[int(n * 0.9)]
    requests = [min(pool_size(rng), cap) for _ in range(CYCLE)]
    out = []
    for role, label, make in pools:
        if role == "peer" and _peers.load("sortedcontainers") is None:
            out.append(peer("sortedcontainers", label, STEP))
            continue
        pool = make(blocks)
        req = itertools.cycle(requests)
        live = collections.deque(pool.allocate(next(req)) for _ in range(LIVE))
        out.append(Candidate(role, label, STEP, {"pool": pool, "req": req, "live": live, "next": next}))
    return out


def rows():
    return [
        Row("pool", f"allocate + free, {n:,} blocks", pool_candidates(n, seed=1900 + i),
            note=f"each step: allocate the best fit for a request, free the block allocated {LIVE} steps earlier")
        for i, n in enumerate((1_000, 100_000))
    ]


THREAD_REASON = ("every pool runs under the GIL, so its threads take turns: korvane's pool has no lock of its own "
                 "(each native object locks inside one call, and the tree lets the GIL go only while it searches or "
                 "counts an insertion); a pool under one threading.Lock can lose the GIL while it holds its lock, and "
                 "the threads that then find the lock taken wait")


def thread_rows():
    # The SortedList pool, several times slower than the others in one thread, is left out here.
    pools = [p for p in POOLS if p[2] is not SortedListPool]
    return [ThreadRow("pool", "allocate + free, 100,000 blocks", pool_candidates(100_000, 1901, pools),
                      reason=THREAD_REASON)]


# ---------------------------------------------------------------------------------------------------------------
# Memory of an index of a million free blocks, each built in a fresh interpreter (see _timing.measure_memory)

MEMORY_SETUP = f"""\
import random
from bench_orvelle import pool_size
from korvane.memory.lorrit import MemoryBlock
_rng = random.Random(1902)
pairs = [(s, MemoryBlock(offset=i, size=s)) for i, s in enumerate(pool_size(_rng) for _ in range({STORED}))]
"""

BUILD_TREE = """\
index = FastRedBlackTree()
for s, b in pairs:
    index.insert(s, b)
del s, b
"""
BUILD_SORTED_DICT = """\
by_size = {}
for s, b in pairs:
    by_size.setdefault(s, []).append(b)
index = SortedDict(by_size)
del by_size, s, b
"""
BUILD_SORTED_LIST = "index = SortedList((s, b.offset, b) for s, b in pairs)"
BUILD_LIST = "index = [b for _, b in pairs]"


def memory_rows():
    def candidate(role, label, build, imports=""):
        if role == "peer" and _peers.load("sortedcontainers") is None:
            return peer("sortedcontainers", label, build)
        # What the build needs is imported beforehand, so that the measure holds the structure alone.
        return Candidate(role, label, build, setup=MEMORY_SETUP + imports)

    return [MemoryRow("pool", f"index of {STORED:,} free blocks", [
        candidate("korvane", "korvane FastRedBlackTree", BUILD_TREE,
                  "from korvane.memory.orvelle import FastRedBlackTree"),
        candidate("peer", "sortedcontainers SortedDict, size -> list of blocks", BUILD_SORTED_DICT,
                  "from sortedcontainers import SortedDict"),
        candidate("peer", "sortedcontainers SortedList of (size, offset, block)", BUILD_SORTED_LIST,
                  "from sortedcontainers import SortedList"),
        candidate("floor", "a list of the blocks, one reference each", BUILD_LIST),
    ], items=STORED, note="the blocks themselves exist before the index is built and are not counted")]
