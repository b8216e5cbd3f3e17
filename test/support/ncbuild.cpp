/*
 * Wraps the netCDF calls that create, open and query files, reporting a failed create or open as a
 * test failure.
 */
#include "ncbuild.h"

#include <gtest/gtest.h>

namespace bwtest {

int CreateNc4(const std::string &path) {
  int ncid = -1;
  int st = nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid);
  // EXPECT_EQ instead of NC_OK, since an ASSERT can only return from a void function.
  EXPECT_EQ(NC_NOERR, st) << "nc_create " << path << ": " << nc_strerror(st);
  return ncid;
}

int OpenNc(const std::string &path, bool write) {
  int ncid = -1;
  int st = nc_open(path.c_str(), write ? NC_WRITE : NC_NOWRITE, &ncid);
  EXPECT_EQ(NC_NOERR, st) << "nc_open " << path << ": " << nc_strerror(st);
  return ncid;
}

std::string GetTextAtt(int ncid, int varid, const std::string &name) {
  size_t len = 0;
  // The marker keeps an absent attribute apart from an empty one, which gives "".
  if (nc_inq_attlen(ncid, varid, name.c_str(), &len) != NC_NOERR) return "<missing>";
  std::string s(len, '\0');
  if (len > 0) nc_get_att_text(ncid, varid, name.c_str(), &s[0]);
  return s;
}

int AttInfo(int ncid, int varid, const std::string &name, nc_type *type, size_t *len) {
  return nc_inq_att(ncid, varid, name.c_str(), type, len);
}

}  // namespace bwtest
