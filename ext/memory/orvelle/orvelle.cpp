// korvane.memory.orvelle: FastRedBlackTree, an index of free memory blocks keyed by size.
//
// The tree itself is the native core of tree.h; this file is its host layer. Writers (insert, delete, clear,
// remove_ge) run under the tree's writer lock with the sequence counter odd; the lookups find_best_fit and
// find_all_exact take no lock, walk with the GIL released and validate themselves against the counter.
//
// No host code ever runs while the tree is half-changed: a write section changes the tree in one native step that
// keeps the GIL (the only time the counter is odd), and calls host code (a block's __eq__, time.perf_counter_ns,
// the counters) only before or after that step; the block references it drops are released after the section has
// ended and the lock is released, so a block's destructor always finds a consistent tree (and may itself use the
// tree). Readers of other threads therefore never meet an odd counter and never wait for a writer.
//
// The tree's counters are tessin's AtomicCounter objects, reached through tessin's C API (korvane/tessin.h). Native
// code reaches insert, find_best_fit, remove_ge and size through this module's own C API (korvane/orvelle.h).
#include "korvane/orvelle.h"

#include <time.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "frame/frame.h"
#include "korvane/tessin.h"
#include "memory/orvelle/tree.h"

namespace korvane::memory::orvelle {
namespace {

namespace kind = frame::kind;

// ---------------------------------------------------------------------------------------------------------------
// Module state

// Attempts of find_best_fit and find_all_exact before they give up.
constexpr int kMaxRetries = 100;

// The operation counters, in the order get_stats reports them. They are kept natively: nothing but get_stats reads
// them, and it reports them as a dict with these keys, in this order.
enum Stat {
  kTotalBlocks,
  kTotalInsertions,
  kTotalDeletions,
  kTotalSearches,
  kBucketHits,
  kTreeHits,
  kOperationCount,
  kStatCount
};

// Their keys, by Stat.
constexpr const char* kStatNames[kStatCount] = {"total_blocks", "total_insertions", "total_deletions", "total_searches",
                                                "bucket_hits",  "tree_hits",        "operation_count"};

struct State {
  frame::Name _sanitize_size{"_sanitize_size"};
  frame::Name size{"size"};
  frame::Name increment{"increment"};
  frame::Name load{"load"};
  frame::Name sleep{"sleep"};
  frame::Name perf_counter_ns{"perf_counter_ns"};
  frame::Name time{"time"};
  frame::Name AtomicCounter{"AtomicCounter"};
  frame::Name ATOMIC_AVAILABLE{"ATOMIC_AVAILABLE"};
  // get_stats keys: the operation counters (by Stat), then the rest in report order.
  frame::Names<kStatCount> stat_names{kStatNames};
  frame::Name circuit_breaker_trips{"circuit_breaker_trips"};
  frame::Name node_count{"node_count"};
  frame::Name height{"height"};
  frame::Name sampled_operations{"sampled_operations"};
  frame::Name is_valid{"is_valid"};
  PyObject* zero;     // 0
  PyObject* backoff;  // 0.0001, the reader's sleep in seconds
  // The interpreter's own time.perf_counter_ns, found once; nullptr when the first import did not find it.
  PyObject* own_perf_counter;
  // Armed while this module's `time` is a module whose perf_counter_ns is the interpreter's own, until the module's
  // globals or that module's attributes change.
  frame::DictWatch own_clock_watch;
  // tessin's C API, which runs the operations of its own AtomicCounter natively; nullptr when this import found no
  // usable one, and every counter is then called at the Python level.
  const KorvaneTessinAPI* tessin;
};
State state;

// ---------------------------------------------------------------------------------------------------------------
// The tree object

struct TreeObject {
  PyObject_HEAD
  Tree tree;             // root, sequence counter, reader registrations, deferred records
  uint64_t node_count;   // blocks stored: tree nodes plus chain entries
  PyObject* write_lock;  // a threading.Lock, taken by every write section
  uint32_t sample_rate;
  PyObject* op_counter;
  PyObject* sample_counter;
  bool use_atomic;
  PyObject* stats_lock;  // a threading.Lock, taken by get_stats and reset_circuit_breaker
  int64_t stats[kStatCount];
  bool breaker_reset;  // reset_circuit_breaker ran since construction or clear: circuit_breaker_trips (0) is reported
  // The thread inside a write section, or nullptr. Tells a reader called from the section's own host code, and
  // guards against a writer lock that lets a second writer in.
  PyThreadState* writer;
};

using Fields = frame::ObjectFields<TreeObject, &TreeObject::write_lock, &TreeObject::op_counter,
                                   &TreeObject::sample_counter, &TreeObject::stats_lock>;

KORVANE_CLASS_OBJECT(Tree_Type);

void* record_allocate(std::size_t n) { return PyMem_Malloc(n); }
void record_release(void* p) { PyMem_Free(p); }
constexpr Allocator kRecordAllocator{record_allocate, record_release};

PyObject* block_of(const Entry* e) { return static_cast<PyObject*>(e->block); }

// ---------------------------------------------------------------------------------------------------------------
// Counters
//
// A counter of exactly tessin's AtomicCounter class has its operation run natively through tessin's C API, with the
// GIL held: the result is that of its Python-level method, without the call. Any other object, a subclass instance
// or a stand-in bound as the module attribute AtomicCounter included, gets the Python-level call.

bool is_native_counter(PyObject* obj) { return state.tessin != nullptr && Py_TYPE(obj) == state.tessin->AtomicCounter; }

// A new AtomicCounter(0), through the module attribute; the class is released with `after`.
Ref new_counter(frame::DeferredRelease& after) {
  Ref cls = frame::global(state.AtomicCounter);
  if (!cls) return Ref();
  PyObject* args[1] = {state.zero};
  Ref counter = Ref::steal(PyObject_Vectorcall(cls.get(), args, 1, nullptr));
  return after.keep(std::move(cls)) ? std::move(counter) : Ref();
}

// The same outside any lock section.
Ref new_counter() {
  frame::DeferredRelease now;
  return new_counter(now);
}

// `counter.increment()`, its result dropped after the lock section that calls it (`after`).
bool bump(PyObject* counter, frame::DeferredRelease& after) {
  if (is_native_counter(counter)) {
    state.tessin->counter_increment(counter, 1);
    return true;
  }
  Ref result = frame::call_method(counter, state.increment);
  return result && after.keep(std::move(result));
}

// `counter.load()`.
Ref counter_load(PyObject* counter) {
  if (is_native_counter(counter)) return Ref::steal(PyLong_FromLongLong(state.tessin->counter_load(counter)));
  return frame::call_method(counter, state.load);
}

void reset_stats(TreeObject* self) {
  for (int64_t& v : self->stats) v = 0;
  self->breaker_reset = false;
}

// The sampling decision of an insertion: true when the insertion's number is a multiple of sample_rate.
bool sample_decision(TreeObject* self, bool& sample) {
  sample = false;
  if (!self->use_atomic) return true;
  PyObject* counter = self->op_counter;
  if (is_native_counter(counter)) {
    int64_t n = state.tessin->counter_increment(counter, 1);
    sample = self->sample_rate != 0 && n % static_cast<int64_t>(self->sample_rate) == 0;
    return true;
  }
  Ref n = frame::call_method(counter, state.increment);
  if (!n) return false;
  if (self->sample_rate == 0) return true;
  Ref rate = Ref::steal(PyLong_FromUnsignedLong(self->sample_rate));
  if (!rate) return false;
  Ref rem = Ref::steal(PyNumber_Remainder(n.get(), rate.get()));
  if (!rem) return false;
  int eq = PyObject_RichCompareBool(rem.get(), state.zero, Py_EQ);
  if (eq < 0) return false;
  sample = eq != 0;
  return true;
}

bool record_sample(TreeObject* self, frame::DeferredRelease& after) {
  return !self->use_atomic || bump(self->sample_counter, after);
}

// ---------------------------------------------------------------------------------------------------------------
// The size check
//
// Every operation that takes a size runs `self._sanitize_size(size)` and converts the result to uint64. For an
// instance of exactly this class the check runs natively; a subclass that overrides `_sanitize_size` gets its
// override called. The operations take the size as a host int (the methods) or as a uint64 (the C API).

enum class SizeCheck { Ok, Invalid, Failed };  // Invalid: the check raised ValueError

// Raises the size check's ValueError for a negative size. Frozen text.
[[gnu::cold, gnu::noinline]] PyObject* invalid_size(PyObject* size) {
  PyErr_Format(PyExc_ValueError, "Invalid size: %S", size);
  return nullptr;
}

// The native check of a host int: 0 and positive sizes pass, negative ones are invalid.
SizeCheck native_size(PyObject* size, uint64_t& out) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(size, &overflow);
  if (overflow == 0 && v >= 0) {
    out = static_cast<uint64_t>(v);
    return SizeCheck::Ok;
  }
  if (v == -1 && PyErr_Occurred()) return SizeCheck::Failed;
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    invalid_size(size);
    return SizeCheck::Invalid;
  }
  return kind::U64::convert(size, out, kind::Param{nullptr, "size"}) ? SizeCheck::Ok : SizeCheck::Failed;
}

