"""The libraries a user would pick instead of korvane, as the benchmark finds them installed. The rows name the
packages they compare with (`_timing.peer`); the report lists those the rows asked for.

The bench extra installs every peer that has a build for the running interpreter. A peer that cannot be imported is
left out of its rows, and the report says why; so is a peer whose installed build runs as pure Python where other
interpreters get a compiled one, since its figures then mean something else.
"""
from __future__ import annotations

import importlib
import importlib.metadata
import sys

# package -> (lowest CPython it has a build for, what the report says below that)
_NO_BUILD = {
    "cereggii": ((3, 10), "no build for {python}: cereggii needs 3.10 or later (pip falls back to an old source "
                          "release, which does not build)"),
}

_loaded: dict = {}


def _python() -> str:
    return f"CPython {sys.version_info.major}.{sys.version_info.minor}"


def load(package: str):
    """The imported peer, or None when it is not installed."""
    if package not in _loaded:
        try:
            _loaded[package] = importlib.import_module(package)
        except ImportError:
            _loaded[package] = None
    return _loaded[package]


def missing(package: str) -> str:
    """Why a peer that load() did not find is not there."""
    floor = _NO_BUILD.get(package)
    if floor is not None and sys.version_info[:2] < floor[0]:
        return floor[1].format(python=_python())
    return f"{package} is not installed (pip install '.[bench]' installs it)"


def build_note(package: str) -> str:
    """A remark on the installed build that changes how its figures read, or ''."""
    module = load(package)
    if package == "runstats" and module is not None:
        core = importlib.import_module("runstats._core")
        if core.__file__.endswith(".py"):
            return f"pure-Python build: runstats has no compiled wheel for {_python()}"
    return ""


def label(package: str, text: str) -> str:
    """A candidate's label, marked when the peer runs as a pure-Python build."""
    return f"{text} [pure Python]" if build_note(package) else text


def describe(packages) -> list:
    """[(package, version or None, note)] for the report's header."""
    out = []
    for package in packages:
        if load(package) is None:
            out.append((package, None, missing(package)))
            continue
        try:
            version = importlib.metadata.version(package)
        except importlib.metadata.PackageNotFoundError:
            version = "?"
        out.append((package, version, build_note(package)))
    return out


def used() -> list:
    """Every package that the rows built so far asked for (each peer candidate does, installed or not), in the order
    they first did."""
    return list(_loaded)
