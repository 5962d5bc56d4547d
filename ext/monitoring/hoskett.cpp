// korvane.monitoring.hoskett: numbered telemetry counters aggregated in native code.
//
// A CounterAggregator owns one malloc'ed array of counter records. Every change and every reading of a record runs
// under the instance's threading.Lock, so concurrent samples are never lost and each reported dict describes one
// consistent state of its counter.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "frame/frame.h"

namespace korvane::monitoring::hoskett {
namespace {

namespace kind = frame::kind;

// ---------------------------------------------------------------------------------------------------------------
// Module state

struct State {
  frame::Name get_stats{"get_stats"};
  // The statistics dict's keys.
  frame::Name count{"count"};
  frame::Name mean{"mean"};
  frame::Name variance{"variance"};
  frame::Name std{"std"};
  frame::Name min{"min"};
  frame::Name max{"max"};
  // The statistics dict of a counter without samples. It is also the template of every result: a copy of it has
  // the keys in their order and room for all of them, so filling it replaces values in place and never resizes.
  PyObject* empty_stats;
};
State state;

KORVANE_CLASS_OBJECT(CounterAggregator_Type);

// ---------------------------------------------------------------------------------------------------------------
// Counter records

constexpr double kInf = std::numeric_limits<double>::infinity();

// Monitoring feeds values that share most of their digits (nanosecond timings near 1e9, sizes near 2**40, epoch
// seconds): their spread is a small difference of large numbers. A mean of squares minus a squared mean cancels
// every shared digit, and a running mean of the raw values rounds at their magnitude, an error that then enters
// every deviation. So a counter keeps its spread as deviations from its first sample, which are small (and exact
// while the samples are near one another): a running mean of them and the sum of squared deviations from that
// mean, updated per sample (Welford's update). Sums of shifted squares would need no division but cancel again
// when the first sample lies far from the rest (a cold first call before many warm ones); the running mean keeps
// the relative error of the variance within a small multiple of n * sqrt(n + 1) units of roundoff whatever the
// first sample, and near one unit for realistic data. The mean is the plain sum divided by the count.
struct CounterStats {
  uint64_t count;
  double sum;
  double shift;               // the first sample since the counter was last empty
  double mean_deviation;      // the mean of (sample - shift)
  double squared_deviations;  // the sum of the squared differences between (sample - shift) and mean_deviation
  double min;
  double max;
};

void clear_counter(CounterStats& c) { c = {0, 0.0, 0.0, 0.0, 0.0, kInf, -kInf}; }

// A NaN sample enters the sums but never the extremes: both comparisons are false for it. A NaN or infinite sample
// makes the spread NaN from then on, as it does the exact variance.
void add_sample(CounterStats& c, double value) {
  if (c.count == 0) c.shift = value;
  c.count += 1;
  c.sum += value;
  double deviation = value - c.shift;
  double delta = deviation - c.mean_deviation;
  c.mean_deviation += delta / static_cast<double>(c.count);
  c.squared_deviations += delta * (deviation - c.mean_deviation);
  if (c.min > value) c.min = value;
  if (value > c.max) c.max = value;
}

Ref make_empty_stats(const State& s) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !frame::set_items(dict.get(), {{s.count, Ref::steal(PyLong_FromLong(0))},
                                              {s.mean, Ref::steal(PyFloat_FromDouble(0.0))},
                                              {s.variance, Ref::steal(PyFloat_FromDouble(0.0))},
                                              {s.std, Ref::steal(PyFloat_FromDouble(0.0))},
                                              {s.min, Ref::steal(PyFloat_FromDouble(kInf))},
                                              {s.max, Ref::steal(PyFloat_FromDouble(-kInf))}}))
    return Ref();
  return dict;
}

// The statistics dict of one counter, keys in the order callers print and compare them.
PyObject* stats_dict(const CounterStats& c) {
  Ref dict = Ref::steal(PyDict_Copy(state.empty_stats));
  if (!dict || c.count == 0) return dict.release();
  double n = static_cast<double>(c.count);
  double mean = c.sum / n;
  // Never negative: each term added to squared_deviations is a product of two factors of one sign (the new mean
  // deviation lies between the old one and the sample's deviation, and rounding keeps it there). NaN passes through.
  double variance = c.squared_deviations / n;
  if (!frame::set_items(dict.get(), {{state.count, Ref::steal(PyLong_FromUnsignedLongLong(c.count))},
                                     {state.mean, Ref::steal(PyFloat_FromDouble(mean))},
                                     {state.variance, Ref::steal(PyFloat_FromDouble(variance))},
                                     {state.std, Ref::steal(PyFloat_FromDouble(std::sqrt(variance)))},
                                     {state.min, Ref::steal(PyFloat_FromDouble(c.min))},
                                     {state.max, Ref::steal(PyFloat_FromDouble(c.max))}}))
    return nullptr;
  return dict.release();
}

