"""korvane.gpu.fendral: every planning function against the pure-Python version a user would otherwise write
(tests/reference/fendral.py)."""
from _timing import Candidate, Row
from reference import fendral as pure

from korvane.gpu import fendral

GIB = 1 << 30
MESSAGE = "expected scalar type Float but found Half in kernel 'reduce_sum_f32' (memory layout: strided)"


def rows():
    # Both sides are reached through one module attribute lookup, so the rows compare the functions alone.
    ns = {"k": fendral, "py": pure, "GIB": GIB, "msg": MESSAGE}

    def row(operation, call, note=""):
        return Row("fendral", operation, [
            Candidate("korvane", "korvane", "k." + call, ns),
            Candidate("python", "pure Python", "py." + call, ns),
        ], note)

    return [
        row("estimate_allocation_bytes((4096, 4096, 3), 4)", "estimate_allocation_bytes((4096, 4096, 3), 4, 1.25)"),
        row("calculate_safe_limit", "calculate_safe_limit(8 * GIB, 0.2)"),
        row("decide_allocation_strategy (fits)", "decide_allocation_strategy(GIB, 8 * GIB, 0.2, True)"),
        row("decide_allocation_strategy (chunked)", "decide_allocation_strategy(20 * GIB, 8 * GIB, 0.2, True)"),
        row("compute_chunk_shapes((10000, 512), 8, 1 MiB): 20 chunks",
            "compute_chunk_shapes((10000, 512), 8, 1 << 20)"),
        row("calculate_optimal_chunks", "calculate_optimal_chunks(20 * GIB, 8 * GIB, 0.2)"),
        row("is_chunkable_operation('random.standard_normal')",
            "is_chunkable_operation('random.standard_normal')"),
        row(f"is_oom_error({len(MESSAGE)}-char message, no match)", "is_oom_error(msg, 'RuntimeError')",
            "the message mentions memory but none of the rules' partners"),
        row("is_oom_error('CUDA out of memory...')",
            "is_oom_error('CUDA out of memory. Tried to allocate 2.00 GiB', 'RuntimeError')"),
        row("score_gpu_suitability", "score_gpu_suitability(GIB, 'matmul', 8 * GIB, 0.2)"),
        row("calculate_memory_pressure", "calculate_memory_pressure(3 * GIB, 8 * GIB)"),
        row("recommend_headroom", "recommend_headroom(0.7)"),
    ]
