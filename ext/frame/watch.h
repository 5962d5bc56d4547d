// Knowing that dicts have not changed since a moment, without looking into them.
//
// A module reads its module attributes at the moment it needs them, so that replacing one from Python changes what
// later calls see. A hot path may skip such lookups for as long as none of the dicts they went through has changed
// since a lookup gave the result. Up to 3.11 every change of a dict gives it a new version tag, unique in the
// process (PEP 509); 3.12 and later keep no such tag but tell a dict watcher of every change.
#pragma once

#include <Python.h>

#include <cstdint>

namespace korvane::frame {

#if PY_VERSION_HEX < 0x030C0000

// The dicts last watched, with the version tags they had then.
class DictWatch {
 public:
  // Whether none of the dicts given to the last `watch` has changed since (false before any).
  bool unchanged() const { return armed_ && tag(first_) == first_tag_ && tag(second_) == second_tag_; }
  // Watches two dicts from now on. A dict freed meanwhile cannot pass for unchanged: its successor at the same
  // address has a tag of its own.
  void watch(PyObject* first, PyObject* second) {
    first_ = first;
    second_ = second;
    first_tag_ = tag(first);
    second_tag_ = tag(second);
    armed_ = true;
  }

 private:
  static uint64_t tag(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

  PyObject* first_ = nullptr;
  PyObject* second_ = nullptr;
  uint64_t first_tag_ = 0;
  uint64_t second_tag_ = 0;
  bool armed_ = false;
};

#else

namespace detail {

// This module's dict watcher: its id, or -1 before the first watch, or -2 when the interpreter had none left (every
// watch then stays unarmed, and its users look up every time).
inline int dict_watcher = -1;
// Changes of any dict that this module watches, counted by the watcher (which runs before each change, or when
// such a dict is freed).
inline uint64_t watched_dict_changes = 0;

inline int count_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  ++watched_dict_changes;
  return 0;
}

}  // namespace detail

// Every dict watched by this module, with the count of their changes when it was last watched.
class DictWatch {
 public:
  bool unchanged() const { return armed_ && changes_ == detail::watched_dict_changes; }
  void watch(PyObject* first, PyObject* second) {
    armed_ = false;
    int& id = detail::dict_watcher;
    if (id == -1) {
      id = PyDict_AddWatcher(detail::count_dict_change);
      if (id < 0) {
        PyErr_Clear();
        id = -2;
      }
    }
    if (id < 0) return;
    if (PyDict_Watch(id, first) < 0 || PyDict_Watch(id, second) < 0) {
      PyErr_Clear();
      return;
    }
    changes_ = detail::watched_dict_changes;
    armed_ = true;
  }

 private:
  uint64_t changes_ = 0;
  bool armed_ = false;
};

#endif

}  // namespace korvane::frame
