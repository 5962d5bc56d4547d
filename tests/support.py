"""What several test files need alike: the list of native modules, a fresh interpreter, stand-ins for the locks that
the native classes make through their module's `threading`, threads that run together, quiet for measuring, the
memory in use, and calls with one failing allocation."""
import contextlib
import ctypes
import gc
import importlib.machinery
import importlib.resources
import json
import logging
import os
import subprocess
import sys
import textwrap
import threading
import tracemalloc
import warnings

try:
    import _testcapi
except ImportError:  # an interpreter installed without its test modules
    _testcapi = None


def _package_modules(suffixes):
    """The full names of the package's files that end in one of `suffixes`, in name order."""

    def walk(folder, prefix):
        for entry in folder.iterdir():
            if entry.is_dir():
                yield from walk(entry, f"{prefix}{entry.name}.")
            else:
                suffix = next((s for s in suffixes if entry.name.endswith(s)), None)
                if suffix:
                    yield prefix + entry.name[: -len(suffix)]

    return sorted(walk(importlib.resources.files("korvane"), "korvane."))


def native_modules():
    """Every native module of the package, by its full name, in name order: one for each type stub installed with
    it (korvane/<path>.pyi), the package's one list of its extension modules."""
    return _package_modules([".pyi"])


def built_modules():
    """Every extension module installed in the package (a build of a few modules installs only those)."""
    return _package_modules(importlib.machinery.EXTENSION_SUFFIXES)


def run_python(code, **options):
    """Runs `code` (dedented) in a fresh interpreter, from outside the source tree so that the installed package is
    the one imported; returns the completed process with its output as text. `options` go to subprocess.run."""
    options = {"capture_output": True, "text": True, "encoding": "utf-8", "timeout": 120, "cwd": "/",
               "env": dict(os.environ, PYTHONIOENCODING="utf-8"), **options}
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], **options)


def late_import_blocker(name):
    """How the import of the native module `name` can be made to fail from outside as late in its body as can be:
    "logger" (the module's logger refuses its info(), the import-time line that comes last) or the name of a module
    that the body imports or takes something from (made unimportable), whichever of these the body reaches last
    and which then fails the import; None where none does. Found in fresh interpreters: the attributes of a plain
    import, in the order the body binds them, name the steps; each is tried from the last on."""
    r = run_python(
        f"""
        import importlib, json, logging, types
        name = {name!r}
        steps = []
        for attr, value in vars(importlib.import_module(name)).items():
            if attr.startswith("__"):
                continue
            if isinstance(value, logging.Logger):
                step = "logger"
            elif isinstance(value, types.ModuleType):
                step = value.__name__
            else:
                step = getattr(value, "__module__", None)
                if not isinstance(step, str) or step in (name, "builtins"):
                    continue
            if step in steps:
                steps.remove(step)
            steps.append(step)
        print(json.dumps(steps))
        """
    )
    assert r.returncode == 0, r.stderr
    for blocker in reversed(json.loads(r.stdout)):
        attempt = run_python(
            f"""
            import importlib, logging, sys
            name, blocker = {name!r}, {blocker!r}

            def refuse(*args):
                raise RuntimeError("refused")

            if blocker == "logger":
                logging.getLogger(name).info = refuse
            else:
                importlib.import_module(blocker)
                sys.modules[blocker] = None
            try:
                importlib.import_module(name)
            except (ImportError, RuntimeError):
                print("failed")
            """
        )
        assert attempt.returncode == 0, attempt.stderr
        if attempt.stdout == "failed\n":
            return blocker
    return None


def assert_function_metadata(function, module, qualname, annotations, defaults, doc):
    """A function's introspection attributes are exactly these (its __name__ the last part of `qualname`)."""
    assert function.__name__ == qualname.rpartition(".")[2]
    assert function.__qualname__ == qualname
    assert function.__module__ == module
    assert function.__annotations__ == annotations
    assert function.__defaults__ == defaults
    assert function.__doc__ == doc


class RecordingLock:
    """A lock stand-in with `with` semantics. Logs "enter" and ("exit", exception type or None) to a shared list;
    with `refuse` its __enter__ raises RuntimeError("lock refused") after logging, with `suppress` its __exit__
    swallows the exception of the body. It holds a real lock while entered, so threads may share it."""

    def __init__(self, log, refuse=False, suppress=False):
        self.log, self.refuse, self.suppress = log, refuse, suppress
        self.real = threading.Lock()

    def __enter__(self):
        self.log.append("enter")
        if self.refuse:
            raise RuntimeError("lock refused")
        self.real.acquire()
        return self

    def __exit__(self, exc_type, exc, tb):
        self.log.append(("exit", exc_type))
        self.real.release()
        return self.suppress


