// Native classes: the traits every class of the package shares.
//
// Instances keep their state in native fields, have no instance dict and no weak references, can be subclassed
// from Python, use the host's identity equality, hash and repr, and refuse pickling and copying. A class whose
// instances hold host objects takes part in cyclic GC over exactly those fields; clearing replaces them with None.
// Construction runs the class's native initialiser (in tp_new) and then the host's default __init__.
//
// A module declares a class as one constexpr ClassDef, with its methods as a constexpr table of FunctionDefs, and
// makes it with frame::add_class (module.h), which readies the type and binds it on the module.
#pragma once

#include <Python.h>

#include <cstring>
#include <initializer_list>
#include <span>
#include <tuple>
#include <utility>

#include "frame/binding.h"
#include "frame/function.h"
#include "frame/kinds.h"
#include "frame/ref.h"

namespace korvane::frame {

// The name under which a native initialiser reports its binding errors, for example "__cinit__() takes at most 1
// positional argument (2 given)". Frozen text: callers of the package match these messages, so they keep the name
// that the initialisers have always had.
inline constexpr const char* kInitialiserName = "__cinit__";

// The parameters of a native initialiser that takes some. `signature` is the initialiser's own (see Initialiser),
// filled in when the class is readied. A class without one (`signature` null) has a native initialiser without
// parameters, which accepts and ignores every argument (construct_ignoring_args).
struct InitDef {
  Signature* signature = nullptr;
  std::initializer_list<const char*> params = {};
  std::initializer_list<Value> defaults = {};
};

struct ClassDef {
  const char* name;  // full dotted name, e.g. "korvane.memory.tessin.AtomicCounter"
  Py_ssize_t basicsize;
  const char* doc = nullptr;
  newfunc new_ = nullptr;
  InitDef init = {};
  destructor dealloc = nullptr;
  traverseproc traverse = nullptr;  // set for classes that hold host objects (enables GC)
  inquiry clear = nullptr;
  PyGetSetDef* getset = nullptr;
  reprfunc repr = nullptr;
  PySequenceMethods* as_sequence = nullptr;
  PyNumberMethods* as_number = nullptr;
  std::span<const FunctionDef> methods = {};
};

// Slot tables holding one slot, for a class whose len() or truth test is native (ClassDef's `as_sequence` and
// `as_number`): `.as_sequence = &frame::LengthSlot<tree_length>::table`.
template <lenfunc Length>
struct LengthSlot {
  static inline PySequenceMethods table = [] {
    PySequenceMethods slots{};
    slots.sq_length = Length;
    return slots;
  }();
};

template <inquiry Truth>
struct TruthSlot {
  static inline PyNumberMethods table = [] {
    PyNumberMethods slots{};
    slots.nb_bool = Truth;
    return slots;
  }();
};

// The module-relative part of a class's dotted name ("AtomicCounter" of "korvane.memory.tessin.AtomicCounter").
inline const char* short_class_name(const PyTypeObject* type) {
  const char* dot = strrchr(type->tp_name, '.');
  return dot != nullptr ? dot + 1 : type->tp_name;
}

inline Ref module_name_of(const PyTypeObject* type) {
  const char* dot = strrchr(type->tp_name, '.');
  return Ref::steal(PyUnicode_FromStringAndSize(type->tp_name, dot != nullptr ? dot - type->tp_name : 0));
}

// Sets an attribute of a ready native class (its dict is otherwise read-only from Python).
inline bool set_class_attr(PyTypeObject* type, const char* name, PyObject* value) {
  int r = PyDict_SetItemString(type->tp_dict, name, value);
  PyType_Modified(type);
  return r == 0;
}

// Creates the functions of a class's method table and binds each under its attribute name and its aliases.
inline bool add_methods(PyTypeObject* type, std::span<const FunctionDef> methods) {
  Ref module = module_name_of(type);
  if (!module) return false;
  const char* module_name = PyUnicode_AsUTF8(module.get());
  if (module_name == nullptr) return false;
  for (const FunctionDef& def : methods) {
    Ref f = make_function(def, def.is_static ? nullptr : type, module_name, short_class_name(type));
    if (f && def.is_static) f = Ref::steal(PyStaticMethod_New(f.get()));
    if (!f || !set_class_attr(type, def.attribute != nullptr ? def.attribute : def.name, f.get())) return false;
    for (const char* alias : def.aliases)
      if (!set_class_attr(type, alias, f.get())) return false;
  }
  return true;
}

namespace detail {

// Frozen text, although nothing here is called __cinit__ (see kInitialiserName).
[[gnu::cold, gnu::noinline]] inline PyObject* refuse_pickle() {
  PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
  return nullptr;
}

inline PyObject* reduce_impl(PyObject*) { return refuse_pickle(); }
inline PyObject* setstate_impl(PyObject*, PyObject*) { return refuse_pickle(); }

// Every native class refuses pickling: __reduce__() and __setstate__(state) raise TypeError.
inline constexpr FunctionDef kPicklingRefusal[] = {
    {.entry = method_entry<reduce_impl, PyObject>, .name = "__reduce__"},
    {.entry = method_entry<setstate_impl, PyObject, kind::Object>, .name = "__setstate__", .params = {"state"}},
};

}  // namespace detail

// The parameter list of a class's constructor as the interpreter writes a text signature: "(initial_value=0)", each
// default the repr of the object the initialiser binds; "(*args, **kwargs)" for an initialiser without parameters.
inline Ref constructor_parameters(const InitDef& init) {
  if (init.signature == nullptr) return Ref::steal(PyUnicode_FromString("(*args, **kwargs)"));
  const Signature& sig = *init.signature;
  Ref parts = Ref::steal(PyList_New(0));
  if (!parts) return Ref();
  for (Py_ssize_t i = 0; i < sig.nparams; ++i) {
    PyObject* name = PyTuple_GET_ITEM(sig.params, i);
    Ref part = i < sig.nrequired
                   ? Ref::hold(name)
                   : Ref::steal(PyUnicode_FromFormat("%U=%R", name, PyTuple_GET_ITEM(sig.defaults, i - sig.nrequired)));
    if (!part || PyList_Append(parts.get(), part.get()) < 0) return Ref();
  }
  Ref separator = Ref::steal(PyUnicode_FromString(", "));
  Ref joined = separator ? Ref::steal(PyUnicode_Join(separator.get(), parts.get())) : Ref();
  return joined ? Ref::steal(PyUnicode_FromFormat("(%U)", joined.get())) : Ref();
}

// The class's docstring headed by its constructor's signature: "AtomicCounter(initial_value=0)\n--\n\n" and then the
// doc. The interpreter reads that head as the type's __text_signature__, from which inspect.signature(), help() and
// stubtest take the constructor's parameters (and a subclass's, unless it defines its own), and leaves it out of
// __doc__. The text lives as long as the type, for the rest of the process; one left by a failed readying is freed.
inline bool set_signed_doc(PyTypeObject* type, const ClassDef& def) {
  Ref parameters = constructor_parameters(def.init);
  if (!parameters) return false;
  const char* dot = strrchr(def.name, '.');
  Ref text = Ref::steal(PyUnicode_FromFormat("%s%U\n--\n\n%s", dot != nullptr ? dot + 1 : def.name, parameters.get(),
                                             def.doc != nullptr ? def.doc : ""));
  Py_ssize_t size;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (utf8 == nullptr) return false;
  auto* doc = static_cast<char*>(PyMem_RawMalloc(static_cast<size_t>(size) + 1));
  if (doc == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  std::memcpy(doc, utf8, static_cast<size_t>(size) + 1);
  PyMem_RawFree(const_cast<char*>(type->tp_doc));
  type->tp_doc = doc;
  return true;
}

// Readies a static type object with the class traits, its initialiser's signature and its methods. The object must
// have been zero-initialised with a PyVarObject head (see `KORVANE_CLASS_OBJECT`). A class readied by an earlier,
// failed import gets fresh functions.
inline bool ready_class(PyTypeObject* type, const ClassDef& def) {
  if (def.init.signature != nullptr &&
      !make_signature(*def.init.signature, kInitialiserName, def.init.params, def.init.defaults))
    return false;
  if (!(type->tp_flags & Py_TPFLAGS_READY)) {
    if (!set_signed_doc(type, def)) return false;
    type->tp_name = def.name;
    type->tp_basicsize = def.basicsize;
    type->tp_itemsize = 0;
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | (def.traverse != nullptr ? Py_TPFLAGS_HAVE_GC : 0);
    type->tp_new = def.new_;
    type->tp_dealloc = def.dealloc;
    type->tp_traverse = def.traverse;
    type->tp_clear = def.clear;
    type->tp_getset = def.getset;
    type->tp_repr = def.repr;
    type->tp_as_sequence = def.as_sequence;
    type->tp_as_number = def.as_number;
    if (PyType_Ready(type) < 0) return false;
  }
  return add_methods(type, def.methods) && add_methods(type, detail::kPicklingRefusal);
}

// Object fields of a class that holds host objects, for its GC hooks and its destructor.
template <class T, PyObject* T::*... Fields>
struct ObjectFields {
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    T* obj = reinterpret_cast<T*>(self);
    for (PyObject* field : {obj->*Fields...}) Py_VISIT(field);
    return 0;
  }
  // GC clearing replaces each field with None.
  static int clear(PyObject* self) {
    T* obj = reinterpret_cast<T*>(self);
    (replace_field(obj->*Fields, none()), ...);
    return 0;
  }
  static void release(T* obj) { (clear_one(obj->*Fields), ...); }
  static void clear_one(PyObject*& field) { Py_CLEAR(field); }
};

// The destructor of a GC class: untrack, run `finish` (native memory), release the object fields, free.
//
// Releasing what an instance holds may free an object that holds the next one, and so on: a chain of instances
// would take one level of C stack per link. The interpreter's trashcan bounds that depth: past a fixed nesting it
// defers the destructor (the untracked instance goes on a list) and runs it once the stack has unwound. For an
// instance of a Python subclass the subclass's destructor has already entered the trashcan, so this one runs
// directly. From 3.14 on the interpreter does this for every GC object itself and the macros are empty.
template <class T, class Fields, void (*Finish)(T*) = nullptr>
void gc_dealloc(PyObject* self) {
  [[maybe_unused]] constexpr destructor this_dealloc = gc_dealloc<T, Fields, Finish>;
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, this_dealloc)
  if constexpr (Finish != nullptr) Finish(reinterpret_cast<T*>(self));
  Fields::release(reinterpret_cast<T*>(self));
  Py_TYPE(self)->tp_free(self);
  Py_TRASHCAN_END
}

