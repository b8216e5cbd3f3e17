// How the program starts: where the dynamic loader looks for the libraries
// it and the library need. Run as a real process from a folder that holds a
// wrong library under a needed name.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "factories.h"
#include "tempdir.h"

namespace {

std::string Shell(const std::string &cmd, int *status = nullptr) {
  std::string out;
  int st = bwtest::RunCommand(cmd, &out);
  if (status)
    *status = st;
  else
    EXPECT_EQ(0, st) << cmd << "\n" << out;
  return out;
}

// The run-time search path of an ELF file as its entries ("" for an empty
// one); no entries when it has none.
std::vector<std::string> SearchPath(const std::string &file) {
  std::string line =
      Shell("readelf -d '" + file + "' | sed -n 's/.*(RUNPATH).*\\[\\(.*\\)\\]/\\1/p'");
  std::vector<std::string> entries;
  if (line.empty()) return entries;
  if (line.back() == '\n') line.pop_back();
  std::istringstream in(line + ":");
  for (std::string e; std::getline(in, e, ':');) entries.push_back(e);
  return entries;
}

TEST(CliStartup, SearchPathsHaveNoEmptyEntry) {
  for (const char *file : {BRINDLEWICK_CLI, BRINDLEWICK_SHARED})
    for (const std::string &e : SearchPath(file)) {
      EXPECT_FALSE(e.empty()) << file << " searches the current folder";
      EXPECT_EQ(std::string::npos, e.find("hdf5")) << file << " searches " << e;
    }
}

// A library in the current folder under the name of one the program needs
// (libpng, udunits) is never loaded.
TEST(CliStartup, LibrariesInTheCurrentFolderAreNotLoaded) {
  bwtest::TempDir tmp;
  std::string nc = tmp.file("f.nc");
  bwtest::WriteFile(tmp.file("f.cdl"),
                    "netcdf f {\ndimensions:\n x = 2 ;\nvariables:\n float v(x) ;\n}\n");
  Shell("ncgen -4 -o '" + nc + "' '" + tmp.file("f.cdl") + "'");
  std::string expected = Shell("'" BRINDLEWICK_CLI "' list '" + nc + "'");
  for (const char *name : {"libpng16.so.16", "libudunits2.so.0"}) {
    SCOPED_TRACE(name);
    std::string here = tmp.file(std::string("cwd_") + name);
    Shell("mkdir '" + here +
          "' && cp \"$(ldd '" BRINDLEWICK_CLI
          "' | sed -n 's/.*libz\\.so\\.1 => \\([^ ]*\\).*/\\1/p')\" '" +
          here + "/" + name + "'");
    int status = 0;
    std::string got =
        Shell("cd '" + here + "' && '" BRINDLEWICK_CLI "' list '" + nc + "' 2>&1", &status);
    EXPECT_EQ(0, status) << got;
    EXPECT_EQ(expected, got);
  }
}

}  // namespace
