// korvane.memory.tessin: the package's synchronisation primitives.
//
// AtomicCounter is a signed 64-bit counter that any number of threads may read and change without a lock: every
// operation is one sequentially consistent atomic instruction, run with the GIL released around it only.
// AtomicPointer is a versioned slot for one object; LockFreeStack a stack of native nodes with an atomic size;
// LockFreeStatistics keeps allocation statistics in public AtomicCounter attributes and native mirrors;
// PerformanceTimer reads time.perf_counter_ns(); AtomicCounterWrapper is a plain Python class around a counter.
#include <atomic>
#include <cstdint>
#include <utility>

#include "frame/frame.h"
#include "memory/counter.h"

namespace korvane::memory {
namespace {

namespace frame = korvane::frame;
namespace kind = korvane::kind;

// Module name given to the AtomicCounterWrapper functions and used as that class's __module__; it
// matches the prefix of every native class name registered below.
constexpr const char* kModuleName = "korvane.memory.tessin";

// ---------------------------------------------------------------------------------------------------------------
// Interned names and module state

struct Names {
  // Counter methods, called on objects that are not exactly AtomicCounter.
  PyObject* load;
  PyObject* store;
  PyObject* increment;
  PyObject* decrement;
  PyObject* compare_and_swap;
  // The aliases AtomicCounterWrapper calls.
  PyObject* py_load;
  PyObject* py_store;
  PyObject* py_increment;
  PyObject* py_decrement;
  PyObject* py_compare_and_swap;
  PyObject* py_fetch_and_add;
  PyObject* _counter;
  PyObject* _update_peaks;
  PyObject* elapsed_ns;
  PyObject* threading;
  PyObject* Lock;
  PyObject* time;
  PyObject* perf_counter_ns;
  // get_snapshot keys.
  PyObject* total_allocations;
  PyObject* total_deallocations;
  PyObject* current_allocations;
  PyObject* bytes_allocated;
  PyObject* bytes_reserved;
  PyObject* peak_allocations;
  PyObject* peak_bytes_allocated;
  PyObject* bucketed_allocations;
  PyObject* fallback_allocations;
  PyObject* bucketed_allocation_ratio;
  PyObject* alignment_padding_bytes;
  PyObject* average_allocation_time_ns;
  PyObject* average_deallocation_time_ns;
  PyObject* allocation_mode;
  PyObject* lock_free_c11_atomics;
};
// Every field is filled by intern_names before any class is built; until then all of them are
// null, so nothing that reads a name may run earlier.
Names names;

// Fills every Names field in one call and fails as a whole; module_body runs it first because the
// snapshot template and every by-name lookup depend on these objects.
bool intern_names() {
  Names& n = names;
  // The last entry is not an identifier: it is the fixed value stored under allocation_mode in
  // every snapshot, interned with the rest only so that it lives as long as they do.
  return frame::intern({{&n.load, "load"},
                        {&n.store, "store"},
                        {&n.increment, "increment"},
                        {&n.decrement, "decrement"},
                        {&n.compare_and_swap, "compare_and_swap"},
                        {&n.py_load, "py_load"},
                        {&n.py_store, "py_store"},
                        {&n.py_increment, "py_increment"},
                        {&n.py_decrement, "py_decrement"},
                        {&n.py_compare_and_swap, "py_compare_and_swap"},
                        {&n.py_fetch_and_add, "py_fetch_and_add"},
                        {&n._counter, "_counter"},
                        {&n._update_peaks, "_update_peaks"},
                        {&n.elapsed_ns, "elapsed_ns"},
                        {&n.threading, "threading"},
                        {&n.Lock, "Lock"},
                        {&n.time, "time"},
                        {&n.perf_counter_ns, "perf_counter_ns"},
                        {&n.total_allocations, "total_allocations"},
                        {&n.total_deallocations, "total_deallocations"},
                        {&n.current_allocations, "current_allocations"},
                        {&n.bytes_allocated, "bytes_allocated"},
                        {&n.bytes_reserved, "bytes_reserved"},
                        {&n.peak_allocations, "peak_allocations"},
                        {&n.peak_bytes_allocated, "peak_bytes_allocated"},
                        {&n.bucketed_allocations, "bucketed_allocations"},
                        {&n.fallback_allocations, "fallback_allocations"},
                        {&n.bucketed_allocation_ratio, "bucketed_allocation_ratio"},
                        {&n.alignment_padding_bytes, "alignment_padding_bytes"},
                        {&n.average_allocation_time_ns, "average_allocation_time_ns"},
                        {&n.average_deallocation_time_ns, "average_deallocation_time_ns"},
                        {&n.allocation_mode, "allocation_mode"},
                        {&n.lock_free_c11_atomics, "lock-free C11 atomics"}});
}

// Native functions that internal calls dispatch past when an instance does not override them (borrowed: their
// classes keep them).
PyObject* update_peaks_function;
// Set by add_performance_timer_methods to the registered elapsed_ns, then compared with the
// instance's lookup so elapsed_us and elapsed_ms can skip the call when no subclass overrides it;
// update_peaks_function plays the same part for _update_peaks.
PyObject* elapsed_ns_function;

// ---------------------------------------------------------------------------------------------------------------
// Helpers

// A new `threading.Lock()`, through the module attribute `threading`.
PyObject* new_lock() { return frame::call_global_method(names.threading, names.Lock); }

// Drops a call's result; false when the call failed.
bool discard(PyObject* result) { return static_cast<bool>(Ref::steal(result)); }

// `value > 0` for a host int.
bool is_positive(PyObject* value) {
  // The overflow flag lets values beyond 64 bits be judged without an error: positive overflow
  // still counts as positive, negative overflow as not.
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  // For example, 2**70 gives overflow 1 and so true; -2**70 gives -1 and so false; 0 gives
  // overflow 0 with v 0, and so false.
  return overflow > 0 || (overflow == 0 && v > 0);
}

// ---------------------------------------------------------------------------------------------------------------
// AtomicCounter

KORVANE_CLASS_OBJECT(AtomicCounter_Type)

int64_t op_load(AtomicCounter* c) { return counter_load(c); }
void op_store(AtomicCounter* c, int64_t v) { counter_store(c, v); }
// A null delta means a step of one; the Python methods always pass the address of their converted
// argument, so only other native callers can reach the default.
int64_t op_increment(AtomicCounter* c, const int64_t* delta) { return counter_increment(c, delta ? *delta : 1); }
int64_t op_decrement(AtomicCounter* c, const int64_t* delta) { return counter_decrement(c, delta ? *delta : 1); }
bool op_compare_and_swap(AtomicCounter* c, int64_t expected, int64_t desired) {
  return counter_compare_and_swap(c, expected, desired);
}
int64_t op_fetch_and_add(AtomicCounter* c, int64_t delta) { return counter_fetch_and_add(c, delta); }

// Every AtomicCounter's ops points here. The Python-level methods call through this table, while
// the internal counter calls used by LockFreeStatistics call the counter_* functions directly and
// skip it.
constexpr AtomicCounterOps kCounterOps = {op_load,         op_store, op_increment, op_decrement, op_compare_and_swap,
                                          op_fetch_and_add};

// Filled by make_atomic_counter with one parameter, initial_value, whose default is 0.
frame::Signature counter_init_sig;

// Cannot fail; construct has already converted initial_value to a signed 64-bit value before this
// runs.
bool counter_init(AtomicCounter* self, int64_t initial_value) {
  // Set before anything else, because every Python-level method reaches the counter only through
  // ops.
  self->ops = &kCounterOps;
  self->value = initial_value;
  return true;
}

PyObject* counter_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  // kind::I64 makes the constructor accept only values that fit in signed 64 bits, so
  // AtomicCounter(2**63) fails before any object is returned.
  return frame::construct<AtomicCounter, counter_init, kind::I64>(type, args, kwds, counter_init_sig);
}

// The Python-level methods: arguments are converted first, the atomic instruction runs without the GIL, and the
// result object is made after the GIL is taken back.
PyObject* counter_py_load(AtomicCounter* self) {
  // Only the load runs without the GIL; building the int needs the GIL, so it is done after
  // allow_threads returns its value.
  return PyLong_FromLongLong(frame::allow_threads([self] { return self->ops->load(self); }));
}

PyObject* counter_py_store(AtomicCounter* self, int64_t value) {
  // Store returns nothing, so the method gives None once the GIL is back.
  frame::allow_threads([self, value] { self->ops->store(self, value); });
  return none();
}

PyObject* counter_py_increment(AtomicCounter* self, int64_t delta) {
  // Capturing delta by reference is enough because allow_threads runs the lambda before this call
  // returns; the result is the value after the step, for example 5 with delta 3 gives 8.
  return PyLong_FromLongLong(frame::allow_threads([self, &delta] { return self->ops->increment(self, &delta); }));
}

PyObject* counter_py_decrement(AtomicCounter* self, int64_t delta) {
  return PyLong_FromLongLong(frame::allow_threads([self, &delta] { return self->ops->decrement(self, &delta); }));
}

PyObject* counter_py_compare_and_swap(AtomicCounter* self, int64_t expected, int64_t new_value) {
  // py_bool turns the native outcome into True or False only after the GIL is retaken; the swap
  // happens only when the stored value equals expected.
  return py_bool(frame::allow_threads([=] { return self->ops->compare_and_swap(self, expected, new_value); }));
}

PyObject* counter_py_fetch_and_add(AtomicCounter* self, int64_t delta) {
  return PyLong_FromLongLong(frame::allow_threads([self, delta] { return self->ops->fetch_and_add(self, delta); }));
}

bool make_atomic_counter() {
  // One parameter, initial_value, defaulting to 0; the signature must exist before ready_class,
  // since counter_new reads it on every construction.
  if (!frame::make_signature(counter_init_sig, "__cinit__", {"initial_value"}, {0})) return false;
  // plain_dealloc is enough because the object holds no references, only a pointer to the static
  // ops table and a number.
  return frame::ready_class(&AtomicCounter_Type,
                            {.name = "korvane.memory.tessin.AtomicCounter",
                             .basicsize = sizeof(AtomicCounter),
                             .doc = "Lock-free signed 64-bit counter: every operation is one atomic instruction.",
                             .new_ = counter_new,
                             .dealloc = frame::plain_dealloc<AtomicCounter>});
}

bool add_atomic_counter_methods() {
  PyTypeObject* t = &AtomicCounter_Type;
  using frame::method_entry;
  // Each entry is registered under its plain name and under the py_ alias listed after it; the
  // aliases are what AtomicCounterWrapper calls, so removing one breaks that class at call time.
  return frame::add_method(t,
                           {.entry = method_entry<counter_py_load, AtomicCounter>,
                            .name = "load",
                            .annotations = {{"return", "int"}},
                            .doc = "Atomically load value."},
                           {"py_load"}) &&
         frame::add_method(t,
                           {.entry = method_entry<counter_py_store, AtomicCounter, kind::I64>,
                            .name = "store",
                            .params = {"value"},
                            .doc = "Atomically store value."},
                           {"py_store"}) &&
         frame::add_method(t,
                           {.entry = method_entry<counter_py_increment, AtomicCounter, kind::I64>,
                            .name = "increment",
                            .params = {"delta"},
                            .defaults = {1},
                            .annotations = {{"return", "int"}},
                            .doc = "Atomically increment and return new value."},
                           {"py_increment"}) &&
         frame::add_method(t,
                           {.entry = method_entry<counter_py_decrement, AtomicCounter, kind::I64>,
                            .name = "decrement",
                            .params = {"delta"},
                            .defaults = {1},
                            .annotations = {{"return", "int"}},
                            .doc = "Atomically decrement and return new value."},
                           {"py_decrement"}) &&
         frame::add_method(t,
                           {.entry = method_entry<counter_py_compare_and_swap, AtomicCounter, kind::I64, kind::I64>,
                            .name = "compare_and_swap",
                            .params = {"expected", "new_value"},
                            .annotations = {{"return", "bool"}},
                            .doc = "Atomically compare and swap."},
                           {"py_compare_and_swap"}) &&
         frame::add_method(t,
                           {.entry = method_entry<counter_py_fetch_and_add, AtomicCounter, kind::I64>,
                            .name = "fetch_and_add",
                            .params = {"delta"},
                            .annotations = {{"return", "int"}},
                            .doc = "Atomically fetch and add."},
                           {"py_fetch_and_add"});
}

// ---------------------------------------------------------------------------------------------------------------
// Counter calls
//
// LockFreeStatistics calls counter methods on whatever objects its public attributes hold at that moment. An
// object of exactly AtomicCounter gets the atomic operation run directly on its field, with the GIL held: the
// result and every conversion error are those of its Python-level method, without the call. Any other object, an
// AtomicCounter subclass included, gets the Python-level call, looked up by name.

AtomicCounter* exact_counter(PyObject* obj) {
  // Only the exact type qualifies: a subclass returns null so its overridden methods are called by
  // name rather than skipped.
  return Py_TYPE(obj) == &AtomicCounter_Type ? reinterpret_cast<AtomicCounter*>(obj) : nullptr;
}

// Chooses both the method name used for other objects and the native operation used for exact
// counters.
enum class Step { Up, Down };  // increment or decrement

PyObject* step_name(Step step) { return step == Step::Up ? names.increment : names.decrement; }

// The native counterpart of step_name, kept in step so both paths of a bump stay in agreement.
int64_t step_native(AtomicCounter* c, Step step, int64_t delta) {
  return step == Step::Up ? counter_increment(c, delta) : counter_decrement(c, delta);
}

// `counter.increment()` or `counter.decrement()`, without an argument.
bool bump(PyObject* counter, Step step) {
  if (AtomicCounter* c = exact_counter(counter)) {
    // The step's result is dropped: callers only need to know that the change happened.
    step_native(c, step, 1);
    return true;
  }
  // For any other object the call's result is dropped and only its failure matters, so a replaced
  // attribute may return anything.
  return discard(frame::call_method(counter, step_name(step)));
}

// `counter.increment(delta)` or `counter.decrement(delta)` with a host int.
bool bump(PyObject* counter, Step step, PyObject* delta) {
  if (AtomicCounter* c = exact_counter(counter)) {
    int64_t d;
    // Conversion happens before any change, so a delta outside signed 64 bits raises OverflowError
    // and leaves the counter as it was, just as the method call would.
    if (!kind::I64::convert(delta, d, kind::Param{})) return false;
    step_native(c, step, d);
    return true;
  }
  // The host int is passed on untouched, so a replaced attribute sees the caller's object, large
  // values included.
  return discard(frame::call_method(counter, step_name(step), delta));
}

// The same with a native delta.
bool bump(PyObject* counter, Step step, int64_t delta) {
  if (AtomicCounter* c = exact_counter(counter)) {
    step_native(c, step, delta);
    return true;
  }
  // A native delta must become an int before a by-name call; if that allocation fails, nothing is
  // called and false is returned.
  Ref d = Ref::steal(PyLong_FromLongLong(delta));
  return d && discard(frame::call_method(counter, step_name(step), d.get()));
}

// `counter.load()`: a new reference.
PyObject* counter_get(PyObject* counter) {
  // Both paths give a new reference; the exact path reads the field directly without calling load.
  if (AtomicCounter* c = exact_counter(counter)) return PyLong_FromLongLong(counter_load(c));
  return frame::call_method(counter, names.load);
}

// `counter.store(0)`.
bool counter_clear(PyObject* counter) {
  if (AtomicCounter* c = exact_counter(counter)) {
    counter_store(c, 0);
    return true;
  }
  // The zero is made fresh for each call; if it cannot be made, store is not called and false is
  // returned.
  Ref zero = Ref::steal(PyLong_FromLong(0));
  return zero && discard(frame::call_method(counter, names.store, zero.get()));
}

// The truth of `counter.compare_and_swap(expected, desired)`: 1 or 0, or -1 with an exception set.
int counter_swap(PyObject* counter, PyObject* expected, PyObject* desired) {
  // A by-name conversion of expected or desired may run code that reassigns the attribute and
  // releases the object; holding a reference keeps counter alive for the whole call.
  Ref hold = Ref::borrow(counter);  // converting `expected` may run code that drops the attribute's reference
  if (AtomicCounter* c = exact_counter(counter)) {
    int64_t e, d;
    // Both values must fit in signed 64 bits; a candidate beyond that raises OverflowError here,
    // which is how raise_peak ends for an oversized candidate.
    if (!kind::I64::convert(expected, e, kind::Param{}) || !kind::I64::convert(desired, d, kind::Param{})) return -1;
    return counter_compare_and_swap(c, e, d) ? 1 : 0;
  }
  Ref swapped = Ref::steal(frame::call_method(counter, names.compare_and_swap, expected, desired));
  // Any object may come back from a replaced attribute, so its truth is taken; a failed truth test
  // gives -1 as well.
  return swapped ? PyObject_IsTrue(swapped.get()) : -1;
}

// Raises a 64-bit peak to `candidate`: while the value read is below the candidate, try to swap it in; a failed
// swap reads again. Ends when the peak is at least the candidate or this call installed it; never lowers it.
void raise_to(std::atomic_ref<int64_t> peak, int64_t candidate) {
  // Example: peak 5 and candidate 8; the swap from 5 to 8 succeeds and the loop ends. If another
  // thread stored 10 first, the swap fails, seen becomes 10, and the loop ends without change.
  int64_t seen = peak.load();
  // A failed compare_exchange_strong writes the current value into seen, so each round compares
  // against the newest value without a separate load.
  while (seen < candidate && !peak.compare_exchange_strong(seen, candidate)) {
  }
}

// ---------------------------------------------------------------------------------------------------------------
// AtomicPointer

struct AtomicPointer {
  // The slot owns one reference to a non-None value, released by store, by a successful swap or by
  // pointer_finish.
  PyObject_HEAD PyObject* ptr;  // owned; nullptr stands for None, which the slot never holds itself
  // Example: store(a), store(a) again, then a successful swap leaves version 3, although the slot
  // holds the object it held after the first store.
  uint64_t version;             // changes since construction, modulo 2**64
  PyObject* lock;               // a threading.Lock
};

KORVANE_CLASS_OBJECT(AtomicPointer_Type)

using PointerFields = frame::ObjectFields<AtomicPointer, &AtomicPointer::lock>;

// The slot's own reference for a value: none for None.
PyObject* slot_value(PyObject* value) { return value == Py_None ? nullptr : new_ref(value); }

// Filled by make_atomic_pointer with the single parameter initial_value.
frame::Signature pointer_init_sig;

bool pointer_init(AtomicPointer* self, PyObject* initial_value) {
  // None becomes an empty slot, so load later returns None through the empty branch rather than
  // through a stored reference.
  self->ptr = slot_value(initial_value);
  self->version = 0;
  // The lock comes from the module attribute threading, so this fails unless module_body has
  // already imported it.
  self->lock = new_lock();
  // A false result means the lock could not be made; the slot reference taken on the line before
  // is left for dealloc to release.
  return self->lock != nullptr;
}

PyObject* pointer_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return frame::construct<AtomicPointer, pointer_init, kind::Object>(type, args, kwds, pointer_init_sig);
}

