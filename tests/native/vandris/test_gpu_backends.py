"""detect_gpu_backends: the package's GPU registry, the nvidia-smi fallback, and their failures."""
import subprocess
import sys
import types

import pytest
from vandris_support import GPU_DEFAULTS, GPU_KEYS

from korvane.gpu import caddow
from korvane.native import vandris

NVIDIA_ARGS = ["nvidia-smi", "--query-gpu=name", "--format=csv,noheader"]


# ---------------------------------------------------------------------------
# detect_gpu_backends
# ---------------------------------------------------------------------------


class Kind:
    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return f"Kind({self.value!r})"


def fake_registry(monkeypatch, backends, best_kind, version="", best_error=None, detect_error=None):
    """Install a fake korvane.gpu.caddow whose registry reports `backends` and ranks `best_kind` best."""
    module = types.ModuleType("korvane.gpu.caddow")
    module.GPUBackendKind = types.SimpleNamespace(CUDA=KINDS["cuda"], ROCm=KINDS["rocm"], oneAPI=KINDS["oneapi"])
    calls = []

    class GPUBackendRegistry:
        @classmethod
        def detect_available_backends(cls):
            calls.append("detect_available_backends")
            if detect_error is not None:
                raise detect_error
            return backends

        @classmethod
        def get_best_available(cls):
            calls.append("get_best_available")
            if best_error is not None:
                raise best_error
            info = types.SimpleNamespace(kind=best_kind, version=version)
            return types.SimpleNamespace(info=info)

    module.GPUBackendRegistry = GPUBackendRegistry
    monkeypatch.setitem(sys.modules, "korvane.gpu.caddow", module)
    return calls


KINDS = {name: Kind(name) for name in ("cuda", "rocm", "oneapi", "cpu")}


def devices(count, memory_gb):
    return types.SimpleNamespace(device_count=count, memory_gb=memory_gb)


class FakeSubprocess:
    def __init__(self, returncode=0, stdout=b"", error=None):
        self.calls = []
        self.module = types.ModuleType("subprocess")
        fake = self

        def run(*args, **kwargs):
            fake.calls.append((args, list(kwargs.items())))
            if error is not None:
                raise error
            return types.SimpleNamespace(returncode=returncode, stdout=stdout)

        self.module.run = run

    def install(self, monkeypatch):
        monkeypatch.setitem(sys.modules, "subprocess", self.module)
        return self

    def assert_ran_once(self):
        assert self.calls == [((NVIDIA_ARGS,), [("capture_output", True), ("timeout", 0.5), ("check", False)])]


def no_registry(monkeypatch):
    monkeypatch.setitem(sys.modules, "korvane.gpu.caddow", None)


def test_gpu_registry_cuda_best(monkeypatch):
    calls = fake_registry(monkeypatch, {KINDS["cuda"]: devices(2, 15.9)}, KINDS["cuda"], "12.2")
    smi = FakeSubprocess(error=AssertionError("no fallback expected")).install(monkeypatch)
    result = vandris.detect_gpu_backends()
    assert list(result) == GPU_KEYS
    assert result == {
        "has_gpu": True,
        "gpu_count": 2,
        "gpu_memory_mb": 16281,
        "cuda_available": True,
        "rocm_available": False,
        "oneapi_available": False,
        "active_backend": "cuda",
        "backend_version": "12.2",
    }
    assert calls == ["detect_available_backends", "get_best_available"]
    assert smi.calls == []


def test_gpu_registry_cpu_best_ignores_gpu_devices(monkeypatch):
    backends = {KINDS["rocm"]: devices(4, 64.0), KINDS["oneapi"]: devices(1, 8.0)}
    fake_registry(monkeypatch, backends, KINDS["cpu"], "n/a")
    result = vandris.detect_gpu_backends()
    assert result == dict(
        GPU_DEFAULTS, rocm_available=True, oneapi_available=True, active_backend="cpu", backend_version="n/a"
    )
    assert list(result) == GPU_KEYS


def test_gpu_best_missing_from_backends_leaves_counts(monkeypatch):
    fake_registry(monkeypatch, {}, KINDS["rocm"], "6.0")
    result = vandris.detect_gpu_backends()
    assert result == dict(GPU_DEFAULTS, has_gpu=True, active_backend="rocm", backend_version="6.0")


