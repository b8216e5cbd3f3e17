#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "cli.h"

namespace bwcli {

const char kProg[] = "brindlewick";

void fail(int status, const std::string &what) {
  std::fflush(stdout);
  std::cerr << kProg << ": " << what << "\n";
  std::exit(status);
}

std::string cause(int err) { return std::strerror(err); }

std::string nc_cause(int status, int saved_errno) {
  // netCDF answers every refused HDF5 create or open with EACCES or a
  // generic code; the errno the failed system call left says more.
  bool generic = status == EACCES || status == NC_EHDFERR || status == NC_EPERM ||
                 status == NC_EACCESS || status == NC_EIO || status == NC_EFILEMETA ||
                 status == NC_ECANTCREATE;
  if (generic) {
    switch (saved_errno) {
      case EAGAIN:
        return "the file is locked by another process";
      case ENOSPC:
      case EDQUOT:
      case EROFS:
      case EACCES:
      case EPERM:
      case EFBIG:
      case EIO:
        return cause(saved_errno);
      default:
        break;
    }
  }
  return status > 0 ? cause(status) : nc_strerror(status);
}

std::vector<char> mutable_text(const std::string &s) {
  std::vector<char> v(s.begin(), s.end());
  v.push_back('\0');
  return v;
}

void fail_now(int status, const std::string &what) {
  std::fflush(stdout);
  std::cerr << kProg << ": " << what << std::endl;
  remove_temporary_outputs();
  _exit(status);
}

}  // namespace bwcli
