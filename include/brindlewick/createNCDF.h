/* Definition of one variable with its fill value and descriptive attributes.
 * Single-threaded: one thread at a time in the whole process. */
#ifndef BRINDLEWICK_CREATENCDF_H
#define BRINDLEWICK_CREATENCDF_H

#include <stddef.h>

#include "export.h"

BW_BEGIN_C_DECLS

/* Defines variable sname of type nt over the ndims dimensions dimids in the
 * group ncid (in define mode), with "long_name", "flag_values",
 * "flag_meanings", "valid_min"/"valid_max" (when high > low), "units" and
 * "standard_name". When high > low and *fill_value != low, *fill_value
 * becomes the variable's fill value. chunksize, when not null, gives one
 * chunk length per dimension; it is applied only when every length is
 * non-zero, none exceeds its fixed-size dimension and a chunk stays within
 * 4294967295 bytes, otherwise the default layout is kept.
 * Returns 0, or 1 when a valid range is asked for a type other than
 * NC_BYTE, NC_UBYTE, NC_SHORT, NC_INT, NC_FLOAT or NC_DOUBLE (a message
 * without final newline goes to stderr; "units" and "standard_name" are
 * then not written). A refused definition or attribute prints
 * "-E- <file> <location>: <reason> for <name>" on stdout and exits 1; a
 * refused fill value ends the process through check_err (location 71).
 * sname and dimids (when ndims > 0) must be valid. Every other pointer may
 * be null and then counts as absent: no "long_name" (an empty text still
 * writes an empty one), no "flag_values", "flag_meanings", "units" or
 * "standard_name" (nor for an empty text), no fill value, the default
 * layout. */
BW_EXTERN int createNCDF(int ncid, const char *sname, const char *lname, const char *standard_name,
                         const char *units, double *fill_value, double low, double high,
                         const char *flag_values, const char *flag_meanings, int nt, int ndims,
                         int *dimids, size_t *chunksize);

BW_END_C_DECLS

#endif
