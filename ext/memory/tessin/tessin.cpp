// korvane.memory.tessin: the package's synchronisation primitives.
//
// AtomicCounter is a signed 64-bit counter that any number of threads may read and change without a lock: every
// operation is one sequentially consistent atomic instruction, run with the GIL released around it when other
// threads exist. AtomicPointer is a versioned slot for one object; LockFreeStack a stack of native nodes with an
// atomic size; LockFreeStatistics keeps allocation statistics in public AtomicCounter attributes and native mirrors;
// PerformanceTimer reads time.perf_counter_ns(); AtomicCounterWrapper is a plain Python class around a counter.
// Native code reaches the counter's operations through the C API of korvane/tessin.h.
#include "korvane/tessin.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <utility>

#include "frame/frame.h"
#include "memory/tessin/counter.h"

namespace korvane::memory::tessin {
namespace {

namespace kind = frame::kind;

constexpr const char* kModuleName = "korvane.memory.tessin";

// ---------------------------------------------------------------------------------------------------------------
// Module state

// LockFreeStatistics' twelve statistics, in field order. Each is a public attribute that holds a counter (an
// AtomicCounter after construction) and a native mirror; most are keys of get_snapshot's dict, which also derives
// figures from them, each placed right after the statistic in this table that it follows in the dict.
enum Stat : int {
  kTotalAllocations,
  kTotalDeallocations,
  kCurrentAllocations,
  kBytesAllocated,
  kBytesReserved,
  kPeakAllocations,
  kPeakBytes,
  kBucketedAllocations,
  kFallbackAllocations,
  kAlignmentPaddingBytes,
  kTotalAllocationTime,
  kTotalDeallocationTime,
  kStatCount
};

// The figures get_snapshot derives from the statistics.
enum class Derived { kBucketedRatio, kAverageAllocationTime, kAverageDeallocationTime, kNone };

struct Statistic {
  const char* name;  // the attribute, and the snapshot key
  const char* doc;   // the attribute's docstring
  bool in_snapshot;
  Derived then;  // the derived figure that follows in the snapshot
};

constexpr Statistic kStatistics[kStatCount] = {
    {"total_allocations", "Allocation events.", true, Derived::kNone},
    {"total_deallocations", "Deallocation events.", true, Derived::kNone},
    {"current_allocations", "Allocations minus deallocations.", true, Derived::kNone},
    {"bytes_allocated", "Bytes of live allocations.", true, Derived::kNone},
    {"bytes_reserved", "Reserved bytes.", true, Derived::kNone},
    {"peak_allocations", "Highest live allocation count seen.", true, Derived::kNone},
    {"peak_bytes_allocated", "Highest live byte count seen.", true, Derived::kNone},
    {"bucketed_allocations", "Allocations served by a bucketed pool.", true, Derived::kNone},
    {"fallback_allocations", "Allocations served by the fallback path.", true, Derived::kBucketedRatio},
    {"alignment_padding_bytes", "Padding bytes spent on alignment.", true, Derived::kNone},
    {"total_allocation_time_ns", "Summed allocation time, nanoseconds.", false, Derived::kAverageAllocationTime},
    {"total_deallocation_time_ns", "Summed deallocation time, nanoseconds.", false, Derived::kAverageDeallocationTime},
};

// The statistics' names, by Stat.
constexpr auto kStatNames = [] {
  std::array<const char*, kStatCount> names{};
  for (int i = 0; i < kStatCount; ++i) names[i] = kStatistics[i].name;
  return names;
}();

// The derived figures' snapshot keys, by Derived.
constexpr const char* kDerivedNames[] = {"bucketed_allocation_ratio", "average_allocation_time_ns",
                                         "average_deallocation_time_ns"};
static_assert(std::size(kDerivedNames) == static_cast<std::size_t>(Derived::kNone));

struct State {
  // Counter methods, called on objects that are not exactly AtomicCounter.
  frame::Name load{"load"};
  frame::Name store{"store"};
  frame::Name increment{"increment"};
  frame::Name decrement{"decrement"};
  frame::Name compare_and_swap{"compare_and_swap"};
  // The aliases AtomicCounterWrapper calls.
  frame::Name py_load{"py_load"};
  frame::Name py_store{"py_store"};
  frame::Name py_increment{"py_increment"};
  frame::Name py_decrement{"py_decrement"};
  frame::Name py_compare_and_swap{"py_compare_and_swap"};
  frame::Name py_fetch_and_add{"py_fetch_and_add"};
  frame::Name _counter{"_counter"};
  frame::Name _update_peaks{"_update_peaks"};
  frame::Name elapsed_ns{"elapsed_ns"};
  frame::Name time{"time"};
  frame::Name perf_counter_ns{"perf_counter_ns"};
  // get_snapshot's keys: the statistics' (by Stat), the derived figures' (by Derived), the mode, and its value.
  frame::Names<kStatCount> stat_names{kStatNames};
  frame::Names<std::size(kDerivedNames)> derived_names{kDerivedNames};
  frame::Name allocation_mode{"allocation_mode"};
  // Frozen text, although the atomics are C++'s, and a public counter may hold any object.
  frame::Name allocation_mode_text{"lock-free C11 atomics"};
  // The snapshot's keys in order, every value None but the fixed allocation mode; get_snapshot fills a copy.
  PyObject* snapshot_template;
};
State state;

// ---------------------------------------------------------------------------------------------------------------
// Helpers

// Drops a call's result; false when the call failed.
bool discard(Ref result) { return static_cast<bool>(result); }
bool discard(PyObject* result) { return discard(Ref::steal(result)); }

// `value > 0` for a host int.
bool is_positive(PyObject* value) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  return overflow > 0 || (overflow == 0 && v > 0);
}

// ---------------------------------------------------------------------------------------------------------------
// AtomicCounter

KORVANE_CLASS_OBJECT(AtomicCounter_Type);

bool counter_init(AtomicCounter* self, int64_t initial_value) {
  self->value = initial_value;  // plain: no other thread can reach the object yet (memory/tessin/atomics.h)
  return true;
}

using CounterInit = frame::Initialiser<AtomicCounter, counter_init, kind::I64>;

// The methods (each also bound under its py_ alias): arguments are converted first, the atomic instruction runs
// letting other threads take the GIL, and the result object is made after.
PyObject* counter_load_method(AtomicCounter* self) {
  return PyLong_FromLongLong(frame::allow_threads([self] { return counter_load(self); }));
}

PyObject* counter_store_method(AtomicCounter* self, int64_t value) {
  frame::allow_threads([self, value] { counter_store(self, value); });
  return none();
}

PyObject* counter_increment_method(AtomicCounter* self, int64_t delta) {
  return PyLong_FromLongLong(frame::allow_threads([self, delta] { return counter_increment(self, delta); }));
}

PyObject* counter_decrement_method(AtomicCounter* self, int64_t delta) {
  return PyLong_FromLongLong(frame::allow_threads([self, delta] { return counter_decrement(self, delta); }));
}

PyObject* counter_compare_and_swap_method(AtomicCounter* self, int64_t expected, int64_t new_value) {
  return py_bool(frame::allow_threads([=] { return counter_compare_and_swap(self, expected, new_value); }));
}

PyObject* counter_fetch_and_add_method(AtomicCounter* self, int64_t delta) {
  return PyLong_FromLongLong(frame::allow_threads([self, delta] { return counter_fetch_and_add(self, delta); }));
}

using frame::method_entry;

// Frozen texts: the docstrings.
constexpr frame::FunctionDef kCounterMethods[] = {
    {.entry = method_entry<counter_load_method, AtomicCounter>,
     .name = "load",
     .annotations = {{"return", "int"}},
     .doc = "Atomically load value.",
     .aliases = {"py_load"}},
    {.entry = method_entry<counter_store_method, AtomicCounter, kind::I64>,
     .name = "store",
     .params = {"value"},
     .doc = "Atomically store value.",
     .aliases = {"py_store"}},
    {.entry = method_entry<counter_increment_method, AtomicCounter, kind::I64>,
     .name = "increment",
     .params = {"delta"},
     .defaults = {1},
     .annotations = {{"return", "int"}},
     .doc = "Atomically increment and return new value.",
     .aliases = {"py_increment"}},
    {.entry = method_entry<counter_decrement_method, AtomicCounter, kind::I64>,
     .name = "decrement",
     .params = {"delta"},
     .defaults = {1},
     .annotations = {{"return", "int"}},
     .doc = "Atomically decrement and return new value.",
     .aliases = {"py_decrement"}},
    {.entry = method_entry<counter_compare_and_swap_method, AtomicCounter, kind::I64, kind::I64>,
     .name = "compare_and_swap",
     .params = {"expected", "new_value"},
     .annotations = {{"return", "bool"}},
     .doc = "Atomically compare and swap.",
     .aliases = {"py_compare_and_swap"}},
    {.entry = method_entry<counter_fetch_and_add_method, AtomicCounter, kind::I64>,
     .name = "fetch_and_add",
     .params = {"delta"},
     .annotations = {{"return", "int"}},
     .doc = "Atomically fetch and add.",
     .aliases = {"py_fetch_and_add"}},
};

constexpr frame::ClassDef kAtomicCounter = {
    .name = "korvane.memory.tessin.AtomicCounter",
    .basicsize = sizeof(AtomicCounter),
    .doc = "Lock-free signed 64-bit counter: every operation is one atomic instruction.",
    .new_ = CounterInit::new_,
    .init = {&CounterInit::signature, {"initial_value"}, {0}},
    .dealloc = frame::plain_dealloc<AtomicCounter>,
    .methods = kCounterMethods,
};

// ---------------------------------------------------------------------------------------------------------------
// Counter calls
//
// LockFreeStatistics calls counter methods on whatever objects its public attributes hold at that moment. An
// object of exactly AtomicCounter gets the atomic operation run directly on its field, with the GIL held: the
// result and every conversion error are those of its Python-level method, without the call. Any other object, an
// AtomicCounter subclass included, gets the Python-level call, looked up by name.

AtomicCounter* exact_counter(PyObject* obj) {
  return Py_TYPE(obj) == &AtomicCounter_Type ? reinterpret_cast<AtomicCounter*>(obj) : nullptr;
}

enum class Step { Up, Down };  // increment or decrement

PyObject* step_name(Step step) { return step == Step::Up ? state.increment : state.decrement; }

int64_t step_native(AtomicCounter* c, Step step, int64_t delta) {
  return step == Step::Up ? counter_increment(c, delta) : counter_decrement(c, delta);
}

// `counter.increment()` or `counter.decrement()`, without an argument.
bool bump(PyObject* counter, Step step) {
  if (AtomicCounter* c = exact_counter(counter)) {
    step_native(c, step, 1);
    return true;
  }
  return discard(frame::call_method(counter, step_name(step)));
}

// `counter.increment(delta)` or `counter.decrement(delta)` with a host int.
bool bump(PyObject* counter, Step step, PyObject* delta) {
  if (AtomicCounter* c = exact_counter(counter)) {
    int64_t d;
    if (!kind::I64::convert(delta, d, kind::Param{})) return false;
    step_native(c, step, d);
    return true;
  }
  return discard(frame::call_method(counter, step_name(step), delta));
}

// The same with a native delta.
bool bump(PyObject* counter, Step step, int64_t delta) {
  if (AtomicCounter* c = exact_counter(counter)) {
    step_native(c, step, delta);
    return true;
  }
  Ref d = Ref::steal(PyLong_FromLongLong(delta));
  return d && discard(frame::call_method(counter, step_name(step), d.get()));
}

// `counter.load()`.
Ref counter_get(PyObject* counter) {
  if (AtomicCounter* c = exact_counter(counter)) return Ref::steal(PyLong_FromLongLong(counter_load(c)));
  return frame::call_method(counter, state.load);
}

// `counter.store(0)` in a lock section: the call's result, and the counter itself (whose attribute the call may
// have replaced), are released after the section (`after`).
bool counter_clear(PyObject* counter, frame::DeferredRelease& after) {
  if (AtomicCounter* c = exact_counter(counter)) {
    counter_store(c, 0);
    return true;
  }
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero || !after.keep(new_ref(counter))) return false;
  Ref stored = frame::call_method(counter, state.store, zero.get());
  return stored && after.keep(std::move(stored));
}