// A uint64 is never negative.
SizeCheck native_size(uint64_t size, uint64_t& out) {
  out = size;
  return SizeCheck::Ok;
}

Ref size_object(PyObject* size) { return Ref::borrow(size); }
Ref size_object(uint64_t size) { return Ref::steal(PyLong_FromUnsignedLongLong(size)); }

template <class Size>
SizeCheck checked_size(TreeObject* self, Size size, uint64_t& out) {
  Ref override_method;
  if (!frame::find_override(reinterpret_cast<PyObject*>(self), &Tree_Type, state._sanitize_size, override_method))
    return SizeCheck::Failed;
  if (!override_method) return native_size(size, out);
  Ref arg = size_object(size);
  if (!arg) return SizeCheck::Failed;
  PyObject* args[1] = {arg.get()};
  Ref checked = Ref::steal(PyObject_Vectorcall(override_method.get(), args, 1, nullptr));
  if (!checked) return PyErr_ExceptionMatches(PyExc_ValueError) ? SizeCheck::Invalid : SizeCheck::Failed;
  return kind::U64::convert(checked.get(), out, kind::Param{nullptr, "size"}) ? SizeCheck::Ok : SizeCheck::Failed;
}

// The check for the operations that answer an invalid size with an empty result instead of the ValueError.
template <class Size>
SizeCheck checked_size_quiet(TreeObject* self, Size size, uint64_t& out) {
  SizeCheck r = checked_size(self, size, out);
  if (r == SizeCheck::Invalid) PyErr_Clear();
  return r;
}

// ---------------------------------------------------------------------------------------------------------------
// Write sections and readers

