// korvane.jit.melquor: per-function compile thresholds that learn from measured speed-ups.
//
// PolicyConfig holds the tuning (start value, bounds, learning rate, target speed-up), FunctionMetrics one
// function's execution record. AdaptivePolicy answers "compile this function now?" from a telemetry store that the
// caller passes in, and after each compilation moves that function's threshold by the learning rate, damped by the
// compile count and clamped to the bounds. The module also keeps one shared policy (get_melquor / reset_melquor).
// Native code reads the fields of the two records through the C API of korvane/melquor.h.
#include "korvane/melquor.h"

#include <cstdint>

#include "frame/frame.h"

namespace korvane::jit::melquor {
namespace {

namespace kind = frame::kind;

// ---------------------------------------------------------------------------------------------------------------
// Module state

struct State {
  frame::Name time{"time"};
  frame::Name logger{"logger"};
  frame::Name isEnabledFor{"isEnabledFor"};
  frame::Name debug{"debug"};
  frame::Name _policy_lock{"_policy_lock"};
  frame::Name get_metrics{"get_metrics"};
  frame::Name call_count{"call_count"};
  frame::Name compile_count{"compile_count"};
  frame::Name avg_speedup{"avg_speedup"};
  frame::Name total_execution_time_ms{"total_execution_time_ms"};
  frame::Name last_compile_time{"last_compile_time"};
  frame::Name last_compiled{"last_compiled"};
  frame::Name initial_threshold{"initial_threshold"};
  frame::Name min_threshold{"min_threshold"};
  frame::Name max_threshold{"max_threshold"};
  frame::Name learning_rate{"learning_rate"};
  frame::Name target_speedup{"target_speedup"};
  frame::Name tracked_functions{"tracked_functions"};
  frame::Name avg_threshold{"avg_threshold"};
  frame::Name sum{"sum"};
  frame::Name min{"min"};
  frame::Name max{"max"};
  PyObject* int_zero;         // 0, for the compile-count test of update
  PyObject* debug_level;      // logging.DEBUG
  PyObject* config_kwnames;   // the five PolicyConfig parameter names, for keyword calls
  PyObject* metrics_kwnames;  // the five create_function_metrics parameter names
  // The shared policy: None or the AdaptivePolicy handed out by get_melquor. Not a module attribute; changed only
  // while the module attribute _policy_lock is held.
  PyObject* global_policy;
};
State state;

// ---------------------------------------------------------------------------------------------------------------
// Threshold arithmetic (no host objects)

struct Tuning {
  int32_t initial_threshold;
  int32_t min_threshold;
  int32_t max_threshold;
  double learning_rate;
  double target_speedup;
};

// The first rule a tuning breaks, in the order the rules are checked; nullptr when it breaks none. A NaN learning
// rate fails its rule, a NaN target speed-up passes its rule. Frozen texts: the messages.
const char* tuning_violation(const Tuning& t) {
  if (t.min_threshold <= 0) return "min_threshold must be positive";
  if (t.max_threshold <= t.min_threshold) return "max_threshold must be greater than min_threshold";
  if (!(t.learning_rate > 0.0 && t.learning_rate <= 1.0)) return "learning_rate must be in (0, 1]";
  if (t.target_speedup <= 0.0) return "target_speedup must be positive";
  if (t.initial_threshold < t.min_threshold || t.initial_threshold > t.max_threshold)
    return "initial_threshold must be within bounds";
  return nullptr;
}

// The compile decision once threshold and telemetry are read. The threshold is sign-extended and compared
// unsigned, so a negative threshold (reachable only through the setters) is never reached. A NaN age since the
// last compilation is not "less than the interval" and so does not block.
bool compile_decision(uint64_t call_count, uint32_t compile_count, int32_t threshold, double now, double last_compiled,
                      double min_recompile_interval) {
  if (call_count < static_cast<uint64_t>(static_cast<int64_t>(threshold))) return false;
  if (compile_count == 0) return true;
  return !(now - last_compiled < min_recompile_interval);
}

// One learning step: fewer calls before compiling when the speed-up beat the target, more otherwise (a speed-up
// exactly on target counts as not beating it), by a step damped by the compile count (ten compilations and more
// leave the threshold where it is), then clamped. The lower bound is tested first, so with bounds crossed through
// the setters a value below it still becomes the lower bound. A NaN raw value, reachable only through a non-finite
// learning rate, keeps the current threshold.
int32_t learned_threshold(const Tuning& t, int32_t current, uint32_t compile_count, double speedup) {
  const double divisor = t.target_speedup <= 0.0 ? 1.0 : t.target_speedup;
  const double ratio = speedup / divisor;
  const double step = ratio > 1.0 ? -t.learning_rate : t.learning_rate;
  double confidence = compile_count / 10.0;
  if (confidence > 1.0) confidence = 1.0;
  const double raw = (1.0 - confidence) * (step * current) + current;
  if (static_cast<double>(t.min_threshold) > raw) return t.min_threshold;
  if (raw > static_cast<double>(t.max_threshold)) return t.max_threshold;
  if (raw != raw) return current;
  // min_threshold <= raw <= max_threshold here, so the truncation stays inside the 32-bit range.
  return static_cast<int32_t>(raw);
}

// ---------------------------------------------------------------------------------------------------------------
// Helpers

// `time.time()` through the module attribute `time`, as a double.
bool wall_clock(double& now) {
  Ref value = frame::call_global_method(state.time, state.time);
  return value && kind::F64::convert(value.get(), now, kind::Param{state.time});
}

using frame::call_global;

// ---------------------------------------------------------------------------------------------------------------
// PolicyConfig

struct PolicyConfig {
  PyObject_HEAD
  int32_t initial_threshold;
  int32_t min_threshold;
  int32_t max_threshold;
  double learning_rate;
  double target_speedup;
};

KORVANE_CLASS_OBJECT(PolicyConfig_Type);

Tuning tuning_of(const PolicyConfig* c) {
  return {c->initial_threshold, c->min_threshold, c->max_threshold, c->learning_rate, c->target_speedup};
}

// The rules hold only at construction: the setters store whatever converts.
bool config_init(PolicyConfig* self, int32_t initial_threshold, int32_t min_threshold, int32_t max_threshold,
                 double learning_rate, double target_speedup) {
  const Tuning t = {initial_threshold, min_threshold, max_threshold, learning_rate, target_speedup};
  if (const char* violation = tuning_violation(t)) {
    PyErr_SetString(PyExc_ValueError, violation);
    return false;
  }
  self->initial_threshold = t.initial_threshold;
  self->min_threshold = t.min_threshold;
  self->max_threshold = t.max_threshold;
  self->learning_rate = t.learning_rate;
  self->target_speedup = t.target_speedup;
  return true;
}

using ConfigInit = frame::Initialiser<PolicyConfig, config_init, kind::I32, kind::I32, kind::I32, kind::F64, kind::F64>;

PyGetSetDef config_getset[] = {
    frame::typed_property<PolicyConfig, kind::I32, &PolicyConfig::initial_threshold>("initial_threshold"),
    frame::typed_property<PolicyConfig, kind::I32, &PolicyConfig::min_threshold>("min_threshold"),
    frame::typed_property<PolicyConfig, kind::I32, &PolicyConfig::max_threshold>("max_threshold"),
    frame::typed_property<PolicyConfig, kind::F64, &PolicyConfig::learning_rate>("learning_rate"),
    frame::typed_property<PolicyConfig, kind::F64, &PolicyConfig::target_speedup>("target_speedup"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr frame::ClassDef kPolicyConfig = {
    .name = "korvane.jit.melquor.PolicyConfig",
    .basicsize = sizeof(PolicyConfig),
    .doc = "Configuration for adaptive threshold policy.",
    .new_ = ConfigInit::new_,
    .init = {&ConfigInit::signature,
             {"initial_threshold", "min_threshold", "max_threshold", "learning_rate", "target_speedup"},
             {100, 10, 10000, 0.1, 2.0}},
    .dealloc = frame::plain_dealloc<PolicyConfig>,
    .getset = config_getset,
};

// ---------------------------------------------------------------------------------------------------------------
// FunctionMetrics

struct FunctionMetrics {
  PyObject_HEAD
  uint64_t call_count;
  uint32_t compile_count;
  double avg_speedup;
  double total_execution_time_ms;
  double last_compiled;  // readable and writable as last_compiled and as last_compile_time
};

KORVANE_CLASS_OBJECT(FunctionMetrics_Type);

// `last_compiled` defaults to -1.0, which stands for "not given": then `last_compile_time` is the time of the last
// compilation. Any value >= 0.0 wins, 0.0 included; a NaN counts as not given.
bool metrics_init(FunctionMetrics* self, uint64_t call_count, uint32_t compile_count, double avg_speedup,
                  double total_execution_time_ms, double last_compile_time, double last_compiled) {
  self->call_count = call_count;
  self->compile_count = compile_count;
  self->avg_speedup = avg_speedup;
  self->total_execution_time_ms = total_execution_time_ms;
  self->last_compiled = last_compiled >= 0.0 ? last_compiled : last_compile_time;
  return true;
}

using MetricsInit =
    frame::Initialiser<FunctionMetrics, metrics_init, kind::U64, kind::U32, kind::F64, kind::F64, kind::F64, kind::F64>;

// Frozen texts: the two docstrings.
PyGetSetDef metrics_getset[] = {
    frame::typed_property<FunctionMetrics, kind::U64, &FunctionMetrics::call_count>("call_count"),
    frame::typed_property<FunctionMetrics, kind::U32, &FunctionMetrics::compile_count>("compile_count"),
    frame::typed_property<FunctionMetrics, kind::F64, &FunctionMetrics::avg_speedup>("avg_speedup"),
    frame::typed_property<FunctionMetrics, kind::F64, &FunctionMetrics::total_execution_time_ms>(
        "total_execution_time_ms"),
    frame::typed_property<FunctionMetrics, kind::F64, &FunctionMetrics::last_compiled>(
        "last_compiled", "Timestamp of last compilation (matches TelemetryStore interface)."),
    frame::typed_property<FunctionMetrics, kind::F64, &FunctionMetrics::last_compiled>(
        "last_compile_time", "Alias for last_compiled for backward compatibility."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr frame::ClassDef kFunctionMetrics = {
    .name = "korvane.jit.melquor.FunctionMetrics",
    .basicsize = sizeof(FunctionMetrics),
    .doc = "Execution and compilation record of one function.",
    .new_ = MetricsInit::new_,
    .init = {&MetricsInit::signature,
             {"call_count", "compile_count", "avg_speedup", "total_execution_time_ms", "last_compile_time",
              "last_compiled"},
             {0, 0, 1.0, 0.0, 0.0, -1.0}},
    .dealloc = frame::plain_dealloc<FunctionMetrics>,
    .getset = metrics_getset,
};

// ---------------------------------------------------------------------------------------------------------------
// AdaptivePolicy

struct AdaptivePolicy {
  PyObject_HEAD
  PyObject* config;      // a PolicyConfig; None only after the collector cleared the instance
  PyObject* thresholds;  // dict: func_id (str or None) -> learned threshold (int); entries are never removed
  PyObject* lock;        // threading.Lock guarding thresholds and each decision's telemetry reads
  double min_recompile_interval;
};

// config comes first: clearing replaces it with None before the other fields, and every method checks it.
using PolicyFields =
    frame::ObjectFields<AdaptivePolicy, &AdaptivePolicy::config, &AdaptivePolicy::thresholds, &AdaptivePolicy::lock>;

KORVANE_CLASS_OBJECT(AdaptivePolicy_Type);

PolicyConfig* config_of(const AdaptivePolicy* self) { return reinterpret_cast<PolicyConfig*>(self->config); }

// The learned threshold of func_id, else the configured initial one, read from the native fields. The caller holds
// the policy's lock. Returns -1 with an exception set on failure.
int32_t threshold_fast(AdaptivePolicy* self, PyObject* func_id) {
  PyObject* stored = PyDict_GetItemWithError(self->thresholds, func_id);  // borrowed
  if (stored == nullptr) return PyErr_Occurred() ? -1 : config_of(self)->initial_threshold;
  int32_t value;
  return kind::I32::convert(stored, value, kind::Param{}) ? value : -1;
}

bool threshold_failed(int32_t value) { return value == -1 && PyErr_Occurred(); }

// An instance emptied by the cyclic collector (its fields replaced with None) refuses work instead of crashing.
[[gnu::cold, gnu::noinline]] bool cleared_error() {
  PyErr_SetString(PyExc_RuntimeError, "AdaptivePolicy has been cleared and can no longer be used");
  return false;
}

bool usable(const AdaptivePolicy* self) { return self->config != Py_None || cleared_error(); }

// The configuration of a new policy: a default PolicyConfig for None, the very PolicyConfig given (later changes
// through its setters apply), or a new PolicyConfig built from the attributes of any other object, each attribute
// falling back to its default when missing. A mapping's keys are not read.
Ref resolve_config(PyObject* config) {
  PyObject* type = reinterpret_cast<PyObject*>(&PolicyConfig_Type);
  if (config == Py_None) return Ref::steal(PyObject_CallNoArgs(type));
  if (PyObject_TypeCheck(config, &PolicyConfig_Type)) return Ref::borrow(config);
  PyObject* const* attrs = &PyTuple_GET_ITEM(state.config_kwnames, 0);
  PyObject* const* defaults = &PyTuple_GET_ITEM(ConfigInit::signature.defaults, 0);
  Ref values[5];
  for (int i = 0; i < 5; ++i) {
    values[i] = Ref::steal(PyObject_GetAttr(config, attrs[i]));
    if (values[i]) continue;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
    PyErr_Clear();
    values[i] = Ref::borrow(defaults[i]);
  }
  PyObject* args[5] = {values[0].get(), values[1].get(), values[2].get(), values[3].get(), values[4].get()};
  return Ref::steal(PyObject_Vectorcall(type, args, 0, state.config_kwnames));
}

bool policy_init(AdaptivePolicy* self, PyObject* config) {
  Ref resolved = resolve_config(config);
  if (!resolved) return false;
  Ref thresholds = Ref::steal(PyDict_New());
  if (!thresholds) return false;
  Ref lock = frame::new_lock();
  if (!lock) return false;
  replace_field(self->config, resolved.release());
  replace_field(self->thresholds, thresholds.release());
  replace_field(self->lock, lock.release());
  self->min_recompile_interval = 600.0;
  return true;
}

using PolicyInit = frame::Initialiser<AdaptivePolicy, policy_init, kind::Object>;

// The methods below run their work under the policy's lock. An exception that the lock's __exit__ swallows leaves
// that work undone: the method then returns None (should_compile: False).
//
// Every host object that the work obtains is released only after the lock has been left: a release may run code (a
// __del__) that calls back into the policy, and the lock is not re-entrant. The learned thresholds are the exception:
// they are ints made here, whose release runs nothing.

PyObject* policy_get_threshold(AdaptivePolicy* self, PyObject* func_id) {
  if (!usable(self)) return nullptr;
  Ref result, initial;
  bool ok = frame::locked(self->lock, [&] {
    PyObject* stored = PyDict_GetItemWithError(self->thresholds, func_id);
    if (stored != nullptr) {
      result = Ref::borrow(stored);
      return true;
    }
    if (PyErr_Occurred()) return false;
    // Through the Python attribute, so a subclass's property is honoured here (unlike the decision path).
    initial = Ref::steal(PyObject_GetAttr(self->config, state.initial_threshold));
    if (!initial) return false;
    result = Ref::steal(frame::check_result(initial.new_ref(), &PyLong_Type));
    return static_cast<bool>(result);
  });
  if (!ok) return nullptr;
  return result ? result.release() : none();
}

// What one call obtains from the telemetry store under the policy's lock: the record that get_metrics returned, each
// attribute value read from it and the AttributeError of a missing last_compiled. The caller keeps them until the
// lock has been left.
class Telemetry {
 public:
  // The store's record of func_id; false with an exception set.
  bool fetch(PyObject* store, PyObject* func_id) {
    record_ = frame::call_method(store, state.get_metrics, func_id);
    return static_cast<bool>(record_);
  }
  // The record's attribute `name`, or nullptr with an exception set.
  PyObject* attribute(PyObject* name) { return keep(PyObject_GetAttr(record_.get(), name)); }
  // The record's attribute `name` as the native value of `Kind`; false with an exception set.
  template <class Kind>
  bool read(PyObject* name, typename Kind::type& out) {
    PyObject* value = attribute(name);
    return value != nullptr && Kind::convert(value, out, kind::Param{name});
  }
  // Clears the pending exception; its traceback may hold the frames that raised it.
  void clear_error() { keep(frame::take_exception().release()); }

 private:
  PyObject* keep(PyObject* obj) {
    held_[count_++] = Ref::steal(obj);
    return obj;
  }

  Ref record_;
  Ref held_[5];  // at most four attribute values and one exception
  int count_ = 0;
};

// The telemetry of one decision, read under the policy's lock.
struct DecisionInputs {
  int32_t threshold;
  uint64_t call_count;
  uint32_t compile_count;
  double avg_speedup;  // read so that an unreadable record fails the call; it does not enter the decision
  double last_compiled;
};

bool read_decision_inputs(AdaptivePolicy* self, PyObject* func_id, PyObject* store, Telemetry& telemetry,
                          DecisionInputs& in) {
  const State& s = state;
  in.threshold = threshold_fast(self, func_id);
  if (threshold_failed(in.threshold)) return false;
  if (!telemetry.fetch(store, func_id) || !telemetry.read<kind::U64>(s.call_count, in.call_count) ||
      !telemetry.read<kind::U32>(s.compile_count, in.compile_count) ||
      !telemetry.read<kind::F64>(s.avg_speedup, in.avg_speedup))
    return false;
  // A record without last_compiled counts as never compiled; any other error while reading it propagates.
  PyObject* last = telemetry.attribute(s.last_compiled);
  if (last == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    telemetry.clear_error();
    in.last_compiled = 0.0;
    return true;
  }
  return kind::F64::convert(last, in.last_compiled, kind::Param{s.last_compiled});
}

PyObject* policy_should_compile(AdaptivePolicy* self, PyObject* func_id, PyObject* store) {
  if (!usable(self)) return nullptr;
  // The clock is read before the lock is taken.
  double now;
  if (!wall_clock(now)) return nullptr;
  Telemetry telemetry;
  DecisionInputs in;
  switch (frame::with_lock(self->lock, [&] { return read_decision_inputs(self, func_id, store, telemetry, in); })) {
    case frame::Section::Failed:
      return nullptr;
    case frame::Section::Suppressed:
      return py_bool(false);  // nothing was read: no decision to compile
    case frame::Section::Completed:
      break;
  }
  return py_bool(compile_decision(in.call_count, in.compile_count, in.threshold, now, in.last_compiled,
                                  self->min_recompile_interval));
}

// What one update learned, for its log line.
struct Learned {
  bool stored = false;
  int32_t current = 0;
  int32_t next = 0;
  double speedup = 0.0;
};

// The learning step of update, run under the policy's lock. A record whose compile count equals 0 teaches nothing.
bool learn(AdaptivePolicy* self, PyObject* func_id, PyObject* store, Telemetry& telemetry, Learned& out) {
  const State& s = state;
  if (!telemetry.fetch(store, func_id)) return false;
  PyObject* raw_count = telemetry.attribute(s.compile_count);
  if (raw_count == nullptr) return false;
  int never_compiled = PyObject_RichCompareBool(raw_count, s.int_zero, Py_EQ);
  if (never_compiled != 0) return never_compiled > 0;
  out.current = threshold_fast(self, func_id);
  if (threshold_failed(out.current)) return false;
  uint32_t compile_count;
  if (!telemetry.read<kind::U32>(s.compile_count, compile_count) ||
      !telemetry.read<kind::F64>(s.avg_speedup, out.speedup))
    return false;
  out.next = learned_threshold(tuning_of(config_of(self)), out.current, compile_count, out.speedup);
  if (!frame::set_items(self->thresholds, {{func_id, Ref::steal(PyLong_FromLong(out.next))}})) return false;
  out.stored = true;
  return true;
}

// The DEBUG line of a threshold change (a frozen text). The text is built only when the module's logger (read at
// call time) has DEBUG enabled: that gives the same records as logging unconditionally, at a fraction of the cost.
bool log_threshold_change(PyObject* func_id, int32_t current, int32_t next, double speedup) {
  const State& s = state;
  Ref logger = frame::global(s.logger);
  if (!logger) return false;
  Ref enabled = frame::call_method(logger.get(), s.isEnabledFor, s.debug_level);
  if (!enabled) return false;
  int is_enabled = PyObject_IsTrue(enabled.get());
  if (is_enabled <= 0) return is_enabled == 0;
  char* speedup_text = PyOS_double_to_string(speedup, 'f', 2, 0, nullptr);
  if (speedup_text == nullptr) return false;
  Ref message = Ref::steal(PyUnicode_FromFormat("Updated threshold for %S: %d -> %d (speedup: %sx)", func_id,
                                                static_cast<int>(current), static_cast<int>(next), speedup_text));
  PyMem_Free(speedup_text);
  if (!message) return false;
  return static_cast<bool>(frame::call_method(logger.get(), s.debug, message.get()));
}

PyObject* policy_update(AdaptivePolicy* self, PyObject* func_id, PyObject* store) {
  if (!usable(self)) return nullptr;
  Telemetry telemetry;
  Learned learned;
  if (!frame::locked(self->lock, [&] { return learn(self, func_id, store, telemetry, learned); })) return nullptr;
  // Logged after the lock is released, so that a handler may call back into the policy.
  if (learned.stored && !log_threshold_change(func_id, learned.current, learned.next, learned.speedup)) return nullptr;
  return none();
}

// The dict is filled only once every value is known, each computed in the order the keys are listed.
PyObject* policy_get_statistics(AdaptivePolicy* self) {
  if (!usable(self)) return nullptr;
  const State& s = state;
  Ref result, stats, count, values, total, average, lowest, highest;
  bool ok = frame::locked(self->lock, [&] {
    stats = Ref::steal(PyDict_New());
    Py_ssize_t tracked = PyDict_GET_SIZE(self->thresholds);
    count = Ref::steal(PyLong_FromSsize_t(tracked));
    if (!stats || !count) return false;
    if (tracked == 0) {
      // Through the configuration's Python attributes.
      average = Ref::steal(PyObject_GetAttr(self->config, s.initial_threshold));
      if (!average) return false;
      lowest = Ref::steal(PyObject_GetAttr(self->config, s.min_threshold));
      if (!lowest) return false;
      highest = Ref::steal(PyObject_GetAttr(self->config, s.max_threshold));
      if (!highest) return false;
    } else {
      values = Ref::steal(PyDict_Values(self->thresholds));
      if (!values) return false;
      total = call_global(s.sum, values.get());
      if (!total) return false;
      average = Ref::steal(PyNumber_TrueDivide(total.get(), count.get()));
      if (!average) return false;
      lowest = call_global(s.min, values.get());
      if (!lowest) return false;
      highest = call_global(s.max, values.get());
      if (!highest) return false;
    }
    if (!frame::set_item(stats.get(), s.tracked_functions, count.get()) ||
        !frame::set_item(stats.get(), s.avg_threshold, average.get()) ||
        !frame::set_item(stats.get(), s.min_threshold, lowest.get()) ||
        !frame::set_item(stats.get(), s.max_threshold, highest.get()))
      return false;
    result = Ref::hold(stats.get());
    return true;
  });
  if (!ok) return nullptr;
  return result ? result.release() : none();
}

using frame::method_entry;

constexpr frame::FunctionDef kPolicyMethods[] = {
    {.entry = method_entry<policy_get_threshold, AdaptivePolicy, kind::Str>,
     .name = "get_threshold",
     .params = {"func_id"},
     .annotations = {{"return", "int"}},
     .doc = "Get the current compilation threshold for a function."},
    {.entry = method_entry<policy_should_compile, AdaptivePolicy, kind::Str, kind::Object>,
     .name = "should_compile",
     .params = {"func_id", "wenslow"},
     .annotations = {{"return", "bool"}},
     .doc = "Decide whether a function should be compiled now."},
    {.entry = method_entry<policy_update, AdaptivePolicy, kind::Str, kind::Object>,
     .name = "update",
     .params = {"func_id", "wenslow"},
     .doc = "Learn a function's threshold from the speed-up of its compilation."},
    {.entry = method_entry<policy_get_statistics, AdaptivePolicy>,
     .name = "get_statistics",
     .annotations = {{"return", "Dict"}},
     .doc = "Get statistics of the learned thresholds."},
};

// Frozen text: the docstring.
PyGetSetDef policy_getset[] = {
    {"config", frame::ObjectAttribute<AdaptivePolicy, &AdaptivePolicy::config>::get, nullptr,
     "Get policy configuration.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr frame::ClassDef kAdaptivePolicy = {
    .name = "korvane.jit.melquor.AdaptivePolicy",
    .basicsize = sizeof(AdaptivePolicy),
    .doc =
        "Adaptive threshold policy that learns optimal compilation thresholds per function from observed "
        "performance.",
    .new_ = PolicyInit::new_,
    .init = {&PolicyInit::signature, {"config"}, {nullptr}},
    .dealloc = frame::gc_dealloc<AdaptivePolicy, PolicyFields>,
    .traverse = PolicyFields::traverse,
    .clear = PolicyFields::clear,
    .getset = policy_getset,
    .methods = kPolicyMethods,
};

// ---------------------------------------------------------------------------------------------------------------
// Module functions

PyObject* get_melquor() {
  Ref policy_lock = frame::global(state._policy_lock);
  if (!policy_lock) return nullptr;
  Ref result;
  bool ok = frame::locked(policy_lock.get(), [&] {
    if (state.global_policy == Py_None) {
      PyObject* created = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&AdaptivePolicy_Type));
      if (created == nullptr) return false;
      replace_field(state.global_policy, created);
    }
    result = Ref::borrow(state.global_policy);
    return true;
  });
  if (!ok) return nullptr;
  return result ? result.release() : none();
}

PyObject* reset_melquor() {
  Ref policy_lock = frame::global(state._policy_lock);
  if (!policy_lock) return nullptr;
  // The dropped policy is released after the lock, so nothing it runs on release happens under the lock.
  Ref dropped;
  bool ok = frame::locked(policy_lock.get(), [&] {
    dropped = Ref::steal(state.global_policy);
    state.global_policy = none();
  });
  return ok ? none() : nullptr;
}

PyObject* create_function_metrics(const Ref& call_count, const Ref& compile_count, double avg_speedup,
                                  double total_execution_time_ms, double last_compile_time) {
  Ref floats[3] = {Ref::steal(PyFloat_FromDouble(avg_speedup)), Ref::steal(PyFloat_FromDouble(total_execution_time_ms)),
                   Ref::steal(PyFloat_FromDouble(last_compile_time))};
  if (!floats[0] || !floats[1] || !floats[2]) return nullptr;
  PyObject* args[5] = {call_count.get(), compile_count.get(), floats[0].get(), floats[1].get(), floats[2].get()};
  return PyObject_Vectorcall(reinterpret_cast<PyObject*>(&FunctionMetrics_Type), args, 0, state.metrics_kwnames);
}

PyObject* create_policy_config(const Ref& initial_threshold, const Ref& min_threshold, const Ref& max_threshold,
                               double learning_rate, double target_speedup) {
  Ref floats[2] = {Ref::steal(PyFloat_FromDouble(learning_rate)), Ref::steal(PyFloat_FromDouble(target_speedup))};
  if (!floats[0] || !floats[1]) return nullptr;
  PyObject* args[5] = {initial_threshold.get(), min_threshold.get(), max_threshold.get(), floats[0].get(),
                       floats[1].get()};
  return PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PolicyConfig_Type), args, 0, state.config_kwnames);
}

using frame::function_entry;

constexpr frame::FunctionDef kFunctions[] = {
    {.entry = function_entry<get_melquor>,
     .name = "get_melquor",
     .annotations = {{"return", "AdaptivePolicy"}},
     .doc = "Get the shared adaptive policy, creating it on first use."},
    {.entry = function_entry<reset_melquor>,
     .name = "reset_melquor",
     .doc = "Drop the shared adaptive policy; the next get_melquor() creates a fresh one."},
    {.entry = function_entry<create_function_metrics, kind::PyInt, kind::PyInt, kind::F64, kind::F64, kind::F64>,
     .name = "create_function_metrics",
     .params = {"call_count", "compile_count", "avg_speedup", "total_execution_time_ms", "last_compile_time"},
     .defaults = {0, 0, 1.0, 0.0, 0.0},
     .annotations = {{"call_count", "int"},
                     {"compile_count", "int"},
                     {"avg_speedup", "float"},
                     {"total_execution_time_ms", "float"},
                     {"last_compile_time", "float"},
                     {"return", "FunctionMetrics"}},
     .doc = "Create a FunctionMetrics record."},
    {.entry = function_entry<create_policy_config, kind::PyInt, kind::PyInt, kind::PyInt, kind::F64, kind::F64>,
     .name = "create_policy_config",
     .params = {"initial_threshold", "min_threshold", "max_threshold", "learning_rate", "target_speedup"},
     .defaults = {100, 10, 10000, 0.1, 2.0},
     .annotations = {{"initial_threshold", "int"},
                     {"min_threshold", "int"},
                     {"max_threshold", "int"},
                     {"learning_rate", "float"},
                     {"target_speedup", "float"},
                     {"return", "PolicyConfig"}},
     .doc = "Create a validated PolicyConfig."},
};

// ---------------------------------------------------------------------------------------------------------------
// C API

const PolicyConfig* as_config(PyObject* config) { return reinterpret_cast<const PolicyConfig*>(config); }
const FunctionMetrics* as_metrics(PyObject* metrics) { return reinterpret_cast<const FunctionMetrics*>(metrics); }

const KorvaneMelquorAPI kCApi = {
    .version = KORVANE_MELQUOR_API_VERSION,
    .PolicyConfig = &PolicyConfig_Type,
    .FunctionMetrics = &FunctionMetrics_Type,
    .config_initial_threshold = [](PyObject* c) { return as_config(c)->initial_threshold; },
    .config_min_threshold = [](PyObject* c) { return as_config(c)->min_threshold; },
    .config_max_threshold = [](PyObject* c) { return as_config(c)->max_threshold; },
    .config_learning_rate = [](PyObject* c) { return as_config(c)->learning_rate; },
    .config_target_speedup = [](PyObject* c) { return as_config(c)->target_speedup; },
    .metrics_call_count = [](PyObject* m) { return as_metrics(m)->call_count; },
    .metrics_compile_count = [](PyObject* m) { return as_metrics(m)->compile_count; },
    .metrics_avg_speedup = [](PyObject* m) { return as_metrics(m)->avg_speedup; },
    .metrics_last_compiled = [](PyObject* m) { return as_metrics(m)->last_compiled; },
};

// ---------------------------------------------------------------------------------------------------------------
// Module

bool make_state() {
  State& s = state;
  return frame::keep(s.int_zero, PyLong_FromLong(0)) &&
         frame::keep(s.debug_level, PyLong_FromLong(10)) &&  // logging.DEBUG
         frame::keep(s.config_kwnames, frame::pack({s.initial_threshold, s.min_threshold, s.max_threshold,
                                                    s.learning_rate, s.target_speedup})) &&
         frame::keep(s.metrics_kwnames, frame::pack({s.call_count, s.compile_count, s.avg_speedup,
                                                     s.total_execution_time_ms, s.last_compile_time})) &&
         frame::keep(s.global_policy, none());
}

bool module_body(PyObject*) {
  return frame::import_module("time") && frame::import_module("logging") && frame::import_module("threading") &&
         frame::import_from("typing", {"Dict", "Optional"}) && frame::bind_logger() &&
         frame::add_class(&PolicyConfig_Type, kPolicyConfig) &&
         frame::add_class(&FunctionMetrics_Type, kFunctionMetrics) &&
         frame::add_class(&AdaptivePolicy_Type, kAdaptivePolicy) &&
         frame::set_global("_policy_lock", frame::new_lock().get()) && frame::add_functions(kFunctions) &&
         // Frozen text; "IP protected" is only text.
         frame::log_text("info", "Korvane Melquor Vexel module loaded - IP protected") &&
         frame::export_c_api(KORVANE_MELQUOR_CAPSULE, &kCApi);
}

constexpr frame::ModuleInfo kModule = {
    .full_name = "korvane.jit.melquor",
    .short_name = "melquor",
    .doc = "Adaptive compilation thresholds: per-function call-count thresholds that learn from measured speed-ups.",
    .make_state = make_state,
    .body = module_body,
};

}  // namespace
}  // namespace korvane::jit::melquor

PyMODINIT_FUNC PyInit_melquor() { return korvane::frame::module_init(korvane::jit::melquor::kModule); }
