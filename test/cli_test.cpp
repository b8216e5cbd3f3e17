// The brindlewick program run as a real process: outputs, exit statuses,
// and the files it writes.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <png.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "factories.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

using CliRun = bwtest::ProgramRun;

// Runs the program with the given arguments (a shell-quoted text), stdin
// from the given text.
CliRun Cli(const bwtest::TempDir &tmp, const std::string &args, const std::string &input = "") {
  return bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, input);
}

using bwtest::ExpectGolden;

// A global grid of 1-degree cells whose values are 1000 * row + column, with
// cell (100, 200) holding the fill value -999 and rows rising northward.
std::string MakeGlobalGrid(const bwtest::TempDir &tmp, const char *name = "grid.nc",
                           double left = -179.5, double right = 179.5, size_t rows = 180,
                           size_t cols = 360, double lower = -89.5, double upper = 89.5) {
  bwtest::GridLayout s;
  s.rows = rows;
  s.cols = cols;
  s.row_dim = "lat";
  s.col_dim = "lon";
  s.time_dim = false;
  s.type = NC_FLOAT;
  s.lower_lat = lower;
  s.upper_lat = upper;
  s.left_lon = left;
  s.right_lon = right;
  if (rows > 100 && cols > 200) s.cells.emplace_back(100, 200, -999.0);
  const std::string path = tmp.file(name);
  bwtest::MakeGrid(path, s);
  return path;
}

class CliTest : public bwtest::TempDirTest {};

TEST_F(CliTest, HelpAndVersion) {
  for (const char *args :
       {"--help", "create --help", "list --help", "grid --help", "grid info --help",
        "grid value --help", "grid region --help", "stamp --help"}) {
    SCOPED_TRACE(args);
    CliRun r = Cli(tmp, args);
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("Usage:")) << r.out;
  }
  CliRun v = Cli(tmp, "--version");
  EXPECT_EQ(0, v.status);
  EXPECT_EQ("brindlewick 0.4.0\n", v.out);
}

