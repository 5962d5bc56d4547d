"""Interpreter exit while daemon threads are inside the package's calls.

Daemon threads are the usual choice for a monitoring or allocation helper: the program returns while they run. Up to
3.13 the interpreter ends such a thread, once finalisation has begun, where it next waits for the GIL, with
pthread_exit(): that unwinds the thread's stack through every frame on it, the package's native frames included.
From 3.14 the thread waits for ever instead. Either way the program must exit with status 0, print nothing on
stderr, and the output it left buffered must appear.

The threads wait for the GIL inside the package's calls wherever a call hands it over: around a native section that
runs without it, in a lock section's wait for its lock, and in any Python code that a call runs (an argument's
conversion through __index__, __int__ or __float__, a block's __eq__, a telemetry store, a __del__ run by a release).
Each case below loops one such call in four daemon threads. A tiny switch interval makes the threads ask for the GIL
at once, so that the main thread hands it over when it releases it during finalisation (as flushing stdout does),
and a waiting thread then ends inside the call more often than not; each program therefore runs several times.

The interpreter has races of its own at exit with daemon threads, which the same loop written in pure Python (a
threading.Lock and a Fraction's __float__) shows as often: 3.10 crashes by SIGSEGV in about 1 run of 100, and 3.11 on
aarch64 hangs in about 1 of 100, its main thread waiting for ever for a daemon thread to take the GIL that it handed
over. A run that ends so, with nothing on stderr, is run again, a few times at most; what the package's frames could
cause (std::terminate's abort, a message, a lost line, a hang in every run) still fails.
"""
import concurrent.futures
import signal
import subprocess
import textwrap

import pytest
from support import run_python

PRELUDE = """
import sys
import threading
import time
from fractions import Fraction

from korvane.jit.melquor import get_melquor
from korvane.jit.wenslow import TelemetryStore
from korvane.memory.draskel import FastBucketAllocator, FastStatsCollector
from korvane.memory.orvelle import FastRedBlackTree
from korvane.memory.tessin import AtomicCounter, AtomicPointer, LockFreeStatistics
from korvane.monitoring.hoskett import CounterAggregator


class Pages:
    # A size in pages of 16 bytes, converted to its byte count by int() and as an index.
    def __init__(self, pages):
        self.pages = pages

    def __index__(self):
        return self.pages * 16

    __int__ = __index__


class Block:
    # A free block that compares by identity, in Python code.
    def __eq__(self, other):
        return self is other

    __hash__ = object.__hash__


class Tracked:
    # An object whose release runs Python code.
    def __del__(self):
        self.released = True
"""

# The threads' loop runs the body over the objects that the setup made, shared by the threads.
PROGRAM = """
{prelude}
{setup}

def work():
    while True:
{body}

sys.setswitchinterval(1e-6)
for _ in range(4):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.1)
print("written before exit", end="")
"""

CASES = [
    # Native sections that run without the GIL.
    pytest.param("counter = AtomicCounter()", "counter.increment()", id="AtomicCounter.increment"),
    pytest.param("statistics = LockFreeStatistics()", "statistics.py_record_allocation(64, True)",
                 id="LockFreeStatistics.py_record_allocation"),
    pytest.param("tree = FastRedBlackTree()\nfor size in range(16, 1024, 16):\n    tree.insert(size, Block())",
                 "tree.find_best_fit(500)", id="FastRedBlackTree.find_best_fit"),
    pytest.param("tree = FastRedBlackTree()\nblock = Block()", "tree.insert(128, block)\ntree.remove_ge(100)",
                 id="FastRedBlackTree.remove_ge"),
    # A callback under a lock.
    pytest.param("tree = FastRedBlackTree()\nfor _ in range(4):\n    tree.insert(64, Block())\nprobe = Block()",
                 "tree.delete(64, probe)", id="FastRedBlackTree.delete-__eq__"),
    # Lock sections that wait for a shared lock and run a telemetry store's Python code.
    pytest.param("policy = get_melquor()\nstore = TelemetryStore()\nstore.record_call('f')",
                 "policy.should_compile('f', store)", id="AdaptivePolicy.should_compile"),
    pytest.param("policy = get_melquor()\nstore = TelemetryStore()\nstore.record_compilation('f')\n"
                 "store.record_speedup('f', 3.0)", "policy.update('f', store)", id="AdaptivePolicy.update"),
    # Arguments converted through Python methods.
    pytest.param("allocator = FastBucketAllocator()\noffset, size = Pages(0), Pages(4)",
                 "allocator.add_to_bucket(offset, size)\nallocator.remove_from_bucket(size)",
                 id="FastBucketAllocator.add_to_bucket-__index__"),
    pytest.param("collector = FastStatsCollector()\nsize, padding = Pages(4), Pages(0)",
                 "collector.py_record_allocation(size, padding, True)",
                 id="FastStatsCollector.py_record_allocation-__int__"),
    pytest.param("aggregator = CounterAggregator(4)\nvalue = Fraction(3, 2)", "aggregator.update(0, value)",
                 id="CounterAggregator.update-__float__"),
    # A release that runs Python code.
    pytest.param("pointer = AtomicPointer()", "pointer.store(Tracked())", id="AtomicPointer.store-__del__"),
]

RUNS = 5  # per case, two at a time
SPARE = 3  # runs per case that the interpreter's own races may spoil
SOUND = (0, "", "written before exit")
HUNG = "hung"


def program(setup, body):
    return PROGRAM.format(prelude=PRELUDE, setup=setup, body=textwrap.indent(body, " " * 8))


def outcome(code):
    """(status, stderr, stdout) of one run of the program, with HUNG for the status of a run that did not end."""
    try:
        r = run_python(code, timeout=30)
    except subprocess.TimeoutExpired:
        return HUNG, "", ""
    return r.returncode, r.stderr, r.stdout


def spoilt_by_the_interpreter(result):
    status, stderr, _ = result
    return status in (HUNG, -signal.SIGSEGV) and stderr == ""


@pytest.mark.parametrize("setup, body", CASES)
def test_exit_with_daemon_threads_inside_calls(setup, body):
    code = program(setup, body)
    counted, spoilt = [], []
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        while len(counted) < RUNS:
            for result in pool.map(lambda _: outcome(code), range(RUNS - len(counted))):
                (spoilt if spoilt_by_the_interpreter(result) else counted).append(result)
            assert len(spoilt) <= SPARE, f"{len(spoilt)} runs hung or crashed: {spoilt}"
    assert counted == [SOUND] * RUNS
