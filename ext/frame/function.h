// The function type of the package's native functions and methods.
//
// The interpreter's built-in function type carries neither __defaults__ nor __annotations__, so modules use this
// one. A Function is called through vectorcall with no argument tuple or dict built per call. It sets
// Py_TPFLAGS_METHOD_DESCRIPTOR, so `obj.method(...)` passes `obj` as args[0] without creating a bound method, and
// its __get__ returns the function itself when read from a class and a bound method when read from an instance.
//
// Two calling modes:
// - method: the function lives in a native class; self is args[0], is type-checked, and is not counted in the
//   count message;
// - plain: every argument is a parameter (module functions, static methods, and functions placed in a plain Python
//   class, where `self` is an ordinary, counted parameter).
#pragma once

#include <Python.h>
#include <structmember.h>

#include <cstddef>
#include <initializer_list>
#include <tuple>
#include <utility>

#include "frame/binding.h"
#include "frame/kinds.h"
#include "frame/ref.h"

namespace korvane::frame {

struct Function {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  Signature sig;
  PyTypeObject* owner;  // the class whose instances a method accepts as self; nullptr in plain mode
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* annotations;
};

namespace detail {

// The function type is a heap type: every instance owns a reference to it, visited here and released by the
// destructor.
inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<Function*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->sig.defaults);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->annotations);
  return 0;
}

inline int function_clear(PyObject* self) {
  auto* f = reinterpret_cast<Function*>(self);
  Py_CLEAR(f->sig.defaults);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->annotations);
  return 0;
}

inline void function_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<Function*>(self);
  PyObject_GC_UnTrack(self);
  function_clear(self);
  Py_CLEAR(f->sig.params);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_Del(self);
  Py_DECREF(type);
}

inline PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return new_ref(self);
  return PyMethod_New(self, obj);
}

inline PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<Function*>(self)->qualname, self);
}

inline PyObject* get_defaults(PyObject* self, void*) {
  PyObject* d = reinterpret_cast<Function*>(self)->sig.defaults;
  return new_ref(d != nullptr && PyTuple_GET_SIZE(d) > 0 ? d : Py_None);
}

inline PyObject* get_annotations(PyObject* self, void*) {
  return new_ref(reinterpret_cast<Function*>(self)->annotations);
}

// `callable(*args, **keywords)`, each keyword passed only when its value is given; `args` may be empty after a
// failed call that made it.
struct Keyword {
  const char* name;
  PyObject* value;
};
inline Ref call_with_keywords(PyObject* callable, Ref args, std::initializer_list<Keyword> keywords) {
  if (!args) return Ref();
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return Ref();
  for (const Keyword& keyword : keywords)
    if (keyword.value != nullptr && PyDict_SetItemString(kwargs.get(), keyword.name, keyword.value) < 0) return Ref();
  return Ref::steal(PyObject_Call(callable, args.get(), kwargs.get()));
}

// __signature__: the inspect.Signature of the parameter table that binds the function's calls, made at each read.
// inspect.signature(), help() and stubtest read it; inspect is imported here, never when a module is imported or a
// function called. A method's `self` comes first and is positional-only, since the binder takes it from the first
// positional argument alone (a bound method drops it); every other parameter is positional-or-keyword, with its
// default (the object __defaults__ holds) and its annotation text from __annotations__, "return" giving the
// return annotation.
inline PyObject* get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<Function*>(self);
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  if (!inspect) return nullptr;
  Ref parameter_type = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
  if (!parameter_type) return nullptr;
  Ref positional_only = Ref::steal(PyObject_GetAttrString(parameter_type.get(), "POSITIONAL_ONLY"));
  if (!positional_only) return nullptr;
  Ref positional_or_keyword = Ref::steal(PyObject_GetAttrString(parameter_type.get(), "POSITIONAL_OR_KEYWORD"));
  if (!positional_or_keyword) return nullptr;
  Ref parameters = Ref::steal(PyList_New(0));
  if (!parameters) return nullptr;
  if (f->owner != nullptr) {
    Ref name = Ref::steal(PyUnicode_FromString("self"));
    if (!name) return nullptr;
    Ref parameter =
        call_with_keywords(parameter_type.get(), Ref::steal(PyTuple_Pack(2, name.get(), positional_only.get())), {});
    if (!parameter || PyList_Append(parameters.get(), parameter.get()) < 0) return nullptr;
  }
  const Signature& sig = f->sig;
  for (Py_ssize_t i = 0; i < sig.nparams; ++i) {
    PyObject* name = PyTuple_GET_ITEM(sig.params, i);
    PyObject* default_value = i >= sig.nrequired ? PyTuple_GET_ITEM(sig.defaults, i - sig.nrequired) : nullptr;
    // Held: __annotations__ is the caller's to change, and making the parameter runs Python code.
    Ref annotation = Ref::borrow(PyDict_GetItemWithError(f->annotations, name));
    if (!annotation && PyErr_Occurred()) return nullptr;
    Ref parameter =
        call_with_keywords(parameter_type.get(), Ref::steal(PyTuple_Pack(2, name, positional_or_keyword.get())),
                           {{"default", default_value}, {"annotation", annotation.get()}});
    if (!parameter || PyList_Append(parameters.get(), parameter.get()) < 0) return nullptr;
  }
  Ref return_key = Ref::steal(PyUnicode_FromString("return"));
  if (!return_key) return nullptr;
  Ref returns = Ref::borrow(PyDict_GetItemWithError(f->annotations, return_key.get()));
  if (!returns && PyErr_Occurred()) return nullptr;
  Ref signature_type = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
  if (!signature_type) return nullptr;
  return call_with_keywords(signature_type.get(), Ref::steal(PyTuple_Pack(1, parameters.get())),
                            {{"return_annotation", returns.get()}})
      .release();
}

