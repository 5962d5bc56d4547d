"""What adding a module takes that no other test checks: its tests in the folder that mirrors its dotted path, and the
package folders on its path each with its __init__.py."""
import importlib.resources
import pathlib

import pytest
from support import native_modules

TESTS = pathlib.Path(__file__).resolve().parent


@pytest.mark.parametrize("name", native_modules())
def test_each_module_has_its_tests_in_the_folder_of_its_path(name):
    """korvane.memory.tessin's tests are tests/memory/tessin/test_*.py. The frame's own probe module (its name starts
    with an underscore) is what test_frame.py calls through."""
    path = name.split(".")[1:]
    if path[-1].startswith("_"):
        pytest.skip("the frame's probe module: test_frame.py tests the frame through it")
    folder = TESTS.joinpath(*path)
    assert sorted(folder.glob("test_*.py")), f"no test_*.py in tests/{'/'.join(path)}/ for {name}"


@pytest.mark.parametrize("name", native_modules())
def test_each_package_folder_of_a_module_has_its_init(name):
    folder = importlib.resources.files("korvane")
    for part in name.split(".")[1:-1]:
        folder = folder / part
        assert (folder / "__init__.py").is_file(), f"{name}: no __init__.py in the package folder {part}"
