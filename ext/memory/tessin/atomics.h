// The atomic operations on plain signed 64-bit fields that tessin's lock-free state is made of: AtomicCounter's
// value, LockFreeStack's count and LockFreeStatistics' native mirrors. No host dependency, so that the C++ tests
// (tests/cpp/) run the very same code under ThreadSanitizer.
//
// Memory order. Every access is sequentially consistent, which is what the counters promise their callers: all their
// operations, on any counters, fall into one total order that every thread agrees on. It is also enough for each use
// here on its own: none of these fields publishes other data (a value read tells nothing about memory written before
// it, so no acquire/release pairing is relied on), and each read-modify-write is atomic whatever its order, so no
// update is lost. A field is written plainly only while its object is being made, before any other thread can reach
// it: the interpreter lock's hand-over (a release by the making thread, an acquire by the next) orders that write
// before every atomic access by another thread. On x86-64 these are a plain load, xchg and lock-prefixed
// instructions; on aarch64 load-acquire (ldar), and LSE atomics (ldaddal, swpal, casal) or exclusive-pair loops.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvane::memory::tessin {

static_assert(std::atomic_ref<int64_t>::is_always_lock_free, "a 64-bit field must have lock-free atomics");
static_assert(alignof(int64_t) >= std::atomic_ref<int64_t>::required_alignment,
              "a 64-bit field must be aligned for atomic access in place");

inline std::atomic_ref<int64_t> atomic_field(int64_t& field) { return std::atomic_ref<int64_t>(field); }

// Two's-complement sums, wrapping at 64 bits as the atomic additions themselves do.
inline int64_t wrapping_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrapping_neg(int64_t a) { return static_cast<int64_t>(0 - static_cast<uint64_t>(a)); }

inline int64_t counter_load(int64_t& field) { return atomic_field(field).load(std::memory_order_seq_cst); }
// An exchange rather than a store: the counters' store is one read-modify-write like every other change.
inline void counter_store(int64_t& field, int64_t v) { atomic_field(field).exchange(v, std::memory_order_seq_cst); }
inline int64_t counter_fetch_and_add(int64_t& field, int64_t delta) {
  return atomic_field(field).fetch_add(delta, std::memory_order_seq_cst);
}
inline int64_t counter_increment(int64_t& field, int64_t delta) {
  return wrapping_add(counter_fetch_and_add(field, delta), delta);
}
inline int64_t counter_decrement(int64_t& field, int64_t delta) {
  int64_t minus = wrapping_neg(delta);
  return wrapping_add(counter_fetch_and_add(field, minus), minus);
}
inline bool counter_compare_and_swap(int64_t& field, int64_t expected, int64_t desired) {
  return atomic_field(field).compare_exchange_strong(expected, desired, std::memory_order_seq_cst);
}

// Raises a 64-bit peak to `candidate`: while the value read is below the candidate, try to swap it in; a failed swap
// hands back the value it found, and the loop compares that. Ends when the peak is at least the candidate or this
// call installed it; never lowers it. Each swap is checked against the value it replaces, so a concurrent raise is
// never overwritten by a lower candidate, whatever the order.
inline void raise_to(std::atomic_ref<int64_t> peak, int64_t candidate) {
  int64_t seen = peak.load(std::memory_order_seq_cst);
  while (seen < candidate && !peak.compare_exchange_strong(seen, candidate, std::memory_order_seq_cst)) {
  }
}

}  // namespace korvane::memory::tessin
