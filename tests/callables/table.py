"""The table of every public callable of the native modules: its parameters, a valid value for each, and the
exceptions it may raise on purpose. The leak check (test_leaks.py), the reference sweep (test_refcounts.py), the
allocation-failure sweep (test_nomemory.py) and the fuzzer (fuzz/fuzz_all.py) all drive the modules through it, and
test_callables.py fails until every function, class and method that a module defines is listed here.

Each parameter has the frame's parameter kind (ext/frame/kinds.h) that the module declares for it:

    i64 i32 u64 u32 u8   kind::I64 ... kind::U8, native integers: an int, or anything with __int__; TypeError /
                         OverflowError, and float.__int__'s ValueError for NaN
    f64                  kind::F64, a double: float, int, __float__ or __index__; TypeError / OverflowError
    truth                kind::Truth, any object, by its truth value (an error of __bool__ propagates)
    pyint                kind::PyInt, kept as a host int: int(value) for any number; TypeError, and int()'s own
                         ValueError (NaN) and OverflowError (infinity)
    str bytes list tuple kind::Str ... kind::Tuple, exactly that built-in type, or None; TypeError
    obj                  kind::Object, any object

A list or tuple parameter also names what the callable expects inside it (`items`), so that generated values
reach past the type check.
"""
import importlib

from callables import hostile

# ---------------------------------------------------------------------------------------------------------------
# Entries.


class Parameter:
    """One parameter: its name, kind, a valid value, whether it has a default, and for list and tuple parameters
    what they hold ("pairs", "patterns", "names", "dims"); for object parameters what they stand for ("store": a
    telemetry store, "config": a policy configuration)."""

    def __init__(self, name, kind, sample, optional=False, items=None):
        self.name = name
        self.kind = kind
        self.sample = sample
        self.optional = optional
        self.items = items


def optional(name, kind, sample, items=None):
    """A parameter with a default."""
    return Parameter(name, kind, sample, optional=True, items=items)


class Callable:
    """One callable: `name` is "function" for a module function, "Class" for a constructor and "Class.method" for a
    method (called on an instance that default_instance makes); `path` ("memory.tessin:AtomicCounter.load") adds the
    module's path below the package. `raises` are the exception types it raises on purpose beyond the conversion
    errors of its parameters. `bounded`, when given, is called with the bound arguments (a dict) and returns False
    for calls that would ask for unbounded memory or time by design (a billion buckets, a list of two billion
    chunks)."""

    def __init__(self, name, params=(), raises=(), bounded=None, varargs=False):
        self.name = name
        self.path = None  # set by in_module
        self.params = list(params)
        self.raises = tuple(raises)
        self.bounded = bounded
        self.varargs = varargs  # a constructor that ignores all arguments

    @property
    def module(self):
        return "korvane." + self.path.partition(":")[0]

    def __repr__(self):
        return self.path


def in_module(module, callables):
    """The callables of the module korvane.`module` ("memory.tessin"), their paths set."""
    for callable_ in callables:
        callable_.path = f"{module}:{callable_.name}"
    return callables


def pickling_hooks(cls):
    """The two pickling hooks that every native class refuses."""
    return [Callable(f"{cls}.__reduce__"), Callable(f"{cls}.__setstate__", [Parameter("state", "obj", None)])]