// Releases only the slot's value; the lock is released by PointerFields as part of gc_dealloc.
void pointer_finish(AtomicPointer* self) { Py_CLEAR(self->ptr); }

// References that leave the slot are released only after the lock is left: their destructors may run any code.

PyObject* pointer_load(AtomicPointer* self) {
  Ref value;
  if (frame::with_lock(self->lock, [&] {
        // Only the reference is taken under the lock; turning the empty case into None happens
        // outside it.
        value = Ref::borrow(self->ptr);
        return true;
      }) == frame::Section::Failed)
    return nullptr;
  // An empty slot yields None, which the slot never stores.
  return value ? value.release() : none();
}

PyObject* pointer_store(AtomicPointer* self, PyObject* value) {
  // The new reference is taken before the lock, so nothing that may run user code happens while it
  // is held.
  PyObject* incoming = slot_value(value);
  PyObject* old = nullptr;
  bool stored = false;
  frame::Section section = frame::with_lock(self->lock, [&] {
    old = self->ptr;
    // The version rises on every store, even when the same object is stored again; that is what
    // lets get_version reveal a change that left the value as it was.
    ++self->version;
    self->ptr = incoming;
    stored = true;
    return true;
  });
  // If the section never ran, the incoming reference is the one to drop; otherwise it is the old
  // value, released only now, outside the lock.
  Py_XDECREF(stored ? old : incoming);
  // A failed section raises after the references have been balanced, so a store that never
  // happened leaks nothing.
  return section == frame::Section::Failed ? nullptr : none();
}

