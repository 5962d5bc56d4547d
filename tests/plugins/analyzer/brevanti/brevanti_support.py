"""What several test files of korvane.plugins.analyzer.brevanti share: NaN and infinity, and the scores of one
workload pattern."""

NAN = float("nan")
INF = float("inf")


def scores(p, c=0.5, m=0.5):
    return {"parallelization_potential": p, "cpu_intensity": c, "memory_intensity": m}
