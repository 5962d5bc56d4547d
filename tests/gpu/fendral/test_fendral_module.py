"""The module korvane.gpu.fendral: its attributes and import-time line, argument kinds for every function, and
threads calling them together."""

import pytest
from fendral_support import U64_MAX
from support import run_python, run_threads

from korvane.gpu import fendral as fd

# --------------------------------------------------------------------------------------------------
# Module surface
# --------------------------------------------------------------------------------------------------


def test_module_binds_functions_in_order_then_logging():
    names = [n for n in vars(fd) if not n.startswith("__")]
    assert names == [
        "estimate_allocation_bytes",
        "calculate_safe_limit",
        "decide_allocation_strategy",
        "compute_chunk_shapes",
        "calculate_optimal_chunks",
        "is_oom_error",
        "is_chunkable_operation",
        "score_gpu_suitability",
        "calculate_memory_pressure",
        "recommend_headroom",
        "logging",
        "logger",
    ]
    assert fd.logger.name == "korvane.gpu.fendral"
    assert fd.__test__ == {}


@pytest.mark.parametrize(
    "name, defaults",
    [
        ("estimate_allocation_bytes", (1.0,)),
        ("calculate_safe_limit", None),
        ("decide_allocation_strategy", None),
        ("compute_chunk_shapes", None),
        ("calculate_optimal_chunks", (1, 1000)),
        ("is_oom_error", None),
        ("is_chunkable_operation", None),
        ("score_gpu_suitability", None),
        ("calculate_memory_pressure", None),
        ("recommend_headroom", (0.5,)),
    ],
)
def test_function_identity_and_defaults(name, defaults):
    fn = getattr(fd, name)
    assert fn.__name__ == name
    assert fn.__qualname__ == name
    assert fn.__module__ == "korvane.gpu.fendral"
    assert fn.__defaults__ == defaults
    if defaults is not None:
        assert [type(d) for d in fn.__defaults__] == [type(d) for d in defaults]


def test_import_logs_info_line_once_in_fresh_process():
    code = (
        "import logging\n"
        "records = []\n"
        "class H(logging.Handler):\n"
        "    def emit(self, r): records.append((r.name, r.levelname, r.getMessage()))\n"
        "logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)\n"
        "import sys\n"
        "from korvane.gpu import fendral as a\n"
        "del sys.modules['korvane.gpu.fendral']\n"
        "import korvane.gpu.fendral as b\n"
        "assert a is b\n"
        "print(records)\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == repr(
        [("korvane.gpu.fendral", "INFO", "Korvane Fendral Vexel module loaded - IP protected")]
    )


# --------------------------------------------------------------------------------------------------
# Argument kinds
# --------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: fd.calculate_safe_limit(-1, 0.2), OverflowError, "can't convert negative value to uint64_t"),
        (lambda: fd.calculate_safe_limit(2**64, 0.2), OverflowError, None),
        (lambda: fd.calculate_safe_limit("1000", 0.2), TypeError, "an integer is required"),
        (lambda: fd.calculate_memory_pressure(1, -1), OverflowError, "can't convert negative value to uint64_t"),
        (
            lambda: fd.estimate_allocation_bytes([10, 10], 8),
            TypeError,
            "Argument 'shape' has incorrect type (expected tuple, got list)",
        ),
        (
            lambda: fd.compute_chunk_shapes([10], 8, 100),
            TypeError,
            "Argument 'shape' has incorrect type (expected tuple, got list)",
        ),
        (lambda: fd.estimate_allocation_bytes((10,), 2**31), OverflowError, None),
        (
            lambda: fd.score_gpu_suitability(1, b"zeros", 1, 0.2),
            TypeError,
            "Argument 'operation_type' has incorrect type (expected str, got bytes)",
        ),
        (
            lambda: fd.is_chunkable_operation(1),
            TypeError,
            "Argument 'operation' has incorrect type (expected str, got int)",
        ),
        (
            lambda: fd.is_oom_error("x"),
            TypeError,
            "is_oom_error() takes exactly 2 positional arguments (1 given)",
        ),
        (
            lambda: fd.calculate_optimal_chunks(1, 2, 0.2, 1, 2, 3),
            TypeError,
            "calculate_optimal_chunks() takes at most 5 positional arguments (6 given)",
        ),
        (
            lambda: fd.recommend_headroom(base_headroom=0.5),
            TypeError,
            "recommend_headroom() takes at least 1 positional argument (0 given)",
        ),
        (
            lambda: fd.calculate_optimal_chunks(1, 2, 0.2, max_chunk=3),
            TypeError,
            "calculate_optimal_chunks() got an unexpected keyword argument 'max_chunk'",
        ),
    ],
)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_byte_counts_accept_the_full_unsigned_range_and_int_like_values():
    assert fd.calculate_memory_pressure(U64_MAX, U64_MAX) == 1.0
    assert fd.calculate_safe_limit(1000.9, 0.2) == 800
    assert fd.calculate_safe_limit(True, 0.0) == 1


# --------------------------------------------------------------------------------------------------
# Threads
# --------------------------------------------------------------------------------------------------


def test_concurrent_calls_agree():
    expected = (
        fd.compute_chunk_shapes((1000, 16), 8, 1000),
        fd.decide_allocation_strategy(2500, 1000, 0.2, True),
        fd.is_oom_error("CUDA out of memory", "RuntimeError"),
    )
    failures = []

    def worker():
        for _ in range(1000):
            got = (
                fd.compute_chunk_shapes((1000, 16), 8, 1000),
                fd.decide_allocation_strategy(2500, 1000, 0.2, True),
                fd.is_oom_error("CUDA out of memory", "RuntimeError"),
            )
            if got != expected:
                failures.append(got)

    run_threads(*[worker] * 4)
    assert failures == []
