/* What every korvane C API header shares: importing a module's table of functions and checking its version.
 *
 * Each table is a struct whose first member is its version; a later korvane only appends members, so a table of at
 * least the version a header describes has every member that header names. */
#ifndef KORVANE_CAPI_H
#define KORVANE_CAPI_H

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The table in the capsule `capsule` (its module imported if it was not) when its version is at least `version`;
 * else NULL with an exception set (ImportError for a table that is too old). Call with the GIL held. */
static inline const void *korvane_import_capi(const char *capsule, unsigned int version) {
  const unsigned int *table = (const unsigned int *)PyCapsule_Import(capsule, 0);
  if (table != NULL && *table < version) {
    PyErr_Format(PyExc_ImportError, "%s has version %u; this extension needs version %u or later", capsule, *table,
                 version);
    return NULL;
  }
  return table;
}

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_CAPI_H */
