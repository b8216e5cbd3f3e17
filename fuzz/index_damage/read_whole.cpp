// The reading side of the index-damage fuzz (run.sh): reads one variable
// whole through the library's chunk reader, or lists where its chunks lie.
//   bw_read_whole read FILE VAR MODE OUT   MODE: default | one | streamed
//     prints the netCDF status and the number of reads handed to
//     nc_get_vara on stdout, and writes the values (the variable's own type,
//     native byte order) to OUT when the status is 0
//   bw_read_whole chunks FILE VAR
//     prints "ADDRESS SIZE" of every stored chunk of a sound file (of its
//     data, for a contiguous variable)
#include <hdf5.h>
#include <netcdf.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chunk_reader.h"

namespace {

int read_whole(const char *path, const char *var, const std::string &mode, const char *out) {
  int ncid = -1, varid = -1, ndims = 0, dimids[NC_MAX_VAR_DIMS];
  nc_type type = NC_NAT;
  int st = nc_open(path, NC_NOWRITE, &ncid);
  if (st == NC_NOERR) st = nc_inq_varid(ncid, var, &varid);
  if (st == NC_NOERR) st = nc_inq_var(ncid, varid, nullptr, &type, &ndims, dimids, nullptr);
  size_t start[NC_MAX_VAR_DIMS] = {0}, count[NC_MAX_VAR_DIMS], n = 1;
  for (int d = 0; st == NC_NOERR && d < ndims; d++) {
    st = nc_inq_dimlen(ncid, dimids[d], &count[d]);
    n *= count[d];
  }
  std::vector<unsigned char> values;
  bw::ReadStats stats;
  if (st == NC_NOERR) {
    values.resize(n * static_cast<size_t>(nctypelen(type)) + 1);
    bw::ReadOptions opt;
    if (mode == "one") opt.threads = 1;
    if (mode == "streamed") opt.budget = opt.stream_from = 1;
    st = bw::read_hyperslab(ncid, varid, start, count, NC_NAT, values.data(), opt, &stats);
  }
  std::printf("%d %zu\n", st, stats.fallbacks);
  if (st == NC_NOERR) {
    FILE *f = std::fopen(out, "wb");
    if (f == nullptr || std::fwrite(values.data(), 1, values.size() - 1, f) != values.size() - 1)
      return 2;
    std::fclose(f);
  }
  if (ncid >= 0) nc_close(ncid);
  return 0;
}

int list_chunks(const char *path, const char *var) {
  const hid_t file = H5Fopen(path, H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t dset = H5Dopen2(file, (std::string("/") + var).c_str(), H5P_DEFAULT);
  const hid_t space = H5Dget_space(dset);
  if (file < 0 || dset < 0) return 1;
  const haddr_t at = H5Dget_offset(dset);
  if (at != HADDR_UNDEF) {  // contiguous
    std::printf("%llu %llu\n", static_cast<unsigned long long>(at),
                static_cast<unsigned long long>(H5Dget_storage_size(dset)));
    return 0;
  }
  hsize_t n = 0;
  if (H5Dget_num_chunks(dset, space, &n) < 0) return 1;
  for (hsize_t i = 0; i < n; i++) {
    hsize_t offset[H5S_MAX_RANK], size = 0;
    unsigned mask = 0;
    haddr_t addr = 0;
    if (H5Dget_chunk_info(dset, space, i, offset, &mask, &addr, &size) < 0) return 1;
    std::printf("%llu %llu\n", static_cast<unsigned long long>(addr),
                static_cast<unsigned long long>(size));
  }
  H5Sclose(space);
  H5Dclose(dset);
  H5Fclose(file);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 6 && std::strcmp(argv[1], "read") == 0)
    return read_whole(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 4 && std::strcmp(argv[1], "chunks") == 0) return list_chunks(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s read FILE VAR default|one|streamed OUT | chunks FILE VAR\n",
               argv[0]);
  return 2;
}
