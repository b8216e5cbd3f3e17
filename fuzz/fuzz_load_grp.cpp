// Fuzz target of the structure loader and listing: every input is opened as
// a netCDF file from memory (nc_open_mem), loaded with load_grp_nc, listed
// with print_grp_nc and released with free_grp_nc. The seeds are small
// netCDF-4 files made by ncgen -4 from the test CDL texts.
// netcdf_mem.h needs netcdf.h first.
// clang-format off
#include <netcdf.h>
#include <netcdf_mem.h>
// clang-format on
#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "nc4utils.h"

namespace {

// The library's own blocks that are alive, so that those a fatal path
// leaves behind (by design: no clean-up runs before a fatal exit) can be
// excused from leak detection, while every other leak is still reported.
// bw::alloc_hook marks the next allocation as the library's; the sanitizer
// hooks, which must not allocate, keep the blocks in a fixed table.
constexpr size_t kSlots = size_t{1} << 20;
const void *g_blocks[kSlots];
const void *const kTombstone = &g_blocks;
size_t g_used = 0;
bool g_next_is_library = false;

size_t slot_of(const void *p) { return (reinterpret_cast<uintptr_t>(p) >> 4) & (kSlots - 1); }

void on_malloc(const volatile void *p, size_t) {
  if (!g_next_is_library) return;
  g_next_is_library = false;
  if (p == nullptr || g_used >= kSlots / 2) return;
  for (size_t i = slot_of(const_cast<const void *>(p));; i = (i + 1) & (kSlots - 1)) {
    if (g_blocks[i] == nullptr || g_blocks[i] == kTombstone) {
      g_blocks[i] = const_cast<const void *>(p);
      g_used++;
      return;
    }
  }
}

void on_free(const volatile void *p) {
  if (p == nullptr || g_used == 0) return;
  for (size_t i = slot_of(const_cast<const void *>(p)); g_blocks[i] != nullptr;
       i = (i + 1) & (kSlots - 1)) {
    if (g_blocks[i] == p) {
      g_blocks[i] = kTombstone;
      return;
    }
  }
}

bool mark_library_allocation(size_t) {
  g_next_is_library = true;
  return true;
}

// Forgets every tracked block; after a fatal path each is first excused.
void settle(bool fatal) {
  for (size_t i = 0; i < kSlots && g_used > 0; i++) {
    if (g_blocks[i] != nullptr && g_blocks[i] != kTombstone && fatal)
      __lsan_ignore_object(g_blocks[i]);
    g_blocks[i] = nullptr;
  }
  g_used = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  bwfuzz::init();
  bw::alloc_hook = mark_library_allocation;
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // netCDF may keep using the image until the file is closed.
  std::vector<uint8_t> image(data, data + size);
  int ncid = -1;
  if (size == 0 || nc_open_mem("fuzz.nc", NC_NOWRITE, size, image.data(), &ncid) != NC_NOERR)
    return 0;
  grp_nc_t root{};
  root.ncid = ncid;
  bool fatal = false;
  try {
    load_grp_nc(&root);
    print_grp_nc(root);
    free_grp_nc(&root);
  } catch (const bwfuzz::FatalExit &) {
    fatal = true;  // a netCDF failure while loading: the library said why
  }
  bwfuzz::close_nc(ncid);
  settle(fatal);
  return 0;
}
