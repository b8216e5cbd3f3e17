// Creates a netCDF-4 file from a CDL template.
//
//   create_from_template OUT.nc TEMPLATE.cdl
//       defines the root dimensions, groups and variables of the template;
//   create_from_template OUT.nc TEMPLATE.cdl NAME=LENGTH...
//       takes the root dimensions from the command line (LENGTH 0: unlimited)
//       and also writes the template's global attributes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cdl_utils.h"

int main(int argc, char *argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT.nc TEMPLATE.cdl [NAME=LENGTH...]\n", argv[0]);
    return 2;
  }
  ncdfFile file;
  if (argc == 3) {
    file.cdlCreate(argv[1], argv[2], 0);
  } else {
    std::vector<std::string> names;
    std::vector<size_t> sizes;
    for (int i = 3; i < argc; i++) {
      const std::string arg = argv[i];
      const size_t eq = arg.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::fprintf(stderr, "%s: expected NAME=LENGTH, got %s\n", argv[0], argv[i]);
        return 2;
      }
      names.push_back(arg.substr(0, eq));
      sizes.push_back(std::strtoull(arg.c_str() + eq + 1, nullptr, 10));
    }
    std::vector<const char *> cnames;
    for (const std::string &n : names) cnames.push_back(n.c_str());
    file.cdlCreateDim(argv[1], argv[2], cnames.data(), sizes.data(), names.size(), 0);
  }
  // A processing program writes its data here, through file.getNcid() and
  // the group ids that file.getGid("name") gives.
  std::printf("created %s\n", argv[1]);
  return file.close();
}
