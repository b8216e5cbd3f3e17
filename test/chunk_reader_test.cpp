// The chunk reader against netCDF's own reads: for every storage form and
// thread count, each block must be bit for bit what nc_get_vara gives, and
// storage the reader does not undo must go to netCDF.
#include "chunk_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <netcdf.h>
#include <netcdf_filter.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "convert.h"
#include "nc_gridutils.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

using bwtest::TempDirTest;

// One variable's storage. Rows and columns need not be multiples of the
// chunk; rows_written < rows leaves the chunks below never written.
struct Storage {
  const char *name;
  nc_type type;
  size_t rows, cols, chunk_rows, chunk_cols;
  int deflate;  // 0: no deflate
  bool shuffle;
  int endian;  // NC_ENDIAN_NATIVE, _LITTLE or _BIG
  size_t rows_written;
  bool own_fill;  // a _FillValue attribute, else netCDF's default fill
};

const Storage kStorages[] = {
    {"float deflate 1", NC_FLOAT, 100, 130, 40, 50, 1, false, NC_ENDIAN_NATIVE, 100, false},
    {"float deflate 9 shuffle", NC_FLOAT, 100, 130, 40, 50, 9, true, NC_ENDIAN_NATIVE, 100, true},
    {"double deflate 1 shuffle", NC_DOUBLE, 61, 77, 16, 32, 1, true, NC_ENDIAN_NATIVE, 61, false},
    {"double deflate 9", NC_DOUBLE, 61, 77, 16, 32, 9, false, NC_ENDIAN_NATIVE, 61, true},
    {"short deflate 9 shuffle", NC_SHORT, 90, 91, 30, 13, 9, true, NC_ENDIAN_NATIVE, 90, true},
    {"short deflate 1", NC_SHORT, 90, 91, 30, 13, 1, false, NC_ENDIAN_NATIVE, 90, false},
    {"int deflate 1 shuffle", NC_INT, 33, 250, 8, 64, 1, true, NC_ENDIAN_NATIVE, 33, false},
    {"int deflate 9", NC_INT, 33, 250, 8, 64, 9, false, NC_ENDIAN_NATIVE, 33, true},
    {"float big-endian shuffle", NC_FLOAT, 50, 70, 20, 20, 5, true, NC_ENDIAN_BIG, 50, false},
    {"short big-endian", NC_SHORT, 50, 70, 20, 20, 5, false, NC_ENDIAN_BIG, 50, true},
    {"float chunked, no filter", NC_FLOAT, 45, 45, 10, 20, 0, false, NC_ENDIAN_NATIVE, 45, false},
    {"int shuffle only", NC_INT, 45, 45, 10, 20, 0, true, NC_ENDIAN_NATIVE, 45, false},
    {"float holes, own fill", NC_FLOAT, 100, 130, 40, 50, 1, true, NC_ENDIAN_NATIVE, 35, true},
    {"short holes, default fill", NC_SHORT, 100, 130, 40, 50, 9, true, NC_ENDIAN_NATIVE, 35, false},
    {"double holes, own fill", NC_DOUBLE, 64, 64, 32, 32, 9, false, NC_ENDIAN_NATIVE, 31, true},
    {"short, rows of wide chunks", NC_SHORT, 12, 2600, 5, 1300, 1, true, NC_ENDIAN_NATIVE, 12,
     false},
    {"float, rows of wide chunks", NC_FLOAT, 12, 2600, 5, 1300, 1, true, NC_ENDIAN_BIG, 12, true},
    {"one chunk holds the grid", NC_FLOAT, 7, 9, 7, 9, 4, true, NC_ENDIAN_NATIVE, 7, false},
    // Chunks of megabytes: streamed, their bytes arrive in pieces that end
    // inside an element or inside a byte plane.
    {"double, megabyte chunks", NC_DOUBLE, 610, 601, 600, 300, 1, false, NC_ENDIAN_NATIVE, 610,
     false},
    {"short, megabyte chunk shuffled", NC_SHORT, 900, 1000, 900, 1000, 1, true, NC_ENDIAN_BIG, 900,
     true},
};

// Values that exercise every byte: signs, extremes, NaN and negative zero.
double pattern(nc_type type, size_t i) {
  const double wave = std::sin(0.37 * static_cast<double>(i)) * 1000.0;
  switch (type) {
    case NC_FLOAT:
    case NC_DOUBLE:
      if (i % 97 == 5) return std::numeric_limits<double>::quiet_NaN();
      if (i % 89 == 3) return -0.0;
      if (i % 83 == 7) return type == NC_FLOAT ? 3.0e38 : 1.0e300;
      return wave + static_cast<double>(i) * 1e-3;
    case NC_SHORT:
      return static_cast<double>(static_cast<int>(i * 37 % 65536) - 32768);
    default:
      return static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(i) * 2654435761u));
  }
}

