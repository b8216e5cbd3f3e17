/*
 * Checks what createNCDF leaves in a netCDF-4 file: attributes and their order, fill value, valid
 * range, chunk layout and the result it returns. Most tests define one variable per row of a
 * table, close the file, reopen it by path and compare what is read back with the row. Calls that
 * print a message, end the process or might crash run in a child, and the parent judges them by
 * exit status and captured output. The fixture carries the file's path and dimension ids from the
 * defining half of a test to the reading half.
 */
#include "createNCDF.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "child.h"
#include "ncbuild.h"
#include "tempdir.h"

using bwtest::RunInChild;

namespace {

class CreateNCDFTest : public bwtest::TempDirTest {
 protected:
  // A fresh file with dimensions rows (4) and cols (6), in define mode.
  int NewFile(const char *name = "v.nc") {
    // Kept in the fixture because the tests reopen the file by this path after closing it.
    path = tmp.file(name);
    int ncid = bwtest::CreateNc4(path);
    nc_def_dim(ncid, "rows", 4, &dims[0]);
    nc_def_dim(ncid, "cols", 6, &dims[1]);
    return ncid;
  }
  // Lists the attributes by number, which in netCDF follows the order of their creation, so a
  // caller can check the order of writing as well as the set of names.
  std::vector<std::string> AttNames(int ncid, int varid) {
    int natts = 0;
    nc_inq_varnatts(ncid, varid, &natts);
    std::vector<std::string> names;
    for (int i = 0; i < natts; i++) {
      char name[NC_MAX_NAME + 1];
      nc_inq_attname(ncid, varid, i, name);
      names.push_back(name);
    }
    return names;
  }
  std::string path;
  // Filled by NewFile and valid only for the file it made last; -1 is no dimension id.
  int dims[2] = {-1, -1};
};

// Reads a one-value numeric attribute as a double and reports its stored type. A missing
// attribute, or one with another length, gives NaN, which equals nothing, so an EXPECT_EQ on the
// result fails.
double AttDouble(int ncid, int varid, const char *name, nc_type *type) {
  size_t len = 0;
  double v = NAN;
  if (nc_inq_att(ncid, varid, name, type, &len) != NC_NOERR || len != 1) return NAN;
  nc_get_att_double(ncid, varid, name, &v);
  return v;
}

// Fill value and valid range follow the variable's type, with the stated
// conversions (truncation toward zero, low bits, single precision).
TEST_F(CreateNCDFTest, RangeAndFillValueByType) {
  // Wrapped values keep the low bits of the integer: 200 becomes 200 - 256 = -56 and 300 becomes
  // 44 in a byte, while 70000 becomes 70000 - 65536 = 4464 in a short. Floats near 1e10 lie 1024
  // apart, so 1e10 + 1 comes back as 1e10 from "f" but unchanged from "d".
  struct Case {
    const char *name;
    int nt;
    double fill, low, high;
    double want_fill, want_min, want_max;
  } cases[] = {
      {"b", NC_BYTE, -128, -127, 127, -128, -127, 127},  // negative byte bounds are stored
      {"b_wrap", NC_BYTE, 200, 1, 300, -56, 1, 44},      // low 8 bits
      {"ub", NC_UBYTE, 255, 0, 250, 255, 0, 250},
      {"s", NC_SHORT, -32767, -300.7, 3000.9, -32767, -300, 3000},
      {"s_wrap", NC_SHORT, 70000, 0, 65537, 4464, 0, 1},
      {"i", NC_INT, -999, 1.9, 10.7, -999, 1, 10},
      {"f", NC_FLOAT, 0.1, -0.3, 1e10 + 1, double(0.1f), double(-0.3f), double(1e10f + 1)},
      {"d", NC_DOUBLE, 0.1, -0.3, 1e10 + 1, 0.1, -0.3, 1e10 + 1},
  };
  int ncid = NewFile();
  for (const auto &c : cases) {
    double fill = c.fill;
    ASSERT_EQ(0, createNCDF(ncid, c.name, "", nullptr, nullptr, &fill, c.low, c.high, "", "", c.nt,
                            2, dims, nullptr));
  }
  NC_OK(nc_close(ncid));
  ncid = bwtest::OpenNc(path);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int varid;
    NC_OK(nc_inq_varid(ncid, c.name, &varid));
    nc_type tmin, tmax, tfill;
    EXPECT_EQ(c.want_min, AttDouble(ncid, varid, "valid_min", &tmin));
    EXPECT_EQ(c.want_max, AttDouble(ncid, varid, "valid_max", &tmax));
    EXPECT_EQ(c.want_fill, AttDouble(ncid, varid, "_FillValue", &tfill));
    // The attributes must have the variable's own type, which the comparisons above cannot show
    // because they convert each value to double.
    EXPECT_EQ(c.nt, tmin);
    EXPECT_EQ(c.nt, tmax);
    EXPECT_EQ(c.nt, tfill);
  }
  nc_close(ncid);
}

