"""Signatures of the public callables: inspect.signature() of every function, method and class of the table in
tests/callables/table.py gives the parameters that the binder binds (names, order, defaults, annotations, kinds), and
accepts exactly the argument shapes that the binder accepts; reading a signature leaves __doc__ and everything else
as it was, and costs nothing when nobody reads it."""
import gc
import importlib
import inspect
import pydoc
import re
import sys

import pytest
from callables import table
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support import fail_at, is_memory_failure, quiet, run_python

P = inspect.Parameter
EMPTY = P.empty

# The defaults of each native class's constructor (a class without an entry takes no defaults, or any arguments).
CONSTRUCTOR_DEFAULTS = {
    "memory.tessin:AtomicCounter": {"initial_value": 0},
    "memory.tessin:AtomicPointer": {"initial_value": None},
    "memory.tessin:AtomicCounterWrapper": {"initial_value": 0},
    "memory.orvelle:FastRedBlackTree": {"sample_rate": 100},
    "memory.draskel:FastBucketAllocator": {"bucket_size_step": 8, "small_block_max": 256, "medium_block_max": 4096},
    "jit.melquor:PolicyConfig": {"initial_threshold": 100, "min_threshold": 10, "max_threshold": 10000,
                                 "learning_rate": 0.1, "target_speedup": 2.0},
    "jit.melquor:FunctionMetrics": {"call_count": 0, "compile_count": 0, "avg_speedup": 1.0,
                                    "total_execution_time_ms": 0.0, "last_compile_time": 0.0, "last_compiled": -1.0},
    "jit.melquor:AdaptivePolicy": {"config": None},
    "monitoring.hoskett:CounterAggregator": {"num_counters": 1000},
}

def is_native_function(obj):
    return type(obj).__name__ == "korvane_function"


def describe(callable_):
    """What `callable_` is: ("class", cls), ("method", function, owner) for a method of a native class,
    ("function", function, owner or None) for a function in a plain Python class, a static method or a module
    function, or ("slot", wrapper, owner) for a slot wrapper the interpreter made."""
    module, target = table.lookup(callable_)
    if isinstance(target, type):
        return "class", target, None
    owner_name, _, name = callable_.name.rpartition(".")
    owner = getattr(module, owner_name) if owner_name else None
    if owner is None or isinstance(vars(owner).get(name), staticmethod):
        return "function", target, None
    if not is_native_function(target):
        return "slot", target, owner
    # The native classes refuse pickling with native hooks of their own; a plain Python class has none.
    return ("method" if "__reduce__" in vars(owner) else "function"), target, owner


def table_parameters(callable_):
    """The parameters the table lists for `callable_`: [(name, optional)], with the ordinary `self` of a function in
    a plain Python class first."""
    kind, _, owner = describe(callable_)
    params = [(p.name, p.optional) for p in callable_.params]
    return [("self", False)] + params if kind == "function" and owner is not None else params


def shape(signature):
    return [(p.name, p.kind) for p in signature.parameters.values()]


@pytest.mark.parametrize("callable_", table.CALLABLES, ids=repr)
def test_the_signature_is_the_binders(callable_):
    kind, target, owner = describe(callable_)
    signature = inspect.signature(target)
    params = table_parameters(callable_)
    if kind == "class" and callable_.varargs:
        # A native initialiser without parameters accepts and ignores every argument.
        assert shape(signature) == [("args", P.VAR_POSITIONAL), ("kwargs", P.VAR_KEYWORD)]
        assert signature.return_annotation is EMPTY
        return
    expected = [(name, P.POSITIONAL_OR_KEYWORD) for name, _ in params]
    if kind in ("method", "slot"):
        # self comes from the first positional argument alone.
        expected.insert(0, ("self", P.POSITIONAL_ONLY))
    assert shape(signature) == expected
    if kind == "slot":
        return
    own = list(signature.parameters.values())[1 if kind == "method" else 0:]
    assert [p.default is not EMPTY for p in own] == [optional for _, optional in params]
    defaults = tuple(p.default for p in own if p.default is not EMPTY)
    if kind == "class":
        expected_defaults = CONSTRUCTOR_DEFAULTS.get(callable_.path, {})
        assert {p.name: p.default for p in own if p.default is not EMPTY} == expected_defaults
        assert [type(d) for d in defaults] == [type(d) for d in expected_defaults.values()]
        # A plain Python class takes its constructor's parameters from its native __init__.
        annotations = target.__init__.__annotations__ if "__reduce__" not in vars(target) else {}
    else:
        # The same objects as __defaults__, in order.
        assert len(defaults) == len(target.__defaults__ or ())
        assert all(a is b for a, b in zip(defaults, target.__defaults__ or ()))
        annotations = target.__annotations__
    # The annotation texts of __annotations__, as they are (strings).
    assert {p.name: p.annotation for p in own if p.annotation is not EMPTY} == {
        name: text for name, text in annotations.items() if name != "return"}
    assert signature.return_annotation == annotations.get("return", EMPTY)
    assert all(type(text) is str for text in annotations.values())