// The destructor of a class without object fields.
template <class T, void (*Finish)(T*) = nullptr>
void plain_dealloc(PyObject* self) {
  if constexpr (Finish != nullptr) Finish(reinterpret_cast<T*>(self));
  Py_TYPE(self)->tp_free(self);
}

// A native initialiser with parameters: binds the constructor arguments like a method (messages under
// kInitialiserName), converts them, allocates the instance and runs `Init(T*, values...)`, which returns false with
// an exception set on failure. The class's ClassDef names `&signature` and the parameters in its `init`.
template <class T, auto Init, class... Kinds>
struct Initialiser {
  static inline Signature signature;

  static PyObject* new_(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    constexpr Py_ssize_t n = sizeof...(Kinds);
    PyObject* bound[n > 0 ? n : 1];
    if (!bind_tuple(signature, args, kwds, bound)) return nullptr;
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> PyObject* {
      std::tuple<typename Kinds::type...> values;
      if (!(Kinds::convert(bound[I], std::get<I>(values), kind::Param{PyTuple_GET_ITEM(signature.params, I)}) && ...))
        return nullptr;
      Ref self = Ref::steal(type->tp_alloc(type, 0));
      if (!self) return nullptr;
      if (!Init(reinterpret_cast<T*>(self.get()), std::get<I>(values)...)) return nullptr;
      return self.release();
    }(std::index_sequence_for<Kinds...>{});
  }
};

