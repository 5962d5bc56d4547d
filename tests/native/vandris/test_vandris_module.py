"""The module korvane.native.vandris: its attributes, its functions' signatures, and an import that logs nothing."""
import os
import sys
import time

import pytest
from support import run_python

from korvane.native import vandris

# ---------------------------------------------------------------------------
# Module surface
# ---------------------------------------------------------------------------


FUNCTIONS = [
    "detect_physical_cores",
    "detect_numa_nodes",
    "detect_gpu_backends",
    "detect_python_version",
    "detect_capabilities",
]


def test_module_attributes_in_import_order():
    # The order of a fresh import: a test that deletes a function and puts it back moves it to the end.
    imported = run_python("import korvane.native.vandris as v; print(' '.join(vars(v)))")
    assert imported.returncode == 0, imported.stderr
    names = imported.stdout.split()
    bound = ["sys", "os", "time"] + FUNCTIONS + ["__test__"]
    positions = [names.index(n) for n in bound]
    assert positions == sorted(positions)
    assert vandris.sys is sys and vandris.os is os and vandris.time is time
    assert vandris.__test__ == {}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_take_no_arguments(name):
    func = getattr(vandris, name)
    assert func.__name__ == name
    assert func.__qualname__ == name
    assert func.__module__ == "korvane.native.vandris"
    assert func.__defaults__ is None
    with pytest.raises(TypeError) as info:
        func(1)
    assert str(info.value) == f"{name}() takes exactly 0 positional arguments (1 given)"
    with pytest.raises(TypeError) as info:
        func(flag=1)
    assert str(info.value) == f"{name}() got an unexpected keyword argument 'flag'"


def test_import_logs_nothing_and_loads_no_registry():
    out = run_python(
        """
        import logging, sys
        logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="LOG %(name)s %(message)s")
        import korvane.native.vandris as v
        print("caddow" if "korvane.gpu.caddow" in sys.modules else "no-caddow")
        v.detect_capabilities()
        print("done")
        """,
        check=True,
    )
    assert out.stdout.split() == ["no-caddow", "done"]
