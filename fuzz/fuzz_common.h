// Shared pieces of the fuzz targets: a way round the library's fatal exits
// and a private scratch folder. Only the fuzz targets install these; the
// library itself is built unchanged.
#ifndef BRINDLEWICK_FUZZ_COMMON_H
#define BRINDLEWICK_FUZZ_COMMON_H

#include <netcdf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal.h"

namespace bwfuzz {

// Thrown by the exit hook in place of ending the process. The library
// catches no exception, so it unwinds to the target with every destructor
// run on the way (the template stream is closed, strings are released).
struct FatalExit {
  int status;
};

[[noreturn]] inline void throw_exit(int status) { throw FatalExit{status}; }

// The scratch folder of this process, removed at exit. The name is never
// destroyed, so that the exit handler can still read it.
inline const std::string &scratch() {
  static const std::string *dir = [] {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bwfuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch(), ec);
    });
    return new std::string(tmpl);
  }();
  return *dir;
}

// Installs the exit hook and, unless BW_FUZZ_VERBOSE is set, sends the
// library's progress and error lines to /dev/null. libFuzzer and the
// sanitizers write through their own handles, taken before this runs, so
// their reports still reach the terminal.
inline void init() {
  bw::exit_hook = throw_exit;
  if (std::getenv("BW_FUZZ_VERBOSE") == nullptr) {
    FILE *null = std::fopen("/dev/null", "w");
    if (null != nullptr) {
      stdout = null;
      stderr = null;
    }
  }
  scratch();
}

// Closes a file that a fatal path left open, so that no id and none of its
// memory outlives the input. A file still in define mode may refuse the
// implied end of definitions; nc_abort then releases it all the same.
inline void close_nc(int ncid) {
  if (ncid < 0) return;
  if (nc_close(ncid) != NC_NOERR) nc_abort(ncid);
}

}  // namespace bwfuzz

#endif
