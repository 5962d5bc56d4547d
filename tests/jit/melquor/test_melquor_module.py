"""The module korvane.jit.melquor: its import, attributes, import-time line, class identities and C API."""
import ctypes
import logging
import threading

import pytest
from melquor_support import LOGGER_NAME
from support import run_python

from korvane.jit import melquor
from korvane.jit.melquor import (
    AdaptivePolicy,
    FunctionMetrics,
    PolicyConfig,
)

# ---------------------------------------------------------------------------
# module
# ---------------------------------------------------------------------------


def test_module_attributes_are_bound_in_import_order():
    names = list(vars(melquor))
    expected = [
        "time", "logging", "threading", "Dict", "Optional", "logger",
        "PolicyConfig", "FunctionMetrics", "AdaptivePolicy", "_policy_lock",
        "get_melquor", "reset_melquor", "create_function_metrics", "create_policy_config",
        "__test__",
    ]
    assert [n for n in names if n in expected] == expected
    import time as time_module
    import typing

    assert melquor.time is time_module and melquor.logging is logging and melquor.threading is threading
    assert melquor.Dict is typing.Dict and melquor.Optional is typing.Optional
    assert melquor.logger is logging.getLogger(LOGGER_NAME)
    assert type(melquor._policy_lock) is type(threading.Lock())
    assert melquor.__test__ == {}
    assert not hasattr(melquor, "_global_policy")


def test_import_logs_one_info_line_and_second_import_returns_same_module():
    script = """
        import logging, sys
        seen = []
        class Keep(logging.Handler):
            def emit(self, r):
                seen.append((r.name, r.levelname, r.getMessage()))
        root = logging.getLogger()
        root.addHandler(Keep())
        root.setLevel(logging.DEBUG)
        import korvane.jit.melquor as first
        del sys.modules["korvane.jit.melquor"]
        import korvane.jit.melquor as second
        print(first is second)
        print(seen)
        """
    out = run_python(script, check=True).stdout.splitlines()
    assert out == [
        "True",
        str([(LOGGER_NAME, "INFO", "Korvane Melquor Vexel module loaded - IP protected")]),
    ]


@pytest.mark.parametrize("cls", [PolicyConfig, FunctionMetrics, AdaptivePolicy])
def test_class_identity(cls):
    assert cls.__module__ == LOGGER_NAME
    assert cls.__qualname__ == cls.__name__


# ---------------------------------------------------------------------------
# C API (korvane/melquor.h)
# ---------------------------------------------------------------------------


C_API_ACCESSORS = [
    ("config_initial_threshold", ctypes.c_int32),
    ("config_min_threshold", ctypes.c_int32),
    ("config_max_threshold", ctypes.c_int32),
    ("config_learning_rate", ctypes.c_double),
    ("config_target_speedup", ctypes.c_double),
    ("metrics_call_count", ctypes.c_uint64),
    ("metrics_compile_count", ctypes.c_uint32),
    ("metrics_avg_speedup", ctypes.c_double),
    ("metrics_last_compiled", ctypes.c_double),
]


class KorvaneMelquorAPI(ctypes.Structure):
    """The header's table, member for member; its accessors are called through ctypes without the GIL."""

    _fields_ = [("version", ctypes.c_uint), ("PolicyConfig", ctypes.c_void_p), ("FunctionMetrics", ctypes.c_void_p)]
    _fields_ += [(name, ctypes.CFUNCTYPE(restype, ctypes.py_object)) for name, restype in C_API_ACCESSORS]


def c_api_table():
    capsule_name = ctypes.PYFUNCTYPE(ctypes.c_char_p, ctypes.py_object)(("PyCapsule_GetName", ctypes.pythonapi))
    capsule_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
        ("PyCapsule_GetPointer", ctypes.pythonapi)
    )
    name = capsule_name(melquor._C_API)
    return name, KorvaneMelquorAPI.from_address(capsule_pointer(melquor._C_API, name))


def test_c_api_capsule_is_named_as_the_header_says():
    assert type(melquor._C_API).__name__ == "PyCapsule"
    name, table = c_api_table()
    assert name == b"korvane.jit.melquor._C_API"
    assert table.version == 1
    assert (table.PolicyConfig, table.FunctionMetrics) == (id(PolicyConfig), id(FunctionMetrics))


class ConfigSubclass(PolicyConfig):
    pass


def test_c_api_accessors_read_the_native_fields():
    _, table = c_api_table()
    config = ConfigSubclass(50, 20, 900, 0.25, 3.5)
    config.min_threshold = -5  # the setters change what the accessors read
    metrics = FunctionMetrics(2**64 - 1, 2**32 - 1, 2.5, 7.0, 5.0, 9.0)
    read = {name: getattr(table, name)(config if name.startswith("config") else metrics) for name, _ in C_API_ACCESSORS}
    assert read == {
        "config_initial_threshold": 50,
        "config_min_threshold": -5,
        "config_max_threshold": 900,
        "config_learning_rate": 0.25,
        "config_target_speedup": 3.5,
        "metrics_call_count": 2**64 - 1,
        "metrics_compile_count": 2**32 - 1,
        "metrics_avg_speedup": 2.5,
        "metrics_last_compiled": 9.0,
    }