def test_gpu_values_are_stored_as_reported(monkeypatch):
    count = object()  # device_count is stored unchanged
    fake_registry(monkeypatch, {KINDS["oneapi"]: devices(count, -0.0015)}, KINDS["oneapi"], "2024.1")
    result = vandris.detect_gpu_backends()
    assert result["gpu_count"] is count
    assert type(result["gpu_memory_mb"]) is int and result["gpu_memory_mb"] == -1  # truncated toward zero
    assert result["oneapi_available"] is True


def test_gpu_best_failure_keeps_flags_and_runs_fallback(monkeypatch):
    fake_registry(monkeypatch, {KINDS["cuda"]: devices(1, 8.0)}, KINDS["cuda"], best_error=RuntimeError("x"))
    smi = FakeSubprocess(returncode=9).install(monkeypatch)
    result = vandris.detect_gpu_backends()
    assert result == dict(GPU_DEFAULTS, cuda_available=True)
    smi.assert_ran_once()


class RaisingMembership(dict):
    """A backends mapping whose membership test fails for one kind."""

    def __init__(self, items, failing):
        super().__init__(items)
        self.failing = failing

    def __contains__(self, kind):
        if kind is self.failing:
            raise RuntimeError("membership")
        return super().__contains__(kind)


class VersionFails:
    kind = KINDS["cuda"]

    @property
    def version(self):
        raise RuntimeError("version")


@pytest.mark.parametrize(
    "backends, info, expected",
    [
        # The CUDA flag is stored before the ROCm test fails; nothing later is stored.
        (
            RaisingMembership({KINDS["cuda"]: devices(1, 8.0)}, KINDS["rocm"]),
            types.SimpleNamespace(kind=KINDS["cuda"], version="12.2"),
            dict(GPU_DEFAULTS, cuda_available=True),
        ),
        # The active back-end is stored before its version fails; has_gpu is not yet computed.
        (
            {KINDS["cuda"]: devices(1, 8.0)},
            VersionFails(),
            dict(GPU_DEFAULTS, cuda_available=True, active_backend="cuda"),
        ),
        # Everything up to the device count is stored before the memory figure fails.
        (
            {KINDS["cuda"]: devices(3, float("nan"))},
            types.SimpleNamespace(kind=KINDS["cuda"], version="12.2"),
            dict(
                GPU_DEFAULTS,
                has_gpu=True,
                gpu_count=3,
                cuda_available=True,
                active_backend="cuda",
                backend_version="12.2",
            ),
        ),
    ],
)
def test_gpu_registry_values_stored_before_a_failure_stay(monkeypatch, backends, info, expected):
    module = types.ModuleType("korvane.gpu.caddow")
    module.GPUBackendKind = types.SimpleNamespace(CUDA=KINDS["cuda"], ROCm=KINDS["rocm"], oneAPI=KINDS["oneapi"])
    module.GPUBackendRegistry = types.SimpleNamespace(
        detect_available_backends=lambda: backends, get_best_available=lambda: types.SimpleNamespace(info=info)
    )
    monkeypatch.setitem(sys.modules, "korvane.gpu.caddow", module)
    smi = FakeSubprocess(returncode=1).install(monkeypatch)
    result = vandris.detect_gpu_backends()
    assert list(result) == GPU_KEYS
    assert result == expected
    smi.assert_ran_once()


@pytest.mark.parametrize(
    "stdout, has_gpu, count",
    [
        (b"NVIDIA A100-SXM4-40GB\nNVIDIA A100-SXM4-40GB\n", True, 2),
        (b"Tesla T4", True, 1),
        (b"\n  \n\n", True, 0),  # exits 0 with only blank lines
        (b"GPU \xff\xfe one\n\nGPU two\r\n", True, 2),  # undecodable bytes are dropped
        (b"", False, 0),
    ],
)
def test_gpu_nvidia_smi_fallback(monkeypatch, stdout, has_gpu, count):
    no_registry(monkeypatch)
    smi = FakeSubprocess(stdout=stdout).install(monkeypatch)
    result = vandris.detect_gpu_backends()
    assert list(result) == GPU_KEYS
    assert result == dict(GPU_DEFAULTS, has_gpu=has_gpu, gpu_count=count)
    smi.assert_ran_once()


