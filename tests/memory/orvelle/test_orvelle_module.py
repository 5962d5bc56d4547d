"""The module korvane.memory.orvelle: its import, attributes and C API, and FastRedBlackTree's class traits,
method objects and argument binding."""
import copy
import ctypes
import math
import pickle
import sys
import threading
import time
import weakref

import pytest
from orvelle_support import SNAPSHOT_KEYS
from support import run_python

from korvane.memory import orvelle, tessin
from korvane.memory.lorrit import MemoryBlock
from korvane.memory.orvelle import FastRedBlackTree

# ---------------------------------------------------------------------------------------------------------------
# Module


def test_module_attributes():
    assert orvelle.ATOMIC_AVAILABLE is True
    assert orvelle.AtomicCounter is tessin.AtomicCounter
    assert orvelle.MemoryBlock is MemoryBlock
    assert orvelle.threading is threading and orvelle.time is time and orvelle.math is math
    import typing

    for name in ("List", "Optional", "Tuple", "Dict", "Any"):
        assert getattr(orvelle, name) is getattr(typing, name)
    assert orvelle.__test__ == {}
    assert not hasattr(orvelle, "logger")
    assert not hasattr(orvelle, "MAX_RETRIES")
    assert orvelle.FastRedBlackTree.__module__ == "korvane.memory.orvelle"
    assert orvelle.FastRedBlackTree.__qualname__ == "FastRedBlackTree"


@pytest.mark.parametrize("stand_in, outcome", [
    # A tessin without AtomicCounter: an ImportError, so trees work without counters.
    ("types.ModuleType('korvane.memory.tessin')", "False None 0"),
    # A tessin whose attribute lookup fails otherwise: the import of orvelle fails with that error.
    ("Raising('korvane.memory.tessin')", "LookupError: tessin"),
])
def test_import_with_a_tessin_stand_in(stand_in, outcome):
    result = run_python(f"""
        import sys, types

        class Raising(types.ModuleType):
            def __getattr__(self, name):
                raise LookupError("tessin")

        sys.modules['korvane.memory.tessin'] = {stand_in}
        try:
            from korvane.memory import orvelle
        except Exception as e:
            print(f"{{type(e).__name__}}: {{e}}")
            assert 'korvane.memory.orvelle' not in sys.modules
            del sys.modules['korvane.memory.tessin']
            from korvane.memory import orvelle
            assert orvelle.ATOMIC_AVAILABLE is True
        else:
            t = orvelle.FastRedBlackTree(sample_rate=1)
            t.insert(8, 'b')
            print(orvelle.ATOMIC_AVAILABLE, orvelle.AtomicCounter, t.get_stats()['sampled_operations'])
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == outcome


def test_second_import_is_the_same_module():
    import importlib

    saved = sys.modules.pop("korvane.memory.orvelle")
    try:
        again = importlib.import_module("korvane.memory.orvelle")
        assert again is saved
    finally:
        sys.modules["korvane.memory.orvelle"] = saved


def test_import_without_tessin():
    result = run_python("""
        import logging, sys
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record)
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(logging.DEBUG)
        sys.modules['korvane.memory.tessin'] = None
        from korvane.memory import orvelle
        assert orvelle.ATOMIC_AVAILABLE is False
        assert orvelle.AtomicCounter is None
        assert records == [], records
        t = orvelle.FastRedBlackTree(sample_rate=1)
        for s in (64, 32, 64):
            assert t.insert(s, ('b', s)) is True
        assert t.find_best_fit(40) == ('b', 64)
        assert t.remove_ge(0) == (32, ('b', 32))
        st = t.get_stats()
        assert st['sampled_operations'] == 0 and st['total_insertions'] == 3, st
        t.clear()
        assert len(t) == 0
        print('ok')
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_import_fails_without_lorrit():
    result = run_python("""
        import sys
        sys.modules['korvane.memory.lorrit'] = None
        try:
            import korvane.memory.orvelle
        except ImportError as e:
            print(type(e).__name__)
        assert 'korvane.memory.orvelle' not in sys.modules
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ModuleNotFoundError"


def test_import_logs_nothing():
    result = run_python("""
        import logging
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record.name)
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(logging.DEBUG)
        import korvane.memory.orvelle
        print([r for r in records if 'orvelle' in r])
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


def test_c_api_capsule():
    # The capsule's name is the one korvane/orvelle.h imports; its table starts with the version and the class.
    get_name = ctypes.PYFUNCTYPE(ctypes.c_char_p, ctypes.py_object)(("PyCapsule_GetName", ctypes.pythonapi))
    get_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
        ("PyCapsule_GetPointer", ctypes.pythonapi))

    class Head(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint), ("FastRedBlackTree", ctypes.c_void_p)]

    name = get_name(orvelle._C_API)
    assert name == b"korvane.memory.orvelle._C_API"
    head = Head.from_address(get_pointer(orvelle._C_API, name))
    assert head.version == 1
    assert head.FastRedBlackTree == id(FastRedBlackTree)


