/*
 * Formats the library's messages and ends the process on fatal ones. The variadic report and fatal
 * share one printer that also flushes; the fixed formats build on them, and the exported checks at
 * the end of the file build on those. Each fatal route finishes in exit_process.
 */
#include "fatal.h"

#include <netcdf.h>

#include <cstdarg>

#include "internal.h"
#include "nc4utils.h"
#include "nc_gridutils.h"

namespace bw {

namespace {

void vprint(std::FILE *stream, const char *format, std::va_list args) {
  std::vfprintf(stream, format, args);
  std::fflush(stream);
}

}  // namespace

void report(std::FILE *stream, const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  vprint(stream, format, args);
  va_end(args);
}

// Cannot call report, since a variadic argument list can only be handed on as a va_list; hence the
// shared vprint.
void fatal(std::FILE *stream, const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  vprint(stream, format, args);
  va_end(args);
  exit_process(1);
}

void report_status(int status, int line, const char *file) {
  if (status == NC_NOERR) return;
  report(stderr, "line %d of %s: %s\n", line, file, nc_strerror(status));
}

void fatal_at(const char *file, int location, const char *reason) {
  fatal(stderr, "-E- %s:%d: %s\n", file, location, reason);
}

void fatal_status_at(int status, const char *file, int location) {
  fatal_at(file, location, nc_strerror(status));
}

// Writes to stdout, unlike fatal_at, and puts a blank instead of a colon before the location.
void fatal_for(const char *file, int location, const char *reason, const char *name) {
  fatal(stdout, "-E- %s %d: %s for %s\n", file, location, reason, name);
}

void fatal_spaced(const char *file, int location, const char *reason) {
  fatal(stdout, "-E- %s %d: %s \n", file, location, reason);
}

}  // namespace bw

// The status checks that the library exports, and the structure model's
// internal ones: each is one of the forms above.

void check_err(int stat, int line, const char *file) {
  // This test is needed because the exit below is unconditional: report_status alone would stay
  // silent on 0.
  if (stat == NC_NOERR) return;
  bw::report_status(stat, line, file);
  bw::exit_process(1);
}

void report_err(int stat, int line, const char *file) { bw::report_status(stat, line, file); }

void handle_nc_error(int status, const char *file, int line) {
  bw::fatal_status_at(status, file, line);
}

void exit_on_nc_error(int status, const char *file, int line) {
  if (status != NC_NOERR) bw::fatal_status_at(status, file, line);
}

void exit_on_alloc_error(const char *file, int line) {
  bw::fatal_at(file, line, "Memory allocation error.");
}
