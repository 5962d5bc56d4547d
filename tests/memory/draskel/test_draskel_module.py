"""The module korvane.memory.draskel: its import, attributes, import-time line and C API, and the metadata and
traits of its functions and classes."""
import copy
import ctypes
import gc
import logging
import pickle
import threading
import weakref

import pytest
from support import run_python

from korvane.memory import draskel
from korvane.memory.draskel import (
    FastBucketAllocator,
    FastSlabHeaderOps,
    FastStatsCollector,
    fast_align_size,
    fast_bitmap_operations,
    fast_can_fit_aligned,
    fast_get_bucket_size,
)

LOADED_LINE = "Korvane Draskel Vexel module loaded - targeting 1.8-3× performance improvement"


# ---------------------------------------------------------------------------
# Module


# ---------------------------------------------------------------------------


def test_module_attributes():
    assert draskel.threading is threading
    assert draskel.logging is logging
    assert draskel.logger is logging.getLogger("korvane.memory.draskel")
    assert draskel.__test__ == {}


def test_c_api_capsule():
    # The capsule's name is the one korvane/draskel.h imports; its table starts with the version and the classes.
    get_name = ctypes.PYFUNCTYPE(ctypes.c_char_p, ctypes.py_object)(("PyCapsule_GetName", ctypes.pythonapi))
    get_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
        ("PyCapsule_GetPointer", ctypes.pythonapi))

    class Head(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint), ("FastSlabHeaderOps", ctypes.c_void_p),
                    ("FastBucketAllocator", ctypes.c_void_p), ("FastStatsCollector", ctypes.c_void_p)]

    name = get_name(draskel._C_API)
    assert name == b"korvane.memory.draskel._C_API"
    head = Head.from_address(get_pointer(draskel._C_API, name))
    assert head.version == 1
    assert (head.FastSlabHeaderOps, head.FastBucketAllocator, head.FastStatsCollector) == (
        id(FastSlabHeaderOps), id(FastBucketAllocator), id(FastStatsCollector))


def test_import_logs_its_line_once_and_a_second_import_returns_the_same_module():
    code = (
        "import logging, sys\n"
        "logging.basicConfig(level=logging.INFO, format='%(name)s|%(levelname)s|%(message)s')\n"
        "import korvane.memory.draskel as first\n"
        "del sys.modules['korvane.memory.draskel']\n"
        "import korvane.memory.draskel as second\n"
        "print(first is second, 'struct' in sys.modules)\n"
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines() == ["korvane.memory.draskel|INFO|" + LOADED_LINE]
    assert done.stdout.split()[0] == "True"


FUNCTIONS = [
    (fast_align_size, "Fast alignment calculation (Python interface).", None),
    (fast_get_bucket_size, "Fast bucket size calculation (Python interface).", (8,)),
    (fast_can_fit_aligned, "Fast alignment check with exclusive boundary (Python interface).", None),
    (fast_bitmap_operations, "Fast bitmap operations (Python interface).", None),
]


@pytest.mark.parametrize("function, doc, defaults", FUNCTIONS, ids=lambda v: getattr(v, "__name__", ""))
def test_function_metadata(function, doc, defaults):
    assert function.__doc__ == doc
    assert function.__defaults__ == defaults
    assert function.__annotations__ == {}
    assert function.__module__ == "korvane.memory.draskel"
    assert function.__qualname__ == function.__name__


METHODS = [
    (FastBucketAllocator, "_init_buckets", "Initialize size-class buckets."),
    (FastBucketAllocator, "add_to_bucket", "Add block to appropriate bucket."),
    (FastBucketAllocator, "remove_from_bucket", "Remove block from appropriate bucket."),
    (FastBucketAllocator, "find_best_fit_bucket", "Find best fit bucket for allocation."),
    (FastSlabHeaderOps, "pack_header", "Pack header into bytes for storage."),
    (FastSlabHeaderOps, "unpack_header", "Unpack header from bytes."),
    (FastSlabHeaderOps, "py_is_object_free", "Check if object at index is free (Python interface)."),
    (FastSlabHeaderOps, "py_find_free_object", "Find first free object index (Python interface)."),
    (FastSlabHeaderOps, "py_allocate_object_at", "Mark object as allocated (Python interface)."),
    (FastSlabHeaderOps, "py_deallocate_object_at", "Mark object as free (Python interface)."),
    (FastStatsCollector, "py_record_allocation", "Record allocation statistics (Python interface)."),
    (FastStatsCollector, "py_record_deallocation", "Record deallocation statistics (Python interface)."),
    (FastStatsCollector, "get_stats", "Get statistics dictionary."),
    (FastStatsCollector, "reset_stats", "Reset all statistics."),
]


@pytest.mark.parametrize("cls, name, doc", METHODS, ids=[m[1] for m in METHODS])
def test_method_metadata(cls, name, doc):
    method = getattr(cls, name)
    assert method.__doc__ == doc
    assert method.__qualname__ == cls.__name__ + "." + name
    assert method.__annotations__ == {}
    assert method.__defaults__ is None


CLASSES = [(FastBucketAllocator, (), True), (FastSlabHeaderOps, (1, 8), False), (FastStatsCollector, (), True)]


@pytest.mark.parametrize("cls, args, holds_objects", CLASSES, ids=lambda v: getattr(v, "__name__", ""))
def test_class_traits(cls, args, holds_objects):
    obj = cls(*args)
    assert gc.is_tracked(obj) is holds_objects
    assert cls.__module__ == "korvane.memory.draskel"
    assert cls.__qualname__ == cls.__name__
    with pytest.raises(AttributeError):
        obj.foo = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    for refuse in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError):
            refuse(obj)
    subclass = type("Sub", (cls,), {})
    assert isinstance(subclass(*args), cls)