void fill_values(nc_type type, size_t n, std::vector<unsigned char> *bytes) {
  const size_t size = static_cast<size_t>(nctypelen(type));
  bytes->assign(n * size, 0);
  for (size_t i = 0; i < n; i++) {
    const double v = pattern(type, i);
    unsigned char *at = bytes->data() + i * size;
    if (type == NC_FLOAT) {
      const float f = static_cast<float>(v);
      std::memcpy(at, &f, size);
    } else if (type == NC_DOUBLE) {
      std::memcpy(at, &v, size);
    } else if (type == NC_SHORT) {
      const short s = static_cast<short>(v);
      std::memcpy(at, &s, size);
    } else {
      const int k = static_cast<int>(v);
      std::memcpy(at, &k, size);
    }
  }
}

void write_storage(const std::string &path, const Storage &s) {
  int ncid = bwtest::CreateNc4(path), dims[2], varid;
  NC_OK(nc_def_dim(ncid, "y", s.rows, &dims[0]));
  NC_OK(nc_def_dim(ncid, "x", s.cols, &dims[1]));
  NC_OK(nc_def_var(ncid, "v", s.type, 2, dims, &varid));
  const size_t chunks[2] = {s.chunk_rows, s.chunk_cols};
  NC_OK(nc_def_var_chunking(ncid, varid, NC_CHUNKED, chunks));
  if (s.deflate > 0 || s.shuffle) {
    NC_OK(nc_def_var_deflate(ncid, varid, s.shuffle ? 1 : 0, s.deflate > 0, s.deflate));
  }
  NC_OK(nc_def_var_endian(ncid, varid, s.endian));
  if (s.own_fill) {
    std::vector<unsigned char> fill;
    fill_values(s.type, 6, &fill);  // element 5 is NaN for the real types
    NC_OK(nc_put_att(ncid, varid, "_FillValue", s.type, 1,
                     fill.data() + 5 * static_cast<size_t>(nctypelen(s.type))));
  }
  NC_OK(nc_enddef(ncid));
  std::vector<unsigned char> data;
  fill_values(s.type, s.rows_written * s.cols, &data);
  const size_t start[2] = {0, 0}, count[2] = {s.rows_written, s.cols};
  NC_OK(nc_put_vara(ncid, varid, start, count, data.data()));
  NC_OK(nc_close(ncid));
}

struct Block {
  size_t start[2], count[2];
};

// Every chunk on its own, the whole variable, single cells at the corners,
// and windows at random across chunk edges.
std::vector<Block> blocks_of(size_t rows, size_t cols, size_t cr, size_t cc) {
  std::vector<Block> out;
  for (size_t r = 0; r < rows; r += cr)
    for (size_t c = 0; c < cols; c += cc)
      out.push_back({{r, c}, {std::min(cr, rows - r), std::min(cc, cols - c)}});
  out.push_back({{0, 0}, {rows, cols}});
  out.push_back({{0, 0}, {1, 1}});
  out.push_back({{rows - 1, cols - 1}, {1, 1}});
  std::mt19937 rng(7);
  for (int k = 0; k < 12; k++) {
    Block b;
    for (int d = 0; d < 2; d++) {
      const size_t n = d == 0 ? rows : cols;
      b.start[d] = rng() % n;
      b.count[d] = 1 + rng() % (n - b.start[d]);
    }
    out.push_back(b);
  }
  return out;
}

// The memory types each stored type is read as: its own, double, and the
// widenings netCDF makes without loss.
std::vector<nc_type> mem_types_for(nc_type type) {
  switch (type) {
    case NC_SHORT:
      return {NC_SHORT, NC_DOUBLE, NC_FLOAT, NC_INT, NC_INT64};
    case NC_INT:
      return {NC_INT, NC_DOUBLE, NC_INT64};
    case NC_FLOAT:
      return {NC_FLOAT, NC_DOUBLE};
    default:
      return {type};
  }
}

int nc_read(int ncid, int varid, const size_t *start, const size_t *count, nc_type mem, void *out) {
  switch (mem) {
    case NC_SHORT:
      return nc_get_vara_short(ncid, varid, start, count, static_cast<short *>(out));
    case NC_INT:
      return nc_get_vara_int(ncid, varid, start, count, static_cast<int *>(out));
    case NC_INT64:
      return nc_get_vara_longlong(ncid, varid, start, count, static_cast<long long *>(out));
    case NC_FLOAT:
      return nc_get_vara_float(ncid, varid, start, count, static_cast<float *>(out));
    case NC_DOUBLE:
      return nc_get_vara_double(ncid, varid, start, count, static_cast<double *>(out));
    default:
      return nc_get_vara(ncid, varid, start, count, out);
  }
}

