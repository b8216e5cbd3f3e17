// Small builders of netCDF-4 files for tests, on the netCDF-C API.
#ifndef BRINDLEWICK_TEST_NCBUILD_H
#define BRINDLEWICK_TEST_NCBUILD_H

#include <netcdf.h>

#include <string>
#include <vector>

namespace bwtest {

// Fails the current test (and returns false) when status is not 0.
#define NC_OK(expr) ASSERT_EQ(NC_NOERR, (expr)) << #expr

// Creates a new netCDF-4 file (clobbering) and returns its id, in define mode.
int CreateNc4(const std::string &path);
// Opens an existing file read-only (or for writing) and returns its id.
int OpenNc(const std::string &path, bool write = false);

// Reads a text attribute (without assuming a terminating zero).
std::string GetTextAtt(int ncid, int varid, const std::string &name);
// Type and length of an attribute; returns the netCDF status.
int AttInfo(int ncid, int varid, const std::string &name, nc_type *type, size_t *len);

}  // namespace bwtest

#endif
