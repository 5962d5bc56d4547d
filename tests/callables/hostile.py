"""Objects that misbehave on purpose, and stand-ins for what the native modules call into (locks, counters,
telemetry stores). The leak check, the reference sweep, the allocation-failure sweep and the fuzzer pass them as
arguments or put them where a module looks up what it calls, to take the modules down their error paths."""
import contextlib


class HostileError(Exception):
    """Raised on purpose by the objects below; a callable that calls back into them lets it propagate."""


# ---------------------------------------------------------------------------------------------------------------
# Objects with odd number, comparison and truth behaviour.


class IntRaises:
    def __int__(self):
        raise HostileError("__int__")


class IntReturnsStr:
    def __int__(self):
        return "7"


class IntSubclass(int):
    pass


class IntReturnsIntSubclass:
    def __int__(self):
        return IntSubclass(7)


class IntReturnsHuge:
    def __int__(self):
        return 2**80


class IndexOnly:
    def __index__(self):
        return 5


class IndexRaises:
    def __index__(self):
        raise HostileError("__index__")


class FloatRaises:
    def __float__(self):
        raise HostileError("__float__")


class FloatReturnsStr:
    def __float__(self):
        return "1.5"


class FloatReturnsNan:
    def __float__(self):
        return float("nan")


class EqRaises:
    def __eq__(self, other):
        raise HostileError("__eq__")

    __hash__ = object.__hash__


class EqReturnsOdd:
    """== gives an object whose truth test raises."""

    def __eq__(self, other):
        return BoolRaises()

    __hash__ = object.__hash__


class BoolRaises:
    def __bool__(self):
        raise HostileError("__bool__")


class BoolReturnsInt:
    def __bool__(self):
        return 1


class StrSubclass(str):
    pass


class BytesSubclass(bytes):
    pass


class ListSubclass(list):
    pass


class TupleSubclass(tuple):
    pass


class LenRaises:
    """An iterable whose length and iteration raise."""

    def __len__(self):
        raise HostileError("__len__")

    def __iter__(self):
        raise HostileError("__iter__")


class IterYieldsThree:
    def __iter__(self):
        return iter((1.0, 2.0, 3.0))


class IterRaisesMidway:
    def __iter__(self):
        yield 1.0
        raise HostileError("iteration")


HOSTILE_FACTORIES = [
    IntRaises,
    IntReturnsStr,
    IntReturnsIntSubclass,
    IntReturnsHuge,
    IndexOnly,
    IndexRaises,
    FloatRaises,
    FloatReturnsStr,
    FloatReturnsNan,
    EqRaises,
    EqReturnsOdd,
    BoolRaises,
    BoolReturnsInt,
    LenRaises,
    IterYieldsThree,
    IterRaisesMidway,
    object,
    lambda: StrSubclass("numpy"),
    lambda: BytesSubclass(16),
    lambda: ListSubclass([1]),
    lambda: TupleSubclass((1, 2)),
    lambda: IntSubclass(3),
]

# ---------------------------------------------------------------------------------------------------------------
# Stand-ins for the objects the modules call into: locks, counters, telemetry stores.


class HostileLock:
    """A lock that excludes nothing and whose entry or exit misbehaves as `mode` says:
    "enter" raises in __enter__, "exit" raises in __exit__, "swallow" returns True from __exit__ (the body's
    exception is suppressed), "plain" behaves."""

    def __init__(self, mode):
        self.mode = mode

    def __enter__(self):
        if self.mode == "enter":
            raise HostileError("__enter__")
        return self

    def __exit__(self, *exc):
        if self.mode == "exit":
            raise HostileError("__exit__")
        return self.mode == "swallow"


class HostileThreading:
    """Replaces a module's `threading` attribute so that the locks it makes next are HostileLocks (kept in `locks`)."""

    def __init__(self, mode):
        self.mode = mode
        self.locks = []

    def Lock(self):
        self.locks.append(HostileLock(self.mode))
        return self.locks[-1]


class RaisingCounter:
    """Has the AtomicCounter methods; every one raises."""

    def __init__(self, *args):
        pass

    def _raise(self, *args):
        raise HostileError("counter")

    load = store = increment = decrement = compare_and_swap = fetch_and_add = _raise
    py_load = py_store = py_increment = py_decrement = py_compare_and_swap = py_fetch_and_add = _raise


class OddCounter:
    """Has the AtomicCounter methods; they return values of the wrong type."""

    def __init__(self, *args):
        pass

    def load(self):
        return "many"

    def increment(self, *args):
        return 1.5

    decrement = fetch_and_add = increment

    def store(self, *args):
        return None

    def compare_and_swap(self, *args):
        return BoolRaises()

    py_load, py_store, py_increment, py_decrement = load, store, increment, decrement
    py_compare_and_swap, py_fetch_and_add = compare_and_swap, fetch_and_add


class Record:
    """A telemetry record with chosen attributes (a missing one is left out)."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class RaisingRecord:
    def __getattr__(self, name):
        raise HostileError(name)


class Store:
    """A telemetry store that answers get_metrics with `result`, or raises when `result` is an exception class."""

    def __init__(self, result):
        self.result = result

    def get_metrics(self, func_id):
        if isinstance(self.result, type) and issubclass(self.result, BaseException):
            raise self.result("get_metrics")
        return self.result


@contextlib.contextmanager
def patched(obj, name, value):
    """Replaces an attribute (a module's `threading`, `time`, ...) for the duration of a with block."""
    saved = getattr(obj, name)
    setattr(obj, name, value)
    try:
        yield
    finally:
        setattr(obj, name, saved)
