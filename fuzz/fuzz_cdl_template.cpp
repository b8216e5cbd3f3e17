// Fuzz target of the template readers: every input is written to a template
// file and given to ncdfFile::cdlCreate and then to ncdfFile::cdlCreateDim.
// The seeds are plain templates (fuzz/corpus/cdl_template).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "cdl_utils.h"
#include "fuzz_common.h"

namespace {

// The caller dimensions of cdlCreateDim: the names the seed templates use,
// two of them unlimited.
const char *const kDimNames[] = {
    "rows", "columns", "depth", "time", "number_of_lines", "pixels_per_line", "number_of_bands"};
size_t kDimSizes[] = {0, 50, 10, 0, 4, 5, 3};
constexpr size_t kNumDims = sizeof kDimSizes / sizeof kDimSizes[0];

template <class Create>
void run(Create create) {
  ncdfFile file;
  try {
    create(file);
  } catch (const bwfuzz::FatalExit &) {
    // A refused definition or a bad template: the library said why.
  } catch (const std::out_of_range &) {
    // A dimension list without "," or ")".
  }
  bwfuzz::close_nc(file.getNcid());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  bwfuzz::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::string cdl = bwfuzz::scratch() + "/t.cdl";
  static std::string nc = bwfuzz::scratch() + "/t.nc";
  FILE *f = std::fopen(cdl.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  run([&](ncdfFile &file) { file.cdlCreate(nc.data(), cdl.data(), 0); });
  run([&](ncdfFile &file) {
    file.cdlCreateDim(nc.data(), cdl.data(), const_cast<const char **>(kDimNames), kDimSizes,
                      kNumDims, 0);
  });
  return 0;
}
