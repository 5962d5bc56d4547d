// AtomicCounter's object and its atomic operations: each one sequentially consistent instruction on the counter's
// 64-bit field, with sums wrapping in two's complement. They touch no host object and so need no GIL.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace korvane::memory::tessin {

struct AtomicCounter {
  PyObject_HEAD
  int64_t value;  // changed only through atomic operations
};

inline std::atomic_ref<int64_t> counter_value(AtomicCounter* c) { return std::atomic_ref<int64_t>(c->value); }

inline int64_t wrapping_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrapping_neg(int64_t a) { return static_cast<int64_t>(0 - static_cast<uint64_t>(a)); }

inline int64_t counter_load(AtomicCounter* c) { return counter_value(c).load(); }
inline void counter_store(AtomicCounter* c, int64_t v) { counter_value(c).exchange(v); }
inline int64_t counter_fetch_and_add(AtomicCounter* c, int64_t delta) { return counter_value(c).fetch_add(delta); }
inline int64_t counter_increment(AtomicCounter* c, int64_t delta) {
  return wrapping_add(counter_fetch_and_add(c, delta), delta);
}
inline int64_t counter_decrement(AtomicCounter* c, int64_t delta) {
  int64_t minus = wrapping_neg(delta);
  return wrapping_add(counter_fetch_and_add(c, minus), minus);
}
inline bool counter_compare_and_swap(AtomicCounter* c, int64_t expected, int64_t desired) {
  return counter_value(c).compare_exchange_strong(expected, desired);
}

}  // namespace korvane::memory::tessin
