// Shared pieces of the brindlewick program: the one way it reports a failure,
// and the shape every subcommand takes. Each subcommand lives in its own
// cmd_*.cpp and registers its options through an add_* function.
#ifndef BRINDLEWICK_TOOLS_CLI_H
#define BRINDLEWICK_TOOLS_CLI_H

#include <netcdf.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace bwcli {

extern const char kProg[];

// Flushes standard output, prints "brindlewick: WHAT" on standard error and
// exits with status (1: the work failed, 2: usage error).
[[noreturn]] void fail(int status, const std::string &what);

// Ends with status 1 unless path can be opened for reading.
void require_readable(const std::string &path);

// A NUL-terminated copy for the library's char * parameters.
std::vector<char> mutable_text(const std::string &s);

// nc_open or fail(1, "PATH: reason").
int open_or_fail(const std::string &path, int mode = NC_NOWRITE);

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
