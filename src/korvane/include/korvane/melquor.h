/* The C API of korvane.jit.melquor: the fields of PolicyConfig and FunctionMetrics for native code, without a
 * Python call.
 *
 * Include this header in a C or C++ extension (its directory is the package's `include` folder:
 * importlib.resources.files("korvane") / "include"), call korvane_melquor_import() once with the GIL held, and use
 * the table it returns. The table is versioned: later versions of korvane only append members, so a module built
 * against this header works with any installed korvane whose table version is at least KORVANE_MELQUOR_API_VERSION.
 */
#ifndef KORVANE_MELQUOR_H
#define KORVANE_MELQUOR_H

#include <Python.h>
#include <stdint.h>

#include "korvane/capi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORVANE_MELQUOR_CAPSULE "korvane.jit.melquor._C_API"
#define KORVANE_MELQUOR_API_VERSION 1

/* Each accessor reads one native field, the value its Python property returns, and needs no GIL. `config` must be
 * an instance of PolicyConfig and `metrics` one of FunctionMetrics (subclass instances included) that the caller
 * keeps alive. The fields change only through the property setters, which run with the GIL held: a reader without
 * the GIL sees either the value before such a change or the one after it. */
typedef struct {
  unsigned int version; /* KORVANE_MELQUOR_API_VERSION of the installed module */
  PyTypeObject *PolicyConfig;
  PyTypeObject *FunctionMetrics;
  int32_t (*config_initial_threshold)(PyObject *config);
  int32_t (*config_min_threshold)(PyObject *config);
  int32_t (*config_max_threshold)(PyObject *config);
  double (*config_learning_rate)(PyObject *config);
  double (*config_target_speedup)(PyObject *config);
  uint64_t (*metrics_call_count)(PyObject *metrics);
  uint32_t (*metrics_compile_count)(PyObject *metrics);
  double (*metrics_avg_speedup)(PyObject *metrics);
  double (*metrics_last_compiled)(PyObject *metrics); /* seconds on the clock of time.time() */
} KorvaneMelquorAPI;

/* The table of the installed korvane.jit.melquor (imported if it was not), or NULL with an exception set. */
static inline const KorvaneMelquorAPI *korvane_melquor_import(void) {
  return (const KorvaneMelquorAPI *)korvane_import_capi(KORVANE_MELQUOR_CAPSULE, KORVANE_MELQUOR_API_VERSION);
}

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_MELQUOR_H */
