"""korvane.memory.tessin: AtomicCounter against the atomic integers of cereggii and pyatomix, itertools.count, a
pure-Python counter guarded by threading.Lock, and as floors a do-nothing native method and the interpreter's bare
built-ins; LockFreeStatistics, AtomicPointer and LockFreeStack against pure-Python equivalents guarded by
threading.Lock, cereggii's AtomicRef and collections.deque; and the counter and the statistics in threads sharing
one object."""
import collections
import itertools
import threading

import _peers
from _timing import Candidate, Row, ThreadRow, peer

from korvane._frameprobe import Probe
from korvane.memory.tessin import AtomicCounter, AtomicPointer, LockFreeStack, LockFreeStatistics


class LockedCounter:
    """What a user would otherwise write: a Python int guarded by a lock."""

    def __init__(self, value=0):
        self._value = value
        self._lock = threading.Lock()

    def load(self):
        with self._lock:
            return self._value

    def increment(self, delta=1):
        with self._lock:
            self._value += delta
            return self._value

    def compare_and_swap(self, expected, new_value):
        with self._lock:
            if self._value == expected:
                self._value = new_value
                return True
            return False


class LockedStatistics:
    """LockFreeStatistics written in Python: the same twelve counters, each a LockedCounter."""

    def __init__(self):
        for name in ("total_allocations", "total_deallocations", "current_allocations", "bytes_allocated",
                     "bytes_reserved", "peak_allocations", "peak_bytes_allocated", "bucketed_allocations",
                     "fallback_allocations", "alignment_padding_bytes", "total_allocation_time_ns",
                     "total_deallocation_time_ns"):
            setattr(self, name, LockedCounter(0))

    def record_allocation(self, size, is_bucketed=True, padding=0, time_ns=0):
        self.total_allocations.increment()
        self.current_allocations.increment()
        self.bytes_allocated.increment(size)
        if is_bucketed:
            self.bucketed_allocations.increment()
        else:
            self.fallback_allocations.increment()
        if padding > 0:
            self.alignment_padding_bytes.increment(padding)
        if time_ns > 0:
            self.total_allocation_time_ns.increment(time_ns)
        self._update_peaks(self.current_allocations.load(), self.bytes_allocated.load())

    def record_deallocation(self, size, time_ns=0):
        self.total_deallocations.increment()
        self.current_allocations.increment(-1)
        self.bytes_allocated.increment(-size)
        if time_ns > 0:
            self.total_deallocation_time_ns.increment(time_ns)

    def _update_peaks(self, current_allocs, current_bytes):
        while True:
            peak = self.peak_allocations.load()
            if current_allocs <= peak or self.peak_allocations.compare_and_swap(peak, current_allocs):
                break
        while True:
            peak = self.peak_bytes_allocated.load()
            if current_bytes <= peak or self.peak_bytes_allocated.compare_and_swap(peak, current_bytes):
                break

    def get_snapshot(self):
        total = self.total_allocations.load()
        deallocs = self.total_deallocations.load()
        bucketed = self.bucketed_allocations.load()
        ratio = bucketed / total * 100.0 if total > 0 else 0.0
        return {
            "total_allocations": total,
            "total_deallocations": deallocs,
            "current_allocations": self.current_allocations.load(),
            "bytes_allocated": self.bytes_allocated.load(),
            "bytes_reserved": self.bytes_reserved.load(),
            "peak_allocations": self.peak_allocations.load(),
            "peak_bytes_allocated": self.peak_bytes_allocated.load(),
            "bucketed_allocations": bucketed,
            "fallback_allocations": self.fallback_allocations.load(),
            "bucketed_allocation_ratio": f"{ratio:.1f}%",
            "alignment_padding_bytes": self.alignment_padding_bytes.load(),
            "average_allocation_time_ns": self.total_allocation_time_ns.load() / total if total > 0 else 0.0,
            "average_deallocation_time_ns": (self.total_deallocation_time_ns.load() / deallocs
                                             if deallocs > 0 else 0.0),
            "allocation_mode": "lock-free C11 atomics",
        }