// ---------------------------------------------------------------------------------------------------------------
// CounterAggregator

struct CounterAggregator {
  PyObject_HEAD
  CounterStats* stats;  // num_counters records from the native heap
  int32_t num_counters;
  PyObject* lock;  // a threading.Lock
};

using AggregatorFields = frame::ObjectFields<CounterAggregator, &CounterAggregator::lock>;

// Frozen text.
[[gnu::cold, gnu::noinline]] PyObject* out_of_range(int32_t counter_id) {
  PyErr_Format(PyExc_IndexError, "Counter ID %d out of range", static_cast<int>(counter_id));
  return nullptr;
}

bool in_range(const CounterAggregator* self, int32_t counter_id) {
  return counter_id >= 0 && counter_id < self->num_counters;
}

bool aggregator_init(CounterAggregator* self, int32_t num_counters) {
  self->num_counters = num_counters;
  // A negative count is an unsatisfiable size; zero counters still get a valid (unused) block.
  if (num_counters >= 0) {
    size_t records = num_counters > 0 ? static_cast<size_t>(num_counters) : 1;
    self->stats = static_cast<CounterStats*>(std::malloc(records * sizeof(CounterStats)));
  }
  if (self->stats == nullptr) {
    PyErr_SetString(PyExc_MemoryError, "Failed to allocate counter storage");  // Frozen text
    return false;
  }
  for (int32_t i = 0; i < num_counters; ++i) clear_counter(self->stats[i]);
  return frame::keep(self->lock, frame::new_lock());
}

using AggregatorInit = frame::Initialiser<CounterAggregator, aggregator_init, kind::I32>;

void aggregator_finish(CounterAggregator* self) {
  std::free(self->stats);
  self->stats = nullptr;
}

PyObject* aggregator_update(CounterAggregator* self, int32_t counter_id, double value) {
  if (!in_range(self, counter_id)) return out_of_range(counter_id);
  if (!frame::locked(self->lock, [&] { add_sample(self->stats[counter_id], value); })) return nullptr;
  return none();
}

// The record is copied under the lock and the dict built from the copy after it: the dict describes one state of
// the counter, and no allocation (which may run the collector and arbitrary finalisers) happens with the lock held.
PyObject* aggregator_get_stats(CounterAggregator* self, int32_t counter_id) {
  if (!in_range(self, counter_id)) return out_of_range(counter_id);
  CounterStats snapshot;
  if (!frame::locked(self->lock, [&] { snapshot = self->stats[counter_id]; })) return nullptr;
  return stats_dict(snapshot);
}

PyObject* aggregator_reset(CounterAggregator* self, int32_t counter_id) {
  if (!in_range(self, counter_id)) return out_of_range(counter_id);
  if (!frame::locked(self->lock, [&] { clear_counter(self->stats[counter_id]); })) return nullptr;
  return none();
}

PyObject* aggregator_reset_all(CounterAggregator* self) {
  if (!frame::locked(self->lock, [&] {
        for (int32_t i = 0; i < self->num_counters; ++i) clear_counter(self->stats[i]);
      }))
    return nullptr;
  return none();
}

// get_stats as the class itself calls it: a Python subclass's override when there is one, whose result must be a
// dict or None.
PyObject* dispatch_get_stats(CounterAggregator* self, int32_t counter_id) {
  PyObject* obj = reinterpret_cast<PyObject*>(self);
  Ref override_method;
  if (!frame::find_override(obj, &CounterAggregator_Type, state.get_stats, override_method)) return nullptr;
  if (!override_method) return aggregator_get_stats(self, counter_id);
  Ref id = Ref::steal(PyLong_FromLong(counter_id));
  if (!id) return nullptr;
  return frame::check_result(PyObject_CallOneArg(override_method.get(), id.get()), &PyDict_Type,
                             "Expected %s, got %.200s");  // Frozen text
}

