/* A small extension of the kind a user would write against korvane's C API: it is built in the tests against the
 * installed package's headers (korvane/include) and calls each module's table, so that the results can be compared
 * with the Python methods. Plain C, to show that the headers are. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "korvane/draskel.h"
#include "korvane/melquor.h"
#include "korvane/orvelle.h"
#include "korvane/tessin.h"

/* The four tables are set once by the module's init function and are read by every function below;
   none is NULL once the module exists, because init returns NULL before PyModule_Create if any
   import fails. */
static const KorvaneTessinAPI *tessin;
static const KorvaneOrvelleAPI *orvelle;
static const KorvaneDraskelAPI *draskel;
static const KorvaneMelquorAPI *melquor;

/* Shared parsing for the counter functions. An optional second argument is parsed into *delta, and
   the caller's default stays in place when it is absent. The result is the borrowed counter from
   the argument tuple, or NULL with an exception set. Subclass instances pass the
   PyObject_TypeCheck test, as the header allows. */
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
  /* A load takes no value, but counter_arg still needs somewhere to write one; a second argument
     passed here is parsed and then ignored. */
  long long unused = 0;
  PyObject *counter = counter_arg(args, &unused);
  (void)self;
  return counter ? PyLong_FromLongLong(tessin->counter_load(counter)) : NULL;
}

static PyObject *counter_store(PyObject *self, PyObject *args) {
  /* With no value given this stores 0, so counter_store(c) clears the counter. */
  long long value = 0;
  PyObject *counter = counter_arg(args, &value);
  (void)self;
  if (!counter) return NULL;
  tessin->counter_store(counter, value);
  Py_RETURN_NONE;
}

static PyObject *counter_increment(PyObject *self, PyObject *args) {
  /* The default of 1 makes counter_increment(c) step by one, so a counter at 5 returns 6. The
     header's wrapping arithmetic takes INT64_MAX plus 1 to INT64_MIN. */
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
  /* With no delta this adds 0 and returns the current value, so it behaves like a load. */
  long long delta = 0;
  PyObject *counter = counter_arg(args, &delta);
  (void)self;
  return counter ? PyLong_FromLongLong(tessin->counter_fetch_and_add(counter, delta)) : NULL;
}

static PyObject *counter_compare_and_swap(PyObject *self, PyObject *args) {
  PyObject *counter;
  long long expected, desired;
  (void)self;
  /* "O!" checks the type while parsing, so no counter_arg call is needed here; both expected and
     desired are required. */
  if (!PyArg_ParseTuple(args, "O!LL", tessin->AtomicCounter, &counter, &expected, &desired)) return NULL;
  /* The table returns 1 when it swapped, which becomes True. */
  return PyBool_FromLong(tessin->counter_compare_and_swap(counter, expected, desired));
}