// Reads every block in every memory type with the reader and with netCDF;
// returns what the reader did.
bw::ReadStats compare_blocks(int ncid, int varid, const std::vector<Block> &blocks,
                             const std::vector<nc_type> &mems, const bw::ReadOptions &opt) {
  bw::ReadStats stats;
  for (nc_type mem : mems) {
    const size_t size = static_cast<size_t>(nctypelen(mem));
    for (const Block &b : blocks) {
      SCOPED_TRACE("memory type " + std::to_string(mem) + " block " + std::to_string(b.start[0]) +
                   "," + std::to_string(b.start[1]) + " + " + std::to_string(b.count[0]) + "x" +
                   std::to_string(b.count[1]));
      const size_t n = b.count[0] * b.count[1];
      // Different junk in the two buffers: nothing may be left unwritten.
      std::vector<unsigned char> want(n * size, 0xA5), got(n * size, 0x5A);
      EXPECT_EQ(NC_NOERR, nc_read(ncid, varid, b.start, b.count, mem, want.data()));
      EXPECT_EQ(NC_NOERR,
                bw::read_hyperslab(ncid, varid, b.start, b.count, mem, got.data(), opt, &stats));
      if (std::memcmp(want.data(), got.data(), want.size()) != 0) {
        ADD_FAILURE() << "values differ from nc_get_vara";
        return stats;
      }
    }
  }
  return stats;
}

const int kThreadCounts[] = {1, 2, 8};

class ChunkReaderTest : public TempDirTest {};

// The SSE2 kernels of the byte planes against their scalar twins: every
// element size, runs that start and end inside a group of 16, and bytes of
// the destination that must stay as they were.
TEST(ChunkReaderKernels, MatchTheirScalarTwins) {
  std::mt19937 rng(5);
  for (size_t size : {1u, 2u, 4u, 8u}) {
    for (size_t total : {1u, 15u, 16u, 17u, 100u, 1031u}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", total " + std::to_string(total));
      std::vector<unsigned char> chunk(total * size);
      for (auto &b : chunk) b = static_cast<unsigned char>(rng());
      for (size_t k : {size_t{0}, size_t{1}, total / 3}) {
        const size_t n = total - k;
        std::vector<unsigned char> fast(n * size, 7), slow(n * size, 7);
        bw::unshuffle_run(chunk.data(), total, k, n, size, fast.data());
        bw::unshuffle_run_scalar(chunk.data(), total, k, n, size, slow.data());
        EXPECT_EQ(slow, fast);
        for (size_t b = 0; b < size; b++) {
          std::vector<unsigned char> to_fast(n * size), to_slow;
          for (auto &x : to_fast) x = static_cast<unsigned char>(rng());
          to_slow = to_fast;
          bw::scatter_plane(chunk.data() + k, n, to_fast.data(), size, b);
          bw::scatter_plane_scalar(chunk.data() + k, n, to_slow.data(), size, b);
          EXPECT_EQ(to_slow, to_fast);
        }
      }
    }
  }
}

TEST_F(ChunkReaderTest, EveryStorageFormMatchesNetcdfChunkForChunk) {
  for (const Storage &s : kStorages) {
    SCOPED_TRACE(s.name);
    const std::string path = tmp.file("v.nc");
    write_storage(path, s);
    int ncid = bwtest::OpenNc(path), varid;
    NC_OK(nc_inq_varid(ncid, "v", &varid));
    const auto blocks = blocks_of(s.rows, s.cols, s.chunk_rows, s.chunk_cols);
    // Chunks without any filter are netCDF's to read (their index entries
    // may say how much of the chunk HDF5 reads).
    const bool filtered = s.deflate > 0 || s.shuffle;
    for (int threads : kThreadCounts) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      bw::ReadOptions opt;
      opt.threads = threads;
      const bw::ReadStats st = compare_blocks(ncid, varid, blocks, mem_types_for(s.type), opt);
      EXPECT_EQ(filtered, st.fallbacks == 0);
      EXPECT_EQ(filtered, st.chunks_read > 0);
      if (!filtered) continue;
      EXPECT_EQ(0u, st.chunks_streamed);
      EXPECT_EQ(s.rows_written<s.rows, st.chunks_unwritten> 0);
    }
    // A budget below one chunk, and no chunk too small to stream: every
    // chunk is streamed into the block.
    bw::ReadOptions tight;
    tight.threads = 4;
    tight.budget = 1;
    tight.stream_from = 1;
    const bw::ReadStats st = compare_blocks(ncid, varid, blocks, mem_types_for(s.type), tight);
    EXPECT_EQ(filtered, st.fallbacks == 0);
    EXPECT_EQ(st.chunks_read, st.chunks_streamed);
    NC_OK(nc_close(ncid));
  }
}

TEST_F(ChunkReaderTest, TightBudgetAndDefaultsGiveTheSameValues) {
  const Storage &s = kStorages[1];
  const std::string path = tmp.file("v.nc");
  write_storage(path, s);
  int ncid = bwtest::OpenNc(path), varid;
  NC_OK(nc_inq_varid(ncid, "v", &varid));
  const std::vector<Block> whole = {{{0, 0}, {s.rows, s.cols}}};
  for (size_t budget : {size_t{1}, size_t{3} * 40 * 50 * 4 * 2, size_t{0}}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    bw::ReadOptions opt;
    opt.threads = 4;
    opt.budget = budget;
    EXPECT_EQ(0u, compare_blocks(ncid, varid, whole, {NC_FLOAT}, opt).fallbacks);
  }
  // The plain form, with the thread count from the environment.
  std::vector<float> want(s.rows * s.cols), got(s.rows * s.cols);
  const size_t start[2] = {0, 0}, count[2] = {s.rows, s.cols};
  NC_OK(nc_get_vara_float(ncid, varid, start, count, want.data()));
  const bw::ReadStats before = bw::reader_totals();
  NC_OK(bw::read_hyperslab(ncid, varid, start, count, NC_NAT, got.data()));
  EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float)));
  EXPECT_EQ(before.fallbacks, bw::reader_totals().fallbacks);
  EXPECT_EQ(before.chunks_read + 9, bw::reader_totals().chunks_read);
  NC_OK(nc_close(ncid));
}

