"""korvane.plugins.analyzer.solvane: every scorer and decision function against the pure-Python version a user would
otherwise write (tests/reference/solvane.py), on a 2 KB function source for the text scorers."""
from _timing import Candidate, Row
from reference import solvane as pure

from korvane.plugins.analyzer import solvane

# A typical analysed function: 2048 characters of numeric Python source.
SOURCE = '''def process_batch(records, weights, threshold=0.5):
    """Score a batch of records against the weight matrix and keep the good ones."""
    import numpy as np
    results = []
    total = 0.0
    for index, record in enumerate(records):
        vector = np.asarray(record.features, dtype=np.float64)
        if vector.shape[0] != weights.shape[1]:
            raise ValueError("feature count mismatch at %d" % index)
        score = float(np.dot(weights, vector).sum()) / len(vector)
        total += score
        if score > threshold:
            results.append((record.key, score))
    while len(results) > 100:
        results.pop()
    summary = {"count": len(results), "total": total, "mean": total / max(1, len(records))}
    for key, score in sorted(results, key=lambda item: item[1], reverse=True):
        summary.setdefault("top", []).append(key)
    cache = dict()
    for key, score in results:
        bucket = int(score * 10)
        cache.setdefault(bucket, []).append(key)
    normalised = [s / total for _, s in results] if total else []
    variance = sum((s - summary["mean"]) ** 2 for s in normalised) / max(1, len(normalised))
    summary["variance"] = variance
    summary["buckets"] = {k: len(v) for k, v in cache.items()}
    matrix = np.zeros((len(results), 4))
    for row, (key, score) in enumerate(results):
        matrix[row, 0] = score
        matrix[row, 1] = score ** 2
        matrix[row, 2] = np.sqrt(abs(score))
        matrix[row, 3] = np.exp(-score)
    summary["matrix_norm"] = float(np.linalg.norm(matrix))
    summary["elapsed"] = 0
    history = []
    for step in range(3):
        history.append(summary["total"] * step)
        if step and history[step] < history[step - 1]:
            break
    summary["history"] = history
    return summary
'''
SOURCE = (SOURCE * 2)[:2048]
# The same source with a two-byte character in a comment, so that str.lower() returns a two-byte string.
SOURCE_UCS2 = SOURCE[:-40] + "# \u20ac" + SOURCE[-37:]


def rows():
    # Both sides are reached through one module attribute lookup, so the rows compare the functions alone.
    ns = {"k": solvane, "py": pure, "src": SOURCE, "src2": SOURCE_UCS2}

    def row(operation, call, note=""):
        return Row("solvane", operation, [
            Candidate("korvane", "korvane", "k." + call, ns),
            Candidate("python", "pure Python", "py." + call, ns),
        ], note)

    return [
        row("quick_framework_score(2 KB, 'numpy')", "quick_framework_score(src, 'numpy')",
            "both run the same compiled expression's findall"),
        row("score_framework_patterns(2 KB)", "score_framework_patterns(src)"),
        row("score_indicators(2 KB, name)", "score_indicators(src, 'process_batch_workload')"),
        row("score_indicators(2 KB two-byte text, name)", "score_indicators(src2, 'process_batch_workload')"),
        row("normalize_scores(5 counts)", "normalize_scores(7, 4, 2, 20, 3)"),
        row("calculate_parallelization_potential", "calculate_parallelization_potential(0.5, 1.0, 1.0, 0.5)"),
        row("calculate_gpu_suitability(..., '8.6')", "calculate_gpu_suitability(0.5, 0.5, 1.0, True, '8.6')"),
        row("estimate_gpu_speedup", "estimate_gpu_speedup(0.9, 1.0, True)"),
        row("determine_workload_pattern(17 args)",
            "determine_workload_pattern(0.7, 0.2, 0.3, 0.4, 0.5, 0.1, 0.1, 0.1, 1, 0, 0.5, 0.5, 0.5, 0.5, 0.5, "
            "0.5, True)"),
        row("update_adaptive_threshold", "update_adaptive_threshold(0.5, 0.9, 0.1, 0.1, 0.9)"),
    ]
