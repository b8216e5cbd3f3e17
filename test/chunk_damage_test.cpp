// The chunk reader on damaged files: a damaged chunk index gives exactly
// the values netCDF gives (the reader finds chunks by HDF5's own search of
// the index), and a damaged chunk is an error that names the file, the
// variable and the chunk, within the read budget, never netCDF's read of it.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <netcdf.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child.h"
#include "chunk_reader.h"
#include "grid_sample.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

using bwtest::TempDirTest;
using Bytes = std::vector<unsigned char>;

Bytes slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

uint64_t get_le(const Bytes &b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | b[at + static_cast<size_t>(i)];
  return v;
}

void put_le(Bytes *b, size_t at, int n, uint64_t v) {
  for (int i = 0; i < n; i++) (*b)[at + static_cast<size_t>(i)] = (v >> (8 * i)) & 0xff;
}

// A float grid of rows x cols in chunks of chunk_rows x chunk_cols, deflated
// (shuffled too when asked), cell (r, c) holding r * 1000 + c; and a
// contiguous variable "pad" of noise, room for crafted streams.
void make_grid(const std::string &path, size_t rows, size_t cols, size_t chunk_rows,
               size_t chunk_cols, bool shuffle) {
  int ncid = bwtest::CreateNc4(path), dims[2], varid, pad_dim, pad;
  NC_OK(nc_def_dim(ncid, "lat", rows, &dims[0]));
  NC_OK(nc_def_dim(ncid, "lon", cols, &dims[1]));
  NC_OK(nc_def_dim(ncid, "n", size_t{1} << 21, &pad_dim));
  NC_OK(nc_def_var(ncid, "sst", NC_FLOAT, 2, dims, &varid));
  const size_t chunks[2] = {chunk_rows, chunk_cols};
  NC_OK(nc_def_var_chunking(ncid, varid, NC_CHUNKED, chunks));
  NC_OK(nc_def_var_deflate(ncid, varid, shuffle ? 1 : 0, 1, 4));
  NC_OK(nc_def_var(ncid, "pad", NC_UINT, 1, &pad_dim, &pad));
  NC_OK(nc_def_var_chunking(ncid, pad, NC_CONTIGUOUS, nullptr));
  NC_OK(nc_enddef(ncid));
  std::vector<float> v(rows * cols);
  for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<float>(i / cols * 1000 + i % cols);
  NC_OK(nc_put_var_float(ncid, varid, v.data()));
  std::vector<unsigned> noise(size_t{1} << 21);
  uint32_t x = 12345;
  for (unsigned &n : noise) n = x = x * 1664525u + 1013904223u;
  NC_OK(nc_put_var_uint(ncid, pad, noise.data()));
  NC_OK(nc_close(ncid));
}

struct Stored {
  haddr_t addr = HADDR_UNDEF;
  hsize_t size = 0;
};

// Where the sound file stores the chunk at origin, and where "pad" lies.
Stored stored_chunk(const std::string &path, const hsize_t *origin) {
  Stored s;
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t dset = H5Dopen2(file, "/sst", H5P_DEFAULT);
  unsigned mask = 0;
  H5Dget_chunk_info_by_coord(dset, origin, &mask, &s.addr, &s.size);
  H5Dclose(dset);
  H5Fclose(file);
  return s;
}

haddr_t pad_address(const std::string &path) {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t dset = H5Dopen2(file, "/pad", H5P_DEFAULT);
  const haddr_t at = H5Dget_offset(dset);
  H5Dclose(dset);
  H5Fclose(file);
  return at;
}