// Compares by identity: equal but distinct objects do not match, and an empty slot matches None.
PyObject* pointer_compare_and_swap(AtomicPointer* self, PyObject* expected, PyObject* new_value) {
  // None is compared as the empty slot, so compare_and_swap(None, x) fills an empty slot and fails
  // on a full one.
  PyObject* want = expected == Py_None ? nullptr : expected;
  // Taken before the lock like store's; if no swap happens it is released again below.
  PyObject* incoming = slot_value(new_value);
  PyObject* old = nullptr;
  bool swapped = false;
  frame::Section section = frame::with_lock(self->lock, [&] {
    if (self->ptr == want) {
      // The version moves only on a successful swap; a failed compare leaves it and the slot as
      // they were.
      ++self->version;
      old = self->ptr;
      self->ptr = incoming;
      swapped = true;
    }
    return true;
  });
  // On success the displaced value is released; on failure the unused new reference is, in both
  // cases after the lock is left.
  Py_XDECREF(swapped ? old : incoming);
  if (section == frame::Section::Failed) return nullptr;
  return py_bool(swapped);
}

// Read under the same lock as the writers, so the number matches a state the slot was actually in.
PyObject* pointer_get_version(AtomicPointer* self) {
  uint64_t version = 0;
  if (frame::with_lock(self->lock, [&] {
        version = self->version;
        return true;
      }) == frame::Section::Failed)
    return nullptr;
  // Converted as unsigned, so after 2**64 changes it starts again from 0 rather than turning
  // negative.
  return PyLong_FromUnsignedLongLong(version);
}

bool make_atomic_pointer() {
  if (!frame::make_signature(pointer_init_sig, "__cinit__", {"initial_value"}, {nullptr})) return false;
  // The class takes part in garbage collection: PointerFields traverses and clears the lock, and
  // pointer_finish releases the slot's value.
  return frame::ready_class(
      &AtomicPointer_Type,
      {.name = "korvane.memory.tessin.AtomicPointer",
       .basicsize = sizeof(AtomicPointer),
       .doc = "Versioned slot for one object: every change increments the version, so a reader can detect that the "
              "slot changed even when the same object was put back.",
       .new_ = pointer_new,
       .dealloc = frame::gc_dealloc<AtomicPointer, PointerFields, pointer_finish>,
       .traverse = PointerFields::traverse,
       .clear = PointerFields::clear});
}

// Unlike AtomicCounter, these methods get no py_ aliases.
bool add_atomic_pointer_methods() {
  PyTypeObject* t = &AtomicPointer_Type;
  using frame::method_entry;
  return frame::add_method(t, {.entry = method_entry<pointer_load, AtomicPointer>,
                               .name = "load",
                               .annotations = {{"return", "Optional[object]"}},
                               .doc = "\n        Atomically load pointer value.\n\n        Returns:\n            "
                                      "Current pointer value (Python object or None)\n        "}) &&
         frame::add_method(t, {.entry = method_entry<pointer_store, AtomicPointer, kind::Object>,
                               .name = "store",
                               .params = {"value"},
                               .doc = "\n        Atomically store new pointer value.\n\n        Args:\n            "
                                      "value: New value to store\n        "}) &&
         frame::add_method(
             t,
             {.entry = method_entry<pointer_compare_and_swap, AtomicPointer, kind::Object, kind::Object>,
              .name = "compare_and_swap",
              .params = {"expected", "new_value"},
              .annotations = {{"return", "bool"}},
              .doc = "\n        Atomically compare and swap pointer.\n\n        Args:\n            expected: Expected "
                     "current value\n            new_value: New value if current equals expected\n\n        "
                     "Returns:\n            True if swap occurred\n        "}) &&
         frame::add_method(t, {.entry = method_entry<pointer_get_version, AtomicPointer>,
                               .name = "get_version",
                               .annotations = {{"return", "int"}},
                               .doc = "Get current version for ABA detection."});
}

// ---------------------------------------------------------------------------------------------------------------
// LockFreeStack

// One element, from the interpreter's allocator.
struct StackNode {
  // Each node owns one reference to its item, passed to the caller by pop or released by
  // stack_finish.
  PyObject* item;  // owned
  StackNode* next;
};

// The head chain is changed only under the lock; the size is also changed atomically, so size()
// can read it without the lock.
struct LockFreeStack {
  PyObject_HEAD StackNode* head;  // nullptr when empty
  int64_t size;                   // the node count; changed only by atomic fetch-and-add, read without the lock
  PyObject* lock;                 // a threading.Lock, taken by push, pop and is_empty
};

KORVANE_CLASS_OBJECT(LockFreeStack_Type)

using StackFields = frame::ObjectFields<LockFreeStack, &LockFreeStack::lock>;

// Gives atomic access to a plain field, so every change to the count is atomic and size() never
// sees a torn value.
std::atomic_ref<int64_t> stack_size(LockFreeStack* self) { return std::atomic_ref<int64_t>(self->size); }

// Takes no constructor arguments (construct_ignoring_args); it fails only if the lock cannot be
// made, which needs threading to be imported already.
bool stack_init(LockFreeStack* self) {
  self->head = nullptr;
  self->size = 0;
  self->lock = new_lock();
  return self->lock != nullptr;
}

// Releases every held item. The chain is detached first, so item destructors never see a half-walked stack.
void stack_finish(LockFreeStack* self) {
  // Detaching first means that code run by an item's destructor finds an empty stack rather than a
  // half-freed chain.
  StackNode* node = std::exchange(self->head, nullptr);
  while (node != nullptr) {
    StackNode* next = node->next;
    Py_DECREF(node->item);
    PyMem_Free(node);
    node = next;
  }
}

// Kept out of line and marked cold so the allocation-failure path stays off push's normal path.
[[gnu::cold, gnu::noinline]] PyObject* no_stack_node() {
  PyErr_SetString(PyExc_MemoryError, "Failed to allocate stack node");
  return nullptr;
}

PyObject* stack_push(LockFreeStack* self, PyObject* item) {
  // The node is allocated and filled before the lock is taken, so only pointer changes and the
  // count happen inside it.
  auto* node = static_cast<StackNode*>(PyMem_Malloc(sizeof(StackNode)));
  if (node == nullptr) return no_stack_node();
  node->item = new_ref(item);
  bool linked = false;
  // The link and the count change together inside the section, so is_empty and the chain agree;
  // size() reads the count without the lock.
  frame::Section section = frame::with_lock(self->lock, [&] {
    node->next = self->head;
    self->head = node;
    stack_size(self).fetch_add(1);
    linked = true;
    return true;
  });
  // If the section never ran, the node was never linked, so its reference and memory are released
  // here rather than leaked.
  if (!linked) {
    Py_DECREF(node->item);
    PyMem_Free(node);
  }
  // A push that never ran raises; otherwise push returns None.
  return section == frame::Section::Failed ? nullptr : none();
}

// The popped node's reference passes to the caller; the node is freed after the lock is left.
PyObject* stack_pop(LockFreeStack* self) {
  StackNode* node = nullptr;
  frame::Section section = frame::with_lock(self->lock, [&] {
    // The node is only unlinked inside the lock; its item is handed out and the node freed after
    // the lock is left.
    node = self->head;
    if (node != nullptr) {
      self->head = node->next;
      // The count falls with the unlink in the same section, so a pop on an empty stack never
      // changes it.
      stack_size(self).fetch_add(-1);
    }
    return true;
  });
  // An empty stack gives None, so a stored None and an empty stack cannot be told apart by pop
  // alone; is_empty settles that.
  if (node == nullptr) return section == frame::Section::Failed ? nullptr : none();
  // The node's reference becomes the caller's; the node is freed at once, since nothing else
  // points to it after the unlink.
  Ref item = Ref::steal(node->item);
  PyMem_Free(node);
  // A node already unlinked is still freed; if the section reports failure its item reference is
  // dropped with item and an error is returned.
  return section == frame::Section::Failed ? nullptr : item.release();
}

PyObject* stack_is_empty(LockFreeStack* self) {
  bool empty = false;
  if (frame::with_lock(self->lock, [&] {
        // Judged by the head under the lock, not by the count, so it agrees with pop.
        empty = self->head == nullptr;
        return true;
      }) == frame::Section::Failed)
    return nullptr;
  return py_bool(empty);
}

// Without the lock: during a concurrent push or pop the count may lag by the operations in progress.
PyObject* stack_py_size(LockFreeStack* self) { return PyLong_FromLongLong(stack_size(self).load()); }

