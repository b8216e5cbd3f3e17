/* Status checks and the in-memory structure model of a netCDF-4 file. */
#ifndef BRINDLEWICK_NC4UTILS_H
#define BRINDLEWICK_NC4UTILS_H

#include <stddef.h>
#include <netcdf.h>

#ifndef BW_EXTERN
#define BW_EXTERN __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Returns at once when stat is 0. Otherwise prints
 * "line <line> of <file>: <nc_strerror(stat)>" on stderr, flushes it and
 * exits the process with status 1. */
BW_EXTERN void check_err(int stat, int line, const char *file);

/* As check_err, but returns to the caller after printing the line. */
BW_EXTERN void report_err(int stat, int line, const char *file);

#ifdef __cplusplus
}
#endif

#endif
