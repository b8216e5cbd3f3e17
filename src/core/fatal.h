/* The one printer of the library's messages and the fatal paths built on it.
 * Internal: not installed, not exported.
 *
 * Every message line of the library is printed here: report() prints and
 * returns, fatal() prints and ends the process with status 1 through
 * bw::exit_process. Both flush the stream they wrote, so that a line stands
 * before anything a later path prints on the other stream. The named forms
 * below are the library's four message formats; each module keeps its
 * location numbers as named constants beside its code. */
#ifndef BRINDLEWICK_FATAL_H
#define BRINDLEWICK_FATAL_H

#include <cstdio>

namespace bw {

/* Prints one message (a printf format) on stream and flushes it. */
void report(std::FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* As report, then exits the process with status 1. */
[[noreturn]] void fatal(std::FILE *stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* "line <line> of <file>: <nc_strerror(status)>" on stderr (the form of
 * check_err and report_err); prints nothing when status is 0. */
void report_status(int status, int line, const char *file);

/* "-E- <file>:<location>: <reason>" on stderr, then exit status 1 (the form
 * of the structure model's and the grid module's checks). */
[[noreturn]] void fatal_at(const char *file, int location, const char *reason);
/* As fatal_at, with the reason nc_strerror(status) (whatever the status). */
[[noreturn]] void fatal_status_at(int status, const char *file, int location);

/* "-E- <file> <location>: <reason> for <name>" on stdout, then exit status 1
 * (the form of the template readers and the variable definition). */
[[noreturn]] void fatal_for(const char *file, int location, const char *reason, const char *name);

/* "-E- <file> <location>: <reason> " on stdout, then exit status 1 (the form
 * of the chunking set-up; the blank before the newline is part of it). */
[[noreturn]] void fatal_spaced(const char *file, int location, const char *reason);

}  // namespace bw

#endif
