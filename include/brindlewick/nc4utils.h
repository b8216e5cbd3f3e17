/* Status checks and the in-memory structure model of a netCDF-4 file. */
#ifndef BRINDLEWICK_NC4UTILS_H
#define BRINDLEWICK_NC4UTILS_H

#include <netcdf.h>
#include <stddef.h>

#include "export.h"

BW_BEGIN_C_DECLS

/* Status checks. They end the process and are meant for single-threaded
 * programs. */

/* Returns at once when stat is 0. Otherwise prints
 * "line <line> of <file>: <nc_strerror(stat)>" on stderr, flushes it and
 * exits the process with status 1. */
BW_EXTERN void check_err(int stat, int line, const char *file);

/* As check_err, but returns to the caller after printing the line. */
BW_EXTERN void report_err(int stat, int line, const char *file);

/* One dimension: its name and current length. */
typedef struct dim_nc_t {
  char name[NC_MAX_NAME + 1];
  size_t len;
} dim_nc_t;

/* One attribute with its values. data holds len elements as nc_get_att
 * delivers them; an NC_CHAR value block has one more byte, a NUL after the
 * last character. NC_STRING strings belong to the record as well. */
typedef struct att_nc_t {
  char name[NC_MAX_NAME + 1];
  nc_type type;
  size_t len;
  void *data;
} att_nc_t;

/* One variable of the group ncid. dims (ndims records, null when ndims is
 * 0) follows the variable's own dimension order; atts (natts records, null
 * when natts is 0) the attribute numbers. data stays null until
 * readall_var fills it. */
typedef struct var_nc_t {
  int ncid;
  int varid;
  char name[NC_MAX_NAME + 1];
  nc_type type;
  int ndims;
  dim_nc_t *dims;
  int natts;
  att_nc_t *atts;
  int dimids[NC_MAX_VAR_DIMS];
  void *data;
} var_nc_t;

/* One group and, through grps, its whole subtree. The caller sets ncid and
 * owns the root record. ndims counts the group's own dimensions; dims holds
 * every dimension visible from the group, the group's own first (in id
 * order, so the first ndims records are the group's own), then those of
 * its ancestors (in id order); it is null when none is visible. */
typedef struct grp_nc_t {
  int ncid;
  char name[NC_MAX_NAME + 1];
  int ndims;
  dim_nc_t *dims;
  int natts;
  att_nc_t *atts;
  int nvars;
  var_nc_t *vars;
  int ngrps;
  struct grp_nc_t *grps;
} grp_nc_t;

/* Structure model: loaders, searches and release. Single-threaded: one
 * thread at a time in the whole process. */

/* Loads the whole tree below grp->ncid into grp: name, dimensions, group
 * attributes, variables, then each subgroup depth-first. Returns 0.
 * Any netCDF failure or allocation failure prints one "-E- " line on stderr
 * and exits with status 1. */
BW_EXTERN int load_grp_nc(grp_nc_t *grp);

/* Releases every block grp owns, subgroups included, and leaves grp an
 * empty record (null pointers, zero counts); grp itself is not freed.
 * Accepts null. */
BW_EXTERN void free_grp_nc(grp_nc_t *grp);

/* Returns a new array of every dimension visible from the group ncid: its
 * own first, then its ancestors', each part in id order; null when none is
 * visible. Failures print one "-E- " line on stderr and exit with status 1. */
BW_EXTERN dim_nc_t *load_grpdims(int ncid);

/* Releases an array of load_grpdims. Accepts null. */
BW_EXTERN void free_dims_nc(dim_nc_t *dims);

/* Returns a new array of the attributes of variable varid (NC_GLOBAL for
 * the group's own) with their values, in attribute-number order; null when
 * there are none. Failures print one "-E- " line on stderr and exit 1. */
BW_EXTERN att_nc_t *load_atts_nc(int ncid, int varid);

/* Releases natts attribute records with their values (NC_STRING strings
 * are handed back to netCDF), then the array. Accepts null. */
BW_EXTERN void free_atts_nc(att_nc_t *atts, int natts);

/* Returns a new array of the variables of the group ncid in id order, each
 * with its dimensions and attributes; null when there are none. Failures
 * print one "-E- " line on stderr and exit with status 1. */
BW_EXTERN var_nc_t *load_vars_nc(int ncid);

/* Releases nvars variable records with everything they own, then the
 * array. Accepts null. */
BW_EXTERN void free_vars_nc(var_nc_t *vars, int nvars);

/* Reads the variable's values over the lengths recorded at load time (from
 * the origin) into a new block in var->data, releasing an earlier block
 * first. Returns 0; a scalar variable is not read and keeps its data. A
 * null var prints "-E- readall_var - Hey, you passed in a NULL pointer." on
 * stdout and exits 1; netCDF and allocation failures (a size beyond size_t
 * included) print one "-E- " line on stderr and exit with status 1. */
BW_EXTERN int readall_var(var_nc_t *var);

/* Returns the first variable named varname in the first immediate subgroup
 * of grp named grpname (exact names), or null. Neither grp's own variables
 * nor deeper groups are searched. The pointer lives until free_grp_nc. */
BW_EXTERN var_nc_t *find_var_byname_nc(const char *varname, const char *grpname, grp_nc_t grp);

/* Tries the names (ended by a null entry) in order with nc_inq_dimid
 * (resp. nc_inq_varid) and returns 0 at the first that exists, its id
 * stored. Otherwise returns the netCDF status of the last attempt; an empty
 * list returns 0 and leaves the id alone. Never ends the process. */
BW_EXTERN int find_dimid_nc(int ncid, int *dimid, const char *names[]);
BW_EXTERN int find_varid_nc(int ncid, int *varid, const char *names[]);

/* Returns a new text (free it) of the len values at data, joined by ", ",
 * each with the CDL suffix of its type: byte "b", short "s", float "f",
 * ubyte "UB", ushort "US", uint "U"; int and double bare ("%g" for floating
 * types). NC_CHAR gives the characters up to the first NUL (at most len)
 * between double quotes; other types give "\tvalue of unknown type T,
 * nvals N)" for each value. An allocation failure prints one "-E- " line
 * on stderr and exits with status 1. */
BW_EXTERN char *format_ncval(void *data, nc_type type, size_t len);

/* Listing. Single-threaded: one thread at a time in the whole process. */

/* The CDL-like listing on stdout. print_dims_nc prints the first ndims
 * records; print_atts_nc every attribute with values, as
 * "\t\t<varname>:<name> = <values> ;"; print_vars_nc each variable's
 * declaration followed by its attributes (a type code without a CDL name
 * prints as its number); print_grp_nc the group with its subtree, and
 * flushes stdout at the end of every group. */
BW_EXTERN void print_dims_nc(dim_nc_t *dims, int ndims);
BW_EXTERN void print_atts_nc(att_nc_t *atts, int natts, const char *varname);
BW_EXTERN void print_vars_nc(var_nc_t *vars, int nvars);
BW_EXTERN void print_grp_nc(grp_nc_t grp);

BW_END_C_DECLS

#endif