// A range counts only when low is below high, so 0..0 and 5..2 write nothing. With a range, the
// fill value is written unless it equals low. NaN equals no bound and is therefore written.
TEST_F(CreateNCDFTest, FillValueOnlyWithARangeAndNotAtItsLowerBound) {
  struct Case {
    const char *name;
    double fill, low, high;
    bool has_fill, has_range;
  } cases[] = {
      {"no_bounds", -1, 0, 0, false, false},  {"high_below_low", -1, 5, 2, false, false},
      {"fill_is_low", 0, 0, 10, false, true}, {"fill_nan", NAN, 0, 10, true, true},
      {"fill_apart", -1, 0, 10, true, true},
  };
  int ncid = NewFile();
  for (const auto &c : cases) {
    double fill = c.fill;
    ASSERT_EQ(0, createNCDF(ncid, c.name, "x", nullptr, nullptr, &fill, c.low, c.high, "", "",
                            NC_FLOAT, 2, dims, nullptr));
  }
  NC_OK(nc_close(ncid));
  ncid = bwtest::OpenNc(path);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int varid;
    NC_OK(nc_inq_varid(ncid, c.name, &varid));
    nc_type t;
    size_t len;
    EXPECT_EQ(c.has_fill, nc_inq_att(ncid, varid, "_FillValue", &t, &len) == NC_NOERR);
    EXPECT_EQ(c.has_range, nc_inq_att(ncid, varid, "valid_min", &t, &len) == NC_NOERR);
    EXPECT_EQ(c.has_range, nc_inq_att(ncid, varid, "valid_max", &t, &len) == NC_NOERR);
    int no_fill = -1;
    float fv = 0;
    NC_OK(nc_inq_var_fill(ncid, varid, &no_fill, &fv));
    // Zero means filling is still on, also for the variables without a _FillValue attribute, which
    // fall back on the library's default for the type.
    EXPECT_EQ(0, no_fill);
    // NaN differs from itself, so an equality check could not confirm it.
    if (std::strcmp(c.name, "fill_nan") == 0) {
      EXPECT_TRUE(std::isnan(fv));
    }
    if (std::strcmp(c.name, "fill_apart") == 0) {
      EXPECT_EQ(-1.0f, fv);
    }
  }
  nc_close(ncid);
}

TEST_F(CreateNCDFTest, TextAttributesInOrderWithoutTerminator) {
  int ncid = NewFile();
  double fill = -1;
  ASSERT_EQ(0, createNCDF(ncid, "qual", "Quality flags", "status_flag", "1", &fill, 0, 7, "0 1 2",
                          "good fair bad", NC_BYTE, 2, dims, nullptr));
  // With rank 1 only dims[0], rows, is used. Equal bounds keep the range and the fill value out,
  // which leaves long_name as the one attribute to expect.
  ASSERT_EQ(0, createNCDF(ncid, "bare", "", "", "", &fill, 0, 0, "", "", NC_INT, 1, dims, nullptr));
  NC_OK(nc_close(ncid));
  ncid = bwtest::OpenNc(path);
  int q, b;
  NC_OK(nc_inq_varid(ncid, "qual", &q));
  NC_OK(nc_inq_varid(ncid, "bare", &b));
  std::vector<std::string> order = AttNames(ncid, q);
  // The place of _FillValue in the order is not part of this check.
  order.erase(std::remove(order.begin(), order.end(), "_FillValue"), order.end());
  EXPECT_EQ((std::vector<std::string>{"long_name", "flag_values", "flag_meanings", "valid_min",
                                      "valid_max", "units", "standard_name"}),
            order);
  nc_type t;
  size_t len;
  NC_OK(nc_inq_att(ncid, q, "long_name", &t, &len));
  EXPECT_EQ(NC_CHAR, t);
  // "Quality flags" has 13 characters; a stored terminator would make it 14.
  EXPECT_EQ(13u, len);
  EXPECT_EQ("0 1 2", bwtest::GetTextAtt(ncid, q, "flag_values"));
  EXPECT_EQ("good fair bad", bwtest::GetTextAtt(ncid, q, "flag_meanings"));
  EXPECT_EQ("1", bwtest::GetTextAtt(ncid, q, "units"));
  EXPECT_EQ("status_flag", bwtest::GetTextAtt(ncid, q, "standard_name"));
  // An empty long name is still written; empty units and names are not.
  EXPECT_EQ((std::vector<std::string>{"long_name"}), AttNames(ncid, b));
  NC_OK(nc_inq_att(ncid, b, "long_name", &t, &len));
  EXPECT_EQ(0u, len);
  int ndims;
  NC_OK(nc_inq_varndims(ncid, b, &ndims));
  EXPECT_EQ(1, ndims);
  nc_close(ncid);
}