// A damaged chunk is never read as data nor handed to netCDF: streamed or
// read whole, the read fails with the status netCDF gives for it and names
// the file, the variable and the chunk.
TEST_F(ChunkReaderTest, DamagedChunksFailWithNetcdfsStatus) {
  const Storage s = {"damaged", NC_FLOAT,         600, 600,  600, 600, 1,
                     true,      NC_ENDIAN_NATIVE, 600, false};
  const std::string path = tmp.file("d.nc");
  write_storage(path, s);
  {
    // Bytes in the middle of the stored chunk overwritten.
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    const hid_t dset = H5Dopen2(file, "/v", H5P_DEFAULT);
    ASSERT_GE(dset, 0);
    const hsize_t origin[2] = {0, 0};
    unsigned mask = 0;
    haddr_t addr = 0;
    hsize_t size = 0;
    ASSERT_GE(H5Dget_chunk_info_by_coord(dset, origin, &mask, &addr, &size), 0);
    H5Dclose(dset);
    H5Fclose(file);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::vector<unsigned char> junk(256, 0xA5);
    ASSERT_EQ(static_cast<ssize_t>(junk.size()),
              pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(addr + size / 2)));
    close(fd);
  }
  int ncid = bwtest::OpenNc(path), varid;
  NC_OK(nc_inq_varid(ncid, "v", &varid));
  const size_t start[2] = {0, 0}, count[2] = {600, 600};
  std::vector<float> want(600 * 600), got(600 * 600);
  ASSERT_EQ(NC_EHDFERR, nc_get_vara_float(ncid, varid, start, count, want.data()));
  bw::ReadOptions whole, streamed;
  streamed.budget = 1;
  for (const bw::ReadOptions &opt : {whole, streamed}) {
    SCOPED_TRACE(opt.budget == 1 ? "streamed" : "whole");
    bw::ReadStats st;
    EXPECT_EQ(NC_EHDFERR,
              bw::read_hyperslab(ncid, varid, start, count, NC_FLOAT, got.data(), opt, &st));
    EXPECT_EQ(0u, st.fallbacks);
    EXPECT_EQ(opt.budget == 1 ? 1u : 0u, st.chunks_streamed);
    EXPECT_EQ(path + ": variable v, chunk at (0, 0): its deflate stream is damaged",
              bw::last_read_error());
  }
  // Any other read clears the text.
  const size_t none[2] = {0, 0};
  EXPECT_EQ(NC_NOERR, bw::read_hyperslab(ncid, varid, start, none, NC_FLOAT, got.data()));
  EXPECT_EQ("", bw::last_read_error());
  NC_OK(nc_close(ncid));
}

