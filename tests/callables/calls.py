"""The call cases of every callable of the table (table.py): its valid call and every kind of wrong call, each with
the instance it is made on. The leak check (test_leaks.py), the reference sweep (test_refcounts.py) and the
allocation-failure sweep (test_nomemory.py) make exactly these calls."""
import math

from callables import hostile, table

BAD_VALUES = {
    "int": ["7", None, 2**70, -(2**70), 1e300, math.nan, hostile.IntRaises(), hostile.IntReturnsStr(),
            hostile.IntReturnsIntSubclass(), hostile.IntReturnsHuge(), hostile.IndexOnly(), object()],
    "f64": ["1.5", None, 10**400, hostile.FloatRaises(), hostile.FloatReturnsStr(), hostile.IndexRaises(),
            math.nan, math.inf, -math.inf],
    "truth": [hostile.BoolRaises(), hostile.BoolReturnsInt(), hostile.LenRaises()],
    "pyint": ["7", None, math.nan, math.inf, hostile.IntRaises(), hostile.FloatRaises(), hostile.IndexRaises(),
              hostile.IntReturnsStr(), 2**200, -(2**70), object()],
    "str": [hostile.StrSubclass("numpy"), 5, b"numpy"],
    "bytes": [hostile.BytesSubclass(16), "x" * 16, b"short", bytes(17), None],
    "list": [hostile.ListSubclass([1]), (1, 2), 5, None],
    "tuple": [hostile.TupleSubclass((1, 2)), [1, 2], 5, None],
    "obj": [hostile.EqRaises(), hostile.EqReturnsOdd(), hostile.BoolRaises(), None],
}
for _kind in ("i64", "i32", "u64", "u32", "u8"):
    BAD_VALUES[_kind] = BAD_VALUES["int"]

BAD_ITEMS = {
    "pairs": [[(1.0, 2.0, 3.0)] * 12, [("x", 1.0)] * 12, [(1.0, "x")] * 12, [hostile.IterRaisesMidway()] * 12,
              [hostile.LenRaises()] * 12, [hostile.IterYieldsThree()] * 12, [(hostile.FloatRaises(), 1.0)] * 12,
              [5] * 12, [(1.0,)] * 12],
    "patterns": [[{"parallelization_potential": "x", "cpu_intensity": 0.1, "memory_intensity": 0.1}] * 6,
                 [{"parallelization_potential": hostile.FloatRaises(), "cpu_intensity": 0.1,
                   "memory_intensity": 0.1}] * 6,
                 [{"cpu_intensity": 0.1}] * 6, [5] * 6, [None] * 6, [hostile.ListSubclass()] * 6],
    "names": [[5, "a"], [hostile.StrSubclass("a")] * 3, [None, None, "a"]],
    "dims": [("x", 2), (2**40, 2), (2, -1), (hostile.IntRaises(), 2), (2, hostile.IntRaises()), (2, 2**70),
             (0, 3), (3, 0), (2**30, 2**30, 2**30), (1.5, 2)],
}


def bind(callable_):
    """The function to call and a factory for the instance it is called on (None for a module function or a
    static method)."""
    module, target = table.lookup(callable_)
    owner, _, method = callable_.name.rpartition(".")
    if not owner or isinstance(vars(getattr(module, owner)).get(method), staticmethod):
        return target, None
    class_path = f"{callable_.path.partition(':')[0]}:{owner}"
    return target, lambda: table.default_instance(class_path)


def generic_calls(callable_):
    """(args, kwargs) of one valid call and of every wrong call of `callable_`."""
    params = callable_.params
    samples = [p.sample for p in params]
    calls = [(samples, {})]
    if callable_.varargs:
        return calls + [([1, 2], {"key": 3})]
    calls.append((samples + [0], {}))
    calls.append((samples, {"unexpected": 1}))
    if any(not p.optional for p in params):
        calls.append(([], {}))
    if params:
        calls.append((samples, {params[0].name: samples[0]}))
        calls.append(([], {p.name: p.sample for p in params}))
    for i, p in enumerate(params):
        for value in list(BAD_VALUES[p.kind]) + list(BAD_ITEMS.get(p.items, ())):
            args = samples[:i] + [value] + samples[i + 1:]
            if callable_.bounded is None or callable_.bounded(dict(zip((q.name for q in params), args))):
                calls.append((args, {}))
    return calls


def calls_round(callable_, calls):
    """One round: a fresh instance (for a method), and each of `calls` ((args, kwargs) pairs) on it; an exception
    that the callable raises on purpose is dropped."""
    function, make_self = bind(callable_)
    allowed = table.documented(callable_)

    def round_():
        selves = [make_self()] if make_self is not None else []
        for args, kwargs in calls:
            try:
                function(*selves, *args, **kwargs)
            except allowed:
                pass

    return round_


def attribute_values(kind):
    """The values written to a public attribute of `kind` (as in table.ATTRIBUTES): valid ones, then wrong ones."""
    return [5, 2.5, -1] + BAD_VALUES["int" if kind != "f64" else "f64"]
