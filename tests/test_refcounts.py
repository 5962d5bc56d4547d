"""Reference counts, under a debug interpreter (one with sys.gettotalrefcount, as Debian's python3.X-dbg; skipped
elsewhere): every call case of every public callable, its valid call and each wrong call (callables/calls.py, the calls
the leak check makes too), made N and then 2N times, must move neither the interpreter's total of references nor the
reference counts of None, True, False and the small ints further the second time than the first. A reference kept to an
object that lives as long as the process costs no memory, so the leak check cannot see it, and one released too many is
only found when the count reaches zero; here either is a count that moves with every call.

The counts are read after a collection. Caches filled by the first calls, and the harness's own references, move
them by the same amount in both runs. A count that moves by half a reference per call more in the second run is
measured again over twice as many calls: a fault moves it with the calls, noise does not.
"""
import array
import contextlib
import ctypes
import gc
import reprlib
import sys

import pytest
from callables import hostile, table
from callables.calls import attribute_values, calls_round, generic_calls
from support import quiet

if not hasattr(sys, "gettotalrefcount"):
    pytest.skip("needs a debug interpreter (sys.gettotalrefcount)", allow_module_level=True)

N = 10  # calls in the first run; the second makes 2N

# The objects that every module uses without owning them; the interpreter keeps them for the whole process.
LONG_LIVED = [None, True, False, *range(-5, 257)]
COUNTS = ["sys.gettotalrefcount()", *(f"sys.getrefcount({obj!r})" for obj in LONG_LIVED)]


# ---------------------------------------------------------------------------------------------------------------
# Measuring.


@pytest.fixture(scope="module", autouse=True)
def young_objects_only():
    """Moves every object that exists before the sweep out of the collector's sight (gc.freeze), so that the
    collection before each reading only walks what the sweep made: a full collection of the whole test session
    takes a tenth of a second under a debug interpreter, and the sweep reads the counts thousands of times."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


def _counts():
    """The counts after a collection, kept in an array: a list would hold references to the small ints among them."""
    gc.collect()
    return array.array("q", [sys.gettotalrefcount(), *(sys.getrefcount(obj) for obj in LONG_LIVED)])


def _repeat(round_, rounds):
    for _ in range(rounds):
        round_()


def _growth(round_, rounds):
    before = _counts()
    _repeat(round_, rounds)
    return [a - b for a, b in zip(_counts(), before)]


def moving_counts(round_, n=N):
    """None when `round_` leaves every count where it was, or else which counts it moves and by how much per call.
    `round_` runs n times to fill caches, then n and 2n times; a count that moves by n/2 more in the second run is
    measured again over 2n and 4n rounds, and reported if it moves by n more there."""
    with quiet():
        for _ in range(n):
            round_()
        for rounds in (n, 2 * n):
            first = _growth(round_, rounds)
            second = _growth(round_, 2 * rounds)
            moved = [i for i, (f, s) in enumerate(zip(first, second)) if abs(s - f) >= rounds / 2]
            if not moved:
                return None
    return "; ".join(f"{COUNTS[i]} moves by {(second[i] - first[i]) / rounds:+g} per call "
                     f"({first[i]:+d} over {rounds} calls, {second[i]:+d} over {2 * rounds})" for i in moved)


def show(value):
    """A value as the report shows it: shortened, and an object without a repr of its own by its class, as
    "IntReturnsStr()"."""
    if type(value).__repr__ is object.__repr__:
        return f"{type(value).__name__}()"
    return reprlib.repr(value)


def describe(callable_, args, kwargs):
    """The call as it reads in Python: "memory.tessin:AtomicCounter.store(IntReturnsStr())"."""
    shown = [show(a) for a in args] + [f"{k}={show(v)}" for k, v in kwargs.items()]
    return f"{callable_.path}({', '.join(shown)})"


def test_the_sweep_catches_one_reference_per_call():
    kept = []
    found = moving_counts(lambda: kept.append(None))
    assert found is not None and "sys.getrefcount(None) moves by +1 per call" in found
    assert "sys.gettotalrefcount() moves by +1 per call" in found
    found = moving_counts(lambda: kept.append(7))
    assert found is not None and "sys.getrefcount(7) moves by +1 per call" in found
    assert moving_counts(lambda: [None, 7, object()]) is None  # every reference given back


def test_the_sweep_catches_one_reference_too_few_per_call():
    """A call that releases a reference it does not own (here one of True's, given back afterwards)."""
    decref, incref = ctypes.pythonapi.Py_DecRef, ctypes.pythonapi.Py_IncRef
    decref.argtypes = incref.argtypes = [ctypes.py_object]
    released = 0

    def round_():
        nonlocal released
        decref(True)
        released += 1

    try:
        found = moving_counts(round_)
    finally:
        for _ in range(released):
            incref(True)
    assert found is not None and "sys.getrefcount(True) moves by -1 per call" in found


# ---------------------------------------------------------------------------------------------------------------
# Every call case of every callable, and every write of a public attribute, one by one.


@pytest.mark.parametrize("callable_", table.CALLABLES, ids=repr)
def test_every_call_and_wrong_call(callable_):
    faults = []
    for args, kwargs in generic_calls(callable_):
        found = moving_counts(calls_round(callable_, [(args, kwargs)]))
        if found:
            faults.append(f"{describe(callable_, args, kwargs)}: {found}")
    assert not faults, "\n".join(faults)


ATTRIBUTE_RAISES = (*table.CONVERSION_RAISES, *table.ATTRIBUTE_RAISES, ValueError, hostile.HostileError)


@pytest.mark.parametrize("class_path,name,kind", table.ATTRIBUTES, ids=lambda v: str(v))
def test_attributes_set_get_delete(class_path, name, kind):
    def writes(change):
        def round_():
            obj = table.default_instance(class_path)
            with contextlib.suppress(ATTRIBUTE_RAISES):
                change(obj)
            getattr(obj, name)

        return round_

    cases = {f"{name} = {show(value)}": writes(lambda obj, value=value: setattr(obj, name, value))
             for value in attribute_values(kind)}
    cases[f"del {name}"] = writes(lambda obj: delattr(obj, name))
    faults = [f"{class_path}: {case}: {found}" for case, round_ in cases.items() if (found := moving_counts(round_))]
    assert not faults, "\n".join(faults)