@pytest.mark.parametrize("setup", [
    "del tessin._C_API",
    "tessin._C_API = 'no capsule'",
    # a table of version 0, older than the one orvelle needs
    "name = b'korvane.memory.tessin._C_API'; table = (ctypes.c_uint * 16)(); "
    "tessin._C_API = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p)("
    "('PyCapsule_New', ctypes.pythonapi))(ctypes.addressof(table), name, None)",
    # a class other than the one the table describes
    "tessin.AtomicCounter = type('AtomicCounter', (tessin.AtomicCounter,), {})",
], ids=["no capsule", "not a capsule", "older table", "other class"])
def test_counters_work_without_tessins_c_api(setup):
    result = run_python(f"""
        import ctypes
        from korvane.memory import tessin
        {setup}
        from korvane.memory import orvelle
        assert orvelle.ATOMIC_AVAILABLE is True and orvelle.AtomicCounter is tessin.AtomicCounter
        # the class bound as AtomicCounter, then tessin's own class
        for counter in (tessin.AtomicCounter, tessin.AtomicCounter.__mro__[-2]):
            orvelle.AtomicCounter = counter
            t = orvelle.FastRedBlackTree(sample_rate=2)
            for i in range(5):
                t.insert(i, i)
            assert t.get_stats()['sampled_operations'] == 2
        print('ok')
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


# ---------------------------------------------------------------------------------------------------------------
# Class traits and function objects


def test_class_traits():
    t = FastRedBlackTree()
    with pytest.raises(AttributeError):
        t.foo = 1
    with pytest.raises(TypeError):
        weakref.ref(t)
    for action in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError, match="no default __reduce__"):
            action(t)
    for name in ("root", "node_count", "seq_counter", "stats", "_write_lock", "sample_rate"):
        assert not hasattr(t, name)


@pytest.mark.parametrize(
    "name, annotations, doc_start, defaults",
    [
        ("insert", {"size": "int", "block": "MemoryBlock", "return": "bool"}, "Insert block into tree.\n", None),
        ("delete", {"size": "int", "block": "MemoryBlock", "return": "bool"}, "Delete specific block.\n", None),
        ("clear", {"return": "None"}, "Clear all blocks.", None),
        ("find_best_fit", {"size": "int", "alignment": "int", "return": "Optional[MemoryBlock]"},
         "Find best-fit block (LOCK-FREE read).\n", (1,)),
        ("find_all_exact", {"size": "int", "return": "List[MemoryBlock]"},
         "Find all blocks of exact size (lock-free read).\n", None),
        ("remove_ge", {"size": "int", "return": "Tuple[Optional[int], Optional[MemoryBlock]]"},
         "Remove and return best-fit block >= size.\n", None),
        ("get_stats", {"return": "Dict[str, Any]"}, "Get tree statistics.", None),
        ("size", {"return": "int"}, "Get total block count.", None),
        ("get_size_distribution", {"return": "Dict[int, int]"}, "Get size distribution.", None),
        ("reset_circuit_breaker", {"return": "None"}, "Reset circuit breaker stats.", None),
        ("get_statistics", {"return": "Dict[int, List[float]]"}, "Get timing statistics (empty for sampling mode).",
         None),
        ("_sanitize_size", {"size": "int", "return": "int"}, "Validate size.", None),
    ],
)
def test_method_metadata(name, annotations, doc_start, defaults):
    f = getattr(FastRedBlackTree, name)
    assert f.__name__ == name
    assert f.__qualname__ == f"FastRedBlackTree.{name}"
    assert f.__annotations__ == annotations
    assert list(f.__annotations__) == list(annotations)
    assert f.__doc__.startswith(doc_start)
    if doc_start.endswith("\n"):
        assert "Args:" in f.__doc__ and "Returns:" in f.__doc__
    else:
        assert f.__doc__ == doc_start
    assert f.__defaults__ == defaults


def test_sanitize_size_is_a_static_method():
    assert isinstance(FastRedBlackTree.__dict__["_sanitize_size"], staticmethod)
    t = FastRedBlackTree()
    assert t._sanitize_size(0) == 0
    assert t._sanitize_size(4096) == 4096
    assert FastRedBlackTree._sanitize_size(2**70) == 2**70
    r = FastRedBlackTree._sanitize_size(12.7)
    assert r == 12 and type(r) is int
    with pytest.raises(ValueError, match=r"^Invalid size: -1$"):
        t._sanitize_size(-1)
    with pytest.raises(TypeError, match=r"^Argument 'size' has incorrect type \(expected int, got str\)$"):
        t._sanitize_size("8")


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((-1,), {}, OverflowError, "can't convert negative value to uint32_t"),
        ((2**32,), {}, OverflowError, None),
        ((1, 2), {}, TypeError, r"^__cinit__\(\) takes at most 1 positional argument \(2 given\)$"),
        ((), {"rate": 1}, TypeError, "unexpected keyword argument 'rate'"),
        (("1",), {}, TypeError, "an integer is required"),
    ],
)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        FastRedBlackTree(*args, **kwargs)


def test_constructor_forms():
    for t in (FastRedBlackTree(), FastRedBlackTree(0), FastRedBlackTree(sample_rate=2**32 - 1),
              FastRedBlackTree(7.9)):
        assert len(t) == 0 and not t
        assert list(t.get_stats()) == SNAPSHOT_KEYS


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.insert(8), r"^insert\(\) takes exactly 2 positional arguments \(1 given\)$"),
        (lambda t: t.delete(block=1), r"^delete\(\) takes exactly 2 positional arguments \(0 given\)$"),
        (lambda t: t.find_best_fit(), r"^find_best_fit\(\) takes at least 1 positional argument \(0 given\)$"),
        (lambda t: t.find_best_fit(1, 2, 3), r"^find_best_fit\(\) takes at most 2 positional arguments \(3 given\)$"),
        (lambda t: t.clear(1), r"^clear\(\) takes exactly 0 positional arguments \(1 given\)$"),
        (lambda t: t.remove_ge(sz=1), "^remove_ge\\(\\) got an unexpected keyword argument 'sz'$"),
        (lambda t: t.insert(8, 1, size=8), "^insert\\(\\) got multiple values for keyword argument 'size'$"),
    ],
)
def test_argument_binding(call, message):
    with pytest.raises(TypeError, match=message):
        call(FastRedBlackTree())
