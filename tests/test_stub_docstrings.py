"""The type stubs carry the modules' own docstrings, so that an editor shows what help() shows: every docstring in a
stub (of the module, a class, a function, a method, a property or an attribute) is the docstring of the object it
describes, word for word, and every such object that has a docstring has it in its stub. Lines may break at other
places (a stub keeps to the sources' line length), paragraphs may not. A stub says what else callers should know in
comments."""
import ast
import importlib
import importlib.resources
import inspect
import re

import pytest
from support import native_modules

# Stands for a stub definition whose runtime object documents nothing of the module's own (a stub-only helper
# type, an imported module, a slot that the interpreter provides): its stub carries no docstring.
NOT_THE_MODULES = object()


def stub_tree(module_name):
    parts = module_name.split(".")[1:]
    path = importlib.resources.files("korvane").joinpath(*parts[:-1], parts[-1] + ".pyi")
    return ast.parse(path.read_text(encoding="utf-8"))


def paragraphs(text):
    """A docstring as its paragraphs, each with its words joined by single spaces."""
    return [" ".join(p.split()) for p in re.split(r"\n\s*\n", inspect.cleandoc(text).strip())]


def runtime_doc(owner, name, module_name):
    """The docstring of `owner.name` when the object is the module's own, else NOT_THE_MODULES."""
    obj = vars(owner).get(name, NOT_THE_MODULES) if isinstance(owner, type) else getattr(owner, name, NOT_THE_MODULES)
    if isinstance(obj, (staticmethod, classmethod)):
        obj = obj.__func__
    if isinstance(obj, type):
        return obj.__doc__ if obj.__module__ == module_name else NOT_THE_MODULES
    if type(obj).__name__ == "korvane_function" or isinstance(obj, property):
        return obj.__doc__
    if type(obj).__name__ == "function":  # a plain Python class's function
        return obj.__doc__ if obj.__module__ == module_name else NOT_THE_MODULES
    if type(obj).__name__ in ("getset_descriptor", "member_descriptor"):
        return obj.__doc__ if obj.__objclass__.__module__ == module_name else NOT_THE_MODULES
    return NOT_THE_MODULES


def is_setter_or_deleter(node):
    return any(isinstance(d, ast.Attribute) and d.attr in ("setter", "deleter") for d in node.decorator_list)


def entries(body, owner, prefix, module_name):
    """(qualified name, stub docstring or None, runtime docstring) for each definition in a stub body."""
    for i, node in enumerate(body):
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            stub_doc = ast.get_docstring(node, clean=False)
            qualname = f"{prefix}.{node.name}"
            if isinstance(node, ast.FunctionDef) and is_setter_or_deleter(node):
                yield qualname + " (setter)", stub_doc, None
                continue
            doc = NOT_THE_MODULES if owner is NOT_THE_MODULES else runtime_doc(owner, node.name, module_name)
            yield qualname, stub_doc, doc
            if isinstance(node, ast.ClassDef):
                inner = getattr(owner, node.name, NOT_THE_MODULES) if doc is not NOT_THE_MODULES else NOT_THE_MODULES
                yield from entries(node.body, inner, qualname, module_name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            # An attribute's docstring is the string that follows its declaration.
            follows = body[i + 1] if i + 1 < len(body) else None
            stub_doc = None
            if isinstance(follows, ast.Expr) and isinstance(follows.value, ast.Constant):
                stub_doc = follows.value.value
            doc = NOT_THE_MODULES if owner is NOT_THE_MODULES else runtime_doc(owner, node.target.id, module_name)
            yield f"{prefix}.{node.target.id}", stub_doc, doc


def stub_docstrings():
    for module_name in native_modules():
        module = importlib.import_module(module_name)
        tree = stub_tree(module_name)
        yield pytest.param(module_name, ast.get_docstring(tree, clean=False), module.__doc__, id=module_name)
        for qualname, stub_doc, doc in entries(tree.body, module, module_name, module_name):
            yield pytest.param(qualname, stub_doc, doc, id=qualname)


@pytest.mark.parametrize(("qualname", "stub_doc", "doc"), list(stub_docstrings()))
def test_a_stub_docstring_is_the_runtime_docstring(qualname, stub_doc, doc):
    if doc is NOT_THE_MODULES or doc is None:
        assert stub_doc is None, f"{qualname}: the stub has a docstring that nothing at run time has"
    else:
        assert stub_doc is not None, f"{qualname}: the stub lacks the docstring {doc!r}"
        assert paragraphs(stub_doc) == paragraphs(doc)


def test_the_check_sees_every_kind_of_definition():
    """The walk reaches module, class, method, property and attribute docstrings, and a stub-only definition."""
    names = {qualname for qualname, _, _ in (p.values for p in stub_docstrings())}
    for expected in ("korvane.monitoring.hoskett", "korvane.monitoring.hoskett.CounterAggregator",
                     "korvane.monitoring.hoskett.CounterAggregator.update",
                     "korvane.monitoring.hoskett.create_aggregator", "korvane.jit.melquor.AdaptivePolicy.config",
                     "korvane.memory.tessin.LockFreeStatistics.total_allocations",
                     "korvane.memory.orvelle.FastRedBlackTree._sanitize_size", "korvane.jit.melquor._Metrics"):
        assert expected in names


@pytest.mark.parametrize(("stub", "runtime", "same"), [
    ("Update counter.\n\n    Thread-safe.", "\n    Update counter.\n\n    Thread-safe.\n", True),
    ("A long line that a stub\n    wraps in two.", "A long line that a stub wraps in two.", True),
    ("One paragraph. Another.", "One paragraph.\n\nAnother.", False),
    ("Update counter.", "Update counters.", False),
])
def test_paragraphs_keep_words_and_paragraph_breaks(stub, runtime, same):
    assert (paragraphs(stub) == paragraphs(runtime)) is same