// A native initialiser without parameters: every constructor argument is accepted and ignored.
template <class T, bool (*Init)(T*)>
PyObject* construct_ignoring_args(PyTypeObject* type, PyObject*, PyObject*) {
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self || !Init(reinterpret_cast<T*>(self.get()))) return nullptr;
  return self.release();
}

// Public object attribute: reads return the stored object (None when empty), assignment stores any object,
// deletion stores None.
template <class T, PyObject* T::* Field>
struct ObjectAttribute {
  static PyObject* get(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<T*>(self)->*Field;
    return new_ref(v != nullptr ? v : Py_None);
  }
  static int set(PyObject* self, PyObject* value, void*) {
    replace_field(reinterpret_cast<T*>(self)->*Field, new_ref(value != nullptr ? value : Py_None));
    return 0;
  }
};

// The getset entry of an ObjectAttribute.
template <class T, PyObject* T::* Field>
constexpr PyGetSetDef object_attribute(const char* name, const char* doc = nullptr) {
  using Attribute = ObjectAttribute<T, Field>;
  return {name, Attribute::get, Attribute::set, doc, nullptr};
}

// Typed property over a native field: reads convert to a host value, assignment converts with the kind (a failing
// conversion leaves the field unchanged), deletion raises NotImplementedError("__del__").
template <class T, class Kind, typename Kind::type T::* Field>
struct TypedProperty {
  static PyObject* get(PyObject* self, void*) { return Kind::to_python(reinterpret_cast<T*>(self)->*Field); }
  static int set(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) {
      PyErr_SetString(PyExc_NotImplementedError, "__del__");  // Frozen text, odd as it is
      return -1;
    }
    typename Kind::type v;
    if (!Kind::convert(value, v, kind::Param{nullptr, "value"})) return -1;
    reinterpret_cast<T*>(self)->*Field = v;
    return 0;
  }
};