// A valid range on a type without a range conversion: the variable, its
// long name and flags are written, the three-piece message goes to stderr
// without a newline, units and standard name are skipped, the result is 1.
TEST_F(CreateNCDFTest, UnsupportedRangeTypeReturnsOne) {
  // The parent makes the file itself, so that path and dims are set here before the child uses
  // them and the parent can reopen the file afterwards.
  nc_close(NewFile());
  auto r = RunInChild([&] {
    int ncid = bwtest::OpenNc(path, true);
    // A reopened file starts in data mode, and new variables are added in define mode.
    nc_redef(ncid);
    double fill = 9;
    // The bounds 0..100 call for a range in a type that has no conversion. The second call differs
    // in having equal bounds, so the type does not matter and the result is 0.
    int res1 = createNCDF(ncid, "us", "counts", "n", "1", &fill, 0, 100, "1 2", "a b", NC_USHORT, 2,
                          dims, nullptr);
    int res2 = createNCDF(ncid, "us_norange", "counts", "n", "1", &fill, 0, 0, "", "", NC_USHORT, 2,
                          dims, nullptr);
    std::printf("%d %d\n", res1, res2);
    nc_close(ncid);
  });
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("1 0\n", r.out);
  // The message is compared whole, including its line number and the 8 that is NC_USHORT, so a
  // change to either in the output must be made here too.
  EXPECT_EQ(
      "-E- src/createNCDF.cpp line 228: Got unsupported number type (8) "
      "while trying to create NCDF variable, \"us\", ",
      r.err);
  int ncid = bwtest::OpenNc(path);
  int us, plain;
  NC_OK(nc_inq_varid(ncid, "us", &us));
  NC_OK(nc_inq_varid(ncid, "us_norange", &plain));
  // _FillValue is present and comes first, so the fill value was already written when the range
  // was refused.
  EXPECT_EQ((std::vector<std::string>{"_FillValue", "long_name", "flag_values", "flag_meanings"}),
            AttNames(ncid, us));
  EXPECT_EQ((std::vector<std::string>{"long_name", "units", "standard_name"}),
            AttNames(ncid, plain));
  unsigned short fv = 0;
  NC_OK(nc_get_att_ushort(ncid, us, "_FillValue", &fv));
  EXPECT_EQ(9, fv);
  nc_close(ncid);
}

TEST_F(CreateNCDFTest, RefusedDefinitionEndsTheProcess) {
  struct Case {
    const char *name;
    const char *second_name;
    // The netCDF error whose text the message must carry. The exit status of the process is 1 in
    // both cases.
    int status;
  } cases[] = {
      {"duplicate name", "sst", NC_ENAMEINUSE},
      {"name netCDF refuses", "bad/name", NC_EBADNAME},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunInChild([&] {
      int ncid = NewFile();
      double fill = 0;
      createNCDF(ncid, "sst", "", nullptr, nullptr, &fill, 0, 0, "", "", NC_FLOAT, 2, dims,
                 nullptr);
      // The first call succeeds and takes the name "sst". This one fails, either on the same name
      // again or on the slash, which netCDF does not allow in names.
      createNCDF(ncid, c.second_name, "", nullptr, nullptr, &fill, 0, 0, "", "", NC_FLOAT, 2, dims,
                 nullptr);
      // Printed only if createNCDF returns, and then the exact comparison of r.out below fails.
      std::printf("not reached\n");
    });
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("-E- src/createNCDF.cpp 31: " + std::string(nc_strerror(c.status)) + " for " +
                  c.second_name + "\n",
              r.out);
  }
}

