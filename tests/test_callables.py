"""The callables table (callables/table.py) against the modules it describes: it lists every function, class,
method and public attribute that a native module defines, so that the leak check, the reference sweep, the
allocation-failure sweep and the fuzzer drive each of them. These checks run on every interpreter and against every
installed wheel."""
import importlib
import inspect

from callables import table
from support import native_modules

# The members that the class's own entry (its constructor) stands for.
CONSTRUCTOR_MEMBERS = ("__new__", "__init__")


def defined_classes():
    """(path, class) of every class that a native module defines."""
    for name in native_modules():
        module = importlib.import_module(name)
        for attr, value in vars(module).items():
            if isinstance(value, type) and value.__module__ == name:
                yield f"{name.removeprefix('korvane.')}:{attr}", value


def defined_callables(listed):
    """The path ("memory.tessin:AtomicCounter.load") of every public callable that the native modules define: each
    module function and class, and each method that a class defines itself, dunder methods and pickling hooks
    included, but for the members that its constructor stands for. A method that is another name of one of its
    class's methods (AtomicCounter.py_load is AtomicCounter.load) counts once, by its name in `listed` where one
    of its names is there."""
    found = set()
    for name in native_modules():
        module = importlib.import_module(name)
        short = name.removeprefix("korvane.")
        for attr, value in vars(module).items():
            if not attr.startswith("__") and getattr(value, "__module__", None) == name and callable(value):
                found.add(f"{short}:{attr}")
    for path, cls in defined_classes():
        names_of = {}
        for member, method in vars(cls).items():
            if member not in CONSTRUCTOR_MEMBERS and (callable(method) or isinstance(method, staticmethod)):
                names_of.setdefault(id(method), []).append(f"{path}.{member}")
        for names in names_of.values():
            found.add(next((n for n in names if n in listed), names[0]))
    return found


def test_the_table_lists_every_public_callable():
    listed = {c.path for c in table.CALLABLES}
    assert defined_callables(listed) == listed


def test_the_table_lists_every_public_attribute():
    defined = {(path, member) for path, cls in defined_classes() for member, value in vars(cls).items()
               if not member.startswith("__") and inspect.isdatadescriptor(value)}
    assert defined == {(path, name) for path, name, _ in table.ATTRIBUTES}
