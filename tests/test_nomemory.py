"""Allocation failure at every point.

Every call case of the callables table (the valid call and every wrong call that tests/callables/calls.py makes of each
callable of tests/callables/table.py) runs again and again with one allocation failing: the k-th from the start of the
call, for k = 0, 1, 2, ... until the call no longer reaches it. Each run must end as the call ends without the failure
(the same result, or an exception of the same type) or with the interpreter's report of the failed allocation, never
with a crash, SystemError or another exception. After each run the object the call worked on must still work and keep
its invariants, and a call that fails anyway (an argument error) must have left it as it was. Sweeping a callable again
and again must leave nothing behind (the leak check's measure). Each module's import is swept the same way in a child
process: a failed import must fail cleanly, and the next import must give the whole module.

The failing allocation comes from CPython's test hook `_testcapi.set_nomemory(start, stop)`, which wraps the raw,
"mem" and object allocators and fails the allocations numbered start to stop - 1, counted from 0 at the call. The
interpreter's free lists (floats, tuples, lists, dicts, ...) hand out objects without an allocation; a full
collection empties them, so every run starts with one, made cheap by freezing what exists before the sweep.
"""
import _thread
import functools
import gc
import importlib
import os
import sys

import pytest
from callables import hostile, table
from callables.calls import bind, generic_calls
from support import fail_at, is_memory_failure, memory_snapshot, native_modules, quiet, run_python

from korvane.jit import melquor
from korvane.memory import draskel, orvelle, tessin
from korvane.memory.lorrit import MemoryBlock
from korvane.monitoring import hoskett

if fail_at is None:
    pytest.skip("this interpreter has no _testcapi.set_nomemory", allow_module_level=True)
if sys.version_info >= (3, 11):
    # Clearing a Python frame whose exception is on its way out needs the frame object of the frame's caller; when
    # that cannot be allocated, these interpreters drop the exception ("nothing we can do about it"). The call that
    # ran the frame then ends with no result and no exception, or an iterator ends early, whatever the module does.
    pytest.skip("from 3.11 on the interpreter drops exceptions when an allocation fails", allow_module_level=True)

# A call counts as untouched when this many failure points in a row lie beyond its allocations: how many
# allocations a call makes depends a little on what earlier runs left in the interpreter's caches.
UNTOUCHED_RUNS = 3
# No call case makes this many allocations; a sweep that gets there never ends.
MAX_ALLOCATIONS = 5000
# Runs with the same failing allocation whose growth the leak check measures, after two that fill the caches the
# path through that failure fills once.
LEAK_RUNS = 4
# The probes answer any Exception, MemoryError included, with their documented defaults: under a failing
# allocation their results may be other values of the same types.
DEGRADING = {"korvane.native.vandris"}
# What runs before each call of a module function that keeps state between calls, so that every run takes the
# path of the first call: get_melquor() creates the shared policy only when there is none.
SETUPS = {"jit.melquor:get_melquor": melquor.reset_melquor}


# ---------------------------------------------------------------------------------------------------------------
# Outcomes.


def is_native_allocation_failure(outcome):
    """The MemoryError of a failed allocation of a module's own record ("Failed to allocate RB node")."""
    return type(outcome) is MemoryError and str(outcome).startswith("Failed to allocate")


def outcome_key(outcome):
    """What two outcomes must share to count as the same: the exception type; for a result its type and its text,
    or only its type for an object of the modules' own classes (whose text shows its address)."""
    if isinstance(outcome, BaseException) or type(outcome).__module__.startswith("korvane"):
        return type(outcome)
    return type(outcome), repr(outcome)


# ---------------------------------------------------------------------------------------------------------------
# The objects the calls work on: contents that take the methods past their trivial paths, and what can be seen of
# each (every read method called, the invariants checked on the way).


def locks_of(obj):
    """The interpreter locks that a native object holds (the objects it shows the collector)."""
    return [o for o in gc.get_referents(obj) if type(o) is _thread.LockType]


