// Every allocation of the library's own code whose failure has a message is
// made to fail, one at a time, through bw::alloc_hook in a child process:
// the child must print exactly that message and exit with status 1. The
// allocations of netCDF and HDF5 are never failed.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "child.h"
#include "factories.h"
#include "internal.h"
#include "nc4utils.h"
#include "nc_gridutils.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

using bwtest::ChildResult;

int g_fail_at = 0;  // the allocation to fail, counted from 1; 0 fails none
int g_count = 0;

bool FailNth(size_t) { return ++g_count != g_fail_at; }

// Runs fn in a child with allocation n failing. When fn returns, the child
// prints the number of allocations it made on a last line of stdout.
ChildResult RunFailing(int n, const std::function<void()> &fn) {
  return bwtest::RunInChild([&] {
    alarm(60);
    g_count = 0;
    g_fail_at = n;
    bw::alloc_hook = FailNth;
    fn();
    bw::alloc_hook = nullptr;
    std::printf("\nallocations %d\n", g_count);
  });
}

// Counts the allocations of fn, then fails each of them in turn. Every
// failure must end the child with status 1 and one stderr line; returns
// those lines in allocation order.
std::vector<std::string> FailEachAllocation(const std::function<void()> &fn) {
  std::vector<std::string> messages;
  const ChildResult clean = RunFailing(0, fn);
  EXPECT_TRUE(clean.exited && clean.status == 0) << clean.err;
  const size_t at = clean.out.rfind("\nallocations ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no allocation count in: " << clean.out;
    return messages;
  }
  const int total = std::atoi(clean.out.c_str() + at + 13);
  EXPECT_GT(total, 0);
  for (int n = 1; n <= total; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
    const ChildResult r = RunFailing(n, fn);
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(std::string::npos, r.out.find("allocations")) << "the failure was not noticed";
    messages.push_back(r.err);
  }
  return messages;
}

std::string GridLine(int location, const char *what) {
  return "-E- src/nc_gridutils.cpp:" + std::to_string(location) + ": Could not allocate " + what +
         " memory.\n";
}

class AllocFailure : public bwtest::TempDirTest {};

// ---------------------------------------------------------------------------
// Structure model and listing

// A root group with a dimension, a variable with a text and a number
// attribute, group attributes, and one subgroup with a variable of its own:
// every allocation site of the loaders is met at least once.
std::string MakeTree(const bwtest::TempDir &tmp) {
  const std::string path = tmp.file("tree.nc");
  int ncid = bwtest::CreateNc4(path), dim, var, sub, subvar;
  nc_def_dim(ncid, "x", 3, &dim);
  nc_def_var(ncid, "r", NC_INT, 1, &dim, &var);
  nc_put_att_text(ncid, var, "units", 1, "m");
  const double scale = 0.5;
  nc_put_att_double(ncid, var, "scale", NC_DOUBLE, 1, &scale);
  nc_put_att_text(ncid, NC_GLOBAL, "title", 1, "t");
  nc_def_grp(ncid, "sub", &sub);
  nc_def_var(sub, "v", NC_FLOAT, 1, &dim, &subvar);
  const float values[3] = {1, 2, 3};
  nc_put_var_float(sub, subvar, values);
  nc_close(ncid);
  return path;
}

std::string TreeLine(int location) {
  return "-E- src/nc4utils.cpp:" + std::to_string(location) + ": Memory allocation error.\n";
}

TEST_F(AllocFailure, StructureModelAndListing) {
  const std::string path = MakeTree(tmp);
  auto load_read_print = [&] {
    int ncid = -1;
    if (nc_open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR) std::_Exit(9);
    grp_nc_t root{};
    root.ncid = ncid;
    load_grp_nc(&root);
    readall_var(&root.grps[0].vars[0]);
    print_grp_nc(root);
    free_grp_nc(&root);
    nc_close(ncid);
  };
  const std::vector<std::string> messages = FailEachAllocation(load_read_print);
  std::set<std::string> got(messages.begin(), messages.end());
  std::set<std::string> want;
  for (int location : {58, 64, 122, 127, 190, 208, 267, 271, 293, 352, 449, 454})
    want.insert(TreeLine(location));
  EXPECT_EQ(want, got);
  // The loaders' allocations come in the order of the walk: the root's
  // dimensions, attributes and variables, then its subgroups.
  ASSERT_LE(4u, messages.size());
  EXPECT_EQ(TreeLine(122), messages[0]);
  EXPECT_EQ(TreeLine(127), messages[1]);
  EXPECT_EQ(TreeLine(190), messages[2]);
}

