// The classic functions on inputs that once crashed them or printed wrong
// numbers, run on real files.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <string>

#include "child.h"
#include "nc4utils.h"
#include "nc_gridutils.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

class LibrarySafetyTest : public bwtest::TempDirTest {};

// A null grid is "no answer" for both single look-ups, output untouched.
TEST_F(LibrarySafetyTest, NullGridGivesOneAndLeavesTheValue) {
  using Lookup = int (*)(gridinfo_t *, float, float, double *);
  for (Lookup f : {&get_bylatlon, &interp_gridvar}) {
    double v = 3;
    EXPECT_EQ(1, f(nullptr, 0, 0, &v));
    EXPECT_EQ(3, v);
  }
}

// Dimension lengths beyond 32 bits are listed whole.
TEST_F(LibrarySafetyTest, ListingPrintsLongDimensionsWhole) {
  const std::string path = tmp.file("long.nc");
  int ncid = bwtest::CreateNc4(path), dim;
  NC_OK(nc_def_dim(ncid, "big", 3000000000u, &dim));
  NC_OK(nc_def_dim(ncid, "small", 7, &dim));
  NC_OK(nc_close(ncid));
  bwtest::ChildResult r = bwtest::RunInChild([&] {
    grp_nc_t grp{};
    grp.ncid = bwtest::OpenNc(path);
    load_grp_nc(&grp);
    print_dims_nc(grp.dims, grp.ndims);
    free_grp_nc(&grp);
  });
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("\tbig = 3000000000 ;\n\tsmall = 7 ;\n", r.out);
}

}  // namespace