def tree_contents(tree):
    """The tree's blocks by size as its lookups, its distribution and its statistics give them; checks that they
    agree, that the tree's height is that of a red-black tree, and that a lock-free lookup finds the smallest block
    (a sequence counter left odd would make it give up)."""
    distribution = tree.get_size_distribution()
    stats = tree.get_stats()
    blocks = {size: tree.find_all_exact(size) for size in distribution}
    assert {size: len(b) for size, b in blocks.items()} == distribution
    assert sum(distribution.values()) == tree.size() == len(tree) == stats["node_count"]
    assert bool(tree) == (tree.size() > 0)
    assert stats["height"] <= 2 * (len(distribution) + 1).bit_length()
    if distribution:
        smallest = min(distribution)
        assert tree.find_best_fit(0) is blocks[smallest][0]
    removed = []
    while True:
        size, block = tree.remove_ge(0)
        if size is None:
            break
        removed.append((size, block))
    assert [s for s, _ in removed] == sorted(s for s, b in blocks.items() for _ in b)
    assert len(tree) == 0
    return stats, blocks


def stack_contents(stack):
    """The stack's items, popped; checks that there are as many as it says."""
    size = stack.size()
    items = []
    while not stack.is_empty():
        items.append(stack.pop())
    assert len(items) == size and stack.pop() is None and stack.size() == 0
    return items


def statistics_snapshot(stats):
    """The snapshot; checks that the statistics can still be reset."""
    snapshot = stats.get_snapshot()
    stats.reset()
    assert set(stats.get_snapshot().values()) <= {0, "0.0%", snapshot["allocation_mode"]}
    return snapshot


def allocator_contents(allocator):
    """The offsets stored in the buckets of the filled sizes, taken out."""
    taken = []
    for size in (8, 24, 32, 48, 64, 100, 300):
        while (offset := allocator.remove_from_bucket(size)) is not None:
            taken.append((size, offset))
    return taken


def populate_tree(tree):
    for offset, size in enumerate((32, 8, 24, 64, 24, 16, 24, 128, 8)):
        tree.insert(size, MemoryBlock(offset * 256, size))
    tree.insert(24, "block")


def populate_stack(stack):
    for item in ("a", "b", "item"):
        stack.push(item)


def populate_statistics(stats):
    stats.record_allocation(64, True, 8, 100)
    stats.record_allocation(128, False, 0, 50)
    stats.record_deallocation(64, 30)


def populate_allocator(allocator):
    for offset, size in ((0, 32), (64, 48), (128, 24), (256, 24), (512, 300)):
        allocator.add_to_bucket(offset, size)


def populate_collector(collector):
    collector.py_record_allocation(64, 8, True)
    collector.py_record_allocation(32, 0, False)


def populate_policy(policy):
    policy.update("f", hostile.Store(hostile.Record(call_count=150, compile_count=1, avg_speedup=3.0)))
    policy.update("g", hostile.Store(hostile.Record(call_count=150, compile_count=2, avg_speedup=0.5)))


def populate_aggregator(aggregator):
    for counter_id, value in ((0, 1.0), (3, 2.5), (3, 4.5), (7, -1.0)):
        aggregator.update(counter_id, value)


class Instances:
    """What the sweep knows of the instances of one class: what can be seen of an instance (a function that may empty
    the object; every check on the way fails the sweep), how to fill a fresh one, and besides the plain instance the
    variants (name: maker of a fresh one) whose methods take other paths, through Python-level calls."""

    def __init__(self, observe, populate=None, variants=None):
        self.observe = observe
        self.populate = populate
        self.variants = variants or {}


class PythonCounter(tessin.AtomicCounter):
    """An AtomicCounter that the modules reach through Python-level calls: they run only exact ones natively."""


def tree_with_python_counters():
    with hostile.patched(orvelle, "AtomicCounter", PythonCounter):
        return orvelle.FastRedBlackTree(2)