// Chunk sizes are applied when they describe a valid chunk; otherwise the
// variable keeps the default layout.
TEST_F(CreateNCDFTest, ChunkSizesWhenValid) {
  // The dimensions are 4 by 6. A chunk may be as long as its dimension, as in "whole", but 0 is no
  // length and 5 exceeds the 4 rows; one bad entry discards the whole request.
  struct Case {
    const char *name;
    std::vector<size_t> chunks;
    bool chunked;
  } cases[] = {
      {"applied", {2, 3}, true},   {"whole", {4, 6}, true}, {"zero_entry", {0, 3}, false},
      {"too_long", {5, 3}, false}, {"none", {}, false},
  };
  int ncid = NewFile();
  for (auto &c : cases) {
    double fill = 0;
    // An empty vector's data() need not be null, so the case without chunk sizes passes nullptr
    // explicitly.
    ASSERT_EQ(0, createNCDF(ncid, c.name, "", nullptr, nullptr, &fill, 0, 0, "", "", NC_FLOAT, 2,
                            dims, c.chunks.empty() ? nullptr : c.chunks.data()));
  }
  NC_OK(nc_close(ncid));
  ncid = bwtest::OpenNc(path);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int varid, storage = -1;
    size_t got[2] = {0, 0};
    NC_OK(nc_inq_varid(ncid, c.name, &varid));
    NC_OK(nc_inq_var_chunking(ncid, varid, &storage, got));
    // Without chunk sizes, a variable whose dimensions are all fixed is stored contiguously, and
    // there are no chunk lengths to compare.
    EXPECT_EQ(c.chunked ? NC_CHUNKED : NC_CONTIGUOUS, storage);
    if (c.chunked) {
      EXPECT_EQ(c.chunks[0], got[0]);
      EXPECT_EQ(c.chunks[1], got[1]);
    }
  }
  nc_close(ncid);
}

// A chunk longer than an unlimited dimension's current length is fine.
TEST_F(CreateNCDFTest, ChunkSizesOnUnlimitedDimension) {
  path = tmp.file("u.nc");
  int ncid = bwtest::CreateNc4(path);
  int d[2];
  nc_def_dim(ncid, "time", NC_UNLIMITED, &d[0]);
  nc_def_dim(ncid, "x", 10, &d[1]);
  // Nothing has been written, so time has length 0 and 16 is already longer; 10 is the full length
  // of x.
  size_t chunks[2] = {16, 10};
  double fill = 0;
  ASSERT_EQ(
      0, createNCDF(ncid, "t", "", nullptr, nullptr, &fill, 0, 0, "", "", NC_DOUBLE, 2, d, chunks));
  int storage;
  size_t got[2];
  // Variable 0 is the only one in the file. It is queried before closing, so this shows the layout
  // as defined.
  NC_OK(nc_inq_var_chunking(ncid, 0, &storage, got));
  EXPECT_EQ(NC_CHUNKED, storage);
  EXPECT_EQ(16u, got[0]);
  nc_close(ncid);
}

}  // namespace

namespace {

// Null pointers count as absent attributes (and no fill value), never as a
// crash; empty texts keep their meaning (an empty long_name is written).
TEST_F(CreateNCDFTest, NullTextsAndFillValueAreAbsent) {
  // Every case passes the range 0..10, hence valid_min and valid_max in each list. The fill value
  // -9 differs from the lower bound, so _FillValue depends only on whether a pointer is passed.
  // Empty flag texts are left out just as null ones are.
  struct Case {
    const char *name;
    const char *lname, *flag_values, *flag_meanings;
    bool fill;
    std::vector<std::string> atts;
  } cases[] = {
      {"all null", nullptr, nullptr, nullptr, false, {"valid_min", "valid_max"}},
      {"long_name only", "L", nullptr, nullptr, false, {"long_name", "valid_min", "valid_max"}},
      {"flags without long_name",
       nullptr,
       "1 2",
       "a b",
       true,
       {"_FillValue", "flag_values", "flag_meanings", "valid_min", "valid_max"}},
      {"empty texts", "", "", "", true, {"_FillValue", "long_name", "valid_min", "valid_max"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // All in a child, so that a null dereference fails this case alone.
    bwtest::ChildResult r = RunInChild([&] {
      int ncid = NewFile();
      double fill = -9;
      const int res = createNCDF(ncid, "v", c.lname, nullptr, nullptr, c.fill ? &fill : nullptr, 0,
                                 10, c.flag_values, c.flag_meanings, NC_SHORT, 2, dims, nullptr);
      nc_close(ncid);
      ncid = bwtest::OpenNc(path);
      // The child reports the result followed by the attribute names in order, for example "0
      // valid_min valid_max" for the first case.
      std::printf("%d", res);
      for (const std::string &name : AttNames(ncid, 0)) std::printf(" %s", name.c_str());
      nc_close(ncid);
    });
    // Checked before the status, because a child killed by a signal has no exit status of its own.
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    ASSERT_EQ(0, r.status) << r.out << r.err;
    std::string want = "0";
    for (const std::string &name : c.atts) want += " " + name;
    EXPECT_EQ(want, r.out);
  }
}

}  // namespace