// A write section, inside the writer lock. The section changes the tree only in `change`, one native step that
// keeps the GIL and runs no host code, bracketed by the two increments of the sequence counter: readers holding the
// GIL never see the counter odd, and a reader whose walk without the GIL overlaps the step sees it changed. Host
// code that the section runs before or after its change (a block's __eq__, a counter's method, the clock, or
// remove_ge's search with the GIL released) meets a consistent tree and an even counter, so readers of other
// threads go on reading meanwhile; a reader that such host code calls in the section's own thread is told apart by
// `writer` (inside_own_write_section), which a section that runs no host code (`native`) has no need to set. A
// section adds exactly 2 to the counter, also when it changes nothing.
class WriteSection {
 public:
  explicit WriteSection(TreeObject* self, bool native = false) : self_(self) {
    if (!native) self_->writer = PyThreadState_Get();
  }
  ~WriteSection() {
    if (!changed_) {
      self_->tree.begin_write();
      self_->tree.end_write();
    }
    self_->writer = nullptr;
  }
  WriteSection(const WriteSection&) = delete;
  WriteSection& operator=(const WriteSection&) = delete;

  // Runs `step`, which changes the tree without touching host objects (it may take and drop a reference).
  template <class Step>
  void change(Step&& step) {
    self_->tree.begin_write();
    step();
    self_->tree.end_write();
    changed_ = true;
  }

 private:
  TreeObject* self_;
  bool changed_ = false;
};

// True in host code that a write section of this tree runs in the calling thread (a block's __eq__ during delete):
// that section cannot end before such a reader returns, so the reader backs off as from an odd counter, and gives up.
bool inside_own_write_section(const TreeObject* self) {
  return self->writer != nullptr && self->writer == PyThreadState_Get();
}

// Runs `body(native)` as a write section under the writer lock. When the lock is the interpreter's own and free and
// `native()` says that the section will neither release the GIL nor run host code, the body runs with `native` true
// and without taking the lock: no other section can overlap it (frame::lock_is_free), and the lock's two calls
// would cost as much as the section itself.
template <class Native, class Body>
bool write_section(TreeObject* self, Native&& native, Body&& body) {
  if (frame::lock_is_free(self->write_lock) && native()) return body(true);
  return frame::locked(self->write_lock, [&] { return body(false); });
}

// Only a writer lock that is not a real mutual-exclusion lock lets a second write section start inside the first.
[[gnu::cold, gnu::noinline]] bool reentered() {
  PyErr_SetString(PyExc_RuntimeError, "FastRedBlackTree write section entered while another one is running");
  return false;
}

// Registration of a reader for as long as it may touch records.
class ReaderRegistration {
 public:
  explicit ReaderRegistration(Tree& tree) : tree_(&tree) { tree_->reader_enter(); }
  ~ReaderRegistration() { leave(); }
  void leave() {
    if (tree_ != nullptr) tree_->reader_exit();
    tree_ = nullptr;
  }
  ReaderRegistration(const ReaderRegistration&) = delete;
  ReaderRegistration& operator=(const ReaderRegistration&) = delete;

 private:
  Tree* tree_;
};

// The interpreter's own clock of time.perf_counter_ns, read directly (the same monotonic clock, without the call).
uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Whether time.perf_counter_ns is, at this moment, the interpreter's own: reading it then runs no host code. Seen
// through this module's globals and the `time` module's dict, and known until either changes. Any other way to it
// (a `time` that is no plain module, one found among the builtins) is left to the section's own lookup.
bool own_clock() {
  frame::DictWatch& watch = state.own_clock_watch;
  if (watch.unchanged()) return true;
  PyObject* globals = frame::module_globals();
  PyObject* time = PyDict_GetItemWithError(globals, state.time);
  if (time != nullptr && PyModule_CheckExact(time)) {
    PyObject* attributes = PyModule_GetDict(time);
    PyObject* fn = PyDict_GetItemWithError(attributes, state.perf_counter_ns);
    if (fn != nullptr && fn == state.own_perf_counter) {
      watch.watch(globals, attributes);
      return true;
    }
  }
  PyErr_Clear();  // a lookup error comes again, in its place, from the section's own lookup
  return false;
}

// time.perf_counter_ns() through the module attribute, as an unsigned 64-bit value. While the attribute still is
// the interpreter's own function, its clock is read directly. What the lookups and the call give is released after
// the lock section that reads the clock (`after`): a stand-in may have dropped every other reference to it.
bool perf_counter_ns(uint64_t& out, frame::DeferredRelease& after) {
  Ref time = frame::global(state.time);
  if (!time) return false;
  Ref fn = frame::attribute(time.get(), state.perf_counter_ns);
  if (!after.keep(std::move(time)) || !fn) return false;
  if (fn.get() == state.own_perf_counter) {
    out = monotonic_ns();
    return after.keep(std::move(fn));
  }
  Ref now = Ref::steal(PyObject_CallNoArgs(fn.get()));
  if (!after.keep(std::move(fn)) || !now) return false;
  bool converted = kind::U64::convert(now.get(), out, kind::Param{nullptr, "timestamp"});
  return after.keep(std::move(now)) && converted;
}

// The reader's back-off while a write is in progress: time.sleep(0.0001) through the module attribute.
bool back_off() { return static_cast<bool>(frame::call_global_method(state.time, state.sleep, state.backoff)); }

// Releases, in order, the blocks of records that left the tree together, freeing (or parking) the records.
// Runs outside any write section: each release may run a block's destructor, which may use the tree.
void release_records(Tree& tree, ReleaseList& list) {
  while (list.head != nullptr) Py_DECREF(static_cast<PyObject*>(tree.release_front(list)));
}