// The truth of `counter.compare_and_swap(expected, desired)`: 1 or 0, or -1 with an exception set.
int counter_swap(PyObject* counter, PyObject* expected, PyObject* desired) {
  Ref hold = Ref::borrow(counter);  // converting `expected` may run code that drops the attribute's reference
  if (AtomicCounter* c = exact_counter(counter)) {
    int64_t e, d;
    if (!kind::I64::convert(expected, e, kind::Param{}) || !kind::I64::convert(desired, d, kind::Param{})) return -1;
    return counter_compare_and_swap(c, e, d) ? 1 : 0;
  }
  Ref swapped = frame::call_method(counter, state.compare_and_swap, expected, desired);
  return swapped ? PyObject_IsTrue(swapped.get()) : -1;
}

// ---------------------------------------------------------------------------------------------------------------
// AtomicPointer

struct AtomicPointer {
  PyObject_HEAD
  PyObject* ptr;     // owned; nullptr stands for None, which the slot never holds itself
  uint64_t version;  // changes since construction, modulo 2**64
  PyObject* lock;    // a threading.Lock
};

KORVANE_CLASS_OBJECT(AtomicPointer_Type);

using PointerFields = frame::ObjectFields<AtomicPointer, &AtomicPointer::lock>;

// The slot's own reference for a value: none for None.
PyObject* slot_value(PyObject* value) { return value == Py_None ? nullptr : new_ref(value); }

bool pointer_init(AtomicPointer* self, PyObject* initial_value) {
  self->ptr = slot_value(initial_value);
  self->version = 0;
  self->lock = frame::new_lock().release();
  return self->lock != nullptr;
}

using PointerInit = frame::Initialiser<AtomicPointer, pointer_init, kind::Object>;

// Empties the slot before releasing what it held. The version stays: destruction and the collector's clearing are
// not changes made by the slot's users.
void pointer_finish(AtomicPointer* self) { Py_CLEAR(self->ptr); }

