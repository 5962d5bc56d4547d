// AtomicCounter's object and its atomic operations: each one sequentially consistent instruction on the counter's
// 64-bit field (memory/tessin/atomics.h says why that order, and what it costs), with sums wrapping in two's
// complement. They touch no host object and so need no GIL.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "memory/tessin/atomics.h"

namespace korvane::memory::tessin {

struct AtomicCounter {
  PyObject_HEAD
  int64_t value;  // changed only through atomic operations once the object is made
};

inline std::atomic_ref<int64_t> counter_value(AtomicCounter* c) { return atomic_field(c->value); }

inline int64_t counter_load(AtomicCounter* c) { return counter_load(c->value); }
inline void counter_store(AtomicCounter* c, int64_t v) { counter_store(c->value, v); }
inline int64_t counter_fetch_and_add(AtomicCounter* c, int64_t delta) { return counter_fetch_and_add(c->value, delta); }
inline int64_t counter_increment(AtomicCounter* c, int64_t delta) { return counter_increment(c->value, delta); }
inline int64_t counter_decrement(AtomicCounter* c, int64_t delta) { return counter_decrement(c->value, delta); }
inline bool counter_compare_and_swap(AtomicCounter* c, int64_t expected, int64_t desired) {
  return counter_compare_and_swap(c->value, expected, desired);
}

}  // namespace korvane::memory::tessin
