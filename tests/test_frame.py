"""What every extension module shares: import steps, module attributes, class traits, function objects, binding."""
import builtins
import copy
import gc
import importlib
import pickle
import sys
import threading
import types
import warnings
import weakref

import pytest
from support import built_modules, late_import_blocker, native_modules, run_python

MODULES = native_modules()


def available_modules():
    found = []
    for name in MODULES:
        try:
            found.append(importlib.import_module(name))
        except ImportError:
            pass
    return found


def native_classes():
    for module in available_modules():
        for value in vars(module).values():
            if isinstance(value, type) and value.__module__ == module.__name__ and "__reduce__" in vars(value):
                yield value


@pytest.fixture(params=MODULES)
def module(request):
    return pytest.importorskip(request.param)


def test_the_stubs_list_exactly_the_built_modules():
    # The type stubs are the one list of native modules (the build, stubtest and these tests all read it): every
    # extension module installed in the package has its stub, and every stub its extension module.
    assert built_modules() == MODULES


def test_module_attributes(module):
    assert module.__builtins__ is builtins
    assert module.__test__ == {}
    assert module.__package__ == module.__name__.rpartition(".")[0]
    assert module.__file__.endswith(".so")
    # A second import hands importlib the same module object and a new spec; the loader stays the first one.
    assert type(module.__loader__) is type(module.__spec__.loader)
    assert module.__loader__.name == module.__name__
    assert not hasattr(module, "__path__")
    assert sys.modules[module.__name__] is module
    assert module.__doc__


def test_second_import_returns_the_same_object(module):
    name = module.__name__
    del sys.modules[name]
    try:
        again = importlib.import_module(name)
    finally:
        sys.modules[name] = module
    assert again is module
    # Executing the module once more on the same object is a no-op.
    module.__spec__.loader.exec_module(module)


def test_native_classes_refuse_pickling_and_weakrefs():
    classes = list(native_classes())
    assert classes, "no native class found"
    for cls in classes:
        reduce_hook = vars(cls)["__reduce__"]
        setstate_hook = vars(cls)["__setstate__"]
        assert reduce_hook.__qualname__ == cls.__name__ + ".__reduce__"
        assert cls.__qualname__ == cls.__name__
        try:
            instance = cls()
        except TypeError:
            continue  # needs constructor arguments; its own tests cover it
        with pytest.raises(TypeError, match=r"^__reduce__\(\) takes exactly 0 positional arguments \(1 given\)$"):
            reduce_hook(instance, 1)
        with pytest.raises(TypeError, match=r"^__setstate__\(\) takes exactly 1 positional argument \(0 given\)$"):
            setstate_hook(instance)
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            pickle.dumps(instance)
        with pytest.raises(TypeError):
            weakref.ref(instance)
        with pytest.raises(AttributeError):
            instance.attribute_that_is_not_declared = 1


@pytest.mark.parametrize(
    "operation",
    [pickle.dumps, copy.copy, copy.deepcopy, lambda o: o.__reduce__(), lambda o: o.__setstate__(None)],
)
def test_pickling_and_copying_are_refused(operation):
    from korvane._frameprobe import Probe

    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
        operation(Probe())


def test_instances_have_no_dict_and_no_weakrefs():
    from korvane._frameprobe import Probe

    c = Probe()
    with pytest.raises(AttributeError):
        c.foo = 1
    with pytest.raises(AttributeError):
        c.__dict__  # noqa: B018 - the read is the test
    with pytest.raises(TypeError):
        weakref.ref(c)
    with pytest.raises(TypeError):
        Probe.nothing = None


def test_default_identity_equality_hash_and_repr():
    from korvane._frameprobe import Probe

    a, b = Probe(), Probe()
    assert a == a and a != b
    assert hash(a) == object.__hash__(a)
    assert repr(a) == f"<korvane._frameprobe.Probe object at {hex(id(a))}>"
    assert Probe.__module__ == "korvane._frameprobe"
    assert Probe.__qualname__ == "Probe"


def test_subclasses_get_a_dict_and_run_the_native_initialiser():
    from korvane.memory.tessin import AtomicCounter

    class Named(AtomicCounter):
        def __init__(self, initial_value=0, name="x"):
            self.name = name

    n = Named(4)
    assert n.load() == 4 and n.name == "x"
    assert n.increment() == 5
    weakref.ref(n)
    # The native initialiser binds the constructor arguments under its own name.
    with pytest.raises(TypeError, match=r"^__cinit__\(\) got an unexpected keyword argument 'name'$"):
        Named(4, name="y")


