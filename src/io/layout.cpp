/*
 * Decides whether a variable can be read directly through HDF5 and gathers what those reads need.
 * find_layout asks netCDF first, then opens the file and dataset, then checks stored type, filters
 * and fill value. The order matters, since each step uses Layout fields set by earlier ones, such
 * as path, rank and src_size. A false result can leave the Layout partly filled. set_request later
 * checks each read's window against the finished Layout.
 */
#include "layout.h"

#include <cstdint>
#include <cstring>

#include "chunk_file.h"
#include "file_identity.h"

namespace bw {

namespace {

constexpr size_t kMaxChunkBytes = size_t{1} << 30;

// Tries each listed type in both byte orders. On a little-endian machine a stored H5T_STD_I16BE
// gives NC_SHORT with *swapped true; a type outside the table gives NC_NAT and leaves *swapped
// alone.
nc_type file_type_of(hid_t type, bool *swapped) {
  struct Known {
    hid_t le, be;
    nc_type nc;
  };
  const Known known[] = {
      {H5T_STD_I8LE, H5T_STD_I8BE, NC_BYTE},      {H5T_STD_U8LE, H5T_STD_U8BE, NC_UBYTE},
      {H5T_STD_I16LE, H5T_STD_I16BE, NC_SHORT},   {H5T_STD_U16LE, H5T_STD_U16BE, NC_USHORT},
      {H5T_STD_I32LE, H5T_STD_I32BE, NC_INT},     {H5T_STD_U32LE, H5T_STD_U32BE, NC_UINT},
      {H5T_STD_I64LE, H5T_STD_I64BE, NC_INT64},   {H5T_STD_U64LE, H5T_STD_U64BE, NC_UINT64},
      {H5T_IEEE_F32LE, H5T_IEEE_F32BE, NC_FLOAT}, {H5T_IEEE_F64LE, H5T_IEEE_F64BE, NC_DOUBLE},
  };
  const bool native_le = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  for (const Known &k : known) {
    if (H5Tequal(type, k.le) > 0) {
      *swapped = !native_le;
      return k.nc;
    }
    if (H5Tequal(type, k.be) > 0) {
      *swapped = native_le;
      return k.nc;
    }
  }
  return NC_NAT;
}

// Dividing first detects a product that would wrap before it is formed; a zero factor skips the
// division. With elem 4 and v = {100, 200}, p goes 4, 400, 80000. *out is written only on success.
bool checked_product(const size_t *v, int n, size_t elem, size_t *out) {
  size_t p = elem;
  for (int i = 0; i < n; i++) {
    if (v[i] != 0 && p > SIZE_MAX / v[i]) return false;
    p *= v[i];
  }
  *out = p;
  return true;
}

// Asks twice, first for the length and then for the text. The extra byte leaves room for the
// terminator, which the final resize drops.
template <typename F>
bool inquire_text(int ncid, F inquire, std::string *text) {
  size_t len = 0;
  if (inquire(ncid, &len, nullptr) != NC_NOERR || len == 0) return false;
  text->assign(len + 1, '\0');
  if (inquire(ncid, nullptr, &(*text)[0]) != NC_NOERR) return false;
  text->resize(std::strlen(text->c_str()));
  return true;
}

// What netCDF knows of the variable: a chunked variable of a netCDF-4 file
// open read-only, its type, dimensions and names.
bool inquire_variable(int ncid, int varid, nc_type memtype, Layout *l, nc_type *vartype,
                      std::string *group) {
  int format = 0, mode = 0, ndims = 0, storage = 0;
  int dimids[NC_MAX_VAR_DIMS];
  if (nc_inq_format_extended(ncid, &format, &mode) != NC_NOERR || format != NC_FORMATX_NC_HDF5)
    return false;
  // The layout is kept between reads, so a file that can still be written, or one held in memory,
  // is left to netCDF.
  if (mode & (NC_WRITE | NC_DISKLESS | NC_INMEMORY | NC_MMAP)) return false;
  if (nc_inq_var(ncid, varid, nullptr, vartype, &ndims, nullptr, nullptr) != NC_NOERR) return false;
  if (ndims < 1 || ndims > NC_MAX_VAR_DIMS) return false;
  if (nc_inq_vardimid(ncid, varid, dimids) != NC_NOERR) return false;
  if (nc_inq_var_chunking(ncid, varid, &storage, nullptr) != NC_NOERR || storage != NC_CHUNKED)
    return false;
  for (int d = 0; d < ndims; d++)
    if (nc_inq_dimlen(ncid, dimids[d], &l->dimlen[d]) != NC_NOERR) return false;
  l->rank = ndims;
  l->conv = pick_converters(*vartype, memtype);
  if (!l->conv.known()) return false;
  l->dst_size = static_cast<size_t>(nctypelen(memtype));
  l->src_size = static_cast<size_t>(nctypelen(*vartype));
  char name[NC_MAX_NAME + 1] = {0};
  if (nc_inq_varname(ncid, varid, name) != NC_NOERR) return false;
  l->var = name;
  return inquire_text(ncid, nc_inq_path, &l->path) &&
         inquire_text(ncid, nc_inq_grpname_full, group);
}

// Opens netCDF's own file and the variable's dataset in it.
bool open_dataset(const std::string &group, Layout *l) {
  l->file.reset(open_file_netcdf_holds(l->path), H5Fclose);
  if (!l->file.ok()) return false;
  unsigned intent = 0;
  if (H5Fget_intent(l->file.get(), &intent) < 0 || (intent & H5F_ACC_RDWR)) return false;
  // The root's name already ends in a slash: group "/a" gives "/a/", while "/" stays as it is.
  const std::string prefix = group == "/" ? "/" : group + "/";
  // A variable named like a dimension it does not use is stored under
  // netCDF's prefix for such names (the plain name is then the dimension's).
  for (const std::string &dname : {prefix + "_nc4_non_coord_" + l->var, prefix + l->var}) {
    if (H5Lexists(l->file.get(), dname.c_str(), H5P_DEFAULT) <= 0) continue;
    l->dset.reset(H5Dopen2(l->file.get(), dname.c_str(), H5P_DEFAULT), H5Dclose);
    if (!l->dset.ok()) continue;
    Hid space(H5Dget_space(l->dset.get()), H5Sclose);
    // The rank is compared first, so the second call fills exactly rank entries of extent.
    if (space.ok() && H5Sget_simple_extent_ndims(space.get()) == l->rank &&
        H5Sget_simple_extent_dims(space.get(), l->extent, nullptr) == l->rank)
      return true;
    l->dset.reset();
  }
  return false;
}

// The chunk shape and the filters (at least one), of which only shuffle
// (with the element size, before deflate) and deflate are undone here.
bool find_chunking(hid_t dcpl, Layout *l) {
  if (H5Pget_layout(dcpl) != H5D_CHUNKED) return false;
  hsize_t cdims[H5S_MAX_RANK];
  if (H5Pget_chunk(dcpl, l->rank, cdims) != l->rank) return false;
  for (int d = 0; d < l->rank; d++) {
    // A zero length would pass checked_product and later be a divisor when positions are split by
    // chunk.
    if (cdims[d] == 0) return false;
    l->chunk[d] = cdims[d];
  }
  if (!checked_product(l->chunk, l->rank, 1, &l->chunk_elems) ||
      !checked_product(l->chunk, l->rank, l->src_size, &l->chunk_bytes) ||
      l->chunk_bytes > kMaxChunkBytes)
    return false;
  const int nfilters = H5Pget_nfilters(dcpl);
  // A chunk's filter mask has 32 bits, one per filter, so a longer pipeline could not be described
  // by it.
  if (nfilters < 1 || nfilters > 32) return false;
  for (int i = 0; i < nfilters; i++) {
    unsigned flags = 0, cd[8] = {0};
    size_t ncd = 8;
    const H5Z_filter_t id =
        H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &ncd, cd, 0, nullptr, nullptr);
    if (id == H5Z_FILTER_DEFLATE && l->deflate_at < 0) {
      l->deflate_at = i;
    } else if (id == H5Z_FILTER_SHUFFLE && l->shuffle_at < 0 && l->deflate_at < 0) {
      // The byte planes are undone with src_size, so a shuffle made for another element size would
      // scatter bytes wrongly.
      if (ncd < 1 || cd[0] != l->src_size) return false;
      l->shuffle_at = i;
    } else {
      return false;
    }
  }
  return true;
}

// The value of chunks never written, when HDF5 writes one.
void find_fill(hid_t dcpl, hid_t type, Layout *l) {
  // Returning early leaves fill_known false, which does not make find_layout fail.
  H5D_fill_value_t defined = H5D_FILL_VALUE_ERROR;
  H5D_fill_time_t when = H5D_FILL_TIME_ERROR;
  if (H5Pfill_value_defined(dcpl, &defined) < 0 || H5Pget_fill_time(dcpl, &when) < 0 ||
      when == H5D_FILL_TIME_NEVER ||
      (defined != H5D_FILL_VALUE_DEFAULT && defined != H5D_FILL_VALUE_USER_DEFINED))
    return;
  // The zeros stand as they are for HDF5's default fill value; a user-defined one overwrites them
  // in the stored type and byte order.
  std::vector<unsigned char> raw(l->src_size, 0);
  if (defined == H5D_FILL_VALUE_USER_DEFINED && H5Pget_fill_value(dcpl, type, raw.data()) < 0)
    return;
  l->fill.resize(l->dst_size);
  // Converts a single element, using the swapped flag that file_type_of set earlier.
  l->conv.get(false, l->swapped)(raw.data(), 1, 0, 1, l->fill.data());
  l->fill_raw = raw;
  l->fill_known = true;
}

}  // namespace

