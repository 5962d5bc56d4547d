"""korvane.memory.tessin.AtomicCounter: values, wrapping, conversions, binding, threads, and the GIL released around
its atomic instructions (and those of LockFreeStatistics' native recording forms)."""
import ctypes
import functools
import threading
import time

import pytest
from support import assert_function_metadata, run_threads, switch_interval

from korvane.memory.tessin import AtomicCounter, LockFreeStatistics

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)


def test_counter_sequence():
    c = AtomicCounter(5)
    assert c.increment() == 6
    assert c.increment(10) == 16
    assert c.decrement() == 15
    assert c.fetch_and_add(5) == 15
    assert c.load() == 20
    assert c.compare_and_swap(20, 1) is True
    assert c.load() == 1
    assert c.compare_and_swap(20, 2) is False
    assert c.load() == 1
    assert c.store(7) is None
    assert c.load() == 7
    assert c.increment(-3) == 4
    assert c.decrement(-3) == 7


@pytest.mark.parametrize(
    "start, call, result, after",
    [
        (INT64_MAX, lambda c: c.increment(), INT64_MIN, INT64_MIN),
        (INT64_MIN, lambda c: c.decrement(), INT64_MAX, INT64_MAX),
        (INT64_MAX, lambda c: c.fetch_and_add(1), INT64_MAX, INT64_MIN),
        (0, lambda c: c.decrement(INT64_MIN), INT64_MIN, INT64_MIN),
        (INT64_MIN, lambda c: c.increment(INT64_MIN), 0, 0),
    ],
)
def test_arithmetic_wraps(start, call, result, after):
    c = AtomicCounter(start)
    assert call(c) == result
    assert c.load() == after


def test_construction():
    assert AtomicCounter().load() == 0
    assert AtomicCounter(initial_value=-5).load() == -5
    assert AtomicCounter(3.9).load() == 3
    with pytest.raises(TypeError, match=r"^__cinit__\(\) takes at most 1 positional argument \(2 given\)$"):
        AtomicCounter(1, 2)
    with pytest.raises(TypeError, match="unexpected keyword argument 'value'"):
        AtomicCounter(value=1)


@pytest.mark.parametrize(
    "value, stored",
    [(True, 1), (False, 0), (2.9, 2), (-2.9, -2), (INT64_MAX, INT64_MAX), (INT64_MIN, INT64_MIN)],
)
def test_store_conversions(value, stored):
    c = AtomicCounter(0)
    c.store(value)
    assert c.load() == stored


@pytest.mark.parametrize("bad", [2**63, INT64_MIN - 1, float("inf"), 1e30])
def test_store_out_of_range_leaves_value(bad):
    c = AtomicCounter(11)
    with pytest.raises(OverflowError):
        c.store(bad)
    assert c.load() == 11


@pytest.mark.parametrize("bad", ["1", None, b"1", object()])
def test_increment_requires_integer(bad):
    c = AtomicCounter(0)
    with pytest.raises(TypeError, match="^an integer is required$"):
        c.increment(bad)
    assert c.load() == 0


def test_results_are_exact_types():
    c = AtomicCounter(1)
    assert type(c.load()) is int
    assert type(c.compare_and_swap(1, 2)) is bool
    assert c.store(3) is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.fetch_and_add(), "fetch_and_add() takes exactly 1 positional argument (0 given)"),
        (lambda c: c.compare_and_swap(expected=1), "compare_and_swap() takes exactly 2 positional arguments (1 given)"),
        (lambda c: c.increment(1, 2), "increment() takes at most 1 positional argument (2 given)"),
        (lambda c: c.load(1), "load() takes exactly 0 positional arguments (1 given)"),
        (lambda c: c.store(), "store() takes exactly 1 positional argument (0 given)"),
        (lambda c: c.store(1, 2), "store() takes exactly 1 positional argument (2 given)"),
        (lambda c: c.increment(step=1), "increment() got an unexpected keyword argument 'step'"),
        (lambda c: c.store(1, value=2), "store() got multiple values for keyword argument 'value'"),
    ],
)
def test_argument_errors(call, message):
    c = AtomicCounter(9)
    with pytest.raises(TypeError) as info:
        call(c)
    assert str(info.value) == message
    assert c.load() == 9


def test_keywords_and_aliases():
    c = AtomicCounter(0)
    assert c.increment(delta=4) == 4
    assert c.compare_and_swap(new_value=8, expected=4) is True
    assert c.py_fetch_and_add(delta=2) == 8
    assert c.py_load() == 10
    for name in ("load", "store", "increment", "decrement", "compare_and_swap", "fetch_and_add"):
        assert getattr(AtomicCounter, "py_" + name) is getattr(AtomicCounter, name)


