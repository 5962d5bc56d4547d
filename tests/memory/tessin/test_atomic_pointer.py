"""korvane.memory.tessin.AtomicPointer: the versioned slot, identity swaps, references, its lock and threads."""
import ctypes
import gc
import sys
import threading
import weakref

import pytest
from support import assert_function_metadata, run_threads

from korvane.memory.tessin import AtomicPointer


def test_pointer_basics():
    p = AtomicPointer()
    assert p.load() is None and p.get_version() == 0
    x = object()
    assert AtomicPointer(x).load() is x
    assert AtomicPointer(initial_value=x).load() is x
    a = [1]
    assert p.store(a) is None
    p.store(a)
    assert p.load() is a and p.get_version() == 2
    assert type(p.get_version()) is int


def test_pointer_compare_and_swap_by_identity():
    a, b, c = object(), object(), object()
    p = AtomicPointer(a)
    assert p.compare_and_swap(a, b) is True
    assert p.load() is b and p.get_version() == 1
    assert p.compare_and_swap(a, c) is False
    assert p.load() is b and p.get_version() == 1
    first, second = [1, 2], [1, 2]
    p.store(first)
    assert p.compare_and_swap(second, c) is False
    assert p.load() is first
    assert p.compare_and_swap(expected=first, new_value=None) is True
    assert p.load() is None


def test_pointer_none_is_the_empty_slot():
    x = object()
    p = AtomicPointer(x)
    p.store(None)
    assert p.compare_and_swap(None, x) is True
    assert p.load() is x
    assert AtomicPointer(None).compare_and_swap(None, None) is True


def test_pointer_reference_counts():
    a, b = object(), object()
    base_a, base_b = sys.getrefcount(a), sys.getrefcount(b)
    p = AtomicPointer(a)
    assert sys.getrefcount(a) == base_a + 1
    p.store(a)
    assert sys.getrefcount(a) == base_a + 1
    p.store(b)
    assert (sys.getrefcount(a), sys.getrefcount(b)) == (base_a, base_b + 1)
    assert p.compare_and_swap(a, a) is False  # the reference taken for the new value is given back
    assert (sys.getrefcount(a), sys.getrefcount(b)) == (base_a, base_b + 1)
    assert p.compare_and_swap(b, a) is True
    assert (sys.getrefcount(a), sys.getrefcount(b)) == (base_a + 1, base_b)
    for _ in range(100):
        assert p.load() is a
    assert sys.getrefcount(a) == base_a + 1
    del p
    assert sys.getrefcount(a) == base_a


def test_pointer_releases_the_old_object_after_the_lock(fake_locks):
    lock_log, _ = fake_locks
    p = AtomicPointer()

    class Noisy:
        def __del__(self):
            lock_log.append("released")

    p.store(Noisy())
    lock_log.clear()
    p.store(None)
    assert lock_log == ["enter", ("exit", None), "released"]


def test_pointer_operations_run_under_the_lock(fake_locks):
    lock_log, _ = fake_locks
    p = AtomicPointer(1)
    p.load()
    p.store(2)
    p.compare_and_swap(2, 3)
    p.get_version()
    assert lock_log == ["enter", ("exit", None)] * 4


def test_pointer_refused_lock_changes_nothing_and_leaks_nothing(fake_locks):
    _, options = fake_locks
    x = object()
    options["refuse"] = True
    refused = AtomicPointer(x)
    base = sys.getrefcount(x)
    for call in (lambda: refused.store(None), lambda: refused.compare_and_swap(x, None),
                 lambda: refused.load(), lambda: refused.get_version()):
        with pytest.raises(RuntimeError, match="lock refused"):
            call()
    assert sys.getrefcount(x) == base


class PointerSubclass(AtomicPointer):
    pass


def test_pointer_gc_visits_the_lock_and_the_held_object():
    x = []
    p = AtomicPointer(x)
    referents = gc.get_referents(p)
    assert len(referents) == 2 and type(referents[0]) is type(threading.Lock()) and referents[1] is x
    p.store(None)
    assert [type(r) for r in gc.get_referents(p)] == [type(threading.Lock())]