// No signature: construct_ignoring_args builds the stack without reading constructor arguments.
bool make_lock_free_stack() {
  return frame::ready_class(&LockFreeStack_Type,
                            {.name = "korvane.memory.tessin.LockFreeStack",
                             .basicsize = sizeof(LockFreeStack),
                             .doc = "Last-in-first-out stack of objects in native nodes. push, pop and is_empty run "
                                    "under a per-instance lock; the size is kept atomically and read without it.",
                             .new_ = frame::construct_ignoring_args<LockFreeStack, stack_init>,
                             .dealloc = frame::gc_dealloc<LockFreeStack, StackFields, stack_finish>,
                             .traverse = StackFields::traverse,
                             .clear = StackFields::clear});
}

// Four methods and no aliases; size() is documented as approximate because it is read without the
// lock.
bool add_lock_free_stack_methods() {
  PyTypeObject* t = &LockFreeStack_Type;
  using frame::method_entry;
  return frame::add_method(t, {.entry = method_entry<stack_push, LockFreeStack, kind::Object>,
                               .name = "push",
                               .params = {"item"},
                               .doc = "\n        Push item onto stack.\n\n        Args:\n            item: Item to "
                                      "push\n        "}) &&
         frame::add_method(t, {.entry = method_entry<stack_pop, LockFreeStack>,
                               .name = "pop",
                               .annotations = {{"return", "Optional[object]"}},
                               .doc = "\n        Pop item from stack.\n\n        Returns:\n            Popped item or "
                                      "None if empty\n        "}) &&
         frame::add_method(t, {.entry = method_entry<stack_is_empty, LockFreeStack>,
                               .name = "is_empty",
                               .annotations = {{"return", "bool"}},
                               .doc = "Check if stack is empty."}) &&
         frame::add_method(t, {.entry = method_entry<stack_py_size, LockFreeStack>,
                               .name = "size",
                               .annotations = {{"return", "int"}},
                               .doc = "Get approximate stack size."});
}

// ---------------------------------------------------------------------------------------------------------------
// LockFreeStatistics

// The twelve statistics, in field order; the native mirrors and the public counters share it.
enum Stat : int {
  // The position of each value is used three ways: as the index into mirror, into kCounters and
  // into the loaded values in get_snapshot, so reordering one list means reordering all of them.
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
  // The count, twelve, sizes mirror, kCounters and the snapshot's value array.
  kStatCount
};

// Declared early because the operation table's function pointers take it before its fields are
// defined.
struct LockFreeStatistics;

// The class's table of native operations, in this order.
struct StatisticsOps {
  // Raises the native peak-allocation mirror; py_record_allocation calls it with the live count
  // after its own add.
  void (*update_peak_allocations)(LockFreeStatistics*, int64_t candidate);
  void (*update_peak_bytes)(LockFreeStatistics*, int64_t candidate);
};

// Recording goes through the public attributes; the older py_ forms also feed the native mirrors,
// and reset clears both.
struct LockFreeStatistics {
  // Always points at kStatisticsOps once statistics_init has run.
  PyObject_HEAD const StatisticsOps* ops;
  // Native mirrors of the public counters, changed only atomically by py_record_allocation,
  // py_record_deallocation and reset. Nothing reads them back.
  int64_t mirror[kStatCount];
  // Only reset takes it; recording and snapshots run without it.
  PyObject* lock;  // a threading.Lock, taken by reset
  // The public attributes: AtomicCounter objects after construction, or whatever was assigned since.
  PyObject* total_allocations;
  PyObject* total_deallocations;
  PyObject* current_allocations;
  PyObject* bytes_allocated;
  PyObject* bytes_reserved;
  PyObject* peak_allocations;
  PyObject* peak_bytes_allocated;
  PyObject* bucketed_allocations;
  PyObject* fallback_allocations;
  PyObject* alignment_padding_bytes;
  PyObject* total_allocation_time_ns;
  PyObject* total_deallocation_time_ns;
};

KORVANE_CLASS_OBJECT(LockFreeStatistics_Type)

using Field = PyObject* LockFreeStatistics::*;

// Must follow Stat's order: get_snapshot reads v[stat] from the counter at the same position.
constexpr Field kCounters[kStatCount] = {
    &LockFreeStatistics::total_allocations,        &LockFreeStatistics::total_deallocations,
    &LockFreeStatistics::current_allocations,      &LockFreeStatistics::bytes_allocated,
    &LockFreeStatistics::bytes_reserved,           &LockFreeStatistics::peak_allocations,
    &LockFreeStatistics::peak_bytes_allocated,     &LockFreeStatistics::bucketed_allocations,
    &LockFreeStatistics::fallback_allocations,     &LockFreeStatistics::alignment_padding_bytes,
    &LockFreeStatistics::total_allocation_time_ns, &LockFreeStatistics::total_deallocation_time_ns,
};

using StatisticsFields =
    frame::ObjectFields<LockFreeStatistics, &LockFreeStatistics::lock, &LockFreeStatistics::total_allocations,
                        &LockFreeStatistics::total_deallocations, &LockFreeStatistics::current_allocations,
                        &LockFreeStatistics::bytes_allocated, &LockFreeStatistics::bytes_reserved,
                        &LockFreeStatistics::peak_allocations, &LockFreeStatistics::peak_bytes_allocated,
                        &LockFreeStatistics::bucketed_allocations, &LockFreeStatistics::fallback_allocations,
                        &LockFreeStatistics::alignment_padding_bytes, &LockFreeStatistics::total_allocation_time_ns,
                        &LockFreeStatistics::total_deallocation_time_ns>;

// Atomic access to one mirror slot, so the GIL-free updates in the py_ forms never tear a value.
std::atomic_ref<int64_t> mirror(LockFreeStatistics* self, Stat stat) {
  return std::atomic_ref<int64_t>(self->mirror[stat]);
}

// Never lowers the peak: raise_to only swaps a smaller value for the candidate.
void op_update_peak_allocations(LockFreeStatistics* self, int64_t candidate) {
  raise_to(mirror(self, kPeakAllocations), candidate);
}
void op_update_peak_bytes(LockFreeStatistics* self, int64_t candidate) {
  raise_to(mirror(self, kPeakBytes), candidate);
}

// Field order matches StatisticsOps: peak allocations first, then peak bytes.
constexpr StatisticsOps kStatisticsOps = {op_update_peak_allocations, op_update_peak_bytes};

// The construction order matters: every field gets an object before the first step that can fail,
// and the counters are built last.
bool statistics_init(LockFreeStatistics* self) {
  self->ops = &kStatisticsOps;
  // None is stored in the lock and every counter field first, so that if a later step fails, each
  // field StatisticsFields will traverse or clear already holds an object.
  self->lock = none();
  for (Field field : kCounters) self->*field = none();
  // Needs threading imported; on failure the counters still hold None.
  replace_field(self->lock, new_lock());
  if (self->lock == nullptr) return false;
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return false;
  for (Field field : kCounters) {
    // The class object itself is called, not the module attribute, so each attribute starts as an
    // exact AtomicCounter at 0 and takes the native paths below until reassigned.
    PyObject* counter = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&AtomicCounter_Type), zero.get());
    if (counter == nullptr) return false;
    replace_field(self->*field, counter);
  }
  return true;
}

// One compare-and-swap loop of _update_peaks on the public counter in `field`, for a host int candidate:
//   peak = field.load(); if candidate <= peak: done; if field.compare_and_swap(peak, candidate): done; repeat.
// The attribute is read afresh on every round.
bool raise_peak(LockFreeStatistics* self, Field field, PyObject* candidate) {
  // Loops only while a swap by name reports no swap; every other outcome, success or error, ends
  // the call.
  for (;;) {
    // Looked up again each round: a by-name call in the previous round may have reassigned the
    // attribute.
    if (AtomicCounter* c = exact_counter(self->*field)) {
      int overflow = 0;
      // Example: candidate 12 with peak 9 gives overflow 0 and v 12, and raise_to moves the peak
      // to 12; a candidate of 2**64 gives overflow 1 and goes on to the generic rounds.
      long long v = PyLong_AsLongLongAndOverflow(candidate, &overflow);
      if (overflow == 0) {
        // -1 with overflow 0 is also a real value, so only a set error counts as a failure.
        if (v == -1 && PyErr_Occurred()) return false;
        // counter_value gives the atomic view of the counter's own field, so an exact counter's
        // peak rises with the same compare-exchange loop as the mirrors.
        raise_to(counter_value(c), v);
        return true;
      }
      // Example: -2**70 is below any value a 64-bit peak can hold, so nothing would change and the
      // call succeeds at once.
      if (overflow < 0) return true;  // below every 64-bit peak
      // Above every 64-bit peak: the rounds below end in the swap's OverflowError, as the method call would.
    }
    // For an object that is not an exact counter this is a call to its load; the value may be any
    // object.
    Ref peak = Ref::steal(counter_get(self->*field));
    if (!peak) return false;
    // Host comparison, so a peak that is not an int follows its own ordering; 1 means the
    // candidate is not above the peak and nothing changes.
    int reached = PyObject_RichCompareBool(candidate, peak.get(), Py_LE);
    // 1 ends with success and -1 with the comparison's error; only 0 goes on to the swap.
    if (reached != 0) return reached > 0;
    // The swap goes to whatever the attribute holds now: the load or the comparison may have replaced it.
    int swapped = counter_swap(self->*field, peak.get(), candidate);
    // 1 is success and -1 an error; 0 means the peak moved between load and swap, so the round
    // starts again with a fresh load.
    if (swapped != 0) return swapped > 0;
  }
}