// Takes every record out of the tree and releases them (GC clearing and destruction). Repeats while a released
// block's destructor put new blocks into the tree.
void release_all(TreeObject* self) {
  while (self->tree.root() != nullptr) {
    ReleaseList list;
    {
      WriteSection section(self);
      section.change([&] {
        list = self->tree.detach_all();
        self->node_count = 0;
      });
    }
    release_records(self->tree, list);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Construction, GC and destruction

bool tree_init(TreeObject* self, uint32_t sample_rate) {
  self->write_lock = none();
  self->op_counter = none();
  self->sample_counter = none();
  self->stats_lock = none();
  reset_stats(self);
  new (&self->tree) Tree(kRecordAllocator);
  self->node_count = 0;
  self->writer = nullptr;
  if (!frame::keep(self->write_lock, frame::new_lock())) return false;
  self->sample_rate = sample_rate;
  Ref available = frame::global(state.ATOMIC_AVAILABLE);
  if (!available) return false;
  int use_atomic = PyObject_IsTrue(available.get());
  if (use_atomic < 0) return false;
  if (use_atomic && !(frame::keep(self->op_counter, new_counter()) && frame::keep(self->sample_counter, new_counter())))
    return false;
  self->use_atomic = use_atomic != 0;
  return frame::keep(self->stats_lock, frame::new_lock());
}

using TreeInit = frame::Initialiser<TreeObject, tree_init, kind::U32>;

// GC visits the object fields and every stored block, so that cycles through blocks can be collected.
int tree_traverse(PyObject* op, visitproc visit, void* arg) {
  if (int r = Fields::traverse(op, visit, arg)) return r;
  auto* self = reinterpret_cast<TreeObject*>(op);
  return Tree::for_each_block(self->tree.root(),
                              [&](void* block) { return visit(static_cast<PyObject*>(block), arg); });
}

// GC clearing releases the stored blocks (the tree is empty afterwards) and replaces the object fields with None.
int tree_clear(PyObject* op) {
  release_all(reinterpret_cast<TreeObject*>(op));
  return Fields::clear(op);
}

void tree_finish(TreeObject* self) {
  release_all(self);
  self->tree.~Tree();
}

// ---------------------------------------------------------------------------------------------------------------
// _sanitize_size, insert, delete, clear

PyObject* tree_sanitize_size(Ref& size) {
  int negative = PyObject_RichCompareBool(size.get(), state.zero, Py_LT);
  if (negative < 0) return nullptr;
  if (negative) return invalid_size(size.get());
  return size.release();
}

[[gnu::cold, gnu::noinline]] bool record_alloc_failed() {
  PyErr_SetString(PyExc_MemoryError, "Failed to allocate RB node");  // Frozen text
  return false;
}

// insert(size, block), for the method and the C API; false with an exception set.
template <class Size>
bool insert(TreeObject* self, Size size, PyObject* block) {
  uint64_t c_size = 0;
  if (checked_size(self, size, c_size) != SizeCheck::Ok) return false;
  bool sample;
  if (!sample_decision(self, sample)) return false;
  // With the interpreter's own clock and a native sample counter, the section runs no host code.
  auto native = [&] { return own_clock() && (!sample || is_native_counter(self->sample_counter)); };
  frame::DeferredRelease after;  // what host code of the section gives back, released after the lock
  return write_section(self, native, [&](bool clock_is_own) {
    if (self->writer != nullptr) return reentered();
    WriteSection section(self, clock_is_own);
    uint64_t timestamp = 0;
    if (clock_is_own) {
      timestamp = monotonic_ns();
    } else if (!perf_counter_ns(timestamp, after)) {
      return false;
    }
    // A block of a size the tree holds joins that size's chain; another size gets a tree node.
    Tree& tree = self->tree;
    Record* existing = tree.find_exact(c_size);
    Record* node = nullptr;
    Entry* entry = nullptr;
    if (existing != nullptr) {
      entry = tree.make_entry(block, timestamp);
    } else {
      node = tree.make_record(c_size, block, timestamp);
    }
    if (node == nullptr && entry == nullptr) return record_alloc_failed();
    Py_INCREF(block);
    section.change([&] {
      if (entry != nullptr) {
        tree.link_entry(existing, entry);
      } else {
        tree.link_record(node);
      }
      self->node_count += 1;
      self->stats[kTotalBlocks] += 1;
      self->stats[kTotalInsertions] += 1;
      self->stats[kOperationCount] += 1;
    });
    return !sample || record_sample(self, after);
  });
}

PyObject* tree_insert(TreeObject* self, const Ref& size, PyObject* block) {
  return insert(self, size.get(), block) ? py_bool(true) : nullptr;
}

// `stored == block` with the host's equality operator (no identity shortcut), as a truth value. The stored block
// stays referenced by the tree throughout (no writer can run meanwhile); the comparison's result is released after
// the lock section (`after`), and until then stays alive there (True, False and None always are).
int blocks_equal(PyObject* stored, PyObject* block, frame::DeferredRelease& after) {
  PyObject* eq = PyObject_RichCompare(stored, block, Py_EQ);
  if (eq == nullptr || !after.keep(eq)) return -1;
  return PyObject_IsTrue(eq);
}

PyObject* tree_delete(TreeObject* self, const Ref& size, PyObject* block) {
  uint64_t c_size;
  switch (checked_size_quiet(self, size.get(), c_size)) {
    case SizeCheck::Ok:
      break;
    case SizeCheck::Invalid:
      return py_bool(false);
    case SizeCheck::Failed:
      return nullptr;
  }
  Ref removed;  // the removed block's reference, released after the section and the lock
  frame::DeferredRelease after;
  bool ok = frame::locked(self->write_lock, [&] {
    if (self->writer != nullptr) return reentered();
    WriteSection section(self);
    Record* node = self->tree.find_exact(c_size);
    if (node == nullptr) return true;
    // The first equal block: the tree node's own, then the chain's from its head. The equality methods run before
    // the change, so they see a consistent tree; no other writer can run meanwhile. (Relaxed loads: writers change
    // links only under the writer lock and the GIL, which order them before this section.)
    Entry* prev = nullptr;
    Entry* match = &node->head;
    int eq;
    while ((eq = blocks_equal(block_of(match), block, after)) == 0) {
      prev = match;
      match = match->next.load(std::memory_order_relaxed);
      if (match == nullptr) return true;
    }
    if (eq < 0) return false;
    section.change([&] {
      removed = Ref::steal(
          static_cast<PyObject*>(prev == nullptr ? self->tree.take_first(node) : self->tree.unlink_entry(prev, match)));
      self->node_count -= 1;
      self->stats[kTotalBlocks] -= 1;
      self->stats[kTotalDeletions] += 1;
    });
    return true;
  });
  return ok ? py_bool(static_cast<bool>(removed)) : nullptr;
}

// `field = AtomicCounter(0)`; a failed call leaves the field as it was. The old counter is released with `after`.
bool renew_counter(PyObject*& field, frame::DeferredRelease& after) {
  Ref counter = new_counter(after);
  if (!counter) return false;
  return after.keep(std::exchange(field, counter.release()));
}

PyObject* tree_clear_method(TreeObject* self) {
  ReleaseList detached;
  frame::DeferredRelease after;
  bool ok = frame::locked(self->write_lock, [&] {
    if (self->writer != nullptr) return reentered();
    WriteSection section(self);
    section.change([&] {
      detached = self->tree.detach_all();
      self->node_count = 0;
      reset_stats(self);
    });
    return !self->use_atomic || (renew_counter(self->op_counter, after) && renew_counter(self->sample_counter, after));
  });
  release_records(self->tree, detached);
  return ok ? none() : nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// find_best_fit, find_all_exact, remove_ge

// A reader's walk of the tree. The first walk lets other threads take the GIL meanwhile, while there are any; a
// writer of another thread may then change the tree before the reader has the GIL back, and does so every time
// when it keeps writing. A walk made again after a failed validation therefore keeps the GIL: no other thread can
// change the tree during it, so it validates, and another thread's writes never make a reader give up.
template <class Walk>
auto walk(bool keep_gil, Walk&& how) {
  return keep_gil ? how() : frame::allow_threads(std::forward<Walk>(how));
}

// find_best_fit(size), for the method and the C API.
template <class Size>
PyObject* find_best_fit(TreeObject* self, Size size) {
  uint64_t c_size = 0;
  switch (checked_size_quiet(self, size, c_size)) {
    case SizeCheck::Ok:
      break;
    case SizeCheck::Invalid:
      return none();
    case SizeCheck::Failed:
      return nullptr;
  }
  Tree& tree = self->tree;
  bool keep_gil = false;
  for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
    ReaderRegistration reader(tree);
    uint64_t start = tree.read_begin();
    if (start % 2 == 1 || inside_own_write_section(self)) {
      reader.leave();
      if (!back_off()) return nullptr;
      continue;
    }
    Found found = walk(keep_gil, [&] { return tree.search_best_fit(c_size); });
    if (!found.complete || !tree.read_validate(start)) {
      keep_gil = true;
      continue;
    }
    // Validated with the GIL held: no write section has run since the walk began, so the node is live.
    PyObject* result = new_ref(found.node != nullptr ? block_of(&found.node->head) : Py_None);
    reader.leave();
    self->stats[kTotalSearches] += 1;
    return result;
  }
  return none();
}

PyObject* tree_find_best_fit(TreeObject* self, const Ref& size, const Ref& /*alignment: accepted and ignored*/) {
  return find_best_fit(self, size.get());
}

PyObject* tree_find_all_exact(TreeObject* self, const Ref& size) {
  uint64_t c_size;
  switch (checked_size_quiet(self, size.get(), c_size)) {
    case SizeCheck::Ok:
      break;
    case SizeCheck::Invalid:
      return PyList_New(0);
    case SizeCheck::Failed:
      return nullptr;
  }
  struct Exact {
    Found found;
    std::size_t count;
  };
  Tree& tree = self->tree;
  bool keep_gil = false;
  for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
    ReaderRegistration reader(tree);
    uint64_t start = tree.read_begin();
    if (start % 2 == 1 || inside_own_write_section(self)) {
      reader.leave();
      if (!back_off()) return nullptr;
      continue;
    }
    Exact found = walk(keep_gil, [&] {
      Found f = tree.search_exact(c_size);
      return Exact{f, f.complete && f.node != nullptr ? Tree::block_count(f.node) : 0};
    });
    if (!found.found.complete || !tree.read_validate(start)) {
      keep_gil = true;
      continue;
    }
    // Allocating the list may run the collector and so host code that changes the tree: validate again after it,
    // then fill the list without running any. (Relaxed loads: validated with the GIL held, the chain is as the last
    // writer, who held the GIL, left it.)
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(found.count)));
    if (!list) return nullptr;
    if (!tree.read_validate(start)) continue;
    Py_ssize_t i = 0;
    for (const Entry* e = found.found.node != nullptr ? &found.found.node->head : nullptr;
         e != nullptr && i < static_cast<Py_ssize_t>(found.count); e = e->next.load(std::memory_order_relaxed))
      PyList_SET_ITEM(list.get(), i++, new_ref(block_of(e)));
    reader.leave();
    self->stats[kTotalSearches] += 1;
    return list.release();
  }
  return PyList_New(0);
}

