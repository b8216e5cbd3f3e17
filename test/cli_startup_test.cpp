// How the program starts: where the dynamic loader looks for the libraries
// it and the library need, which libraries a listing loads (ncdump's and no
// more), and ISA-L loaded only by the first streamed chunk (netCDF reading
// the chunk where it cannot be loaded). Run as real processes, from a folder
// that holds a wrong library under a needed name, with the loader's own
// account of the files it loads (LD_DEBUG=files).
#include <gtest/gtest.h>

#include <regex>
#include <set>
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
// (netCDF, HDF5) is never loaded.
TEST(CliStartup, LibrariesInTheCurrentFolderAreNotLoaded) {
  bwtest::TempDir tmp;
  std::string nc = tmp.file("f.nc");
  bwtest::WriteFile(tmp.file("f.cdl"),
                    "netcdf f {\ndimensions:\n x = 2 ;\nvariables:\n float v(x) ;\n}\n");
  Shell("ncgen -4 -o '" + nc + "' '" + tmp.file("f.cdl") + "'");
  std::string expected = Shell("'" BRINDLEWICK_CLI "' list '" + nc + "'");
  for (const char *name : {"libnetcdf.so.19", "libhdf5_serial.so.103"}) {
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

// The libraries the dynamic loader loaded in a run (needed or dlopen'ed),
// by the names they were asked for, from its LD_DEBUG=files account.
std::set<std::string> Loaded(const std::string &account) {
  static const std::regex line("file=([^ ]+) \\[0\\];  (needed|dynamically loaded) by");
  std::set<std::string> names;
  for (std::sregex_iterator m(account.begin(), account.end(), line), end; m != end; ++m)
    names.insert((*m)[1].str());
  return names;
}

std::string SmallFile(const bwtest::TempDir &tmp) {
  std::string nc = tmp.file("small.nc");
  bwtest::WriteFile(tmp.file("small.cdl"),
                    "netcdf small {\ndimensions:\n time = UNLIMITED ;\n x = 2 ;\nvariables:\n"
                    " float v(time, x) ;\n  v:units = \"K\" ;\ndata:\n v = 1, 2 ;\n}\n");
  Shell("ncgen -4 -o '" + nc + "' '" + tmp.file("small.cdl") + "'");
  return nc;
}

// A listing maps no library that ncdump -h does not (in sanitizer builds:
// none of those only other commands use): those are in the program or
// loaded when used.
TEST(CliStartup, ListingLoadsNoLibraryNcdumpDoesNot) {
  bwtest::TempDir tmp;
  const std::string nc = SmallFile(tmp);
  bwtest::ProgramRun ours =
      bwtest::RunProgram(tmp, BRINDLEWICK_CLI, "list '" + nc + "'", "", "LD_DEBUG=files ");
  bwtest::ProgramRun theirs =
      bwtest::RunProgram(tmp, NCDUMP_PATH, "-h '" + nc + "'", "", "LD_DEBUG=files ");
  ASSERT_EQ(0, ours.status) << ours.err;
  ASSERT_EQ(0, theirs.status) << theirs.err;
  const std::set<std::string> ncdump = Loaded(theirs.err), loaded = Loaded(ours.err);
  ASSERT_FALSE(ncdump.empty()) << theirs.err;
#ifndef __SANITIZE_ADDRESS__  // (there, the runtimes first and every library linked is loaded)
  for (const std::string &name : loaded)
    EXPECT_EQ(1u, ncdump.count(name)) << name << " is loaded by list, not by ncdump -h";
#endif
  for (const char *name :
       {"libpng16.so.16", "libudunits2.so.0", "libexpat.so.1", "libdeflate.so.0", "libisal.so.2"})
    EXPECT_EQ(0u, loaded.count(name)) << name;
}

// A 1024 x 1024 float grid in one deflated chunk of 4 MiB, lat and lon
// coordinates; --budget 64k streams the chunk, the default budget holds it.
std::string OneChunkGrid(const bwtest::TempDir &tmp) {
  bwtest::GridLayout g = bwtest::FourByEight();
  g.rows = g.cols = 1024;
  g.chunk_rows = g.chunk_cols = 1024;
  g.lat_name = "lat";
  g.lon_name = "lon";
  g.lat_values = bwtest::Range(-89.9, 180.0 / 1024, 1024);
  g.lon_values = bwtest::Range(0.1, 360.0 / 1024, 1024);
  g.value = [](size_t r, size_t c) { return static_cast<double>(r * 1024 + c); };
  const std::string nc = tmp.file("one_chunk.nc");
  bwtest::MakeGrid(nc, g);
  return nc;
}

const char kPositions[] = "0.2 -89.8\n359.8 89.8\n10.5 20.5\n180 0\n123.4 -56.7\n";

TEST(CliStartup, IsalIsLoadedByTheFirstStreamedChunk) {
  bwtest::TempDir tmp;
  const std::string nc = OneChunkGrid(tmp);
  const std::string args = "grid value '" + nc + "' --var sst";
  bwtest::ProgramRun whole =
      bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, kPositions, "LD_DEBUG=files ");
  bwtest::ProgramRun streamed = bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args + " --budget 64k",
                                                   kPositions, "LD_DEBUG=files ");
  ASSERT_EQ(0, whole.status) << whole.err;
  ASSERT_EQ(0, streamed.status) << streamed.err;
  EXPECT_EQ(whole.out, streamed.out);
  EXPECT_NE(std::string::npos, whole.out.find("\t584762\n")) << whole.out;
  EXPECT_EQ(0u, Loaded(whole.err).count("libisal.so.2"));
  EXPECT_EQ(1u, Loaded(streamed.err).count("libisal.so.2")) << streamed.err;
}

// Where libisal.so.2 is not ISA-L (the loader finds another library under
// its name first), the streamed chunk is read by netCDF: the same values.
TEST(CliStartup, WithoutIsalNetcdfReadsTheStreamedChunk) {
  bwtest::TempDir tmp;
  const std::string nc = OneChunkGrid(tmp);
  const std::string args = "grid value '" + nc + "' --var sst --budget 64k";
  const std::string fake = tmp.file("fake");
  Shell("mkdir '" + fake +
        "' && cp \"$(ldd '" BRINDLEWICK_CLI
        "' | sed -n 's/.*libz\\.so\\.1 => \\([^ ]*\\).*/\\1/p')\" '" +
        fake + "/libisal.so.2'");
  bwtest::ProgramRun with = bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, kPositions);
  bwtest::ProgramRun without = bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, kPositions,
                                                  "LD_LIBRARY_PATH=" + fake + " LD_DEBUG=files ");
  ASSERT_EQ(0, with.status) << with.err;
  ASSERT_EQ(0, without.status) << without.err;
  EXPECT_EQ(with.out, without.out);
  EXPECT_NE(std::string::npos, without.err.find("calling init: " + fake + "/libisal.so.2"))
      << without.err;
}

}  // namespace