// Storage and requests the reader leaves to netCDF: the same values and
// the same status, by way of nc_get_vara.
TEST_F(ChunkReaderTest, WhatItDoesNotUndoGoesToNetcdf) {
  const std::string path = tmp.file("f.nc");
  {
    int ncid = bwtest::CreateNc4(path), dims[2], varid;
    NC_OK(nc_def_dim(ncid, "y", 30, &dims[0]));
    NC_OK(nc_def_dim(ncid, "x", 40, &dims[1]));
    const size_t chunks[2] = {16, 16};
    struct Def {
      const char *name;
      nc_type type;
      int storage;
      bool fletcher;
      bool no_fill;
    } defs[] = {{"fletcher", NC_FLOAT, NC_CHUNKED, true, false},
                {"contiguous", NC_FLOAT, NC_CONTIGUOUS, false, false},
                {"compact", NC_SHORT, NC_COMPACT, false, false},
                {"wide", NC_DOUBLE, NC_CHUNKED, false, false},
                {"nofill", NC_FLOAT, NC_CHUNKED, false, true}};
    for (const Def &d : defs) {
      const int nd = d.storage == NC_COMPACT ? 1 : 2;
      NC_OK(nc_def_var(ncid, d.name, d.type, nd, nd == 1 ? &dims[1] : dims, &varid));
      NC_OK(
          nc_def_var_chunking(ncid, varid, d.storage, d.storage == NC_CHUNKED ? chunks : nullptr));
      if (d.storage == NC_CHUNKED) {
        NC_OK(nc_def_var_deflate(ncid, varid, 1, 1, 3));
      }
      if (d.fletcher) {
        NC_OK(nc_def_var_fletcher32(ncid, varid, NC_FLETCHER32));
      }
      if (d.no_fill) {
        NC_OK(nc_def_var_fill(ncid, varid, NC_NOFILL, nullptr));
      }
    }
    NC_OK(nc_enddef(ncid));
    std::vector<double> data(30 * 40);
    for (size_t i = 0; i < data.size(); i++) data[i] = pattern(NC_DOUBLE, i);
    for (const Def &d : defs) {
      NC_OK(nc_inq_varid(ncid, d.name, &varid));
      // The variable without fill gets one chunk written only.
      const size_t start[2] = {0, 0}, count[2] = {d.no_fill ? 16u : 30u, d.no_fill ? 16u : 40u};
      const int st = d.storage == NC_COMPACT
                         ? nc_put_var_double(ncid, varid, data.data())
                         : nc_put_vara_double(ncid, varid, start, count, data.data());
      EXPECT_TRUE(st == NC_NOERR || st == NC_ERANGE) << d.name;
    }
    NC_OK(nc_close(ncid));
  }
  int ncid = bwtest::OpenNc(path), varid;
  struct Case {
    const char *var;
    nc_type mem;
    size_t start[2], count[2];
  } cases[] = {
      {"fletcher", NC_FLOAT, {0, 0}, {30, 40}},
      {"contiguous", NC_DOUBLE, {3, 5}, {20, 30}},
      {"compact", NC_INT, {7, 0}, {20, 0}},
      {"wide", NC_FLOAT, {0, 0}, {30, 40}},    // narrowing: range errors as netCDF's
      {"wide", NC_INT, {0, 0}, {30, 40}},      // to integers: likewise
      {"wide", NC_DOUBLE, {25, 0}, {6, 40}},   // beyond the edge
      {"wide", NC_DOUBLE, {30, 0}, {0, 40}},   // empty, at the edge
      {"wide", NC_DOUBLE, {31, 0}, {1, 1}},    // start outside
      {"nofill", NC_FLOAT, {0, 0}, {30, 40}},  // chunks never written, no fill value
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.var) + " as type " + std::to_string(c.mem));
    NC_OK(nc_inq_varid(ncid, c.var, &varid));
    const bool one_dim = std::string(c.var) == "compact";
    const size_t n = c.count[0] * (one_dim ? 1 : c.count[1]);
    const size_t size = static_cast<size_t>(nctypelen(c.mem));
    std::vector<unsigned char> want(n * size + 8, 0), got(n * size + 8, 0);
    const int want_status = nc_read(ncid, varid, c.start, c.count, c.mem, want.data());
    bw::ReadStats st;
    bw::ReadOptions opt;
    opt.threads = 2;
    EXPECT_EQ(want_status,
              bw::read_hyperslab(ncid, varid, c.start, c.count, c.mem, got.data(), opt, &st));
    EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size()));
    EXPECT_EQ(1u, st.fallbacks);
  }
  NC_OK(nc_close(ncid));

  // A file open for writing is read by netCDF too.
  ncid = bwtest::OpenNc(path, true);
  NC_OK(nc_inq_varid(ncid, "wide", &varid));
  std::vector<double> want(30 * 40), got(30 * 40);
  const size_t start[2] = {0, 0}, count[2] = {30, 40};
  NC_OK(nc_get_vara_double(ncid, varid, start, count, want.data()));
  bw::ReadStats st;
  NC_OK(bw::read_hyperslab(ncid, varid, start, count, NC_DOUBLE, got.data(), {}, &st));
  EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(double)));
  EXPECT_EQ(1u, st.fallbacks);
  NC_OK(nc_close(ncid));
}