// The collector sees the lock and the held object. Like every GC hook it reads the slot without the lock: the
// collector runs only between operations, since no locked body calls anything that could start it.
int pointer_traverse(PyObject* op, visitproc visit, void* arg) {
  if (int r = PointerFields::traverse(op, visit, arg)) return r;
  Py_VISIT(reinterpret_cast<AtomicPointer*>(op)->ptr);
  return 0;
}

// Clearing empties the slot, so that code run by the release of the held object finds the pointer empty and still
// usable; then the lock becomes None.
int pointer_clear(PyObject* op) {
  pointer_finish(reinterpret_cast<AtomicPointer*>(op));
  return PointerFields::clear(op);
}

// References that leave the slot are released only after the lock is left: their destructors may run any code.

PyObject* pointer_load(AtomicPointer* self) {
  Ref value;
  if (!frame::locked(self->lock, [&] { value = Ref::borrow(self->ptr); })) return nullptr;
  return value ? value.release() : none();
}

PyObject* pointer_store(AtomicPointer* self, PyObject* value) {
  PyObject* incoming = slot_value(value);
  PyObject* old = nullptr;
  bool stored = false;
  bool ok = frame::locked(self->lock, [&] {
    old = self->ptr;
    ++self->version;
    self->ptr = incoming;
    stored = true;
  });
  Py_XDECREF(stored ? old : incoming);
  return ok ? none() : nullptr;
}

// Compares by identity: equal but distinct objects do not match, and an empty slot matches None.
PyObject* pointer_compare_and_swap(AtomicPointer* self, PyObject* expected, PyObject* new_value) {
  PyObject* want = expected == Py_None ? nullptr : expected;
  PyObject* incoming = slot_value(new_value);
  PyObject* old = nullptr;
  bool swapped = false;
  bool ok = frame::locked(self->lock, [&] {
    if (self->ptr == want) {
      ++self->version;
      old = self->ptr;
      self->ptr = incoming;
      swapped = true;
    }
  });
  Py_XDECREF(swapped ? old : incoming);
  return ok ? py_bool(swapped) : nullptr;
}

PyObject* pointer_get_version(AtomicPointer* self) {
  uint64_t version = 0;
  if (!frame::locked(self->lock, [&] { version = self->version; })) return nullptr;
  return PyLong_FromUnsignedLongLong(version);
}

// Frozen texts: the docstrings.
constexpr frame::FunctionDef kPointerMethods[] = {
    {.entry = method_entry<pointer_load, AtomicPointer>,
     .name = "load",
     .annotations = {{"return", "Optional[object]"}},
     .doc = "\n        Atomically load pointer value.\n\n        Returns:\n            Current pointer value (Python "
            "object or None)\n        "},
    {.entry = method_entry<pointer_store, AtomicPointer, kind::Object>,
     .name = "store",
     .params = {"value"},
     .doc = "\n        Atomically store new pointer value.\n\n        Args:\n            value: New value to store\n   "
            "     "},
    {.entry = method_entry<pointer_compare_and_swap, AtomicPointer, kind::Object, kind::Object>,
     .name = "compare_and_swap",
     .params = {"expected", "new_value"},
     .annotations = {{"return", "bool"}},
     .doc = "\n        Atomically compare and swap pointer.\n\n        Args:\n            expected: Expected current "
            "value\n            new_value: New value if current equals expected\n\n        Returns:\n            True "
            "if swap occurred\n        "},
    {.entry = method_entry<pointer_get_version, AtomicPointer>,
     .name = "get_version",
     .annotations = {{"return", "int"}},
     .doc = "Get current version for ABA detection."},
};

constexpr frame::ClassDef kAtomicPointer = {
    .name = "korvane.memory.tessin.AtomicPointer",
    .basicsize = sizeof(AtomicPointer),
    .doc =
        "Versioned slot for one object: every change increments the version, so a reader can detect that the slot "
        "changed even when the same object was put back.",
    .new_ = PointerInit::new_,
    .init = {&PointerInit::signature, {"initial_value"}, {nullptr}},
    .dealloc = frame::gc_dealloc<AtomicPointer, PointerFields, pointer_finish>,
    .traverse = pointer_traverse,
    .clear = pointer_clear,
    .methods = kPointerMethods,
};

// ---------------------------------------------------------------------------------------------------------------
// LockFreeStack

// One element, from the interpreter's allocator.
struct StackNode {
  PyObject* item;  // owned
  StackNode* next;
};

struct LockFreeStack {
  PyObject_HEAD
  StackNode* head;  // nullptr when empty
  int64_t size;     // the node count; changed only by atomic fetch-and-add, read without the lock
  PyObject* lock;   // a threading.Lock, taken by push, pop and is_empty
};

KORVANE_CLASS_OBJECT(LockFreeStack_Type);

using StackFields = frame::ObjectFields<LockFreeStack, &LockFreeStack::lock>;

std::atomic_ref<int64_t> stack_size(LockFreeStack* self) { return std::atomic_ref<int64_t>(self->size); }

bool stack_init(LockFreeStack* self) {
  self->head = nullptr;
  self->size = 0;
  self->lock = frame::new_lock().release();
  return self->lock != nullptr;
}

// Releases every held item. All nodes are taken out first (the stack is empty, its size 0), so item destructors
// never see a half-walked stack, and code they run may use the stack again. No push or pop is under way: the
// callers are the destructor and the collector, and no locked body calls anything that could start the collector.
void stack_finish(LockFreeStack* self) {
  StackNode* node = std::exchange(self->head, nullptr);
  stack_size(self).store(0);
  while (node != nullptr) {
    StackNode* next = node->next;
    Py_DECREF(node->item);
    PyMem_Free(node);
    node = next;
  }
}

// The collector sees the lock and every stacked item, from the top; it reads the nodes without the lock (see
// stack_finish).
int stack_traverse(PyObject* op, visitproc visit, void* arg) {
  if (int r = StackFields::traverse(op, visit, arg)) return r;
  for (StackNode* node = reinterpret_cast<LockFreeStack*>(op)->head; node != nullptr; node = node->next)
    Py_VISIT(node->item);
  return 0;
}

// Clearing releases every node; then the lock becomes None.
int stack_clear(PyObject* op) {
  stack_finish(reinterpret_cast<LockFreeStack*>(op));
  return StackFields::clear(op);
}

// Frozen text.
[[gnu::cold, gnu::noinline]] PyObject* no_stack_node() {
  PyErr_SetString(PyExc_MemoryError, "Failed to allocate stack node");
  return nullptr;
}

PyObject* stack_push(LockFreeStack* self, PyObject* item) {
  auto* node = static_cast<StackNode*>(PyMem_Malloc(sizeof(StackNode)));
  if (node == nullptr) return no_stack_node();
  node->item = new_ref(item);
  bool linked = false;
  bool ok = frame::locked(self->lock, [&] {
    node->next = self->head;
    self->head = node;
    // The lock orders the links; the count only counts (sequentially consistent, as every tessin atomic), and a
    // reader without the lock may see it lag the links by the operations in progress.
    stack_size(self).fetch_add(1);
    linked = true;
  });
  if (!linked) {
    Py_DECREF(node->item);
    PyMem_Free(node);
  }
  return ok ? none() : nullptr;
}

