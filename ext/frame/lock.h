// `with`-style lock sections.
//
// A section looks up the lock's __exit__ and then its __enter__, calls __enter__(), runs the body, and calls
// __exit__(None, None, None) on a normal exit (a `return` from inside the body included) or __exit__(type, value,
// traceback) when the body raised; the exception then propagates unless __exit__ returns a true value.
//
// For an object of exactly the interpreter's lock type (what threading.Lock() returns) that protocol is fixed:
// __enter__ is acquire() and __exit__ is release(), and the type cannot be changed from Python. Those sections
// call the type's own C methods directly, without creating bound methods or argument tuples per call.
#pragma once

#include <Python.h>

#include <type_traits>

#include "frame/ref.h"
#include "frame/values.h"

namespace korvane::frame {

namespace detail {

// A call without arguments of one built-in method of the lock type on a lock. Where the method's calling convention
// is one of the plain ones, the call goes straight to its C function (what the descriptor itself would do once it
// has checked the receiver's type, which the caller has); otherwise through the descriptor.
class LockMethod {
 public:
  bool init(PyObject* type, const char* name) {
    Py_CLEAR(no_arguments_);
    replace_field(descriptor_, PyObject_GetAttrString(type, name));
    if (descriptor_ == nullptr) return false;
    call_ = through_descriptor;
    if (Py_TYPE(descriptor_) != &PyMethodDescr_Type) return true;
    def_ = reinterpret_cast<PyMethodDescrObject*>(descriptor_)->d_method;
    switch (def_->ml_flags & ~METH_COEXIST) {
      case METH_NOARGS:
        call_ = no_args;
        break;
      case METH_VARARGS | METH_KEYWORDS:
        no_arguments_ = PyTuple_New(0);
        if (no_arguments_ == nullptr) return false;
        call_ = var_args;
        break;
      case METH_FASTCALL | METH_KEYWORDS:
        call_ = fast_call;
        break;
      default:
        break;
    }
    return true;
  }
  PyObject* operator()(PyObject* lock) const { return call_(*this, lock); }

 private:
  static PyObject* through_descriptor(const LockMethod& m, PyObject* lock) {
    return PyObject_Vectorcall(m.descriptor_, &lock, 1, nullptr);
  }
  static PyObject* no_args(const LockMethod& m, PyObject* lock) { return m.def_->ml_meth(lock, nullptr); }
  static PyObject* var_args(const LockMethod& m, PyObject* lock) {
    return reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)(void)>(m.def_->ml_meth))(
        lock, m.no_arguments_, nullptr);
  }
  static PyObject* fast_call(const LockMethod& m, PyObject* lock) {
    return reinterpret_cast<_PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)(void)>(m.def_->ml_meth))(
        lock, nullptr, 0, nullptr);
  }

  PyObject* descriptor_ = nullptr;    // owned; keeps `def_` alive
  PyObject* no_arguments_ = nullptr;  // owned: the empty argument tuple of a METH_VARARGS method
  PyMethodDef* def_ = nullptr;
  PyObject* (*call_)(const LockMethod&, PyObject*) = nullptr;
};

struct LockType {
  PyTypeObject* type = nullptr;
  LockMethod enter;    // __enter__, which is acquire()
  LockMethod release;  // release()
  LockMethod locked;   // locked()
};

inline LockType lock_type;

}  // namespace detail

// Learns the interpreter's lock type; called once at module execution.
inline bool init_lock_support() {
  detail::LockType& c = detail::lock_type;
  if (c.type != nullptr) return true;
  Ref thread = Ref::steal(PyImport_ImportModule("_thread"));
  if (!thread) return false;
  Ref type = Ref::steal(PyObject_GetAttrString(thread.get(), "LockType"));
  if (!type) return false;
  if (!PyType_Check(type.get())) {
    PyErr_SetString(PyExc_TypeError, "_thread.LockType is not a type");
    return false;
  }
  if (!c.enter.init(type.get(), "__enter__") || !c.release.init(type.get(), "release") ||
      !c.locked.init(type.get(), "locked"))
    return false;
  c.type = reinterpret_cast<PyTypeObject*>(type.release());
  return true;
}

// Whether `lock` is the interpreter's own lock and no thread holds it. A thread marks that lock held only once it
// has it and holds the GIL, and unmarks it before letting go. So while the caller keeps the GIL and runs no host
// code, no other thread can be inside a section of a free lock or enter one: a section that neither releases the
// GIL nor runs host code cannot overlap any other holder's, and may run without taking a free lock. Nothing can tell
// the difference (a thread blocked in acquire() meanwhile gets the lock after that section, as it would have), just
// as nothing can tell a short native step that keeps the GIL from one that lets it go while no other thread exists.
inline bool lock_is_free(PyObject* lock) {
  const detail::LockType& c = detail::lock_type;
  if (Py_TYPE(lock) != c.type) return false;
  Ref held = Ref::steal(c.locked(lock));
  if (!held) {  // locked() has no failure of its own; be safe all the same
    PyErr_Clear();
    return false;
  }
  return held.get() == Py_False;
}