// The same for a native candidate.
bool raise_peak(LockFreeStatistics* self, Field field, int64_t candidate) {
  // Same fast path as the host-int form, without any conversion.
  if (AtomicCounter* c = exact_counter(self->*field)) {
    raise_to(counter_value(c), candidate);
    return true;
  }
  // Any other object needs the candidate as an int for its load, compare and swap calls.
  Ref value = Ref::steal(PyLong_FromLongLong(candidate));
  return value && raise_peak(self, field, value.get());
}

// The allocation peak is raised first; if it fails, the byte peak is not touched.
bool update_peaks(LockFreeStatistics* self, PyObject* current_allocs, PyObject* current_bytes) {
  return raise_peak(self, &LockFreeStatistics::peak_allocations, current_allocs) &&
         raise_peak(self, &LockFreeStatistics::peak_bytes_allocated, current_bytes);
}

// The last step of record_allocation:
//   self._update_peaks(current_allocations.load(), bytes_allocated.load())
// with _update_peaks looked up on the instance, so that a subclass's override is called.
bool record_peaks(LockFreeStatistics* self) {
  // Left empty when the instance's _update_peaks is the native one; set when a subclass or
  // instance replaced it.
  Ref override_method;
  if (!frame::find_override(reinterpret_cast<PyObject*>(self), &LockFreeStatistics_Type, names._update_peaks,
                            update_peaks_function, override_method))
    return false;
  AtomicCounter* allocs = exact_counter(self->current_allocations);
  AtomicCounter* bytes = exact_counter(self->bytes_allocated);
  // Fully native only when there is no override and both source counters are exact; each
  // raise_peak then checks its own peak attribute separately.
  if (!override_method && allocs != nullptr && bytes != nullptr) {
    int64_t current_allocs = counter_load(allocs);
    int64_t current_bytes = counter_load(bytes);
    return raise_peak(self, &LockFreeStatistics::peak_allocations, current_allocs) &&
           raise_peak(self, &LockFreeStatistics::peak_bytes_allocated, current_bytes);
  }
  // The loads go by name for replaced attributes, and both happen before any call, so an override
  // receives the two loaded objects.
  Ref current_allocs = Ref::steal(counter_get(self->current_allocations));
  if (!current_allocs) return false;
  Ref current_bytes = Ref::steal(counter_get(self->bytes_allocated));
  if (!current_bytes) return false;
  // The override receives the loaded objects exactly as they came back; its result is discarded
  // and only failure counts.
  if (override_method) {
    PyObject* args[] = {current_allocs.get(), current_bytes.get()};
    return discard(PyObject_Vectorcall(override_method.get(), args, 2, nullptr));
  }
  // The native _update_peaks takes its arguments as host ints, converted as a call would convert them.
  Ref allocs_int, bytes_int;
  // Converting as a call would means a non-int loaded value raises the same error naming
  // current_allocs or current_bytes that calling _update_peaks with it would.
  return kind::PyInt::convert(current_allocs.get(), allocs_int, kind::Param{nullptr, "current_allocs"}) &&
         kind::PyInt::convert(current_bytes.get(), bytes_int, kind::Param{nullptr, "current_bytes"}) &&
         update_peaks(self, allocs_int.get(), bytes_int.get());
}

PyObject* statistics_record_allocation(LockFreeStatistics* self, const Ref& size, bool is_bucketed, const Ref& padding,
                                       const Ref& time_ns) {
  // Four steps run in order and stop at the first failure; steps that succeeded stay applied.
  // is_bucketed chooses which of the two pool counters rises.
  if (!bump(self->total_allocations, Step::Up) || !bump(self->current_allocations, Step::Up) ||
      !bump(self->bytes_allocated, Step::Up, size.get()) ||
      !bump(is_bucketed ? self->bucketed_allocations : self->fallback_allocations, Step::Up))
    return nullptr;
  // Zero and negative padding are skipped, so the padding counter never falls through this path.
  if (is_positive(padding.get()) && !bump(self->alignment_padding_bytes, Step::Up, padding.get())) return nullptr;
  // Likewise the allocation-time total rises only for a positive time_ns; the default 0 records no
  // time.
  if (is_positive(time_ns.get()) && !bump(self->total_allocation_time_ns, Step::Up, time_ns.get())) return nullptr;
  // Peaks are raised last, from the live values after the bumps above; example: live 3 and 100
  // bytes before recording size 64 make the candidates 4 and 164.
  if (!record_peaks(self)) return nullptr;
  return none();
}

PyObject* statistics_record_deallocation(LockFreeStatistics* self, const Ref& size, const Ref& time_ns) {
  // Size is subtracted as given; deallocation never touches the peaks, bucketed or padding
  // counters.
  if (!bump(self->total_deallocations, Step::Up) || !bump(self->current_allocations, Step::Down) ||
      !bump(self->bytes_allocated, Step::Down, size.get()))
    return nullptr;
  // As in record_allocation, only a positive time_ns reaches the deallocation-time total.
  if (is_positive(time_ns.get()) && !bump(self->total_deallocation_time_ns, Step::Up, time_ns.get())) return nullptr;
  return none();
}

// The older forms bind their numbers as host ints, as the newer ones do, and then narrow them to signed 64 bits:
// a value out of that range raises OverflowError before anything changes.
bool narrow(const Ref& value, int64_t& out) { return kind::I64::convert(value.get(), out, kind::Param{}); }

// The older form: every figure goes to the native mirrors with the GIL released; of the public counters only
// the totals, the live count and the live bytes follow.
PyObject* statistics_py_record_allocation(LockFreeStatistics* self, const Ref& size_arg, bool is_bucketed,
                                          const Ref& padding_arg, const Ref& time_ns_arg) {
  int64_t size, padding, time_ns;
  // All three values are narrowed before anything changes, so an out-of-range size, padding or
  // time_ns raises with no mirror or counter touched.
  if (!narrow(size_arg, size) || !narrow(padding_arg, padding) || !narrow(time_ns_arg, time_ns)) return nullptr;
  // The mirror updates run without the GIL; each is one atomic operation, but together they are
  // not one step, so concurrent readers may see some applied and others not.
  frame::allow_threads([=] {
    mirror(self, kTotalAllocations).fetch_add(1);
    // fetch_add returns the value before the add, so live + 1 is the count after this call.
    int64_t live = mirror(self, kCurrentAllocations).fetch_add(1);
    int64_t bytes = mirror(self, kBytesAllocated).fetch_add(size);
    mirror(self, is_bucketed ? kBucketedAllocations : kFallbackAllocations).fetch_add(1);
    if (padding > 0) mirror(self, kAlignmentPaddingBytes).fetch_add(padding);
    if (time_ns > 0) mirror(self, kTotalAllocationTime).fetch_add(time_ns);
    // Example: live was 3 and bytes 100, size 64; the candidates are 4 and 164. Only the mirrors
    // are raised here, not the public peak counters.
    self->ops->update_peak_allocations(self, wrapping_add(live, 1));
    self->ops->update_peak_bytes(self, wrapping_add(bytes, size));
  });
  // The public counters are bumped only after the GIL is taken back, with the same signed 64-bit
  // size the mirrors used.
  if (!bump(self->total_allocations, Step::Up) || !bump(self->current_allocations, Step::Up) ||
      !bump(self->bytes_allocated, Step::Up, size))
    return nullptr;
  return none();
}

PyObject* statistics_py_record_deallocation(LockFreeStatistics* self, const Ref& size_arg, const Ref& time_ns_arg) {
  int64_t size, time_ns;
  if (!narrow(size_arg, size) || !narrow(time_ns_arg, time_ns)) return nullptr;
  frame::allow_threads([=] {
    mirror(self, kTotalDeallocations).fetch_add(1);
    // A step of -1 mirrors the decrement of the live count; like the rest, it can go below zero if
    // deallocations outnumber allocations.
    mirror(self, kCurrentAllocations).fetch_add(-1);
    mirror(self, kBytesAllocated).fetch_sub(size);
    if (time_ns > 0) mirror(self, kTotalDeallocationTime).fetch_add(time_ns);
  });
  // Only the totals, the live count and the live bytes reach the public counters; the time total
  // stays in the mirror.
  if (!bump(self->total_deallocations, Step::Up) || !bump(self->current_allocations, Step::Down) ||
      !bump(self->bytes_allocated, Step::Down, size))
    return nullptr;
  return none();
}

// Reached through method lookup or from record_peaks; arguments arrive already converted to host
// ints.
PyObject* statistics_update_peaks(LockFreeStatistics* self, const Ref& current_allocs, const Ref& current_bytes) {
  if (!update_peaks(self, current_allocs.get(), current_bytes.get())) return nullptr;
  return none();
}

// `value > 0` for a loaded counter value: native for an int, the host comparison otherwise. -1 on error.
int loaded_positive(PyObject* value) {
  // An exact int is judged natively by sign; a replaced attribute may return any object, which is
  // then compared with 0 by the host.
  if (PyLong_CheckExact(value)) return is_positive(value) ? 1 : 0;
  Ref zero = Ref::steal(PyLong_FromLong(0));
  return zero ? PyObject_RichCompareBool(value, zero.get(), Py_GT) : -1;
}

