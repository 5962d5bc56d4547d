/* The C API of korvane.memory.tessin: AtomicCounter's operations for native code, without a Python call.
 *
 * Include this header in a C or C++ extension (its directory is the package's `include` folder:
 * importlib.resources.files("korvane") / "include"), call korvane_tessin_import() once with the GIL held, and use
 * the table it returns. The table is versioned: later versions of korvane only append members, so a module built
 * against this header works with any installed korvane whose table version is at least KORVANE_TESSIN_API_VERSION.
 */
#ifndef KORVANE_TESSIN_H
#define KORVANE_TESSIN_H

#include <Python.h>
#include <stdint.h>

#include "korvane/capi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORVANE_TESSIN_CAPSULE "korvane.memory.tessin._C_API"
#define KORVANE_TESSIN_API_VERSION 1

/* Every counter operation is one sequentially consistent atomic instruction on the counter's value, as the Python
 * methods of the same names perform it, with wrapping 64-bit arithmetic. They need no GIL. `counter` must be an
 * instance of AtomicCounter (a subclass instance included) that the caller keeps alive. */
typedef struct {
  unsigned int version; /* KORVANE_TESSIN_API_VERSION of the installed module */
  PyTypeObject *AtomicCounter;
  int64_t (*counter_load)(PyObject *counter);
  void (*counter_store)(PyObject *counter, int64_t value);
  int64_t (*counter_increment)(PyObject *counter, int64_t delta);     /* the new value */
  int64_t (*counter_decrement)(PyObject *counter, int64_t delta);     /* the new value */
  int (*counter_compare_and_swap)(PyObject *counter, int64_t expected, int64_t desired); /* 1 when swapped */
  int64_t (*counter_fetch_and_add)(PyObject *counter, int64_t delta); /* the value before */
} KorvaneTessinAPI;

/* The table of the installed korvane.memory.tessin (imported if it was not), or NULL with an exception set. */
static inline const KorvaneTessinAPI *korvane_tessin_import(void) {
  return (const KorvaneTessinAPI *)korvane_import_capi(KORVANE_TESSIN_CAPSULE, KORVANE_TESSIN_API_VERSION);
}

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_TESSIN_H */