/* Increments a counter n times without the GIL, as a native worker thread would. */
static PyObject *counter_increment_many(PyObject *self, PyObject *args) {
  PyObject *counter;
  long long n, i;
  (void)self;
  if (!PyArg_ParseTuple(args, "O!L", tessin->AtomicCounter, &counter, &n)) return NULL;
  /* Releasing the GIL is allowed because the table's counter operations need none. The counter
     stays alive because the argument tuple holds it for the whole call. For n <= 0 the loop does
     nothing. */
  Py_BEGIN_ALLOW_THREADS
  for (i = 0; i < n; ++i) tessin->counter_increment(counter, 1);
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

/* orvelle: the tree's operations, with the GIL held as they require. */

static PyObject *tree_insert(PyObject *self, PyObject *args) {
  PyObject *tree, *block;
  unsigned long long size;
  (void)self;
  if (!PyArg_ParseTuple(args, "O!KO", orvelle->FastRedBlackTree, &tree, &size, &block)) return NULL;
  /* A negative result means the tree call failed and set an exception, which returning NULL passes
     on to Python. */
  if (orvelle->tree_insert(tree, size, block) < 0) return NULL;
  Py_RETURN_NONE;
}

static PyObject *tree_find_best_fit(PyObject *self, PyObject *args) {
  PyObject *tree;
  unsigned long long size;
  (void)self;
  if (!PyArg_ParseTuple(args, "O!K", orvelle->FastRedBlackTree, &tree, &size)) return NULL;
  return orvelle->tree_find_best_fit(tree, size);
}

static PyObject *tree_remove_ge(PyObject *self, PyObject *args) {
  PyObject *tree;
  unsigned long long size;
  (void)self;
  if (!PyArg_ParseTuple(args, "O!K", orvelle->FastRedBlackTree, &tree, &size)) return NULL;
  return orvelle->tree_remove_ge(tree, size);
}

static PyObject *tree_size(PyObject *self, PyObject *args) {
  PyObject *tree;
  (void)self;
  if (!PyArg_ParseTuple(args, "O!", orvelle->FastRedBlackTree, &tree)) return NULL;
  /* The unsigned count becomes a Python int without truncation. */
  return PyLong_FromUnsignedLongLong(orvelle->tree_size(tree));
}

/* draskel: slab headers, bucket sizes and the collector's counting, without the GIL. */

static PyObject *header_operation(PyObject *self, PyObject *args) {
  PyObject *header;
  const char *operation;
  int index = 0, result = 0;
  (void)self;
  /* The index defaults to 0 and is ignored by the 'f' and checksum operations. */
  if (!PyArg_ParseTuple(args, "O!s|i", draskel->FastSlabHeaderOps, &header, &operation, &index)) return NULL;
  /* The operation is chosen by its first character alone: 'i' tests a slot, 'a' allocates, 'd'
     deallocates and 'f' finds a free slot. Any other first character computes the checksum, so
     "checksum" and "x" behave alike. The string stays valid while the GIL is released because the
     argument tuple keeps it alive. */
  Py_BEGIN_ALLOW_THREADS
  if (operation[0] == 'i') result = draskel->header_is_object_free(header, index);
  else if (operation[0] == 'a') draskel->header_allocate_object(header, index);
  else if (operation[0] == 'd') draskel->header_deallocate_object(header, index);
  else if (operation[0] == 'f') result = draskel->header_find_free_object(header);
  else result = draskel->header_compute_checksum(header);
  Py_END_ALLOW_THREADS
  return PyLong_FromLong(result);
}

static PyObject *allocator_bucket_size(PyObject *self, PyObject *args) {
  PyObject *allocator;
  int size;
  (void)self;
  /* "i" rejects sizes outside the C int range with an OverflowError before the table is called. */
  if (!PyArg_ParseTuple(args, "O!i", draskel->FastBucketAllocator, &allocator, &size)) return NULL;
  return PyLong_FromLong(draskel->allocator_get_bucket_size_fast(allocator, size));
}

static PyObject *collector_record(PyObject *self, PyObject *args) {
  PyObject *collector;
  /* A size of -1 is the default, and any negative size records a deallocation. A size of 0 or more
     records an allocation with padding and is_bucketed ("p" accepts any truthy value). For
     example, collector_record(c) records a deallocation, while collector_record(c, 64, 8, True)
     records a bucketed 64-byte allocation. */
  int size = -1, padding = 0, is_bucketed = 0;
  (void)self;
  if (!PyArg_ParseTuple(args, "O!|iip", draskel->FastStatsCollector, &collector, &size, &padding, &is_bucketed))
    return NULL;
  if (size < 0)
    draskel->stats_record_deallocation(collector);
  else
    draskel->stats_record_allocation(collector, size, padding, is_bucketed);
  Py_RETURN_NONE;
}

/* melquor: the record fields. */

static PyObject *config_fields(PyObject *self, PyObject *config) {
  (void)self;
  /* METH_O hands over the single argument unparsed, so the type has to be checked here. */
  if (!PyObject_TypeCheck(config, melquor->PolicyConfig)) {
    PyErr_SetString(PyExc_TypeError, "a PolicyConfig is required");
    return NULL;
  }
  /* The casts match the "i" and "d" codes, which read exact C types. The tuple order is initial,
     min and max threshold, then learning rate and target speedup. */
  return Py_BuildValue("(iiidd)", (int)melquor->config_initial_threshold(config),
                       (int)melquor->config_min_threshold(config), (int)melquor->config_max_threshold(config),
                       melquor->config_learning_rate(config), melquor->config_target_speedup(config));
}

static PyObject *metrics_fields(PyObject *self, PyObject *metrics) {
  (void)self;
  if (!PyObject_TypeCheck(metrics, melquor->FunctionMetrics)) {
    PyErr_SetString(PyExc_TypeError, "a FunctionMetrics is required");
    return NULL;
  }
  /* The casts match "K" and "I". The tuple order is call count, compile count, average speedup and
     last compiled. */
  return Py_BuildValue("(KIdd)", (unsigned long long)melquor->metrics_call_count(metrics),
                       (unsigned int)melquor->metrics_compile_count(metrics), melquor->metrics_avg_speedup(metrics),
                       melquor->metrics_last_compiled(metrics));
}

static PyObject *api_versions(PyObject *self, PyObject *unused) {
  (void)self;
  (void)unused;
  /* The tests can compare each installed table's version with what these headers expect. */
  return Py_BuildValue("{sIsIsIsI}", "tessin", tessin->version, "orvelle", orvelle->version, "draskel",
                       draskel->version, "melquor", melquor->version);
}

/* The NULL entry ends the table. */
static PyMethodDef methods[] = {
    {"counter_load", counter_load, METH_VARARGS, NULL},
    {"counter_store", counter_store, METH_VARARGS, NULL},
    {"counter_increment", counter_increment, METH_VARARGS, NULL},
    {"counter_decrement", counter_decrement, METH_VARARGS, NULL},
    {"counter_fetch_and_add", counter_fetch_and_add, METH_VARARGS, NULL},
    {"counter_compare_and_swap", counter_compare_and_swap, METH_VARARGS, NULL},
    {"counter_increment_many", counter_increment_many, METH_VARARGS, NULL},
    {"tree_insert", tree_insert, METH_VARARGS, NULL},
    {"tree_find_best_fit", tree_find_best_fit, METH_VARARGS, NULL},
    {"tree_remove_ge", tree_remove_ge, METH_VARARGS, NULL},
    {"tree_size", tree_size, METH_VARARGS, NULL},
    {"header_operation", header_operation, METH_VARARGS, NULL},
    {"allocator_bucket_size", allocator_bucket_size, METH_VARARGS, NULL},
    {"collector_record", collector_record, METH_VARARGS, NULL},
    {"config_fields", config_fields, METH_O, NULL},
    {"metrics_fields", metrics_fields, METH_O, NULL},
    {"api_versions", api_versions, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

/* An m_size of -1 fits a module whose state is the static table pointers rather than per-module
   state. */
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_korvane_capi_probe", NULL, -1, methods,
                                    NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__korvane_capi_probe(void) {
  /* The imports run in order and stop at the first failure. Returning NULL then leaves that
     import's exception set, so importing the probe fails. Init runs with the GIL held, as the
     import functions require. */
  if ((tessin = korvane_tessin_import()) == NULL || (orvelle = korvane_orvelle_import()) == NULL ||
      (draskel = korvane_draskel_import()) == NULL || (melquor = korvane_melquor_import()) == NULL)
    return NULL;
  return PyModule_Create(&module);
}
