"""detect_python_version: the interpreter's version and sub-interpreter support."""
import sys
import types

import pytest
from vandris_support import fake_sys

from korvane.native import vandris

# ---------------------------------------------------------------------------
# detect_python_version
# ---------------------------------------------------------------------------


def test_python_version_real():
    v = sys.version_info
    expected_text = f"{v.major}.{v.minor}.{v.micro}"
    text, support = vandris.detect_python_version()
    assert type(text) is str and text == expected_text
    if v < (3, 12):
        assert support is False
    else:
        try:
            import _xxsubinterpreters  # noqa: F401

            assert support is True
        except ImportError:
            assert support is False


def test_python_version_before_312_does_not_import(monkeypatch, block_imports):
    block_imports({"_xxsubinterpreters"}, RuntimeError("must not be imported"))
    monkeypatch.setattr(vandris, "sys", fake_sys(version=(3, 11, 4)))
    result = vandris.detect_python_version()
    assert type(result) is tuple and result == ("3.11.4", False)


def test_python_version_312_with_subinterpreters(monkeypatch):
    monkeypatch.setitem(sys.modules, "_xxsubinterpreters", types.ModuleType("_xxsubinterpreters"))
    monkeypatch.setattr(vandris, "sys", fake_sys(version=(3, 12, 1)))
    assert vandris.detect_python_version() == ("3.12.1", True)


def test_python_version_312_without_subinterpreters(monkeypatch):
    monkeypatch.setitem(sys.modules, "_xxsubinterpreters", None)
    monkeypatch.setattr(vandris, "sys", fake_sys(version=(3, 13, 0)))
    assert vandris.detect_python_version() == ("3.13.0", False)


def test_python_version_other_import_error_propagates(monkeypatch, block_imports):
    block_imports({"_xxsubinterpreters"}, RuntimeError("broken finder"))
    monkeypatch.setattr(vandris, "sys", fake_sys(version=(3, 12, 0)))
    with pytest.raises(RuntimeError, match="broken finder"):
        vandris.detect_python_version()