// An int of at most 53 bits as the double that holds it exactly.
bool exact_double(PyObject* value, double& out) {
  // Subclasses of int are excluded, so their own division is used through the generic path.
  if (!PyLong_CheckExact(value)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  constexpr long long kExact = 1LL << 53;
  // 2**53 is the largest magnitude below which every integer has an exact double; e.g. 2**53 + 1
  // would round, so it is refused.
  if (overflow != 0 || v > kExact || v < -kExact) return false;
  out = static_cast<double>(v);
  return true;
}

// `a / b` with the host's true division. For two ints of at most 53 bits the double quotient is the correctly
// rounded one that int division gives, so those skip the generic protocol.
PyObject* true_divide(PyObject* a, PyObject* b) {
  double x, y;
  // Example: 3 and 4 give 0.75 directly, the same as 3 / 4.
  if (exact_double(a, x) && exact_double(b, y)) return PyFloat_FromDouble(x / y);
  return PyNumber_TrueDivide(a, b);
}

// f"{bucketed / total * 100.0:.1f}%", or "0.0%" when there is no allocation.
PyObject* ratio_text(PyObject* bucketed, PyObject* total, bool any) {
  Ref ratio;
  // No division at all when there are no allocations, which also covers a total of 0.
  if (!any) {
    ratio = Ref::steal(PyFloat_FromDouble(0.0));
  } else {
    // Example: bucketed 3 of total 4 gives 0.75, then 75.0 below, then the text 75.0%.
    Ref quotient = Ref::steal(true_divide(bucketed, total));
    if (!quotient) return nullptr;
    // A float quotient is scaled natively; any other result type goes through its own
    // multiplication with 100.0.
    if (PyFloat_CheckExact(quotient.get())) {
      ratio = Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(quotient.get()) * 100.0));
    } else {
      Ref hundred = Ref::steal(PyFloat_FromDouble(100.0));
      if (!hundred) return nullptr;
      ratio = Ref::steal(PyNumber_Multiply(quotient.get(), hundred.get()));
    }
  }
  if (!ratio) return nullptr;
  // The common float case is formatted natively; anything else is formatted with its own
  // __format__ and the spec .1f.
  if (PyFloat_CheckExact(ratio.get())) return frame::percent_text(PyFloat_AS_DOUBLE(ratio.get()));
  Ref spec = Ref::steal(PyUnicode_FromString(".1f"));
  if (!spec) return nullptr;
  Ref digits = Ref::steal(PyObject_Format(ratio.get(), spec.get()));
  if (!digits) return nullptr;
  // %U inserts the formatted digits and %% adds the literal percent sign.
  return PyUnicode_FromFormat("%U%%", digits.get());
}

// `total / count` if count > 0, else 0.0.
PyObject* average(PyObject* total, PyObject* count) {
  // Example: total 1500 with count 3 gives 500.0; a count of 0 or below gives 0.0 with no
  // division.
  int any = loaded_positive(count);
  if (any < 0) return nullptr;
  return any ? true_divide(total, count) : PyFloat_FromDouble(0.0);
}

// The snapshot's keys in order, every value None but the fixed allocation mode; get_snapshot fills a copy.
PyObject* snapshot_template;

bool make_snapshot_template() {
  Ref snapshot = Ref::steal(PyDict_New());
  if (!snapshot) return false;
  // The order of these keys is the order of the snapshot dict; allocation_mode comes after all of
  // them.
  PyObject* const keys[] = {names.total_allocations,
                            names.total_deallocations,
                            names.current_allocations,
                            names.bytes_allocated,
                            names.bytes_reserved,
                            names.peak_allocations,
                            names.peak_bytes_allocated,
                            names.bucketed_allocations,
                            names.fallback_allocations,
                            names.bucketed_allocation_ratio,
                            names.alignment_padding_bytes,
                            names.average_allocation_time_ns,
                            names.average_deallocation_time_ns};
  for (PyObject* key : keys)
    if (PyDict_SetItem(snapshot.get(), key, Py_None) < 0) return false;
  // The only value that stays constant across snapshots.
  if (PyDict_SetItem(snapshot.get(), names.allocation_mode, names.lock_free_c11_atomics) < 0) return false;
  // Stored globally and copied for each snapshot, so the key order is fixed once.
  replace_field(snapshot_template, snapshot.release());
  return true;
}

// One load() per public counter, in field order, without a lock: under concurrent recording the values may come
// from different moments.
PyObject* statistics_get_snapshot(LockFreeStatistics* self) {
  // One slot per statistic, indexed by Stat.
  Ref v[kStatCount];
  for (int i = 0; i < kStatCount; ++i) {
    // A failed load stops the snapshot with that error; earlier loads are released with the array.
    v[i] = Ref::steal(counter_get(self->*kCounters[i]));
    if (!v[i]) return nullptr;
  }
  // Whether anything was allocated decides both the ratio's zero case and, through average, the
  // allocation-time average.
  int any = loaded_positive(v[kTotalAllocations].get());
  if (any < 0) return nullptr;
  // The ratio divides bucketed by total allocations, not by bucketed plus fallback.
  Ref ratio = Ref::steal(ratio_text(v[kBucketedAllocations].get(), v[kTotalAllocations].get(), any > 0));
  if (!ratio) return nullptr;
  // Time totals are not returned themselves: each becomes an average over its own event count.
  Ref allocation_time = Ref::steal(average(v[kTotalAllocationTime].get(), v[kTotalAllocations].get()));
  if (!allocation_time) return nullptr;
  Ref deallocation_time = Ref::steal(average(v[kTotalDeallocationTime].get(), v[kTotalDeallocations].get()));
  if (!deallocation_time) return nullptr;

  // A copy of the template has all fourteen keys in order and room for them: setting the values never resizes.
  Ref snapshot = Ref::steal(PyDict_Copy(snapshot_template));
  // A copy of the template gives a new dict; every value is replaced below.
  if (!snapshot) return nullptr;
  // total_allocation_time_ns and total_deallocation_time_ns have no key; they appear only through
  // the two averages.
  const std::pair<PyObject*, PyObject*> items[] = {
      {names.total_allocations, v[kTotalAllocations].get()},
      {names.total_deallocations, v[kTotalDeallocations].get()},
      {names.current_allocations, v[kCurrentAllocations].get()},
      {names.bytes_allocated, v[kBytesAllocated].get()},
      {names.bytes_reserved, v[kBytesReserved].get()},
      {names.peak_allocations, v[kPeakAllocations].get()},
      {names.peak_bytes_allocated, v[kPeakBytes].get()},
      {names.bucketed_allocations, v[kBucketedAllocations].get()},
      {names.fallback_allocations, v[kFallbackAllocations].get()},
      {names.bucketed_allocation_ratio, ratio.get()},
      {names.alignment_padding_bytes, v[kAlignmentPaddingBytes].get()},
      {names.average_allocation_time_ns, allocation_time.get()},
      {names.average_deallocation_time_ns, deallocation_time.get()},
  };
  // Setting an existing key keeps its place, so the result follows the template's order.
  for (const auto& [key, value] : items)
    if (PyDict_SetItem(snapshot.get(), key, value) < 0) return nullptr;
  return snapshot.release();
}

// Under the lock: every native mirror, then every public counter, back to zero, each in field order. Recording
// that runs meanwhile takes no lock, so it may survive the reset or be wiped.
PyObject* statistics_reset(LockFreeStatistics* self) {
  // The lock only orders one reset against another; recording takes no lock and is not held back.
  frame::Section section = frame::with_lock(self->lock, [self] {
    // exchange writes 0 atomically, so a GIL-free writer in a py_ form never sees a half-written
    // mirror.
    for (int i = 0; i < kStatCount; ++i) mirror(self, static_cast<Stat>(i)).exchange(0);
    // Stops at the first counter whose clearing fails, leaving the later counters untouched and
    // making the section report failure.
    for (Field field : kCounters)
      if (!counter_clear(self->*field)) return false;
    return true;
  });
  return section == frame::Section::Failed ? nullptr : none();
}

// Builds a getset entry whose getter and setter read and replace the field as any object, which is
// why the counter calls above check each attribute's type on every use.
template <Field F>
constexpr PyGetSetDef counter_attribute(const char* name, const char* doc) {
  using Attribute = frame::ObjectAttribute<LockFreeStatistics, F>;
  return {name, Attribute::get, Attribute::set, doc, nullptr};
}

