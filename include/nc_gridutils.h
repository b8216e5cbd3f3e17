/* Regular latitude/longitude grid files: description, look-ups, regions. */
#ifndef BRINDLEWICK_NC_GRIDUTILS_H
#define BRINDLEWICK_NC_GRIDUTILS_H

#include <stddef.h>
#include <netcdf.h>

#ifndef BW_EXTERN
#define BW_EXTERN __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Prints "-E- <file>:<line>: <nc_strerror(status)>" on stderr and exits the
 * process with status 1, whatever the status (also 0). */
BW_EXTERN void handle_nc_error(int status, const char *file, int line);

#ifdef __cplusplus
}
#endif

#endif
