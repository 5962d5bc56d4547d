"""What the type stubs add to the API reference, and references to names that a module imported.

The reference is generated from the installed modules: autodoc shows their signatures, annotations and docstrings as
the modules carry them. The type stubs installed beside the modules (korvane/**/*.pyi) say more in places: the types
that the native argument conversions accept, and docstrings that spell a rule out. For every object that autodoc
documents, this extension reads the installed stub's entry for it and

- appends the stub's docstring where it says something that the module's own docstring does not;
- adds the stub's signature as a ``Typed as`` field where it differs from the one the module carries;
- for a module constant or a public attribute, adds the stub's type and the comment above its declaration.

The directive ``korvane-stub-types`` lists the private type aliases that a stub's signatures use (``_Int32`` and
the like), each with its definition and its comment.

References that name an object by the name a module imported it under (``MemoryBlock`` in the annotations of
``korvane.memory.orvelle``) resolve to the object's own entry.
"""
from __future__ import annotations

import ast
import difflib
import importlib
import importlib.util
import inspect
import pathlib
import re
from dataclasses import dataclass, field

from docutils import nodes
from docutils.parsers.rst import directives
from sphinx.ext.autodoc import AttributeDocumenter, MethodDocumenter, ModuleDocumenter
from sphinx.util.docutils import SphinxDirective


@dataclass
class StubEntry:
    """What a stub declares about one name."""

    signature: str | None = None  # "(size: _Int32, alignment: _Int32) -> int", without self
    params: list | None = None  # [(name, annotation text or None, default text or None)], for comparison
    returns: str | None = None
    doc: str | None = None
    type: str | None = None  # of an attribute or a constant
    comment: str | None = None  # the comment above (or beside) an attribute's or a constant's declaration


@dataclass
class StubModule:
    entries: dict = field(default_factory=dict)  # qualified name -> StubEntry
    aliases: list = field(default_factory=list)  # [(name, definition, comment)]


def installed_stubs():
    """Each installed stub of the package: {module name: path}."""
    spec = importlib.util.find_spec("korvane")
    package = pathlib.Path(next(iter(spec.submodule_search_locations)))
    return {
        "korvane." + ".".join(path.relative_to(package).with_suffix("").parts): path
        for path in sorted(package.rglob("*.pyi"))
    }


def _comment_above(lines, node):
    """The comment lines right above `node` (its first line is 1-based), joined, or None."""
    found = []
    i = node.lineno - 2
    while i >= 0 and lines[i].strip().startswith("#"):
        found.insert(0, lines[i].strip().lstrip("#").strip())
        i -= 1
    return " ".join(found) or None


def _comment_beside(lines, node):
    line = lines[node.end_lineno - 1]
    return line.split("#", 1)[1].strip() if "#" in line else None


def _arguments(args: ast.arguments, drop_first: bool):
    """(parameter texts, comparison tuples) of a stub function's arguments."""
    texts, params = [], []
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    pairs = list(zip(positional, defaults))
    if drop_first and pairs:
        pairs = pairs[1:]
    for i, (arg, default) in enumerate(pairs):
        annotation = ast.unparse(arg.annotation) if arg.annotation is not None else None
        value = ast.unparse(default) if default is not None else None
        text = arg.arg + (f": {annotation}" if annotation else "")
        text += (f" = {value}" if annotation else f"={value}") if value is not None else ""
        texts.append(text)
        params.append((arg.arg, annotation, value))
        if args.posonlyargs and i == len(args.posonlyargs) - (2 if drop_first else 1):
            texts.append("/")
    if args.vararg is not None:
        annotation = ast.unparse(args.vararg.annotation) if args.vararg.annotation is not None else None
        texts.append(f"*{args.vararg.arg}" + (f": {annotation}" if annotation else ""))
        params.append(("*" + args.vararg.arg, annotation, None))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        annotation = ast.unparse(arg.annotation) if arg.annotation is not None else None
        texts.append(arg.arg + (f": {annotation}" if annotation else ""))
        params.append((arg.arg, annotation, ast.unparse(default) if default is not None else None))
    if args.kwarg is not None:
        annotation = ast.unparse(args.kwarg.annotation) if args.kwarg.annotation is not None else None
        texts.append(f"**{args.kwarg.arg}" + (f": {annotation}" if annotation else ""))
        params.append(("**" + args.kwarg.arg, annotation, None))
    return texts, params


