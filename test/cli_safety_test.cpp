// The brindlewick program under hostile and ordinary mistakes: files that
// are not what they seem, failed writes, interrupted and concurrent runs.
// Nothing the user had may be lost and no failure may end with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ncbuild.h"
#include "tempdir.h"

namespace {

struct CliRun {
  int status;
  std::string out, err;
};

// Runs the program with the given arguments (a shell-quoted text); stdin is
// the given text unless redirect names another source ("< /dev/null").
CliRun Cli(const bwtest::TempDir &tmp, const std::string &args, const std::string &input = "",
           const std::string &redirect = "") {
  std::string in = bwtest::WriteFile(tmp.file("stdin.txt"), input);
  std::string err = tmp.file("stderr.txt");
  std::string cmd = std::string("'") + BRINDLEWICK_CLI + "' " + args + " " +
                    (redirect.empty() ? "< '" + in + "'" : redirect) + " 2> '" + err + "'";
  CliRun r;
  r.status = bwtest::RunCommand(cmd, &r.out);
  r.err = bwtest::ReadFile(err);
  return r;
}

std::string MakeSmallNc(const std::string &path) {
  int ncid = bwtest::CreateNc4(path);
  int dim, var;
  nc_def_dim(ncid, "x", 3, &dim);
  nc_def_var(ncid, "v", NC_INT, 1, &dim, &var);
  nc_put_att_text(ncid, NC_GLOBAL, "history", 5, "made.");
  nc_enddef(ncid);
  int v[3] = {1, 2, 3};
  nc_put_var_int(ncid, var, v);
  nc_close(ncid);
  return path;
}

class CliSafetyTest : public bwtest::TempDirTest {};

// FIFOs, devices and folders are refused before anything opens them, so
// nothing blocks on a FIFO with no writer.
TEST_F(CliSafetyTest, NonRegularFilesAreRefusedBeforeOpening) {
  std::string fifo = tmp.file("fifo.nc");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  struct Case {
    std::string file, kind;
  } files[] = {{fifo, "a FIFO"}, {"/dev/null", "a character device"}, {tmp.path(), "a directory"}};
  for (const Case &f : files) {
    for (const char *cmd : {"list ", "stamp ", "stamp --history "}) {
      SCOPED_TRACE(cmd + f.file);
      CliRun r = Cli(tmp, std::string(cmd) + "'" + f.file + "'");
      EXPECT_EQ(1, r.status);
      EXPECT_EQ("brindlewick: " + f.file + ": not a regular file (" + f.kind + ")\n", r.err);
    }
  }
}

// A full disk on standard output is a failure, for every command that
// prints, with the cause named.
TEST_F(CliSafetyTest, StandardOutputWriteFailureIsAFailure) {
  std::string nc = MakeSmallNc(tmp.file("s.nc"));
  for (const std::string &args : std::vector<std::string>{"list " + nc, "--help", "create --help"}) {
    SCOPED_TRACE(args);
    CliRun r = Cli(tmp, args + " > /dev/full");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("brindlewick: standard output: No space left on device\n", r.err);
  }
}

}  // namespace
