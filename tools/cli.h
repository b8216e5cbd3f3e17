// Shared pieces of the brindlewick program: the one way it reports a failure,
// the checks made on files before netCDF opens them, the way outputs are
// written (a temporary file renamed into place), and the shape every
// subcommand takes. Each subcommand lives in its own cmd_*.cpp and registers
// its options through an add_* function.
#ifndef BRINDLEWICK_TOOLS_CLI_H
#define BRINDLEWICK_TOOLS_CLI_H

#include <netcdf.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "output_file.h"

namespace bwcli {

extern const char kProg[];

// Flushes standard output, prints "brindlewick: WHAT" on standard error and
// exits with status (1: the work failed, 2: usage error). Temporary outputs
// not yet committed are removed on the way out.
[[noreturn]] void fail(int status, const std::string &what);

// fail(), but without running the exit handlers: for failures that leave a
// netCDF file half closed, on which HDF5 crashes in its exit handler.
// Temporary outputs are removed first.
[[noreturn]] void fail_now(int status, const std::string &what);

// The text of an errno value, as strerror gives it ("No space left on
// device", "Permission denied", "Read-only file system").
std::string cause(int err);

// The real cause of a failed netCDF call on path: when the call left a
// telling errno behind (saved_errno: no space, read-only, permission, quota,
// locked by another process) that is named; otherwise nc_strerror(status).
// Set errno to 0 before the call and pass its value after it.
std::string nc_cause(int status, int saved_errno);

// A NUL-terminated copy for the library's char * parameters.
std::vector<char> mutable_text(const std::string &s);

// A registered subcommand: run() is called when app was parsed.
struct Command {
  CLI::App *app = nullptr;
  std::function<int()> run;
};

Command add_create(CLI::App &parent);
Command add_list(CLI::App &parent);
Command add_stamp(CLI::App &parent, int argc, char **argv);
Command add_grid_info(CLI::App &grid);
Command add_grid_value(CLI::App &grid);
Command add_grid_region(CLI::App &grid);

}  // namespace bwcli

#endif