def test_function_objects_bind_like_methods():
    from korvane.memory.tessin import AtomicCounter

    c = AtomicCounter(3)
    f = AtomicCounter.__dict__["increment"]
    assert AtomicCounter.increment is f
    assert f.__get__(None, AtomicCounter) is f
    bound = c.increment
    assert bound.__self__ is c and bound.__func__ is f
    assert bound() == 4
    assert f(c, 2) == 6
    assert f(c, delta=2) == 8
    with pytest.raises(TypeError, match=r"^descriptor 'increment' of 'korvane.memory.tessin.AtomicCounter' object "
                                        r"needs an argument$"):
        f()
    with pytest.raises(TypeError, match=r"^descriptor 'increment' for 'korvane.memory.tessin.AtomicCounter' objects "
                                        r"doesn't apply to a 'int' object$"):
        f(5)
    assert repr(f).startswith("<function AtomicCounter.increment at 0x")


@pytest.mark.parametrize("make", ["T()", "T.__new__(T)", "object.__new__(T)"])
def test_the_function_type_cannot_be_instantiated(make):
    # An instance made from Python would have none of its fields: its repr or a call of it crashed the process.
    result = run_python(
        f"""
        import importlib
        for name in {MODULES!r}:
            module = importlib.import_module(name)
            functions = [v for v in vars(module).values() if type(v).__name__ == "korvane_function"]
            functions += [m for c in vars(module).values() if isinstance(c, type) and c.__module__ == name
                          for m in vars(c).values() if type(m).__name__ == "korvane_function"]
            T = type(functions[0])
            try:
                f = {make}
            except TypeError:
                continue
            print("made", name, repr(f), f())
        print("done")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"


def test_calls_through_call_protocol_and_keyword_dicts():
    from korvane.memory.tessin import AtomicCounter

    c = AtomicCounter(0)
    assert c.increment(*(), **{"delta": 5}) == 5
    assert AtomicCounter.compare_and_swap(*(c, 5), **{"new_value": 1}) is True
    with pytest.raises(TypeError, match="keywords must be strings"):
        c.increment(**{1: 2})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda C: C(**{1: 2}), "__cinit__() keywords must be strings"),
        (lambda C: C(0, initial_value=1), "__cinit__() got multiple values for keyword argument 'initial_value'"),
        (lambda C: C(1, 2), "__cinit__() takes at most 1 positional argument (2 given)"),
        (lambda C: C(value=1), "__cinit__() got an unexpected keyword argument 'value'"),
    ],
)
def test_native_initialiser_binds_like_a_method(call, message):
    from korvane.memory.tessin import AtomicCounter

    with pytest.raises(TypeError) as info:
        call(AtomicCounter)
    assert str(info.value) == message


def test_int_conversion_rules():
    from korvane.memory.tessin import AtomicCounter

    class IndexOnly:
        def __index__(self):
            return 3

    class IntReturnsFloat:
        def __int__(self):
            return 1.5

    class IntSubclass(int):
        pass

    class IntReturnsSubclass:
        def __int__(self):
            return IntSubclass(7)

    c = AtomicCounter(0)
    with pytest.raises(TypeError, match="^an integer is required$"):
        c.store(IndexOnly())
    with pytest.raises(TypeError, match=r"^__int__ returned non-int \(type float\)$"):
        c.store(IntReturnsFloat())
    with pytest.warns(DeprecationWarning, match=r"__int__ returned non-int \(type IntSubclass\)\.  The ability"):
        c.store(IntReturnsSubclass())
    assert c.load() == 7
    c.store(IntSubclass(9))
    assert c.load() == 9


def test_gc_collects_cycles_through_subclass_instances():
    from korvane._frameprobe import Probe

    class Holder(Probe):
        pass

    h = Holder(0)
    h.me = h
    ref = weakref.ref(h)
    del h
    gc.collect()
    assert ref() is None


def test_failed_import_drops_the_module_and_a_later_import_starts_afresh():
    r = run_python(
        """
        import sys
        sys.modules["typing"] = None
        try:
            import korvane.memory.tessin
        except ImportError as e:
            print("first:", type(e).__name__)
        assert "korvane.memory.tessin" not in sys.modules
        del sys.modules["typing"]
        import korvane.memory.tessin as t
        print("second:", t.AtomicCounter(2).increment(), t.VEXEL_ATOMICS_AVAILABLE)
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:2] == ["first: ModuleNotFoundError", "second: 3 True"]