// Groups, a variable named like a dimension it does not use, and a third
// dimension that is unlimited and longer than the variable's data.
TEST_F(ChunkReaderTest, GroupsOddNamesAndThreeDimensions) {
  const std::string path = tmp.file("g.nc");
  {
    int ncid = bwtest::CreateNc4(path), grp, dims[3], a, b, c;
    NC_OK(nc_def_grp(ncid, "sub", &grp));
    NC_OK(nc_def_dim(grp, "time", NC_UNLIMITED, &dims[0]));
    NC_OK(nc_def_dim(grp, "y", 21, &dims[1]));
    NC_OK(nc_def_dim(grp, "x", 34, &dims[2]));
    NC_OK(nc_def_var(grp, "cube", NC_FLOAT, 3, dims, &a));
    NC_OK(nc_def_var(grp, "y", NC_INT, 2, &dims[1], &b));    // named like y, not on y alone
    NC_OK(nc_def_var(grp, "brief", NC_FLOAT, 3, dims, &c));  // fewer records than time has
    const size_t c3[3] = {2, 8, 8}, c2[2] = {5, 9};
    NC_OK(nc_def_var_chunking(grp, a, NC_CHUNKED, c3));
    NC_OK(nc_def_var_chunking(grp, b, NC_CHUNKED, c2));
    NC_OK(nc_def_var_chunking(grp, c, NC_CHUNKED, c3));
    NC_OK(nc_def_var_deflate(grp, a, 1, 1, 2));
    NC_OK(nc_def_var_deflate(grp, b, 1, 1, 2));
    NC_OK(nc_def_var_deflate(grp, c, 1, 1, 2));
    NC_OK(nc_enddef(grp));
    std::vector<float> cube(5 * 21 * 34);
    for (size_t i = 0; i < cube.size(); i++) cube[i] = static_cast<float>(pattern(NC_FLOAT, i));
    const size_t s3[3] = {0, 0, 0}, n3[3] = {5, 21, 34}, b3[3] = {2, 21, 34};
    NC_OK(nc_put_vara_float(grp, a, s3, n3, cube.data()));
    NC_OK(nc_put_vara_float(grp, c, s3, b3, cube.data()));
    std::vector<int> y(21 * 34);
    for (size_t i = 0; i < y.size(); i++) y[i] = static_cast<int>(pattern(NC_INT, i));
    NC_OK(nc_put_var_int(grp, b, y.data()));
    NC_OK(nc_close(ncid));
  }
  int ncid = bwtest::OpenNc(path), grp, varid;
  NC_OK(nc_inq_ncid(ncid, "sub", &grp));
  // Threads, and every chunk streamed.
  bw::ReadOptions threaded, streamed;
  threaded.threads = 3;
  streamed.budget = 1;
  streamed.stream_from = 1;
  for (const bw::ReadOptions &opt : {threaded, streamed}) {
    SCOPED_TRACE(opt.budget == 1 ? "streamed" : "threaded");
    NC_OK(nc_inq_varid(grp, "y", &varid));
    bw::ReadStats st =
        compare_blocks(grp, varid, blocks_of(21, 34, 5, 9), {NC_INT, NC_DOUBLE}, opt);
    EXPECT_EQ(0u, st.fallbacks);
    struct Slab {
      const char *var;
      size_t start[3], count[3];
      bool direct;
    } slabs[] = {{"cube", {0, 0, 0}, {5, 21, 34}, true},
                 {"cube", {1, 3, 5}, {3, 15, 20}, true},
                 {"cube", {4, 20, 33}, {1, 1, 1}, true},
                 {"brief", {0, 2, 3}, {2, 10, 30}, true},
                 // Records the variable never had: netCDF's fill values.
                 {"brief", {1, 0, 0}, {4, 21, 34}, false}};
    for (const Slab &s : slabs) {
      SCOPED_TRACE(std::string(s.var) + " from record " + std::to_string(s.start[0]));
      NC_OK(nc_inq_varid(grp, s.var, &varid));
      const size_t n = s.count[0] * s.count[1] * s.count[2];
      std::vector<double> want(n, 1), got(n, 2);
      NC_OK(nc_get_vara_double(grp, varid, s.start, s.count, want.data()));
      st = bw::ReadStats{};
      NC_OK(bw::read_hyperslab(grp, varid, s.start, s.count, NC_DOUBLE, got.data(), opt, &st));
      EXPECT_EQ(0, std::memcmp(want.data(), got.data(), n * sizeof(double)));
      EXPECT_EQ(s.direct ? 0u : 1u, st.fallbacks);
      if (s.direct && opt.budget == 1) {
        EXPECT_EQ(st.chunks_read, st.chunks_streamed);
      }
    }
  }
  NC_OK(nc_close(ncid));
}

// Nothing of the file stays open after a read: it can be made again at
// once, and a new file under a reused id is read afresh.
TEST_F(ChunkReaderTest, ReadsLeaveNothingOpen) {
  const std::string path = tmp.file("v.nc");
  for (const Storage *s : {&kStorages[0], &kStorages[4]}) {
    SCOPED_TRACE(s->name);
    write_storage(path, *s);
    int ncid = bwtest::OpenNc(path), varid;
    NC_OK(nc_inq_varid(ncid, "v", &varid));
    bw::ReadOptions opt;
    opt.threads = 2;
    EXPECT_EQ(0u,
              compare_blocks(ncid, varid, blocks_of(s->rows, s->cols, s->chunk_rows, s->chunk_cols),
                             {NC_DOUBLE}, opt)
                  .fallbacks);
    NC_OK(nc_close(ncid));
  }
}

