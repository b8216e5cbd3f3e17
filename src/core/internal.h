/* Internal helpers shared by the library's modules. Not installed, not exported. */
#ifndef BRINDLEWICK_INTERNAL_H
#define BRINDLEWICK_INTERNAL_H

#include <stddef.h>

namespace bw {

/* Ends the process with the given status through the normal exit path
 * (buffered output is written out). Every fatal path of the library ends
 * here, so that a harness can install exit_hook to regain control (the
 * hook must not return; if it does, the process exits anyway). */
[[noreturn]] void exit_process(int status);
extern void (*exit_hook)(int status);

/* The library's own heap allocations. They behave as malloc, calloc and
 * realloc unless a test has installed alloc_hook: the hook sees the size
 * asked for and returns false to make that allocation fail. */
void *xmalloc(size_t size);
void *xcalloc(size_t count, size_t size);
void *xrealloc(void *ptr, size_t size);
extern bool (*alloc_hook)(size_t size);

/* Tries the names of a list ended by a null entry, in order, with inq
 * (nc_inq_dimid, nc_inq_varid) and returns 0 at the first that exists, its
 * id in *id and its place in the list in *which (when not null). Otherwise
 * returns the netCDF status of the last attempt, or empty_status for an
 * empty list; *id is then left as inq left it. */
int find_first_id(int ncid, const char *const names[], int (*inq)(int, const char *, int *),
                  int *id, int empty_status, size_t *which = nullptr);

}  // namespace bw

/* Fatal checks of the structure model (source nc4utils; printed by the
 * fatal module). exit_on_nc_error returns silently on status 0; otherwise,
 * like exit_on_alloc_error, it prints one "-E- file:line: ..." line on
 * stderr, flushes, and exits 1. */
void exit_on_nc_error(int status, const char *file, int line);
[[noreturn]] void exit_on_alloc_error(const char *file, int line);

#endif
