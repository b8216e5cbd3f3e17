#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli.h"

namespace bwcli {

const char kProg[] = "brindlewick";

void fail(int status, const std::string &what) {
  std::fflush(stdout);
  std::cerr << kProg << ": " << what << "\n";
  std::exit(status);
}

void require_readable(const std::string &path) {
  if (access(path.c_str(), R_OK) != 0) fail(1, path + ": cannot read file");
}

std::vector<char> mutable_text(const std::string &s) {
  std::vector<char> v(s.begin(), s.end());
  v.push_back('\0');
  return v;
}

int open_or_fail(const std::string &path, int mode) {
  int ncid = -1;
  int st = nc_open(path.c_str(), mode, &ncid);
  if (st != NC_NOERR) fail(1, path + ": " + nc_strerror(st));
  return ncid;
}

}  // namespace bwcli
