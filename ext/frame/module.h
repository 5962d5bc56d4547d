// Module identity and import: multi-phase initialisation with one module object per process, the frame's record of
// that module object, and what a module binds on itself (functions and classes from their tables).
//
// A module is made once per process: the first import creates its module object and runs its body; a second import
// returns the same module object and runs nothing again. Because of that a module can live in only one interpreter
// of a process. A failed import drops the module object; the next import runs the module body again, which replaces
// what the failed attempt left.
//
// The frame keeps its record of the module (its definition, module object, globals and builtins, and whether its
// body has run) in `detail::module_record`. The module keeps everything it caches for the process in its own
// `State`: interned names (each a `Name` declared there, interned by the import), constant objects (each stored by
// its `make_state()` with `keep`, which releases what a failed attempt left in the slot) and shared objects.
#pragma once

#include <Python.h>

// The build defines KORVANE_PY_DEBUG when the interpreter is a debug build. A module for it must be compiled against
// its debug headers (Py_DEBUG): one compiled against the release headers loads there too, but without the debug
// build's reference bookkeeping and checks, so the build stops here instead.
#if defined(KORVANE_PY_DEBUG) && !defined(Py_DEBUG)
#error \
    "debug interpreter, but Python.h did not define Py_DEBUG: the release pyconfig.h was included instead of the debug one"
#endif

#include <array>
#include <cstddef>
#include <cstdio>
#include <span>
#include <utility>

#include "frame/classes.h"
#include "frame/function.h"
#include "frame/lock.h"
#include "frame/ref.h"
#include "frame/threads.h"

namespace korvane::frame {

// What a module declares about itself.
struct ModuleInfo {
  const char* full_name;   // "korvane.memory.tessin"
  const char* short_name;  // "tessin"
  const char* doc;
  // Makes the constant objects of the module's State (its names are interned already); nullptr for a module without
  // any. Returns false with an exception set on failure.
  bool (*make_state)();
  // Runs the module's statements (imports, classes, functions, logger, ...) on its globals; returns false with an
  // exception set on failure.
  bool (*body)(PyObject* module);
};

// ---------------------------------------------------------------------------------------------------------------
// Interned names
//
// The identifier strings a module uses, interned once per process. A module declares each where it keeps it, in its
// State: one name as a Name, `frame::Name load{"load"};` (a text that is no identifier is given as it is:
// `frame::Name allocation_mode_text{"lock-free C11 atomics"};`), a table of names as Names, `frame::Names<kStatCount>
// stat_names{kStatNames};`, read by index. Either reads as the interned str (a `PyObject*`). Each puts itself on its
// module's list when it is constructed, as the module's shared object is loaded, and the import interns the whole list
// before the module's own steps (make_state, body) run; a name that a failed import interned keeps its string, so a
// retried import uses the same objects. They live in static storage (a module's State) and are never copied or moved,
// since the list holds their addresses; a State that holds them is not copyable either.

namespace detail {

// A run of a module's names: `count` texts, and the interned strings made of them.
struct NameRun {
  PyObject** objects;
  const char* const* texts;
  std::size_t count;
  NameRun* next;
};

// The module's runs, the one constructed last first. Each extension module has its own list, as it has its own
// instance of every inline variable of the frame (the modules are built with hidden visibility, so the dynamic
// linker never merges them across modules).
inline NameRun* module_names = nullptr;

// Interns every name of the module that has no string yet; false with an exception set on failure.
inline bool intern_module_names() {
  for (NameRun* run = module_names; run != nullptr; run = run->next) {
    for (std::size_t i = 0; i < run->count; ++i) {
      if (run->objects[i] != nullptr) continue;
      run->objects[i] = PyUnicode_InternFromString(run->texts[i]);
      if (run->objects[i] == nullptr) return false;
    }
  }
  return true;
}

}  // namespace detail

class Name {
 public:
  explicit Name(const char* text) : text_(text), run_{&object_, &text_, 1, detail::module_names} {
    detail::module_names = &run_;
  }
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;