// Counters without samples are left out. Each count is read without the lock, so a counter that receives its first
// sample meanwhile may be missed; every included dict is taken under the lock.
PyObject* aggregator_get_all_stats(CounterAggregator* self) {
  Ref result = Ref::steal(PyList_New(0));
  if (!result) return nullptr;
  for (int32_t i = 0; i < self->num_counters; ++i) {
    // A plain read with the GIL held, as every write of `count` is (update runs its locked body holding the GIL):
    // the GIL's hand-over orders them, so no access races.
    if (self->stats[i].count == 0) continue;
    Ref stats = Ref::steal(dispatch_get_stats(self, i));
    if (!stats) return nullptr;
    Ref id = Ref::steal(PyLong_FromLong(i));
    if (!id) return nullptr;
    Ref entry = Ref::steal(PyTuple_Pack(2, id.get(), stats.get()));
    if (!entry || PyList_Append(result.get(), entry.get()) < 0) return nullptr;
  }
  return result.release();
}

using frame::method_entry;

// Frozen texts: the docstrings, get_stats' although it leaves std out.
constexpr frame::FunctionDef kAggregatorMethods[] = {
    {.entry = method_entry<aggregator_update, CounterAggregator, kind::I32, kind::F64>,
     .name = "update",
     .params = {"counter_id", "value"},
     .doc = "\n        Update counter with new value.\n\n        Thread-safe via lock (correctness over performance).\n"
            "        "},
    {.entry = method_entry<aggregator_get_stats, CounterAggregator, kind::I32>,
     .name = "get_stats",
     .params = {"counter_id"},
     .doc = "\n        Get statistics for a counter.\n\n        Returns dict with count, mean, variance, min, max.\n"
            "        "},
    {.entry = method_entry<aggregator_reset, CounterAggregator, kind::I32>,
     .name = "reset",
     .params = {"counter_id"},
     .doc = "Reset a specific counter."},
    {.entry = method_entry<aggregator_reset_all, CounterAggregator>, .name = "reset_all", .doc = "Reset all counters."},
    {.entry = method_entry<aggregator_get_all_stats, CounterAggregator>,
     .name = "get_all_stats",
     .doc = "Get statistics for all counters."},
};

constexpr frame::ClassDef kCounterAggregator = {
    .name = "korvane.monitoring.hoskett.CounterAggregator",
    .basicsize = sizeof(CounterAggregator),
    // Frozen text, although every change runs under the instance's lock, with the GIL held.
    .doc =
        "\n    Fast counter aggregation in compiled code.\n\n"
        "    Uses atomic operations for thread-safe updates without GIL overhead.\n    ",
    .new_ = AggregatorInit::new_,
    .init = {&AggregatorInit::signature, {"num_counters"}, {1000}},
    .dealloc = frame::gc_dealloc<CounterAggregator, AggregatorFields, aggregator_finish>,
    .traverse = AggregatorFields::traverse,
    .clear = AggregatorFields::clear,
    .methods = kAggregatorMethods,
};

// ---------------------------------------------------------------------------------------------------------------
// create_aggregator

// The argument goes to the class unconverted, so its conversion and errors are the constructor's.
PyObject* create_aggregator(PyObject* num_counters) {
  return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&CounterAggregator_Type), num_counters);
}

// Frozen text: the docstring.
constexpr frame::FunctionDef kFunctions[] = {
    {.entry = frame::function_entry<create_aggregator, kind::Object>,
     .name = "create_aggregator",
     .params = {"num_counters"},
     .defaults = {1000},
     .doc = "Create a new CounterAggregator instance."},
};

// ---------------------------------------------------------------------------------------------------------------
// Module

bool make_state() { return frame::keep(state.empty_stats, make_empty_stats(state)); }

bool module_body(PyObject*) {
  return frame::import_module("threading") && frame::add_class(&CounterAggregator_Type, kCounterAggregator) &&
         frame::add_functions(kFunctions);
}

constexpr frame::ModuleInfo kModule = {
    .full_name = "korvane.monitoring.hoskett",
    .short_name = "hoskett",
    .doc =
        "Compiled extension for low-overhead telemetry aggregation: numbered counters with count, mean, variance, "
        "standard deviation and extremes.",
    .make_state = make_state,
    .body = module_body,
};

}  // namespace
}  // namespace korvane::monitoring::hoskett

PyMODINIT_FUNC PyInit_hoskett() { return korvane::frame::module_init(korvane::monitoring::hoskett::kModule); }