// The popped node's reference passes to the caller; the node is freed after the lock is left.
PyObject* stack_pop(LockFreeStack* self) {
  StackNode* node = nullptr;
  bool ok = frame::locked(self->lock, [&] {
    node = self->head;
    if (node != nullptr) {
      self->head = node->next;
      stack_size(self).fetch_add(-1);  // as in push
    }
  });
  if (node == nullptr) return ok ? none() : nullptr;
  Ref item = Ref::steal(node->item);
  PyMem_Free(node);
  return ok ? item.release() : nullptr;
}

PyObject* stack_is_empty(LockFreeStack* self) {
  bool empty = false;
  if (!frame::locked(self->lock, [&] { empty = self->head == nullptr; })) return nullptr;
  return py_bool(empty);
}

// Without the lock: during a concurrent push or pop the count may lag by the operations in progress. The load reads
// one value of the count's total order; nothing else is read on the strength of it.
PyObject* stack_size_method(LockFreeStack* self) { return PyLong_FromLongLong(stack_size(self).load()); }

// Frozen texts: the docstrings.
constexpr frame::FunctionDef kStackMethods[] = {
    {.entry = method_entry<stack_push, LockFreeStack, kind::Object>,
     .name = "push",
     .params = {"item"},
     .doc = "\n        Push item onto stack.\n\n        Args:\n            item: Item to push\n        "},
    {.entry = method_entry<stack_pop, LockFreeStack>,
     .name = "pop",
     .annotations = {{"return", "Optional[object]"}},
     .doc = "\n        Pop item from stack.\n\n        Returns:\n            Popped item or None if empty\n        "},
    {.entry = method_entry<stack_is_empty, LockFreeStack>,
     .name = "is_empty",
     .annotations = {{"return", "bool"}},
     .doc = "Check if stack is empty."},
    {.entry = method_entry<stack_size_method, LockFreeStack>,
     .name = "size",
     .annotations = {{"return", "int"}},
     .doc = "Get approximate stack size."},
};

constexpr frame::ClassDef kLockFreeStack = {
    .name = "korvane.memory.tessin.LockFreeStack",
    .basicsize = sizeof(LockFreeStack),
    .doc =
        "Last-in-first-out stack of objects in native nodes. push, pop and is_empty run under a per-instance "
        "lock; the size is kept atomically and read without it.",
    .new_ = frame::construct_ignoring_args<LockFreeStack, stack_init>,
    .dealloc = frame::gc_dealloc<LockFreeStack, StackFields, stack_finish>,
    .traverse = stack_traverse,
    .clear = stack_clear,
    .methods = kStackMethods,
};

// ---------------------------------------------------------------------------------------------------------------
// LockFreeStatistics

struct LockFreeStatistics {
  PyObject_HEAD
  // Native mirrors of the public counters, changed only atomically by py_record_allocation,
  // py_record_deallocation and reset. Nothing reads them back.
  int64_t mirror[kStatCount];
  PyObject* lock;  // a threading.Lock, taken by reset
  // The public attributes, by Stat: AtomicCounter objects after construction, or whatever was assigned since.
  PyObject* counter[kStatCount];
};

KORVANE_CLASS_OBJECT(LockFreeStatistics_Type);

// The GC hooks over the lock and the counters.
struct StatisticsFields {
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    auto* s = reinterpret_cast<LockFreeStatistics*>(self);
    Py_VISIT(s->lock);
    for (PyObject* c : s->counter) Py_VISIT(c);
    return 0;
  }
  // GC clearing replaces each field with None.
  static int clear(PyObject* self) {
    auto* s = reinterpret_cast<LockFreeStatistics*>(self);
    replace_field(s->lock, none());
    for (PyObject*& c : s->counter) replace_field(c, none());
    return 0;
  }
  static void release(LockFreeStatistics* s) {
    Py_CLEAR(s->lock);
    for (PyObject*& c : s->counter) Py_CLEAR(c);
  }
};

std::atomic_ref<int64_t> mirror(LockFreeStatistics* self, Stat stat) {
  return std::atomic_ref<int64_t>(self->mirror[stat]);
}

bool statistics_init(LockFreeStatistics* self) {
  self->lock = none();
  for (PyObject*& c : self->counter) c = none();
  if (!frame::keep(self->lock, frame::new_lock())) return false;
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return false;
  for (PyObject*& c : self->counter) {
    // From the class object itself, not through the module attribute.
    PyObject* counter = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&AtomicCounter_Type), zero.get());
    if (counter == nullptr) return false;
    replace_field(c, counter);
  }
  return true;
}

// One compare-and-swap loop of _update_peaks on the public counter of `stat`, for a host int candidate:
//   peak = field.load(); if candidate <= peak: done; if field.compare_and_swap(peak, candidate): done; repeat.
// The attribute is read afresh on every round.
bool raise_peak(LockFreeStatistics* self, Stat stat, PyObject* candidate) {
  for (;;) {
    if (AtomicCounter* c = exact_counter(self->counter[stat])) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(candidate, &overflow);
      if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) return false;
        raise_to(counter_value(c), v);
        return true;
      }
      if (overflow < 0) return true;  // below every 64-bit peak
      // Above every 64-bit peak: the rounds below end in the swap's OverflowError, as the method call would.
    }
    Ref peak = counter_get(self->counter[stat]);
    if (!peak) return false;
    int reached = PyObject_RichCompareBool(candidate, peak.get(), Py_LE);
    if (reached != 0) return reached > 0;
    // The swap goes to whatever the attribute holds now: the load or the comparison may have replaced it.
    int swapped = counter_swap(self->counter[stat], peak.get(), candidate);
    if (swapped != 0) return swapped > 0;
  }
}

// The same for a native candidate.
bool raise_peak(LockFreeStatistics* self, Stat stat, int64_t candidate) {
  if (AtomicCounter* c = exact_counter(self->counter[stat])) {
    raise_to(counter_value(c), candidate);
    return true;
  }
  Ref value = Ref::steal(PyLong_FromLongLong(candidate));
  return value && raise_peak(self, stat, value.get());
}

bool update_peaks(LockFreeStatistics* self, PyObject* current_allocs, PyObject* current_bytes) {
  return raise_peak(self, kPeakAllocations, current_allocs) && raise_peak(self, kPeakBytes, current_bytes);
}

// The last step of record_allocation:
//   self._update_peaks(current_allocations.load(), bytes_allocated.load())
// with _update_peaks looked up on the instance, so that a subclass's override is called.
bool record_peaks(LockFreeStatistics* self) {
  Ref override_method;
  if (!frame::find_override(reinterpret_cast<PyObject*>(self), &LockFreeStatistics_Type, state._update_peaks,
                            override_method))
    return false;
  AtomicCounter* allocs = exact_counter(self->counter[kCurrentAllocations]);
  AtomicCounter* bytes = exact_counter(self->counter[kBytesAllocated]);
  if (!override_method && allocs != nullptr && bytes != nullptr) {
    int64_t current_allocs = counter_load(allocs);
    int64_t current_bytes = counter_load(bytes);
    return raise_peak(self, kPeakAllocations, current_allocs) && raise_peak(self, kPeakBytes, current_bytes);
  }
  Ref current_allocs = counter_get(self->counter[kCurrentAllocations]);
  if (!current_allocs) return false;
  Ref current_bytes = counter_get(self->counter[kBytesAllocated]);
  if (!current_bytes) return false;
  if (override_method) {
    PyObject* args[] = {current_allocs.get(), current_bytes.get()};
    return discard(PyObject_Vectorcall(override_method.get(), args, 2, nullptr));
  }
  // The native _update_peaks takes its arguments as host ints, converted as a call would convert them.
  Ref allocs_int, bytes_int;
  return kind::PyInt::convert(current_allocs.get(), allocs_int, kind::Param{nullptr, "current_allocs"}) &&
         kind::PyInt::convert(current_bytes.get(), bytes_int, kind::Param{nullptr, "current_bytes"}) &&
         update_peaks(self, allocs_int.get(), bytes_int.get());
}