// Several handles read on several threads at once, each with its own pool
// work; and a forked child (which has none of its parent's workers) reads.
TEST_F(ChunkReaderTest, ConcurrentReadersAndForkedChild) {
  const Storage &s = kStorages[1];
  const std::string path = tmp.file("v.nc");
  write_storage(path, s);
  std::vector<float> want(s.rows * s.cols);
  {
    int ncid = bwtest::OpenNc(path), varid;
    NC_OK(nc_inq_varid(ncid, "v", &varid));
    NC_OK(nc_get_var_float(ncid, varid, want.data()));
    NC_OK(nc_close(ncid));
  }
  // Files are opened and closed on this thread (HDF5 reports errors on
  // threads netCDF did not start on); only the reads run elsewhere.
  auto read_all = [&](int ncid, int threads, std::vector<float> *got) {
    int varid = -1;
    {
      std::lock_guard<std::mutex> lock(bw::nc_mutex());
      nc_inq_varid(ncid, "v", &varid);
    }
    const size_t start[2] = {0, 0}, count[2] = {s.rows, s.cols};
    bw::ReadOptions opt;
    opt.threads = threads;
    int st = NC_NOERR;
    for (int k = 0; k < 5 && st == NC_NOERR; k++)
      st = bw::read_hyperslab(ncid, varid, start, count, NC_FLOAT, got->data(), opt, nullptr);
    return st;
  };
  std::vector<int> ids(4);
  for (int &id : ids) id = bwtest::OpenNc(path);
  std::vector<std::vector<float>> got(4, std::vector<float>(want.size()));
  std::vector<int> status(4, -1);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++)
    readers.emplace_back([&, t] { status[t] = read_all(ids[t], t + 1, &got[t]); });
  for (auto &r : readers) r.join();
  for (int id : ids) NC_OK(nc_close(id));
  for (int t = 0; t < 4; t++) {
    EXPECT_EQ(NC_NOERR, status[t]);
    EXPECT_EQ(0, std::memcmp(want.data(), got[t].data(), want.size() * sizeof(float)));
  }
  const bwtest::ChildResult child = bwtest::RunInChild([&] {
    std::vector<float> mine(want.size());
    int ncid = -1;
    if (nc_open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR) return;
    const int st = read_all(ncid, 4, &mine);
    nc_close(ncid);
    std::printf("%s\n", st == NC_NOERR && std::memcmp(want.data(), mine.data(),
                                                      want.size() * sizeof(float)) == 0
                            ? "same"
                            : "different");
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(0, child.status);
  EXPECT_EQ("same\n", child.out);
  // A child that reads nothing ends through exit (as the fatal paths do)
  // with its parent's workers never started in it.
  const bwtest::ChildResult quiet = bwtest::RunInChild([] { std::exit(3); });
  EXPECT_TRUE(quiet.exited);
  EXPECT_EQ(3, quiet.status) << quiet.err;
}

// Files written by netCDF4-python (HDF5 through its own netCDF-C build
// settings): deflate 1 and 9, with and without shuffle, four types, sizes
// not a multiple of the chunk, chunks never written, one big-endian.
TEST_F(ChunkReaderTest, FilesFromNetcdf4Python) {
  if (bwtest::RunCommand("/usr/bin/python3 -c 'import netCDF4, numpy' 2>/dev/null") != 0)
    GTEST_SKIP() << "netCDF4-python is not installed";
  const std::string path = tmp.file("py.nc");
  const std::string script = bwtest::WriteFile(tmp.file("make.py"), R"(
import sys, numpy as np, netCDF4
ds = netCDF4.Dataset(sys.argv[1], 'w')
ds.createDimension('y', 95)
ds.createDimension('x', 131)
rng = np.random.default_rng(3)
cases = [('f1', 'f4', 1, False, 'native'), ('f9s', 'f4', 9, True, 'native'),
         ('d1s', 'f8', 1, True, 'native'), ('d9', 'f8', 9, False, 'big'),
         ('s9s', 'i2', 9, True, 'native'), ('i1', 'i4', 1, False, 'native'),
         ('holes', 'f4', 5, True, 'native')]
for name, t, level, shuffle, endian in cases:
    v = ds.createVariable(name, t, ('y', 'x'), zlib=True, complevel=level, shuffle=shuffle,
                          chunksizes=(32, 40), endian=endian,
                          fill_value=(-999 if name == 'holes' else None))
    if t.startswith('f'):
        data = rng.normal(0, 100, (95, 131)).astype(t)
        data[::17, ::13] = np.nan
    else:
        info = np.iinfo(t)
        data = rng.integers(info.min, info.max, (95, 131), endpoint=True).astype(t)
    if name == 'holes':
        v[0:30, 0:50] = data[0:30, 0:50]
    else:
        v[:] = data
ds.close()
)");
  ASSERT_EQ(0, bwtest::RunCommand("/usr/bin/python3 " + script + " " + path));
  int ncid = bwtest::OpenNc(path);
  const auto blocks = blocks_of(95, 131, 32, 40);
  struct Var {
    const char *name;
    nc_type type;
  } vars[] = {{"f1", NC_FLOAT},  {"f9s", NC_FLOAT}, {"d1s", NC_DOUBLE}, {"d9", NC_DOUBLE},
              {"s9s", NC_SHORT}, {"i1", NC_INT},    {"holes", NC_FLOAT}};
  for (const Var &v : vars) {
    SCOPED_TRACE(v.name);
    int varid;
    NC_OK(nc_inq_varid(ncid, v.name, &varid));
    for (int threads : kThreadCounts) {
      bw::ReadOptions opt;
      opt.threads = threads;
      const bw::ReadStats st = compare_blocks(ncid, varid, blocks, mem_types_for(v.type), opt);
      EXPECT_EQ(0u, st.fallbacks);
      EXPECT_EQ(std::string(v.name) == "holes", st.chunks_unwritten > 0);
    }
  }
  NC_OK(nc_close(ncid));
}

// The classic batch look-ups and regions read their blocks through the
// reader: the same answers as on a handle whose reads all go to netCDF
// (a file open for writing), and chunks read directly on the way.
TEST_F(ChunkReaderTest, ClassicBatchAndRegionsReadThroughTheReader) {
  struct Grid {
    const char *name;
    nc_type type;
    size_t chunk_rows, chunk_cols;
  } grids[] = {{"float", NC_FLOAT, 45, 60}, {"short", NC_SHORT, 50, 70}};
  for (const Grid &gd : grids) {
    SCOPED_TRACE(gd.name);
    const std::string path = tmp.file("grid.nc");
    {
      int ncid = bwtest::CreateNc4(path), dims[2], varid;
      NC_OK(nc_def_dim(ncid, "rows", 180, &dims[0]));
      NC_OK(nc_def_dim(ncid, "cols", 360, &dims[1]));
      NC_OK(nc_def_var(ncid, "data", gd.type, 2, dims, &varid));
      const size_t chunks[2] = {gd.chunk_rows, gd.chunk_cols};
      NC_OK(nc_def_var_chunking(ncid, varid, NC_CHUNKED, chunks));
      NC_OK(nc_def_var_deflate(ncid, varid, 1, 1, 4));
      const double geometry[4] = {-89.5, 89.5, -179.5, 179.5};
      const char *names[4] = {"lower_lat", "upper_lat", "left_lon", "right_lon"};
      for (int k = 0; k < 4; k++) {
        NC_OK(nc_put_att_double(ncid, NC_GLOBAL, names[k], NC_DOUBLE, 1, &geometry[k]));
      }
      NC_OK(nc_enddef(ncid));
      std::vector<double> values(180 * 360);
      for (size_t i = 0; i < values.size(); i++)
        values[i] = gd.type == NC_SHORT ? std::fmod(pattern(NC_INT, i), 30000.0)
                                        : pattern(NC_FLOAT, i) * 0.01;
      // The southern rows stay unwritten: fill values there.
      const size_t start[2] = {50, 0}, count[2] = {130, 360};
      NC_OK(nc_put_vara_double(ncid, varid, start, count, values.data()));
      NC_OK(nc_close(ncid));
    }
    // A copy opened for writing (HDF5 will not open one file both ways).
    const std::string copy = tmp.file("copy.nc");
    ASSERT_EQ(0, bwtest::RunCommand("cp " + path + " " + copy));
    const char *names[] = {"data", nullptr};
    gridinfo_t *direct = allocate_gridinfo();
    gridinfo_t *netcdf = allocate_gridinfo();
    ASSERT_EQ(0, init_gridinfo(path.c_str(), names, direct));
    ASSERT_EQ(0, init_gridinfo(copy.c_str(), names, netcdf));
    NC_OK(nc_close(netcdf->ncid));
    netcdf->ncid = bwtest::OpenNc(copy, true);

    std::mt19937 rng(11);
    std::uniform_real_distribution<float> lat(-95.0f, 95.0f), lon(-200.0f, 200.0f);
    std::vector<float> la(30000), lo(30000);
    for (size_t i = 0; i < la.size(); i++) {
      la[i] = lat(rng);
      lo[i] = lon(rng);
    }
    const bw::ReadStats before = bw::reader_totals();
    for (int bilinear = 0; bilinear < 2; bilinear++) {
      std::vector<double> want(la.size()), got(la.size());
      std::vector<int> want_res(la.size()), got_res(la.size());
      auto run = [&](gridinfo_t *g, double *v, int *r) {
        return bilinear ? interp_gridvar_many(g, la.size(), la.data(), lo.data(), v, r)
                        : get_bylatlon_many(g, la.size(), la.data(), lo.data(), v, r);
      };
      EXPECT_EQ(run(netcdf, want.data(), want_res.data()), run(direct, got.data(), got_res.data()));
      EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(double)));
      EXPECT_EQ(want_res, got_res);
    }
    struct Region {
      float lat1, lat2, east, west;
    } regions[] = {
        {-80, -20, 40, -30}, {-10, 60, -170, 150}, {-90, 90, 180, -180}, {5.3f, 5.4f, 7.1f, 7.0f}};
    for (const Region &r : regions) {
      grid_area_t want{}, got{};
      ASSERT_EQ(0, get_grid_area(netcdf, r.lat1, r.lat2, r.east, r.west, &want));
      ASSERT_EQ(0, get_grid_area(direct, r.lat1, r.lat2, r.east, r.west, &got));
      ASSERT_EQ(want.numLat * want.numLon, got.numLat * got.numLon);
      EXPECT_EQ(0, std::memcmp(want.data, got.data, want.numLat * want.numLon * sizeof(double)));
      std::free(want.data);
      std::free(got.data);
    }
    const bw::ReadStats after = bw::reader_totals();
    EXPECT_GT(after.chunks_read, before.chunks_read);
    EXPECT_GT(after.chunks_unwritten, before.chunks_unwritten);
    NC_OK(nc_close(direct->ncid));
    NC_OK(nc_close(netcdf->ncid));
    std::free(direct);
    std::free(netcdf);
  }
}

}  // namespace