bool find_layout(int ncid, int varid, nc_type memtype, Layout *layout) {
  nc_type vartype = NC_NAT;
  std::string group;
  if (!inquire_variable(ncid, varid, memtype, layout, &vartype, &group) ||
      !open_dataset(group, layout))
    return false;
  Hid type(H5Dget_type(layout->dset.get()), H5Tclose);
  // This call also sets layout->swapped, so it must come before find_fill.
  if (!type.ok() || file_type_of(type.get(), &layout->swapped) != vartype) return false;
  Hid dcpl(H5Dget_create_plist(layout->dset.get()), H5Pclose);
  if (!dcpl.ok() || !find_chunking(dcpl.get(), layout)) return false;
  find_fill(dcpl.get(), type.get(), layout);
  // A negative descriptor is no failure: read_streamed then fetches stored chunks whole through
  // HDF5.
  layout->fd.reset(duplicate_file_descriptor(layout->file.get()));
  return true;
}

bool set_request(const Layout &layout, const size_t *start, const size_t *count, unsigned char *out,
                 Request *request) {
  for (int d = 0; d < layout.rank; d++) {
    const size_t len = layout.dimlen[d];
    // Subtracting avoids a sum that could wrap: with len 10 and start 8, a count of 3 exceeds the
    // 2 left.
    if (count[d] == 0 || start[d] >= len || count[d] > len - start[d]) return false;
    if (start[d] + count[d] > layout.extent[d]) return false;
    request->start[d] = start[d];
    request->count[d] = count[d];
  }
  // Only the address is kept, so the Layout must outlive the request.
  request->layout = &layout;
  request->out = out;
  return true;
}

}  // namespace bw
