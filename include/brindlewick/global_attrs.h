/* Processing history and the standard global attributes of finished files.
 * Single-threaded: one thread at a time in the whole process. */
#ifndef BRINDLEWICK_GLOBAL_ATTRS_H
#define BRINDLEWICK_GLOBAL_ATTRS_H

#include <netcdf>
#include <string>

#include "export.h"

/* Returns one history entry for the command line: the current UTC time as
 * "%Y-%m-%dT%XZ", then ":", then for each of the argc arguments a blank and
 * its last path component ("." for an empty argument). argv is not changed. */
BW_EXTERN std::string call_sequence(int argc, char *argv[]);

/* Returns the text attribute "history" of the file's root group with "; "
 * appended, ready for a new entry; empty when the attribute is missing or
 * empty. Trailing zero bytes of the stored text are dropped. netcdf-cxx4
 * exceptions (a history that is not text) reach the caller. */
BW_EXTERN std::string get_history(netCDF::NcFile *file);

/* Opens the existing file filename for writing and writes the standard
 * global attributes as text: the organisation settings of the build,
 * "Conventions", "standard_name_vocabulary", the DOI pair when doi is not
 * empty, "history" when history is not empty, and "date_created" (current
 * UTC time, ISO 8601). Existing attributes of those names are replaced.
 * netcdf-cxx4 exceptions reach the caller (attributes written before the
 * failure stay written and the file is closed); a current time that cannot
 * be formatted throws netCDF::exceptions::NcException before
 * "date_created". */
BW_EXTERN void set_global_attrs(std::string filename, std::string history, std::string doi);

#endif
