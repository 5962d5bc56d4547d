"""detect_capabilities: the capability dict from every probe, its fallback and the errors that propagate."""
import sys
import time
import types

import pytest
from vandris_support import GPU_DEFAULTS, GPU_KEYS, fake_os, fake_sys, raiser

from korvane.native import vandris

SUCCESS_KEYS = (
    ["physical_cores", "numa_nodes"]
    + GPU_KEYS
    + ["python_version", "subinterpreter_support", "platform", "detected_at", "detector", "detection_time_ms"]
)
FALLBACK_KEYS = SUCCESS_KEYS[:-1] + ["error", "detection_time_ms"]


# ---------------------------------------------------------------------------
# detect_capabilities
# ---------------------------------------------------------------------------


def fake_time(monkeypatch, perf=(1.0, 1.5), wall=1700000000.25):
    ticks = iter(perf)
    clock = types.SimpleNamespace(perf_counter=lambda: next(ticks), time=lambda: wall)
    monkeypatch.setattr(vandris, "time", clock)
    return clock


def test_capabilities_real():
    before = time.time()
    caps = vandris.detect_capabilities()
    after = time.time()
    assert list(caps) == SUCCESS_KEYS
    assert type(caps["physical_cores"]) is int and caps["physical_cores"] >= 1
    assert type(caps["numa_nodes"]) is int and caps["numa_nodes"] >= 1
    assert caps["python_version"] == "%d.%d.%d" % sys.version_info[:3]
    assert caps["platform"] == sys.platform
    assert type(caps["detected_at"]) is float and before <= caps["detected_at"] <= after
    assert caps["detector"] == "native"
    assert type(caps["detection_time_ms"]) is float and caps["detection_time_ms"] >= 0.0
    for key in GPU_KEYS:
        assert type(caps[key]) is type(GPU_DEFAULTS[key])


def test_capabilities_uses_replaced_functions(monkeypatch):
    gpu = dict(GPU_DEFAULTS, has_gpu=True, gpu_count=3, active_backend="rocm", extra="ignored")
    monkeypatch.setattr(vandris, "detect_physical_cores", lambda: 12)
    monkeypatch.setattr(vandris, "detect_numa_nodes", lambda: 2)
    monkeypatch.setattr(vandris, "detect_gpu_backends", lambda: gpu)
    monkeypatch.setattr(vandris, "detect_python_version", lambda: ["3.12.4", True])
    monkeypatch.setattr(vandris, "sys", fake_sys("plan9"))
    fake_time(monkeypatch)
    caps = vandris.detect_capabilities()
    assert list(caps) == SUCCESS_KEYS
    assert caps == {
        "physical_cores": 12,
        "numa_nodes": 2,
        **{k: gpu[k] for k in GPU_KEYS},
        "python_version": "3.12.4",
        "subinterpreter_support": True,
        "platform": "plan9",
        "detected_at": 1700000000.25,
        "detector": "native",
        "detection_time_ms": 500.0,
    }


def test_capabilities_fallback_when_gpu_probe_raises(monkeypatch):
    monkeypatch.setattr(vandris, "detect_gpu_backends", raiser(RuntimeError("driver exploded")))
    monkeypatch.setattr(vandris, "os", fake_os(cpu_count=24))
    monkeypatch.setattr(vandris, "sys", fake_sys("linux", (3, 9, 7)))
    fake_time(monkeypatch)
    caps = vandris.detect_capabilities()
    assert list(caps) == FALLBACK_KEYS
    assert caps == {
        "physical_cores": 24,
        "numa_nodes": 1,
        **GPU_DEFAULTS,
        "python_version": "3.9",
        "subinterpreter_support": False,
        "platform": "linux",
        "detected_at": 1700000000.25,
        "detector": "native_fallback",
        "error": "driver exploded",
        "detection_time_ms": 500.0,
    }