// (None, None): remove_ge found nothing to remove.
PyObject* nothing_removed() { return frame::tuple_of({none(), none()}).release(); }

// remove_ge(size), for the method and the C API.
template <class Size>
PyObject* remove_ge(TreeObject* self, Size size) {
  uint64_t c_size = 0;
  switch (checked_size_quiet(self, size, c_size)) {
    case SizeCheck::Ok:
      break;
    case SizeCheck::Invalid:
      return nothing_removed();
    case SizeCheck::Failed:
      return nullptr;
  }
  Ref removed;  // the result's block: the reference the tree held
  uint64_t actual_size = 0;
  // The search lets other threads take the GIL only while there are any.
  auto native = [] { return !frame::other_threads_exist(); };
  bool ok = write_section(self, native, [&](bool alone) {
    if (self->writer != nullptr) return reentered();
    WriteSection section(self, alone);
    // No other writer can run while the section lasts, so the search may release the GIL; the tree does not change
    // meanwhile, and readers of other threads go on reading it.
    Tree& tree = self->tree;
    auto search = [&] { return tree.find_best_fit(c_size); };
    Record* node = alone ? search() : frame::allow_threads(search);
    if (node == nullptr) return true;
    section.change([&] {
      actual_size = node->size.load(std::memory_order_relaxed);  // the writer's own view of the tree
      removed = Ref::steal(static_cast<PyObject*>(tree.take_first(node)));
      self->node_count -= 1;
      self->stats[kTotalBlocks] -= 1;
      self->stats[kTotalDeletions] += 1;
    });
    return true;
  });
  if (!ok) return nullptr;
  if (!removed) return nothing_removed();
  return frame::tuple_of({PyLong_FromUnsignedLongLong(actual_size), removed.release()}).release();
}

