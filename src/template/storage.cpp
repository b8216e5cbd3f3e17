#include "storage.h"

#include <netcdf.h>

#include <vector>

#include "fatal.h"

namespace bw {
namespace cdl {
namespace {

// Location numbers of this module's messages.
enum Location : int {
  kVarLocation = 20,
  kEndianLocation = 30,
  kDeflateLocation = 40,
  kFletcherLocation = 50,
  kLayoutLocation = 60,
  kNoFillLocation = 70,
};

void check(int status, int location, const std::string &name) {
  if (status != NC_NOERR) bw::fatal_for(__FILE__, location, nc_strerror(status), name.c_str());
}

// netCDF drops the variable's _FillValue when it is set to no fill: it is
// written again, so that the variable keeps the fill value createNCDF gave.
void no_fill(int grpid, int varid, const std::string &name) {
  nc_type type = NC_NAT;
  size_t len = 0, size = 0;
  std::vector<unsigned char> fill;
  const bool has_fill = nc_inq_att(grpid, varid, _FillValue, &type, &len) == NC_NOERR;
  if (has_fill) {
    check(nc_inq_type(grpid, type, nullptr, &size), kNoFillLocation, name);
    fill.resize(len * size);
    check(nc_get_att(grpid, varid, _FillValue, fill.data()), kNoFillLocation, name);
  }
  check(nc_def_var_fill(grpid, varid, NC_NOFILL, nullptr), kNoFillLocation, name);
  if (has_fill)
    check(nc_put_att(grpid, varid, _FillValue, type, len, fill.data()), kNoFillLocation, name);
}

}  // namespace

void apply_storage(int grpid, const std::string &name, const StorageRequest &r) {
  int varid = -1;
  check(nc_inq_varid(grpid, name.c_str(), &varid), kVarLocation, name);
  if (r.endianness >= 0)
    check(nc_def_var_endian(grpid, varid, r.endianness), kEndianLocation, name);
  const bool deflate = r.deflate > 0, shuffle = r.shuffle == 1;
  if (deflate || shuffle)
    check(nc_def_var_deflate(grpid, varid, shuffle, deflate, deflate ? r.deflate : 0),
          kDeflateLocation, name);
  if (r.fletcher32 == 1)
    check(nc_def_var_fletcher32(grpid, varid, NC_FLETCHER32), kFletcherLocation, name);
  int layout = NC_CONTIGUOUS;
  check(nc_inq_var_chunking(grpid, varid, &layout, nullptr), kLayoutLocation, name);
  if (r.layout == NC_CHUNKED && layout != NC_CHUNKED)
    check(nc_def_var_chunking(grpid, varid, NC_CHUNKED, nullptr), kLayoutLocation, name);
  // Chunk sizes, filters and unlimited dimensions (which netCDF chunks) win
  // over "contiguous", as with ncgen.
  if (r.layout == NC_CONTIGUOUS && layout == NC_CONTIGUOUS)
    check(nc_def_var_chunking(grpid, varid, NC_CONTIGUOUS, nullptr), kLayoutLocation, name);
  if (r.no_fill == 1) no_fill(grpid, varid, name);
}

}  // namespace cdl
}  // namespace bw
