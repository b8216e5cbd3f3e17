// The C++ layer (grid.hpp) gives the C interface's answers and turns its
// failures into bw::Error with the code and the library's message.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "bw_version.h"
#include "grid.hpp"
#include "tempdir.h"

namespace {

// Compares the C++ wrapper bw::Grid with the C calls bit for bit, and checks which code its
// exceptions carry when an open, a sample or a region fails. The grid tests write a few cells as
// CDL text, have ncgen turn it into netCDF and open the result, so they run the real reader.
// Expected numbers follow from that text, and editing it means working them out again. The version
// test at the end needs no file.
class GridCppTest : public bwtest::TempDirTest {
 protected:
  // Each sst value is its flat index, row * 4 + column, except index 6 (lat 0, lon 2), which holds
  // the fill value -1. The ncgen check is an EXPECT because a gtest ASSERT only compiles in a
  // function returning void. A second call within one test writes the same two names again.
  std::string MakeFile() {
    const std::string cdl = tmp.file("g.cdl"), nc = tmp.file("g.nc");
    bwtest::WriteFile(cdl,
                      "netcdf g {\n"
                      "dimensions: lat = 3 ; lon = 4 ;\n"
                      "variables: double lat(lat) ; double lon(lon) ;\n"
                      "  float sst(lat, lon) ; sst:_FillValue = -1.f ;\n"
                      "data: lat = -1, 0, 1 ; lon = 0, 1, 2, 3 ;\n"
                      "  sst = 0, 1, 2, 3, 4, 5, -1, 7, 8, 9, 10, 11 ;\n}\n");
    EXPECT_EQ(0, bwtest::RunCommand(std::string(NCGEN_PATH) + " -4 -o " + nc + " " + cdl));
    return nc;
  }
};

TEST_F(GridCppTest, AnswersAsTheCInterface) {
  const std::string path = MakeFile();
  // The second position is the centre of the fill cell and the last lies far north of the rows, so
  // answers without a value are compared too.
  const std::vector<double> lat = {0.2, 0.0, -0.4, 50.0}, lon = {1.3, 2.0, 0.6, 1.0};
  bw_grid *c = nullptr;
  ASSERT_EQ(0, bw_grid_open(path.c_str(), nullptr, &c));
  bw::Grid grid(path);
  for (int m : {BW_NEAREST, BW_BILINEAR}) {
    std::vector<double> want(lat.size()), got(lat.size());
    std::vector<unsigned char> want_st(lat.size()), got_st(lat.size());
    ASSERT_EQ(
        0, bw_grid_sample(c, m, lat.size(), lat.data(), lon.data(), want.data(), want_st.data()));
    grid.sample(static_cast<bw::Method>(m), lat, lon, got, got_st);
    // Compared as bytes, because a NaN answer would be unequal to itself under ==.
    EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(double)));
    EXPECT_EQ(want_st, got_st);
    const std::vector<double> values = grid.sample(static_cast<bw::Method>(m), lat, lon);
    EXPECT_EQ(0, std::memcmp(want.data(), values.data(), want.size() * sizeof(double)));
  }
  bw_grid_close(c);

  const bw::Region r = grid.region(0.5, 2.5, -1, 1);
  ASSERT_EQ(3u, r.lat.size());
  ASSERT_EQ(2u, r.lon.size());
  EXPECT_EQ(9.0, r.data[0]);  // north first: lat 1, lon 1
  // Two columns per row make index 3 the cell at lat 0, lon 2: the fill cell, returned as NaN.
  EXPECT_TRUE(std::isnan(r.data[3]));
  EXPECT_STREQ("sst", grid.info().varname);
  const std::vector<bw_grid_attribute> atts = grid.attributes();
  ASSERT_EQ(1u, atts.size());
  EXPECT_STREQ("_FillValue", atts[0].name);
  EXPECT_EQ(NC_FLOAT, atts[0].nc_type);
  ASSERT_NE(nullptr, atts[0].values);
  EXPECT_EQ(-1.0, atts[0].values[0]);
}

