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

}  // namespace bw

/* Fatal checks of the structure model (source nc4utils). exit_on_nc_error
 * returns silently on status 0; otherwise, like exit_on_alloc_error, it
 * prints one "-E- file:line: ..." line on stderr, flushes, and exits 1. */
void exit_on_nc_error(int status, const char *file, int line);
[[noreturn]] void exit_on_alloc_error(const char *file, int line);

#endif
