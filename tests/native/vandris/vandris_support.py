"""What several test files of korvane.native.vandris share: stand-ins for sys and os, the keys of the probes'
dicts, and imports made to fail.

The probes read os, sys, time, subprocess, ctypes and the GPU registry at every call, so most tests replace those
(module attributes or sys.modules entries) with small fakes; a few run the real probes on this machine.
"""
import collections
import importlib.abc
import types

GPU_KEYS = [
    "has_gpu",
    "gpu_count",
    "gpu_memory_mb",
    "cuda_available",
    "rocm_available",
    "oneapi_available",
    "active_backend",
    "backend_version",
]
GPU_DEFAULTS = {
    "has_gpu": False,
    "gpu_count": 0,
    "gpu_memory_mb": 0,
    "cuda_available": False,
    "rocm_available": False,
    "oneapi_available": False,
    "active_backend": "cpu",
    "backend_version": "",
}


VersionInfo = collections.namedtuple("VersionInfo", "major minor micro releaselevel serial")


def fake_sys(platform="linux", version=(3, 9, 7)):
    return types.SimpleNamespace(platform=platform, version_info=VersionInfo(*version, "final", 0))


def fake_os(affinity=None, cpu_count=8, exists=None, listdir=None):
    """An os stand-in; affinity/cpu_count may be values or callables."""
    ns = types.SimpleNamespace()
    if affinity is not None:
        ns.sched_getaffinity = affinity if callable(affinity) else (lambda pid: set(affinity))
    ns.cpu_count = cpu_count if callable(cpu_count) else (lambda: cpu_count)
    ns.path = types.SimpleNamespace(exists=exists or (lambda p: False))
    ns.listdir = listdir or (lambda p: [])
    return ns


def raiser(exc):
    def f(*args, **kwargs):
        raise exc

    return f


class BlockImports(importlib.abc.MetaPathFinder):
    """A meta-path finder that makes importing the given names raise."""

    def __init__(self, names, exc):
        self.names = names
        self.exc = exc

    def find_spec(self, name, path=None, target=None):
        if name in self.names:
            raise self.exc
        return None
