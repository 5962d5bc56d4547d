// korvane.scratch.quillon: a running total and a doubling function (a throwaway module).
#include <cstdint>

#include "frame/frame.h"

namespace korvane::scratch::quillon {
namespace {

namespace kind = frame::kind;

// Builds a Python extension module with a Tally class, whose instances keep a 64-bit running
// total, and a module function that doubles an integer. The frame layer turns kTally into the
// class: TallyInit sets the total from the constructor's start argument, which defaults to 0, and
// add changes the total and returns it. PyInit_quillon hands kModule to module_init, which runs
// module_body to register the class and the function.
KORVANE_CLASS_OBJECT(Tally_Type)

struct Tally {
  PyObject_HEAD
  int64_t total;
};

bool tally_init(Tally* self, int64_t start) {
  self->total = start;
  return true;
}

using TallyInit = frame::Initialiser<Tally, tally_init, kind::I64>;

PyObject* tally_add(Tally* self, int64_t delta) {
  self->total += delta;
  // Returns the total after the change as a new int: start 5, then add(3), gives 8.
  return PyLong_FromLongLong(self->total);
}

using frame::method_entry;

constexpr frame::FunctionDef kTallyMethods[] = {
    {.entry = method_entry<tally_add, Tally, kind::I64>,
     .name = "add",
     .params = {"delta"},
     .doc = "Add to the total."},
};

constexpr frame::ClassDef kTally = {
    .name = "korvane.scratch.quillon.Tally",
    .basicsize = sizeof(Tally),
    .doc = "A running total.",
    .new_ = TallyInit::new_,
    .init = {&TallyInit::signature, {"start"}, {0}},
    .dealloc = frame::plain_dealloc<Tally>,
    .methods = kTallyMethods,
};

PyObject* twice(int64_t value) { return PyLong_FromLongLong(2 * value); }

constexpr frame::FunctionDef kFunctions[] = {
    {.entry = frame::function_entry<twice, kind::I64>, .name = "twice", .params = {"value"}, .doc = "Double it."},
};

// The && skips add_functions when add_class fails, so the body reports failure at the first step
// that fails.
bool module_body(PyObject*) { return frame::add_class(&Tally_Type, kTally) && frame::add_functions(kFunctions); }

constexpr frame::ModuleInfo kModule = {
    .full_name = "korvane.scratch.quillon",
    .short_name = "quillon",
    .doc = "A running total and a doubling function.",
    .make_state = nullptr,
    .body = module_body,
};

}  // namespace
}  // namespace korvane::scratch::quillon

PyMODINIT_FUNC PyInit_quillon() { return korvane::frame::module_init(korvane::scratch::quillon::kModule); }