def _function_entry(node: ast.FunctionDef, drop_first: bool) -> StubEntry:
    texts, params = _arguments(node.args, drop_first)
    returns = ast.unparse(node.returns) if node.returns is not None else None
    signature = f"({', '.join(texts)})" + (f" -> {returns}" if returns else "")
    return StubEntry(signature=signature, params=params, returns=returns, doc=ast.get_docstring(node))


def _decorators(node):
    return {ast.unparse(d) for d in node.decorator_list}


def parse_stub(module: str, path: pathlib.Path) -> StubModule:
    source = path.read_text(encoding="utf-8")
    lines = source.splitlines()
    tree = ast.parse(source)
    stub = StubModule()
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            stub.entries[f"{module}.{node.name}"] = _function_entry(node, drop_first=False)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            stub.entries[f"{module}.{node.target.id}"] = StubEntry(
                type=ast.unparse(node.annotation), comment=_comment_above(lines, node) or _comment_beside(lines, node))
        elif (isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name)
              and node.targets[0].id.startswith("_")):
            stub.aliases.append((node.targets[0].id, ast.unparse(node.value), _comment_beside(lines, node)))
        elif isinstance(node, ast.ClassDef) and node.name.startswith("_"):
            stub.aliases.append((_class_head(node), _class_body(node), ast.get_docstring(node)))
        elif isinstance(node, ast.ClassDef):
            _parse_class(module, node, lines, stub)
    return stub


def _class_head(node: ast.ClassDef):
    bases = ", ".join(ast.unparse(b) for b in node.bases)
    return f"class {node.name}({bases})" if bases else f"class {node.name}"


def _class_body(node: ast.ClassDef):
    """A private class's declarations without their docstrings, one a line."""
    body = []
    for member in node.body:
        if isinstance(member, ast.Expr) and isinstance(member.value, ast.Constant):
            continue
        if isinstance(member, ast.FunctionDef):
            member = ast.fix_missing_locations(ast.copy_location(
                ast.FunctionDef(member.name, member.args, [ast.Expr(ast.Constant(...))], member.decorator_list,
                                member.returns, None), member))
        body.append(ast.unparse(member))
    return "\n".join(body)


def _parse_class(module, node: ast.ClassDef, lines, stub):
    name = f"{module}.{node.name}"
    cls = stub.entries[name] = StubEntry(doc=ast.get_docstring(node))
    for member in node.body:
        if isinstance(member, ast.FunctionDef):
            decorators = _decorators(member)
            if any(d.endswith(".setter") or d.endswith(".deleter") for d in decorators):
                continue
            if member.name in ("__new__", "__init__"):
                constructor = _function_entry(member, drop_first=True)
                cls.signature, cls.params = constructor.signature.split(" -> ")[0], constructor.params
                continue
            if "property" in decorators:
                entry = StubEntry(doc=ast.get_docstring(member))
                entry.type = ast.unparse(member.returns) if member.returns is not None else None
            else:
                entry = _function_entry(member, drop_first="staticmethod" not in decorators)
            stub.entries[f"{name}.{member.name}"] = entry
        elif isinstance(member, ast.AnnAssign) and isinstance(member.target, ast.Name):
            stub.entries[f"{name}.{member.target.id}"] = StubEntry(
                type=ast.unparse(member.annotation),
                comment=_comment_above(lines, member) or _comment_beside(lines, member))
        elif (isinstance(member, ast.Assign) and len(member.targets) == 1 and isinstance(member.targets[0], ast.Name)
              and isinstance(member.value, ast.Name)):
            # `py_load = load`: the alias has the entry of the method it names.
            alias = stub.entries.get(f"{name}.{member.value.id}")
            if alias is not None:
                stub.entries[f"{name}.{member.targets[0].id}"] = alias