def _small_int(value, limit):
    """Whether `value` stands for an int no larger than `limit` in magnitude. Only ints and floats can stand for a
    large one here: the other objects this harness makes convert to small ints or fail to convert."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return not abs(value) > limit
    return True


def _bounded_buckets(args):
    step = args.get("bucket_size_step", 8)
    top = args.get("medium_block_max", 4096)
    if not all(isinstance(v, (int, float)) and abs(v) < 2**31 for v in (step, top)):
        return True  # the conversion fails, or gives one of the few values the harness makes
    step, top = int(step), int(top)
    return step == 0 or abs(top) // abs(step) <= 5_000


def _bounded_counters(args):
    return _small_int(args.get("num_counters", 1000), 50_000)


def _bounded_chunks(args):
    shape = args.get("shape")
    return not (isinstance(shape, tuple) and shape) or _small_int(shape[0], 100_000)


CALLABLES = [
    *in_module("_frameprobe", [
        Callable("Probe", varargs=True),
        Callable("Probe.nothing"),
        Callable("Probe.nothing1", [Parameter("a", "i64", 1)]),
        Callable("Probe.nothing2", [Parameter("a", "i64", 1), Parameter("b", "i64", 2)]),
        *pickling_hooks("Probe"),
        Callable("nothing"),
    ]),
    *in_module("memory.tessin", [
        Callable("AtomicCounter", [optional("initial_value", "i64", 5)]),
        Callable("AtomicCounter.load"),
        Callable("AtomicCounter.store", [Parameter("value", "i64", 3)]),
        Callable("AtomicCounter.increment", [optional("delta", "i64", 2)]),
        Callable("AtomicCounter.decrement", [optional("delta", "i64", 2)]),
        Callable("AtomicCounter.compare_and_swap", [Parameter("expected", "i64", 5),
                                                    Parameter("new_value", "i64", 6)]),
        Callable("AtomicCounter.fetch_and_add", [Parameter("delta", "i64", 4)]),
        *pickling_hooks("AtomicCounter"),
        Callable("AtomicPointer", [optional("initial_value", "obj", "held")]),
        Callable("AtomicPointer.load"),
        Callable("AtomicPointer.store", [Parameter("value", "obj", "other")]),
        Callable("AtomicPointer.compare_and_swap", [Parameter("expected", "obj", None),
                                                    Parameter("new_value", "obj", "new")]),
        Callable("AtomicPointer.get_version"),
        *pickling_hooks("AtomicPointer"),
        Callable("LockFreeStack", varargs=True),
        Callable("LockFreeStack.push", [Parameter("item", "obj", "item")]),
        Callable("LockFreeStack.pop"),
        Callable("LockFreeStack.is_empty"),
        Callable("LockFreeStack.size"),
        *pickling_hooks("LockFreeStack"),
        Callable("LockFreeStatistics", varargs=True),
        # The statistics call methods on whatever objects their public attributes hold: a missing method propagates.
        Callable(
            "LockFreeStatistics.record_allocation",
            [Parameter("size", "pyint", 64), optional("is_bucketed", "truth", False), optional("padding", "pyint", 8),
             optional("time_ns", "pyint", 100)],
            raises=[AttributeError],
        ),
        Callable("LockFreeStatistics.record_deallocation",
                 [Parameter("size", "pyint", 64), optional("time_ns", "pyint", 100)], raises=[AttributeError]),
        Callable(
            "LockFreeStatistics.py_record_allocation",
            [Parameter("size", "pyint", 64), Parameter("is_bucketed", "truth", True), optional("padding", "pyint", 8),
             optional("time_ns", "pyint", 9)],
            raises=[AttributeError],
        ),
        Callable("LockFreeStatistics.py_record_deallocation",
                 [Parameter("size", "pyint", 64), optional("time_ns", "pyint", 9)], raises=[AttributeError]),
        Callable("LockFreeStatistics._update_peaks",
                 [Parameter("current_allocs", "pyint", 3), Parameter("current_bytes", "pyint", 90)],
                 raises=[AttributeError]),
        Callable("LockFreeStatistics.get_snapshot", raises=[AttributeError]),
        Callable("LockFreeStatistics.reset", raises=[AttributeError]),
        *pickling_hooks("LockFreeStatistics"),
        Callable("PerformanceTimer", varargs=True),
        Callable("PerformanceTimer.start"),
        Callable("PerformanceTimer.elapsed_ns"),
        Callable("PerformanceTimer.elapsed_us"),
        Callable("PerformanceTimer.elapsed_ms"),
        *pickling_hooks("PerformanceTimer"),
        Callable("AtomicCounterWrapper", [optional("initial_value", "pyint", 5)]),
        Callable("AtomicCounterWrapper.load"),
        Callable("AtomicCounterWrapper.store", [Parameter("value", "pyint", 3)]),
        Callable("AtomicCounterWrapper.increment", [optional("delta", "pyint", 2)]),
        Callable("AtomicCounterWrapper.decrement", [optional("delta", "pyint", 2)]),
        Callable("AtomicCounterWrapper.compare_and_swap", [Parameter("expected", "pyint", 5),
                                                           Parameter("new_value", "pyint", 1)]),
        Callable("AtomicCounterWrapper.fetch_and_add", [Parameter("delta", "pyint", 4)]),
    ]),
    *in_module("memory.orvelle", [
        Callable("FastRedBlackTree", [optional("sample_rate", "u32", 2)]),
        Callable("FastRedBlackTree._sanitize_size", [Parameter("size", "pyint", 8)], raises=[ValueError]),
        Callable("FastRedBlackTree.insert", [Parameter("size", "pyint", 24), Parameter("block", "obj", "block")],
                 raises=[ValueError]),
        Callable("FastRedBlackTree.delete", [Parameter("size", "pyint", 24), Parameter("block", "obj", "block")]),
        Callable("FastRedBlackTree.clear"),
        Callable("FastRedBlackTree.find_best_fit", [Parameter("size", "pyint", 20),
                                                    optional("alignment", "pyint", 8)]),
        Callable("FastRedBlackTree.find_all_exact", [Parameter("size", "pyint", 24)]),
        Callable("FastRedBlackTree.remove_ge", [Parameter("size", "pyint", 20)]),
        Callable("FastRedBlackTree.get_stats"),
        Callable("FastRedBlackTree.size"),
        Callable("FastRedBlackTree.get_size_distribution"),
        Callable("FastRedBlackTree.reset_circuit_breaker"),
        Callable("FastRedBlackTree.get_statistics"),
        # len() converts what size() returns, which a subclass may override, as the interpreter does for __len__.
        Callable("FastRedBlackTree.__len__", raises=[ValueError]),
        Callable("FastRedBlackTree.__bool__"),
        Callable("FastRedBlackTree.__repr__"),
        *pickling_hooks("FastRedBlackTree"),
    ]),
    *in_module("memory.draskel", [
        Callable("fast_align_size", [Parameter("size", "i32", 13), Parameter("alignment", "i32", 8)],
                 raises=[ValueError]),
        Callable("fast_get_bucket_size", [Parameter("size", "i32", 13), optional("step", "i32", 10)],
                 raises=[ZeroDivisionError]),
        Callable(
            "fast_bitmap_operations",
            [Parameter("bitmap", "u64", 10), Parameter("index", "i32", 1), Parameter("operation", "str", "set")],
            raises=[ValueError],
        ),
        Callable(
            "fast_can_fit_aligned",
            [Parameter("block_offset", "i32", 3), Parameter("block_size", "i32", 64),
             Parameter("alloc_size", "i32", 56), Parameter("alignment", "i32", 8)],
        ),
        Callable(
            "FastBucketAllocator",
            [optional("bucket_size_step", "i32", 16), optional("small_block_max", "i32", 128),
             optional("medium_block_max", "i32", 512)],
            raises=[ValueError],
            bounded=_bounded_buckets,
        ),
        # ValueError: a step of 0, which a subclass whose override skipped _init_buckets at construction keeps.
        Callable("FastBucketAllocator._init_buckets", raises=[ValueError]),
        Callable("FastBucketAllocator.add_to_bucket", [Parameter("offset", "i32", 100), Parameter("size", "i32", 32)],
                 raises=[ZeroDivisionError]),
        Callable("FastBucketAllocator.remove_from_bucket", [Parameter("size", "i32", 17)],
                 raises=[ZeroDivisionError]),
        Callable("FastBucketAllocator.find_best_fit_bucket",
                 [Parameter("size", "i32", 20), Parameter("alignment", "i32", 16)], raises=[ZeroDivisionError]),
        *pickling_hooks("FastBucketAllocator"),
        Callable("FastSlabHeaderOps", [Parameter("size_class_index", "i32", 3),
                                       Parameter("objects_per_slab", "i32", 10)]),
        Callable("FastSlabHeaderOps.pack_header"),
        Callable("FastSlabHeaderOps.unpack_header", [Parameter("data", "bytes", bytes(range(16)))],
                 raises=[ValueError]),
        Callable("FastSlabHeaderOps.py_is_object_free", [Parameter("object_index", "i32", 1)]),
        Callable("FastSlabHeaderOps.py_find_free_object"),
        Callable("FastSlabHeaderOps.py_allocate_object_at", [Parameter("object_index", "i32", 1)]),
        Callable("FastSlabHeaderOps.py_deallocate_object_at", [Parameter("object_index", "i32", 1)]),
        *pickling_hooks("FastSlabHeaderOps"),
        Callable("FastStatsCollector", varargs=True),
        Callable(
            "FastStatsCollector.py_record_allocation",
            [Parameter("size", "i32", 64), Parameter("padding", "i32", 8), Parameter("is_bucketed", "truth", "")],
        ),
        Callable("FastStatsCollector.py_record_deallocation"),
        Callable("FastStatsCollector.get_stats"),
        Callable("FastStatsCollector.reset_stats"),
        *pickling_hooks("FastStatsCollector"),
    ]),
    *in_module("jit.melquor", [
        Callable(
            "PolicyConfig",
            [optional("initial_threshold", "i32", 50), optional("min_threshold", "i32", 20),
             optional("max_threshold", "i32", 900), optional("learning_rate", "f64", 0.5),
             optional("target_speedup", "f64", 1.5)],
            raises=[ValueError],
        ),
        *pickling_hooks("PolicyConfig"),
        Callable(
            "FunctionMetrics",
            [optional("call_count", "u64", 150), optional("compile_count", "u32", 1),
             optional("avg_speedup", "f64", 3.0), optional("total_execution_time_ms", "f64", 1.5),
             optional("last_compile_time", "f64", 5.0), optional("last_compiled", "f64", 7.0)],
        ),
        *pickling_hooks("FunctionMetrics"),
        Callable("AdaptivePolicy", [optional("config", "obj", None, items="config")], raises=[ValueError]),
        Callable("AdaptivePolicy.get_threshold", [Parameter("func_id", "str", "f")]),
        *[Callable(f"AdaptivePolicy.{name}",
                   [Parameter("func_id", "str", "f"),
                    Parameter("wenslow", "obj", hostile.Store(hostile.Record(call_count=150, compile_count=1,
                                                                             avg_speedup=3.0)), items="store")],
                   raises=[AttributeError, ValueError]) for name in ("should_compile", "update")],
        Callable("AdaptivePolicy.get_statistics"),
        *pickling_hooks("AdaptivePolicy"),
        Callable("get_melquor"),
        Callable("reset_melquor"),
        Callable(
            "create_policy_config",
            [optional("initial_threshold", "pyint", 50), optional("min_threshold", "pyint", 20),
             optional("max_threshold", "pyint", 900), optional("learning_rate", "f64", 0.5),
             optional("target_speedup", "f64", 1.5)],
            raises=[ValueError],
        ),
        Callable(
            "create_function_metrics",
            [optional("call_count", "pyint", 150), optional("compile_count", "pyint", 1),
             optional("avg_speedup", "f64", 3.0), optional("total_execution_time_ms", "f64", 1.5),
             optional("last_compile_time", "f64", 5.0)],
        ),
    ]),
    *in_module("native.vandris", [
        Callable("detect_physical_cores"),
        Callable("detect_numa_nodes"),
        Callable("detect_gpu_backends"),
        Callable("detect_python_version"),
        Callable("detect_capabilities"),
    ]),
    *in_module("plugins.analyzer.solvane", [
        Callable("quick_framework_score", [Parameter("code", "str", "np.array(x) @ np.linalg.inv(y)"),
                                           Parameter("framework", "str", "numpy")]),
        Callable("score_framework_patterns", [Parameter("code", "str", "df.groupby('a').transform(f)")]),
        Callable("score_indicators", [Parameter("code", "str", "total = sum(a) + sum(b)"),
                                      Parameter("function_name", "str", "matmul")]),
        Callable("normalize_scores", [Parameter(n, "i32", v) for n, v in (("cpu_score", 3), ("memory_score", 2),
                                                                          ("parallel_score", 5), ("gpu_op_score", 9),
                                                                          ("large_data_score", 1))]),
        Callable("calculate_parallelization_potential", [Parameter(n, "f64", 0.5) for n in (
            "base_parallel_score", "embarrassing_bonus", "sequential_penalty", "loop_chunking_potential")]),
        Callable(
            "calculate_gpu_suitability",
            [Parameter("gpu_operation_score", "f64", 0.5), Parameter("gpu_data_size_score", "f64", 0.5),
             Parameter("cpu_intensity", "f64", 1.0), Parameter("gpu_available", "truth", True),
             Parameter("compute_capability", "str", "8.6")],
        ),
        Callable("estimate_gpu_speedup", [Parameter("gpu_operation_score", "f64", 0.9),
                                          Parameter("gpu_data_size_score", "f64", 1.0),
                                          Parameter("gpu_available", "truth", True)]),
        Callable(
            "determine_workload_pattern",
            [Parameter(n, "f64", 0.5) for n in ("cpu_intensity", "memory_intensity", "parallelization_potential",
                                                "gpu_suitability", "gpu_operation_score", "numpy_score",
                                                "pandas_score", "sklearn_score")]
            + [Parameter("sequential_count", "i32", 3), Parameter("embarrassing_count", "i32", 0)]
            + [Parameter(n, "f64", 0.7) for n in ("cpu_threshold", "memory_threshold", "gpu_threshold",
                                                  "numpy_threshold", "pandas_threshold", "sklearn_threshold")]
            + [Parameter("gpu_available", "truth", True)],
        ),
        Callable("update_adaptive_threshold", [Parameter("current_threshold", "f64", 0.5),
                                               Parameter("success_rate", "f64", 0.9),
                                               Parameter("learning_rate", "f64", 0.1),
                                               Parameter("min_threshold", "f64", 0.1),
                                               Parameter("max_threshold", "f64", 0.55)]),
    ]),
    *in_module("plugins.analyzer.brevanti", [
        Callable(
            "detect_performance_degradation",
            [Parameter("performance_history", "list", [(t, 100.0 if t < 5 else 80.0) for t in range(10)],
                       items="pairs"),
             Parameter("baseline_performance", "f64", 100.0), Parameter("threshold", "f64", 0.15),
             Parameter("window_start_time", "f64", 5.0)],
            raises=[ValueError],
        ),
        Callable(
            "calculate_performance_trend",
            [Parameter("performance_history", "list", [(0, 10.0), (1, 11.0), (2, 12.0)], items="pairs"),
             Parameter("window_start_time", "f64", 0.0)],
            raises=[ValueError],
        ),
        Callable(
            "detect_workload_characteristics_change",
            [Parameter("pattern_history", "list",
                       [{"parallelization_potential": p, "cpu_intensity": 0.2, "memory_intensity": 0.3}
                        for p in (0.1, 0.1, 0.1, 0.5, 0.5, 0.5)], items="patterns"),
             optional("change_threshold", "f64", 0.3)],
            # IndexError: the history became shorter while its entries were read (a key's __eq__ may change it).
            raises=[KeyError, IndexError],
        ),
        Callable("detect_dominant_pattern", [Parameter("patterns", "list", ["a", "b", "a", "b", "c"], items="names"),
                                             optional("window_size", "i32", 4)]),
        Callable(
            "is_adaptation_beneficial",
            [Parameter("current_pool", "str", "a"), Parameter("recommended_pool", "str", "b"),
             Parameter("recommendation_score", "f64", 0.56), Parameter("recommendation_confidence", "f64", 0.7),
             Parameter("current_performance_estimate", "f64", 0.5), Parameter("trigger_code", "i32", 1),
             optional("min_improvement_ratio", "f64", 1.1), optional("min_confidence", "f64", 0.6)],
        ),
        Callable("should_skip_adaptation", [Parameter("last_adaptation_time", "f64", 100.0),
                                            Parameter("current_time", "f64", 105.0),
                                            Parameter("min_interval", "f64", 10.0)]),
        Callable("detect_memory_pressure", [Parameter("current_usage", "f64", 85.0),
                                            Parameter("peak_usage", "f64", 100.0),
                                            optional("pressure_threshold", "f64", 0.8)]),
        Callable("detect_fragmentation_threshold", [Parameter("fragmentation_ratio", "f64", 0.31),
                                                    optional("threshold", "f64", 0.3)]),
        Callable("calculate_adaptation_urgency", [Parameter("performance_degradation", "f64", 0.5),
                                                  Parameter("memory_pressure", "f64", 0.5),
                                                  Parameter("fragmentation_ratio", "f64", 0.5),
                                                  Parameter("workload_changed", "truth", 1)]),
        Callable("score_pool_recommendation", [Parameter(n, "f64", 0.5) for n in (
            "workload_fit", "memory_fit", "thread_count_fit", "historical_success_rate")]),
        Callable(
            "predict_resource_requirements",
            [Parameter("allocation_history", "list", [(t * 0.5, 1024) for t in range(10)], items="pairs"),
             Parameter("prediction_horizon_seconds", "f64", 10.0)],
            raises=[ValueError],
        ),
    ]),
    *in_module("monitoring.hoskett", [
        Callable("CounterAggregator", [optional("num_counters", "i32", 8)], raises=[MemoryError],
                 bounded=_bounded_counters),
        Callable("CounterAggregator.update", [Parameter("counter_id", "i32", 3), Parameter("value", "f64", 2.5)],
                 raises=[IndexError]),
        Callable("CounterAggregator.get_stats", [Parameter("counter_id", "i32", 3)], raises=[IndexError]),
        Callable("CounterAggregator.reset", [Parameter("counter_id", "i32", 3)], raises=[IndexError]),
        Callable("CounterAggregator.reset_all"),
        Callable("CounterAggregator.get_all_stats"),
        *pickling_hooks("CounterAggregator"),
        Callable("create_aggregator", [optional("num_counters", "i32", 8)], raises=[MemoryError],
                 bounded=_bounded_counters),
    ]),
    *in_module("gpu.fendral", [
        Callable(
            "estimate_allocation_bytes",
            [Parameter("shape", "tuple", (1000, 1000), items="dims"), Parameter("element_size", "i32", 8),
             optional("overhead_factor", "f64", 1.5)],
            raises=[ValueError],
        ),
        Callable("calculate_safe_limit", [Parameter("available_bytes", "u64", 1000),
                                          Parameter("headroom_ratio", "f64", 0.2)]),
        Callable(
            "decide_allocation_strategy",
            [Parameter("requested_bytes", "u64", 2500), Parameter("available_bytes", "u64", 1000),
             Parameter("headroom_ratio", "f64", 0.2), Parameter("is_chunkable", "truth", True)],
        ),
        Callable(
            "compute_chunk_shapes",
            [Parameter("shape", "tuple", (10, 4), items="dims"), Parameter("element_size", "i32", 8),
             Parameter("max_chunk_bytes", "u64", 100)],
            raises=[ValueError],
            bounded=_bounded_chunks,
        ),
        Callable(
            "calculate_optimal_chunks",
            [Parameter("total_bytes", "u64", 2500), Parameter("available_bytes", "u64", 1000),
             Parameter("headroom_ratio", "f64", 0.2), optional("min_chunks", "i32", 2),
             optional("max_chunks", "i32", 10)],
        ),
        Callable("is_oom_error", [Parameter("error_message", "str", "CUDA out of memory"),
                                  Parameter("error_type", "str", "RuntimeError")]),
        Callable("is_chunkable_operation", [Parameter("operation", "str", "random.randn")]),
        Callable(
            "score_gpu_suitability",
            [Parameter("data_size_bytes", "u64", 400), Parameter("operation_type", "str", "zeros"),
             Parameter("available_gpu_memory", "u64", 1000), Parameter("headroom_ratio", "f64", 0.2)],
        ),
        Callable("calculate_memory_pressure", [Parameter("used_bytes", "u64", 50),
                                               Parameter("total_bytes", "u64", 100)]),
        Callable("recommend_headroom", [Parameter("current_pressure", "f64", 0.7),
                                        optional("base_headroom", "f64", 0.5)]),
    ]),
]

# Public attributes and properties: (class path, name, kind of the value it stores). "ro" marks a read-only one.
ATTRIBUTES = [
    *[("memory.tessin:LockFreeStatistics", name, "obj") for name in (
        "total_allocations", "total_deallocations", "current_allocations", "bytes_allocated", "bytes_reserved",
        "peak_allocations", "peak_bytes_allocated", "bucketed_allocations", "fallback_allocations",
        "alignment_padding_bytes", "total_allocation_time_ns", "total_deallocation_time_ns")],
    ("jit.melquor:PolicyConfig", "initial_threshold", "i32"),
    ("jit.melquor:PolicyConfig", "min_threshold", "i32"),
    ("jit.melquor:PolicyConfig", "max_threshold", "i32"),
    ("jit.melquor:PolicyConfig", "learning_rate", "f64"),
    ("jit.melquor:PolicyConfig", "target_speedup", "f64"),
    ("jit.melquor:FunctionMetrics", "call_count", "u64"),
    ("jit.melquor:FunctionMetrics", "compile_count", "u32"),
    ("jit.melquor:FunctionMetrics", "avg_speedup", "f64"),
    ("jit.melquor:FunctionMetrics", "total_execution_time_ms", "f64"),
    ("jit.melquor:FunctionMetrics", "last_compiled", "f64"),
    ("jit.melquor:FunctionMetrics", "last_compile_time", "f64"),
    ("jit.melquor:AdaptivePolicy", "config", "ro"),
]

# Exceptions that setting or deleting an attribute may raise on purpose (melquor's properties refuse deletion).
ATTRIBUTE_RAISES = (AttributeError, NotImplementedError)

# Exceptions any argument conversion may raise, and those of the integer kinds on top (int() of a NaN float).
CONVERSION_RAISES = (TypeError, OverflowError)
KIND_RAISES = {kind: (ValueError,) for kind in ("i64", "i32", "u64", "u32", "u8", "pyint")}


def lookup(callable_):
    """The module object and the object named by `callable_.path` (a function, class or unbound method)."""
    module = importlib.import_module(callable_.module)
    target = module
    for part in callable_.name.split("."):
        target = getattr(target, part)
    return module, target


def documented(callable_):
    """Every exception type `callable_` may raise on purpose when called with arguments of any kind."""
    kinds = {p.kind for p in callable_.params}
    extra = tuple(e for k in kinds for e in KIND_RAISES.get(k, ()))
    return CONVERSION_RAISES + extra + callable_.raises + (hostile.HostileError,)


def default_instance(class_path):
    """A fresh instance of the class at `class_path`, made from the sample constructor arguments."""
    ctor = BY_PATH[class_path]
    _, cls = lookup(ctor)
    return cls(**{p.name: p.sample for p in ctor.params})


BY_PATH = {c.path: c for c in CALLABLES}