@pytest.mark.parametrize("name", MODULES)
def test_deleted_functions_release_their_type(name):
    # Every function object owns a reference to the function type; deleting the module's functions gives them back.
    r = run_python(
        f"""
        import gc, importlib, sys
        module = importlib.import_module({name!r})
        names = [n for n, v in vars(module).items() if type(v).__name__ == "korvane_function"]
        if not names:
            print(0, 0)
            raise SystemExit
        function_type = type(getattr(module, names[0]))
        before = sys.getrefcount(function_type)
        for n in names:
            delattr(module, n)
        gc.collect()
        print(len(names), before - sys.getrefcount(function_type))
        """
    )
    assert r.returncode == 0, r.stderr
    deleted, released = r.stdout.split()
    assert released == deleted


@pytest.mark.parametrize("name", MODULES)
def test_retried_imports_leak_nothing(name):
    # A failed import runs the module body again on the next attempt; what the last attempt made must be released
    # or reused: failed imports may not leave an allocation behind each, nor any reference to the function type.
    # The import fails as late in the body as it can be made to fail from outside (its import-time line, or the
    # last module it imports).
    blocker = late_import_blocker(name)
    if blocker is None:
        pytest.skip("nothing in its body can be made to fail its import from outside")
    r = run_python(
        f"""
        import gc, importlib, logging, sys
        name, blocker = {name!r}, {blocker!r}

        def refuse(*args):
            raise RuntimeError("refused")

        if blocker == "logger":
            logging.getLogger(name).info = refuse
        else:
            importlib.import_module(blocker)
            saved = sys.modules[blocker]
            sys.modules[blocker] = None

        def attempt():
            try:
                importlib.import_module(name)
            except (ImportError, RuntimeError):
                pass
            else:
                raise SystemExit("the import did not fail")
            assert name not in sys.modules

        def function_type_refs():
            found = [o for o in gc.get_objects() if isinstance(o, type) and o.__name__ == "korvane_function"]
            return sys.getrefcount(found[0]) if found else 0

        def growth(attempts):
            gc.collect()
            blocks, refs = sys.getallocatedblocks(), function_type_refs()
            for _ in range(attempts):
                attempt()
            gc.collect()
            return sys.getallocatedblocks() - blocks, function_type_refs() - refs

        # The interpreter's own caches fill up over the first attempts, and from 3.11 on they grow in bursts for a
        # few thousand more (up to a few hundred blocks per 1000 attempts). A leak grows by at least one block per
        # attempt, in every round.
        growth(3000)
        rounds = [growth(1000) for _ in range(3)]
        print(min(blocks for blocks, _ in rounds), max(abs(refs) for _, refs in rounds))

        if blocker == "logger":
            del logging.getLogger(name).info
        else:
            sys.modules[blocker] = saved
        module = importlib.import_module(name)
        assert module.__test__ == {{}}
        """
    )
    assert r.returncode == 0, r.stderr
    blocks, refs = map(int, r.stdout.split())
    assert refs == 0
    assert blocks < 1000, f"every round of 1000 failed imports left at least {blocks} blocks behind"


class ReRaisingLock:
    """A lock whose __exit__ raises the very exception it was given."""

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc is not None:
            raise exc


def test_an_exit_that_re_raises_its_exception_leaves_its_context_alone(monkeypatch):
    from korvane.memory import tessin

    def with_statement():
        with ReRaisingLock():
            raise AttributeError("store")

    with pytest.raises(AttributeError) as expected:
        with_statement()
    monkeypatch.setattr(tessin, "threading", types.SimpleNamespace(Lock=ReRaisingLock))
    s = tessin.LockFreeStatistics()
    s.total_allocations = object()  # reset's store(0) on it raises AttributeError inside the section
    with pytest.raises(AttributeError) as raised:
        s.reset()
    assert expected.value.__context__ is None
    assert raised.value.__context__ is None


class KeywordName(str):
    pass


def built(*parts):
    """A str made at run time, so not the interned one the parameter name is: keywords then match by value."""
    return "".join(parts)


@pytest.mark.parametrize(
    "call, outcome",
    [
        (lambda c: c.increment(**{built("del", "ta"): 2}), 3),
        (lambda c: c.increment(**{KeywordName("delta"): 2}), 3),
        (lambda c: c.compare_and_swap(1, **{built("new_", "value"): 7}), True),
        (lambda c: c.compare_and_swap(**{KeywordName("new_value"): 7, built("expected"): 1}), True),
        (lambda c: c.compare_and_swap(1, 2, **{built("expec", "ted"): 1}),
         TypeError("compare_and_swap() got multiple values for keyword argument 'expected'")),
        (lambda c: c.increment(**{KeywordName("step"): 1}),
         TypeError("increment() got an unexpected keyword argument 'step'")),
    ],
)
def test_keywords_match_parameter_names_by_value(call, outcome):
    from korvane.memory.tessin import AtomicCounter

    c = AtomicCounter(1)
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome)) as info:
            call(c)
        assert str(info.value) == str(outcome)
        assert c.load() == 1
    else:
        assert call(c) == outcome