# ---------------------------------------------------------------------------------------------------------------
# Comparison with what the module carries


def _annotation_text(annotation):
    if annotation is inspect.Parameter.empty or annotation is inspect.Signature.empty:
        return None
    if isinstance(annotation, str):
        return annotation
    return getattr(annotation, "__qualname__", None) or repr(annotation)


def runtime_params(obj, method):
    """[(name, annotation text, default text)] and the return annotation of what the module carries (a method's self
    left out), or None when it carries no signature."""
    try:
        signature = inspect.signature(obj)
    except (TypeError, ValueError):
        return None
    items = list(signature.parameters.values())
    if method and items and items[0].name in ("self", "cls"):
        items = items[1:]
    params = []
    for p in items:
        name = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "") + p.name
        default = None if p.default is p.empty else repr(p.default)
        params.append((name, _annotation_text(p.annotation), default))
    return params, _annotation_text(signature.return_annotation)


def _same_default(stub_default, runtime_default):
    if stub_default is None or runtime_default is None:
        return stub_default == runtime_default
    try:
        return ast.literal_eval(stub_default) == ast.literal_eval(runtime_default)
    except (ValueError, SyntaxError):
        return stub_default == runtime_default


def signatures_agree(entry: StubEntry, runtime) -> bool:
    """Whether the stub's signature says nothing beyond the module's own one."""
    if runtime is None:
        return False
    params, returns = runtime
    if len(params) != len(entry.params):
        return False
    for (s_name, s_ann, s_def), (r_name, r_ann, r_def) in zip(entry.params, params):
        if s_name != r_name or s_ann != r_ann or not _same_default(s_def, r_def):
            return False
    return entry.returns in (None, returns) or (entry.returns == "None" and returns is None)


def _normal(text):
    return " ".join(text.split())


def added_doc(stub_doc: str | None, own_doc: str | None) -> str | None:
    """The part of the stub's docstring that the module's own docstring does not already say."""
    if not stub_doc:
        return None
    own = _normal(own_doc or "")
    stub = inspect.cleandoc(stub_doc)
    first, _, rest = stub.partition("\n\n")
    # A stub docstring often repeats the module's summary line, or words it slightly differently, and goes on from
    # there: keep what follows it.
    summary = _normal((own_doc or "").strip().split("\n\n")[0])
    for sentence in re.split(r"(?<=\.)\s+", _normal(first)):
        if sentence and (sentence in own or difflib.SequenceMatcher(None, sentence, summary).ratio() >= 0.8):
            first = _normal(first).replace(sentence, "", 1).strip()
        else:
            break
    remaining = "\n\n".join(part for part in (first.strip(), rest.strip()) if part)
    if not remaining or _normal(remaining) in own:
        return None
    return remaining


# ---------------------------------------------------------------------------------------------------------------
# Sphinx hooks


# Qualified name -> StubEntry, and module -> its private aliases, of the installed stubs.
STUB_ENTRIES = {}
STUB_ALIASES = {}


def load_stubs(app):
    STUB_ENTRIES.clear()
    STUB_ALIASES.clear()
    for module, path in installed_stubs().items():
        stub = parse_stub(module, path)
        STUB_ENTRIES.update(stub.entries)
        STUB_ALIASES[module] = stub.aliases


def _owner(name):
    """The object that holds the one a qualified name names (a method's class), or None."""
    parts = name.split(".")
    for cut in range(len(parts) - 1, 0, -1):
        try:
            target = importlib.import_module(".".join(parts[:cut]))
        except ImportError:
            continue
        for attr in parts[cut:-1]:
            target = getattr(target, attr, None)
        return target
    return None