// Every public attribute is readable and assignable; the list ends with the zeroed entry the host
// requires.
PyGetSetDef statistics_getset[] = {
    counter_attribute<&LockFreeStatistics::total_allocations>("total_allocations", "Allocation events."),
    counter_attribute<&LockFreeStatistics::total_deallocations>("total_deallocations", "Deallocation events."),
    counter_attribute<&LockFreeStatistics::current_allocations>("current_allocations",
                                                                "Allocations minus deallocations."),
    counter_attribute<&LockFreeStatistics::bytes_allocated>("bytes_allocated", "Bytes of live allocations."),
    counter_attribute<&LockFreeStatistics::bytes_reserved>("bytes_reserved", "Reserved bytes."),
    counter_attribute<&LockFreeStatistics::peak_allocations>("peak_allocations", "Highest live allocation count seen."),
    counter_attribute<&LockFreeStatistics::peak_bytes_allocated>("peak_bytes_allocated",
                                                                 "Highest live byte count seen."),
    counter_attribute<&LockFreeStatistics::bucketed_allocations>("bucketed_allocations",
                                                                 "Allocations served by a bucketed pool."),
    counter_attribute<&LockFreeStatistics::fallback_allocations>("fallback_allocations",
                                                                 "Allocations served by the fallback path."),
    counter_attribute<&LockFreeStatistics::alignment_padding_bytes>("alignment_padding_bytes",
                                                                    "Padding bytes spent on alignment."),
    counter_attribute<&LockFreeStatistics::total_allocation_time_ns>("total_allocation_time_ns",
                                                                     "Summed allocation time, nanoseconds."),
    counter_attribute<&LockFreeStatistics::total_deallocation_time_ns>("total_deallocation_time_ns",
                                                                       "Summed deallocation time, nanoseconds."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The snapshot template needs the interned names, so this runs after intern_names.
bool make_lock_free_statistics() {
  // Built before the class is ready, so get_snapshot never sees a missing template.
  if (!make_snapshot_template()) return false;
  return frame::ready_class(
      &LockFreeStatistics_Type,
      {.name = "korvane.memory.tessin.LockFreeStatistics",
       .basicsize = sizeof(LockFreeStatistics),
       .doc = "Allocation statistics kept in atomic counters: recording takes no lock, peaks rise by "
              "compare-and-swap, and a snapshot derives averages and the bucketed ratio.",
       .new_ = frame::construct_ignoring_args<LockFreeStatistics, statistics_init>,
       .dealloc = frame::gc_dealloc<LockFreeStatistics, StatisticsFields>,
       .traverse = StatisticsFields::traverse,
       .clear = StatisticsFields::clear,
       .getset = statistics_getset});
}

// record_allocation and record_deallocation are the plain names; py_record_allocation and
// py_record_deallocation are the older forms, registered as attributes under those names with the
// same argument lists.
bool add_lock_free_statistics_methods() {
  PyTypeObject* t = &LockFreeStatistics_Type;
  using frame::method_entry;
  // record_allocation's defaults cover is_bucketed (True), padding and time_ns (0); size has none.
  if (!frame::add_method(
          t,
          {.entry = method_entry<statistics_record_allocation, LockFreeStatistics, kind::PyInt, kind::Truth,
                                 kind::PyInt, kind::PyInt>,
           .name = "record_allocation",
           .params = {"size", "is_bucketed", "padding", "time_ns"},
           .defaults = {frame::Value::boolean(true), 0, 0},
           .annotations =
               {{"size", "int"}, {"is_bucketed", "bool"}, {"padding", "int"}, {"time_ns", "int"}, {"return", "None"}},
           .doc = "\n        Record an allocation event.\n\n        Args:\n            size: Size of allocation in "
                  "bytes\n            is_bucketed: Whether allocation came from bucketed pool\n            "
                  "padding: Alignment padding bytes used\n            time_ns: Time taken for allocation in "
                  "nanoseconds\n        "}) ||
      !frame::add_method_as(
          t, "py_record_allocation",
          {.entry = method_entry<statistics_py_record_allocation, LockFreeStatistics, kind::PyInt, kind::Truth,
                                 kind::PyInt, kind::PyInt>,
           .name = "record_allocation",
           .params = {"size", "is_bucketed", "padding", "time_ns"},
           .defaults = {0, 0},
           .annotations = {{"size", "int"}, {"is_bucketed", "bool"}, {"padding", "int"}, {"time_ns", "int"}},
           .doc = "\n        Record allocation event.\n\n        Updates both internal atomics and public "
                  "AtomicCounter instances.\n        "}) ||
      !frame::add_method(
          t, {.entry = method_entry<statistics_record_deallocation, LockFreeStatistics, kind::PyInt, kind::PyInt>,
              .name = "record_deallocation",
              .params = {"size", "time_ns"},
              .defaults = {0},
              .annotations = {{"size", "int"}, {"time_ns", "int"}, {"return", "None"}},
              .doc = "\n        Record a deallocation event.\n\n        Args:\n            size: Size "
                     "of deallocation in bytes\n            time_ns: Time taken for deallocation in "
                     "nanoseconds\n        "}) ||
      !frame::add_method_as(
          t, "py_record_deallocation",
          {.entry = method_entry<statistics_py_record_deallocation, LockFreeStatistics, kind::PyInt, kind::PyInt>,
           .name = "record_deallocation",
           .params = {"size", "time_ns"},
           .defaults = {0},
           .annotations = {{"size", "int"}, {"time_ns", "int"}},
           .doc = "\n        Record deallocation event.\n\n        Updates both internal atomics and "
                  "public AtomicCounter instances.\n        "}))
    return false;
  // The returned function is kept for record_peaks to compare with the instance's lookup; a null
  // return means registration failed.
  update_peaks_function = frame::add_method(
      t, {.entry = method_entry<statistics_update_peaks, LockFreeStatistics, kind::PyInt, kind::PyInt>,
          .name = "_update_peaks",
          .params = {"current_allocs", "current_bytes"},
          .annotations = {{"current_allocs", "int"}, {"current_bytes", "int"}, {"return", "None"}},
          .doc = "\n        Raise the peaks with compare-and-swap loops.\n\n        Args:\n            "
                 "current_allocs: Current number of live allocations\n            current_bytes: Current number "
                 "of live bytes\n        "});
  // get_snapshot and reset are registered only after _update_peaks succeeded.
  return update_peaks_function != nullptr &&
         frame::add_method(t, {.entry = method_entry<statistics_get_snapshot, LockFreeStatistics>,
                               .name = "get_snapshot",
                               .annotations = {{"return", "dict"}},
                               .doc = "\n        Get atomic snapshot of statistics.\n\n        Returns:\n            "
                                      "Dictionary with all statistics\n        "}) &&
         frame::add_method(t, {.entry = method_entry<statistics_reset, LockFreeStatistics>,
                               .name = "reset",
                               .doc = "Reset all statistics to zero."});
}

// ---------------------------------------------------------------------------------------------------------------
// PerformanceTimer

struct PerformanceTimer {
  // Signed 64 bits; a perf_counter_ns reading that does not fit makes start() raise and leaves the
  // old value.
  PyObject_HEAD int64_t start_ns;  // the counter reading at start(); 0 before
};

KORVANE_CLASS_OBJECT(PerformanceTimer_Type)

bool timer_init(PerformanceTimer* self) {
  // Example: elapsed_ns() before start() subtracts 0 and so returns the raw counter reading.
  self->start_ns = 0;
  return true;
}

// time.perf_counter_ns(), with `time` found through the import system (sys.modules, imported when missing), not
// through the module attribute.
PyObject* perf_counter_ns() {
  // Looks in the module cache first; a miss without an error means time is not loaded yet.
  Ref time = Ref::steal(PyImport_GetModule(names.time));
  if (!time) {
    // An error from the lookup itself is passed on rather than treated as a miss.
    if (PyErr_Occurred()) return nullptr;
    time = Ref::steal(PyImport_Import(names.time));
    if (!time) return nullptr;
  }
  // Called by name each time, so a replaced time.perf_counter_ns is used.
  return PyObject_CallMethodNoArgs(time.get(), names.perf_counter_ns);
}

PyObject* timer_start(PerformanceTimer* self) {
  Ref now = Ref::steal(perf_counter_ns());
  int64_t start;
  // The reading is converted to signed 64 bits before it is stored, so a failed reading or
  // conversion leaves start_ns unchanged.
  if (!now || !kind::I64::convert(now.get(), start, kind::Param{})) return nullptr;
  self->start_ns = start;
  return none();
}

// Host-int subtraction: no overflow whatever the reading.
PyObject* timer_elapsed_ns(PerformanceTimer* self) {
  Ref now = Ref::steal(perf_counter_ns());
  if (!now) return nullptr;
  // Both numbers are host ints, so the difference is exact even when the two readings differ in
  // size.
  Ref start = Ref::steal(PyLong_FromLongLong(self->start_ns));
  if (!start) return nullptr;
  // The difference is passed to check_result with the int type before it is returned.
  return frame::check_result(PyNumber_Subtract(now.get(), start.get()), &PyLong_Type);
}

// self.elapsed_ns() / divisor, with elapsed_ns looked up on the instance so that a subclass's is used.
PyObject* elapsed_per(PerformanceTimer* self, double divisor) {
  // find_override tells whether elapsed_ns was replaced; without a replacement the native function
  // is called directly.
  Ref override_method;
  if (!frame::find_override(reinterpret_cast<PyObject*>(self), &PerformanceTimer_Type, names.elapsed_ns,
                            elapsed_ns_function, override_method))
    return nullptr;
  // Only an override can make the result something other than an int.
  Ref ns = Ref::steal(override_method ? PyObject_CallNoArgs(override_method.get()) : timer_elapsed_ns(self));
  if (!ns) return nullptr;
  // Example: 2500 ns divided by 1000.0 gives 2.5 microseconds; an int too large for a double
  // raises OverflowError.
  if (PyLong_Check(ns.get())) {
    double value = PyLong_AsDouble(ns.get());
    if (value == -1.0 && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(value / divisor);
  }
  // A float result is divided natively, like an int.
  if (PyFloat_Check(ns.get())) return PyFloat_FromDouble(PyFloat_AS_DOUBLE(ns.get()) / divisor);
  Ref by = Ref::steal(PyFloat_FromDouble(divisor));
  if (!by) return nullptr;
  // Any other type divides by a float divisor through its own protocol; the result is passed to
  // check_result with the float type.
  return frame::check_result(PyNumber_TrueDivide(ns.get(), by.get()), &PyFloat_Type);
}

// 1000 ns in a microsecond.
PyObject* timer_elapsed_us(PerformanceTimer* self) { return elapsed_per(self, 1000.0); }
// One million ns in a millisecond.
PyObject* timer_elapsed_ms(PerformanceTimer* self) { return elapsed_per(self, 1000000.0); }

// No lock and no references, so plain_dealloc is enough and the type takes no part in garbage
// collection.
bool make_performance_timer() {
  return frame::ready_class(&PerformanceTimer_Type,
                            {.name = "korvane.memory.tessin.PerformanceTimer",
                             .basicsize = sizeof(PerformanceTimer),
                             .doc = "High-resolution timer for performance measurement.",
                             .new_ = frame::construct_ignoring_args<PerformanceTimer, timer_init>,
                             .dealloc = frame::plain_dealloc<PerformanceTimer>});
}

bool add_performance_timer_methods() {
  PyTypeObject* t = &PerformanceTimer_Type;
  using frame::method_entry;
  if (!frame::add_method(
          t, {.entry = method_entry<timer_start, PerformanceTimer>, .name = "start", .doc = "Start timing."}))
    return false;
  // Kept for elapsed_per, which compares it with the instance's lookup to detect an override.
  elapsed_ns_function = frame::add_method(t, {.entry = method_entry<timer_elapsed_ns, PerformanceTimer>,
                                              .name = "elapsed_ns",
                                              .annotations = {{"return", "int"}},
                                              .doc = "Get elapsed time in nanoseconds."});
  // elapsed_us and elapsed_ms are added only after elapsed_ns registered successfully.
  return elapsed_ns_function != nullptr &&
         frame::add_method(t, {.entry = method_entry<timer_elapsed_us, PerformanceTimer>,
                               .name = "elapsed_us",
                               .annotations = {{"return", "float"}},
                               .doc = "Get elapsed time in microseconds."}) &&
         frame::add_method(t, {.entry = method_entry<timer_elapsed_ms, PerformanceTimer>,
                               .name = "elapsed_ms",
                               .annotations = {{"return", "float"}},
                               .doc = "Get elapsed time in milliseconds."});
}

// ---------------------------------------------------------------------------------------------------------------
// AtomicCounterWrapper
//
// A plain Python class made with type(): its functions are plain-mode function objects, so `self` is their first,
// counted parameter. Each call reads the instance attribute `_counter` and calls a py_ alias on it by name.

PyObject* wrapper_init(PyObject* self, const Ref& initial_value) {
  // From the class object itself, not through the module attribute.
  Ref counter = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&AtomicCounter_Type), initial_value.get()));
  // _counter is an ordinary instance attribute: reassigning it redirects every later method call.
  if (!counter || PyObject_SetAttr(self, names._counter, counter.get()) < 0) return nullptr;
  return none();
}