PyObject* statistics_record_allocation(LockFreeStatistics* self, const Ref& size, bool is_bucketed, const Ref& padding,
                                       const Ref& time_ns) {
  if (!bump(self->counter[kTotalAllocations], Step::Up) || !bump(self->counter[kCurrentAllocations], Step::Up) ||
      !bump(self->counter[kBytesAllocated], Step::Up, size.get()) ||
      !bump(is_bucketed ? self->counter[kBucketedAllocations] : self->counter[kFallbackAllocations], Step::Up))
    return nullptr;
  if (is_positive(padding.get()) && !bump(self->counter[kAlignmentPaddingBytes], Step::Up, padding.get()))
    return nullptr;
  if (is_positive(time_ns.get()) && !bump(self->counter[kTotalAllocationTime], Step::Up, time_ns.get())) return nullptr;
  if (!record_peaks(self)) return nullptr;
  return none();
}

PyObject* statistics_record_deallocation(LockFreeStatistics* self, const Ref& size, const Ref& time_ns) {
  if (!bump(self->counter[kTotalDeallocations], Step::Up) || !bump(self->counter[kCurrentAllocations], Step::Down) ||
      !bump(self->counter[kBytesAllocated], Step::Down, size.get()))
    return nullptr;
  if (is_positive(time_ns.get()) && !bump(self->counter[kTotalDeallocationTime], Step::Up, time_ns.get()))
    return nullptr;
  return none();
}

// The mirror forms (py_record_allocation, py_record_deallocation) bind their numbers as host ints, as record_allocation
// and record_deallocation do, and then narrow them to signed 64 bits: a value out of that range raises OverflowError
// before anything changes.
bool narrow(const Ref& value, int64_t& out) { return kind::I64::convert(value.get(), out, kind::Param{}); }

// py_record_allocation, the mirror form: every figure goes to the native mirrors, letting other threads take the GIL
// meanwhile; of the public counters only the totals, the live count and the live bytes follow.
PyObject* statistics_record_allocation_in_mirrors(LockFreeStatistics* self, const Ref& size_arg, bool is_bucketed,
                                                  const Ref& padding_arg, const Ref& time_ns_arg) {
  int64_t size, padding, time_ns;
  if (!narrow(size_arg, size) || !narrow(padding_arg, padding) || !narrow(time_ns_arg, time_ns)) return nullptr;
  // Each mirror is its own atomic field, changed by sequentially consistent read-modify-writes (atomics.h): no
  // update is lost, and the peaks are raised from the values this call's own additions returned. The record as a
  // whole is not atomic: a concurrent reset may wipe part of it, as it may the public counters.
  frame::allow_threads([=] {
    mirror(self, kTotalAllocations).fetch_add(1);
    int64_t live = mirror(self, kCurrentAllocations).fetch_add(1);
    int64_t bytes = mirror(self, kBytesAllocated).fetch_add(size);
    mirror(self, is_bucketed ? kBucketedAllocations : kFallbackAllocations).fetch_add(1);
    if (padding > 0) mirror(self, kAlignmentPaddingBytes).fetch_add(padding);
    if (time_ns > 0) mirror(self, kTotalAllocationTime).fetch_add(time_ns);
    raise_to(mirror(self, kPeakAllocations), wrapping_add(live, 1));
    raise_to(mirror(self, kPeakBytes), wrapping_add(bytes, size));
  });
  if (!bump(self->counter[kTotalAllocations], Step::Up) || !bump(self->counter[kCurrentAllocations], Step::Up) ||
      !bump(self->counter[kBytesAllocated], Step::Up, size))
    return nullptr;
  return none();
}

// py_record_deallocation, the mirror form of record_deallocation.
PyObject* statistics_record_deallocation_in_mirrors(LockFreeStatistics* self, const Ref& size_arg,
                                                    const Ref& time_ns_arg) {
  int64_t size, time_ns;
  if (!narrow(size_arg, size) || !narrow(time_ns_arg, time_ns)) return nullptr;
  frame::allow_threads([=] {
    mirror(self, kTotalDeallocations).fetch_add(1);
    mirror(self, kCurrentAllocations).fetch_add(-1);
    mirror(self, kBytesAllocated).fetch_sub(size);
    if (time_ns > 0) mirror(self, kTotalDeallocationTime).fetch_add(time_ns);
  });
  if (!bump(self->counter[kTotalDeallocations], Step::Up) || !bump(self->counter[kCurrentAllocations], Step::Down) ||
      !bump(self->counter[kBytesAllocated], Step::Down, size))
    return nullptr;
  return none();
}

PyObject* statistics_update_peaks(LockFreeStatistics* self, const Ref& current_allocs, const Ref& current_bytes) {
  if (!update_peaks(self, current_allocs.get(), current_bytes.get())) return nullptr;
  return none();
}

// `value > 0` for a loaded counter value: native for an int, the host comparison otherwise. -1 on error.
int loaded_positive(PyObject* value) {
  if (PyLong_CheckExact(value)) return is_positive(value) ? 1 : 0;
  Ref zero = Ref::steal(PyLong_FromLong(0));
  return zero ? PyObject_RichCompareBool(value, zero.get(), Py_GT) : -1;
}

// An int of at most 53 bits as the double that holds it exactly.
bool exact_double(PyObject* value, double& out) {
  if (!PyLong_CheckExact(value)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  constexpr long long kExact = 1LL << 53;
  if (overflow != 0 || v > kExact || v < -kExact) return false;
  out = static_cast<double>(v);
  return true;
}

// `a / b` with the host's true division. For two ints of at most 53 bits the double quotient is the correctly
// rounded one that int division gives, so those skip the generic protocol.
Ref true_divide(PyObject* a, PyObject* b) {
  double x, y;
  if (exact_double(a, x) && exact_double(b, y)) return Ref::steal(PyFloat_FromDouble(x / y));
  return Ref::steal(PyNumber_TrueDivide(a, b));
}

// f"{bucketed / total * 100.0:.1f}%", or "0.0%" when there is no allocation.
Ref ratio_text(PyObject* bucketed, PyObject* total, bool any) {
  Ref ratio;
  if (!any) {
    ratio = Ref::steal(PyFloat_FromDouble(0.0));
  } else {
    Ref quotient = true_divide(bucketed, total);
    if (!quotient) return Ref();
    if (PyFloat_CheckExact(quotient.get())) {
      ratio = Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(quotient.get()) * 100.0));
    } else {
      Ref hundred = Ref::steal(PyFloat_FromDouble(100.0));
      if (!hundred) return Ref();
      ratio = Ref::steal(PyNumber_Multiply(quotient.get(), hundred.get()));
    }
  }
  if (!ratio) return Ref();
  if (PyFloat_CheckExact(ratio.get())) return Ref::steal(frame::percent_text(PyFloat_AS_DOUBLE(ratio.get())));
  Ref spec = Ref::steal(PyUnicode_FromString(".1f"));
  if (!spec) return Ref();
  Ref digits = Ref::steal(PyObject_Format(ratio.get(), spec.get()));
  if (!digits) return Ref();
  return Ref::steal(PyUnicode_FromFormat("%U%%", digits.get()));
}

