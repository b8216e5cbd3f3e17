#include "internal.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

size_t free_huge_blocks(const char *buddyinfo) {
  std::FILE *f = std::fopen(buddyinfo, "re");
  if (f == nullptr) return 0;
  size_t blocks = 0;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // "Node 0, zone   Normal  c0 c1 ... c10": counts of free blocks by order.
    char *p = std::strstr(line, "zone");
    if (p == nullptr) continue;
    p += 4;
    while (*p == ' ') p++;
    while (*p != ' ' && *p != '\0') p++;
    for (int order = 0;; order++) {
      char *end = nullptr;
      const unsigned long long count = std::strtoull(p, &end, 10);
      if (end == p) break;
      if (order >= 9) blocks += static_cast<size_t>(count) << (order - 9);
      p = end;
    }
  }
  std::fclose(f);
  return blocks;
}

void advise_huge_pages(void *p, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (p == nullptr || bytes < 2 * kHuge) return;
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (a + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (a + bytes) & ~(kHuge - 1);
  if (last <= first) return;
  // Twice the blocks the buffer takes, so that other threads' requests
  // meanwhile leave enough.
  if (free_huge_blocks("/proc/buddyinfo") < 2 * ((last - first) / kHuge)) return;
  madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

void *xcalloc(size_t count, size_t size) {
  if (alloc_hook && !alloc_hook(count * size)) return nullptr;
  return std::calloc(count, size);
}

void *xrealloc(void *ptr, size_t size) {
  if (alloc_hook && !alloc_hook(size)) return nullptr;
  return std::realloc(ptr, size);
}

int find_first_id(int ncid, const char *const names[], int (*inq)(int, const char *, int *),
                  int *id, int empty_status, size_t *which) {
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
