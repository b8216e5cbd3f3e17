/*
 * Checks how a netCDF variable ends up chunked and compressed, mostly by defining it in a scratch
 * file, closing that file and reading the settings back from disk. A case builds a variable in
 * define mode, passes its ids and an array of chunk sizes to the function under test, then
 * compares both the array and the reopened file with a table of expected values. The close has to
 * come before the reopening, so it is asserted. Definitions that must fail end the process, so
 * those run in a child whose exit status and output are compared instead.
 */
#include "nc_init_compress.h"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <string>
#include <vector>

#include "child.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

using bwtest::RunInChild;

// A netCDF-4 file in define mode with one variable "v" over the given
// dimensions; a length of 0 makes the dimension unlimited.
struct VarFile {
  // The ids stay usable only while the file is open; whoever receives this struct closes ncid, or
  // lets the child process end with it open.
  int ncid = -1;
  int varid = -1;
  std::vector<int> dimids;
};

VarFile MakeVar(const std::string &path, const std::vector<size_t> &lens, nc_type type,
                int format = NC_NETCDF4) {
  VarFile f;
  // EXPECT is used because gtest's ASSERT macros need a function returning void. NC_CLOBBER lets
  // the cases of a loop reuse one path.
  EXPECT_EQ(NC_NOERR, nc_create(path.c_str(), format | NC_CLOBBER, &f.ncid));
  for (size_t i = 0; i < lens.size(); i++) {
    int id = -1;
    std::string name = "d" + std::to_string(i);
    // NC_UNLIMITED is 0 in netcdf.h, so a length of 0 needs no branch here.
    EXPECT_EQ(NC_NOERR, nc_def_dim(f.ncid, name.c_str(), lens[i], &id));
    f.dimids.push_back(id);
  }
  EXPECT_EQ(NC_NOERR, nc_def_var(f.ncid, "v", type, static_cast<int>(lens.size()), f.dimids.data(),
                                 &f.varid));
  return f;
}

// Keeps the variable's real element type in step with the typesize handed to nc_init_compress2; a
// size of 4 takes the default branch.
nc_type TypeOfSize(int size) {
  switch (size) {
    case 1:
      return NC_BYTE;
    case 2:
      return NC_SHORT;
    case 8:
      return NC_DOUBLE;
    default:
      return NC_FLOAT;
  }
}

struct Storage {
  // The -1 matches none of the expected values. Starting from 0 would not do, because NC_CHUNKED
  // is itself 0 and an inquiry that set nothing could pass for a chunked variable.
  int storage = -1;
  std::vector<size_t> chunks;
  int shuffle = -1;
  int deflate = -1;
  int level = -1;
};

// Reopens the closed file and reads how "v" is stored.
Storage ReadStorage(const std::string &path, size_t ndims) {
  Storage s;
  int ncid = bwtest::OpenNc(path);
  int varid = -1;
  EXPECT_EQ(NC_NOERR, nc_inq_varid(ncid, "v", &varid));
  // nc_inq_var_chunking writes one size per dimension through a bare pointer, so the vector must
  // already have ndims entries, and ndims must match the variable's rank.
  s.chunks.assign(ndims, 0);
  EXPECT_EQ(NC_NOERR, nc_inq_var_chunking(ncid, varid, &s.storage, s.chunks.data()));
  EXPECT_EQ(NC_NOERR, nc_inq_var_deflate(ncid, varid, &s.shuffle, &s.deflate, &s.level));
  nc_close(ncid);
  return s;
}

class NcInitCompressTest : public bwtest::TempDirTest {};

// The closed file holds the variable chunked with these sizes, shuffled and
// deflated at this level.
void ExpectChunkedAndDeflated(const std::string &path, const std::vector<size_t> &chunks,
                              int level) {
  Storage s = ReadStorage(path, chunks.size());
  EXPECT_EQ(NC_CHUNKED, s.storage);
  EXPECT_EQ(chunks, s.chunks);
  EXPECT_EQ(1, s.shuffle);
  EXPECT_EQ(1, s.deflate);
  EXPECT_EQ(level, s.level);
}