class OneLockStatistics:
    """The simplest Python alternative: plain ints, one lock around each event."""

    def __init__(self):
        self._lock = threading.Lock()
        self.total = self.deallocs = self.current = self.bytes = self.peak = self.peak_bytes = 0
        self.bucketed = self.fallback = self.padding = self.alloc_time = self.dealloc_time = 0

    def record_allocation(self, size, is_bucketed=True, padding=0, time_ns=0):
        with self._lock:
            self.total += 1
            self.current += 1
            self.bytes += size
            if is_bucketed:
                self.bucketed += 1
            else:
                self.fallback += 1
            if padding > 0:
                self.padding += padding
            if time_ns > 0:
                self.alloc_time += time_ns
            if self.current > self.peak:
                self.peak = self.current
            if self.bytes > self.peak_bytes:
                self.peak_bytes = self.bytes

    def record_deallocation(self, size, time_ns=0):
        with self._lock:
            self.deallocs += 1
            self.current -= 1
            self.bytes -= size
            if time_ns > 0:
                self.dealloc_time += time_ns


class LockedPointer:
    """A versioned slot in Python: identity compare-and-swap under a lock."""

    def __init__(self, value=None):
        self._value = value
        self._version = 0
        self._lock = threading.Lock()

    def compare_and_swap(self, expected, new_value):
        with self._lock:
            if self._value is expected:
                self._value = new_value
                self._version += 1
                return True
            return False


class LockedStack:
    """A stack in Python: a list under a lock."""

    def __init__(self):
        self._items = []
        self._lock = threading.Lock()

    def push(self, item):
        with self._lock:
            self._items.append(item)

    def pop(self):
        with self._lock:
            return self._items.pop() if self._items else None


def _counters():
    """One counter of each implementation, all at 0; a peer that is not installed gets None."""
    cereggii, pyatomix = _peers.load("cereggii"), _peers.load("pyatomix")
    return {"c": AtomicCounter(0), "py": LockedCounter(0), "it": itertools.count(), "next": next,
            "ci": cereggii.AtomicInt64(0) if cereggii else None, "pa": pyatomix.AtomicInt(0) if pyatomix else None}


def _statistics():
    return {"s": LockFreeStatistics(), "ps": LockedStatistics(), "ls": OneLockStatistics()}