// `total / count` if count > 0, else 0.0.
Ref average(PyObject* total, PyObject* count) {
  int any = loaded_positive(count);
  if (any < 0) return Ref();
  return any ? true_divide(total, count) : Ref::steal(PyFloat_FromDouble(0.0));
}

// The snapshot's keys in order: the statistics in the snapshot, each followed by the figure derived after it, then
// the allocation mode.
Ref make_snapshot_template(const State& s) {
  Ref snapshot = Ref::steal(PyDict_New());
  if (!snapshot) return Ref();
  for (int i = 0; i < kStatCount; ++i) {
    if (kStatistics[i].in_snapshot && PyDict_SetItem(snapshot.get(), s.stat_names[i], Py_None) < 0) return Ref();
    Derived then = kStatistics[i].then;
    if (then != Derived::kNone && PyDict_SetItem(snapshot.get(), s.derived_names[static_cast<int>(then)], Py_None) < 0)
      return Ref();
  }
  if (PyDict_SetItem(snapshot.get(), s.allocation_mode, s.allocation_mode_text) < 0) return Ref();
  return snapshot;
}

// One load() per public counter, in field order, without a lock: under concurrent recording the values may come
// from different moments.
PyObject* statistics_get_snapshot(LockFreeStatistics* self) {
  Ref v[kStatCount];
  for (int i = 0; i < kStatCount; ++i) {
    v[i] = counter_get(self->counter[i]);
    if (!v[i]) return nullptr;
  }
  int any = loaded_positive(v[kTotalAllocations].get());
  if (any < 0) return nullptr;
  Ref ratio = ratio_text(v[kBucketedAllocations].get(), v[kTotalAllocations].get(), any > 0);
  if (!ratio) return nullptr;
  Ref allocation_time = average(v[kTotalAllocationTime].get(), v[kTotalAllocations].get());
  if (!allocation_time) return nullptr;
  Ref deallocation_time = average(v[kTotalDeallocationTime].get(), v[kTotalDeallocations].get());
  if (!deallocation_time) return nullptr;

  // A copy of the template has all fourteen keys in order and room for them: setting the values never resizes.
  Ref snapshot = Ref::steal(PyDict_Copy(state.snapshot_template));
  if (!snapshot) return nullptr;
  const Ref* derived[] = {&ratio, &allocation_time, &deallocation_time};  // by Derived
  for (int i = 0; i < kStatCount; ++i) {
    if (kStatistics[i].in_snapshot && PyDict_SetItem(snapshot.get(), state.stat_names[i], v[i].get()) < 0)
      return nullptr;
    Derived then = kStatistics[i].then;
    if (then == Derived::kNone) continue;
    int d = static_cast<int>(then);
    if (PyDict_SetItem(snapshot.get(), state.derived_names[d], derived[d]->get()) < 0) return nullptr;
  }
  return snapshot.release();
}

// Under the lock: every native mirror, then every public counter, back to zero, each in field order. Recording
// that runs meanwhile takes no lock, so it may survive the reset or be wiped.
PyObject* statistics_reset(LockFreeStatistics* self) {
  frame::DeferredRelease after;
  bool ok = frame::locked(self->lock, [&] {
    // Sequentially consistent exchanges, like every other change of a mirror (memory/tessin/atomics.h).
    for (int i = 0; i < kStatCount; ++i) mirror(self, static_cast<Stat>(i)).exchange(0);
    for (PyObject* c : self->counter)
      if (!counter_clear(c, after)) return false;
    return true;
  });
  return ok ? none() : nullptr;
}

// The public counter attributes, one getset entry per statistic (its index in the closure), as a plain object
// attribute: reads give the stored object, assignment stores any object, deletion stores None.
PyObject* get_counter(PyObject* self, void* stat) {
  PyObject* value = reinterpret_cast<LockFreeStatistics*>(self)->counter[reinterpret_cast<std::uintptr_t>(stat)];
  return new_ref(value != nullptr ? value : Py_None);
}

int set_counter(PyObject* self, PyObject* value, void* stat) {
  PyObject*& field = reinterpret_cast<LockFreeStatistics*>(self)->counter[reinterpret_cast<std::uintptr_t>(stat)];
  replace_field(field, new_ref(value != nullptr ? value : Py_None));
  return 0;
}

std::array<PyGetSetDef, kStatCount + 1> statistics_getset = [] {
  std::array<PyGetSetDef, kStatCount + 1> table{};
  for (std::uintptr_t i = 0; i < kStatCount; ++i)
    table[i] = {kStatistics[i].name, get_counter, set_counter, kStatistics[i].doc, reinterpret_cast<void*>(i)};
  return table;
}();