class CheckedTree(orvelle.FastRedBlackTree):
    """A tree whose size check is a Python-level override."""

    @staticmethod
    def _sanitize_size(size):
        return orvelle.FastRedBlackTree._sanitize_size(size)


def statistics_with_python_counters():
    stats = tessin.LockFreeStatistics()
    for name in [a for c, a, _ in table.ATTRIBUTES if c == "memory.tessin:LockFreeStatistics"]:
        setattr(stats, name, PythonCounter(0))
    return stats


class OverridingAggregator(hoskett.CounterAggregator):
    """An aggregator whose get_stats, which get_all_stats calls, is a Python-level override."""

    def get_stats(self, counter_id):
        return super().get_stats(counter_id)


class OverridingAllocator(draskel.FastBucketAllocator):
    """An allocator whose _init_buckets, which construction calls, is a Python-level override."""

    def _init_buckets(self):
        super()._init_buckets()


def policy_state(policy):
    return policy.get_statistics(), policy.get_threshold("f"), policy.get_threshold("g"), policy.get_threshold(None)


INSTANCES = {
    "_frameprobe:Probe": Instances(lambda p: None),
    "memory.tessin:AtomicCounter": Instances(lambda c: c.load()),
    "memory.tessin:AtomicPointer": Instances(lambda p: (p.load(), p.get_version())),
    "memory.tessin:LockFreeStack": Instances(stack_contents, populate_stack),
    "memory.tessin:LockFreeStatistics": Instances(statistics_snapshot, populate_statistics,
                                             {"python counters": statistics_with_python_counters}),
    "memory.tessin:PerformanceTimer": Instances(lambda t: (type(t.elapsed_ns()), type(t.elapsed_ms()))),
    "memory.tessin:AtomicCounterWrapper": Instances(lambda w: w.load()),
    "memory.orvelle:FastRedBlackTree": Instances(tree_contents, populate_tree, {
        "python counters": tree_with_python_counters, "python size check": lambda: CheckedTree(2)}),
    "memory.draskel:FastBucketAllocator": Instances(allocator_contents, populate_allocator, {
        "python initialiser": lambda: OverridingAllocator(16, 128, 512)}),
    "memory.draskel:FastSlabHeaderOps": Instances(lambda h: (h.pack_header(), h.py_find_free_object())),
    "memory.draskel:FastStatsCollector": Instances(lambda c: c.get_stats(), populate_collector),
    "jit.melquor:PolicyConfig": Instances(lambda c: (c.initial_threshold, c.min_threshold, c.max_threshold,
                                                c.learning_rate, c.target_speedup)),
    "jit.melquor:FunctionMetrics": Instances(lambda m: (m.call_count, m.compile_count, m.avg_speedup,
                                                   m.total_execution_time_ms, m.last_compiled)),
    "jit.melquor:AdaptivePolicy": Instances(policy_state, populate_policy),
    "monitoring.hoskett:CounterAggregator": Instances(lambda a: a.get_all_stats(), populate_aggregator, {
        "python get_stats": lambda: OverridingAggregator(8)}),
}


def observe(class_path, obj):
    """What can be seen of `obj` (an instance of the class at `class_path`), its locks checked to be free first.
    Two views count as the same when their texts are: that compares the objects stored by identity, without calling
    their equality."""
    assert not any(lock.locked() for lock in locks_of(obj)), "a lock of the object is still held"
    return INSTANCES[class_path].observe(obj)


def module_locks_free(module):
    """Checks that the module's own locks (melquor's _policy_lock) are not left held."""
    held = [name for name, value in vars(module).items() if type(value) is _thread.LockType and value.locked()]
    assert not held, f"module lock {held} still held"


# ---------------------------------------------------------------------------------------------------------------
# Call cases.


