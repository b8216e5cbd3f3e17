/* Creation of netCDF-4 files from CDL text templates. Single-threaded: one
 * thread at a time in the whole process (netCDF and HDF5 are not
 * thread-safe). */
#ifndef BRINDLEWICK_CDL_UTILS_H
#define BRINDLEWICK_CDL_UTILS_H

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "export.h"

/* Handle of one netCDF-4 file created from a template. It records the file
 * id and the ids of the root dimensions and groups the template defines.
 * Destroying the handle neither closes nor changes the file. */
class BW_EXTERN ncdfFile {
 public:
  /* A handle with no file yet: getNcid() returns -1. */
  ncdfFile();
  ~ncdfFile();

  /* Creates ncfile (replacing any file of that name) as netCDF-4 and defines
   * the root dimensions, groups and variables that the template cdlfile
   * describes; a leading "$NAME/" in cdlfile is expanded (expandEnvVar).
   * Progress lines go to stdout. The file stays open in define mode; the
   * third argument has no effect. Returns 0. The template is opened before
   * ncfile is created: one that cannot be opened prints "\"<path>\" not
   * found" on stdout, one that cannot be read (a directory) a "-E- " read
   * error line on stdout, and both exit 1 leaving any file ncfile alone; a refused
   * create, dimension or group (also a group named like a root dimension,
   * which netCDF-4 could not write) prints a check_err line on stderr (32,
   * 82, 114) and exits 1. A dimension list without "," or ")" throws
   * std::out_of_range (the template is closed). A template that ends before
   * its closing line is read as if the closing line followed. */
  int cdlCreate(char *ncfile, char *cdlfile, int unused);

  /* As cdlCreate, but the root dimensions are the numdims caller dimensions
   * dimnames/dimsizes (length 0: unlimited), defined before the template is
   * read; the template's dimension lines define nothing. Global attribute
   * lines before the first group line are written to the root group as
   * text with its terminating zero byte ("product_name" = ncfile,
   * "date_created" = now in UTC, "history" names cdlfile as passed,
   * "orbit_number" = NC_INT 0). The sixth argument has no effect. Returns 0.
   * A refused create, caller dimension or group prints a check_err line
   * (301, 325, 527) and exits 1; a refused global attribute or a null
   * dimension name prints a "-E- " line on stdout and exits 1. */
  int cdlCreateDim(char *ncfile, char *cdlfile, const char **dimnames, size_t *dimsizes,
                   size_t numdims, size_t unused);

  /* Reads a dimension list (the text after the "(" of a declaration): names
   * separated by "," and closed by ")", each looked up among the root
   * dimensions; names that match none are dropped. Writes the count and the
   * ids (ids must hold 1024 entries). Returns 0. Throws std::out_of_range
   * when the text runs out without "," or ")". More than 1024 dimensions
   * print a "-E- " line on stdout and exit 1. */
  int parseDims(std::string dimlist, int *count, int *ids);

  /* Returns the id of the group name directly below the root group. A name
   * that is no such group ends the process through check_err (741). */
  int getGid(const char *name);

  /* Returns the file id, -1 before a template reader has created the file. */
  int getNcid();

  /* Closes the file. Returns 0, also when nc_close fails. */
  int close();

 private:
  // Reads the root zone from its first group line (or, with a null line,
  // from the next line of cdl) to the end line: the group blocks of both
  // template readers. grpLocation is the location of the nc_def_grp check.
  void readGroupBlocks(std::istream &cdl, const std::string &cdlpath, const std::string *groupLine,
                       int grpLocation);
  // One group block, from its group line; returns false when the template
  // text ended inside it.
  bool readGroupBlock(std::istream &cdl, const std::string &cdlpath, const std::string &groupLine,
                      int grpLocation);
  // Opens and checks the template on cdl, then creates ncfile
  // (createLocation is that of its check) and empties the tables; returns
  // the template's expanded path.
  std::string beginCreate(char *ncfile, char *cdlfile, int createLocation, std::ifstream &cdl);

  int ncid;
  int ngrps;
  std::vector<int> gid;
  int ndims;
  std::vector<int> dimid;
};

/* Replaces a leading "$NAME" (the text up to the first "/") of *path by the
 * value of the environment variable NAME. A path without "$" or without "/"
 * is left as it is. Returns 0. An undefined NAME prints
 * "Environment variable: NAME not defined." on stdout and exits 1. */
BW_EXTERN int expandEnvVar(std::string *path);

#endif
