// Chunk sizes of variables in groups below the one that holds their
// unlimited dimension: an unlimited dimension takes any chunk length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "createNCDF.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

class CreateNCDFChunksTest : public bwtest::TempDirTest {};

TEST_F(CreateNCDFChunksTest, UnlimitedDimensionsOfAncestorGroupsTakeAnyLength) {
  const std::string path = tmp.file("g.nc");
  int ncid = bwtest::CreateNc4(path);
  int t, n, grp, inner, own;
  // Only n has a length that can limit a chunk. t sits in the root group and rec in inner, and
  // both are unlimited, so chunk lengths of 1000, 7 or 3000 along them must be taken although no
  // record exists yet.
  NC_OK(nc_def_dim(ncid, "t", NC_UNLIMITED, &t));
  NC_OK(nc_def_dim(ncid, "n", 5000, &n));
  NC_OK(nc_def_grp(ncid, "g", &grp));
  NC_OK(nc_def_grp(grp, "inner", &inner));
  NC_OK(nc_def_dim(inner, "rec", NC_UNLIMITED, &own));
  struct Case {
    const char *name;
    int group;
    std::vector<int> dims;
    std::vector<size_t> chunks;
    std::vector<size_t> expected;  // empty: not chunked as asked
  } cases[] = {
      {"b", grp, {t}, {1000}, {1000}},
      {"c", grp, {t, n}, {10, 1000}, {10, 1000}},
      {"deep", inner, {t, own, n}, {7, 3000, 5000}, {7, 3000, 5000}},
      {"too_long", grp, {t, n}, {10, 6000}, {}},
  };
  // The bounds are both 0 and the text arguments are empty or null, so the chunk sizes are what
  // sets the cases apart.
  for (Case &c : cases) {
    double fill = 0;
    ASSERT_EQ(0, createNCDF(c.group, c.name, "", nullptr, nullptr, &fill, 0, 0, "", "", NC_FLOAT,
                            static_cast<int>(c.dims.size()), c.dims.data(), c.chunks.data()));
  }
  NC_OK(nc_close(ncid));
  ncid = bwtest::OpenNc(path);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int g = -1, varid = -1, storage = -1;
    // c.group is an id from the file that was closed above. It serves only to choose the path, and
    // the group's id in the reopened file is looked up afresh.
    NC_OK(nc_inq_grp_full_ncid(ncid, c.group == grp ? "/g" : "/g/inner", &g));
    NC_OK(nc_inq_varid(g, c.name, &varid));
    std::vector<size_t> got(c.dims.size());
    NC_OK(nc_inq_var_chunking(g, varid, &storage, got.data()));
    // too_long asks for 6000 along n, which has 5000. The test demands only that other sizes come
    // back, not which ones the library picks.
    if (c.expected.empty())
      EXPECT_NE(c.chunks, got);
    else
      EXPECT_EQ(c.expected, got);
  }
  nc_close(ncid);
}

}  // namespace
