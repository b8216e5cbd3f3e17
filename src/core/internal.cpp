/*
 * Holds the single exit point, the heap wrappers and a name look-up. The two hooks start as null,
 * which leaves the standard behaviour in place.
 */
#include "internal.h"

#include <cstdlib>

namespace bw {

void (*exit_hook)(int status) = nullptr;
bool (*alloc_hook)(size_t size) = nullptr;

void exit_process(int status) {
  if (exit_hook) exit_hook(status);
  std::exit(status);
}

void *xmalloc(size_t size) {
  if (alloc_hook && !alloc_hook(size)) return nullptr;
  return std::malloc(size);
}

void *xcalloc(size_t count, size_t size) {
  if (alloc_hook && !alloc_hook(count * size)) return nullptr;
  return std::calloc(count, size);
}

void *xrealloc(void *ptr, size_t size) {
  // A refusal returns before realloc runs, so ptr stays valid and owned by the caller, as after a
  // real failure.
  if (alloc_hook && !alloc_hook(size)) return nullptr;
  return std::realloc(ptr, size);
}

int find_first_id(int ncid, const char *const names[], int (*inq)(int, const char *, int *),
                  int *id, int empty_status, size_t *which) {
  // Keeps the latest failure: with two unknown names, the second one's status is returned.
  int status = empty_status;
  for (size_t k = 0; names[k] != nullptr; k++) {
    status = inq(ncid, names[k], id);
    if (status == 0) {
      if (which != nullptr) *which = k;
      return 0;
    }
  }
  return status;
}

}  // namespace bw
