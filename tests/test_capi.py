"""The C API of the native modules, as a native extension uses it: a small C extension (tests/capi/capi_probe.c) is
built against the installed package's headers, and its calls through each module's capsule are checked against the
Python methods."""
import importlib.machinery
import importlib.resources
import importlib.util
import os
import shlex
import shutil
import subprocess
import sysconfig
import threading

import pytest
from support import run_python

from korvane.jit.melquor import FunctionMetrics, PolicyConfig
from korvane.memory.draskel import FastBucketAllocator, FastSlabHeaderOps, FastStatsCollector, fast_get_bucket_size
from korvane.memory.lorrit import MemoryBlock
from korvane.memory.orvelle import FastRedBlackTree
from korvane.memory.tessin import AtomicCounter

HERE = os.path.dirname(os.path.abspath(__file__))


def compiler():
    """The C compiler the interpreter was built with (CC), when it is on this machine."""
    command = shlex.split(sysconfig.get_config_var("CC") or "cc")
    return command if command and shutil.which(command[0]) else None


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    cc = compiler()
    if cc is None:
        pytest.skip("no C compiler on this machine to build the C API probe with")
    include = importlib.resources.files("korvane") / "include"
    out = tmp_path_factory.mktemp("capi")
    target = out / ("_korvane_capi_probe" + importlib.machinery.EXTENSION_SUFFIXES[0])
    subprocess.run(
        [*cc, "-shared", "-fPIC", "-std=c11", "-Wall", "-Wextra", "-Werror", f"-I{include}",
         f"-I{sysconfig.get_paths()['include']}", os.path.join(HERE, "capi", "capi_probe.c"), "-o", str(target)],
        check=True,
    )
    spec = importlib.util.spec_from_file_location("_korvane_capi_probe", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


HEADERS = ["capi.h", "tessin.h", "orvelle.h", "draskel.h", "melquor.h"]


def test_a_table_is_had_before_anything_imported_its_module(probe):
    # An extension imported first in a process: importing each table imports its module.
    result = run_python(f"""
        import importlib.util, sys
        assert not [name for name in sys.modules if name.startswith("korvane")]
        spec = importlib.util.spec_from_file_location("_korvane_capi_probe", {probe.__file__!r})
        probe = importlib.util.module_from_spec(spec)  # runs the extension's init, which imports the tables
        spec.loader.exec_module(probe)
        print(probe.api_versions())
        """)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "{'tessin': 1, 'orvelle': 1, 'draskel': 1, 'melquor': 1}\n"


def test_the_headers_are_installed_with_the_package():
    include = importlib.resources.files("korvane") / "include" / "korvane"
    assert sorted(p.name for p in include.iterdir() if p.name.endswith(".h")) == sorted(HEADERS)


def test_versions(probe):
    assert probe.api_versions() == {"tessin": 1, "orvelle": 1, "draskel": 1, "melquor": 1}


@pytest.mark.parametrize("start", [0, 41, -7, 2**63 - 1])
def test_counter_operations_match_the_methods(probe, start):
    native, python = AtomicCounter(start), AtomicCounter(start)
    steps = [
        ("counter_increment", "increment", (1,)),
        ("counter_increment", "increment", (5,)),
        ("counter_decrement", "decrement", (3,)),
        ("counter_fetch_and_add", "fetch_and_add", (-10,)),
        ("counter_compare_and_swap", "compare_and_swap", (start, 99)),
        ("counter_compare_and_swap", "compare_and_swap", (None, 12)),
        ("counter_store", "store", (-2,)),
        ("counter_load", "load", ()),
    ]
    for native_name, method, args in steps:
        if args and args[0] is None:  # compare with the value now held: the swap happens
            args = (python.load(), args[1])
        got = getattr(probe, native_name)(native, *args)
        expected = getattr(python, method)(*args)
        assert got == expected, native_name
        assert native.load() == python.load()


def test_counter_subclass_instances_are_counters(probe):
    class Named(AtomicCounter):
        pass

    c = Named(3)
    assert probe.counter_increment(c, 4) == 7 == c.load()


def test_native_threads_and_python_threads_share_a_counter(probe):
    c = AtomicCounter(0)

    def native():
        probe.counter_increment_many(c, 100_000)

    def python():
        for _ in range(20_000):
            c.increment()

    threads = [threading.Thread(target=f) for f in (native, native, python, python)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert c.load() == 2 * 100_000 + 2 * 20_000


def test_wrong_objects_are_refused_by_the_probe(probe):
    with pytest.raises(TypeError):
        probe.counter_load(object())


def blocks(sizes):
    return [MemoryBlock(i * 4096, size) for i, size in enumerate(sizes)]


def test_tree_operations_match_the_methods(probe):
    sizes = [64, 16, 256, 64, 4096, 32, 16, 1024]
    native, python = FastRedBlackTree(), FastRedBlackTree()
    for block in blocks(sizes):
        probe.tree_insert(native, block.size, block)
        python.insert(block.size, block)
    assert probe.tree_size(native) == python.size() == len(sizes)
    for size in (0, 1, 16, 17, 64, 65, 300, 4096, 4097):
        assert probe.tree_find_best_fit(native, size) == python.find_best_fit(size)
    for size in (20, 20, 5000, 0, 64, 64):
        assert probe.tree_remove_ge(native, size) == python.remove_ge(size)
        assert probe.tree_size(native) == python.size()
    assert native.get_stats() == python.get_stats()


def test_tree_size_check_errors_come_through(probe):
    class Checked(FastRedBlackTree):
        @staticmethod
        def _sanitize_size(size):
            if size == 7:
                raise RuntimeError("seven")
            return size

    tree = Checked()
    with pytest.raises(RuntimeError, match="seven"):
        probe.tree_insert(tree, 7, MemoryBlock(0, 7))
    assert probe.tree_size(tree) == 0


@pytest.mark.parametrize("indices", [[0, 1, 2, 5, 63], [3, 3, 9], [64, 70, -1, 0]])
def test_slab_header_operations_match_the_methods(probe, indices):
    native, python = FastSlabHeaderOps(3, 10), FastSlabHeaderOps(3, 10)
    for i in indices:
        probe.header_operation(native, "allocate", i)
        python.py_allocate_object_at(i)
        assert probe.header_operation(native, "is_free", i) == python.py_is_object_free(i)
        assert probe.header_operation(native, "find_free") == python.py_find_free_object()
    for i in indices[:2]:
        probe.header_operation(native, "deallocate", i)
        python.py_deallocate_object_at(i)
    assert native.pack_header() == python.pack_header()
    packed = python.pack_header()
    assert probe.header_operation(native, "checksum") == int.from_bytes(packed[6:8], "little")


@pytest.mark.parametrize("step, small, medium", [(8, 256, 4096), (16, 128, 512), (10, 100, 1000)])
def test_bucket_sizes_match_the_module_function(probe, step, small, medium):
    allocator = FastBucketAllocator(step, small, medium)
    for size in (1, 7, 8, 9, small, small + 1, medium - 1, medium, medium + 1, 10**6):
        expected = fast_get_bucket_size(size, step) if size <= medium else -1
        assert probe.allocator_bucket_size(allocator, size) == expected, size


def test_collector_counting_matches_the_methods(probe):
    native, python = FastStatsCollector(), FastStatsCollector()
    for size, padding, bucketed in [(64, 8, True), (100, 0, False), (32, -3, True)]:
        probe.collector_record(native, size, padding, bucketed)
        python.py_record_allocation(size, padding, bucketed)
    probe.collector_record(native)
    python.py_record_deallocation()
    assert native.get_stats() == python.get_stats()


def test_record_fields_match_the_properties(probe):
    config = PolicyConfig(50, 20, 900, 0.25, 1.5)
    config.max_threshold = 777
    assert probe.config_fields(config) == (50, 20, 777, 0.25, 1.5)
    metrics = FunctionMetrics(2**40, 3, 2.5, 1.0, 5.0, 9.5)
    metrics.compile_count = 4
    assert probe.metrics_fields(metrics) == (2**40, 4, 2.5, 9.5)
    with pytest.raises(TypeError):
        probe.config_fields(metrics)
