"""korvane.plugins.analyzer.brevanti: every decision function against the pure-Python version a user would otherwise
write (tests/reference/brevanti.py), on histories of the sizes the orchestrator keeps (tens of entries)."""
from _timing import Candidate, Row
from reference import brevanti as pure

from korvane.plugins.analyzer import brevanti

PERFORMANCE = [(float(t), 100.0 - (t % 7) * 2.5) for t in range(50)]
ALLOCATIONS = [(t * 0.25, 4096 + (t % 5) * 512) for t in range(50)]
SCORES = [{"parallelization_potential": 0.1 * (i % 6), "cpu_intensity": 0.5, "memory_intensity": 0.3 + 0.05 * i}
          for i in range(10)]
PATTERNS = ["cpu_bound", "memory_bound", "cpu_bound", "io_bound", "memory_bound", "cpu_bound", "mixed"] * 3


def rows():
    # Both sides are reached through one module attribute lookup, so the rows compare the functions alone.
    ns = {"k": brevanti, "py": pure, "perf": PERFORMANCE, "alloc": ALLOCATIONS, "scores": SCORES,
          "patterns": PATTERNS}

    def row(operation, call, note=""):
        return Row("brevanti", operation, [
            Candidate("korvane", "korvane", "k." + call, ns),
            Candidate("python", "pure Python", "py." + call, ns),
        ], note)

    return [
        row("detect_performance_degradation(50 pairs)", "detect_performance_degradation(perf, 100.0, 0.05, 10.0)"),
        row("calculate_performance_trend(50 pairs)", "calculate_performance_trend(perf, 10.0)"),
        row("detect_workload_characteristics_change(10)", "detect_workload_characteristics_change(scores)"),
        row("detect_dominant_pattern(21 names, window 5)", "detect_dominant_pattern(patterns)"),
        row("detect_dominant_pattern(21 names, window 21)", "detect_dominant_pattern(patterns, 21)"),
        row("is_adaptation_beneficial", "is_adaptation_beneficial('slab', 'bucket', 0.8, 0.7, 0.6, 1)"),
        row("should_skip_adaptation", "should_skip_adaptation(100.0, 105.0, 10.0)"),
        row("detect_memory_pressure", "detect_memory_pressure(85.0, 100.0)"),
        row("detect_fragmentation_threshold", "detect_fragmentation_threshold(0.31)"),
        row("calculate_adaptation_urgency", "calculate_adaptation_urgency(0.5, 0.5, 0.5, True)"),
        row("score_pool_recommendation", "score_pool_recommendation(0.8, 0.5, 0.5, 0.9)"),
        row("predict_resource_requirements(50 pairs)", "predict_resource_requirements(alloc, 10.0)"),
    ]
