"""Side-by-side timing of one operation in several implementations.

Each candidate is a statement timed with `timeit` in a compiled loop (no Python-level call per iteration besides the
statement itself), repeated several rounds; the best round counts. All candidates of a row are timed in the same
run, interleaved round by round, so that machine noise hits them alike.

A cold row runs each candidate's statement once in a fresh interpreter instead, many times over, and takes the
median. A thread row runs each candidate's statement in 1, 2, 4 and 8 threads at once, all on the same objects. A
memory row builds each candidate's structure in fresh interpreters and measures what it takes.
"""
from __future__ import annotations

import contextlib
import itertools
import pathlib
import statistics
import subprocess
import sys
import threading
import time
import timeit
from dataclasses import dataclass, field

import _peers

# The role a candidate plays in its row beside korvane's own implementation (always the row's first candidate).
ROLES = {
    "korvane": "korvane",
    "peer": "a library from the package index or the standard library that a user would pick instead",
    "python": "our own pure-Python version of the same operation",
    "floor": "a lower bound, not an alternative: an empty native call, a bare built-in, a part of the work alone",
}


@dataclass
class Candidate:
    role: str
    label: str
    stmt: str
    namespace: dict = field(default_factory=dict)
    setup: str = "pass"
    goal: float = 0.0  # for a floor: the most korvane's time may be, as a multiple of the floor's; 0: no goal
    skipped: str = ""  # why the candidate is not timed (a peer that is not installed)
    # What runs beside the statement while this candidate alone is timed (another thread working on the same
    # objects): a context manager factory, entered around each of the candidate's timings.
    background: object = None

    def __post_init__(self):
        if self.role not in ROLES:
            raise ValueError(f"unknown candidate role {self.role!r}")


def peer(package: str, label: str, stmt: str, namespace=None, setup: str = "pass") -> Candidate:
    """A candidate from a peer library, or a skipped one with the reason when the library is not installed."""
    if _peers.load(package) is None:
        return Candidate("peer", label, "", skipped=_peers.missing(package))
    return Candidate("peer", _peers.label(package, label), stmt, namespace or {}, setup)


@dataclass
class Row:
    group: str
    operation: str
    candidates: list  # the first candidate is korvane's own
    note: str = ""
    cold: bool = False  # each statement runs once in a fresh interpreter (see time_cold)


@dataclass
class ThreadRow:
    group: str
    operation: str
    candidates: list  # the first candidate is korvane's own; every thread runs the statement on the same objects
    reason: str  # why the figures change with the thread count, printed under the row
    ops_per_thread: int = 20_000


@dataclass
class MemoryRow:
    group: str
    operation: str
    candidates: list  # the first candidate is korvane's own; setup makes what the structure holds, stmt builds it
    items: int = 0  # what the structure holds, for the figures per item
    note: str = ""


def _calibrate(timer: timeit.Timer, target_s: float) -> int:
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= target_s / 10 or number >= 1 << 24:
            return max(1, int(number * (target_s / 10) / max(elapsed, 1e-9)))
        number *= 4


def time_row(row: Row, rounds: int = 5, target_s: float = 0.05) -> list:
    """ns per operation of each candidate, in candidate order; None for a skipped candidate."""
    if row.cold:
        return time_cold(row, runs=2 * rounds + 1)
    timers = {}
    for i, c in enumerate(row.candidates):
        if not c.skipped:
            timer = timeit.Timer(c.stmt, setup=c.setup, globals=dict(c.namespace), timer=time.perf_counter)
            with _beside(c):
                timers[i] = (timer, _calibrate(timer, target_s))
    best = {i: float("inf") for i in timers}
    for _ in range(rounds):
        for i, (timer, number) in timers.items():
            with _beside(row.candidates[i]):
                best[i] = min(best[i], timer.timeit(number) / number * 1e9)
    return [best.get(i) for i in range(len(row.candidates))]


