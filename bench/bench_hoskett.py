"""korvane.monitoring.hoskett: CounterAggregator against runstats (one Statistics per counter), the pure-Python
aggregator a user would otherwise write (lists of running sums guarded by threading.Lock), and the frame's do-nothing
method for the call cost alone; and update() in threads sharing one aggregator."""
import math
import threading

import _peers
from _timing import Candidate, Row, ThreadRow, peer

from korvane._frameprobe import Probe
from korvane.monitoring.hoskett import CounterAggregator


class PyCounterAggregator:
    """The same counters and statistics in plain Python, one lock per instance: the spread as a running mean of the
    deviations from each counter's first sample and the sum of squared deviations from that mean."""

    def __init__(self, num_counters=1000):
        self.num_counters = num_counters
        self._stats = [[0, 0.0, 0.0, 0.0, 0.0, math.inf, -math.inf] for _ in range(num_counters)]
        self._lock = threading.Lock()

    def _check(self, counter_id):
        if not 0 <= counter_id < self.num_counters:
            raise IndexError(f"Counter ID {counter_id} out of range")

    def update(self, counter_id, value):
        self._check(counter_id)
        value = float(value)
        with self._lock:
            s = self._stats[counter_id]
            if s[0] == 0:
                s[2] = value
            s[0] += 1
            s[1] += value
            deviation = value - s[2]
            delta = deviation - s[3]
            s[3] += delta / s[0]
            s[4] += delta * (deviation - s[3])
            if s[5] > value:
                s[5] = value
            if value > s[6]:
                s[6] = value

    def get_stats(self, counter_id):
        self._check(counter_id)
        with self._lock:
            count, total, _, _, squared_deviations, lo, hi = self._stats[counter_id]
        if count == 0:
            return {"count": 0, "mean": 0.0, "variance": 0.0, "std": 0.0, "min": math.inf, "max": -math.inf}
        variance = squared_deviations / count
        return {"count": count, "mean": total / count, "variance": variance, "std": math.sqrt(variance), "min": lo,
                "max": hi}

    def get_all_stats(self):
        return [(i, self.get_stats(i)) for i, s in enumerate(self._stats) if s[0]]


def runstats_figures(s):
    """The six figures of get_stats from a runstats Statistics, in the same dict."""
    count = len(s)
    if count == 0:
        return {"count": 0, "mean": 0.0, "variance": 0.0, "std": 0.0, "min": math.inf, "max": -math.inf}
    return {"count": count, "mean": s.mean(), "variance": s.variance(0), "std": s.stddev(0), "min": s.minimum(),
            "max": s.maximum()}


def _objects():
    """The aggregators of both rows' candidates, ten of the 1000 counters used (three values each)."""
    native, python = CounterAggregator(1000), PyCounterAggregator(1000)
    runstats = _peers.load("runstats")
    stats = [runstats.Statistics() for _ in range(1000)] if runstats else []
    for i in range(0, 1000, 100):
        for v in (1.0, 2.5, 4.0):
            native.update(i, v)
            python.update(i, v)
            if stats:
                stats[i].push(v)
    return {"k": native, "py": python, "p": Probe(), "rs": stats, "s500": stats[500] if stats else None,
            "s100": stats[100] if stats else None, "lock": threading.Lock(), "figures": runstats_figures}


# A user of runstats keeps one Statistics per counter, and a lock around it when threads share it (runstats takes
# none). The single-counter rows time the Statistics object alone, without finding it by its number; get_all_stats
# goes over every counter as the aggregator does.
LOCKED_PUSH = "with lock:\n    s500.push(3.25)"
ALL_FIGURES = "[(i, figures(s)) for i, s in enumerate(rs) if len(s)]"


def rows():
    ns = _objects()
    return [
        Row("hoskett", "CounterAggregator.update(id, value)", [
            Candidate("korvane", "korvane CounterAggregator.update", "k.update(500, 3.25)", ns),
            peer("runstats", "runstats Statistics.push", "s500.push(3.25)", ns),
            peer("runstats", "runstats Statistics.push + threading.Lock", LOCKED_PUSH, ns),
            Candidate("python", "Python aggregator + threading.Lock", "py.update(500, 3.25)", ns),
            Candidate("floor", "frame do-nothing method, 2 args", "p.nothing2(500, 3.25)", ns),
        ]),
        Row("hoskett", "CounterAggregator.get_stats(id)", [
            Candidate("korvane", "korvane CounterAggregator.get_stats", "k.get_stats(100)", ns),
            peer("runstats", "runstats, the same six figures as a dict", "figures(s100)", ns),
            Candidate("python", "Python aggregator + threading.Lock", "py.get_stats(100)", ns),
        ]),
        Row("hoskett", "get_all_stats() (10 of 1000 counters used)", [
            Candidate("korvane", "korvane CounterAggregator.get_all_stats", "k.get_all_stats()", ns),
            peer("runstats", "runstats, figures of each used Statistics", ALL_FIGURES, ns),
            Candidate("python", "Python aggregator + threading.Lock", "py.get_all_stats()", ns),
        ]),
    ]


UPDATE_REASON = ("update holds the GIL for the whole call, its lock included: no thread ever finds the lock taken, "
                 "threads take turns at the interpreter's switch interval, and an operation costs what it costs in one "
                 "thread; a Python body can lose the GIL while it holds its lock, and threads that then find the lock "
                 "taken wait")


def thread_rows():
    ns = _objects()
    return [
        ThreadRow("hoskett", "CounterAggregator.update(id, value)", [
            Candidate("korvane", "korvane CounterAggregator.update", "k.update(500, 3.25)", ns),
            peer("runstats", "runstats Statistics.push + threading.Lock", LOCKED_PUSH, ns),
            Candidate("python", "Python aggregator + threading.Lock", "py.update(500, 3.25)", ns),
        ], reason=UPDATE_REASON),
    ]