PyObject* tree_remove_ge(TreeObject* self, const Ref& size) { return remove_ge(self, size.get()); }

// ---------------------------------------------------------------------------------------------------------------
// Statistics, size, length, truth, repr

PyObject* tree_get_stats(TreeObject* self) {
  Ref snapshot;
  Ref sampled;  // a counter's load() result, released after the lock
  bool ok = frame::locked(self->stats_lock, [&] {
    snapshot = Ref::steal(PyDict_New());
    if (!snapshot) return false;
    PyObject* dict = snapshot.get();
    for (int i = 0; i < kStatCount; ++i)
      if (!frame::set_items(dict, {{state.stat_names[i], Ref::steal(PyLong_FromLongLong(self->stats[i]))}}))
        return false;
    if (self->breaker_reset && !frame::set_items(dict, {{state.circuit_breaker_trips, Ref::borrow(state.zero)}}))
      return false;
    // Writers change the tree only with the GIL held and never run host code half-way, so the tree is consistent.
    if (!frame::set_items(dict, {{state.node_count, Ref::steal(PyLong_FromUnsignedLongLong(self->node_count))},
                                 {state.height, Ref::steal(PyLong_FromLong(Tree::height(self->tree.root())))}}))
      return false;
    // The sample count may come from a counter's Python-level load(), so it is read only after the values above
    // are stored.
    sampled = self->use_atomic ? counter_load(self->sample_counter) : Ref::borrow(state.zero);
    return sampled && frame::set_items(dict, {{state.sampled_operations, Ref::borrow(sampled.get())},
                                              {state.is_valid, Ref::borrow(Py_True)}});
  });
  if (!ok) return nullptr;
  return snapshot ? snapshot.release() : PyDict_New();
}

PyObject* tree_size(TreeObject* self) { return PyLong_FromUnsignedLongLong(self->node_count); }

PyObject* tree_get_size_distribution(TreeObject* self) {
  Ref dist = Ref::steal(PyDict_New());
  if (!dist) return nullptr;
  bool ok = frame::locked(self->write_lock, [&] {
    return Tree::pre_order(self->tree.root(), [&](uint64_t size, std::size_t count) {
      Ref key = Ref::steal(PyLong_FromUnsignedLongLong(size));
      Ref value = Ref::steal(PyLong_FromSize_t(count));
      return key && value && PyDict_SetItem(dist.get(), key.get(), value.get()) == 0;
    });
  });
  return ok ? dist.release() : nullptr;
}

PyObject* tree_reset_circuit_breaker(TreeObject* self) {
  bool ok = frame::locked(self->stats_lock, [&] {
    self->breaker_reset = true;
    self->stats[kOperationCount] = 0;
  });
  return ok ? none() : nullptr;
}

PyObject* tree_get_statistics(TreeObject*) { return PyDict_New(); }

// self.size(), through the instance so that a subclass's size() counts.
Ref call_size(PyObject* self) { return frame::call_method(self, state.size); }

Py_ssize_t tree_length(PyObject* self) {
  if (Py_TYPE(self) == &Tree_Type) {
    uint64_t n = reinterpret_cast<TreeObject*>(self)->node_count;
    return n > static_cast<uint64_t>(PY_SSIZE_T_MAX) ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(n);
  }
  Ref n = call_size(self);
  if (!n) return -1;
  Py_ssize_t len = PyNumber_AsSsize_t(n.get(), PyExc_OverflowError);
  if (len >= 0) return len;
  // A failed length is -1 with an exception set, whatever negative number size() gave: callers such as the
  // __len__ slot wrapper test for -1 exactly.
  // Frozen text: the interpreter's own.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "__len__() should return >= 0");
  return -1;
}

int tree_bool(PyObject* self) {
  if (Py_TYPE(self) == &Tree_Type) return reinterpret_cast<TreeObject*>(self)->node_count > 0;
  Ref n = call_size(self);
  if (!n) return -1;
  Ref positive = Ref::steal(PyObject_RichCompare(n.get(), state.zero, Py_GT));
  return positive ? PyObject_IsTrue(positive.get()) : -1;
}

