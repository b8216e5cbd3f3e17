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
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "output_file.h"

namespace bwcli {

extern const char kProg[];

// Flushes standard output, prints "brindlewick: WHAT" on standard error and
// exits with status (1: the work failed, 2: usage error). Temporary outputs
// not yet committed are removed on the way out.
[[noreturn]] void fail(int status, const std::string &what);

// fail(), but without running the exit handlers: for failures that leave a
// netCDF file half closed, on which HDF5 crashes in its exit handler, and
// for failures while worker threads still run (the exit handlers would tear
// down what they use). Temporary outputs are removed first. When several
// threads fail at once, the first one's message is the one printed.
[[noreturn]] void fail_now(int status, const std::string &what);

// Ends the process with status once a command's output is complete, as a
// normal end would (standard output flushed and checked, status 1 and its
// message when it failed), but without the teardown of handles, threads and
// libraries that the ending process gives back anyway. Sanitizer builds
// return instead and end normally, to check for leaks; so does a process
// with a reading note pending (its exit handler prints it).
void end_after_output(int status);
// Whether a reading note is set (begin_reading_note without its end).
bool reading_note_pending();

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

// Opens on /dev/null any of descriptors 0, 1 and 2 that is closed, so that
// no file the program opens later takes the place of a standard stream.
// Called first thing in main.
void open_standard_streams();

// True when standard input was closed when the program started (it reads
// /dev/null since then).
bool stdin_was_closed();

// Parses text as a count: decimal digits only (no sign, blank or base
// prefix), at most max. Returns false for anything else.
bool parse_count(std::string_view text, uint64_t max, uint64_t *out);

// parse_count, or a usage error (status 2) naming what: "WHAT: \"-1\" is
// not a count (digits only)", "WHAT: \"99\" is larger than 10".
uint64_t count_or_fail(const std::string &what, std::string_view text, uint64_t max);

// A count option of sub read by count_or_fail into target, never through
// CLI11's own conversion (which wraps "-1" around).
CLI::Option *add_count_option(CLI::App *sub, const std::string &name, size_t &target,
                              const std::string &help, uint64_t max = SIZE_MAX);

// The cause of a failed open of path when it is one the user can act on
// ("the file is locked by another process", "Permission denied"); empty
// when opening path now succeeds or fails for another reason.
std::string open_failure_cause(const std::string &path);

// Until end_reading_note(), an end of the process through the library's
// own fatal paths (whose messages name no file) is followed on standard
// error by "brindlewick: while reading PATH" or "brindlewick: while reading
// PATH, variable VAR". fail() ends the note first: its message says enough.
void begin_reading_note(const std::string &path, const std::string &var = "");
void end_reading_note();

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
