"""korvane.memory.orvelle: FastRedBlackTree against the block indexes a user would otherwise write in Python: on
sortedcontainers.SortedDict (a size to a list of blocks), on a sortedcontainers.SortedList of (size, offset, block)
triples, and on bisect over a sorted list of sizes, with 1,000, 100,000 and 1,000,000 blocks stored.

Block sizes follow a pool's mix: multiples of 16 bytes, log-uniform between 16 B and 1 MiB. Every changing row is a
pair of inverse operations so that each index stays at its size while it is timed: a block inserted and deleted again,
a best-fit removal whose block is inserted back, and the pool workload, where each step allocates the best fit for a
request and frees the block allocated 256 steps earlier.

One row looks up a best fit while another thread allocates and frees through the same index (a best-fit removal
whose block goes back in), as a pool's looking-up threads do beside its allocating one; the peers' indexes, not safe
for threads on their own, take a threading.Lock around each lookup and each allocation step. Its floor is the same
lookup on the same tree with no other thread.
"""
import bisect
import collections
import contextlib
import itertools
import random
import threading

import _peers
from _timing import Candidate, Row, peer

from korvane.memory.lorrit import MemoryBlock
from korvane.memory.orvelle import FastRedBlackTree

SIZES = (1_000, 100_000, 1_000_000)
CONTENDED = 100_000  # the index size of the row with an allocating thread beside the lookups
LIVE = 256  # allocations held by the pool workload before they are freed
CYCLE = 4096  # pre-drawn requests per row


class SortedDictIndex:
    """size -> list of blocks, sizes kept in order by a SortedDict."""

    def __init__(self, pairs):
        by_size = {}
        for size, block in pairs:
            by_size.setdefault(size, []).append(block)
        self._d = _peers.load("sortedcontainers").SortedDict(by_size)
        self._keys = self._d.keys()

    def insert(self, size, block):
        blocks = self._d.get(size)
        if blocks is None:
            self._d[size] = [block]
        else:
            blocks.append(block)
        return True

    def delete(self, size, block):
        blocks = self._d.get(size)
        if blocks is None or block not in blocks:
            return False
        blocks.remove(block)
        if not blocks:
            del self._d[size]
        return True

    def find_best_fit(self, size):
        i = self._d.bisect_left(size)
        if i == len(self._keys):
            return None
        return self._d[self._keys[i]][-1]

    def remove_ge(self, size):
        i = self._d.bisect_left(size)
        if i == len(self._keys):
            return None, None
        key = self._keys[i]
        blocks = self._d[key]
        block = blocks.pop()
        if not blocks:
            del self._d[key]
        return key, block


class SortedListIndex:
    """(size, offset, block) triples in a SortedList: the first triple at or above (size,) is the best fit. The
    offset keeps equal sizes apart, so comparisons never reach the blocks."""

    def __init__(self, pairs):
        self._list = _peers.load("sortedcontainers").SortedList((size, block.offset, block) for size, block in pairs)

    def insert(self, size, block):
        self._list.add((size, block.offset, block))
        return True

    def delete(self, size, block):
        try:
            self._list.remove((size, block.offset, block))
        except ValueError:
            return False
        return True

    def find_best_fit(self, size):
        for _, _, block in self._list.irange((size,)):
            return block
        return None

    def remove_ge(self, size):
        for item in self._list.irange((size,)):
            self._list.remove(item)
            return item[0], item[2]
        return None, None


class BisectIndex:
    """size -> list of blocks in a dict, with the sizes in a sorted list searched by bisect."""

    def __init__(self, pairs):
        self._blocks = {}
        for size, block in pairs:
            self._blocks.setdefault(size, []).append(block)
        self._sizes = sorted(self._blocks)

    def insert(self, size, block):
        blocks = self._blocks.get(size)
        if blocks is None:
            self._blocks[size] = [block]
            bisect.insort(self._sizes, size)
        else:
            blocks.append(block)
        return True

    def delete(self, size, block):
        blocks = self._blocks.get(size)
        if blocks is None or block not in blocks:
            return False
        blocks.remove(block)
        if not blocks:
            del self._blocks[size]
            del self._sizes[bisect.bisect_left(self._sizes, size)]
        return True

    def find_best_fit(self, size):
        i = bisect.bisect_left(self._sizes, size)
        if i == len(self._sizes):
            return None
        return self._blocks[self._sizes[i]][-1]

    def remove_ge(self, size):
        i = bisect.bisect_left(self._sizes, size)
        if i == len(self._sizes):
            return None, None
        key = self._sizes[i]
        blocks = self._blocks[key]
        block = blocks.pop()
        if not blocks:
            del self._blocks[key]
            del self._sizes[i]
        return key, block


class Allocating:
    """Another thread that runs `step` over and over while a candidate is timed; a context manager factory for a
    candidate's `background`."""

    def __init__(self, step):
        self._step = step

    @contextlib.contextmanager
    def __call__(self):
        stop = threading.Event()

        def run():
            while not stop.is_set():
                self._step()

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        try:
            yield
        finally:
            stop.set()
            thread.join()