// ---------------------------------------------------------------------------
// Grid records

// A grid of 4 rows and 8 columns from -180 to 180 degrees, geometry from
// coordinate variables so that loading it describes three variables.
std::string MakeGrid(const bwtest::TempDir &tmp) {
  const std::string path = tmp.file("grid.nc");
  bwtest::GridLayout s = bwtest::FourByEight();
  s.lat_name = "lat";
  s.lon_name = "lon";
  s.lat_values = bwtest::Range(-67.5, 45, 4);
  s.lon_values = bwtest::Range(-157.5, 45, 8);
  bwtest::MakeGrid(path, s);
  return path;
}

TEST_F(AllocFailure, GridRecords) {
  const std::string path = MakeGrid(tmp);
  const std::string varinfo = GridLine(40, "variable info");
  const std::string gridinfo = GridLine(114, "grid info");
  const char *names[] = {"sst", nullptr};
  struct Case {
    const char *what;
    std::function<void()> call;
    std::vector<std::string> messages;
  } cases[] = {
      {"allocate_varinfo", [] { std::free(allocate_varinfo()); }, {varinfo}},
      {"allocate_gridinfo", [] { std::free(allocate_gridinfo()); }, {gridinfo}},
      {"load_varinfo",
       [&] {
         int ncid = -1;
         nc_open(path.c_str(), NC_NOWRITE, &ncid);
         std::free(load_varinfo(ncid, 2));
         nc_close(ncid);
       },
       {varinfo}},
      // The grid record, then one description each of the data variable,
      // the latitudes and the longitudes.
      {"allocate_gridinfo and init_gridinfo",
       [&] {
         gridinfo_t *grid = allocate_gridinfo();
         init_gridinfo(path.c_str(), names, grid);
         nc_close(grid->ncid);
         std::free(grid);
       },
       {gridinfo, varinfo, varinfo, varinfo}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.messages, FailEachAllocation(c.call));
  }
}

// The value blocks of a region: one block, or the two pieces on either side
// of the seam and the joined block.
TEST_F(AllocFailure, GridRegions) {
  const std::string path = MakeGrid(tmp);
  const std::string area_line = "Could not allocate grid area memory.\n";
  const char *names[] = {"sst", nullptr};
  auto region = [&](float east, float west) {
    return [&path, &names, east, west] {
      bw::alloc_hook = nullptr;  // the set-up is not under test
      gridinfo_t *grid = allocate_gridinfo();
      if (init_gridinfo(path.c_str(), names, grid) != 0) std::_Exit(9);
      g_count = 0;
      bw::alloc_hook = FailNth;
      grid_area_t area{};
      if (get_grid_area(grid, -30, 30, east, west, &area) != 0) std::_Exit(8);
      std::free(area.data);
      nc_close(grid->ncid);
      std::free(grid);
    };
  };
  // The grid is stored as float: its block is read as stored (456), then
  // widened into the region's block (455).
  EXPECT_EQ((std::vector<std::string>{"-E- src/nc_gridutils.cpp:455: " + area_line,
                                      "-E- src/nc_gridutils.cpp:456: " + area_line}),
            FailEachAllocation(region(10, -10)));
  EXPECT_EQ((std::vector<std::string>{"-E- src/nc_gridutils.cpp:471: " + area_line,
                                      "-E- src/nc_gridutils.cpp:479: " + area_line,
                                      "-E- src/nc_gridutils.cpp:484: " + area_line}),
            FailEachAllocation(region(-170, 170)));
}

}  // namespace
