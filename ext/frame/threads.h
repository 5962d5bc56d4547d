// Releasing the GIL around native work, and when it is worth it.
#pragma once

#include <Python.h>

#include <type_traits>
#include <utility>

namespace korvane::frame {

namespace detail {

// The interpreter the module lives in, learnt when it is executed.
inline PyInterpreterState* home_interpreter = nullptr;

}  // namespace detail

inline void init_threads() { detail::home_interpreter = PyInterpreterState_Get(); }

// Whether the process may have a thread besides the caller, one that may be running Python code or waiting for the
// GIL: another thread state in the module's interpreter, or another interpreter. Read from the interpreters' lists
// with the GIL held. A thread that is being created at this moment may be missed, which is harmless: it cannot wait
// for the GIL before it is on its interpreter's list.
inline bool other_threads_exist() {
  return PyThreadState_Next(PyInterpreterState_ThreadHead(detail::home_interpreter)) != nullptr ||
         PyInterpreterState_Next(PyInterpreterState_Head()) != nullptr;
}

// Runs `work` with the GIL released. `work` must not touch any host object. Giving the GIL up is a release and taking
// it back an acquire (the interpreter's lock is a mutex with a condition variable): whatever the thread wrote before
// is visible to the next holder, and whatever earlier holders wrote is visible to `work`. Native state that other
// threads change while `work` runs is reached only through atomics (tessin's fields, the block tree's links and
// sequence counter).
template <class Work>
auto without_gil(Work&& work) {
  PyThreadState* thread = PyEval_SaveThread();
  if constexpr (std::is_void_v<decltype(work())>) {
    work();
    PyEval_RestoreThread(thread);
  } else {
    auto result = work();
    PyEval_RestoreThread(thread);
    return result;
  }
}

// Runs `work`, which must not touch any host object, letting other threads take the GIL meanwhile. When the caller
// is the only thread of the process, nobody can be waiting for the GIL: `work` then runs with the GIL held, which
// nothing can tell apart, and skips the release and re-acquisition, which cost more than a short `work` itself.
template <class Work>
auto allow_threads(Work&& work) {
  if (!other_threads_exist()) return work();
  return without_gil(std::forward<Work>(work));
}

}  // namespace korvane::frame