class Case:
    """One call of a callable: the function, the arguments, and for a method the class of the object it works on."""

    def __init__(self, callable_, args, kwargs, variant=""):
        self.callable = callable_
        self.function, make_self = bind(callable_)
        self.args, self.kwargs = args, kwargs
        self.module = importlib.import_module(callable_.module)
        self.is_method = make_self is not None
        module, _, name = callable_.path.partition(":")
        self.class_path = f"{module}:{name.rpartition('.')[0]}" if self.is_method else None
        self.variant = variant

    def prepare(self):
        """A fresh object (filled as its entry in INSTANCES says) and the call on it, ready to run."""
        if not self.is_method:
            SETUPS.get(self.callable.path, lambda: None)()
            return None, functools.partial(self.function, *self.args, **self.kwargs)
        instances = INSTANCES[self.class_path]
        obj = instances.variants[self.variant]() if self.variant else table.default_instance(self.class_path)
        populate = instances.populate
        if populate is not None:
            populate(obj)
        return obj, functools.partial(self.function, obj, *self.args, **self.kwargs)

    def seen(self, obj, outcome):
        """What can be seen after a run: of the object the method worked on, or of the object of the modules' classes
        that a constructor or function made (None when there is neither); module locks are checked to be free."""
        module_locks_free(self.module)
        if self.is_method:
            return observe(self.class_path, obj)
        made = f"{type(outcome).__module__.removeprefix('korvane.')}:{type(outcome).__qualname__}"
        return observe(made, outcome) if made in INSTANCES else None

    def run(self):
        obj, call = self.prepare()
        try:
            outcome = call()
        except BaseException as error:
            outcome = error
        return outcome, self.seen(obj, outcome)

    def __repr__(self):
        on = f" on the {self.variant} variant" if self.variant else ""
        return f"{self.callable.path}(*{self.args!r}, **{self.kwargs!r}){on}"


def leak_at(k, case):
    """What runs with the k-th allocation failing leave behind (the leak check's measures: interpreter blocks and native
    heap bytes) when it grows with the number of runs, or None."""

    def run():
        obj, call = case.prepare()
        fail_at(k, call)

    def growth(runs):
        before = memory_snapshot()
        for _ in range(runs):
            run()
        after = memory_snapshot()
        return after[0] - before[0], after[2] - before[2]

    run(), run()
    # A leak of one object per run grows by one block (or its size in native bytes) with each run. Growth below that
    # ends the check; growth at that rate is measured again over four times as many runs, three times: what the
    # interpreter keeps once (a cache filled on a rare path, a burst of its own that 3.10 shows now and then, up to
    # 60 blocks in 64 runs) does not keep up.
    for runs in (LEAK_RUNS, 4 * LEAK_RUNS, 16 * LEAK_RUNS, 64 * LEAK_RUNS):
        blocks, native = growth(runs)
        if blocks < 3 * runs // 4 and native < 8 * runs:
            return None
    return f"{blocks} blocks and {native} native heap bytes over {runs} runs"


def cases(callable_):
    """The call cases of a callable: the leak check's valid call and wrong calls, for a method on every variant of
    its class."""
    plain = [Case(callable_, args, kwargs) for args, kwargs in generic_calls(callable_)]
    if not plain[0].is_method:
        return plain
    variants = INSTANCES[plain[0].class_path].variants
    return plain + [Case(callable_, c.args, c.kwargs, variant) for variant in variants for c in plain]