def test_the_create_step_copies_what_the_import_spec_has():
    # An import spec without loader and parent leaves __loader__ and __package__ as a new module has them (None);
    # one with search locations gives __path__; an attribute of it that raises fails the import with that error, and
    # a later import starts afresh.
    r = run_python(
        """
        import importlib, importlib.util, sys, _imp
        name = "korvane.memory.tessin"
        origin = importlib.util.find_spec(name).origin

        class Broken:
            def __init__(self):
                self.name, self.origin = name, origin

            @property
            def parent(self):
                raise ArithmeticError("parent")

        try:
            _imp.create_dynamic(Broken())
        except ArithmeticError as e:
            print("broken:", e)
        assert name not in sys.modules

        class Bare:
            def __init__(self):
                self.name, self.origin, self.submodule_search_locations = name, origin, ["here"]

        module = _imp.create_dynamic(Bare())
        _imp.exec_dynamic(module)
        print(module.__loader__, module.__package__, module.__path__, module.__file__ == origin)
        print(importlib.import_module(name) is module, module.AtomicCounter(1).increment())
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["broken: parent", "None None ['here'] True", "True 2"]


def test_a_deprecation_warning_made_an_error_stops_the_conversion():
    from korvane.memory.tessin import AtomicCounter

    class IntSubclass(int):
        pass

    class IntReturnsSubclass:
        def __int__(self):
            return IntSubclass(7)

    c = AtomicCounter(5)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match=r"^__int__ returned non-int \(type IntSubclass\)\.  The ability"):
            c.store(IntReturnsSubclass())
    assert c.load() == 5


@pytest.mark.parametrize("body_raises", [False, True])
def test_a_lock_released_by_the_body_fails_the_section_as_a_with_statement_does(body_raises):
    # The interpreter's own lock is used without its Python-level methods; a release that fails after the body must
    # still behave as `with lock:` does: its RuntimeError, with the body's exception as context.
    from korvane.memory import tessin

    def body(lock):
        lock.release()
        if body_raises:
            raise KeyError("store")

    def with_statement(lock):
        with lock:
            body(lock)

    with pytest.raises(RuntimeError) as expected:
        with_statement(threading.Lock())

    s = tessin.LockFreeStatistics()
    lock = gc.get_referents(s)[0]
    assert type(lock) is type(threading.Lock())
    s.bytes_reserved.store(5)

    class Releasing:
        def store(self, value):
            body(lock)

    s.total_allocations = Releasing()
    with pytest.raises(RuntimeError) as raised:
        s.reset()
    assert str(raised.value) == str(expected.value) == "release unlocked lock"
    assert type(raised.value.__context__) is type(expected.value.__context__)
    assert repr(raised.value.__context__) == repr(expected.value.__context__)
    # A body that ran to its end zeroed the counters after the releasing one.
    assert s.bytes_reserved.load() == (5 if body_raises else 0)
    assert not lock.locked()
    s.total_allocations = tessin.AtomicCounter(3)
    assert s.reset() is None and s.total_allocations.load() == 0


class Verdict:
    def __bool__(self):
        raise ZeroDivisionError("verdict")


class JudgingLock:
    """A lock whose __exit__ answers with an object whose truth test raises."""

    def __init__(self):
        self.exits = []

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.exits.append(exc_type)
        return Verdict()


def test_an_exit_verdict_whose_truth_test_raises_propagates(monkeypatch):
    from korvane.memory import tessin

    lock = JudgingLock()
    monkeypatch.setattr(tessin, "threading", types.SimpleNamespace(Lock=lambda: lock))
    s = tessin.LockFreeStatistics()
    s.total_allocations = object()  # reset's store(0) on it raises AttributeError inside the section
    with pytest.raises(ZeroDivisionError, match="^verdict$") as raised:
        s.reset()
    assert lock.exits == [AttributeError]
    # As in a with statement, the body's exception is the context of the one its __exit__'s verdict raised.
    assert type(raised.value.__context__) is AttributeError

    def with_statement():
        with JudgingLock():
            raise AttributeError("store")

    with pytest.raises(ZeroDivisionError) as expected:
        with_statement()
    assert type(expected.value.__context__) is AttributeError