def rows():
    ns = _counters()
    ns.update({"p": Probe(), "x": 12345, "d": {}})
    stats = _statistics()
    for name in ("s", "ps"):
        for _ in range(3):
            stats[name].record_allocation(100, False, 8, 1000)
    a = object()
    cereggii = _peers.load("cereggii")
    pointers = {"p": AtomicPointer(a), "pp": LockedPointer(a), "a": a,
                "cr": cereggii.AtomicRef(a) if cereggii else None}
    stacks = {"k": LockFreeStack(), "pk": LockedStack(), "d": collections.deque()}
    return [
        Row("tessin", "AtomicCounter.load()", [
            Candidate("korvane", "korvane AtomicCounter.load", "c.load()", ns),
            peer("cereggii", "cereggii AtomicInt64.get", "ci.get()", ns),
            peer("pyatomix", "pyatomix AtomicInt.load", "pa.load()", ns),
            Candidate("python", "Python counter + threading.Lock", "py.load()", ns),
            Candidate("floor", "frame do-nothing method, 0 args", "p.nothing()", ns, goal=1.5),
            Candidate("floor", "bare built-in int.bit_length()", "x.bit_length()", ns),
        ]),
        Row("tessin", "AtomicCounter.increment(1)", [
            Candidate("korvane", "korvane AtomicCounter.increment", "c.increment(1)", ns),
            peer("cereggii", "cereggii AtomicInt64.increment_and_get", "ci.increment_and_get(1)", ns),
            peer("pyatomix", "pyatomix AtomicInt.fetch_add", "pa.fetch_add(1)", ns),
            Candidate("peer", "itertools.count (next)", "next(it)", ns),
            Candidate("python", "Python counter + threading.Lock", "py.increment(1)", ns),
            Candidate("floor", "frame do-nothing method, 1 arg", "p.nothing1(1)", ns, goal=1.5),
            Candidate("floor", "bare built-in dict.get(k)", "d.get(1)", ns),
        ]),
        Row("tessin", "AtomicCounter.compare_and_swap(a, b)", [
            Candidate("korvane", "korvane AtomicCounter.compare_and_swap", "c.compare_and_swap(1, 2)", ns),
            peer("cereggii", "cereggii AtomicInt64.compare_and_set", "ci.compare_and_set(1, 2)", ns),
            peer("pyatomix", "pyatomix AtomicInt.compare_exchange", "pa.compare_exchange(1, 2)", ns),
            Candidate("python", "Python counter + threading.Lock", "py.compare_and_swap(1, 2)", ns),
            Candidate("floor", "frame do-nothing method, 2 args", "p.nothing2(1, 2)", ns),
            Candidate("floor", "bare built-in dict.get(k, d)", "d.get(1, 2)", ns),
        ]),
        Row("tessin", "LockFreeStatistics.record_allocation", [
            Candidate("korvane", "korvane LockFreeStatistics", "s.record_allocation(64, True, 8, 120)", stats),
            Candidate("python", "Python, 12 locked counters", "ps.record_allocation(64, True, 8, 120)", stats),
            Candidate("python", "Python, one lock, plain ints", "ls.record_allocation(64, True, 8, 120)", stats),
        ]),
        Row("tessin", "LockFreeStatistics.record_deallocation", [
            Candidate("korvane", "korvane LockFreeStatistics", "s.record_deallocation(64, 80)", stats),
            Candidate("python", "Python, 12 locked counters", "ps.record_deallocation(64, 80)", stats),
            Candidate("python", "Python, one lock, plain ints", "ls.record_deallocation(64, 80)", stats),
        ]),
        Row("tessin", "LockFreeStatistics.get_snapshot", [
            Candidate("korvane", "korvane LockFreeStatistics", "s.get_snapshot()", stats),
            Candidate("python", "Python, 12 locked counters", "ps.get_snapshot()", stats),
        ]),
        Row("tessin", "AtomicPointer.compare_and_swap", [
            Candidate("korvane", "korvane AtomicPointer", "p.compare_and_swap(a, a)", pointers),
            peer("cereggii", "cereggii AtomicRef.compare_and_set", "cr.compare_and_set(a, a)", pointers),
            Candidate("python", "Python slot + threading.Lock", "pp.compare_and_swap(a, a)", pointers),
        ]),
        Row("tessin", "LockFreeStack.push + pop", [
            Candidate("korvane", "korvane LockFreeStack", "k.push(1); k.pop()", stacks),
            Candidate("peer", "collections.deque append + pop", "d.append(1); d.pop()", stacks),
            Candidate("python", "Python list + threading.Lock", "pk.push(1); pk.pop()", stacks),
        ]),
    ]


COUNTER_REASON = ("the counter releases the GIL around each operation when other threads exist; each release lets a "
                  "waiting thread take the GIL")
STATISTICS_REASON = ("record_allocation changes its counters in place and holds the GIL for the whole call: threads "
                     "take turns at the interpreter's switch interval, and an operation costs what it costs in one "
                     "thread; the Python versions can lose the GIL while they hold a lock, and threads that then find "
                     "the lock taken wait")


def thread_rows():
    ns = _counters()
    stats = _statistics()
    return [
        ThreadRow("tessin", "AtomicCounter.increment(1)", [
            Candidate("korvane", "korvane AtomicCounter.increment", "c.increment(1)", ns),
            peer("cereggii", "cereggii AtomicInt64.increment_and_get", "ci.increment_and_get(1)", ns),
            peer("pyatomix", "pyatomix AtomicInt.fetch_add", "pa.fetch_add(1)", ns),
            Candidate("peer", "itertools.count (next)", "next(it)", ns),
            Candidate("python", "Python counter + threading.Lock", "py.increment(1)", ns),
        ], reason=COUNTER_REASON),
        ThreadRow("tessin", "LockFreeStatistics.record_allocation", [
            Candidate("korvane", "korvane LockFreeStatistics", "s.record_allocation(64, True, 8, 120)", stats),
            Candidate("python", "Python, 12 locked counters", "ps.record_allocation(64, True, 8, 120)", stats),
            Candidate("python", "Python, one lock, plain ints", "ls.record_allocation(64, True, 8, 120)", stats),
        ], reason=STATISTICS_REASON, ops_per_thread=10_000),
    ]