// Frozen text, the class name included (also for a subclass).
PyObject* tree_repr(PyObject* self) {
  return PyUnicode_FromFormat("FastRedBlackTree(blocks=%llu, native=True)",
                              static_cast<unsigned long long>(reinterpret_cast<TreeObject*>(self)->node_count));
}

// ---------------------------------------------------------------------------------------------------------------
// The class

// The docstrings of five methods. Frozen texts: the first line of each; what follows it is the package's own.
constexpr const char* kInsertDoc =
    "Insert block into tree.\n"
    "\n"
    "Single writer: the tree's writer lock is held for the whole change, and the sequence\n"
    "counter is odd while the tree changes and even again afterwards, so lock-free readers\n"
    "can detect the change and retry.\n"
    "\n"
    "Args:\n"
    "    size: Block size in bytes (the key).\n"
    "    block: The block to store.\n"
    "\n"
    "Returns:\n"
    "    True.";

constexpr const char* kDeleteDoc =
    "Delete specific block.\n"
    "\n"
    "Args:\n"
    "    size: Block size in bytes.\n"
    "    block: The block to remove; the first stored block equal to it (==) is removed.\n"
    "\n"
    "Returns:\n"
    "    True if a block was removed, else False.";

constexpr const char* kFindBestFitDoc =
    "Find best-fit block (LOCK-FREE read).\n"
    "\n"
    "Sequence-counter protocol: an even counter means the tree is stable, an odd one that a\n"
    "write is in progress. The reader notes the counter, walks the tree without any lock and\n"
    "validates after the read that the counter is unchanged; otherwise it retries.\n"
    "\n"
    "Args:\n"
    "    size: Requested size in bytes.\n"
    "    alignment: Accepted for compatibility; not used.\n"
    "\n"
    "Returns:\n"
    "    The block of the smallest stored size >= size, or None.";

constexpr const char* kFindAllExactDoc =
    "Find all blocks of exact size (lock-free read).\n"
    "\n"
    "Args:\n"
    "    size: Block size in bytes.\n"
    "\n"
    "Returns:\n"
    "    A new list of the blocks stored under exactly size, possibly empty.";

constexpr const char* kRemoveGeDoc =
    "Remove and return best-fit block >= size.\n"
    "\n"
    "Args:\n"
    "    size: Requested size in bytes.\n"
    "\n"
    "Returns:\n"
    "    (stored size, block) of the removed block, or (None, None) if no stored size fits.";

using frame::method_entry;

// Frozen texts: the docstrings written in this table, get_statistics' although its dict is empty in every mode.
constexpr frame::FunctionDef kTreeMethods[] = {
    {.entry = frame::function_entry<tree_sanitize_size, kind::PyInt>,
     .name = "_sanitize_size",
     .params = {"size"},
     .annotations = {{"size", "int"}, {"return", "int"}},
     .doc = "Validate size.",
     .is_static = true},
    {.entry = method_entry<tree_insert, TreeObject, kind::PyInt, kind::Object>,
     .name = "insert",
     .params = {"size", "block"},
     .annotations = {{"size", "int"}, {"block", "MemoryBlock"}, {"return", "bool"}},
     .doc = kInsertDoc},
    {.entry = method_entry<tree_delete, TreeObject, kind::PyInt, kind::Object>,
     .name = "delete",
     .params = {"size", "block"},
     .annotations = {{"size", "int"}, {"block", "MemoryBlock"}, {"return", "bool"}},
     .doc = kDeleteDoc},
    {.entry = method_entry<tree_clear_method, TreeObject>,
     .name = "clear",
     .annotations = {{"return", "None"}},
     .doc = "Clear all blocks."},
    {.entry = method_entry<tree_find_best_fit, TreeObject, kind::PyInt, kind::PyInt>,
     .name = "find_best_fit",
     .params = {"size", "alignment"},
     .defaults = {1},
     .annotations = {{"size", "int"}, {"alignment", "int"}, {"return", "Optional[MemoryBlock]"}},
     .doc = kFindBestFitDoc},
    {.entry = method_entry<tree_find_all_exact, TreeObject, kind::PyInt>,
     .name = "find_all_exact",
     .params = {"size"},
     .annotations = {{"size", "int"}, {"return", "List[MemoryBlock]"}},
     .doc = kFindAllExactDoc},
    {.entry = method_entry<tree_remove_ge, TreeObject, kind::PyInt>,
     .name = "remove_ge",
     .params = {"size"},
     .annotations = {{"size", "int"}, {"return", "Tuple[Optional[int], Optional[MemoryBlock]]"}},
     .doc = kRemoveGeDoc},
    {.entry = method_entry<tree_get_stats, TreeObject>,
     .name = "get_stats",
     .annotations = {{"return", "Dict[str, Any]"}},
     .doc = "Get tree statistics."},
    {.entry = method_entry<tree_size, TreeObject>,
     .name = "size",
     .annotations = {{"return", "int"}},
     .doc = "Get total block count."},
    {.entry = method_entry<tree_get_size_distribution, TreeObject>,
     .name = "get_size_distribution",
     .annotations = {{"return", "Dict[int, int]"}},
     .doc = "Get size distribution."},
    {.entry = method_entry<tree_reset_circuit_breaker, TreeObject>,
     .name = "reset_circuit_breaker",
     .annotations = {{"return", "None"}},
     .doc = "Reset circuit breaker stats."},
    {.entry = method_entry<tree_get_statistics, TreeObject>,
     .name = "get_statistics",
     .annotations = {{"return", "Dict[int, List[float]]"}},
     .doc = "Get timing statistics (empty for sampling mode)."},
};