// The file offset of the version-1 B-tree leaf key (chunk size, filter mask,
// then one 8-byte offset per dimension and one for the element) that
// precedes the child pointer addr; 0 when there is none.
size_t leaf_key_of(const Bytes &f, haddr_t addr, int ndims) {
  const size_t key = 8 + 8 * (static_cast<size_t>(ndims) + 1);
  for (size_t at = 0; at + 24 <= f.size(); at++) {
    if (std::memcmp(&f[at], "TREE", 4) != 0 || f[at + 4] != 1 || f[at + 5] != 0) continue;
    const size_t entries = get_le(f, at + 6, 2);
    for (size_t i = 0; i < entries; i++) {
      const size_t k = at + 24 + i * (key + 8);
      if (k + key + 8 <= f.size() && get_le(f, k + key, 8) == addr) return k;
    }
  }
  return 0;
}

// A zlib stream of n zero bytes.
Bytes zeros_stream(size_t n) {
  z_stream z{};
  deflateInit(&z, 9);
  Bytes out, in(size_t{1} << 20, 0), piece(size_t{1} << 16);
  for (size_t fed = 0; fed <= n;) {
    const size_t m = std::min(in.size(), n - fed);
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(m);
    fed += m;
    const int flush = fed == n ? Z_FINISH : Z_NO_FLUSH;
    int res;
    do {
      z.next_out = piece.data();
      z.avail_out = static_cast<uInt>(piece.size());
      res = deflate(&z, flush);
      out.insert(out.end(), piece.data(), piece.data() + (piece.size() - z.avail_out));
    } while (z.avail_out == 0);
    if (res == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

struct Variant {
  const char *name;
  bw::ReadOptions options;
};

std::vector<Variant> variants() {
  bw::ReadOptions one, four, streamed;
  one.threads = 1;
  four.threads = 4;
  streamed.budget = 1;
  streamed.stream_from = 1;
  return {{"one thread", one}, {"four threads", four}, {"streamed", streamed}};
}

// Reads the whole of sst and each block of block_rows x block_cols through
// netCDF and the reader, which must give the same status and values.
void expect_as_netcdf(const std::string &path, size_t rows, size_t cols, size_t block_rows,
                      size_t block_cols) {
  int ncid = bwtest::OpenNc(path), varid;
  NC_OK(nc_inq_varid(ncid, "sst", &varid));
  std::vector<std::pair<std::vector<size_t>, std::vector<size_t>>> blocks = {
      {{0, 0}, {rows, cols}}};
  for (size_t r = 0; r < rows; r += block_rows)
    for (size_t c = 0; c < cols; c += block_cols)
      blocks.push_back({{r, c}, {block_rows, block_cols}});
  for (const Variant &v : variants()) {
    SCOPED_TRACE(v.name);
    for (const auto &b : blocks) {
      SCOPED_TRACE("block at " + std::to_string(b.first[0]) + ", " + std::to_string(b.first[1]));
      const size_t n = b.second[0] * b.second[1];
      std::vector<float> want(n, 1.5f), got(n, 2.5f);
      const int want_status =
          nc_get_vara_float(ncid, varid, b.first.data(), b.second.data(), want.data());
      EXPECT_EQ(want_status, bw::read_hyperslab(ncid, varid, b.first.data(), b.second.data(),
                                                NC_FLOAT, got.data(), v.options, nullptr));
      if (want_status == NC_NOERR) {
        ASSERT_EQ(0, std::memcmp(want.data(), got.data(), n * sizeof(float)));
      }
    }
  }
  NC_OK(nc_close(ncid));
}

class ChunkDamageTest : public TempDirTest {};

// A key of the chunk index claiming another chunk's place: chunk (0, 0) of
// 45 x 90 chunks says it is (0, 90); and, in one-row chunks, one flipped
// bit makes row 44's key claim row 45. A reader that matched keys would
// serve chunk (0, 0)'s values for (0, 90), and row 44's for row 45.
TEST_F(ChunkDamageTest, DamagedIndexKeysGiveNetcdfsValues) {
  struct Case {
    const char *name;
    size_t chunk_rows, chunk_cols;
    hsize_t victim[2];
    int dim;
    uint64_t claim;  // what the victim's key says for dimension dim
  } cases[] = {{"45 x 90 chunks", 45, 90, {0, 0}, 1, 90},
               {"one-row chunks", 1, 360, {44, 0}, 0, 45}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.file("index.nc");
    make_grid(path, 180, 360, c.chunk_rows, c.chunk_cols, false);
    Bytes f = slurp(path);
    const size_t key = leaf_key_of(f, stored_chunk(path, c.victim).addr, 2);
    ASSERT_NE(0u, key);
    put_le(&f, key + 8 + 8 * static_cast<size_t>(c.dim), 8, c.claim);
    spit(path, f);
    expect_as_netcdf(path, 180, 360, c.chunk_rows, c.chunk_cols);
  }
}

// Damaged chunks of a 180 x 360 float grid in 45 x 90 chunks: each read
// fails with NC_EHDFERR and names the chunk, streamed or whole; the stream
// of 1 GiB of zeros costs no more than the budget.
TEST_F(ChunkDamageTest, DamagedChunksFailAndSayWhich) {
  const size_t chunk_bytes = 45 * 90 * 4;
  const Bytes short_stream = zeros_stream(8000), huge_stream = zeros_stream(size_t{1} << 30);
  struct Case {
    const char *name;
    bool shuffle;
    const Bytes *stream;  // written at the chunk's place, or pad's when moved
    bool moved;
    uint64_t size;  // the key's new size (0: unchanged)
    uint64_t mask;  // the key's new filter mask
    std::string why;
  } cases[] = {
      {"inflates short", false, &short_stream, false, 0, 0,
       "inflates to 8000 bytes, not " + std::to_string(chunk_bytes)},
      {"deflate masked off", true, nullptr, false, 0, 2, ""},
      {"1 GiB of zeros", false, &huge_stream, true, huge_stream.size(), 0,
       "stores " + std::to_string(huge_stream.size()) + " bytes, more than a chunk of " +
           std::to_string(chunk_bytes) + " bytes can take"},
      {"1 GiB of zeros, a chunk's size", false, &huge_stream, true, 16000, 0,
       "inflates to more than the " + std::to_string(chunk_bytes) + " bytes of a chunk"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.file("chunk.nc");
    make_grid(path, 180, 360, 45, 90, c.shuffle);
    const hsize_t origin[2] = {45, 90};
    const Stored at = stored_chunk(path, origin);
    Bytes f = slurp(path);
    const size_t key = leaf_key_of(f, at.addr, 2);
    ASSERT_NE(0u, key);
    const haddr_t to = c.moved ? pad_address(path) : at.addr;
    if (c.stream != nullptr) std::copy(c.stream->begin(), c.stream->end(), f.begin() + to);
    if (c.moved) put_le(&f, key + 8 + 8 * 3, 8, to);
    if (c.size != 0) put_le(&f, key, 4, c.size);
    put_le(&f, key + 4, 4, c.mask);
    spit(path, f);
    const std::string why = c.why.empty() ? "stores " + std::to_string(at.size) +
                                                " bytes not deflated, not the " +
                                                std::to_string(chunk_bytes) + " of a chunk"
                                          : c.why;
    for (const Variant &v : variants()) {
      SCOPED_TRACE(v.name);
      const bwtest::ChildResult child = bwtest::RunInChild([&] {
        int ncid = -1, varid = -1;
        nc_open(path.c_str(), NC_NOWRITE, &ncid);
        nc_inq_varid(ncid, "sst", &varid);
        const size_t start[2] = {0, 0}, count[2] = {180, 360};
        std::vector<float> got(180 * 360);
        rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        const int st =
            bw::read_hyperslab(ncid, varid, start, count, NC_FLOAT, got.data(), v.options, nullptr);
        getrusage(RUSAGE_SELF, &after);
        std::printf("%d\n%s\n%ld\n", st, bw::last_read_error().c_str(),
                    (after.ru_maxrss - before.ru_maxrss) / 1024);
        nc_close(ncid);
      });
      ASSERT_TRUE(child.exited) << child.err;
      const size_t a = child.out.find('\n'), b = child.out.find('\n', a + 1);
      ASSERT_NE(std::string::npos, b) << child.out;
      EXPECT_EQ(std::to_string(NC_EHDFERR), child.out.substr(0, a));
      EXPECT_EQ(path + ": variable sst, chunk at (45, 90): " + why,
                child.out.substr(a + 1, b - a - 1));
      EXPECT_LT(std::stol(child.out.substr(b + 1)), 64) << "MiB more at the peak";
    }
  }
}

}  // namespace

// The sampling path's answer to a damaged chunk is a code whose message
// names the file, the variable and the chunk; cells of sound chunks still
// answer.
TEST_F(ChunkDamageTest, SamplingNamesTheDamagedChunk) {
  const std::string path = tmp.file("grid.nc");
  make_grid(path, 180, 360, 45, 90, false);
  {
    int ncid = bwtest::OpenNc(path, true);
    NC_OK(nc_redef(ncid));
    const double geometry[4] = {-89.5, 89.5, 0.5, 359.5};
    const char *names[4] = {"lower_lat", "upper_lat", "left_lon", "right_lon"};
    for (int k = 0; k < 4; k++)
      NC_OK(nc_put_att_double(ncid, NC_GLOBAL, names[k], NC_DOUBLE, 1, &geometry[k]));
    NC_OK(nc_close(ncid));
  }
  const hsize_t origin[2] = {45, 90};
  const Stored at = stored_chunk(path, origin);
  Bytes f = slurp(path);
  const Bytes short_stream = zeros_stream(8000);
  std::copy(short_stream.begin(), short_stream.end(), f.begin() + at.addr);
  spit(path, f);
  const char *names[] = {"sst", nullptr};
  bw_grid_options o{};
  o.varnames = names;
  bw_grid *g = nullptr;
  ASSERT_EQ(0, bw_grid_open(path.c_str(), &o, &g));
  double lat = -39.5, lon = 100.5, v = 0;  // row 50, column 100: the damaged chunk
  EXPECT_EQ(BW_ENETCDF, bw_grid_sample(g, BW_NEAREST, 1, &lat, &lon, &v, nullptr));
  const std::string m = bw_grid_last_error(g);
  EXPECT_NE(std::string::npos, m.find(path)) << m;
  EXPECT_NE(std::string::npos, m.find("variable sst, chunk at (45, 90)")) << m;
  EXPECT_NE(std::string::npos, m.find("inflates to 8000 bytes")) << m;
  lat = 80.5;  // row 170: a sound chunk
  lon = 10.5;
  EXPECT_EQ(0, bw_grid_sample(g, BW_NEAREST, 1, &lat, &lon, &v, nullptr)) << bw_grid_last_error(g);
  EXPECT_EQ(170 * 1000 + 10, v);
  bw_grid_close(g);
  // Positions all over the grid at a budget far below it: tiles read
  // several at a time on the worker threads give the same failure.
  o.budget = 256 << 10;
  ASSERT_EQ(0, bw_grid_open(path.c_str(), &o, &g));
  std::vector<double> la, lo, out(180 * 36);
  for (size_t r = 0; r < 180; r++)
    for (size_t c = 0; c < 36; c++) {
      la.push_back(-89.5 + static_cast<double>(r));
      lo.push_back(0.5 + 10.0 * static_cast<double>(c));
    }
  EXPECT_EQ(BW_ENETCDF,
            bw_grid_sample(g, BW_BILINEAR, la.size(), la.data(), lo.data(), out.data(), nullptr));
  const std::string many = bw_grid_last_error(g);
  EXPECT_NE(std::string::npos, many.find("variable sst, chunk at (45, 90)")) << many;
  EXPECT_EQ(0, bw_grid_sample(g, BW_NEAREST, 1, &lat, &lon, &v, nullptr)) << bw_grid_last_error(g);
  EXPECT_EQ(170 * 1000 + 10, v);
  bw_grid_close(g);
}
