// korvane.native.vandris: platform probing.
//
// Each probe takes no arguments, looks afresh on every call and keeps nothing. The probes reach `os`, `sys`, `time`
// and one another through module attributes at call time (so a replaced attribute changes what the next call
// uses), and import the GPU registry, `subprocess`, `ctypes` and `_xxsubinterpreters` at the call that needs them.
// They degrade to safe defaults on any `Exception`; errors outside that hierarchy (KeyboardInterrupt, SystemExit)
// always propagate.
#include <array>
#include <cstdint>
#include <utility>

#include "frame/frame.h"

namespace korvane::native::vandris {
namespace {

namespace kind = frame::kind;

// ---------------------------------------------------------------------------------------------------------------
// Module state

struct State {
  // Module attributes.
  frame::Name sys{"sys"};
  frame::Name os{"os"};
  frame::Name time{"time"};
  frame::Name detect_physical_cores{"detect_physical_cores"};
  frame::Name detect_numa_nodes{"detect_numa_nodes"};
  frame::Name detect_gpu_backends{"detect_gpu_backends"};
  frame::Name detect_python_version{"detect_python_version"};
  // Host attributes and methods.
  frame::Name sched_getaffinity{"sched_getaffinity"};
  frame::Name cpu_count{"cpu_count"};
  frame::Name path{"path"};
  frame::Name exists{"exists"};
  frame::Name listdir{"listdir"};
  frame::Name startswith{"startswith"};
  frame::Name isdigit{"isdigit"};
  frame::Name platform{"platform"};
  frame::Name version_info{"version_info"};
  frame::Name major{"major"};
  frame::Name minor{"minor"};
  frame::Name micro{"micro"};
  frame::Name perf_counter{"perf_counter"};
  frame::Name run{"run"};
  frame::Name returncode{"returncode"};
  frame::Name stdout_{"stdout"};
  frame::Name decode{"decode"};
  frame::Name strip{"strip"};
  frame::Name split{"split"};
  frame::Name capture_output{"capture_output"};
  frame::Name timeout{"timeout"};
  frame::Name check{"check"};
  frame::Name WinDLL{"WinDLL"};
  frame::Name use_last_error{"use_last_error"};
  frame::Name GetNumaHighestNodeNumber{"GetNumaHighestNodeNumber"};
  frame::Name restype{"restype"};
  frame::Name argtypes{"argtypes"};
  frame::Name BOOL{"BOOL"};
  frame::Name POINTER{"POINTER"};
  frame::Name c_ulong{"c_ulong"};
  frame::Name byref{"byref"};
  frame::Name value{"value"};
  frame::Name wintypes{"wintypes"};
  // The GPU registry.
  frame::Name GPUBackendRegistry{"GPUBackendRegistry"};
  frame::Name GPUBackendKind{"GPUBackendKind"};
  frame::Name detect_available_backends{"detect_available_backends"};
  frame::Name get_best_available{"get_best_available"};
  frame::Name CUDA{"CUDA"};
  frame::Name ROCm{"ROCm"};
  frame::Name oneAPI{"oneAPI"};
  frame::Name info{"info"};
  frame::Name kind{"kind"};
  frame::Name version{"version"};
  frame::Name device_count{"device_count"};
  frame::Name memory_gb{"memory_gb"};
  // Result keys.
  frame::Name physical_cores{"physical_cores"};
  frame::Name numa_nodes{"numa_nodes"};
  frame::Name has_gpu{"has_gpu"};
  frame::Name gpu_count{"gpu_count"};
  frame::Name gpu_memory_mb{"gpu_memory_mb"};
  frame::Name cuda_available{"cuda_available"};
  frame::Name rocm_available{"rocm_available"};
  frame::Name oneapi_available{"oneapi_available"};
  frame::Name active_backend{"active_backend"};
  frame::Name backend_version{"backend_version"};
  frame::Name python_version{"python_version"};
  frame::Name subinterpreter_support{"subinterpreter_support"};
  frame::Name detected_at{"detected_at"};
  frame::Name detector{"detector"};
  frame::Name error{"error"};
  frame::Name detection_time_ms{"detection_time_ms"};
  // Frozen texts: the results' (the back-end without a GPU, no version, the detector's two values).
  frame::Name cpu{"cpu"};
  frame::Name empty{""};
  frame::Name native{"native"};
  frame::Name native_fallback{"native_fallback"};
  // Texts for the host: a path, platforms, modules, nvidia-smi's command line and the decoding of its output.
  frame::Name node_dir{"/sys/devices/system/node"};
  frame::Name node{"node"};
  frame::Name linux_{"linux"};
  frame::Name win32{"win32"};
  frame::Name kernel32{"kernel32"};
  frame::Name utf8{"utf-8"};
  frame::Name ignore{"ignore"};
  frame::Name newline{"\n"};
  frame::Name nvidia_smi{"nvidia-smi"};
  frame::Name query_gpu{"--query-gpu=name"};
  frame::Name csv_format{"--format=csv,noheader"};
  frame::Name registry_module{"korvane.gpu.caddow"};
  frame::Name subprocess{"subprocess"};
  frame::Name ctypes{"ctypes"};
  frame::Name subinterpreters{"_xxsubinterpreters"};
  // Constant objects.
  PyObject* zero;
  PyObject* one;
  PyObject* kib_per_gib;  // 1024
  PyObject* smi_timeout;  // 0.5 s
  PyObject* py312;        // (3, 12)
  PyObject* registry_fromlist;
  PyObject* wintypes_fromlist;
  PyObject* run_kwnames;     // the keywords of subprocess.run()
  PyObject* windll_kwnames;  // the keyword of ctypes.WinDLL()
};
State state;

// ---------------------------------------------------------------------------------------------------------------
// Helpers

// True when the pending exception is an `Exception`, which a probe swallows (and then clears); false when it is
// outside that hierarchy and must propagate.
bool swallow_exception() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

// `obj.name`; a null `obj` (a failed lookup) propagates its error.
Ref attr(PyObject* obj, PyObject* name) { return Ref::steal(obj != nullptr ? PyObject_GetAttr(obj, name) : nullptr); }

// `import <module>` with an optional fromlist, as the import statement does it.
Ref import(PyObject* module, PyObject* fromlist = nullptr) {
  return Ref::steal(PyImport_ImportModuleLevelObject(module, frame::module_globals(), nullptr, fromlist, 0));
}

// The truth of `obj`: 1, 0, or -1 with an exception set (also for a null `obj`).
int truth(const Ref& obj) { return obj ? PyObject_IsTrue(obj.get()) : -1; }

// The probes store each value as soon as it is known: what was stored before a failure stays, and nothing runs
// after one.
using frame::set_item;

bool set_bool(PyObject* dict, PyObject* key, bool value) { return set_item(dict, key, value ? Py_True : Py_False); }

// "<major>.<minor>[.<micro>]" from `sys.version_info`, each part in its text form.
Ref version_text(bool with_micro) {
  const State& s = state;
  Ref info = attr(frame::global(s.sys).get(), s.version_info);
  Ref major = attr(info.get(), s.major);
  Ref minor = attr(major ? info.get() : nullptr, s.minor);
  if (!minor) return Ref();
  if (!with_micro) return Ref::steal(PyUnicode_FromFormat("%S.%S", major.get(), minor.get()));
  Ref micro = attr(info.get(), s.micro);
  if (!micro) return Ref();
  return Ref::steal(PyUnicode_FromFormat("%S.%S.%S", major.get(), minor.get(), micro.get()));
}

// ---------------------------------------------------------------------------------------------------------------
// detect_physical_cores

// `os.cpu_count() or 1`.
Ref cpu_count_or_one() {
  Ref n = frame::call_global_method(state.os, state.cpu_count);
  int t = truth(n);
  if (t < 0) return Ref();
  return t ? std::move(n) : Ref::borrow(state.one);
}

// The CPUs this process may run on: the affinity mask where the platform has one, else the CPU count.
bool probe_cores(int64_t& count) {
  const State& s = state;
  Ref os = frame::global(s.os);
  if (!os) return false;
  Ref affinity = attr(os.get(), s.sched_getaffinity);
  if (affinity) {
    Ref cpus = Ref::steal(PyObject_CallOneArg(affinity.get(), s.zero));
    if (!cpus) return false;
    Py_ssize_t n = PyObject_Size(cpus.get());
    if (n < 0) return false;
    count = n;
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    Ref n = cpu_count_or_one();
    int32_t value;
    if (!n || !kind::I32::convert(n.get(), value, kind::Param{nullptr, "count"})) return false;
    count = value;
  }
  if (count <= 0) count = 1;
  return true;
}

PyObject* detect_physical_cores() {
  int64_t count;
  if (probe_cores(count)) return PyLong_FromLongLong(count);
  if (!swallow_exception()) return nullptr;
  // The probe failed: ask for the CPU count once more; an error of this last attempt propagates. An int is the
  // answer as it stands, however large (this last chance must not fail on a width); anything else is converted as
  // in the probe.
  Ref n = cpu_count_or_one();
  if (!n) return nullptr;
  if (PyLong_CheckExact(n.get())) {
    int positive = PyObject_RichCompareBool(n.get(), state.zero, Py_GT);
    if (positive < 0) return nullptr;
    return positive ? n.release() : new_ref(state.one);
  }
  int32_t value;
  if (!kind::I32::convert(n.get(), value, kind::Param{nullptr, "count"})) return nullptr;
  return PyLong_FromLong(value > 0 ? value : 1);
}

// ---------------------------------------------------------------------------------------------------------------
// detect_numa_nodes

// Linux lists one directory "nodeN" per NUMA node (beside files such as "possible" and "online").
bool linux_numa_nodes(int64_t& nodes) {
  const State& s = state;
  nodes = 1;
  Ref os = frame::global(s.os);
  Ref os_path = attr(os.get(), s.path);
  if (!os_path) return false;
  int present = truth(frame::call_method(os_path.get(), s.exists, s.node_dir.get()));
  if (present <= 0) return present == 0;
  Ref entries = frame::call_method(os.get(), s.listdir, s.node_dir.get());
  Ref it = Ref::steal(entries ? PyObject_GetIter(entries.get()) : nullptr);
  if (!it) return false;
  int64_t kept = 0;
  while (Ref name = Ref::steal(PyIter_Next(it.get()))) {
    int is_node = truth(frame::call_method(name.get(), s.startswith, s.node.get()));
    if (is_node < 0) return false;
    if (is_node == 0) continue;
    Ref rest = Ref::steal(PySequence_GetSlice(name.get(), 4, PY_SSIZE_T_MAX));
    int digits = rest ? truth(frame::call_method(rest.get(), s.isdigit)) : -1;
    if (digits < 0) return false;
    kept += digits;
  }
  if (PyErr_Occurred()) return false;
  if (kept > 0) nodes = kept;
  return true;
}

// Windows reports the highest (zero-based) node number through kernel32's GetNumaHighestNodeNumber.
bool windows_numa_nodes(int64_t& nodes) {
  const State& s = state;
  nodes = 1;
  Ref ctypes = import(s.ctypes);
  if (!ctypes) return false;
  Ref wintypes = attr(import(s.ctypes, s.wintypes_fromlist).get(), s.wintypes);
  if (!wintypes) return false;
  Ref windll = attr(ctypes.get(), s.WinDLL);
  if (!windll) return false;
  PyObject* windll_args[] = {s.kernel32, Py_True};
  Ref kernel32 = Ref::steal(PyObject_Vectorcall(windll.get(), windll_args, 1, s.windll_kwnames));
  Ref function = attr(kernel32.get(), s.GetNumaHighestNodeNumber);
  Ref bool_type = attr(function ? wintypes.get() : nullptr, s.BOOL);
  if (!bool_type || PyObject_SetAttr(function.get(), s.restype, bool_type.get()) < 0) return false;
  Ref ulong_type = attr(ctypes.get(), s.c_ulong);
  if (!ulong_type) return false;
  Ref pointer = frame::call_method(ctypes.get(), s.POINTER, ulong_type.get());
  Ref argtypes = Ref::steal(pointer ? PyList_New(1) : nullptr);
  if (!argtypes) return false;
  PyList_SET_ITEM(argtypes.get(), 0, pointer.release());
  if (PyObject_SetAttr(function.get(), s.argtypes, argtypes.get()) < 0) return false;
  Ref highest = Ref::steal(PyObject_CallNoArgs(ulong_type.get()));
  if (!highest) return false;
  Ref ref = frame::call_method(ctypes.get(), s.byref, highest.get());
  int ok = truth(Ref::steal(ref ? PyObject_CallOneArg(function.get(), ref.get()) : nullptr));
  if (ok <= 0) return ok == 0;
  Ref value = attr(highest.get(), s.value);
  Ref count = Ref::steal(value ? PyNumber_Add(value.get(), s.one) : nullptr);
  return count && kind::I64::convert(count.get(), nodes, kind::Param{nullptr, "nodes"});
}

bool probe_numa_nodes(int64_t& nodes) {
  const State& s = state;
  nodes = 1;
  Ref platform = attr(frame::global(s.sys).get(), s.platform);
  if (!platform) return false;
  int r = PyObject_RichCompareBool(platform.get(), s.linux_, Py_EQ);
  if (r != 0) return r > 0 && linux_numa_nodes(nodes);
  r = PyObject_RichCompareBool(platform.get(), s.win32, Py_EQ);
  if (r < 0) return false;
  // The Windows query has its own guard: whatever fails there reports one node.
  if (r > 0 && !windows_numa_nodes(nodes)) {
    if (!swallow_exception()) return false;
    nodes = 1;
  }
  return true;
}

PyObject* detect_numa_nodes() {
  int64_t nodes;
  if (probe_numa_nodes(nodes)) return PyLong_FromLongLong(nodes);
  if (!swallow_exception()) return nullptr;
  return PyLong_FromLong(1);
}

// ---------------------------------------------------------------------------------------------------------------
// detect_gpu_backends

// The eight keys of the GPU dict in result order, each with its default value; detect_capabilities copies the keys
// in the same order.
struct GpuKey {
  PyObject* key;
  PyObject* default_value;
};

std::array<GpuKey, 8> gpu_keys() {
  const State& s = state;
  return {{{s.has_gpu, Py_False},
           {s.gpu_count, s.zero},
           {s.gpu_memory_mb, s.zero},
           {s.cuda_available, Py_False},
           {s.rocm_available, Py_False},
           {s.oneapi_available, Py_False},
           {s.active_backend, s.cpu},
           {s.backend_version, s.empty}}};
}

// Fills the GPU keys with their defaults, in order (the key order never changes afterwards).
bool fill_gpu_defaults(PyObject* dict) {
  for (const GpuKey& k : gpu_keys())
    if (PyDict_SetItem(dict, k.key, k.default_value) < 0) return false;
  return true;
}

// `backends` and `best` from the package registry; each value is stored as soon as it is known, so what was
// stored before a failure stays.
bool registry_probe(PyObject* result) {
  const State& s = state;
  Ref module = import(s.registry_module, s.registry_fromlist);
  Ref registry = attr(module.get(), s.GPUBackendRegistry);
  Ref kinds = attr(registry ? module.get() : nullptr, s.GPUBackendKind);
  if (!kinds) return false;
  Ref backends = frame::call_method(registry.get(), s.detect_available_backends);
  if (!backends) return false;
  const std::pair<PyObject*, PyObject*> flags[] = {
      {s.cuda_available, s.CUDA}, {s.rocm_available, s.ROCm}, {s.oneapi_available, s.oneAPI}};
  for (const auto& [key, member] : flags) {
    Ref kind = attr(kinds.get(), member);
    int present = kind ? PySequence_Contains(backends.get(), kind.get()) : -1;
    if (present < 0 || !set_bool(result, key, present > 0)) return false;
  }
  Ref best = frame::call_method(registry.get(), s.get_best_available);
  Ref best_kind = attr(attr(best.get(), s.info).get(), s.kind);
  if (!set_item(result, s.active_backend, attr(best_kind.get(), s.value).get())) return false;
  if (!set_item(result, s.backend_version, attr(attr(best.get(), s.info).get(), s.version).get())) return false;
  PyObject* active = PyDict_GetItemWithError(result, s.active_backend);
  int has_gpu = active != nullptr ? PyObject_RichCompareBool(active, s.cpu, Py_NE) : -1;
  if (has_gpu < 0 || !set_bool(result, s.has_gpu, has_gpu > 0)) return false;
  if (!has_gpu) return true;
  // Device figures come from the best back-end's entry; a best back-end missing from `backends` leaves them at 0.
  best_kind = attr(attr(best.get(), s.info).get(), s.kind);
  int listed = best_kind ? PySequence_Contains(backends.get(), best_kind.get()) : -1;
  if (listed <= 0) return listed == 0;
  Ref devices = Ref::steal(PyObject_GetItem(backends.get(), best_kind.get()));
  if (!set_item(result, s.gpu_count, attr(devices.get(), s.device_count).get())) return false;
  Ref memory_gb = attr(devices.get(), s.memory_gb);
  Ref memory_mb = Ref::steal(memory_gb ? PyNumber_Multiply(memory_gb.get(), s.kib_per_gib) : nullptr);
  return set_item(result, s.gpu_memory_mb, Ref::steal(memory_mb ? PyNumber_Long(memory_mb.get()) : nullptr).get());
}

// Without the registry, `nvidia-smi` can still tell whether NVIDIA GPUs are present and how many: it prints one line
// per GPU. It gets 0.5 s.
bool nvidia_smi_probe(PyObject* result) {
  const State& s = state;
  Ref subprocess = import(s.subprocess);
  Ref run = attr(subprocess.get(), s.run);
  Ref argv = Ref::steal(run ? PyList_New(3) : nullptr);
  if (!argv) return false;
  PyList_SET_ITEM(argv.get(), 0, new_ref(s.nvidia_smi));
  PyList_SET_ITEM(argv.get(), 1, new_ref(s.query_gpu));
  PyList_SET_ITEM(argv.get(), 2, new_ref(s.csv_format));
  PyObject* args[] = {argv.get(), Py_True, s.smi_timeout, Py_False};
  Ref completed = Ref::steal(PyObject_Vectorcall(run.get(), args, 1, s.run_kwnames));
  Ref returncode = attr(completed.get(), s.returncode);
  if (!returncode) return false;
  int r = PyObject_RichCompareBool(returncode.get(), s.zero, Py_EQ);
  if (r <= 0) return r == 0;
  Ref out = attr(completed.get(), s.stdout_);
  r = truth(out);
  if (r <= 0) return r == 0;
  if (!set_bool(result, s.has_gpu, true)) return false;
  Ref text = frame::call_method(out.get(), s.decode, s.utf8.get(), s.ignore.get());
  Ref stripped = text ? frame::call_method(text.get(), s.strip) : Ref();
  Ref lines = stripped ? frame::call_method(stripped.get(), s.split, s.newline.get()) : Ref();
  Ref it = Ref::steal(lines ? PyObject_GetIter(lines.get()) : nullptr);
  if (!it) return false;
  int64_t count = 0;
  while (Ref line = Ref::steal(PyIter_Next(it.get()))) {
    int nonblank = truth(frame::call_method(line.get(), s.strip));
    if (nonblank < 0) return false;
    count += nonblank;
  }
  return !PyErr_Occurred() && set_item(result, s.gpu_count, Ref::steal(PyLong_FromLongLong(count)).get());
}

PyObject* detect_gpu_backends() {
  Ref result = Ref::steal(PyDict_New());
  if (!result || !fill_gpu_defaults(result.get())) return nullptr;
  if (!registry_probe(result.get())) {
    if (!swallow_exception()) return nullptr;
    if (!nvidia_smi_probe(result.get()) && !swallow_exception()) return nullptr;
  }
  return result.release();
}

// ---------------------------------------------------------------------------------------------------------------
// detect_python_version

PyObject* detect_python_version() {
  const State& s = state;
  Ref text = version_text(true);
  if (!text) return nullptr;
  Ref info = attr(frame::global(s.sys).get(), s.version_info);
  if (!info) return nullptr;
  int recent = PyObject_RichCompareBool(info.get(), s.py312, Py_GE);
  if (recent < 0) return nullptr;
  bool support = false;
  if (recent) {
    Ref module = import(s.subinterpreters);
    if (module) {
      support = true;
    } else {
      if (!PyErr_ExceptionMatches(PyExc_ImportError)) return nullptr;
      PyErr_Clear();
    }
  }
  return PyTuple_Pack(2, text.get(), support ? Py_True : Py_False);
}

// ---------------------------------------------------------------------------------------------------------------
// detect_capabilities

// `time.<name>()` through the module attribute `time`.
Ref clock(PyObject* name) { return frame::call_global_method(state.time, name); }

// (time.perf_counter() - start) in milliseconds.
bool elapsed_ms(double start, Ref& out) {
  Ref now = clock(state.perf_counter);
  double end;
  if (!now || !kind::F64::convert(now.get(), end, kind::Param{nullptr, "now"})) return false;
  out = Ref::steal(PyFloat_FromDouble((end - start) * 1000.0));
  return static_cast<bool>(out);
}

// Every probe in key order, then the clock readings.
bool fill_capabilities(PyObject* caps, double start) {
  const State& s = state;
  if (!set_item(caps, s.physical_cores, frame::call_global(s.detect_physical_cores).get()) ||
      !set_item(caps, s.numa_nodes, frame::call_global(s.detect_numa_nodes).get()))
    return false;
  Ref gpu = frame::call_global(s.detect_gpu_backends);
  if (!gpu) return false;
  for (const GpuKey& k : gpu_keys())
    if (!set_item(caps, k.key, Ref::steal(PyObject_GetItem(gpu.get(), k.key)).get())) return false;
  Ref version = frame::call_global(s.detect_python_version);
  Ref text, support;
  if (!version || !frame::unpack_two(version.get(), text, support)) return false;
  Ref elapsed;
  return set_item(caps, s.python_version, text.get()) && set_item(caps, s.subinterpreter_support, support.get()) &&
         set_item(caps, s.platform, attr(frame::global(s.sys).get(), s.platform).get()) &&
         set_item(caps, s.detected_at, clock(s.time).get()) && set_item(caps, s.detector, s.native) &&
         elapsed_ms(start, elapsed) && set_item(caps, s.detection_time_ms, elapsed.get());
}

// The 17-key form that reports a failed probe: conservative values plus the error text. An error while building
// it propagates.
PyObject* fallback_capabilities(double start, PyObject* error) {
  const State& s = state;
  Ref caps = Ref::steal(PyDict_New());
  if (!caps || !set_item(caps.get(), s.physical_cores, cpu_count_or_one().get()) ||
      !set_item(caps.get(), s.numa_nodes, s.one) || !fill_gpu_defaults(caps.get()) ||
      !set_item(caps.get(), s.python_version, version_text(false).get()) ||
      !set_item(caps.get(), s.subinterpreter_support, Py_False) ||
      !set_item(caps.get(), s.platform, attr(frame::global(s.sys).get(), s.platform).get()) ||
      !set_item(caps.get(), s.detected_at, clock(s.time).get()) ||
      !set_item(caps.get(), s.detector, s.native_fallback) ||
      !set_item(caps.get(), s.error, Ref::steal(PyObject_Str(error)).get()))
    return nullptr;
  Ref elapsed;
  if (!elapsed_ms(start, elapsed) || !set_item(caps.get(), s.detection_time_ms, elapsed.get())) return nullptr;
  return caps.release();
}

PyObject* detect_capabilities() {
  Ref caps = Ref::steal(PyDict_New());
  if (!caps) return nullptr;
  // The start reading is outside the guard: a failing clock propagates.
  Ref now = clock(state.perf_counter);
  double start;
  if (!now || !kind::F64::convert(now.get(), start, kind::Param{nullptr, "start"})) return nullptr;
  if (fill_capabilities(caps.get(), start)) return caps.release();
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  Ref error = frame::take_exception();
  caps = Ref();  // the partly filled dict is discarded
  return fallback_capabilities(start, error.get());
}

constexpr frame::FunctionDef kFunctions[] = {
    {.entry = frame::function_entry<detect_physical_cores>,
     .name = "detect_physical_cores",
     .doc = "Number of CPUs this process may run on (its affinity mask where the platform has one, else the CPU "
            "count); at least 1."},
    {.entry = frame::function_entry<detect_numa_nodes>,
     .name = "detect_numa_nodes",
     .doc = "Number of NUMA nodes of the machine; 1 where it cannot be told."},
    {.entry = frame::function_entry<detect_gpu_backends>,
     .name = "detect_gpu_backends",
     .doc = "GPU back-ends from the package registry (or nvidia-smi as a fallback): availability flags, the active "
            "back-end, its version, device count and memory in MiB."},
    {.entry = frame::function_entry<detect_python_version>,
     .name = "detect_python_version",
     .doc = "(major.minor.micro, whether sub-interpreters are supported)."},
    {.entry = frame::function_entry<detect_capabilities>,
     .name = "detect_capabilities",
     .doc = "Every probe gathered into one dict with a time stamp and the probe's duration; on a failing probe a "
            "conservative dict carrying the error text."},
};

// ---------------------------------------------------------------------------------------------------------------
// Module

bool make_state() {
  State& s = state;
  return frame::keep(s.zero, PyLong_FromLong(0)) && frame::keep(s.one, PyLong_FromLong(1)) &&
         frame::keep(s.kib_per_gib, PyLong_FromLong(1024)) && frame::keep(s.smi_timeout, PyFloat_FromDouble(0.5)) &&
         frame::keep(s.py312, Py_BuildValue("(ii)", 3, 12)) &&
         frame::keep(s.registry_fromlist, frame::pack({s.GPUBackendRegistry, s.GPUBackendKind})) &&
         frame::keep(s.wintypes_fromlist, frame::pack({s.wintypes})) &&
         frame::keep(s.run_kwnames, frame::pack({s.capture_output, s.timeout, s.check})) &&
         frame::keep(s.windll_kwnames, frame::pack({s.use_last_error}));
}

bool module_body(PyObject*) {
  return frame::import_module("sys") && frame::import_module("os") && frame::import_module("time") &&
         frame::add_functions(kFunctions);
}

constexpr frame::ModuleInfo kModule = {
    .full_name = "korvane.native.vandris",
    .short_name = "vandris",
    .doc =
        "Platform probing: usable CPU cores, NUMA nodes, GPU back-ends, the interpreter version and "
        "sub-interpreter support, gathered into one capability dict.",
    .make_state = make_state,
    .body = module_body,
};

}  // namespace
}  // namespace korvane::native::vandris

PyMODINIT_FUNC PyInit_vandris() { return korvane::frame::module_init(korvane::native::vandris::kModule); }
