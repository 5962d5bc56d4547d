// Tests of tessin's lock-free 64-bit fields (memory/tessin/atomics.h): the counter's operations and their wrapping,
// and threads sharing a counter, a peak, the statistics mirrors (recorded and reset with the GIL released, as
// py_record_allocation, py_record_deallocation and reset do) and a stack's count read without the stack's lock.
// Under ThreadSanitizer a plain access racing with any of them is reported and fails the run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "memory/tessin/atomics.h"

using namespace korvane::memory::tessin;

namespace {

// ---- a minimal check harness

int g_failed_checks = 0;

#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      ++g_failed_checks;                                                            \
      std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                               \
  } while (0)

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int kThreads = 4;

// Runs body(t) on kThreads threads at once, t = 0..kThreads-1, and waits for them.
template <class Body>
void on_threads(Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (std::thread& th : threads) th.join();
}

void test_operations() {
  int64_t c = 5;
  CHECK(counter_increment(c, 1) == 6);
  CHECK(counter_increment(c, 10) == 16);
  CHECK(counter_decrement(c, 1) == 15);
  CHECK(counter_fetch_and_add(c, 5) == 15 && counter_load(c) == 20);
  CHECK(counter_compare_and_swap(c, 20, 1) && counter_load(c) == 1);
  CHECK(!counter_compare_and_swap(c, 20, 2) && counter_load(c) == 1);
  CHECK(counter_increment(c, -3) == -2);
  counter_store(c, kMax);
  CHECK(counter_increment(c, 1) == kMin);
  CHECK(counter_decrement(c, 1) == kMax);
  counter_store(c, 0);
  CHECK(counter_decrement(c, kMin) == kMin);  // 0 - kMin wraps to kMin
  int64_t peak = 3;
  raise_to(atomic_field(peak), 2);
  CHECK(peak == 3);
  raise_to(atomic_field(peak), 7);
  CHECK(peak == 7);
  raise_to(atomic_field(peak), kMin);
  CHECK(peak == 7);
}

// Every kind of change at once, with a reader: nothing is lost, and each thread's compare-and-swap loop sees the
// value another thread left.
void test_shared_counter() {
  constexpr int kRounds = 20000;
  int64_t c = 1000;
  bool stop = false;
  // Every round adds 1 before it takes anything away, and 2 in all: no thread can see the counter below its start.
  std::thread reader([&] {
    while (!std::atomic_ref<bool>(stop).load()) CHECK(counter_load(c) >= 1000);
  });
  on_threads([&](int) {
    for (int i = 0; i < kRounds; ++i) {
      counter_increment(c, 3);
      counter_decrement(c, 1);
      counter_fetch_and_add(c, -1);
      int64_t seen = counter_load(c);
      while (!counter_compare_and_swap(c, seen, seen + 2)) seen = counter_load(c);
    }
  });
  std::atomic_ref<bool>(stop).store(true);
  reader.join();
  CHECK(counter_load(c) == 1000 + int64_t{kThreads} * kRounds * 3);
}

// Threads raise one peak with interleaved candidates while each watches it: it never goes down, and ends at the
// highest candidate.
void test_shared_peak() {
  constexpr int kRounds = 20000;
  int64_t peak = 0;
  on_threads([&](int t) {
    int64_t last = 0;
    for (int i = 0; i < kRounds; ++i) {
      raise_to(atomic_field(peak), int64_t{i} * kThreads + t - (i % 7) * 11);
      int64_t now = counter_load(peak);
      CHECK(now >= last);
      last = now;
    }
  });
  CHECK(counter_load(peak) == int64_t{kRounds - 1} * kThreads + (kThreads - 1) - ((kRounds - 1) % 7) * 11);
}

// The statistics mirrors, changed the way tessin's py_record_allocation and py_record_deallocation change them.
enum Stat : int {
  kTotalAllocations,
  kTotalDeallocations,
  kCurrentAllocations,
  kBytesAllocated,
  kPeakAllocations,
  kPeakBytes,
  kBucketed,
  kFallback,
  kPadding,
  kAllocationTime,
  kDeallocationTime,
  kStatCount
};

struct Mirrors {
  int64_t v[kStatCount] = {};
  int64_t& operator[](Stat s) { return v[s]; }
};

void record_allocation(Mirrors& m, int64_t size, bool bucketed, int64_t padding, int64_t time_ns) {
  counter_fetch_and_add(m[kTotalAllocations], 1);
  int64_t live = counter_fetch_and_add(m[kCurrentAllocations], 1);
  int64_t bytes = counter_fetch_and_add(m[kBytesAllocated], size);
  counter_fetch_and_add(m[bucketed ? kBucketed : kFallback], 1);
  if (padding > 0) counter_fetch_and_add(m[kPadding], padding);
  if (time_ns > 0) counter_fetch_and_add(m[kAllocationTime], time_ns);
  raise_to(atomic_field(m[kPeakAllocations]), wrapping_add(live, 1));
  raise_to(atomic_field(m[kPeakBytes]), wrapping_add(bytes, size));
}

