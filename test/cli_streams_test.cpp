// The program's standard streams and the messages of its read failures, run
// as a real process: closed descriptors at start, a closed output pipe, a
// file another program holds open for writing, and the library's fatal line
// followed by the file the program was reading.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <netcdf.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "factories.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

class CliStreamsTest : public bwtest::TempDirTest {
 protected:
  // A global float grid of 1-degree cells holding 1000 * row + column, in
  // one deflated chunk when chunked.
  std::string Grid(const char *name, bool chunked = false) {
    bwtest::GridLayout s;
    s.row_dim = "lat";
    s.col_dim = "lon";
    s.time_dim = false;
    s.type = NC_FLOAT;
    s.lower_lat = -89.5;
    s.upper_lat = 89.5;
    s.left_lon = -179.5;
    s.right_lon = 179.5;
    if (chunked) s.chunk_rows = 180, s.chunk_cols = 360;
    const std::string path = tmp.file(name);
    bwtest::MakeGrid(path, s);
    return path;
  }

  bwtest::ProgramCall Call(const std::vector<std::string> &args, const std::string &input = "") {
    bwtest::ProgramCall c;
    c.argv = {BRINDLEWICK_CLI};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.stdin_path = bwtest::WriteFile(tmp.file("in.txt"), input);
    return c;
  }
};

std::string Doubles(double a, double b) {
  std::string s(16, '\0');
  std::memcpy(&s[0], &a, 8);
  std::memcpy(&s[8], &b, 8);
  return s;
}

// A closed standard input is never taken for the records (netCDF would open
// the grid on descriptor 0); a closed standard output never receives a file.
TEST_F(CliStreamsTest, ClosedStandardDescriptorsAreNeverReused) {
  const std::string grid = Grid("g.nc");
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"grid", "value", grid},
        std::vector<std::string>{"grid", "value", "--binary", grid},
        std::vector<std::string>{"grid", "value", "--classic", grid}}) {
    SCOPED_TRACE(args[2]);
    bwtest::ProgramCall c = Call(args);
    c.close_stdin = true;
    bwtest::ProgramRun r = bwtest::Run(c);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("brindlewick: standard input is closed\n", r.err);
  }
  // A position on the command line needs no standard input.
  bwtest::ProgramCall one = Call({"grid", "value", grid, "0.5", "-179.5"});
  one.close_stdin = true;
  bwtest::ProgramRun r = bwtest::Run(one);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("0.5\t-179.5\t90000\n", r.out);
  // With standard output closed the output goes nowhere, never into a file
  // opened meanwhile, and the grid is untouched.
  const std::string before = bwtest::ReadFile(grid);
  for (const char *classic : {"--classic", "--raw"}) {
    bwtest::ProgramCall c = Call({"grid", "value", classic, grid}, "0.5 -179.5\n");
    c.close_stdout = true;
    r = bwtest::Run(c);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
  }
  EXPECT_TRUE(bwtest::ReadFile(grid) == before);
}

// A reader that stops early (`| head -1`) ends the program by SIGPIPE, with
// no message, as cat and grdtrack end; with SIGPIPE ignored, the write
// failure is reported (status 1).
TEST_F(CliStreamsTest, ClosedOutputPipeEndsQuietlyBySigpipe) {
  const std::string grid = Grid("g.nc");
  std::string text, binary;
  for (int i = 0; i < 400000; i++) text += "0.5 -179.5\n";
  for (int i = 0; i < 400000; i++) binary += Doubles(0.5, -179.5);
  struct Case {
    std::vector<std::string> args;
    const std::string &input;
  } cases[] = {
      {{"grid", "value", grid}, text},
      {{"grid", "value", "--classic", grid}, text},
      {{"grid", "value", "--binary", grid}, binary},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.args[2]);
    bwtest::ProgramCall c = Call(k.args, k.input);
    c.stdout_bytes = 10;
    bwtest::ProgramRun r = bwtest::Run(c);
    EXPECT_EQ(SIGPIPE, r.signal);
    EXPECT_EQ(128 + SIGPIPE, r.status);
    EXPECT_EQ("", r.err);
    c.ignored_signals = {SIGPIPE};
    r = bwtest::Run(c);
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("brindlewick: standard output: Broken pipe\n", r.err);
  }
}

// A grid another program holds open for writing (HDF5's file lock) is named
// as such on every path, as stamp names it.
TEST_F(CliStreamsTest, FileHeldForWritingIsNamed) {
  const std::string grid = Grid("g.nc");
  int holder = -1;
  ASSERT_EQ(NC_NOERR, nc_open(grid.c_str(), NC_WRITE, &holder));
  for (const std::vector<std::string> &args : {
           std::vector<std::string>{"grid", "value", grid, "1", "2"},
           std::vector<std::string>{"grid", "value", "--var", "sst", grid, "1", "2"},
           std::vector<std::string>{"grid", "value", "--classic", grid, "1", "2"},
           std::vector<std::string>{"grid", "value", "--classic", "--var", "sst", grid, "1", "2"},
           std::vector<std::string>{"grid", "info", grid},
           std::vector<std::string>{"grid", "info", "--classic", "--var", "sst", grid},
       }) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    bwtest::ProgramRun r = bwtest::Run(Call(args));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("brindlewick: " + grid + ": the file is locked by another process\n", r.err);
  }
  nc_close(holder);
}

// The library's fatal line names no file: the program's line after it does.
TEST_F(CliStreamsTest, LibraryFatalLineIsFollowedByTheFileRead) {
  const std::string grid = Grid("d.nc", true);
  {
    // Bytes in the middle of the one stored chunk overwritten.
    const hid_t file = H5Fopen(grid.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    const hid_t dset = H5Dopen2(file, "/sst", H5P_DEFAULT);
    ASSERT_GE(dset, 0);
    const hsize_t origin[2] = {0, 0};
    unsigned mask = 0;
    haddr_t addr = 0;
    hsize_t size = 0;
    ASSERT_GE(H5Dget_chunk_info_by_coord(dset, origin, &mask, &addr, &size), 0);
    H5Dclose(dset);
    H5Fclose(file);
    const int fd = open(grid.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::vector<unsigned char> junk(256, 0xA5);
    ASSERT_EQ(static_cast<ssize_t>(junk.size()),
              pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(addr + size / 2)));
    close(fd);
  }
  for (const std::string &input : {std::string(), std::string("0.5 0.5\n")}) {
    std::vector<std::string> args = {"grid", "value", "--classic", grid};
    if (input.empty()) args.insert(args.end(), {"0.5", "0.5"});
    SCOPED_TRACE(input.empty() ? "one position" : "records");
    bwtest::ProgramRun r = bwtest::Run(Call(args, input));
    EXPECT_EQ(1, r.status);
    const std::string note = "brindlewick: while reading " + grid + ", variable sst\n";
    ASSERT_GT(r.err.size(), note.size()) << r.err;
    // The library's own line stays as it is, first.
    EXPECT_EQ(note, r.err.substr(r.err.size() - note.size())) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("src/")) << r.err;
  }
}

}  // namespace