def contended_lookup(indexes, requests):
    """Candidates of the lookup beside an allocating thread: korvane's tree as it is, the others under a lock."""
    out = []
    for role, name, index in indexes:
        if index is None:
            out.append(peer("sortedcontainers", name + " + lock", ""))
            continue
        mine, theirs = itertools.cycle(requests), itertools.cycle(reversed(requests))
        if role == "korvane":
            def step(t=index, theirs=theirs):
                s, b = t.remove_ge(next(theirs))
                t.insert(s, b)

            out.append(Candidate(role, name, "t.find_best_fit(next(req))", {"t": index, "req": mine, "next": next},
                                 background=Allocating(step)))
            continue
        lock = threading.Lock()

        def locked_step(t=index, theirs=theirs, lock=lock):
            with lock:
                s, b = t.remove_ge(next(theirs))
                t.insert(s, b)

        out.append(Candidate(role, name + " + lock", "with lock: t.find_best_fit(next(req))",
                             {"t": index, "req": mine, "next": next, "lock": lock}, background=Allocating(locked_step)))
    tree = indexes[0][2]
    out.append(Candidate("floor", "the same lookup with no other thread", "t.find_best_fit(next(req))",
                         {"t": tree, "req": itertools.cycle(requests), "next": next}))
    return out


def pool_size(rng):
    """A request or block size: a multiple of 16 bytes, log-uniform between 16 B and 1 MiB."""
    return max(16, int(2 ** rng.uniform(4, 20)) // 16 * 16)


def make_indexes(n, rng):
    pairs = []
    for offset in range(n):
        size = pool_size(rng)
        pairs.append((size, MemoryBlock(offset=offset, size=size)))
    tree = FastRedBlackTree()
    for size, block in pairs:
        tree.insert(size, block)
    have_sorted = _peers.load("sortedcontainers") is not None  # an index of None: the peer is not installed
    return [
        ("korvane", "korvane FastRedBlackTree", tree),
        ("peer", "sortedcontainers SortedDict index", SortedDictIndex(pairs) if have_sorted else None),
        ("peer", "sortedcontainers SortedList index", SortedListIndex(pairs) if have_sorted else None),
        ("python", "Python bisect index", BisectIndex(pairs)),
    ]


def rows_for(n, seed):
    rng = random.Random(seed)
    indexes = make_indexes(n, rng)
    # Requests below the 90th percentile of the sizes always find a block, also with LIVE blocks taken out.
    stored = sorted(pool_size(random.Random(seed + 1)) for _ in range(2000))
    cap = stored[int(len(stored) * 0.9)]
    requests = [min(pool_size(rng), cap) for _ in range(CYCLE)]
    fresh = [(s, MemoryBlock(offset=-1 - i, size=s)) for i, s in enumerate(pool_size(rng) for _ in range(CYCLE))]
    label = f"{n:,} blocks"

    def candidates(stmt, setup="pass"):
        out = []
        for role, name, index in indexes:
            if index is None:
                out.append(peer("sortedcontainers", name, stmt))
                continue
            ns = {"t": index, "req": itertools.cycle(requests), "fresh": itertools.cycle(fresh), "next": next,
                  "collections": collections, "LIVE": LIVE, "holder": []}
            out.append(Candidate(role, name, stmt, ns, setup))
        return out

    # The pool starts each timing run with LIVE blocks allocated, all freed again when the next run sets up.
    pool_setup = ("for _live in holder:\n"
                  "    for _s, _b in _live: t.insert(_s, _b)\n"
                  "holder.clear()\n"
                  "live = collections.deque(t.remove_ge(next(req)) for _ in range(LIVE))\n"
                  "holder.append(live)")
    rows = [
        Row("orvelle", f"insert + delete, {label}",
            candidates("s, b = next(fresh); t.insert(s, b); t.delete(s, b)")),
        Row("orvelle", f"find_best_fit, {label}", candidates("t.find_best_fit(next(req))")),
        Row("orvelle", f"remove_ge + insert back, {label}",
            candidates("s, b = t.remove_ge(next(req)); t.insert(s, b)")),
        Row("orvelle", f"pool: best-fit alloc + free, {label}",
            candidates("live.append(t.remove_ge(next(req))); s, b = live.popleft(); t.insert(s, b)",
                       setup=pool_setup),
            note="each step: remove_ge for a request, insert of the block taken LIVE steps earlier"),
    ]
    if n == CONTENDED:
        rows.append(Row("orvelle", f"find_best_fit beside an allocating thread, {label}",
                        contended_lookup(indexes, requests),
                        note="another thread: remove_ge and insert back, over and over; the peers under a lock"))
    return rows


def rows():
    out = []
    for i, n in enumerate(SIZES):
        out.extend(rows_for(n, seed=1000 + i))
    return out