// Usage errors give status 2 and one line naming what is wrong (then the
// hint to run --help).
TEST_F(CliTest, UsageErrors) {
  std::string grid = MakeGlobalGrid(tmp);
  struct Case {
    std::string args, names;
  } cases[] = {
      {"", "subcommand"},
      {"frobnicate", "frobnicate"},
      {"list", "FILE"},
      {"create only-one-arg", "OUTPUT"},
      {"list x.nc --bogus", "--bogus"},
      {"create t.cdl o.nc --dim rows", "--dim rows"},
      {"create t.cdl o.nc --dim rows=-3", "--dim rows=-3"},
      {"grid value " + grid + " 10", "LON"},
      {"grid region " + grid + " 1 2 3", "WEST"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    CliRun r = Cli(tmp, c.args);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    std::string first = r.err.substr(0, r.err.find('\n'));
    EXPECT_EQ(0u, first.find("brindlewick: ")) << r.err;
    EXPECT_NE(std::string::npos, first.find(c.names)) << r.err;
  }
  CliRun bad = Cli(tmp, "grid value --classic " + grid, "10 20\nten twenty\n");
  EXPECT_EQ(2, bad.status);
  EXPECT_EQ("brindlewick: standard input line 2: expected \"LAT LON\"\n", bad.err);
}

TEST_F(CliTest, MissingFilesGiveOneClearLine) {
  const std::string missing = tmp.file("missing.nc");
  for (const std::string &args :
       {"list " + missing, "grid info " + missing, "grid value " + missing + " 1 2",
        "grid region " + missing + " -R1/2/3/4", "stamp " + missing}) {
    SCOPED_TRACE(args);
    CliRun r = Cli(tmp, args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.err.find("brindlewick: " + missing + ": ")) << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
  }
  // A missing template is refused before anything is created.
  CliRun t = Cli(tmp, "create " + tmp.file("missing.cdl") + " " + tmp.file("o.nc"));
  EXPECT_EQ(1, t.status);
  EXPECT_EQ("brindlewick: " + tmp.file("missing.cdl") + ": No such file or directory\n", t.err);
  // A file that is not netCDF.
  bwtest::WriteFile(tmp.file("text.nc"), "not netCDF\n");
  CliRun n = Cli(tmp, "list " + tmp.file("text.nc"));
  EXPECT_EQ(1, n.status);
  EXPECT_EQ(0u, n.err.find("brindlewick: " + tmp.file("text.nc") + ": ")) << n.err;
}

TEST_F(CliTest, CreateFromTemplateWithAndWithoutCallerDimensions) {
  const std::string examples = std::string(BRINDLEWICK_SOURCE_DIR) + "/examples/";
  CliRun r = Cli(tmp, "create " + examples + "l2_ocean.cdl " + tmp.file("a.nc"));
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Group: ")) << r.out;
  int ncid = bwtest::OpenNc(tmp.file("a.nc"));
  int ngrps = 0;
  nc_inq_grps(ncid, &ngrps, nullptr);
  EXPECT_GT(ngrps, 0);
  nc_close(ncid);

  CliRun d =
      Cli(tmp, "create " + examples + "l2_ocean_dim.cdl " + tmp.file("b.nc") +
                   " --dim number_of_lines=7 --dim pixels_per_line=9 --dim number_of_bands=2");
  ASSERT_EQ(0, d.status) << d.out << d.err;
  ncid = bwtest::OpenNc(tmp.file("b.nc"));
  int dimid;
  size_t len = 0;
  ASSERT_EQ(NC_NOERR, nc_inq_dimid(ncid, "pixels_per_line", &dimid));
  nc_inq_dimlen(ncid, dimid, &len);
  EXPECT_EQ(9u, len);
  nc_close(ncid);
}

TEST_F(CliTest, ListMatchesGolden) {
  std::string nc = tmp.file("list.nc");
  ASSERT_EQ(0, bwtest::RunCommand(std::string(NCGEN_PATH) + " -4 -o '" + nc + "' '" +
                                  bwtest::DataDir() + "/cli_list.cdl'"));
  CliRun r = Cli(tmp, "list --classic " + nc);
  ASSERT_EQ(0, r.status) << r.err;
  ExpectGolden("ref_cli_list.txt", r.out);
  CliRun g = Cli(tmp, "list --classic " + nc + " --group /obs/inner");
  ASSERT_EQ(0, g.status) << g.err;
  ExpectGolden("ref_cli_list_inner.txt", g.out);
  CliRun missing = Cli(tmp, "list " + nc + " --group nowhere");
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ("brindlewick: " + nc + ": no group /nowhere\n", missing.err);
}

TEST_F(CliTest, GridInfoMatchesGolden) {
  std::string grid = MakeGlobalGrid(tmp);
  CliRun r = Cli(tmp, "grid info --classic " + grid);
  ASSERT_EQ(0, r.status) << r.err;
  // The first line names the temporary file.
  ExpectGolden("ref_cli_grid_info.txt", r.out.substr(r.out.find('\n') + 1));
  EXPECT_EQ("file\t= " + grid + "\n", r.out.substr(0, r.out.find('\n') + 1));
  CliRun none = Cli(tmp, "grid info --classic " + grid + " --var nothing");
  EXPECT_EQ(1, none.status);
  EXPECT_EQ("brindlewick: " + grid + ": " + nc_strerror(NC_ENOTVAR) + "\n", none.err);
}

TEST_F(CliTest, GridValueSingleAndBatch) {
  std::string grid = MakeGlobalGrid(tmp);
  CliRun one = Cli(tmp, "grid value --classic " + grid + " 0.5 -179.5");
  ASSERT_EQ(0, one.status) << one.err;
  EXPECT_EQ("0.5 -179.5 90000\n", one.out);
  // Negative positions are positions, not options.
  CliRun neg = Cli(tmp, "grid value --classic " + grid + " -89.5 -0.5");
  EXPECT_EQ("-89.5 -0.5 179\n", neg.out);

  // Row 100 is latitude 10..11, column 200 longitude 20..21: the fill cell.
  const std::string input = "0.5 -179.5\n10.5 20.5\n-89.5 179.5\n  45 45  \n";
  CliRun near = Cli(tmp, "grid value --classic " + grid, input);
  ASSERT_EQ(0, near.status) << near.err;
  EXPECT_EQ("0.5 -179.5 90000\n10.5 20.5 fill\n-89.5 179.5 359\n45 45 135225\n", near.out);
  // Bilinear at a cell's outer corner is that cell; halfway to the next row
  // and column blends the four.
  CliRun bil = Cli(tmp, "grid value --classic --bilinear " + grid, "0 -180\n0.5 -179.5\n");
  ASSERT_EQ(0, bil.status) << bil.err;
  EXPECT_EQ("0 -180 90000\n0.5 -179.5 90500.5\n", bil.out);

  std::string regional = MakeGlobalGrid(tmp, "regional.nc", 30.5, 49.5, 10, 20, 10.5, 19.5);
  CliRun out = Cli(tmp, "grid value --classic " + regional, "15 40\n15 60\n");
  EXPECT_EQ("15 40 5010\n15 60 outside\n", out.out);
  CliRun outb = Cli(tmp, "grid value --classic --bilinear " + regional + " 15 60");
  EXPECT_EQ("15 60 outside\n", outb.out);
}

struct Png {
  png_uint_32 w = 0, h = 0;
  std::vector<unsigned char> rgba;
  const unsigned char *at(png_uint_32 x, png_uint_32 y) const { return &rgba[(y * w + x) * 4]; }
};

bool ReadPng(const std::string &path, Png *img) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGBA;
  img->w = image.width;
  img->h = image.height;
  img->rgba.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, img->rgba.data(), 0, nullptr) != 0;
}