// self._counter.<name>(args...)
template <class... Args>
PyObject* call_wrapped(PyObject* self, PyObject* name, Args... args) {
  // Read again on each call, so the call goes to whatever _counter holds at that moment.
  Ref counter = Ref::steal(PyObject_GetAttr(self, names._counter));
  if (!counter) return nullptr;
  // Calls the counter's method by name, so a counter subclass or replacement is honoured.
  return frame::call_method(counter.get(), name, args...);
}

// Passes the call's result to check_result with the int type; a failed call stays a failure.
PyObject* int_result(PyObject* result) { return frame::check_result(result, &PyLong_Type); }

PyObject* wrapper_load(PyObject* self) { return int_result(call_wrapped(self, names.py_load)); }

PyObject* wrapper_store(PyObject* self, const Ref& value) {
  // The counter's result is dropped; the wrapper returns None once the call succeeds.
  return discard(call_wrapped(self, names.py_store, value.get())) ? none() : nullptr;
}

PyObject* wrapper_increment(PyObject* self, const Ref& delta) {
  return int_result(call_wrapped(self, names.py_increment, delta.get()));
}

PyObject* wrapper_decrement(PyObject* self, const Ref& delta) {
  return int_result(call_wrapped(self, names.py_decrement, delta.get()));
}

// The result passes unchecked.
PyObject* wrapper_compare_and_swap(PyObject* self, const Ref& expected, const Ref& new_value) {
  return call_wrapped(self, names.py_compare_and_swap, expected.get(), new_value.get());
}

PyObject* wrapper_fetch_and_add(PyObject* self, const Ref& delta) {
  return int_result(call_wrapped(self, names.py_fetch_and_add, delta.get()));
}

// Used as the class name, the qualified name and the module global the class is bound to.
constexpr const char* kWrapperName = "AtomicCounterWrapper";

bool add_wrapper_function(PyObject* ns, const frame::FunctionDef& def) {
  // Plain-mode function objects: when read through an instance they become bound methods and self
  // arrives as the first counted parameter.
  Ref f = Ref::steal(frame::make_function(def, nullptr, kModuleName, kWrapperName));
  return f && PyDict_SetItemString(ns, def.name, f.get()) == 0;
}

// Builds a class namespace by hand, then calls type on it, so the result is an ordinary Python
// class with native-backed functions.
bool make_atomic_counter_wrapper() {
  using frame::function_entry;
  Ref ns = Ref::steal(PyDict_New());
  if (!ns) return false;
  Ref module = Ref::steal(PyUnicode_FromString(kModuleName));
  Ref qualname = Ref::steal(PyUnicode_FromString(kWrapperName));
  Ref doc = Ref::steal(PyUnicode_FromString("Python wrapper for Vexel AtomicCounter (backward compatibility)."));
  // __module__, __qualname__ and __doc__ are set in the namespace before any function is added, as
  // a class statement would set them.
  if (!module || !qualname || !doc || PyDict_SetItemString(ns.get(), "__module__", module.get()) < 0 ||
      PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0 ||
      PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0)
    return false;
  // Every wrapper parameter is converted as a host int (kind::PyInt), so range checks happen
  // later, in the counter the call reaches.
  if (!add_wrapper_function(ns.get(), {.entry = function_entry<wrapper_init, kind::Object, kind::PyInt>,
                                       .name = "__init__",
                                       .params = {"self", "initial_value"},
                                       .defaults = {0},
                                       .annotations = {{"initial_value", "int"}}}) ||
      !add_wrapper_function(ns.get(), {.entry = function_entry<wrapper_load, kind::Object>,
                                       .name = "load",
                                       .params = {"self"},
                                       .annotations = {{"return", "int"}}}) ||
      !add_wrapper_function(ns.get(), {.entry = function_entry<wrapper_store, kind::Object, kind::PyInt>,
                                       .name = "store",
                                       .params = {"self", "value"},
                                       .annotations = {{"value", "int"}}}) ||
      !add_wrapper_function(ns.get(), {.entry = function_entry<wrapper_increment, kind::Object, kind::PyInt>,
                                       .name = "increment",
                                       .params = {"self", "delta"},
                                       .defaults = {1},
                                       .annotations = {{"delta", "int"}, {"return", "int"}}}) ||
      !add_wrapper_function(ns.get(), {.entry = function_entry<wrapper_decrement, kind::Object, kind::PyInt>,
                                       .name = "decrement",
                                       .params = {"self", "delta"},
                                       .defaults = {1},
                                       .annotations = {{"delta", "int"}, {"return", "int"}}}) ||
      !add_wrapper_function(ns.get(),
                            {.entry = function_entry<wrapper_compare_and_swap, kind::Object, kind::PyInt, kind::PyInt>,
                             .name = "compare_and_swap",
                             .params = {"self", "expected", "new_value"},
                             .annotations = {{"expected", "int"}, {"new_value", "int"}, {"return", "bool"}}}) ||
      !add_wrapper_function(ns.get(), {.entry = function_entry<wrapper_fetch_and_add, kind::Object, kind::PyInt>,
                                       .name = "fetch_and_add",
                                       .params = {"self", "delta"},
                                       .annotations = {{"delta", "int"}, {"return", "int"}}}))
    return false;
  // type(name, (), namespace): no explicit bases, so the class derives from object alone.
  Ref cls =
      Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O", kWrapperName, ns.get()));
  // Bound as a module global only after the class was built.
  return cls && frame::set_global(kWrapperName, cls.get());
}

// ---------------------------------------------------------------------------------------------------------------
// Module

PyObject* as_object(PyTypeObject* type) { return reinterpret_cast<PyObject*>(type); }

// The order is required: names before classes, classes bound before their methods are added,
// threading imported before anything constructs a lock, and the wrapper built after
// AtomicCounter's py_ aliases exist.
bool module_body(PyObject*) {
  // Nothing below may use a Names field before this succeeds.
  if (!intern_names()) return false;
  // The native classes, bound under their names.
  if (!make_atomic_counter() || !frame::set_global("AtomicCounter", as_object(&AtomicCounter_Type)) ||
      !make_atomic_pointer() || !frame::set_global("AtomicPointer", as_object(&AtomicPointer_Type)) ||
      !make_lock_free_stack() || !frame::set_global("LockFreeStack", as_object(&LockFreeStack_Type)) ||
      !make_lock_free_statistics() || !frame::set_global("LockFreeStatistics", as_object(&LockFreeStatistics_Type)) ||
      !make_performance_timer() || !frame::set_global("PerformanceTimer", as_object(&PerformanceTimer_Type)))
    return false;
  // threading must be a module attribute before any AtomicPointer, LockFreeStack or
  // LockFreeStatistics is constructed, because new_lock reads it there.
  if (!frame::import_module("threading") || !frame::import_module("time")) return false;
  // Binds Optional, TypeVar and Generic as module globals.
  if (!frame::import_from("typing", {"Optional", "TypeVar", "Generic"})) return false;
  // Methods, in class order.
  if (!add_atomic_counter_methods() || !add_atomic_pointer_methods() || !add_lock_free_stack_methods() ||
      !add_lock_free_statistics_methods() || !add_performance_timer_methods())
    return false;
  // Needs AtomicCounter's py_ aliases, so it follows the method registrations.
  if (!make_atomic_counter_wrapper()) return false;
  // The logger must be bound before the load message below is written through it.
  if (!frame::bind_logger()) return false;
  if (!frame::log_text("info", "Korvane Vexel Tessin loaded - C11 atomics active (10-20\xC3\x97 speedup)"))
    return false;
  // Set last: it is bound only after every earlier step returned true.
  return frame::set_global("VEXEL_ATOMICS_AVAILABLE", Py_True);
}

// Full name, short name, module doc and body; module_init runs module_body with the new module.
constexpr frame::ModuleInfo kModule = {
    kModuleName, "tessin",
    "Lock-free synchronisation primitives: atomic counters, allocation statistics, a versioned pointer, a stack and "
    "a nanosecond timer.",
    module_body};

}  // namespace
}  // namespace korvane::memory

// The host's entry point for the extension; it only hands kModule to module_init.
PyMODINIT_FUNC PyInit_tessin() { return korvane::frame::module_init(korvane::memory::kModule); }