constexpr frame::ClassDef kFastRedBlackTree = {
    .name = "korvane.memory.orvelle.FastRedBlackTree",
    .basicsize = sizeof(TreeObject),
    .doc = "Red-black tree of free memory blocks keyed by size, with lock-free (sequence-counter validated) lookups.",
    .new_ = TreeInit::new_,
    .init = {&TreeInit::signature, {"sample_rate"}, {100}},
    .dealloc = frame::gc_dealloc<TreeObject, Fields, tree_finish>,
    .traverse = tree_traverse,
    .clear = tree_clear,
    .repr = tree_repr,
    .as_sequence = &frame::LengthSlot<tree_length>::table,
    .as_number = &frame::TruthSlot<tree_bool>::table,
    .methods = kTreeMethods,
};

// ---------------------------------------------------------------------------------------------------------------
// C API

// Each is the method's code with the size as a uint64, compiled into the function as a whole: the methods' own
// calls then remain the only calls of the tree's internals, which the compiler keeps inline in the methods.

TreeObject* as_tree(PyObject* tree) { return reinterpret_cast<TreeObject*>(tree); }

[[gnu::flatten]] int api_insert(PyObject* tree, uint64_t size, PyObject* block) {
  return insert(as_tree(tree), size, block) ? 0 : -1;
}

[[gnu::flatten]] PyObject* api_find_best_fit(PyObject* tree, uint64_t size) {
  return find_best_fit(as_tree(tree), size);
}

[[gnu::flatten]] PyObject* api_remove_ge(PyObject* tree, uint64_t size) { return remove_ge(as_tree(tree), size); }

uint64_t api_size(PyObject* tree) { return as_tree(tree)->node_count; }

const KorvaneOrvelleAPI kCApi = {
    .version = KORVANE_ORVELLE_API_VERSION,
    .FastRedBlackTree = &Tree_Type,
    .tree_insert = api_insert,
    .tree_find_best_fit = api_find_best_fit,
    .tree_remove_ge = api_remove_ge,
    .tree_size = api_size,
};

// ---------------------------------------------------------------------------------------------------------------
// Module

bool make_state() {
  State& s = state;
  s.own_clock_watch = frame::DictWatch{};  // it may watch the globals of an earlier, failed import
  return frame::keep(s.zero, PyLong_FromLong(0)) && frame::keep(s.backoff, PyFloat_FromDouble(0.0001));
}

// Recognises the interpreter's own time.perf_counter_ns, once: the built-in function of that name of the time
// module. A stand-in bound there before this import is not recognised, so it is called like any later one.
bool find_own_perf_counter() {
  if (state.own_perf_counter != nullptr) return true;
  Ref time = frame::global(state.time);
  if (!time) return false;
  Ref fn = Ref::steal(PyObject_GetAttr(time.get(), state.perf_counter_ns));
  if (!fn) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  if (!PyCFunction_Check(fn.get())) return true;
  PyObject* owner = PyCFunction_GET_SELF(fn.get());
  if (owner == nullptr || !PyModule_Check(owner)) return true;
  const char* owner_name = PyModule_GetName(owner);
  if (owner_name == nullptr) {
    PyErr_Clear();
    return true;
  }
  const char* name = reinterpret_cast<PyCFunctionObject*>(fn.get())->m_ml->ml_name;
  if (std::strcmp(owner_name, "time") == 0 && std::strcmp(name, "perf_counter_ns") == 0)
    state.own_perf_counter = fn.release();
  return true;
}

// Takes tessin's C API for the counters when it describes the very class bound as AtomicCounter. An API that cannot
// be imported, or one of another class (a stand-in bound in tessin's place), leaves every counter to Python-level
// calls.
bool take_tessin_api() {
  const KorvaneTessinAPI* api = korvane_tessin_import();
  if (api == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
  }
  Ref cls = frame::global(state.AtomicCounter);
  if (!cls) return false;
  if (cls.get() == reinterpret_cast<PyObject*>(api->AtomicCounter)) state.tessin = api;
  return true;
}

// `from ..memory.tessin import AtomicCounter`; an ImportError leaves the module without counters.
bool import_atomic_counter() {
  state.tessin = nullptr;
  if (frame::import_from("memory.tessin", {"AtomicCounter"}, 2))
    return frame::set_global(state.ATOMIC_AVAILABLE, Py_True) && take_tessin_api();
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
  PyErr_Clear();
  return frame::set_global(state.ATOMIC_AVAILABLE, Py_False) && frame::set_global(state.AtomicCounter, Py_None);
}

bool module_body(PyObject*) {
  return frame::import_module("threading") && frame::import_module("time") && frame::import_module("math") &&
         find_own_perf_counter() && frame::import_from("typing", {"List", "Optional", "Tuple", "Dict", "Any"}) &&
         frame::import_from("lorrit", {"MemoryBlock"}, 1) && import_atomic_counter() &&
         frame::add_class(&Tree_Type, kFastRedBlackTree) && frame::export_c_api(KORVANE_ORVELLE_CAPSULE, &kCApi);
}

constexpr frame::ModuleInfo kModule = {
    .full_name = "korvane.memory.orvelle",
    .short_name = "orvelle",
    .doc =
        "Red-black tree of free memory blocks keyed by size, with lock-free lookups validated by a sequence "
        "counter.",
    .make_state = make_state,
    .body = module_body,
};

}  // namespace
}  // namespace korvane::memory::orvelle

PyMODINIT_FUNC PyInit_orvelle() { return korvane::frame::module_init(korvane::memory::orvelle::kModule); }