@pytest.mark.parametrize(
    "smi",
    [
        FakeSubprocess(error=FileNotFoundError(2, "No such file or directory: 'nvidia-smi'")),
        FakeSubprocess(error=subprocess.TimeoutExpired(NVIDIA_ARGS, 0.5)),
        FakeSubprocess(returncode=6, stdout=b"No devices were found\n"),
        FakeSubprocess(returncode=0, stdout=None),
    ],
)
def test_gpu_fallback_failures_leave_defaults(monkeypatch, smi):
    no_registry(monkeypatch)
    smi.install(monkeypatch)
    smi.calls.clear()
    assert vandris.detect_gpu_backends() == GPU_DEFAULTS


def test_gpu_fallback_unreadable_output_keeps_has_gpu(monkeypatch):
    # A successful run with output marks the GPU present before the output is parsed; a parse failure is swallowed
    # and leaves the count at its default.
    no_registry(monkeypatch)
    FakeSubprocess(returncode=0, stdout="text, not bytes").install(monkeypatch)
    assert vandris.detect_gpu_backends() == dict(GPU_DEFAULTS, has_gpu=True)


def test_gpu_fallback_without_subprocess_module(monkeypatch):
    no_registry(monkeypatch)
    monkeypatch.setitem(sys.modules, "subprocess", None)
    assert vandris.detect_gpu_backends() == GPU_DEFAULTS


@pytest.mark.parametrize(
    "module",
    [
        types.ModuleType("korvane.gpu.caddow"),  # lacks both names
        types.SimpleNamespace(GPUBackendRegistry=None, GPUBackendKind=None),
    ],
)
def test_gpu_broken_registry_module_selects_fallback(monkeypatch, module):
    monkeypatch.setitem(sys.modules, "korvane.gpu.caddow", module)
    smi = FakeSubprocess(stdout=b"GPU 0\n").install(monkeypatch)
    assert vandris.detect_gpu_backends() == dict(GPU_DEFAULTS, has_gpu=True, gpu_count=1)
    smi.assert_ran_once()


def test_gpu_base_exception_escapes(monkeypatch):
    fake_registry(monkeypatch, {}, KINDS["cpu"], detect_error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        vandris.detect_gpu_backends()
    no_registry(monkeypatch)
    FakeSubprocess(error=KeyboardInterrupt()).install(monkeypatch)
    with pytest.raises(KeyboardInterrupt):
        vandris.detect_gpu_backends()


def test_gpu_fresh_dict_each_call(monkeypatch):
    fake_registry(monkeypatch, {}, KINDS["cpu"])
    first = vandris.detect_gpu_backends()
    assert vandris.detect_gpu_backends() is not first


def test_gpu_real_registry_without_gpu(monkeypatch):
    # The package registry on a machine with nothing registered: no GPU, CPU best, no fallback.
    monkeypatch.setattr(caddow.GPUBackendRegistry, "_backends", {})
    smi = FakeSubprocess(error=AssertionError("no fallback expected")).install(monkeypatch)
    assert vandris.detect_gpu_backends() == GPU_DEFAULTS
    assert smi.calls == []


def test_gpu_real_registry_with_cuda(monkeypatch):
    monkeypatch.setattr(caddow.GPUBackendRegistry, "_backends", {})
    caddow.GPUBackendRegistry.register(
        caddow.GPUBackendInfo(caddow.GPUBackendKind.CUDA, "12.2", device_count=2, memory_gb=15.9)
    )
    caddow.GPUBackendRegistry.register(caddow.GPUBackendInfo(caddow.GPUBackendKind.oneAPI, "2024.1", 1, 4.0))
    assert vandris.detect_gpu_backends() == dict(
        GPU_DEFAULTS,
        has_gpu=True,
        gpu_count=2,
        gpu_memory_mb=16281,
        cuda_available=True,
        oneapi_available=True,
        active_backend="cuda",
        backend_version="12.2",
    )
