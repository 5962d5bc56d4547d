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


def test_the_headers_are_installed_with_the_package():
    include = importlib.resources.files("korvane") / "include" / "korvane"
    assert (include / "tessin.h").is_file()


def test_versions(probe):
    assert probe.api_version("tessin") >= 1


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