def test_pointer_gc_visits_without_the_lock(fake_locks):
    lock_log, _ = fake_locks
    x = []
    p = AtomicPointer(x)
    lock_log.clear()
    assert gc.get_referents(p)[1] is x
    assert lock_log == []


@pytest.mark.parametrize("cls", [AtomicPointer, PointerSubclass])
def test_a_cycle_through_the_held_object_is_collected(cls):
    class Node:
        pass

    node = Node()
    node.pointer = cls(node)
    ref = weakref.ref(node)
    del node
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("cls", [AtomicPointer, PointerSubclass])
def test_the_collector_empties_the_slot(cls):
    # pointer -> tuple -> pointer: a tuple has no clearing of its own, so only the pointer's clearing, which empties
    # the slot, breaks the cycle. The marker's reference comes back only when the tuple is freed.
    marker = object()
    base = sys.getrefcount(marker)
    p = cls()
    p.store((p, marker))
    del p
    gc.collect()
    assert sys.getrefcount(marker) == base


def test_code_run_by_the_clearing_finds_the_slot_empty_and_usable(no_automatic_collection):
    # The held object survived a full collection, so a collection of the youngest objects does not examine (and
    # finalize) it: its __del__ runs only when the pointer's clearing releases it. It reaches the pointer by its
    # address; the collector keeps the pointer alive while clearing it.
    seen = []

    class Reentrant:
        def __del__(self):
            p = ctypes.cast(address, ctypes.py_object).value
            seen.append((p.load(), p.get_version()))
            p.store("late")
            seen.append((p.load(), p.get_version()))

    reentrant = Reentrant()
    gc.collect()
    p = AtomicPointer()
    p.store((p, reentrant))
    address = id(p)
    del p, reentrant
    gc.collect(0)
    assert seen == [(None, 1), ("late", 2)]


def test_pointer_threads_count_every_swap():
    # Each successful swap replaces the held object, so the version counts the swaps exactly.
    p = AtomicPointer(0)
    wins = []

    def work():
        mine = 0
        while mine < 2000:
            current = p.load()
            if p.compare_and_swap(current, object()):
                mine += 1
        wins.append(mine)

    run_threads(*[work] * 4)
    assert p.get_version() == sum(wins) == 8000


@pytest.mark.parametrize("call, message", [
    (lambda p: p.store(), "store() takes exactly 1 positional argument (0 given)"),
    (lambda p: p.load(1), "load() takes exactly 0 positional arguments (1 given)"),
    (lambda p: p.compare_and_swap(1), "compare_and_swap() takes exactly 2 positional arguments (1 given)"),
    (lambda p: p.get_version(x=1), "get_version() got an unexpected keyword argument 'x'"),
    (lambda p: AtomicPointer(1, 2), "__cinit__() takes at most 1 positional argument (2 given)"),
    (lambda p: AtomicPointer(value=1), "__cinit__() got an unexpected keyword argument 'value'"),
])
def test_argument_errors_change_nothing(call, message):
    p = AtomicPointer(7)
    before = (p.load(), p.get_version())
    with pytest.raises(TypeError) as info:
        call(p)
    assert str(info.value) == message
    assert (p.load(), p.get_version()) == before


@pytest.mark.parametrize("name, annotations, doc", [
    ("load", {"return": "Optional[object]"}, "\n        Atomically load pointer value.\n\n        "
     "Returns:\n            Current pointer value (Python object or None)\n        "),
    ("store", {}, "\n        Atomically store new pointer value.\n\n        Args:\n            value: "
     "New value to store\n        "),
    ("compare_and_swap", {"return": "bool"}, "\n        Atomically compare and swap pointer.\n\n     "
     "   Args:\n            expected: Expected current value\n            new_value: New value if current equals "
     "expected\n\n        Returns:\n            True if swap occurred\n        "),
    ("get_version", {"return": "int"}, "Get current version for ABA detection."),
])
def test_pointer_method_metadata(name, annotations, doc):
    f = getattr(AtomicPointer, name)
    assert_function_metadata(f, "korvane.memory.tessin", f"AtomicPointer.{name}", annotations, None, doc)