// Frozen texts: the docstrings but _update_peaks'. The "internal atomics" of the mirror forms are the native
// mirrors; get_snapshot's "atomic snapshot" loads each counter on its own.
constexpr frame::FunctionDef kStatisticsMethods[] = {
    {.entry = method_entry<statistics_record_allocation, LockFreeStatistics, kind::PyInt, kind::Truth, kind::PyInt,
                           kind::PyInt>,
     .name = "record_allocation",
     .params = {"size", "is_bucketed", "padding", "time_ns"},
     .defaults = {frame::Value::boolean(true), 0, 0},
     .annotations =
         {{"size", "int"}, {"is_bucketed", "bool"}, {"padding", "int"}, {"time_ns", "int"}, {"return", "None"}},
     .doc =
         "\n        Record an allocation event.\n\n        Args:\n            size: Size of allocation in bytes\n      "
         "      is_bucketed: Whether allocation came from bucketed pool\n            padding: Alignment padding "
         "bytes used\n            time_ns: Time taken for allocation in nanoseconds\n        "},
    // The mirror forms carry the same function names, so their argument errors name record_allocation and
    // record_deallocation.
    {.entry = method_entry<statistics_record_allocation_in_mirrors, LockFreeStatistics, kind::PyInt, kind::Truth,
                           kind::PyInt, kind::PyInt>,
     .name = "record_allocation",
     .params = {"size", "is_bucketed", "padding", "time_ns"},
     .defaults = {0, 0},
     .annotations = {{"size", "int"}, {"is_bucketed", "bool"}, {"padding", "int"}, {"time_ns", "int"}},
     .doc = "\n        Record allocation event.\n\n        Updates both internal atomics and public AtomicCounter "
            "instances.\n        ",
     .attribute = "py_record_allocation"},
    {.entry = method_entry<statistics_record_deallocation, LockFreeStatistics, kind::PyInt, kind::PyInt>,
     .name = "record_deallocation",
     .params = {"size", "time_ns"},
     .defaults = {0},
     .annotations = {{"size", "int"}, {"time_ns", "int"}, {"return", "None"}},
     .doc = "\n        Record a deallocation event.\n\n        Args:\n            size: Size of deallocation in "
            "bytes\n            time_ns: Time taken for deallocation in nanoseconds\n        "},
    {.entry = method_entry<statistics_record_deallocation_in_mirrors, LockFreeStatistics, kind::PyInt, kind::PyInt>,
     .name = "record_deallocation",
     .params = {"size", "time_ns"},
     .defaults = {0},
     .annotations = {{"size", "int"}, {"time_ns", "int"}},
     .doc = "\n        Record deallocation event.\n\n        Updates both internal atomics and public AtomicCounter "
            "instances.\n        ",
     .attribute = "py_record_deallocation"},
    {.entry = method_entry<statistics_update_peaks, LockFreeStatistics, kind::PyInt, kind::PyInt>,
     .name = "_update_peaks",
     .params = {"current_allocs", "current_bytes"},
     .annotations = {{"current_allocs", "int"}, {"current_bytes", "int"}, {"return", "None"}},
     .doc = "\n        Raise the peaks with compare-and-swap loops.\n\n        Args:\n            current_allocs: "
            "Current number of live allocations\n            current_bytes: Current number of live bytes\n        "},
    {.entry = method_entry<statistics_get_snapshot, LockFreeStatistics>,
     .name = "get_snapshot",
     .annotations = {{"return", "dict"}},
     .doc = "\n        Get atomic snapshot of statistics.\n\n        Returns:\n            Dictionary with all "
            "statistics\n        "},
    {.entry = method_entry<statistics_reset, LockFreeStatistics>,
     .name = "reset",
     .doc = "Reset all statistics to zero."},
};

constexpr frame::ClassDef kLockFreeStatistics = {
    .name = "korvane.memory.tessin.LockFreeStatistics",
    .basicsize = sizeof(LockFreeStatistics),
    .doc =
        "Allocation statistics kept in atomic counters: recording takes no lock, peaks rise by compare-and-swap, "
        "and a snapshot derives averages and the bucketed ratio.",
    .new_ = frame::construct_ignoring_args<LockFreeStatistics, statistics_init>,
    .dealloc = frame::gc_dealloc<LockFreeStatistics, StatisticsFields>,
    .traverse = StatisticsFields::traverse,
    .clear = StatisticsFields::clear,
    .getset = statistics_getset.data(),
    .methods = kStatisticsMethods,
};

// ---------------------------------------------------------------------------------------------------------------
// PerformanceTimer

struct PerformanceTimer {
  PyObject_HEAD
  int64_t start_ns;  // the counter reading at start(); 0 before
};

KORVANE_CLASS_OBJECT(PerformanceTimer_Type);

bool timer_init(PerformanceTimer* self) {
  self->start_ns = 0;
  return true;
}

// time.perf_counter_ns(), with `time` found through the import system (sys.modules, imported when missing), not
// through the module attribute.
Ref perf_counter_ns() {
  Ref time = Ref::steal(PyImport_GetModule(state.time));
  if (!time) {
    if (PyErr_Occurred()) return Ref();
    time = Ref::steal(PyImport_Import(state.time));
    if (!time) return Ref();
  }
  return Ref::steal(PyObject_CallMethodNoArgs(time.get(), state.perf_counter_ns));
}

PyObject* timer_start(PerformanceTimer* self) {
  Ref now = perf_counter_ns();
  int64_t start;
  if (!now || !kind::I64::convert(now.get(), start, kind::Param{})) return nullptr;
  self->start_ns = start;
  return none();
}

// Host-int subtraction: no overflow whatever the reading.
PyObject* timer_elapsed_ns(PerformanceTimer* self) {
  Ref now = perf_counter_ns();
  if (!now) return nullptr;
  Ref start = Ref::steal(PyLong_FromLongLong(self->start_ns));
  if (!start) return nullptr;
  return frame::check_result(PyNumber_Subtract(now.get(), start.get()), &PyLong_Type);
}

// self.elapsed_ns() / divisor, with elapsed_ns looked up on the instance so that a subclass's is used.
PyObject* elapsed_per(PerformanceTimer* self, double divisor) {
  Ref override_method;
  if (!frame::find_override(reinterpret_cast<PyObject*>(self), &PerformanceTimer_Type, state.elapsed_ns,
                            override_method))
    return nullptr;
  Ref ns = Ref::steal(override_method ? PyObject_CallNoArgs(override_method.get()) : timer_elapsed_ns(self));
  if (!ns) return nullptr;
  if (PyLong_Check(ns.get())) {
    double value = PyLong_AsDouble(ns.get());
    if (value == -1.0 && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(value / divisor);
  }
  if (PyFloat_Check(ns.get())) return PyFloat_FromDouble(PyFloat_AS_DOUBLE(ns.get()) / divisor);
  Ref by = Ref::steal(PyFloat_FromDouble(divisor));
  if (!by) return nullptr;
  return frame::check_result(PyNumber_TrueDivide(ns.get(), by.get()), &PyFloat_Type);
}

PyObject* timer_elapsed_us(PerformanceTimer* self) { return elapsed_per(self, 1000.0); }
PyObject* timer_elapsed_ms(PerformanceTimer* self) { return elapsed_per(self, 1000000.0); }

// Frozen texts: the docstrings.
constexpr frame::FunctionDef kTimerMethods[] = {
    {.entry = method_entry<timer_start, PerformanceTimer>, .name = "start", .doc = "Start timing."},
    {.entry = method_entry<timer_elapsed_ns, PerformanceTimer>,
     .name = "elapsed_ns",
     .annotations = {{"return", "int"}},
     .doc = "Get elapsed time in nanoseconds."},
    {.entry = method_entry<timer_elapsed_us, PerformanceTimer>,
     .name = "elapsed_us",
     .annotations = {{"return", "float"}},
     .doc = "Get elapsed time in microseconds."},
    {.entry = method_entry<timer_elapsed_ms, PerformanceTimer>,
     .name = "elapsed_ms",
     .annotations = {{"return", "float"}},
     .doc = "Get elapsed time in milliseconds."},
};

constexpr frame::ClassDef kPerformanceTimer = {
    .name = "korvane.memory.tessin.PerformanceTimer",
    .basicsize = sizeof(PerformanceTimer),
    .doc = "High-resolution timer for performance measurement.",  // Frozen text
    .new_ = frame::construct_ignoring_args<PerformanceTimer, timer_init>,
    .dealloc = frame::plain_dealloc<PerformanceTimer>,
    .methods = kTimerMethods,
};

// ---------------------------------------------------------------------------------------------------------------
// AtomicCounterWrapper
//
// A plain Python class made with type(): its functions are plain-mode function objects, so `self` is their first,
// counted parameter. Each call reads the instance attribute `_counter` and calls a py_ alias on it by name.

PyObject* wrapper_init(PyObject* self, const Ref& initial_value) {
  // From the class object itself, not through the module attribute.
  Ref counter = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&AtomicCounter_Type), initial_value.get()));
  if (!counter || PyObject_SetAttr(self, state._counter, counter.get()) < 0) return nullptr;
  return none();
}