def sweep(case):
    """Runs `case` with each allocation in turn failing; fails on the first run that ends wrongly."""
    first, seen_first = case.run()
    second, seen_second = case.run()
    stable = outcome_key(first) == outcome_key(second)
    degrades = case.callable.module in DEGRADING
    # What the object shows when the call changed nothing: a fresh one, filled.
    obj, _ = case.prepare()
    before = case.seen(obj, None) if case.is_method else None
    seen_stable = repr(seen_first) == repr(seen_second)
    untouched = 0
    for k in range(MAX_ALLOCATIONS):
        obj, call = case.prepare()
        outcome, reached = fail_at(k, call)
        where = f"{case} with allocation {k} failing"
        if not is_memory_failure(outcome):
            if isinstance(outcome, BaseException) or isinstance(first, BaseException) or stable and not degrades:
                assert outcome_key(outcome) == outcome_key(first), f"{where}: {outcome!r}, not {first!r}"
            else:
                assert type(outcome) is type(first), f"{where}: {outcome!r}, not {first!r}"
        try:
            seen = case.seen(obj, outcome)
        except Exception as error:
            raise AssertionError(f"{where} left the object unusable: {error!r}") from error
        if case.is_method and seen_stable:
            # A run stops where its allocation fails, at the latest where the call stops anyway: it changes nothing
            # that the call does not change. One that ends as the call does leaves what the call leaves, and a
            # native allocation that fails (its MemoryError names it) leaves the object as it was.
            if repr(seen_first) == repr(before) or is_native_allocation_failure(outcome):
                assert repr(seen) == repr(before), f"{where} changed the object: {seen!r}, not {before!r}"
            elif not is_memory_failure(outcome):
                assert repr(seen) == repr(seen_first), f"{where}: the object shows {seen!r}, not {seen_first!r}"
        leaked = leak_at(k, case)
        assert not leaked, f"{where} leaks: {leaked}"
        if reached:
            untouched = 0
        else:
            untouched += 1
            if untouched == UNTOUCHED_RUNS:
                return k
    raise AssertionError(f"{case} still reaches a failing allocation at {MAX_ALLOCATIONS}")


@pytest.fixture(autouse=True)
def quiet_and_frozen():
    """No warning or log record is kept (support.quiet), the collector runs only when asked, and what exists
    now is out of its sight, so that the collection before each run is quick."""
    with quiet():
        gc.collect()
        gc.disable()
        gc.freeze()
        try:
            yield
        finally:
            gc.unfreeze()
            gc.enable()


# ---------------------------------------------------------------------------------------------------------------
# The sweeps.


@pytest.mark.parametrize("callable_", table.CALLABLES, ids=repr)
def test_every_call_under_allocation_failure(callable_):
    for case in cases(callable_):
        sweep(case)
    melquor.reset_melquor()