void record_deallocation(Mirrors& m, int64_t size, int64_t time_ns) {
  counter_fetch_and_add(m[kTotalDeallocations], 1);
  counter_fetch_and_add(m[kCurrentAllocations], -1);
  counter_fetch_and_add(m[kBytesAllocated], wrapping_neg(size));
  if (time_ns > 0) counter_fetch_and_add(m[kDeallocationTime], time_ns);
}

void reset(Mirrors& m) {
  for (int64_t& field : m.v) counter_store(field, 0);
}

void test_statistics_mirrors() {
  constexpr int kRounds = 5000;
  Mirrors m;
  on_threads([&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      record_allocation(m, 64 + t, i % 3 != 0, i % 2, 100);
      if (i % 2 == 1) record_deallocation(m, 64 + t, 50);
    }
  });
  const int64_t n = int64_t{kThreads} * kRounds;
  CHECK(m[kTotalAllocations] == n);
  CHECK(m[kTotalDeallocations] == n / 2);
  CHECK(m[kCurrentAllocations] == n / 2);
  int64_t live_bytes = 0;
  for (int t = 0; t < kThreads; ++t) live_bytes += int64_t{kRounds / 2} * (64 + t);
  CHECK(m[kBytesAllocated] == live_bytes);
  CHECK(m[kBucketed] + m[kFallback] == n);
  CHECK(m[kPadding] == n / 2);
  CHECK(m[kAllocationTime] == n * 100 && m[kDeallocationTime] == n / 2 * 50);
  // A peak is at least the final level and at most the level with nothing ever given back.
  CHECK(m[kPeakAllocations] >= n / 2 && m[kPeakAllocations] <= n);
  CHECK(m[kPeakBytes] >= live_bytes && m[kPeakBytes] <= 2 * live_bytes);

  // Resets racing with recording: what survives is unspecified, but every access is atomic.
  std::thread resetter([&] {
    for (int i = 0; i < 200; ++i) {
      reset(m);
      std::this_thread::yield();
    }
  });
  on_threads([&](int t) {
    for (int i = 0; i < 2000; ++i) record_allocation(m, t, true, 0, 0);
  });
  resetter.join();
  reset(m);
  for (int64_t& field : m.v) CHECK(counter_load(field) == 0);
}

// A stack whose links the lock orders and whose count is read without it, as LockFreeStack.size() reads it: the count
// read never leaves [0, most nodes ever linked], and ends equal to the nodes linked.
void test_stack_count() {
  constexpr int kRounds = 10000;
  struct Node {
    Node* next;
  };
  std::mutex lock;
  Node* head = nullptr;
  int64_t size = 0;
  bool stop = false;
  std::thread reader([&] {
    while (!std::atomic_ref<bool>(stop).load()) {
      int64_t n = counter_load(size);
      CHECK(n >= 0 && n <= int64_t{kThreads} * kRounds);
    }
  });
  on_threads([&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      Node* node = new Node{nullptr};
      {
        std::lock_guard<std::mutex> hold(lock);
        node->next = head;
        head = node;
        counter_fetch_and_add(size, 1);
      }
      if ((i + t) % 2 == 0) {
        Node* popped = nullptr;
        {
          std::lock_guard<std::mutex> hold(lock);
          popped = head;
          if (popped != nullptr) {
            head = popped->next;
            counter_fetch_and_add(size, -1);
          }
        }
        delete popped;
      }
    }
  });
  std::atomic_ref<bool>(stop).store(true);
  reader.join();
  int64_t linked = 0;
  while (head != nullptr) {
    Node* next = head->next;
    delete head;
    head = next;
    ++linked;
  }
  CHECK(counter_load(size) == linked);
  CHECK(linked == int64_t{kThreads} * kRounds / 2);
}

}  // namespace

int main() {
  struct Case {
    const char* name;
    void (*run)();
  };
  const Case cases[] = {
      {"operations", test_operations},   {"shared_counter", test_shared_counter},
      {"shared_peak", test_shared_peak}, {"statistics_mirrors", test_statistics_mirrors},
      {"stack_count", test_stack_count},
  };
  int passed = 0, failed = 0;
  for (const Case& c : cases) {
    int before = g_failed_checks;
    c.run();
    bool ok = g_failed_checks == before;
    std::printf("%s %s\n", ok ? "PASS" : "FAIL", c.name);
    (ok ? passed : failed)++;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