// self._counter.<name>(args...)
template <class... Args>
Ref call_wrapped(PyObject* self, PyObject* name, Args... args) {
  Ref counter = Ref::steal(PyObject_GetAttr(self, state._counter));
  if (!counter) return Ref();
  return frame::call_method(counter.get(), name, args...);
}

PyObject* int_result(Ref result) { return frame::check_result(result.release(), &PyLong_Type); }

PyObject* wrapper_load(PyObject* self) { return int_result(call_wrapped(self, state.py_load)); }

PyObject* wrapper_store(PyObject* self, const Ref& value) {
  return discard(call_wrapped(self, state.py_store, value.get())) ? none() : nullptr;
}

PyObject* wrapper_increment(PyObject* self, const Ref& delta) {
  return int_result(call_wrapped(self, state.py_increment, delta.get()));
}

PyObject* wrapper_decrement(PyObject* self, const Ref& delta) {
  return int_result(call_wrapped(self, state.py_decrement, delta.get()));
}

// The result passes unchecked.
PyObject* wrapper_compare_and_swap(PyObject* self, const Ref& expected, const Ref& new_value) {
  return call_wrapped(self, state.py_compare_and_swap, expected.get(), new_value.get()).release();
}

PyObject* wrapper_fetch_and_add(PyObject* self, const Ref& delta) {
  return int_result(call_wrapped(self, state.py_fetch_and_add, delta.get()));
}

using frame::function_entry;

constexpr frame::FunctionDef kWrapperFunctions[] = {
    {.entry = function_entry<wrapper_init, kind::Object, kind::PyInt>,
     .name = "__init__",
     .params = {"self", "initial_value"},
     .defaults = {0},
     .annotations = {{"initial_value", "int"}}},
    {.entry = function_entry<wrapper_load, kind::Object>,
     .name = "load",
     .params = {"self"},
     .annotations = {{"return", "int"}}},
    {.entry = function_entry<wrapper_store, kind::Object, kind::PyInt>,
     .name = "store",
     .params = {"self", "value"},
     .annotations = {{"value", "int"}}},
    {.entry = function_entry<wrapper_increment, kind::Object, kind::PyInt>,
     .name = "increment",
     .params = {"self", "delta"},
     .defaults = {1},
     .annotations = {{"delta", "int"}, {"return", "int"}}},
    {.entry = function_entry<wrapper_decrement, kind::Object, kind::PyInt>,
     .name = "decrement",
     .params = {"self", "delta"},
     .defaults = {1},
     .annotations = {{"delta", "int"}, {"return", "int"}}},
    {.entry = function_entry<wrapper_compare_and_swap, kind::Object, kind::PyInt, kind::PyInt>,
     .name = "compare_and_swap",
     .params = {"self", "expected", "new_value"},
     .annotations = {{"expected", "int"}, {"new_value", "int"}, {"return", "bool"}}},
    {.entry = function_entry<wrapper_fetch_and_add, kind::Object, kind::PyInt>,
     .name = "fetch_and_add",
     .params = {"self", "delta"},
     .annotations = {{"delta", "int"}, {"return", "int"}}},
};

constexpr const char* kWrapperName = "AtomicCounterWrapper";

// `class AtomicCounterWrapper: ...`, made with type() from a namespace holding the functions above.
bool add_atomic_counter_wrapper() {
  Ref ns = Ref::steal(PyDict_New());
  if (!ns) return false;
  Ref module = Ref::steal(PyUnicode_FromString(kModuleName));
  Ref qualname = Ref::steal(PyUnicode_FromString(kWrapperName));
  // Frozen text, "Vexel" included.
  Ref doc = Ref::steal(PyUnicode_FromString("Python wrapper for Vexel AtomicCounter (backward compatibility)."));
  if (!module || !qualname || !doc || PyDict_SetItemString(ns.get(), "__module__", module.get()) < 0 ||
      PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0 ||
      PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0)
    return false;
  for (const frame::FunctionDef& def : kWrapperFunctions) {
    Ref f = frame::make_function(def, nullptr, kModuleName, kWrapperName);
    if (!f || PyDict_SetItemString(ns.get(), def.name, f.get()) < 0) return false;
  }
  Ref cls =
      Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O", kWrapperName, ns.get()));
  return cls && frame::set_global(kWrapperName, cls.get());
}

// ---------------------------------------------------------------------------------------------------------------
// C API

AtomicCounter* as_counter(PyObject* counter) { return reinterpret_cast<AtomicCounter*>(counter); }

const KorvaneTessinAPI kCApi = {
    .version = KORVANE_TESSIN_API_VERSION,
    .AtomicCounter = &AtomicCounter_Type,
    .counter_load = [](PyObject* c) { return counter_load(as_counter(c)); },
    .counter_store = [](PyObject* c, int64_t value) { counter_store(as_counter(c), value); },
    .counter_increment = [](PyObject* c, int64_t delta) { return counter_increment(as_counter(c), delta); },
    .counter_decrement = [](PyObject* c, int64_t delta) { return counter_decrement(as_counter(c), delta); },
    .counter_compare_and_swap = [](PyObject* c, int64_t expected, int64_t desired) -> int {
      return counter_compare_and_swap(as_counter(c), expected, desired);
    },
    .counter_fetch_and_add = [](PyObject* c, int64_t delta) { return counter_fetch_and_add(as_counter(c), delta); },
};

// ---------------------------------------------------------------------------------------------------------------
// Module

bool make_state() { return frame::keep(state.snapshot_template, make_snapshot_template(state)); }

bool module_body(PyObject*) {
  return frame::add_class(&AtomicCounter_Type, kAtomicCounter) &&
         frame::add_class(&AtomicPointer_Type, kAtomicPointer) &&
         frame::add_class(&LockFreeStack_Type, kLockFreeStack) &&
         frame::add_class(&LockFreeStatistics_Type, kLockFreeStatistics) &&
         frame::add_class(&PerformanceTimer_Type, kPerformanceTimer) && frame::import_module("threading") &&
         frame::import_module("time") && frame::import_from("typing", {"Optional", "TypeVar", "Generic"}) &&
         add_atomic_counter_wrapper() && frame::bind_logger() &&
         // Frozen text, speed-up claim and all (nothing here measures one).
         frame::log_text("info", "Korvane Vexel Tessin loaded - C11 atomics active (10-20\xC3\x97 speedup)") &&
         frame::set_global("VEXEL_ATOMICS_AVAILABLE", Py_True) && frame::export_c_api(KORVANE_TESSIN_CAPSULE, &kCApi);
}

constexpr frame::ModuleInfo kModule = {
    .full_name = kModuleName,
    .short_name = "tessin",
    .doc =
        "Lock-free synchronisation primitives: atomic counters, allocation statistics, a versioned pointer, a "
        "stack and a nanosecond timer.",
    .make_state = make_state,
    .body = module_body,
};

}  // namespace
}  // namespace korvane::memory::tessin

PyMODINIT_FUNC PyInit_tessin() { return korvane::frame::module_init(korvane::memory::tessin::kModule); }