  operator PyObject*() const { return object_; }  // nullptr until the import interns it
  PyObject* get() const { return object_; }       // the same, where nothing converts (a variadic argument)

 private:
  PyObject* object_ = nullptr;  // never released
  const char* text_;
  detail::NameRun run_;
};

// The names of a table of texts in static storage (a constexpr array), read by index in table order. The strings lie
// side by side, as an array of PyObject* would.
template <std::size_t N>
class Names {
 public:
  explicit Names(const char* const (&texts)[N]) : run_{objects_.data(), texts, N, detail::module_names} {
    detail::module_names = &run_;
  }
  explicit Names(const std::array<const char*, N>& texts)
      : run_{objects_.data(), texts.data(), N, detail::module_names} {
    detail::module_names = &run_;
  }
  Names(const Names&) = delete;
  Names& operator=(const Names&) = delete;

  PyObject* operator[](std::size_t i) const { return objects_[i]; }
  static constexpr std::size_t size() { return N; }
  auto begin() const { return objects_.begin(); }
  auto end() const { return objects_.end(); }

 private:
  std::array<PyObject*, N> objects_{};  // never released
  detail::NameRun run_;
};

// ---------------------------------------------------------------------------------------------------------------
// The module record

namespace detail {

// What the frame keeps of its module: the definition, the module object, its globals and builtins, and how far the
// import went. One per extension module (see module_names).
struct ModuleRecord {
  const ModuleInfo* info = nullptr;
  PyObject* module = nullptr;    // owned
  PyObject* globals = nullptr;   // borrowed from module
  PyObject* builtins = nullptr;  // owned: the builtins module
  bool executed = false;         // the module body ran to its end
  int64_t interpreter_id = -1;   // the interpreter that imported the module first
};

inline ModuleRecord module_record;

inline bool copy_spec_attr(PyObject* spec, PyObject* module, const char* from, const char* to, bool skip_none) {
  Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  if (skip_none && value.get() == Py_None) return true;
  return PyObject_SetAttrString(module, to, value.get()) == 0;
}

inline PyObject* create(PyObject* spec, PyModuleDef*) {
  ModuleRecord& s = module_record;
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (s.interpreter_id == -1) {
    s.interpreter_id = id;
  } else if (s.interpreter_id != id) {
    // Frozen text.
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return nullptr;
  }
  if (s.module != nullptr) return new_ref(s.module);
  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module = Ref::steal(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  if (!copy_spec_attr(spec, module.get(), "loader", "__loader__", false) ||
      !copy_spec_attr(spec, module.get(), "origin", "__file__", false) ||
      !copy_spec_attr(spec, module.get(), "parent", "__package__", false) ||
      !copy_spec_attr(spec, module.get(), "submodule_search_locations", "__path__", true))
    return nullptr;
  s.module = module.new_ref();
  return module.release();
}

// Warns when the interpreter running the module is not the one it was compiled for. Frozen text.
inline bool check_version(const char* full_name) {
  int major = 0, minor = 0;
  if (std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor) != 2) return true;
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                          "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                          PY_MAJOR_VERSION, PY_MINOR_VERSION, full_name, "does not match", major, minor) == 0;
}

inline bool run_exec(PyObject* module) {
  ModuleRecord& s = module_record;
  s.globals = PyModule_GetDict(module);
  if (s.globals == nullptr) return false;
  if (s.builtins == nullptr) {
    s.builtins = PyImport_ImportModule("builtins");
    if (s.builtins == nullptr) return false;
  }
  if (PyDict_SetItemString(s.globals, "__builtins__", s.builtins) < 0) return false;
  if (!check_version(s.info->full_name)) return false;
  PyObject* modules = PyImport_GetModuleDict();
  Ref key = Ref::steal(PyUnicode_FromString(s.info->full_name));
  if (!key) return false;
  int present = PyDict_Contains(modules, key.get());
  if (present < 0 || (present == 0 && PyDict_SetItem(modules, key.get(), module) < 0)) return false;
  init_threads();
  if (!init_lock_support()) return false;
  if (!detail::intern_module_names()) return false;
  if (s.info->make_state != nullptr && !s.info->make_state()) return false;
  if (!s.info->body(module)) return false;
  Ref test = Ref::steal(PyDict_New());
  return test && PyDict_SetItemString(s.globals, "__test__", test.get()) == 0;
}

inline int exec(PyObject* module) {
  ModuleRecord& s = module_record;
  if (s.executed) {
    if (module == s.module) return 0;
    // Frozen text, and "init <module>" below.
    PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                 s.info->short_name);
    return -1;
  }
  if (run_exec(module)) {
    s.executed = true;
    return 0;
  }
  if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "init %s", s.info->full_name);
  // The partly built module is dropped; a later import starts afresh.
  Py_CLEAR(s.module);
  s.globals = nullptr;
  return -1;
}

}  // namespace detail

