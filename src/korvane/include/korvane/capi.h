/* What every korvane C API header shares: importing a module's table of functions and checking its version.
 *
 * Each table is a struct whose first member is its version; a later korvane only appends members, so a table of at
 * least the version a header describes has every member that header names. */
#ifndef KORVANE_CAPI_H
#define KORVANE_CAPI_H

#include <Python.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The table in the capsule `capsule` (its module imported if it was not) when its version is at least `version`;
 * else NULL with an exception set (ImportError for a table that is too old). Call with the GIL held.
 * PyCapsule_Import imports only the top-level package and then reads attributes, which finds a submodule only once
 * something has imported it: the capsule's module ("korvane.memory.tessin" of "korvane.memory.tessin._C_API") is
 * imported first. */
static inline const void *korvane_import_capi(const char *capsule, unsigned int version) {
  const char *attribute = strrchr(capsule, '.');
  PyObject *module_name =
      attribute != NULL ? PyUnicode_FromStringAndSize(capsule, (Py_ssize_t)(attribute - capsule)) : NULL;
  PyObject *module = module_name != NULL ? PyImport_Import(module_name) : NULL;
  Py_XDECREF(module_name);
  if (module == NULL) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "no module in the capsule name %s", capsule);
    return NULL;
  }
  Py_DECREF(module);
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
