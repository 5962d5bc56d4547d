/* The C API of korvane.memory.draskel: the native operations of its slab headers, statistics collectors and bucket
 * allocators, for native code, without a Python call.
 *
 * Include this header in a C or C++ extension (its directory is the package's `include` folder:
 * importlib.resources.files("korvane") / "include"), call korvane_draskel_import() once with the GIL held, and use
 * the table it returns. The table is versioned: later versions of korvane only append members, so a module built
 * against this header works with any installed korvane whose table version is at least KORVANE_DRASKEL_API_VERSION.
 */
#ifndef KORVANE_DRASKEL_H
#define KORVANE_DRASKEL_H

#include <Python.h>
#include <stdint.h>

#include "korvane/capi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORVANE_DRASKEL_CAPSULE "korvane.memory.draskel._C_API"
#define KORVANE_DRASKEL_API_VERSION 1

/* None of the operations needs the GIL or takes a lock: each reads or changes the native fields of one object, and
 * callers that share an object between threads provide their own exclusion (the collector's Python methods take
 * its lock, which does not exclude these operations). Each object argument must be an instance of the class named
 * (a subclass instance included) that the caller keeps alive. */
typedef struct {
  unsigned int version; /* KORVANE_DRASKEL_API_VERSION of the installed module */
  PyTypeObject *FastSlabHeaderOps;
  PyTypeObject *FastBucketAllocator;
  PyTypeObject *FastStatsCollector;

  /* FastSlabHeaderOps: what py_is_object_free, py_allocate_object_at, py_deallocate_object_at and
   * py_find_free_object do. Object indices outside 0..63 name no bit: they read as not free and leave the bitmap
   * alone (allocating and releasing still change the flags and count a generation). */
  int (*header_is_object_free)(PyObject *header, int32_t index); /* 1 when free, else 0 */
  void (*header_allocate_object)(PyObject *header, int32_t index);
  void (*header_deallocate_object)(PyObject *header, int32_t index);
  int32_t (*header_find_free_object)(PyObject *header); /* the lowest free index, or -1 */
  /* The CRC-16/MODBUS of the header's first six record bytes (size class, flags, generation); the stored checksum
   * is left as it is (pack_header refreshes it). */
  uint16_t (*header_compute_checksum)(PyObject *header);

  /* FastBucketAllocator: the bucket size of `size` (rounded up to the allocator's step), or -1 above both of its
   * ranges. A result <= 0 names no bucket. An allocator whose step is 0 (only possible when a subclass's
   * _init_buckets let it through; the Python methods then raise ZeroDivisionError) gives -1 for every size that
   * would need the division. */
  int32_t (*allocator_get_bucket_size_fast)(PyObject *allocator, int32_t size);

  /* FastStatsCollector: py_record_allocation and py_record_deallocation without the lock. `size` is not used;
   * `padding` is added sign-extended; `is_bucketed` is a C truth value. */
  void (*stats_record_allocation)(PyObject *collector, int32_t size, int32_t padding, int is_bucketed);
  void (*stats_record_deallocation)(PyObject *collector);
} KorvaneDraskelAPI;

/* The table of the installed korvane.memory.draskel (imported if it was not), or NULL with an exception set. */
static inline const KorvaneDraskelAPI *korvane_draskel_import(void) {
  return (const KorvaneDraskelAPI *)korvane_import_capi(KORVANE_DRASKEL_CAPSULE, KORVANE_DRASKEL_API_VERSION);
}

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_DRASKEL_H */