# The import of each module, swept in a child process that forks once per failure point, so that each import is the
# first of its process. In the fork, an import that failed is made again and must give the whole module: the
# attributes, classes and members that a plain import gives, and the valid call of each of its callables ending as
# it does there. The import runs the import system's steps (the module
# made from its spec, put into sys.modules, executed, taken out again when that fails) without its per-module lock:
# the interpreter's own `with` statement around that lock keeps it held when its exit cannot get memory for its
# arguments, and the next import of the module then waits forever. The modules that the module's import imports
# (host modules, other modules of the package) are imported first: their imports are not what this checks.
IMPORT_SWEEP = """
import gc, importlib, importlib.util, json, os, sys
from support import fail_at, is_memory_failure

spec = importlib.util.find_spec(NAME)


def load():
    module = importlib.util.module_from_spec(spec)
    sys.modules[NAME] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        sys.modules.pop(NAME, None)
        raise
    return sys.modules[NAME]


def describe(module):
    seen = {}
    for attr, value in sorted(vars(module).items()):
        if isinstance(value, (bool, int, float, str, type(None))):
            seen[attr] = repr(value)
        elif isinstance(value, type):
            seen[attr] = {m: type(v).__name__ for m, v in vars(value).items()}
        else:
            seen[attr] = type(value).__name__
    return seen


def differences(seen, reference):
    # A native class whose readying failed halfway is readied again by the next import. The interpreter then finds
    # the slots the class had inherited from object and adds their wrappers (__eq__, __hash__, __init__, ...) to
    # its own dict: they behave as the inherited ones. Every other member must be the same.
    differ = {}
    for attr in sorted(set(seen) | set(reference)):
        mine, theirs = seen.get(attr), reference.get(attr)
        if isinstance(mine, dict) and isinstance(theirs, dict):
            mine = {m: t for m, t in mine.items() if m in theirs or t != "wrapper_descriptor"}
        if mine != theirs:
            differ[attr] = (mine, theirs)
    return differ


def exercise():
    # What the valid call of each of the module's callables gives (the type of its result, or its exception): a
    # module that looks whole must work too.
    from callables import table
    from callables.calls import bind, generic_calls
    outcomes = {}
    for callable_ in table.CALLABLES:
        if callable_.module != NAME:
            continue
        function, make_self = bind(callable_)
        args, kwargs = generic_calls(callable_)[0]
        try:
            selves = [make_self()] if make_self is not None else []
            outcomes[callable_.path] = type(function(*selves, *args, **kwargs)).__name__
        except Exception as error:
            outcomes[callable_.path] = repr(error)
    return outcomes


def attempt(k):
    report = {"k": k}
    if k is None:
        before = set(sys.modules)
        outcome, report["reached"] = importlib.import_module(NAME), False
        report["imported"] = sorted(set(sys.modules) - before - {NAME})
    else:
        outcome, report["reached"] = fail_at(k, load)
    if isinstance(outcome, BaseException):
        report["failed"] = repr(outcome)
        report["clean"] = is_memory_failure(outcome) or (
            type(outcome) is ImportError and not str(outcome).startswith("init "))
        report["left in sys.modules"] = NAME in sys.modules
        try:
            outcome = importlib.import_module(NAME)
        except BaseException as error:
            report["the next import failed"] = repr(error)
            return report
    report["module"] = describe(outcome)
    report["same object"] = importlib.import_module(NAME) is outcome
    report["calls"] = exercise()
    return report


def in_fork(k):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            report = attempt(k)
        except BaseException as error:
            report = {"k": k, "error": repr(error)}
        os.write(write, json.dumps(report).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    if not os.WIFEXITED(status):
        return {"k": k, "error": f"the process died (signal {os.WTERMSIG(status)})"}
    return json.loads(data)


reference = in_fork(None)
for dependency in reference["imported"]:
    importlib.import_module(dependency)
untouched = 0
for k in range(LIMIT):
    report = in_fork(k)
    if "error" not in report and "the next import failed" not in report:
        report["module"] = differences(report["module"], reference["module"])
        report["calls"] = {path: (outcome, reference["calls"][path]) for path, outcome in report["calls"].items()
                           if outcome != reference["calls"][path]}
        if report.get("clean", True) and not report.get("left in sys.modules") and report["same object"] \
                and not report["module"] and not report["calls"]:
            untouched = 0 if report["reached"] else untouched + 1
            if untouched < UNTOUCHED_RUNS:
                continue
            print(json.dumps({"done": k}))
            break
    print(json.dumps(report))
    break
"""


@pytest.mark.parametrize("name", native_modules())
def test_import_under_allocation_failure(name):
    code = f"NAME, LIMIT, UNTOUCHED_RUNS = {name!r}, {MAX_ALLOCATIONS}, {UNTOUCHED_RUNS}\n" + IMPORT_SWEEP
    r = run_python(code, timeout=600, env=dict(os.environ, PYTHONPATH=os.path.dirname(__file__)))
    assert r.returncode == 0, r.stderr
    last = r.stdout.splitlines()[-1] if r.stdout else ""
    assert last.startswith('{"done"'), last or r.stderr


def test_every_class_has_its_entry_in_instances():
    """Every class of the table (one whose constructor or methods it lists) has its entry in INSTANCES."""
    classes = {f"{c.path.partition(':')[0]}:{c.name.partition('.')[0]}" for c in table.CALLABLES
               if isinstance(getattr(importlib.import_module(c.module), c.name.partition(".")[0]), type)}
    assert classes - set(INSTANCES) == set()