TEST_F(NcInitCompressTest, ChoosesChunksFromDimensionLengths) {
  struct Case {
    const char *name;
    std::vector<size_t> lens;
    std::vector<size_t> entries;
    int level;
    std::vector<size_t> expected;
  };
  // With integer division, the expected sizes fit three ranges: length / 3 + 1 below 1000 (999
  // gives 334, 500 gives 167), length / 100 + 1 from there to 149999 (1000 gives 11, 149999 gives
  // 1500), and 40 from 150000 up. The lengths on both sides of each boundary are listed. An entry
  // of 0 asks for a computed size, while a nonzero one, such as 7, is kept.
  const Case cases[] = {
      {"unlimited, length 0", {0}, {0}, 5, {1}},
      {"one", {1}, {0}, 5, {1}},
      {"999", {999}, {0}, 5, {334}},
      {"1000", {1000}, {0}, 5, {11}},
      {"149999", {149999}, {0}, 5, {1500}},
      {"150000", {150000}, {0}, 5, {40}},
      {"10000000", {10000000}, {0}, 9, {40}},
      {"500 x 200000", {500, 200000}, {0, 0}, 1, {167, 40}},
      {"caller entry kept", {500, 200000}, {7, 0}, 3, {7, 40}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.file("c.nc");
    VarFile f = MakeVar(path, c.lens, NC_FLOAT);
    std::vector<size_t> chunks = c.entries;
    nc_init_compress(f.ncid, f.varid, f.dimids.data(), static_cast<int>(c.lens.size()),
                     chunks.data(), c.level);
    // The array is both input and output: the sizes chosen are written back to the caller. The
    // check after closing then shows that the same sizes reached the file.
    EXPECT_EQ(c.expected, chunks);
    ASSERT_EQ(NC_NOERR, nc_close(f.ncid));
    ExpectChunkedAndDeflated(path, c.expected, c.level);
  }
}

TEST_F(NcInitCompressTest, LevelZeroOrBelowDefinesNothing) {
  for (int level : {0, -1}) {
    SCOPED_TRACE(level);
    const std::string path = tmp.file("z.nc");
    // Both dimensions have a fixed length because an unlimited one would force chunked storage,
    // and the contiguous default could not be seen below.
    VarFile f = MakeVar(path, {500, 200000}, NC_FLOAT);
    std::vector<size_t> chunks = {0, 0};
    nc_init_compress(f.ncid, f.varid, f.dimids.data(), 2, chunks.data(), level);
    EXPECT_EQ((std::vector<size_t>{0, 0}), chunks);
    ASSERT_EQ(NC_NOERR, nc_close(f.ncid));
    Storage s = ReadStorage(path, 2);
    EXPECT_EQ(NC_CONTIGUOUS, s.storage);
    EXPECT_EQ(0, s.shuffle);
    EXPECT_EQ(0, s.deflate);
  }
}

TEST_F(NcInitCompressTest, Compress2ChoosesChunksFromElementSize) {
  struct Case {
    const char *name;
    std::vector<size_t> lens;
    std::vector<size_t> entries;
    int typesize;
    int level;
    std::vector<size_t> expected;
  };
  // The tenth in these notes is a tenth of the dimension's length. While the remainder exceeds it,
  // that tenth is taken off the chunk and the result truncated: for 2500, 999 - 250 = 749, then
  // 749 - 250 = 499. Halving applies to chunks that reach 2^32 bytes: 70000 x 70000 x 8 is
  // 3.92e10, 35000 squared still gives 9.8e9, and 17500 squared gives 2.45e9, which fits.
  const Case cases[] = {
      // 10000 * 0.025 - 0.5; 10000 mod 249 = 40 is within a tenth.
      {"10000 x 4 bytes", {10000}, {0}, 4, 5, {249}},
      {"1000 x 1000 x 4 bytes", {1000, 1000}, {0, 0}, 4, 5, {499, 499}},
      {"length 0 gives 1", {0}, {0}, 4, 5, {1}},
      {"length 0 beside 1000", {0, 1000}, {0, 0}, 4, 5, {1, 499}},
      // 1 * (1000/8000) - 0.5 is below 0: at least 1.
      {"result below one", {1}, {0}, 8, 5, {1}},
      // 10 * 100^(1/1) - 0.5 exceeds the length: at most the length.
      {"result above length", {10}, {0}, 1, 5, {10}},
      // 4e10 bytes halve twice.
      {"caller entries halved", {100000, 100000}, {100000, 100000}, 4, 5, {25000, 25000}},
      {"entry of 1 stays 1", {100000, 100000, 2}, {100000, 100000, 1}, 4, 5, {25000, 25000, 1}},
      {"8 bytes halved", {70000, 70000}, {70000, 70000}, 8, 5, {17500, 17500}},
      // 999 leaves 502 over (more than 250): 749 leaves 253, 499 leaves 5.
      {"remainder shrinks", {2500}, {0}, 1, 5, {499}},
      // t = 2.5: 10 leaves 5, trunc(7.5) = 7 leaves 4, trunc(4.5) = 4 leaves 1.
      {"fractional tenth", {25}, {10}, 4, 5, {4}},
      {"caller entry longer than dimension", {10}, {25}, 4, 5, {10}},
      {"absurd caller entry", {15}, {1000000000000}, 4, 5, {14}},
      {"odd caller entry", {15}, {1001}, 4, 5, {15}},
      {"caller entry kept", {1000, 1000}, {100, 0}, 4, 5, {100, 499}},
      {"level 9", {10000}, {0}, 4, 9, {249}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.file("c2.nc");
    VarFile f = MakeVar(path, c.lens, TypeOfSize(c.typesize));
    std::vector<size_t> chunks = c.entries;
    // The second argument is 12345 here and 0 in the level-zero test, yet 1000 x 1000 floats give
    // 499 x 499 in both.
    EXPECT_EQ(
        0, nc_init_compress2(f.ncid, 12345, f.varid, f.dimids.data(),
                             static_cast<int>(c.lens.size()), chunks.data(), c.typesize, c.level));
    EXPECT_EQ(c.expected, chunks);
    ASSERT_EQ(NC_NOERR, nc_close(f.ncid));
    ExpectChunkedAndDeflated(path, c.expected, c.level);
  }
}

// Unlike nc_init_compress, which leaves the variable untouched at these levels, nc_init_compress2
// still defines the chunking and omits only shuffle and deflate.
TEST_F(NcInitCompressTest, Compress2LevelZeroOrBelowChunksWithoutDeflate) {
  for (int level : {0, -3}) {
    SCOPED_TRACE(level);
    const std::string path = tmp.file("c2z.nc");
    VarFile f = MakeVar(path, {1000, 1000}, NC_FLOAT);
    std::vector<size_t> chunks = {0, 0};
    EXPECT_EQ(0,
              nc_init_compress2(f.ncid, 0, f.varid, f.dimids.data(), 2, chunks.data(), 4, level));
    ASSERT_EQ(NC_NOERR, nc_close(f.ncid));
    Storage s = ReadStorage(path, 2);
    EXPECT_EQ(NC_CHUNKED, s.storage);
    EXPECT_EQ((std::vector<size_t>{499, 499}), s.chunks);
    EXPECT_EQ(0, s.shuffle);
    EXPECT_EQ(0, s.deflate);
  }
}

TEST(CheckChunksizesTest, ResultsAgainstTheChunkLimit) {
  struct Case {
    const char *name;
    size_t typesize;
    std::vector<size_t> sizes;
    int expected;
  };
  // The limit is exclusive: 65536 * 16384 * 4 is exactly 2^32 and is refused, while 65536 * 16383
  // * 4 is 4294705152 and passes. A zero has to be reported even when the sizes before it already
  // exceed the limit, so the product alone cannot decide the result. With no dimensions the
  // element size is the whole product.
  const Case cases[] = {
      {"exactly 2^32 bytes", 4, {65536, 16384}, NC_EBADCHUNK},
      {"just below", 4, {65536, 16383}, NC_NOERR},
      {"first entry 0", 4, {0, 5}, NC_EINVAL},
      {"last entry 0", 4, {5, 0}, NC_EINVAL},
      {"0 wins over an oversized product", 4, {100000, 100000, 0}, NC_EINVAL},
      {"no dimensions", 4, {}, NC_NOERR},
      {"no dimensions, oversized element", 4294967296u, {}, NC_EBADCHUNK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // For the empty cases data() may be a null pointer, so a count of 0 must mean that no size is
    // read.
    EXPECT_EQ(c.expected,
              check_chunksizes(c.typesize, static_cast<int>(c.sizes.size()), c.sizes.data()));
  }
}

// The one line a failed definition leaves on stdout.
void ExpectFatalLine(const bwtest::ChildResult &r, int location, const std::string &reason) {
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.err);
  // The location is compared literally, so a change to the number printed for a failure in
  // src/nc_init_compress.cpp must be matched in the calls below.
  EXPECT_EQ("-E- src/nc_init_compress.cpp " + std::to_string(location) + ": " + reason + " \n",
            r.out);
}

TEST_F(NcInitCompressTest, FailedDefinitionsEndTheProcess) {
  const std::string path = tmp.file("f.nc");
  const std::string classic = tmp.file("classic.nc");

  // A variable that already holds data can no longer be given chunking.
  auto with_data = [&] {
    VarFile f = MakeVar(path, {10}, NC_FLOAT);
    nc_enddef(f.ncid);
    float v[10] = {0};
    nc_put_var_float(f.ncid, f.varid, v);
    // Returning to define mode makes the file open to definitions again, so the expected
    // NC_ELATEDEF comes from the state of the variable and not from the mode of the file.
    nc_redef(f.ncid);
    size_t chunks[1] = {0};
    nc_init_compress(f.ncid, f.varid, f.dimids.data(), 1, chunks, 5);
  };
  ExpectFatalLine(RunInChild(with_data), 68, nc_strerror(NC_ELATEDEF));

  // Deflate levels end at 9, so 10 is the first one too high. Location 76 instead of 68 tells this
  // failure apart from the refused chunking above.
  auto bad_level = [&] {
    VarFile f = MakeVar(path, {10}, NC_FLOAT);
    size_t chunks[1] = {0};
    nc_init_compress(f.ncid, f.varid, f.dimids.data(), 1, chunks, 10);
  };
  ExpectFatalLine(RunInChild(bad_level), 76, nc_strerror(NC_EINVAL));

  // A classic-format file stores variables contiguously only.
  auto contiguous_only = [&] {
    // A format of 0 leaves out NC_NETCDF4, and nc_create then makes a classic file.
    VarFile f = MakeVar(classic, {10}, NC_FLOAT, 0);
    size_t chunks[1] = {0};
    nc_init_compress2(f.ncid, 0, f.varid, f.dimids.data(), 1, chunks, 4, 5);
  };
  ExpectFatalLine(RunInChild(contiguous_only), 139, nc_strerror(NC_ENOTNC4));

  auto bad_level2 = [&] {
    VarFile f = MakeVar(path, {10}, NC_FLOAT);
    size_t chunks[1] = {0};
    nc_init_compress2(f.ncid, 0, f.varid, f.dimids.data(), 1, chunks, 4, 10);
  };
  ExpectFatalLine(RunInChild(bad_level2), 150, nc_strerror(NC_EINVAL));

  // The variable itself is a valid float, so only the typesize argument is wrong. The expected
  // reason is a fixed text and not an nc_strerror message: the size is rejected by the function's
  // own check, not by a netCDF call.
  for (int typesize : {0, -4}) {
    SCOPED_TRACE(typesize);
    auto bad_size = [&] {
      VarFile f = MakeVar(path, {10}, NC_FLOAT);
      size_t chunks[1] = {0};
      nc_init_compress2(f.ncid, 0, f.varid, f.dimids.data(), 1, chunks, typesize, 5);
    };
    ExpectFatalLine(RunInChild(bad_size), 121, "element size must be positive");
  }
}

}  // namespace
