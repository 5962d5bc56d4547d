// korvane._frameprobe: do-nothing functions built with the frame.
//
// They measure what the frame itself costs per call (binding, conversion, dispatch), for the benchmarks, which
// put them beside the interpreter's own built-ins with the same number of arguments.
#include "frame/frame.h"

namespace korvane::frameprobe {
namespace {

namespace kind = frame::kind;

struct Probe {
  PyObject_HEAD
};

KORVANE_CLASS_OBJECT(Probe_Type);

bool probe_init(Probe*) { return true; }

PyObject* nothing0(Probe*) { return none(); }
PyObject* nothing1(Probe*, int64_t) { return none(); }
PyObject* nothing2(Probe*, int64_t, int64_t) { return none(); }
PyObject* function0() { return none(); }

using frame::method_entry;

constexpr frame::FunctionDef kProbeMethods[] = {
    {.entry = method_entry<nothing0, Probe>, .name = "nothing"},
    {.entry = method_entry<nothing1, Probe, kind::I64>, .name = "nothing1", .params = {"a"}},
    {.entry = method_entry<nothing2, Probe, kind::I64, kind::I64>, .name = "nothing2", .params = {"a", "b"}},
};

constexpr frame::ClassDef kProbe = {
    .name = "korvane._frameprobe.Probe",
    .basicsize = sizeof(Probe),
    .doc = "Do-nothing methods for measuring the frame's call cost.",
    .new_ = frame::construct_ignoring_args<Probe, probe_init>,
    .dealloc = frame::plain_dealloc<Probe>,
    .methods = kProbeMethods,
};

constexpr frame::FunctionDef kFunctions[] = {
    {.entry = frame::function_entry<function0>, .name = "nothing"},
};

bool module_body(PyObject*) { return frame::add_class(&Probe_Type, kProbe) && frame::add_functions(kFunctions); }

constexpr frame::ModuleInfo kModule = {
    .full_name = "korvane._frameprobe",
    .short_name = "_frameprobe",
    .doc = "Do-nothing functions for measuring the frame's call cost.",
    .make_state = nullptr,
    .body = module_body,
};

}  // namespace
}  // namespace korvane::frameprobe

PyMODINIT_FUNC PyInit__frameprobe() { return korvane::frame::module_init(korvane::frameprobe::kModule); }
