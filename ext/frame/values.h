// Building host values, and the interpreter's own behaviour for the few statements the modules reproduce
// (`a, b = obj`, `len(None)`, `format(x, ".1f")`).
#pragma once

#include <Python.h>

#include <initializer_list>
#include <utility>

#include "frame/ref.h"

namespace korvane::frame {

// A tuple that steals the given new references; on failure (one of them null, or no memory) all are released.
inline Ref tuple_of(std::initializer_list<PyObject*> items) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  bool ok = static_cast<bool>(t);
  Py_ssize_t i = 0;
  for (PyObject* item : items) {
    ok = ok && item != nullptr;
    if (ok)
      PyTuple_SET_ITEM(t.get(), i++, item);
    else
      Py_XDECREF(item);
  }
  return ok ? std::move(t) : Ref();
}

// A tuple of the given objects, each taken as a new reference (PyTuple_Pack for a list of objects written in place,
// Names among them).
inline Ref pack(std::initializer_list<PyObject*> items) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!t) return Ref();
  Py_ssize_t i = 0;
  for (PyObject* item : items) PyTuple_SET_ITEM(t.get(), i++, new_ref(item));
  return t;
}

// `dict[key] = value` for a value just computed: a null `value` (a failed call) propagates its error. Used where each
// value runs Python code and what was stored before a failure stays.
inline bool set_item(PyObject* dict, PyObject* key, PyObject* value) {
  return value != nullptr && PyDict_SetItem(dict, key, value) == 0;
}

// One entry for `set_items`: a key and the new value it gets (nullptr after a failed call).
struct Item {
  PyObject* key;
  Ref value;
};

// Sets each key of `dict` to its value, in order; false with an exception set when a value is missing or setting
// fails. The values are made before the first is set, so each must be cheap and unable to run Python code.
inline bool set_items(PyObject* dict, std::initializer_list<Item> items) {
  for (const Item& item : items)
    if (!set_item(dict, item.key, item.value.get())) return false;
  return true;
}

// `len(None)`. Frozen text: the interpreter's own.
[[gnu::cold, gnu::noinline]] inline PyObject* none_has_no_len() {
  PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
  return nullptr;
}

// "Expected <type>, got <type of obj>" TypeError (frozen texts, as check_result's); `obj` stays the caller's.
[[gnu::cold, gnu::noinline]] inline PyObject* expected_type_error(const char* expected, PyObject* obj,
                                                                  const char* format = "Expected %.200s, got %.200s") {
  PyErr_Format(PyExc_TypeError, format, expected, Py_TYPE(obj)->tp_name);
  return nullptr;
}

// Takes the pending exception: returns its normalised value and clears the error indicator.
inline Ref take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
#endif
}

// Raises `exception` (a normalised exception object, as take_exception gives) again, with its traceback.
inline void restore_exception(Ref exception) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  PyObject* value = exception.release();
  if (value == nullptr) return;
  PyErr_Restore(new_ref(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
#endif
}

// Frozen texts, down to unpack_two: the interpreter's own messages for `a, b = obj`.

namespace detail {

[[gnu::cold, gnu::noinline]] inline bool not_enough_values(Py_ssize_t got) {
  PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", got);
  return false;
}

// Since 3.14 the interpreter also says how many values an exact tuple, list or dict holds; other iterables are not
// counted.
[[gnu::cold, gnu::noinline]] inline bool too_many_values([[maybe_unused]] PyObject* obj) {
#if PY_VERSION_HEX >= 0x030E0000
  Py_ssize_t size = 0;
  if (PyTuple_CheckExact(obj))
    size = PyTuple_GET_SIZE(obj);
  else if (PyList_CheckExact(obj))
    size = PyList_GET_SIZE(obj);
  else if (PyDict_CheckExact(obj))
    size = PyDict_GET_SIZE(obj);
  if (size > 2) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", size);
    return false;
  }
#endif
  PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
  return false;
}

[[gnu::noinline]] inline bool unpack_iterable(PyObject* obj, Ref& first, Ref& second) {
  Ref it = Ref::steal(PyObject_GetIter(obj));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj)->tp_iter == nullptr && !PySequence_Check(obj))
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
    return false;
  }
  first = Ref::steal(PyIter_Next(it.get()));
  if (!first) return PyErr_Occurred() ? false : not_enough_values(0);
  second = Ref::steal(PyIter_Next(it.get()));
  if (!second) return PyErr_Occurred() ? false : not_enough_values(1);
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra) return too_many_values(obj);
  return !PyErr_Occurred();
}

}  // namespace detail

// `first, second = obj`, with the interpreter's messages. Exact tuples and lists are read directly; both items are
// held by the caller afterwards, since converting them may run Python code that changes a list.
inline bool unpack_two(PyObject* obj, Ref& first, Ref& second) {
  Py_ssize_t size;
  PyObject* const* items;
  if (PyTuple_CheckExact(obj)) {
    size = PyTuple_GET_SIZE(obj);
    items = &PyTuple_GET_ITEM(obj, 0);
  } else if (PyList_CheckExact(obj)) {
    size = PyList_GET_SIZE(obj);
    items = PySequence_Fast_ITEMS(obj);
  } else {
    return detail::unpack_iterable(obj, first, second);
  }
  if (size != 2) return size < 2 ? detail::not_enough_values(size) : detail::too_many_values(obj);
  first = Ref::borrow(items[0]);
  second = Ref::borrow(items[1]);
  return true;
}

// `format(value, ".1f") + "%"`.
inline PyObject* percent_text(double value) {
  char* digits = PyOS_double_to_string(value, 'f', 1, 0, nullptr);
  if (digits == nullptr) return PyErr_NoMemory();
  PyObject* text = PyUnicode_FromFormat("%s%%", digits);
  PyMem_Free(digits);
  return text;
}

}  // namespace korvane::frame
