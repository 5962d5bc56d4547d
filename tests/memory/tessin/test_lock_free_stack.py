"""korvane.memory.tessin.LockFreeStack: order, references, destruction, its lock and threads."""
import ctypes
import functools
import gc
import sys
import threading
import weakref

import pytest
from support import FakeThreading, assert_function_metadata, run_threads

from korvane.memory import tessin
from korvane.memory.tessin import LockFreeStack


def test_stack_sequence():
    s = LockFreeStack(5, key=1)
    assert s.is_empty() is True and s.size() == 0
    for item in (1, 2, None):
        assert s.push(item) is None
    assert s.size() == 3 and s.is_empty() is False
    assert [s.pop(), s.pop(), s.pop(), s.pop()] == [None, 2, 1, None]
    assert s.is_empty() is True and s.size() == 0
    assert type(s.size()) is int


def test_stack_reference_counts():
    item = object()
    base = sys.getrefcount(item)
    s = LockFreeStack()
    s.push(item)
    s.push(item)
    assert sys.getrefcount(item) == base + 2
    popped = s.pop()
    assert popped is item
    assert sys.getrefcount(item) == base + 2  # the caller's `popped` and the remaining node
    del popped
    assert sys.getrefcount(item) == base + 1
    assert s.pop() is item
    assert sys.getrefcount(item) == base


def test_stack_destruction_releases_every_item():
    class Item:
        pass

    items = [Item() for _ in range(3)]
    refs = [weakref.ref(i) for i in items]
    s = LockFreeStack()
    for i in items:
        s.push(i)
    del items, i
    assert all(r() is not None for r in refs)
    del s
    assert all(r() is None for r in refs)


def test_deep_stack_is_destroyed_without_recursion():
    s = LockFreeStack()
    for i in range(200000):
        s.push(i)
    assert s.size() == 200000
    del s


class StackSubclass(LockFreeStack):
    pass


def test_stack_gc_visits_the_lock_and_every_item_from_the_top():
    s = LockFreeStack()
    assert [type(r) for r in gc.get_referents(s)] == [type(threading.Lock())]
    items = [[], {}, None, ()]
    for item in items:
        s.push(item)
    referents = gc.get_referents(s)
    assert type(referents[0]) is type(threading.Lock())
    assert [id(r) for r in referents[1:]] == [id(item) for item in reversed(items)]
    s.pop()
    assert [id(r) for r in gc.get_referents(s)[1:]] == [id(item) for item in reversed(items[:-1])]


def test_stack_gc_visits_without_the_lock(fake_locks):
    lock_log, _ = fake_locks
    s = LockFreeStack()
    s.push(1)
    lock_log.clear()
    assert gc.get_referents(s)[1] == 1
    assert lock_log == []


@pytest.mark.parametrize("cls", [LockFreeStack, StackSubclass])
def test_a_cycle_through_a_stacked_item_is_collected(cls):
    class Node:
        pass

    node = Node()
    node.stack = cls()
    node.stack.push(1)
    node.stack.push(node)
    node.stack.push(2)
    ref = weakref.ref(node)
    del node
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("cls", [LockFreeStack, StackSubclass])
def test_the_collector_releases_every_node(cls):
    # stack -> tuple -> stack: a tuple has no clearing of its own, so only the stack's clearing, which releases its
    # nodes, breaks the cycle. The marker's references come back only when the tuples are freed.
    marker = object()
    base = sys.getrefcount(marker)
    s = cls()
    s.push((s, marker))
    s.push(marker)
    s.push((marker, s))
    del s
    gc.collect()
    assert sys.getrefcount(marker) == base


def test_code_run_by_the_clearing_finds_the_stack_empty_and_usable(no_automatic_collection):
    # The items survived a full collection, so a collection of the youngest objects does not examine (and finalize)
    # them: their __del__ runs only when the stack's clearing releases them, top item first. Each reaches the stack
    # by its address (the collector keeps the stack alive while clearing it) and finds every node already taken
    # out, but for what an earlier one pushed.
    seen = []

    class Reentrant:
        def __del__(self):
            s = ctypes.cast(address, ctypes.py_object).value
            seen.append((s.size(), s.is_empty(), s.pop()))
            s.push("late")

    items = [Reentrant(), Reentrant()]
    gc.collect()
    s = LockFreeStack()
    s.push(items.pop())
    s.push((s,))
    s.push(items.pop())
    address = id(s)
    del s, items
    gc.collect(0)
    assert seen == [(0, True, None), (1, False, "late")]