def _beside(candidate: Candidate):
    return candidate.background() if candidate.background is not None else contextlib.nullcontext()


_COLD_SCRIPT = """\
import time
{setup}
_t0 = time.perf_counter_ns()
{stmt}
print(time.perf_counter_ns() - _t0)
"""


def time_cold(row: Row, runs: int) -> list:
    """Median ns of each candidate's statement run once in a fresh interpreter (imports included), over `runs`
    interpreters per candidate, interleaved."""
    samples = {i: [] for i, c in enumerate(row.candidates) if not c.skipped}
    for _ in range(runs):
        for i in samples:
            c = row.candidates[i]
            script = _COLD_SCRIPT.format(setup=c.setup, stmt=c.stmt)
            out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, cwd="/")
            samples[i].append(float(out.stdout.split()[-1]))
    return [statistics.median(samples[i]) if i in samples else None for i in range(len(row.candidates))]


def _run_threads(timer: timeit.Timer, threads: int, ops: int) -> float:
    """Wall-clock ns per operation of `threads` threads that each run the statement `ops` times. One thread is the
    calling thread itself, the process's only thread, as in a single-threaded program; more are started while the
    calling thread waits for them."""
    if threads == 1:
        start = time.perf_counter_ns()
        timer.inner(itertools.repeat(None, ops), time.perf_counter)
        return (time.perf_counter_ns() - start) / ops
    barrier = threading.Barrier(threads + 1)

    def work():
        barrier.wait()
        timer.inner(itertools.repeat(None, ops), time.perf_counter)

    pool = [threading.Thread(target=work) for _ in range(threads)]
    for t in pool:
        t.start()
    barrier.wait()
    start = time.perf_counter_ns()
    for t in pool:
        t.join()
    return (time.perf_counter_ns() - start) / (threads * ops)


def time_threads(row: ThreadRow, counts=(1, 2, 4, 8), rounds: int = 3) -> list:
    """For each candidate, {thread count: ns per operation of the whole run}; None for a skipped candidate.
    The best of `rounds` runs counts, candidates and thread counts interleaved."""
    timers = {i: timeit.Timer(c.stmt, setup=c.setup, globals=dict(c.namespace), timer=time.perf_counter)
              for i, c in enumerate(row.candidates) if not c.skipped}
    best = {i: {n: float("inf") for n in counts} for i in timers}
    for _ in range(rounds):
        for n in counts:
            for i, timer in timers.items():
                best[i][n] = min(best[i][n], _run_threads(timer, n, row.ops_per_thread))
    return [best.get(i) for i in range(len(row.candidates))]


_MEMORY_SCRIPT = """\
import gc
import sys
import tracemalloc
sys.path[:0] = {path!r}
try:
    import psutil
    def rss():
        return psutil.Process().memory_info().rss
except ImportError:
    import os
    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
{setup}
gc.collect()
_before = rss()
{stmt}
gc.collect()
_rss = rss() - _before
del index
gc.collect()
tracemalloc.start()
{stmt}
gc.collect()
print(tracemalloc.get_traced_memory()[0], _rss)
"""


def measure_memory(row: MemoryRow) -> list:
    """For each candidate, (bytes traced by tracemalloc, growth of the resident set in bytes) of the structure that
    its statement builds into `index`, after its setup has made what the structure holds (which is not counted);
    None for a skipped candidate. Each candidate runs in a fresh interpreter, which builds the structure twice: first
    for the resident set, without tracemalloc, whose own bookkeeping would count there, then under tracemalloc."""
    here = pathlib.Path(__file__).resolve().parent
    path = [str(here), str(here.parent / "tests")]
    out = []
    for c in row.candidates:
        if c.skipped:
            out.append(None)
            continue
        script = _MEMORY_SCRIPT.format(path=path, setup=c.setup, stmt=c.stmt)
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, cwd="/")
        traced, rss = (int(x) for x in run.stdout.split()[-2:])
        out.append((traced, rss))
    return out