inline PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(Function, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(Function, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyGetSetDef function_getset[] = {
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyTypeObject* make_function_type() {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
      {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
      {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_members, function_members},
      {Py_tp_getset, function_getset},
      {0, nullptr},
  };
  // Immutable: the interpreter's attribute specialisations (3.12 and later) take a method from a class's dict
  // without a lookup per call only when the method's type cannot change.
  constexpr unsigned long immutable =
#if PY_VERSION_HEX >= 0x030A0000
      Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
      0;
#endif
  static PyType_Spec spec = {
      "korvane_function",
      sizeof(Function),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL | immutable,
      slots,
  };
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  // Function objects are made only by the module code that fills them in: the type must not inherit object's
  // constructor, whose empty instances (no name, no vectorcall) would crash on their first use.
  if (type != nullptr) type->tp_new = nullptr;
  return type;
}

// The function type of this extension module, made once: at the first use that succeeds, so that an import that
// failed to make it leaves the next import to try again. Each module has its own (the modules are built with hidden
// visibility, so the dynamic linker never merges this static across them).
inline PyTypeObject* function_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = make_function_type();
  return type;
}

// Frozen texts, here and in wrong_self: the interpreter's own messages for its method descriptors.
[[gnu::cold, gnu::noinline]] inline PyObject* missing_self(const Function* f) {
  PyErr_Format(PyExc_TypeError, "descriptor '%U' of '%.100s' object needs an argument", f->name, f->owner->tp_name);
  return nullptr;
}

[[gnu::cold, gnu::noinline]] inline PyObject* wrong_self(const Function* f, PyObject* self) {
  PyErr_Format(PyExc_TypeError, "descriptor '%U' for '%.100s' objects doesn't apply to a '%.100s' object", f->name,
               f->owner->tp_name, Py_TYPE(self)->tp_name);
  return nullptr;
}

// Converts the bound arguments in parameter order (the first failure ends the call) and runs the body.
template <class Call, class... Kinds, std::size_t... I>
inline PyObject* convert_and_call(const Signature& sig, PyObject* const* bound, Call&& call,
                                  std::index_sequence<I...>) {
  std::tuple<typename Kinds::type...> values;
  if (!(Kinds::convert(bound[I], std::get<I>(values), kind::Param{PyTuple_GET_ITEM(sig.params, I)}) && ...))
    return nullptr;
  return call(std::get<I>(values)...);
}

// Binds and converts the arguments of a call with `nargs` positional arguments at `args`, then runs `call`.
template <class... Kinds, class Call>
inline PyObject* bind_and_call(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               Call&& call) {
  constexpr Py_ssize_t n = sizeof...(Kinds);
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) == 0) kwnames = nullptr;
  if constexpr (n == 0) {
    if (nargs != 0 || kwnames != nullptr) {
      PyObject* unused[1];
      if (!bind_vector(sig, args, nargs, kwnames, unused)) return nullptr;
    }
    return call();
  } else {
    PyObject* bound[n];
    PyObject* const* from = args;
    if (nargs != n || kwnames != nullptr) {
      if (!bind_vector(sig, args, nargs, kwnames, bound)) return nullptr;
      from = bound;
    }
    return convert_and_call<Call, Kinds...>(sig, from, std::forward<Call>(call), std::index_sequence_for<Kinds...>{});
  }
}

}  // namespace detail

// Vectorcall entry of a method of a native class: `Impl(Self*, values...)` returns a new reference or nullptr.
template <auto Impl, class Self, class... Kinds>
PyObject* method_entry(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  auto* f = reinterpret_cast<Function*>(callable);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs < 1) return detail::missing_self(f);
  PyObject* self = args[0];
  if (Py_TYPE(self) != f->owner && !PyType_IsSubtype(Py_TYPE(self), f->owner)) return detail::wrong_self(f, self);
  return detail::bind_and_call<Kinds...>(f->sig, args + 1, nargs - 1, kwnames, [self](auto&... values) {
    return Impl(reinterpret_cast<Self*>(self), values...);
  });
}