@pytest.mark.parametrize("callable_", [c for c in table.CALLABLES if describe(c)[0] in ("method", "function")
                                       and describe(c)[2] is not None], ids=repr)
def test_a_bound_method_drops_self(callable_):
    _, target, _ = describe(callable_)
    instance = table.default_instance(f"{callable_.path.partition(':')[0]}:{callable_.name.partition('.')[0]}")
    bound = getattr(instance, callable_.name.rpartition(".")[2])
    unbound = list(inspect.signature(target).parameters.values())
    assert list(inspect.signature(bound).parameters.values()) == unbound[1:]


def test_a_subclass_takes_the_native_constructors_signature_unless_it_has_its_own():
    from korvane.memory.tessin import AtomicCounter

    class Plain(AtomicCounter):
        pass

    class Own(AtomicCounter):
        def __init__(self, first, second=2):
            super().__init__()

    assert str(inspect.signature(Plain)) == "(initial_value=0)"
    assert str(inspect.signature(Own)) == "(first, second=2)"


def test_the_text_signatures_the_interpreter_reads():
    from korvane.memory.draskel import FastSlabHeaderOps
    from korvane.memory.tessin import AtomicCounter, LockFreeStack

    assert AtomicCounter.__text_signature__ == "(initial_value=0)"
    assert LockFreeStack.__text_signature__ == "(*args, **kwargs)"
    assert FastSlabHeaderOps.__text_signature__ == "(size_class_index, objects_per_slab)"
    assert str(inspect.signature(AtomicCounter.increment)) == "(self, /, delta=1) -> 'int'"
    assert str(inspect.signature(AtomicCounter(0).increment)) == "(delta=1) -> 'int'"


# ---------------------------------------------------------------------------------------------------------------
# What the binder accepts.

# The binder's own refusals (and the interpreter's for a method called without its instance); a refusal of an
# argument's value reads otherwise.
BINDER_REFUSAL = re.compile(
    r"\w+\(\) takes (exactly|at least|at most) \d+ positional arguments? \(\d+ given\)"
    r"|\w+\(\) got an unexpected keyword argument '\w+'"
    r"|\w+\(\) got multiple values for keyword argument '\w+'"
    r"|descriptor '\w+' of '[\w.]+' object needs an argument")


def binder_accepts(call, args, kwargs):
    try:
        with quiet():
            call(*args, **kwargs)
    except TypeError as error:
        if BINDER_REFUSAL.fullmatch(str(error)):
            return False
    except Exception:  # a refusal of the call's values, or an error raised on purpose: the binder accepted it
        pass
    return True


def signature_accepts(signature, args, kwargs):
    try:
        signature.bind(*args, **kwargs)
    except TypeError:
        return False
    return True


def callee(callable_):
    """The object to call, the table's parameters with a valid value for each, and the signature to compare: for a
    method or a function in a plain class, on a fresh instance, which takes the place of `self`."""
    kind, target, owner = describe(callable_)
    samples = [(p.name, p.sample) for p in callable_.params]
    if owner is not None:
        instance = table.default_instance(f"{callable_.path.partition(':')[0]}:{owner.__name__}")
        samples.insert(0, ("self", instance))
    return target, samples


@pytest.mark.parametrize("callable_", [c for c in table.CALLABLES if describe(c)[0] != "slot"], ids=repr)
@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_the_signature_accepts_what_the_binder_accepts(callable_, data):
    target, samples = callee(callable_)
    signature = inspect.signature(target)
    names = [name for name, _ in samples]
    given_positionally = data.draw(st.integers(0, len(samples) + 1), label="positional")
    args = [value for _, value in samples[:given_positionally]] + [0] * (given_positionally - len(samples))
    keywords = data.draw(st.lists(st.sampled_from(names + ["unexpected"]), unique=True), label="keywords")
    kwargs = {name: dict(samples).get(name, 0) for name in keywords}
    accepted = signature_accepts(signature, args, kwargs)
    assert binder_accepts(target, args, kwargs) == accepted, (args, kwargs, signature)
    if samples[:1] and samples[0][0] == "self" and args:
        # The same call through a bound method, against the bound method's signature.
        bound = getattr(args[0], callable_.name.rpartition(".")[2])
        assert binder_accepts(bound, args[1:], kwargs) == signature_accepts(inspect.signature(bound), args[1:],
                                                                            kwargs)


