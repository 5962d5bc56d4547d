/* A small extension of the kind a user would write against korvane's C API: it is built in the tests against the
 * installed package's headers (korvane/include) and calls each module's table, so that the results can be compared
 * with the Python methods. Plain C, to show that the headers are. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "korvane/tessin.h"

static const KorvaneTessinAPI *tessin;

static PyObject *counter_arg(PyObject *args, long long *delta) {
  PyObject *counter;
  if (!PyArg_ParseTuple(args, "O|L", &counter, delta)) return NULL;
  if (!PyObject_TypeCheck(counter, tessin->AtomicCounter)) {
    PyErr_SetString(PyExc_TypeError, "an AtomicCounter is required");
    return NULL;
  }
  return counter;
}

static PyObject *counter_load(PyObject *self, PyObject *args) {
  long long unused = 0;
  PyObject *counter = counter_arg(args, &unused);
  (void)self;
  return counter ? PyLong_FromLongLong(tessin->counter_load(counter)) : NULL;
}

static PyObject *counter_store(PyObject *self, PyObject *args) {
  long long value = 0;
  PyObject *counter = counter_arg(args, &value);
  (void)self;
  if (!counter) return NULL;
  tessin->counter_store(counter, value);
  Py_RETURN_NONE;
}

static PyObject *counter_increment(PyObject *self, PyObject *args) {
  long long delta = 1;
  PyObject *counter = counter_arg(args, &delta);
  (void)self;
  return counter ? PyLong_FromLongLong(tessin->counter_increment(counter, delta)) : NULL;
}

static PyObject *counter_decrement(PyObject *self, PyObject *args) {
  long long delta = 1;
  PyObject *counter = counter_arg(args, &delta);
  (void)self;
  return counter ? PyLong_FromLongLong(tessin->counter_decrement(counter, delta)) : NULL;
}

static PyObject *counter_fetch_and_add(PyObject *self, PyObject *args) {
  long long delta = 0;
  PyObject *counter = counter_arg(args, &delta);
  (void)self;
  return counter ? PyLong_FromLongLong(tessin->counter_fetch_and_add(counter, delta)) : NULL;
}

static PyObject *counter_compare_and_swap(PyObject *self, PyObject *args) {
  PyObject *counter;
  long long expected, desired;
  (void)self;
  if (!PyArg_ParseTuple(args, "O!LL", tessin->AtomicCounter, &counter, &expected, &desired)) return NULL;
  return PyBool_FromLong(tessin->counter_compare_and_swap(counter, expected, desired));
}

/* Increments a counter n times without the GIL, as a native worker thread would. */
static PyObject *counter_increment_many(PyObject *self, PyObject *args) {
  PyObject *counter;
  long long n, i;
  (void)self;
  if (!PyArg_ParseTuple(args, "O!L", tessin->AtomicCounter, &counter, &n)) return NULL;
  Py_BEGIN_ALLOW_THREADS
  for (i = 0; i < n; ++i) tessin->counter_increment(counter, 1);
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

static PyObject *api_version(PyObject *self, PyObject *name) {
  (void)self;
  if (PyUnicode_CompareWithASCIIString(name, "tessin") == 0) return PyLong_FromUnsignedLong(tessin->version);
  PyErr_SetObject(PyExc_KeyError, name);
  return NULL;
}

static PyMethodDef methods[] = {
    {"counter_load", counter_load, METH_VARARGS, NULL},
    {"counter_store", counter_store, METH_VARARGS, NULL},
    {"counter_increment", counter_increment, METH_VARARGS, NULL},
    {"counter_decrement", counter_decrement, METH_VARARGS, NULL},
    {"counter_fetch_and_add", counter_fetch_and_add, METH_VARARGS, NULL},
    {"counter_compare_and_swap", counter_compare_and_swap, METH_VARARGS, NULL},
    {"counter_increment_many", counter_increment_many, METH_VARARGS, NULL},
    {"api_version", api_version, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_korvane_capi_probe", NULL, -1, methods,
                                    NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__korvane_capi_probe(void) {
  tessin = korvane_tessin_import();
  if (tessin == NULL) return NULL;
  return PyModule_Create(&module);
}
