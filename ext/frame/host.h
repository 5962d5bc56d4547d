// Reaching the host's modules from a module: its attributes read at call time, method calls, imports, the logger
// and threading.Lock().
//
// A module reads a module attribute at the moment it needs it (its globals, then the builtins, then NameError), so
// replacing a module attribute from Python changes what later calls see.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "frame/module.h"
#include "frame/ref.h"

namespace korvane::frame {

namespace detail {

// The names the frame itself looks up, interned with the module's own.
struct HostNames {
  Name logger{"logger"};
  Name threading{"threading"};
  Name Lock{"Lock"};
};
inline HostNames host_names;

// Frozen text.
[[gnu::cold, gnu::noinline]] inline Ref name_error(PyObject* name) {
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return Ref();
}

}  // namespace detail

// Reads a module attribute at the moment it is needed: the module's globals, then the builtins, then NameError.
inline Ref global(PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(module_globals(), name);
  if (v != nullptr) return Ref::borrow(v);
  if (PyErr_Occurred()) return Ref();
  Ref builtin = Ref::steal(PyObject_GetAttr(module_builtins(), name));
  if (builtin || !PyErr_ExceptionMatches(PyExc_AttributeError)) return builtin;
  PyErr_Clear();
  return detail::name_error(name);
}

// `obj.name`. Of an object of exactly the module type, whose type defines no attribute of such a name (the callers
// look up no dunder names), the attribute is the module dict's entry, read without the generic lookup; a name the
// dict lacks takes the generic path, which asks the module's __getattr__ or raises AttributeError.
inline Ref attribute(PyObject* obj, PyObject* name) {
  if (PyModule_CheckExact(obj)) {
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(obj), name);
    if (v != nullptr) return Ref::borrow(v);
    if (PyErr_Occurred()) return Ref();
  }
  return Ref::steal(PyObject_GetAttr(obj, name));
}

// `<module attribute>(args...)`, the attribute read at the moment of the call.
template <class... Args>
Ref call_global(PyObject* name, Args... args) {
  Ref f = global(name);
  if (!f) return Ref();
  PyObject* argv[] = {nullptr, args...};
  return Ref::steal(PyObject_Vectorcall(f.get(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `obj.name(args...)` without making a bound method. `obj` is held for the call, which may drop the attribute or
// container it was read from. The slot in front of the arguments lets a bound callee prepend its self without
// copying.
template <class... Args>
Ref call_method(PyObject* obj, PyObject* name, Args... args) {
  Ref hold = Ref::borrow(obj);
  PyObject* argv[] = {nullptr, obj, args...};
  return Ref::steal(
      PyObject_VectorcallMethod(name, argv + 1, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `<module attribute>.method(args...)`, the attribute read at the moment of the call.
template <class... Args>
Ref call_global_method(PyObject* global_name, PyObject* method, Args... args) {
  Ref target = global(global_name);
  return target ? call_method(target.get(), method, args...) : Ref();
}

// `threading.Lock()`, through the module attribute `threading`. Kept out of line: inlined into every constructor, it
// would make the compiler stop inlining call_global_method into the hot paths that use it too (melquor's time.time()).
[[gnu::noinline]] inline Ref new_lock() {
  const detail::HostNames& n = detail::host_names;
  return call_global_method(n.threading, n.Lock);
}

// `import name` (absolute), bound as the module attribute `as` (the top-level name by default).
inline bool import_module(const char* name, const char* as = nullptr) {
  Ref m = Ref::steal(PyImport_ImportModule(name));
  return m && set_global(as != nullptr ? as : name, m.get());
}

// `from <module> import a, b, ...` with `level` leading dots, binding each name as a module attribute.
inline bool import_from(const char* module, std::initializer_list<const char*> names, int level = 0) {
  Ref mod_name = Ref::steal(PyUnicode_FromString(module));
  Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  if (!mod_name || !fromlist) return false;
  Py_ssize_t i = 0;
  for (const char* n : names) {
    PyObject* s = PyUnicode_InternFromString(n);
    if (s == nullptr) return false;
    PyTuple_SET_ITEM(fromlist.get(), i++, s);
  }
  Ref m =
      Ref::steal(PyImport_ImportModuleLevelObject(mod_name.get(), module_globals(), nullptr, fromlist.get(), level));
  if (!m) return false;
  for (i = 0; i < PyTuple_GET_SIZE(fromlist.get()); ++i) {
    PyObject* n = PyTuple_GET_ITEM(fromlist.get(), i);
    Ref v = Ref::steal(PyObject_GetAttr(m.get(), n));
    if (!v) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
      // Frozen text: the interpreter's own message for a from-import.
      PyErr_Format(PyExc_ImportError, "cannot import name %R from %R", n, mod_name.get());
      return false;
    }
    if (!set_global(n, v.get())) return false;
  }
  return true;
}

// `import logging; logger = logging.getLogger(__name__)`.
inline bool bind_logger() {
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging || !set_global("logging", logging.get())) return false;
  Ref logger = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", module_name()));
  return logger && set_global("logger", logger.get());
}

// Logs one message through the module attribute `logger`: `level` is the logger's method ("info", "warning",
// "debug"), an interned name.
inline bool log(PyObject* level, PyObject* message) {
  return static_cast<bool>(call_global_method(detail::host_names.logger, level, message));
}

inline bool log_text(const char* level, const char* text) {
  Ref method = Ref::steal(PyUnicode_InternFromString(level));
  Ref message = Ref::steal(PyUnicode_FromString(text));
  return method && message && log(method.get(), message.get());
}

}  // namespace korvane::frame