def process_docstring(app, what, name, obj, options, lines):
    if what in ("data", "attribute") and not callable(obj) and getattr(obj, "__doc__", None) == type(obj).__doc__:
        # A constant's value carries its type's docstring (bool's, Logger's), which says nothing about the constant.
        lines.clear()
    own_name = getattr(obj, "__name__", None)
    if what == "method" and own_name and own_name != name.rpartition(".")[2]:
        owner = _owner(name)
        if owner is not None and inspect.getattr_static(owner, own_name, None) is obj:
            # An alias (py_load = load): one function object under two names.
            lines.extend(["", f"The same function object as :meth:`{own_name}`."])
    entry = STUB_ENTRIES.get(name)
    if entry is None:
        return
    own = "\n".join(lines)
    extra = added_doc(entry.doc, own)
    if extra:
        # After the module's own description, before the fields (parameters, returns) that napoleon made of it.
        at = next((i for i, line in enumerate(lines) if re.match(r":\w", line)), len(lines))
        while at > 0 and not lines[at - 1].strip():
            at -= 1
        lines[at:at] = ["", *extra.splitlines(), ""]
    if what in ("function", "method", "class") and entry.signature is not None:
        runtime = runtime_params(obj, method=what == "method")
        if what == "class" and runtime is not None:
            runtime = (runtime[0], entry.returns)
        if not signatures_agree(entry, runtime):
            lines.extend(["", f":Typed as: ``{name.rpartition('.')[2]}{entry.signature}``"])
    if what in ("attribute", "data", "property") and (entry.type or entry.comment):
        if entry.comment and _normal(entry.comment) not in _normal(own):
            lines.extend(["", entry.comment])
        if entry.type:
            lines.extend(["", f":Type: ``{entry.type}``"])


def resolve_imported_name(app, env, node, contnode):
    """A reference to a name that the current module imported (MemoryBlock in korvane.memory.orvelle) resolves to the
    entry of the object itself."""
    if node.get("refdomain") != "py":
        return None
    module = node.get("py:module")
    target = node.get("reftarget", "")
    if not module or not target:
        return None
    try:
        obj = importlib.import_module(module)
        for part in target.split("."):
            obj = getattr(obj, part)
    except (ImportError, AttributeError):
        return None
    owner, qualname = getattr(obj, "__module__", None), getattr(obj, "__qualname__", None)
    if not owner or not qualname or f"{owner}.{qualname}" == f"{module}.{target}":
        return None
    domain = env.get_domain("py")
    full = f"{owner}.{qualname}"
    if full not in domain.objects:
        return None
    return domain.resolve_xref(env, node.get("refdoc"), app.builder, node["reftype"], full, node, contnode)


class NativeMethodDocumenter(MethodDocumenter):
    """Documents the native modules' methods as methods. Their function type is a descriptor that autodoc does not
    know, which it would otherwise take for an attribute and document without its signature."""

    priority = AttributeDocumenter.priority + 1

    @classmethod
    def can_document_member(cls, member, membername, isattr, parent):
        return (inspect.isroutine(member) and not isinstance(parent, ModuleDocumenter)
                and not inspect.isdatadescriptor(member))


class StubTypes(SphinxDirective):
    """The private type aliases of a module's stub: ``.. korvane-stub-types:: korvane.memory.draskel``."""

    required_arguments = 1
    option_spec = {"class": directives.class_option}

    def run(self):
        aliases = STUB_ALIASES.get(self.arguments[0])
        if aliases is None:
            raise self.error(f"no installed stub for {self.arguments[0]}")
        if not aliases:
            return []
        items = nodes.definition_list(classes=["korvane-stub-types"])
        for name, definition, comment in aliases:
            if name.startswith("class "):  # a private class: its declarations below its docstring
                term = nodes.term("", "", nodes.literal(text=name))
                body = nodes.definition("", nodes.paragraph(text=comment or ""),
                                        nodes.literal_block(definition, definition, language="python"))
            else:
                term = nodes.term("", "", nodes.literal(text=f"{name} = {definition}"))
                body = nodes.definition("", nodes.paragraph(text=comment or ""))
            items += nodes.definition_list_item("", term, body)
        return [items]


def setup(app):
    app.setup_extension("sphinx.ext.autodoc")
    app.add_autodocumenter(NativeMethodDocumenter, override=True)
    app.connect("builder-inited", load_stubs)
    app.connect("autodoc-process-docstring", process_docstring, priority=600)
    app.connect("missing-reference", resolve_imported_name)
    app.add_directive("korvane-stub-types", StubTypes)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True, "env_version": 1}
