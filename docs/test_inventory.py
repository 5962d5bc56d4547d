"""The API reference leaves nothing public out, and documents nothing that is not there.

The HTML build writes the reference's object inventory (objects.inv: every documented module, class, function,
method, attribute and constant). It is compared with

- the table of public callables of the native modules, which the leak check, the reference sweep and the fuzzer
  drive, and its public attributes;
- the public names of every module the reference covers, found on the installed modules: the native ones (one per
  installed stub) and the pure-Python ones beside them.

Run by `bash .ci/docs` after the HTML build, from the docs folder (so that the installed package is imported).
"""
import importlib
import importlib.util
import inspect
import pathlib
import sys

import pytest
from sphinx.util.inventory import InventoryFile

ROOT = pathlib.Path(__file__).resolve().parent.parent
INVENTORY = ROOT / "build" / "docs" / "html" / "objects.inv"

# The table of the native modules' public callables (CALLABLES, ATTRIBUTES) is the tests' callables package, under
# this folder: the one place that names it.
TESTS = ROOT / "tests"

# What the reference leaves out on purpose: the module that only measures the frame's call cost, and the pickling
# hooks that every native class has and refuses (the conventions guide says so once).
NOT_DOCUMENTED_MODULES = {"korvane._frameprobe"}
NOT_DOCUMENTED_MEMBERS = {"__reduce__", "__setstate__"}
OBJECT_ROLES = {"py:class", "py:function", "py:method", "py:staticmethod", "py:classmethod", "py:attribute",
                "py:property", "py:data", "py:exception"}


def load_table():
    if str(TESTS) not in sys.path:
        sys.path.insert(0, str(TESTS))
    return importlib.import_module("callables.table")


def inventory():
    """{role: {name: ...}} of the built reference."""
    if not INVENTORY.is_file():
        pytest.fail(f"{INVENTORY} is missing: build the site first (bash .ci/docs)")
    with INVENTORY.open("rb") as stream:
        return InventoryFile.load(stream, "", lambda base, uri: uri)


def documented():
    """Every object the reference documents: {qualified name: role}."""
    return {name: role for role, entries in inventory().items() if role in OBJECT_ROLES for name in entries}


def covered_modules():
    """The modules the reference covers: one native module per installed stub, and the pure-Python modules."""
    spec = importlib.util.find_spec("korvane")
    package = pathlib.Path(next(iter(spec.submodule_search_locations)))
    names = set()
    for path in package.rglob("*.py*"):
        if path.suffix not in (".py", ".pyi") or path.stem == "__init__":
            continue
        names.add("korvane." + ".".join(path.relative_to(package).with_suffix("").parts))
    return sorted(names - NOT_DOCUMENTED_MODULES)


def _class_members(cls):
    """The public members of a class as its module defines them: methods, properties, attributes, fields. (The
    special methods and the hooks with a leading underscore that are part of a class's contract come from the
    table.)"""
    members = set(getattr(cls, "__dataclass_fields__", {}))
    members.update(name for name in vars(cls) if not name.startswith("_"))
    return members


def public_names(module_name):
    """The qualified names of a module's public classes, functions, constants and logger, and of their members."""
    module = importlib.import_module(module_name)
    exported = getattr(module, "__all__", None)
    names = set()
    for attr, value in vars(module).items():
        if attr.startswith("_") or inspect.ismodule(value) or (exported is not None and attr not in exported):
            continue
        full = f"{module_name}.{attr}"
        if inspect.isclass(value) or callable(value):
            if getattr(value, "__module__", None) != module_name:
                continue  # imported from elsewhere (typing's names, another module's class)
            names.add(full)
            if inspect.isclass(value):
                names.update(f"{full}.{member}" for member in _class_members(value))
        elif attr.isupper() or attr == "logger":
            names.add(full)
    return names


def table_names():
    """The qualified names of the table's callables and attributes that the reference documents."""
    table = load_table()
    names = set()
    for callable_ in table.CALLABLES:
        if callable_.module in NOT_DOCUMENTED_MODULES:
            continue
        if callable_.name.rpartition(".")[2] in NOT_DOCUMENTED_MEMBERS:
            continue
        names.add(f"{callable_.module}.{callable_.name}")
    for class_path, attribute, _ in table.ATTRIBUTES:
        module, _, cls = class_path.partition(":")
        names.add(f"korvane.{module}.{cls}.{attribute}")
    return names


def test_the_reference_covers_every_module():
    modules = set(inventory().get("py:module", {}))
    assert set(covered_modules()) - modules == set()


def test_every_callable_of_the_table_is_documented():
    missing = sorted(table_names() - set(documented()))
    assert missing == [], f"not in the reference: {missing}"


def test_constructors_are_classes_and_functions_are_functions():
    roles = documented()
    table = load_table()
    wrong = []
    for callable_ in table.CALLABLES:
        full = f"{callable_.module}.{callable_.name}"
        if full not in roles or "." in callable_.name:
            continue
        expected = "py:class" if callable_.name[:1].isupper() else "py:function"
        if roles[full] != expected:
            wrong.append((full, roles[full], expected))
    assert wrong == []


@pytest.mark.parametrize("module_name", covered_modules())
def test_every_public_name_of_the_module_is_documented(module_name):
    missing = sorted(public_names(module_name) - set(documented()))
    assert missing == [], f"not in the reference: {missing}"


def test_the_reference_documents_nothing_else():
    """Every documented object exists and is public (or is a callable of the table, such as a subclass hook)."""
    expected = table_names().union(*(public_names(m) for m in covered_modules()))
    extra = sorted(name for name in documented() if name not in expected)
    assert extra == [], f"documented, but no public name of the modules: {extra}"
