"""Fixtures that the tests of korvane.native.vandris share."""
import sys

import pytest
from vandris_support import BlockImports


@pytest.fixture
def block_imports(monkeypatch):
    def install(names, exc):
        for name in names:
            monkeypatch.delitem(sys.modules, name, raising=False)
        monkeypatch.setattr(sys, "meta_path", [BlockImports(names, exc)] + sys.meta_path)

    return install