def test_stack_operations_run_under_the_lock_except_size(fake_locks):
    lock_log, options = fake_locks
    s = LockFreeStack()
    s.push(1)
    s.pop()
    s.is_empty()
    s.size()
    assert lock_log == ["enter", ("exit", None)] * 3
    options["refuse"] = True
    refused = LockFreeStack()
    item = object()
    base = sys.getrefcount(item)
    with pytest.raises(RuntimeError, match="lock refused"):
        refused.push(item)
    assert sys.getrefcount(item) == base and refused.size() == 0


class ExitFailingLock:
    """A lock stand-in whose __exit__ raises after the body has run."""

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        raise OSError("exit failed")


def test_stack_changes_stand_when_the_lock_exit_fails(monkeypatch):
    # As after `with lock:` whose __exit__ raises: the body's change stays and the error propagates; the popped
    # item goes to nobody, so the stack's reference to it is released.
    monkeypatch.setattr(tessin, "threading", FakeThreading(ExitFailingLock))
    s = LockFreeStack()
    item = object()
    base = sys.getrefcount(item)
    with pytest.raises(OSError, match="^exit failed$"):
        s.push(item)
    assert s.size() == 1 and sys.getrefcount(item) == base + 1
    with pytest.raises(OSError, match="^exit failed$"):
        s.pop()
    assert s.size() == 0 and sys.getrefcount(item) == base
    with pytest.raises(OSError, match="^exit failed$"):
        s.pop()
    with pytest.raises(OSError, match="^exit failed$"):
        s.is_empty()


def test_stack_threads_push_and_pop_every_item_once():
    s = LockFreeStack()
    n = 5000
    popped = [[] for _ in range(4)]

    def work(i):
        for k in range(n):
            s.push((i, k))
        for _ in range(n):
            item = s.pop()
            while item is None:
                item = s.pop()
            popped[i].append(item)

    run_threads(*(functools.partial(work, i) for i in range(4)))
    assert sorted(x for part in popped for x in part) == sorted((i, k) for i in range(4) for k in range(n))
    assert s.size() == 0 and s.is_empty()


@pytest.mark.parametrize("call, message", [
    (lambda s: s.pop(1), "pop() takes exactly 0 positional arguments (1 given)"),
    (lambda s: s.push(), "push() takes exactly 1 positional argument (0 given)"),
    (lambda s: s.push(1, 2), "push() takes exactly 1 positional argument (2 given)"),
    (lambda s: s.size(1), "size() takes exactly 0 positional arguments (1 given)"),
    (lambda s: s.is_empty(1), "is_empty() takes exactly 0 positional arguments (1 given)"),
])
def test_argument_errors_change_nothing(call, message):
    s = LockFreeStack()
    before = (s.size(), s.is_empty())
    with pytest.raises(TypeError) as info:
        call(s)
    assert str(info.value) == message
    assert (s.size(), s.is_empty()) == before


@pytest.mark.parametrize("name, annotations, doc", [
    ("push", {}, "\n        Push item onto stack.\n\n        Args:\n            item: Item to push\n   "
     "     "),
    ("pop", {"return": "Optional[object]"}, "\n        Pop item from stack.\n\n        Returns:\n     "
     "       Popped item or None if empty\n        "),
    ("is_empty", {"return": "bool"}, "Check if stack is empty."),
    ("size", {"return": "int"}, "Get approximate stack size."),
])
def test_stack_method_metadata(name, annotations, doc):
    f = getattr(LockFreeStack, name)
    assert_function_metadata(f, "korvane.memory.tessin", f"LockFreeStack.{name}", annotations, None, doc)
