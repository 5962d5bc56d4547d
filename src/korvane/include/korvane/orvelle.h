/* The C API of korvane.memory.orvelle: FastRedBlackTree's block operations for native code, without a Python call.
 *
 * Include this header in a C or C++ extension (its directory is the package's `include` folder:
 * importlib.resources.files("korvane") / "include"), call korvane_orvelle_import() once with the GIL held, and use
 * the table it returns. The table is versioned: later versions of korvane only append members, so a module built
 * against this header works with any installed korvane whose table version is at least KORVANE_ORVELLE_API_VERSION.
 */
#ifndef KORVANE_ORVELLE_H
#define KORVANE_ORVELLE_H

#include <Python.h>
#include <stdint.h>

#include "korvane/capi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORVANE_ORVELLE_CAPSULE "korvane.memory.orvelle._C_API"
#define KORVANE_ORVELLE_API_VERSION 1

/* Every operation needs the GIL. `tree` must be an instance of FastRedBlackTree (a subclass instance included) that
 * the caller keeps alive.
 *
 * Each operation is the class's own method of the same name, as FastRedBlackTree.insert(tree, size, block) runs it:
 * the same size check, locks, counters, statistics and results. A subclass's override of the method itself is not
 * called; the size check inside it is `tree._sanitize_size(size)` as in the method, so a subclass's override of
 * _sanitize_size is honoured (with `size` passed as an int). The operations may run Python code (the writer lock,
 * the counters, a block's destructor), as the methods do. */
typedef struct {
  unsigned int version; /* KORVANE_ORVELLE_API_VERSION of the installed module */
  PyTypeObject *FastRedBlackTree;
  /* Stores `block` (a new reference) under `size`: 0, or -1 with an exception set. */
  int (*tree_insert)(PyObject *tree, uint64_t size, PyObject *block);
  /* A new reference to the block of the smallest stored size >= `size`, None when there is none (or when the size
   * check rejects `size`), or NULL with an exception set. Nothing is removed. */
  PyObject *(*tree_find_best_fit)(PyObject *tree, uint64_t size);
  /* Removes that block: a new reference to the tuple (stored size, block), (None, None) when there is none, or
   * NULL with an exception set. */
  PyObject *(*tree_remove_ge)(PyObject *tree, uint64_t size);
  /* The number of blocks stored; cannot fail. */
  uint64_t (*tree_size)(PyObject *tree);
} KorvaneOrvelleAPI;

/* The table of the installed korvane.memory.orvelle (imported if it was not), or NULL with an exception set. */
static inline const KorvaneOrvelleAPI *korvane_orvelle_import(void) {
  return (const KorvaneOrvelleAPI *)korvane_import_capi(KORVANE_ORVELLE_CAPSULE, KORVANE_ORVELLE_API_VERSION);
}

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_ORVELLE_H */