TEST_F(GridCppTest, AttributesOfEveryKind) {
  const std::string cdl = tmp.file("a.cdl"), nc = tmp.file("a.nc");
  bwtest::WriteFile(cdl,
                    "netcdf a {\n"
                    "dimensions: lat = 2 ; lon = 2 ;\n"
                    "variables: double lat(lat) ; double lon(lon) ; short v(lat, lon) ;\n"
                    "  v:units = \"K\" ; v:empty = \"\" ; string v:names = \"a\", \"bc\" ;\n"
                    "  v:valid_range = 0s, 100s ; v:big = 4611686018427387905LL ;\n"
                    "data: lat = 0, 1 ; lon = 0, 1 ; v = 1, 2, 3, 4 ;\n}\n");
  ASSERT_EQ(0, bwtest::RunCommand(std::string(NCGEN_PATH) + " -4 -o " + nc + " " + cdl));
  bw::Grid grid(nc);
  const std::vector<bw_grid_attribute> a = grid.attributes();
  ASSERT_EQ(5u, a.size());
  EXPECT_STREQ("units", a[0].name);
  EXPECT_STREQ("K", a[0].text);
  EXPECT_STREQ("", a[1].text);  // ncgen stores "" as one zero byte
  ASSERT_EQ(2u, a[2].len);
  EXPECT_STREQ("bc", a[2].strings[1]);
  // Text of type string is reached through strings alone; values stays null for it.
  EXPECT_EQ(nullptr, a[2].values);
  ASSERT_EQ(2u, a[3].len);
  EXPECT_EQ(100.0, a[3].values[1]);
  EXPECT_EQ(NC_INT64, a[4].nc_type);
  // The stored number is 2^62 + 1. Doubles of that size are 1024 apart, so it becomes 2^62.
  EXPECT_EQ(4611686018427387904.0, a[4].values[0]);        // rounded to a double
  // Compares the addresses of the names, not their characters.
  EXPECT_EQ(a.data()[0].name, grid.attributes()[0].name);  // read once, kept
}

TEST_F(GridCppTest, FailuresAreErrorsWithCodeAndMessage) {
  try {
    bw::Grid grid(tmp.file("missing.nc"));
    // Without this a constructor that throws nothing would let the test pass.
    FAIL() << "opened a missing file";
  } catch (const bw::Error &e) {
    EXPECT_EQ(BW_EOPEN, e.code());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("missing.nc")) << e.what();
  }
  bw::GridOptions o;
  o.varnames = {"nope"};
  try {
    bw::Grid grid(MakeFile(), o);
    FAIL() << "found a variable that is not there";
  } catch (const bw::Error &e) {
    EXPECT_EQ(BW_ENOVAR, e.code());
  }
  bw::Grid grid(MakeFile());
  // The C call takes a single count for both arrays, so only the wrapper can notice 1 latitude
  // against 2 longitudes.
  std::vector<double> lat = {0}, lon = {0, 1}, v(1);
  try {
    grid.sample(bw::Method::nearest, lat, lon, v);
    FAIL() << "accepted arrays of different lengths";
  } catch (const bw::Error &e) {
    EXPECT_EQ(BW_EARG, e.code());
  }
  try {
    grid.region(NAN, 1, 0, 1);
    FAIL() << "accepted a bound that is not a number";
  } catch (const bw::Error &e) {
    EXPECT_EQ(BW_EREGION, e.code());
  }
}

TEST_F(GridCppTest, MovesOwnershipAndIsNotCopyable) {
  static_assert(!std::is_copy_constructible<bw::Grid>::value, "a Grid owns its handle");
  // Containers such as std::vector move elements on growth only if that cannot throw, or if they
  // cannot be copied.
  static_assert(std::is_nothrow_move_constructible<bw::Grid>::value, "moves never throw");
  bw::Grid a(MakeFile());
  bw_grid *h = a.get();
  bw::Grid b(std::move(a));
  EXPECT_EQ(h, b.get());
  EXPECT_EQ(nullptr, a.get());
  std::vector<double> lat = {0}, lon = {0};
  // A moved-from Grid holds a null handle, and using it must end in an exception.
  EXPECT_THROW(a.sample(bw::Method::nearest, lat, lon), bw::Error);
  a = std::move(b);
  // Row 1, column 0 is flat index 4, so the handle still answers after two moves.
  EXPECT_EQ(4.0, a.sample(bw::Method::nearest, lat, lon)[0]);
}

TEST(VersionTest, HeaderAndLibraryAgree) {
  const std::string want = std::to_string(BW_VERSION_MAJOR) + "." +
                           std::to_string(BW_VERSION_MINOR) + "." +
                           std::to_string(BW_VERSION_PATCH);
  EXPECT_EQ(want, bw_version());
  // Minor and patch get two decimal digits each: 1.2.3 would be 10203.
  EXPECT_EQ(BW_VERSION_MAJOR * 10000 + BW_VERSION_MINOR * 100 + BW_VERSION_PATCH,
            BW_VERSION_NUMBER);
}

}  // namespace