class FakeThreading:
    """A stand-in for a module's attribute `threading`: Lock() hands out what `make_lock` makes, and keeps it in
    `locks`."""

    def __init__(self, make_lock):
        self.make_lock = make_lock
        self.locks = []

    def Lock(self):  # the name threading gives it
        lock = self.make_lock()
        self.locks.append(lock)
        return lock


@contextlib.contextmanager
def switch_interval(seconds):
    """The interpreter's thread switch interval set to `seconds` for the duration of a with block: tiny to switch
    between threads as often as it can, huge so that only a release of the GIL lets another thread in."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(seconds)
    try:
        yield
    finally:
        sys.setswitchinterval(old)


def run_threads(*targets, interval=1e-6):
    """Runs each target in its own thread, all released together, switching between them every `interval` seconds
    (by default as often as the interpreter allows); waits for them and re-raises the first failure of a thread."""
    barrier = threading.Barrier(len(targets))
    failures = []

    def run(target):
        barrier.wait()
        try:
            target()
        except BaseException as error:  # handed to the caller's thread
            failures.append(error)

    with switch_interval(interval):
        threads = [threading.Thread(target=run, args=(target,)) for target in targets]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    if failures:
        raise failures[0]


@contextlib.contextmanager
def quiet():
    """No warning or log record is kept for the duration of a with block: what the leak checks measure there would
    otherwise include the records that pytest keeps for its report."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        previous = logging.root.manager.disable
        logging.disable(logging.CRITICAL)
        try:
            yield
        finally:
            logging.disable(previous)


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def _native_heap_reader():
    """Bytes in use on the C heap, or None where glibc's mallinfo2 does not tell (another libc, or a sanitizer's
    allocator in place of glibc's)."""
    try:
        libc = ctypes.CDLL(None)
        mallinfo2, malloc, free = libc.mallinfo2, libc.malloc, libc.free
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = _Mallinfo2
    malloc.restype = ctypes.c_void_p
    free.argtypes = [ctypes.c_void_p]

    def read():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    before = read()
    block = malloc(1 << 20)
    seen = read() - before
    free(block)
    return read if seen >= 1 << 20 else None


# Reads the bytes in use on the native heap, where the modules' own malloc and C++ allocations live; None where this
# process cannot tell.
native_heap_in_use = _native_heap_reader()


def memory_snapshot():
    """After a collection: the interpreter allocator's blocks in use, the bytes tracemalloc traces (0 while it does not
    trace) and the bytes in use on the native heap (0 where native_heap_in_use cannot tell)."""
    gc.collect()
    native = native_heap_in_use() if native_heap_in_use is not None else 0
    traced = tracemalloc.get_traced_memory()[0] if tracemalloc.is_tracing() else 0
    return sys.getallocatedblocks(), traced, native


def fail_at(k, call):
    """Calls `call()` with the k-th allocation from now on failing (CPython's test hook, over the raw, "mem" and
    object allocators). Returns the call's outcome (its result or its exception) and whether the failing allocation
    came before the call returned. A full collection first empties the free lists, which otherwise hand out floats,
    tuples, lists and dicts without an allocation."""
    gc.collect()
    _testcapi.set_nomemory(k, k + 1)
    try:
        try:
            outcome = call()
        except BaseException as error:
            outcome = error
    except MemoryError as error:  # the failure came while the call's exception was taken here
        outcome = error
    # A failing allocation still to come is one of the next k + 1: each of these makes at least one.
    try:
        for _ in range(k + 1):
            bytes(64)
    except MemoryError:
        reached = False
    else:
        reached = True
    finally:
        _testcapi.remove_mem_hooks()
    return outcome, reached


if not hasattr(_testcapi, "set_nomemory"):
    fail_at = None


def is_memory_failure(outcome):
    """The interpreter's report of a failed allocation: MemoryError; the RuntimeError of threading.Lock(), which
    reports its own that way ("can't allocate lock"); and on 3.9 and 3.10 the SystemError of a Python frame that
    could not allocate its code object's inline cache (made at the code object's 1024th call): the interpreter then
    ends the frame without setting an exception. A native function that returns no result and no exception is
    reported under its own name instead, and one called by a frame makes that frame raise "error return without
    exception set"."""
    return (isinstance(outcome, MemoryError)
            or type(outcome) is RuntimeError and outcome.args == ("can't allocate lock",)
            or sys.version_info < (3, 11) and type(outcome) is SystemError
            and str(outcome).startswith("_PyEval_EvalFrameDefault returned NULL without setting an "))
