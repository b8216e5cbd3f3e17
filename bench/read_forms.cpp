// One whole-variable read of a 2-D float variable stored shuffled and
// deflated in chunks larger than the read budget, in one of four forms, for
// bw_timeit's time and peak memory of the whole process (read_rows.sh):
//   reader     the chunk reader: stored bytes read in pieces from the file,
//              inflated by ISA-L straight into the block
//   hdf5-isal  each chunk's stored bytes read whole by H5Dread_chunk, then
//              inflated by ISA-L straight into the block
//   hdf5-zlib  the same with zlib's streaming inflate (the simplest form)
//   netcdf     nc_get_vara_float
// Prints the sum of the values, the same for every form.
//   bw_read_forms FORM GRID VAR
#include <hdf5.h>
#include <isa-l/igzip_lib.h>
#include <netcdf.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chunk_reader.h"
#include "convert.h"

namespace {

constexpr size_t kPiece = size_t{256} * 1024;

// Puts inflated bytes [pos, pos + len) of the chunk at (r0, c0) of cr x cc
// floats, shuffled, into the block of cols columns.
void scatter(const unsigned char *bytes, size_t pos, size_t len, size_t r0, size_t c0, size_t cr,
             size_t cc, size_t cols, float *block) {
  const size_t total = cr * cc;
  unsigned char *out = reinterpret_cast<unsigned char *>(block);
  while (len > 0) {
    const size_t b = pos / total, k = pos % total, r = k / cc, c = k % cc;
    const size_t run = std::min(len, cc - c);
    bw::scatter_plane(bytes, run, out + 4 * ((r0 + r) * cols + c0 + c), 4, b);
    bytes += run;
    pos += run;
    len -= run;
  }
}

// Inflates stored into the chunk's place in the block, a piece at a time.
bool inflate_isal(const std::vector<unsigned char> &stored, size_t r0, size_t c0, size_t cr,
                  size_t cc, size_t cols, float *block) {
  std::unique_ptr<inflate_state> z(new inflate_state);
  isal_inflate_init(z.get());
  z->crc_flag = ISAL_ZLIB;
  z->next_in = const_cast<unsigned char *>(stored.data());
  z->avail_in = static_cast<uint32_t>(stored.size());
  std::vector<unsigned char> piece(kPiece);
  size_t pos = 0;
  while (z->block_state != ISAL_BLOCK_FINISH) {
    z->next_out = piece.data();
    z->avail_out = static_cast<uint32_t>(piece.size());
    if (isal_inflate(z.get()) != ISAL_DECOMP_OK) return false;
    const size_t got = piece.size() - z->avail_out;
    if (got == 0 && z->block_state != ISAL_BLOCK_FINISH) return false;
    scatter(piece.data(), pos, got, r0, c0, cr, cc, cols, block);
    pos += got;
  }
  return pos == 4 * cr * cc;
}

bool inflate_zlib(const std::vector<unsigned char> &stored, size_t r0, size_t c0, size_t cr,
                  size_t cc, size_t cols, float *block) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<unsigned char *>(stored.data());
  z.avail_in = static_cast<uInt>(stored.size());
  std::vector<unsigned char> piece(kPiece);
  size_t pos = 0;
  int res = Z_OK;
  while (res == Z_OK) {
    z.next_out = piece.data();
    z.avail_out = static_cast<uInt>(piece.size());
    res = inflate(&z, Z_NO_FLUSH);
    const size_t got = piece.size() - z.avail_out;
    scatter(piece.data(), pos, got, r0, c0, cr, cc, cols, block);
    pos += got;
  }
  inflateEnd(&z);
  return res == Z_STREAM_END && pos == 4 * cr * cc;
}

// Every chunk through H5Dread_chunk, then inflated; chunks must tile the
// grid exactly.
bool read_by_chunks(const char *path, const char *var, bool isal, size_t rows, size_t cols,
                    float *block) {
  const hid_t file = H5Fopen(path, H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t dset = H5Dopen2(file, (std::string("/") + var).c_str(), H5P_DEFAULT);
  const hid_t dcpl = H5Dget_create_plist(dset);
  hsize_t chunk[2];
  if (H5Pget_chunk(dcpl, 2, chunk) != 2 || rows % chunk[0] || cols % chunk[1]) return false;
  bool ok = true;
  std::vector<unsigned char> stored;
  for (size_t r0 = 0; ok && r0 < rows; r0 += chunk[0])
    for (size_t c0 = 0; ok && c0 < cols; c0 += chunk[1]) {
      const hsize_t at[2] = {r0, c0};
      hsize_t size = 0;
      uint32_t mask = 0;
      ok = H5Dget_chunk_storage_size(dset, at, &size) >= 0;
      stored.resize(size);
      ok = ok && H5Dread_chunk(dset, H5P_DEFAULT, at, &mask, stored.data()) >= 0 &&
           (isal ? inflate_isal : inflate_zlib)(stored, r0, c0, chunk[0], chunk[1], cols, block);
      std::vector<unsigned char>().swap(stored);
    }
  H5Pclose(dcpl);
  H5Dclose(dset);
  H5Fclose(file);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s reader|hdf5-isal|hdf5-zlib|netcdf GRID VAR\n", argv[0]);
    return 2;
  }
  const std::string form = argv[1];
  int ncid, varid, dims[2];
  size_t count[2];
  if (nc_open(argv[2], NC_NOWRITE, &ncid) != NC_NOERR || nc_inq_varid(ncid, argv[3], &varid) ||
      nc_inq_vardimid(ncid, varid, dims) || nc_inq_dimlen(ncid, dims[0], &count[0]) ||
      nc_inq_dimlen(ncid, dims[1], &count[1]))
    return 1;
  const size_t start[2] = {0, 0};
  std::vector<float> block(count[0] * count[1]);
  bool ok;
  if (form == "reader")
    ok = bw::read_hyperslab(ncid, varid, start, count, NC_FLOAT, block.data()) == NC_NOERR;
  else if (form == "netcdf")
    ok = nc_get_vara_float(ncid, varid, start, count, block.data()) == NC_NOERR;
  else
    ok = read_by_chunks(argv[2], argv[3], form == "hdf5-isal", count[0], count[1], block.data());
  double sum = 0;
  for (float v : block) sum += v == v ? v : 0;
  std::printf("%.17g\n", sum);
  nc_close(ncid);
  return ok ? 0 : 1;
}
