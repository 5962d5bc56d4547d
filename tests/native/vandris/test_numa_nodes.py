"""detect_numa_nodes: the node listing on Linux, kernel32 on Windows, the fallbacks, the real machine."""
import os
import sys
import types

import pytest
from vandris_support import fake_os, fake_sys, raiser

from korvane.native import vandris

NODE_DIR = "/sys/devices/system/node"


# ---------------------------------------------------------------------------
# detect_numa_nodes
# ---------------------------------------------------------------------------


def listing_os(monkeypatch, directory):
    """Point vandris at a fake os whose NUMA directory is `directory` (or missing when None)."""
    asked = []

    def exists(path):
        asked.append(("exists", path))
        return directory is not None and os.path.exists(directory)

    def listdir(path):
        asked.append(("listdir", path))
        return os.listdir(directory)

    monkeypatch.setattr(vandris, "os", fake_os(exists=exists, listdir=listdir))
    monkeypatch.setattr(vandris, "sys", fake_sys("linux"))
    return asked


@pytest.mark.parametrize(
    "entries, expected",
    [
        (["node0", "node1", "possible", "online", "has_cpu"], 2),
        (["node0", "node1", "node2", "node3"], 4),
        (["possible", "online", "has_cpu"], 1),
        (["node", "nodeX", "node1a", "xnode1", "NODE1"], 1),  # none of these is a node directory
        (["node12", "node"], 1),
        ([], 1),
    ],
)
def test_numa_nodes_linux_listing(monkeypatch, tmp_path, entries, expected):
    for name in entries:
        (tmp_path / name).mkdir()
    asked = listing_os(monkeypatch, str(tmp_path))
    result = vandris.detect_numa_nodes()
    assert type(result) is int and result == expected
    assert asked == [("exists", NODE_DIR), ("listdir", NODE_DIR)]


def test_numa_nodes_linux_missing_directory(monkeypatch):
    asked = listing_os(monkeypatch, None)
    assert vandris.detect_numa_nodes() == 1
    assert asked == [("exists", NODE_DIR)]


@pytest.mark.parametrize(
    "listdir",
    [raiser(PermissionError("denied")), lambda p: [b"node0", b"node1"], lambda p: 42],
)
def test_numa_nodes_linux_listing_failure(monkeypatch, listdir):
    monkeypatch.setattr(vandris, "os", fake_os(exists=lambda p: True, listdir=listdir))
    monkeypatch.setattr(vandris, "sys", fake_sys("linux"))
    assert vandris.detect_numa_nodes() == 1


@pytest.mark.parametrize("platform", ["darwin", "freebsd13", "cygwin", "linux2"])
def test_numa_nodes_other_platforms(monkeypatch, platform, block_imports):
    asked = []
    monkeypatch.setattr(vandris, "os", fake_os(exists=asked.append, listdir=asked.append))
    monkeypatch.setattr(vandris, "sys", fake_sys(platform))
    block_imports({"ctypes"}, AssertionError("ctypes is for win32 only"))
    assert vandris.detect_numa_nodes() == 1
    assert asked == []


def test_numa_nodes_real():
    if sys.platform == "linux" and os.path.exists(NODE_DIR):
        expected = sum(1 for n in os.listdir(NODE_DIR) if n.startswith("node") and n[4:].isdigit()) or 1
    else:
        expected = 1
    assert vandris.detect_numa_nodes() == expected


class FakeCtypes:
    """The slice of ctypes (and ctypes.wintypes) that the Windows probe uses."""

    def __init__(self, ok=1, highest=0, windll_error=None):
        calls = self.calls = []

        class Function:
            restype = None
            argtypes = None

            def __call__(self, ref):
                calls.append(("call", type(ref.obj).__name__))
                ref.obj.value = highest
                return ok

        class c_ulong:
            def __init__(self):
                self.value = 0

        def WinDLL(name, **kwargs):
            calls.append(("WinDLL", name, kwargs))
            if windll_error is not None:
                raise windll_error
            return types.SimpleNamespace(GetNumaHighestNodeNumber=self.function)

        self.function = Function()
        self.wintypes = types.ModuleType("ctypes.wintypes")
        self.wintypes.BOOL = "BOOL"
        self.module = types.ModuleType("ctypes")
        self.module.wintypes = self.wintypes
        self.module.WinDLL = WinDLL
        self.module.c_ulong = c_ulong
        self.module.POINTER = lambda t: ("POINTER", t)
        self.module.byref = lambda obj: types.SimpleNamespace(obj=obj)

    def install(self, monkeypatch):
        monkeypatch.setitem(sys.modules, "ctypes", self.module)
        monkeypatch.setitem(sys.modules, "ctypes.wintypes", self.wintypes)
        monkeypatch.setattr(vandris, "sys", fake_sys("win32"))
        monkeypatch.setattr(vandris, "os", fake_os(exists=raiser(AssertionError("not asked"))))


@pytest.mark.parametrize("ok, highest, expected", [(1, 0, 1), (True, 3, 4), (0, 3, 1), (False, 7, 1)])
def test_numa_nodes_windows(monkeypatch, ok, highest, expected):
    fake = FakeCtypes(ok=ok, highest=highest)
    fake.install(monkeypatch)
    result = vandris.detect_numa_nodes()
    assert type(result) is int and result == expected
    assert fake.calls == [("WinDLL", "kernel32", {"use_last_error": True}), ("call", "c_ulong")]
    assert fake.function.restype == "BOOL"
    assert fake.function.argtypes == [("POINTER", fake.module.c_ulong)]


def test_numa_nodes_windows_library_failure(monkeypatch):
    fake = FakeCtypes(windll_error=OSError("no kernel32"))
    fake.install(monkeypatch)
    assert vandris.detect_numa_nodes() == 1


def test_numa_nodes_windows_without_ctypes(monkeypatch):
    monkeypatch.setitem(sys.modules, "ctypes", None)
    monkeypatch.setattr(vandris, "sys", fake_sys("win32"))
    assert vandris.detect_numa_nodes() == 1


def test_numa_nodes_platform_read_error(monkeypatch):
    class BrokenSys:
        @property
        def platform(self):
            raise RuntimeError("no platform")

    monkeypatch.setattr(vandris, "sys", BrokenSys())
    assert vandris.detect_numa_nodes() == 1