// The getset entry of a TypedProperty.
template <class T, class Kind, typename Kind::type T::* Field>
constexpr PyGetSetDef typed_property(const char* name, const char* doc = nullptr) {
  using Property = TypedProperty<T, Kind, Field>;
  return {name, Property::get, Property::set, doc, nullptr};
}

namespace detail {

// The lookup of find_override for an instance of a subclass: the attribute `name` on the instance, compared with the
// native function in the native class's dict under `name`.

[[gnu::noinline]] inline bool find_subclass_override(PyObject* self, PyTypeObject* native_type, PyObject* name,
                                                     Ref& out) {
  Ref attr = Ref::steal(PyObject_GetAttr(self, name));
  if (!attr) return false;
  PyObject* native_function = PyDict_GetItemWithError(native_type->tp_dict, name);
  if (native_function == nullptr && PyErr_Occurred()) return false;
  Ref unwrapped;  // a static method is read as the function it holds
  if (native_function != nullptr && Py_TYPE(native_function) == &PyStaticMethod_Type) {
    unwrapped = Ref::steal(
        Py_TYPE(native_function)->tp_descr_get(native_function, nullptr, reinterpret_cast<PyObject*>(native_type)));
    if (!unwrapped) return false;
    native_function = unwrapped.get();
  }
  if ((PyMethod_Check(attr.get()) && PyMethod_GET_FUNCTION(attr.get()) == native_function &&
       PyMethod_GET_SELF(attr.get()) == self) ||
      attr.get() == native_function)
    return true;
  out = std::move(attr);
  return true;
}

}  // namespace detail

// Overridable methods. The class's own internal call of an overridable method goes to a Python subclass's override
// when there is one; for an instance of exactly the native class it runs the native code directly. `find_override`
// returns true with `out` empty when the native function applies, true with `out` holding the bound override to
// call, or false with an exception set.
inline bool find_override(PyObject* self, PyTypeObject* native_type, PyObject* name, Ref& out) {
  return Py_TYPE(self) == native_type || detail::find_subclass_override(self, native_type, name, out);
}

}  // namespace korvane::frame

// Defines a zero-initialised static type object with a valid object head, readied later with `ready_class`; used as
// a declaration, with its semicolon: `KORVANE_CLASS_OBJECT(Tree_Type);`. (The static_assert takes the semicolon.)
#define KORVANE_CLASS_OBJECT(var)                                                                    \
  _Pragma("GCC diagnostic push")                                                                     \
      _Pragma("GCC diagnostic ignored \"-Wmissing-field-initializers\"") static PyTypeObject var = { \
          PyVarObject_HEAD_INIT(nullptr, 0)};                                                        \
  _Pragma("GCC diagnostic pop") static_assert(true, "")
