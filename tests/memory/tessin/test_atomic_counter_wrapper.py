"""korvane.memory.tessin.AtomicCounterWrapper: the plain Python class over an AtomicCounter."""
import pytest

from korvane.memory import tessin
from korvane.memory.tessin import AtomicCounter, AtomicCounterWrapper


def test_wrapper_operations():
    assert AtomicCounterWrapper().load() == 0
    w = AtomicCounterWrapper(5)
    assert w.increment() == 6
    assert w.fetch_and_add(3) == 6
    assert w.load() == 9
    assert w.compare_and_swap(9, 0) is True
    assert w.compare_and_swap(9, 1) is False
    assert w.store(4) is None
    assert w.decrement(2) == 2
    assert w.increment(delta=2.9) == 4
    assert type(w._counter) is AtomicCounter
    assert vars(w) == {"_counter": w._counter}
    assert AtomicCounterWrapper(5.9).load() == 5
    assert AtomicCounterWrapper(initial_value=True).load() == 1


def test_wrapper_class_is_a_plain_python_class():
    cls = AtomicCounterWrapper
    assert type(cls) is type and cls.__bases__ == (object,)
    assert cls.__module__ == "korvane.memory.tessin" and cls.__qualname__ == "AtomicCounterWrapper"
    assert cls.__doc__ == "Python wrapper for Vexel AtomicCounter (backward compatibility)."
    assert list(k for k in vars(cls) if not k.startswith("__") or k == "__init__") == [
        "__init__", "load", "store", "increment", "decrement", "compare_and_swap", "fetch_and_add"]


@pytest.mark.parametrize("name, annotations, defaults", [
    ("__init__", {"initial_value": "int"}, (0,)),
    ("load", {"return": "int"}, None),
    ("store", {"value": "int"}, None),
    ("increment", {"delta": "int", "return": "int"}, (1,)),
    ("decrement", {"delta": "int", "return": "int"}, (1,)),
    ("compare_and_swap", {"expected": "int", "new_value": "int", "return": "bool"}, None),
    ("fetch_and_add", {"delta": "int", "return": "int"}, None),
])
def test_wrapper_function_metadata(name, annotations, defaults):
    f = vars(AtomicCounterWrapper)[name]
    assert f.__name__ == name
    assert f.__qualname__ == "AtomicCounterWrapper." + name
    assert f.__module__ == "korvane.memory.tessin"
    assert f.__annotations__ == annotations
    assert f.__defaults__ == defaults


@pytest.mark.parametrize("call, error, message", [
    (lambda w: w.load(5), TypeError, "load() takes exactly 1 positional argument (2 given)"),
    (lambda w: w.store(), TypeError, "store() takes exactly 2 positional arguments (1 given)"),
    (lambda w: w.increment(1, 2), TypeError, "increment() takes at most 2 positional arguments (3 given)"),
    (lambda w: w.fetch_and_add(), TypeError, "fetch_and_add() takes exactly 2 positional arguments (1 given)"),
    (lambda w: w.compare_and_swap(1), TypeError,
     "compare_and_swap() takes exactly 3 positional arguments (2 given)"),
    (lambda w: AtomicCounterWrapper.load(), TypeError, "load() takes exactly 1 positional argument (0 given)"),
    (lambda w: AtomicCounterWrapper("5"), TypeError,
     "Argument 'initial_value' has incorrect type (expected int, got str)"),
    (lambda w: w.store(None), TypeError, "Argument 'value' has incorrect type (expected int, got NoneType)"),
    (lambda w: w.increment(step=1), TypeError, "increment() got an unexpected keyword argument 'step'"),
    (lambda w: w.increment(2**63), OverflowError, None),
])
def test_wrapper_argument_errors(call, error, message):
    w = AtomicCounterWrapper(3)
    with pytest.raises(error) as info:
        call(w)
    if message is not None:
        assert str(info.value) == message
    assert w.load() == 3


def test_wrapper_builds_from_the_class_object(monkeypatch):
    monkeypatch.setattr(tessin, "AtomicCounter", None)
    assert AtomicCounterWrapper(2).increment() == 3


def test_wrapper_calls_py_aliases_on_its_counter_by_name():
    log = []

    class Fake:
        def __getattr__(self, name):
            def method(*args):
                log.append((name, args))
                return results.get(name, 0)

            return method

    results = {"py_load": 2.7, "py_increment": True, "py_compare_and_swap": "as is", "py_fetch_and_add": None}
    w = AtomicCounterWrapper()
    w._counter = Fake()
    assert w.load() == 2 and type(w.load()) is int
    assert w.increment(4) == 1 and type(w.increment()) is int
    assert w.compare_and_swap(1, 2) == "as is"
    assert w.fetch_and_add(5.5) is None
    assert w.store(7) is None
    assert log == [("py_load", ()), ("py_load", ()), ("py_increment", (4,)), ("py_increment", (1,)),
                   ("py_compare_and_swap", (1, 2)), ("py_fetch_and_add", (5,)), ("py_store", (7,))]
    results["py_decrement"] = "seven"
    with pytest.raises(TypeError, match="^Expected int, got str$"):
        w.decrement()
    del w._counter
    with pytest.raises(AttributeError, match="_counter"):
        w.load()