// The entry point's body: `PyMODINIT_FUNC PyInit_tessin() { return korvane::frame::module_init(kModule); }`.
inline PyObject* module_init(const ModuleInfo& info) {
  static PyModuleDef_Slot slots[] = {
      {Py_mod_create, reinterpret_cast<void*>(detail::create)},
      {Py_mod_exec, reinterpret_cast<void*>(detail::exec)},
#ifdef Py_mod_gil
      // The modules' process-wide state and their native sections rely on the GIL: a free-threaded interpreter
      // turns it back on when it imports one of them.
      {Py_mod_gil, Py_MOD_GIL_USED},
#endif
      {0, nullptr},
  };
  static PyModuleDef def = {
      PyModuleDef_HEAD_INIT, info.full_name, info.doc, 0, nullptr, slots, nullptr, nullptr, nullptr};
  detail::module_record.info = &info;
  return PyModuleDef_Init(&def);
}

inline PyObject* module_globals() { return detail::module_record.globals; }
inline PyObject* module_builtins() { return detail::module_record.builtins; }
inline const char* module_name() { return detail::module_record.info->full_name; }

// ---------------------------------------------------------------------------------------------------------------
// Module state

// Stores a new reference (or nullptr after a failed call) in a state slot, releasing what the slot held; false when
// `value` is nullptr.
inline bool keep(PyObject*& slot, PyObject* value) {
  replace_field(slot, value);
  return value != nullptr;
}
inline bool keep(PyObject*& slot, Ref value) { return keep(slot, value.release()); }

// ---------------------------------------------------------------------------------------------------------------
// Module attributes

// Binds a module attribute.
inline bool set_global(const char* name, PyObject* value) {
  return value != nullptr && PyDict_SetItemString(detail::module_record.globals, name, value) == 0;
}
inline bool set_global(PyObject* name, PyObject* value) {
  return value != nullptr && PyDict_SetItem(detail::module_record.globals, name, value) == 0;
}

// Creates the module-level functions of a table (plain mode) and binds each as a module attribute under its name.
inline bool add_functions(std::span<const FunctionDef> functions) {
  for (const FunctionDef& def : functions) {
    Ref f = make_function(def, nullptr, detail::module_record.info->full_name, nullptr);
    if (!f || !set_global(def.name, f.get())) return false;
  }
  return true;
}

// Binds the module's C API, a versioned table of function pointers that its public header in korvane/include
// describes, as the capsule `_C_API`. `capsule_name` is that attribute's full dotted name, which PyCapsule_Import
// looks up; it must be a string that lives as long as the process (the header's constant).
inline bool export_c_api(const char* capsule_name, const void* table) {
  Ref capsule = Ref::steal(PyCapsule_New(const_cast<void*>(table), capsule_name, nullptr));
  return capsule && set_global("_C_API", capsule.get());
}

// Readies a native class (traits, initialiser, methods; see classes.h) and binds it as a module attribute under its
// short name.
inline bool add_class(PyTypeObject* type, const ClassDef& def) {
  return ready_class(type, def) && set_global(short_class_name(type), reinterpret_cast<PyObject*>(type));
}

}  // namespace korvane::frame