@pytest.mark.parametrize(
    "replace, error",
    [
        ({"detect_gpu_backends": lambda: {"has_gpu": False}}, "'gpu_count'"),
        ({"detect_python_version": lambda: ("3.9.7",)}, "not enough values to unpack (expected 2, got 1)"),
        ({"detect_python_version": lambda: 5}, None),
        ({"detect_physical_cores": raiser(ValueError("bad cores"))}, "bad cores"),
        ({"detect_numa_nodes": None}, "'NoneType' object is not callable"),
    ],
)
def test_capabilities_fallback_cases(monkeypatch, replace, error):
    for name, value in replace.items():
        monkeypatch.setattr(vandris, name, value)
    caps = vandris.detect_capabilities()
    assert list(caps) == FALLBACK_KEYS
    assert caps["detector"] == "native_fallback"
    assert caps["python_version"] == "%d.%d" % sys.version_info[:2]
    if error is not None:
        assert caps["error"] == error
    else:
        assert type(caps["error"]) is str and caps["error"]


def test_capabilities_fallback_when_function_missing(monkeypatch):
    monkeypatch.delattr(vandris, "detect_numa_nodes")
    caps = vandris.detect_capabilities()
    assert caps["detector"] == "native_fallback"
    assert caps["error"] == "name 'detect_numa_nodes' is not defined"


def test_capabilities_too_many_version_values(monkeypatch):
    monkeypatch.setattr(vandris, "detect_python_version", lambda: ("3.9.7", False, "extra"))
    caps = vandris.detect_capabilities()
    assert caps["detector"] == "native_fallback"
    assert caps["error"].startswith("too many values to unpack (expected 2")


@pytest.mark.parametrize("cpu_count, expected", [(None, 1), (0, 1), (5, 5)])
def test_capabilities_fallback_cores(monkeypatch, cpu_count, expected):
    monkeypatch.setattr(vandris, "detect_numa_nodes", raiser(OSError("x")))
    monkeypatch.setattr(vandris, "os", fake_os(cpu_count=cpu_count))
    assert vandris.detect_capabilities()["physical_cores"] == expected


def test_capabilities_final_clock_error_selects_fallback(monkeypatch):
    # perf_counter: start ok, end of the success path raises, the fallback's read works.
    ticks = iter([1.0, RuntimeError("clock"), 1.25])

    def perf_counter():
        tick = next(ticks)
        if isinstance(tick, Exception):
            raise tick
        return tick

    monkeypatch.setattr(vandris, "time", types.SimpleNamespace(perf_counter=perf_counter, time=lambda: 5.0))
    caps = vandris.detect_capabilities()
    assert caps["error"] == "clock"
    assert caps["detection_time_ms"] == 250.0


@pytest.mark.parametrize(
    "patch",
    [
        # the start reading happens before the guard
        lambda mp: mp.setattr(vandris, "time", types.SimpleNamespace(perf_counter=raiser(RuntimeError("start")))),
        # errors while building the fallback dict propagate
        lambda mp: (
            mp.setattr(vandris, "detect_numa_nodes", raiser(OSError("x"))),
            mp.setattr(vandris, "os", fake_os(cpu_count=raiser(RuntimeError("cpu_count")))),
        ),
        lambda mp: mp.setattr(
            vandris, "time", types.SimpleNamespace(perf_counter=lambda: 1.0, time=raiser(RuntimeError("wall")))
        ),
    ],
)
def test_capabilities_errors_that_propagate(monkeypatch, patch):
    patch(monkeypatch)
    with pytest.raises(RuntimeError):
        vandris.detect_capabilities()


def test_capabilities_base_exception_escapes(monkeypatch):
    monkeypatch.setattr(vandris, "detect_numa_nodes", raiser(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        vandris.detect_capabilities()


def test_capabilities_fresh_each_call():
    first = vandris.detect_capabilities()
    second = vandris.detect_capabilities()
    assert first is not second
    assert second["detected_at"] >= first["detected_at"]