def test_the_refusal_pattern_matches_the_binders_messages():
    from korvane.memory.tessin import AtomicCounter

    counter = AtomicCounter(0)
    assert not binder_accepts(counter.increment, [1, 2], {})
    assert not binder_accepts(counter.increment, [], {"step": 1})
    assert not binder_accepts(counter.increment, [1], {"delta": 1})
    assert not binder_accepts(counter.store, [], {})
    assert not binder_accepts(AtomicCounter.load, [], {})
    assert not binder_accepts(AtomicCounter, [1, 2], {})
    assert binder_accepts(counter.increment, ["1"], {})  # refused for its value, not its shape


# ---------------------------------------------------------------------------------------------------------------
# What stays as it was, and what a signature costs.


def native_classes():
    seen = {}
    for c in table.CALLABLES:
        module_name, _, name = c.path.partition(":")
        target = getattr(importlib.import_module("korvane." + module_name), name.partition(".")[0])
        if isinstance(target, type):
            seen[c.path.partition(".")[0]] = target
    return list(seen.values())


@pytest.mark.parametrize("cls", native_classes(), ids=lambda cls: cls.__qualname__)
def test_a_class_docstring_is_its_text_alone(cls):
    # The constructor's parameters ride at the head of the class's docstring, where the interpreter takes them for
    # __text_signature__ and leaves them out of __doc__: the docstring callers read is the class's text alone.
    doc = vars(cls)["__doc__"]
    assert doc == cls.__doc__ and doc
    assert not doc.startswith(cls.__name__ + "(") and "\n--\n\n" not in doc
    assert cls.__text_signature__ == str(inspect.signature(cls))


def test_help_lists_the_parameters():
    from korvane.memory.tessin import AtomicCounter

    text = pydoc.render_doc(AtomicCounter, renderer=pydoc.plaintext)
    # Annotation texts are shown quoted up to 3.13, and as they are from 3.14 on.
    lines = [line.strip(" |").replace("'", "") for line in text.splitlines()]
    assert "AtomicCounter(initial_value=0)" in lines
    assert "increment(self, /, delta=1) -> int" in lines
    assert "compare_and_swap(self, /, expected, new_value) -> bool" in lines
    assert "py_increment = increment(self, /, delta=1) -> int" in lines
    assert "__setstate__(self, /, state)" in lines


def test_inspect_is_imported_only_when_a_signature_is_read():
    # The standard library may import inspect on its own as the module's imports run (3.14's logging does, through
    # traceback and dataclasses), so what counts is who imports it: a finder records the innermost frame outside the
    # import machinery at each import of inspect, which is the program's own line when native code imports it.
    r = run_python(
        """
        import sys

        direct = []

        class Watch:
            def find_spec(self, name, path=None, target=None):
                if name == "inspect":
                    frame = sys._getframe(1)
                    while frame.f_code.co_filename.startswith("<frozen "):
                        frame = frame.f_back
                    if frame.f_code.co_filename == "<string>":
                        direct.append(frame.f_lineno)
                return None

        sys.meta_path.insert(0, Watch())
        from korvane.memory.tessin import AtomicCounter
        AtomicCounter(0).increment(delta=1)
        print(direct)
        sys.modules.pop("inspect", None)
        line = sys._getframe().f_lineno + 1
        AtomicCounter.increment.__signature__
        print(direct == [line])
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["[]", "True"]


def native_functions():
    for callable_ in table.CALLABLES:
        kind, target, _ = describe(callable_)
        if is_native_function(target):
            yield target


def test_reading_signatures_leaks_nothing():
    # A class's signature is the interpreter's reading of the text that the class's docstring starts with: nothing of
    # ours runs then. A function's is made at each read.
    functions = list(native_functions())

    def read_all():
        return [function.__signature__ for function in functions]

    # The interpreter's caches fill over the first rounds; a leak keeps at least one block per read, in every round.
    for _ in range(5):
        read_all()
    growth = []
    for _ in range(3):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(20):
            read_all()
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
    assert min(growth) < len(functions), growth


def test_reading_signatures_moves_no_reference_count():
    if not hasattr(sys, "gettotalrefcount"):
        pytest.skip("needs a debug interpreter (sys.gettotalrefcount)")
    from test_refcounts import moving_counts

    faults = [f"{function.__qualname__}: {found}" for function in native_functions()
              if (found := moving_counts(lambda function=function: function.__signature__))]
    assert not faults, "\n".join(faults)


@pytest.mark.skipif(fail_at is None, reason="needs _testcapi.set_nomemory")
@pytest.mark.parametrize("name", ["AtomicCounter.increment", "LockFreeStatistics.record_allocation"])
def test_a_signature_read_under_allocation_failure_fails_cleanly(name):
    from korvane.memory import tessin

    function = getattr(getattr(tessin, name.partition(".")[0]), name.partition(".")[2])
    expected = inspect.signature(function)
    k, reached = 0, True
    while reached:
        outcome, reached = fail_at(k, lambda: function.__signature__)
        assert outcome == expected or is_memory_failure(outcome), (k, outcome)
        k += 1
    assert function.__signature__ == expected