// Vectorcall entry of a plain function: `Impl(values...)`.
template <auto Impl, class... Kinds>
PyObject* function_entry(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  auto* f = reinterpret_cast<Function*>(callable);
  return detail::bind_and_call<Kinds...>(f->sig, args, PyVectorcall_NARGS(nargsf), kwnames,
                                         [](auto&... values) { return Impl(values...); });
}

// A default value of a parameter.
struct Value {
  enum Tag { Int, Float, NoneValue, True, False } tag;
  long long i = 0;
  double d = 0.0;
  constexpr Value(int v) : tag(Int), i(v) {}
  constexpr Value(long long v) : tag(Int), i(v) {}
  constexpr Value(double v) : tag(Float), d(v) {}
  constexpr Value(std::nullptr_t) : tag(NoneValue) {}
  static constexpr Value boolean(bool b) { return Value(b ? True : False); }
  PyObject* make() const {
    switch (tag) {
      case Int:
        return PyLong_FromLongLong(i);
      case Float:
        return PyFloat_FromDouble(d);
      case True:
        return new_ref(Py_True);
      case False:
        return new_ref(Py_False);
      case NoneValue:
        break;
    }
    return none();
  }

 private:
  constexpr explicit Value(Tag t) : tag(t) {}
};

// One entry of __annotations__: a parameter name (or "return") and its annotation text.
struct Annotation {
  const char* name;
  const char* value;
};

// What a module declares for one function, in a constexpr table. `params` lists the parameter names (self
// excluded for methods); the last `defaults.size()` of them are optional. In a class's table a function is bound
// under `attribute` (its own name when not given) and under each of `aliases`, all the same object; a static one is
// called in plain mode and wrapped in staticmethod.
struct FunctionDef {
  vectorcallfunc entry;
  const char* name;
  std::initializer_list<const char*> params = {};
  std::initializer_list<Value> defaults = {};
  std::initializer_list<Annotation> annotations = {};
  const char* doc = nullptr;
  const char* qualname = nullptr;  // defaults to "<Class>.<name>" for methods, "<name>" otherwise
  const char* attribute = nullptr;
  std::initializer_list<const char*> aliases = {};
  bool is_static = false;
};

// Fills a Signature from names and defaults (used by functions and native initialisers).
inline bool make_signature(Signature& sig, const char* name, std::initializer_list<const char*> params,
                           std::initializer_list<Value> defaults) {
  sig.name = name;
  sig.nparams = static_cast<Py_ssize_t>(params.size());
  sig.nrequired = sig.nparams - static_cast<Py_ssize_t>(defaults.size());
  Ref names = Ref::steal(PyTuple_New(sig.nparams));
  Ref values = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(defaults.size())));
  if (!names || !values) return false;
  Py_ssize_t i = 0;
  for (const char* p : params) {
    PyObject* s = PyUnicode_InternFromString(p);
    if (s == nullptr) return false;
    PyTuple_SET_ITEM(names.get(), i++, s);
  }
  i = 0;
  for (const Value& v : defaults) {
    PyObject* o = v.make();
    if (o == nullptr) return false;
    PyTuple_SET_ITEM(values.get(), i++, o);
  }
  replace_field(sig.params, names.release());
  replace_field(sig.defaults, values.release());
  return true;
}

// Creates a function object. `owner` is the native class for method mode, nullptr for plain mode.
// `module_name` is the __module__ text; `class_name` (may be nullptr) prefixes the default __qualname__.
inline Ref make_function(const FunctionDef& def, PyTypeObject* owner, const char* module_name, const char* class_name) {
  PyTypeObject* type = detail::function_type();
  if (type == nullptr) return Ref();
  auto* f = PyObject_GC_New(Function, type);
  if (f == nullptr) return Ref();
  f->vectorcall = def.entry;
  f->sig = Signature{};
  f->owner = owner;
  f->name = f->qualname = f->module = f->doc = f->annotations = nullptr;
  Ref self = Ref::steal(reinterpret_cast<PyObject*>(f));
  if (!make_signature(f->sig, def.name, def.params, def.defaults)) return Ref();
  f->name = PyUnicode_InternFromString(def.name);
  if (def.qualname != nullptr)
    f->qualname = PyUnicode_FromString(def.qualname);
  else if (class_name != nullptr)
    f->qualname = PyUnicode_FromFormat("%s.%s", class_name, def.name);
  else
    f->qualname = PyUnicode_FromString(def.name);
  f->module = PyUnicode_FromString(module_name);
  f->doc = def.doc != nullptr ? PyUnicode_FromString(def.doc) : none();
  f->annotations = PyDict_New();
  if (!f->name || !f->qualname || !f->module || !f->doc || !f->annotations) return Ref();
  for (const Annotation& a : def.annotations) {
    Ref value = Ref::steal(PyUnicode_FromString(a.value));
    if (!value || PyDict_SetItemString(f->annotations, a.name, value.get()) < 0) return Ref();
  }
  PyObject_GC_Track(self.get());
  return self;
}

inline bool is_function(PyObject* obj) { return Py_TYPE(obj) == detail::function_type(); }

}  // namespace korvane::frame