TEST_F(CliTest, RegionSizesCsvAndQuickLook) {
  std::string grid = MakeGlobalGrid(tmp);
  // Across the 180-degree meridian: west 170, east -170.
  CliRun r = Cli(tmp, "grid region --classic " + grid + " -R170/-170/5/15 --csv " +
                          tmp.file("r.csv") + " --png " + tmp.file("r.png"));
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("rows 11, columns 21\nlatitude 5 to 16, longitude 170 to 191\nvalues written to " +
                tmp.file("r.csv") + "\nquick-look image written to " + tmp.file("r.png") + "\n",
            r.out);
  std::string csv = bwtest::ReadFile(tmp.file("r.csv"));
  EXPECT_EQ(0u, csv.find("lat,lon,value\n5.500000,170.500000,95350\n")) << csv.substr(0, 80);
  EXPECT_EQ(1u + 11 * 21, static_cast<size_t>(std::count(csv.begin(), csv.end(), '\n')));
  // The eleventh column is the first one east of the meridian.
  EXPECT_NE(std::string::npos, csv.find("5.500000,-179.500000,95000\n"));

  // A region holding the fill cell: its pixel is transparent.
  CliRun f = Cli(tmp, "grid region --classic " + grid + " -R15/25/5/15 --png " + tmp.file("f.png") +
                          " --csv " + tmp.file("f.csv"));
  ASSERT_EQ(0, f.status) << f.err;
  EXPECT_NE(std::string::npos, bwtest::ReadFile(tmp.file("f.csv")).find("10.500000,20.500000,\n"));
  Png img;
  ASSERT_TRUE(ReadPng(tmp.file("f.png"), &img));
  // 11 rows x 11 columns, enlarged by a whole factor, then the colour bar.
  const png_uint_32 scale = 16;
  EXPECT_EQ(11 * scale, img.w);
  EXPECT_GT(img.h, 11 * scale);
  // North up: the fill cell (row 100 = region row 5, column 200 = region
  // column 5) is in picture row 11 - 1 - 5.
  EXPECT_EQ(0, img.at(5 * scale + 1, 5 * scale + 1)[3]);
  // The smallest value (southern-western cell, bottom left) is the first
  // colour of the scale, the largest (top right) the last.
  const unsigned char *lo = img.at(1, 10 * scale + 1);
  EXPECT_EQ((std::vector<int>{68, 1, 84, 255}), (std::vector<int>{lo[0], lo[1], lo[2], lo[3]}));
  const unsigned char *hi = img.at(10 * scale + 1, 1);
  EXPECT_EQ((std::vector<int>{253, 231, 37, 255}), (std::vector<int>{hi[0], hi[1], hi[2], hi[3]}));

  std::string regional = MakeGlobalGrid(tmp, "regional.nc", 30.5, 49.5, 10, 20, 10.5, 19.5);
  CliRun outside = Cli(tmp, "grid region --classic " + regional + " -R55/60/15/16 --var sst");
  EXPECT_EQ(1, outside.status);
  EXPECT_EQ("brindlewick: " + regional + ": the region does not lie within the grid\n",
            outside.err);
}

TEST_F(CliTest, StampWritesAttributesAndHistory) {
  std::string nc = tmp.file("s.nc");
  int ncid = bwtest::CreateNc4(nc);
  nc_put_att_text(ncid, NC_GLOBAL, "history", 5, "made.");
  nc_close(ncid);
  CliRun r = Cli(tmp, "stamp " + nc + " --doi 10.5067/EXAMPLE --history");
  ASSERT_EQ(0, r.status) << r.err;
  ncid = bwtest::OpenNc(nc);
  EXPECT_EQ("10.5067/EXAMPLE", bwtest::GetTextAtt(ncid, NC_GLOBAL, "identifier_product_doi"));
  std::string history = bwtest::GetTextAtt(ncid, NC_GLOBAL, "history");
  // The newest entry first, the command line as typed, the older line kept.
  const std::string entry = ": brindlewick stamp " + nc + " --doi 10.5067/EXAMPLE --history\nmade.";
  EXPECT_EQ(history.size() - entry.size(), history.find(entry)) << history;
  EXPECT_EQ("CF-1.8 ACDD-1.3", bwtest::GetTextAtt(ncid, NC_GLOBAL, "Conventions"));
  nc_close(ncid);
}

}  // namespace
