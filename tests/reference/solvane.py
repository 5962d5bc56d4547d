"""korvane.plugins.analyzer.solvane in pure Python: every scorer and decision function as a user would otherwise
write it. The benchmark times the native functions against these; the tests check the native results against
them."""
import re

FRAMEWORK_EXPRESSIONS = {
    "numpy": r"\b(numpy|np\.|ndarray|array|vectorize|matmul|linalg)\b",
    "pandas": r"\b(pandas|pd\.|DataFrame|Series|groupby|merge|pivot)\b",
    "sklearn": r"\b(sklearn|fit|predict|transform|GridSearchCV|RandomForest)\b",
}
_PATTERNS = {name: re.compile(expr, re.IGNORECASE) for name, expr in FRAMEWORK_EXPRESSIONS.items()}

INDICATOR_WORDS = (
    ("for", "while", "range", "numpy", "scipy", "math", "calculation", "compute", "algorithm", "sum", "prod",
     "dot", "matmul", "fft", "linalg"),
    ("array", "list", "dict", "pandas", "dataframe", "allocate", "buffer", "cache", "append", "extend"),
    ("multiprocessing", "threading", "concurrent", "async", "parallel", "pool", "worker", "chunk", "batch",
     "processpoolexecutor", "threadpoolexecutor"),
    ("matmul", "dot", "tensordot", "@", "fft", "ifft", "rfft", "convolve", "correlate", "sum", "mean", "std",
     "var", "sin", "cos", "exp", "log", "sqrt", "power", "**", "add", "subtract", "multiply", "divide", "/", "*",
     "+", "-", "linalg", "linear_algebra", "array", "asarray", "zeros", "ones", "empty", "full"),
    ("reshape", "resize", "huge", "large", "gigabyte", "gb", "million", "billion", "1e6", "1e9", "1024",
     "megabyte", "mb"),
    ("workload", "benchmark", "intensive", "chunk_workload", "map", "apply", "vectorize", "broadcast"),
    ("global", "nonlocal", "lock", "mutex", "synchronized", "sequential", "ordered", "dependencies"),
)
NAME_LISTS = (3, 5)

FRAMEWORK_WORDS = (
    ("numpy", "np.", "ndarray", "array", "matrix", "vectorize", "broadcast", "ufunc", "dot", "matmul", "linalg",
     "fft", "sum", "mean", "std", "var", "min", "max", "argmax", "argmin", "reshape", "transpose", "concatenate",
     "stack", "split"),
    ("pandas", "pd.", "dataframe", "series", "groupby", "apply", "agg", "transform", "merge", "join", "concat",
     "pivot", "melt", "query", "eval", "rolling", "resample", "sort_values"),
    ("sklearn", "fit", "predict", "transform", "score", "cross_val", "gridsearchcv", "randomizedsearchcv",
     "pipeline", "featureunion", "train_test_split", "classification", "regression", "clustering",
     "preprocessing", "model_selection", "metrics", "ensemble"),
)


def _clamp(x, lo, hi):
    if lo > x:
        return lo
    if x > hi:
        return hi
    return x


def quick_framework_score(code, framework):
    pattern = _PATTERNS.get(framework)
    if pattern is None:
        return 0.0
    return min(len(pattern.findall(code)) / 10.0, 1.0)


def score_framework_patterns(code):
    text = code.lower()
    return tuple(_clamp(sum(w in text for w in words) / float(len(words)), 0.0, 1.0) for words in FRAMEWORK_WORDS)


def score_indicators(code, function_name):
    text = code.lower()
    name = function_name.lower() if function_name else ""
    return tuple(
        sum(w in text or (i in NAME_LISTS and w in name) for w in words) for i, words in enumerate(INDICATOR_WORDS)
    )


def normalize_scores(cpu_score, memory_score, parallel_score, gpu_op_score, large_data_score):
    scores = (cpu_score, memory_score, parallel_score, gpu_op_score, large_data_score)
    return tuple(_clamp(s / float(len(words)), 0.0, 1.0) for s, words in zip(scores, INDICATOR_WORDS))


def calculate_parallelization_potential(base_parallel_score, embarrassing_bonus, sequential_penalty,
                                        loop_chunking_potential):
    bonus = _clamp(embarrassing_bonus * 0.3, 0.0, 0.7)
    penalty = _clamp(sequential_penalty * 0.2, 0.0, 0.5)
    return _clamp(((base_parallel_score + bonus) - penalty) + loop_chunking_potential * 0.4, 0.0, 1.0)


def calculate_gpu_suitability(gpu_operation_score, gpu_data_size_score, cpu_intensity, gpu_available,
                              compute_capability):
    if not gpu_available:
        return 0.0
    weighted = gpu_operation_score * 0.6 + gpu_data_size_score * 0.4
    cpu_term = _clamp(cpu_intensity * 0.3, 0.0, 0.3)
    multiplier = 1.0
    if compute_capability:
        try:
            major = int(compute_capability.split(".")[0])
        except (ValueError, IndexError):
            pass
        else:
            if not -2**31 <= major < 2**31:
                raise OverflowError("value too large to convert to int32_t")
            multiplier = 1.2 if major >= 8 else 1.1 if major >= 7 else 1.0 if major >= 6 else 0.8
    return _clamp((cpu_term + weighted) * multiplier, 0.0, 1.0)


def estimate_gpu_speedup(gpu_operation_score, gpu_data_size_score, gpu_available):
    if not gpu_available or gpu_operation_score == 0.0:
        return 1.0
    if gpu_operation_score > 0.8:
        base = 15.0
    elif gpu_operation_score > 0.6:
        base = 8.0
    elif gpu_operation_score > 0.3:
        base = 4.0
    else:
        base = 2.0
    return base * (1.0 + gpu_data_size_score * 0.5)


def determine_workload_pattern(cpu_intensity, memory_intensity, parallelization_potential, gpu_suitability,
                               gpu_operation_score, numpy_score, pandas_score, sklearn_score, sequential_count,
                               embarrassing_count, cpu_threshold, memory_threshold, gpu_threshold, numpy_threshold,
                               pandas_threshold, sklearn_threshold, gpu_available):
    if sklearn_score > sklearn_threshold:
        return 12
    if pandas_score > pandas_threshold:
        return 10
    if numpy_score > numpy_threshold:
        return 8
    if gpu_available and gpu_suitability > gpu_threshold:
        if gpu_operation_score > 0.7 and cpu_intensity > 0.6:
            return 6
        if memory_intensity > 0.5:
            return 7
        return 5
    if embarrassing_count > 0 or parallelization_potential > 0.6:
        return 3
    if cpu_intensity > cpu_threshold:
        return 1
    if memory_intensity > memory_threshold:
        return 2
    if sequential_count > 2:
        return 4
    return 0


def update_adaptive_threshold(current_threshold, success_rate, learning_rate, min_threshold, max_threshold):
    if success_rate > 0.8:
        new = current_threshold + learning_rate
    elif success_rate < 0.4:
        new = current_threshold - learning_rate
    else:
        new = current_threshold
    return _clamp(new, min_threshold, max_threshold)