@pytest.mark.parametrize(
    "name, annotations, defaults, doc",
    [
        ("load", {"return": "int"}, None, "Atomically load value."),
        ("store", {}, None, "Atomically store value."),
        ("increment", {"return": "int"}, (1,), "Atomically increment and return new value."),
        ("decrement", {"return": "int"}, (1,), "Atomically decrement and return new value."),
        ("compare_and_swap", {"return": "bool"}, None, "Atomically compare and swap."),
        ("fetch_and_add", {"return": "int"}, None, "Atomically fetch and add."),
    ],
)
def test_method_metadata(name, annotations, defaults, doc):
    f = getattr(AtomicCounter, name)
    assert_function_metadata(f, "korvane.memory.tessin", f"AtomicCounter.{name}", annotations, defaults, doc)


def test_eight_threads_lose_no_increment():
    c = AtomicCounter(-1000)
    barrier = threading.Barrier(8)

    def work():
        barrier.wait()
        for _ in range(100000):
            c.increment()

    run_threads(*[work] * 8)
    assert c.load() == -1000 + 800000


def test_mixed_operations_from_threads_are_linearisable():
    # Every thread moves the counter by +delta then -delta, and by compare-and-swap loops: the sum stays exact.
    c = AtomicCounter(0)

    def work(seed):
        for _ in range(20000):
            c.fetch_and_add(seed)
            c.decrement(seed)
            while True:
                v = c.load()
                if c.compare_and_swap(v, v + 1):
                    break

    run_threads(*(functools.partial(work, s) for s in range(1, 5)))
    assert c.load() == 4 * 20000


# Each operation that releases the GIL around its atomic instruction, on a fresh counter or statistics object.
GIL_RELEASING_CALLS = {
    "load": lambda c, s: c.load(),
    "store": lambda c, s: c.store(1),
    "increment": lambda c, s: c.increment(),
    "decrement": lambda c, s: c.decrement(),
    "compare_and_swap": lambda c, s: c.compare_and_swap(0, 0),
    "fetch_and_add": lambda c, s: c.fetch_and_add(1),
    "py_record_allocation": lambda c, s: s.py_record_allocation(8, True),
    "py_record_deallocation": lambda c, s: s.py_record_deallocation(8),
}


@pytest.fixture
def no_forced_switch():
    """No switch forced by the interpreter while a test runs: only a release of the GIL lets another thread in."""
    with switch_interval(100.0):
        yield


def call_until(call, done, seconds=5.0):
    """Calls `call` in a loop that only it can interrupt (the switch interval is long) until `done()`."""
    deadline = time.monotonic() + seconds
    while not done() and time.monotonic() < deadline:
        for _ in range(100):
            call()
    return done()


@pytest.mark.parametrize("name", GIL_RELEASING_CALLS)
def test_a_waiting_python_thread_runs_during_a_loop_of_calls(name, no_forced_switch):
    c, s = AtomicCounter(0), LockFreeStatistics()
    call = GIL_RELEASING_CALLS[name]
    gate, ran = threading.Event(), []

    def waiter():
        gate.wait()
        ran.append(1)  # needs the GIL, which only the loop's calls give up

    t = threading.Thread(target=waiter)
    t.start()
    gate.set()
    try:
        assert call_until(lambda: call(c, s), lambda: ran)
    finally:
        t.join()


@pytest.mark.skipif(not hasattr(ctypes.CDLL(None), "pthread_create"), reason="no pthread_create in the C library")
@pytest.mark.parametrize("name", ["increment", "py_record_allocation"])
def test_a_native_thread_waiting_for_the_gil_runs_during_a_loop_of_calls(name, no_forced_switch):
    # A thread the interpreter did not start takes the GIL through PyGILState_Ensure, as ctypes does for a callback
    # run on a foreign thread: it waits for the GIL without any Python thread object.
    libc = ctypes.CDLL(None)
    c, s = AtomicCounter(0), LockFreeStatistics()
    call = GIL_RELEASING_CALLS[name]
    ran = []
    body = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)(lambda arg: ran.append(1))
    thread_id = ctypes.c_ulong()
    assert libc.pthread_create(ctypes.byref(thread_id), None, body, None) == 0
    try:
        assert call_until(lambda: call(c, s), lambda: ran)
    finally:
        libc.pthread_join(thread_id, None)