namespace detail {

// The exception now pending, raised while the body's exception (`body`, as take_exception gives it) was being
// handled, gets the body's as its context, as a with statement chains them; an __exit__ that re-raises the very
// exception it was given leaves that exception's context as it was.
inline void raise_in_context(Ref body) {
  Ref raised = take_exception();
  if (body && raised && body.get() != raised.get()) PyException_SetContext(raised.get(), body.release());
  restore_exception(std::move(raised));
}

}  // namespace detail

// References that a lock section is done with, released only after the section: a release may run any code (a
// __del__), which must not find the section's lock held. Declared before the section, filled inside it.
class DeferredRelease {
 public:
  DeferredRelease() = default;
  DeferredRelease(const DeferredRelease&) = delete;
  DeferredRelease& operator=(const DeferredRelease&) = delete;
  ~DeferredRelease() {
    for (int i = 0; i < count_; ++i) Py_DECREF(held_[i]);
    Py_XDECREF(more_);
  }

  // Takes over `obj`, a new reference (nullptr is ignored), until the holder goes away; True, False and None, whose
  // release runs nothing, are released at once. False with MemoryError set when there was no room for it: it is
  // then released at once too.
  bool keep(PyObject* obj) {
    if (obj == nullptr) return true;
    if (obj == Py_True || obj == Py_False || obj == Py_None) {
      Py_DECREF(obj);
      return true;
    }
    if (count_ < kInline) {
      held_[count_++] = obj;
      return true;
    }
    if (more_ == nullptr) more_ = PyList_New(0);
    bool kept = more_ != nullptr && PyList_Append(more_, obj) == 0;
    Py_DECREF(obj);
    return kept;
  }
  // Keeps what `ref` owns.
  bool keep(Ref ref) { return keep(ref.release()); }

 private:
  static constexpr int kInline = 8;
  PyObject* held_[kInline];
  int count_ = 0;
  PyObject* more_ = nullptr;  // a list of the further ones
};

enum class Section { Completed, Suppressed, Failed };

// Runs `body` (returning true on success, false with an exception set) inside a `with lock:` section.
// Completed: the body ran to its end. Suppressed: the body raised and __exit__ swallowed the exception, so the
// caller goes on after the section. Failed: an exception is set.
template <class Body>
Section with_lock(PyObject* lock_field, Body&& body) {
  // The section holds its own reference: the body may replace the field the lock was read from.
  Ref hold = Ref::borrow(lock_field);
  PyObject* lock = hold.get();
  const detail::LockType& c = detail::lock_type;
  if (Py_TYPE(lock) == c.type) {
    Ref entered = Ref::steal(c.enter(lock));
    if (!entered) return Section::Failed;
    bool ok = body();
    Ref raised;
    if (!ok) raised = take_exception();
    Ref released = Ref::steal(c.release(lock));
    if (!ok) {
      if (!released) {
        detail::raise_in_context(std::move(raised));
      } else {
        restore_exception(std::move(raised));
      }
      return Section::Failed;
    }
    return released ? Section::Completed : Section::Failed;
  }

  Ref exit = Ref::steal(PyObject_GetAttrString(lock, "__exit__"));
  if (!exit) return Section::Failed;
  Ref enter = Ref::steal(PyObject_GetAttrString(lock, "__enter__"));
  if (!enter) return Section::Failed;
  Ref entered = Ref::steal(PyObject_CallNoArgs(enter.get()));
  if (!entered) return Section::Failed;
  if (body()) {
    PyObject* args[3] = {Py_None, Py_None, Py_None};
    Ref r = Ref::steal(PyObject_Vectorcall(exit.get(), args, 3, nullptr));
    return r ? Section::Completed : Section::Failed;
  }
  Ref raised = take_exception();
  Ref tb = raised ? Ref::steal(PyException_GetTraceback(raised.get())) : Ref();
  PyObject* args[3] = {raised ? reinterpret_cast<PyObject*>(Py_TYPE(raised.get())) : Py_None,
                       raised ? raised.get() : Py_None, tb ? tb.get() : Py_None};
  Ref r = Ref::steal(PyObject_Vectorcall(exit.get(), args, 3, nullptr));
  int suppress = r ? PyObject_IsTrue(r.get()) : -1;
  if (suppress > 0) return Section::Suppressed;
  if (suppress < 0) {
    detail::raise_in_context(std::move(raised));
    return Section::Failed;
  }
  restore_exception(std::move(raised));
  return Section::Failed;
}

// `with lock: body` for the callers that go on after a suppressed exception as after a completed body. `body`
// returns true on success and false with an exception set, or nothing when it cannot fail. False only when an
// exception is set.
template <class Body>
bool locked(PyObject* lock, Body&& body) {
  return with_lock(lock, [&] {
           if constexpr (std::is_void_v<decltype(body())>) {
             body();
             return true;
           } else {
             return body();
           }
         }) != Section::Failed;
}

}  // namespace korvane::frame
