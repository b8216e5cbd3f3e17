/*
 * Checks the netCDF header loader, its CDL-like listing and the status checks against small files
 * written on the spot, hand-built records and the ncdump tool. Calls that may end the process run
 * in a child, whose exit status, stdout and stderr are then compared; other listings are captured
 * inside this process by redirecting the stdout descriptor. Loader tests write a file, reopen it,
 * load the tree of records, assert on it, and release the records before closing the id. The
 * failure tests depend on exact location numbers and on the order of allocations, so a change to
 * either in src/nc4utils.cpp needs the tables here changed with it. The last part reduces two
 * listings of one file to lists of items and compares them pairwise.
 */
#include "nc4utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "factories.h"
#include "internal.h"
#include "ncbuild.h"
#include "tempdir.h"

using bwtest::ChildResult;
using bwtest::RunInChild;

namespace {

// The child writes a marker after the call, so a check that returns shows
// it on stdout and one that ends the process does not.
struct StatusCase {
  const char *name;
  std::function<void()> call;
  // True if the child must reach its marker and exit with 0; false if the call must end the
  // process with status 1 before anything is on stdout.
  bool returns;
  std::string err;  // exact stderr
};

// The argument orders differ: check_err and report_err take the line before the file,
// exit_on_nc_error takes the file first, and so do their messages. Expected reasons come from
// nc_strerror, so the test does not depend on the library's wording. Status 2 shows that a
// positive code counts as a failure just as netCDF's negative ones do.
TEST(StatusChecks, LinesStreamsAndExitStatus) {
  const std::string enotvar = nc_strerror(NC_ENOTVAR);
  const std::string success = nc_strerror(NC_NOERR);
  const StatusCase cases[] = {
      {"check_err 0", [] { check_err(0, 12, "f.c"); }, true, ""},
      {"report_err 0", [] { report_err(0, 12, "f.c"); }, true, ""},
      {"check_err fails", [] { check_err(NC_ENOTVAR, 12, "f.c"); }, false,
       "line 12 of f.c: " + enotvar + "\n"},
      {"check_err positive status", [] { check_err(2, 7, "g.c"); }, false,
       "line 7 of g.c: " + std::string(nc_strerror(2)) + "\n"},
      {"report_err returns", [] { report_err(NC_ENOTVAR, 12, "f.c"); }, true,
       "line 12 of f.c: " + enotvar + "\n"},
      {"exit_on_nc_error 0", [] { exit_on_nc_error(0, "f.c", 3); }, true, ""},
      {"exit_on_nc_error fails", [] { exit_on_nc_error(NC_ENOTVAR, "f.c", 3); }, false,
       "-E- f.c:3: " + enotvar + "\n"},
      {"exit_on_alloc_error", [] { exit_on_alloc_error("f.c", 58); }, false,
       "-E- f.c:58: Memory allocation error.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = RunInChild([&] {
      c.call();
      std::printf("returned\n");
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(c.returns ? 0 : 1, r.status);
    EXPECT_EQ(c.returns ? "returned\n" : "", r.out);
    EXPECT_EQ(c.err, r.err);
  }
}

// The exit status is 1 whatever the netCDF status was.
TEST(StatusChecks, ExitStatusIsNeverTheNetcdfStatus) {
  // An exit status keeps only the low 8 bits, so a netCDF status passed through would show up
  // altered: NC_EBADID is -33 and would arrive as 223. The value 1 cannot tell the two behaviours
  // apart; the other three can.
  for (int status : {NC_EBADID, NC_EHDFERR, 1, 255}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(1, RunInChild([=] { check_err(status, 1, "x"); }).status);
    EXPECT_EQ(1, RunInChild([=] { exit_on_nc_error(status, "x", 1); }).status);
  }
}

// The fatal checks flush stderr themselves: with stderr fully buffered the
// line must still arrive whole even if the process were killed right after
// (the report of report_err is seen before later output of the caller).
TEST(StatusChecks, ReportErrFlushesBeforeReturning) {
  ChildResult r = RunInChild([] {
    // Static because stderr goes on using the buffer until the process ends, which is longer than
    // a local of the lambda would last.
    static char buf[BUFSIZ];
    std::setvbuf(stderr, buf, _IOFBF, sizeof buf);
    report_err(NC_EBADID, 5, "f.c");
    std::_Exit(0);  // no exit-time flush: only an explicit one gets it out
  });
  EXPECT_EQ("line 5 of f.c: " + std::string(nc_strerror(NC_EBADID)) + "\n", r.err);
}

// A normal exit flushes stdio and would hide a missing flush in check_err. With bw::exit_hook
// replaced by _Exit that last flush is gone, so the line reaches r.err only if it was flushed
// before the hook was called.
TEST(StatusChecks, CheckErrFlushesBeforeExit) {
  ChildResult r = RunInChild([] {
    static char buf[BUFSIZ];
    std::setvbuf(stderr, buf, _IOFBF, sizeof buf);
    bw::exit_hook = [](int) { std::_Exit(1); };  // skip the exit-time flush
    check_err(NC_EBADID, 5, "f.c");
  });
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("line 5 of f.c: " + std::string(nc_strerror(NC_EBADID)) + "\n", r.err);
}

}  // namespace

namespace {

using bwtest::DataDir;
using bwtest::TempDirTest;

// Runs fn in this process with stdout sent to a temporary file and returns
// what it wrote (in-process, so LeakSanitizer sees what the listing leaves).
std::string CaptureStdout(const std::function<void()> &fn) {
  // Text already buffered belongs to the real stdout; without this flush it would end up in the
  // temporary file and in the returned string.
  std::fflush(stdout);
  FILE *f = std::tmpfile();
  // The duplicate keeps the real stdout open while dup2 points its descriptor at the temporary
  // file; it is the only way back after fn.
  int saved = dup(fileno(stdout));
  dup2(fileno(f), fileno(stdout));
  fn();
  // Must come before the descriptor is restored, or what fn left in the stdio buffer would go to
  // the real stdout and be missing from the result.
  std::fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  std::string text;
  // The duplicated descriptor shares its file offset with f, so after fn the offset stands at the
  // end of the text and reading has to start over from 0.
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

using bwtest::ExpectGolden;

// The error line of a fatal check of this module at location loc.
::testing::AssertionResult IsFatalLine(const std::string &err, int loc, const std::string &reason) {
  // The whole of stderr is compared, so an extra line or a missing newline fails too, not just a
  // wrong location.
  const std::string want = "-E- src/nc4utils.cpp:" + std::to_string(loc) + ": " + reason + "\n";
  if (err == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "stderr is \"" << err << "\", expected \"" << want << "\"";
}

const std::string kAllocMsg = "Memory allocation error.";

// The file of the listing example: root with x = 3, float v(x) with units
// "m" and scale 0.5, global title "t", subgroup sub with a scalar int n.
void BuildExample(const std::string &path) {
  // The definitions here set the allocation sequence that AllocationFailuresNameTheirLocation
  // lists: one more attribute, variable or group adds entries to its table, and the golden listing
  // changes as well.
  int ncid = bwtest::CreateNc4(path), x, v, sub, n;
  NC_OK(nc_def_dim(ncid, "x", 3, &x));
  NC_OK(nc_def_var(ncid, "v", NC_FLOAT, 1, &x, &v));
  NC_OK(nc_put_att_text(ncid, v, "units", 1, "m"));
  double scale = 0.5;
  NC_OK(nc_put_att_double(ncid, v, "scale", NC_DOUBLE, 1, &scale));
  NC_OK(nc_put_att_text(ncid, NC_GLOBAL, "title", 1, "t"));
  NC_OK(nc_def_grp(ncid, "sub", &sub));
  NC_OK(nc_def_var(sub, "n", NC_INT, 0, nullptr, &n));
  NC_OK(nc_close(ncid));
}

class ListingTest : public TempDirTest {};

TEST_F(ListingTest, ExampleMatchesGoldenFile) {
  const std::string path = tmp.file("example.nc");
  // A fatal assertion inside a helper leaves just that helper; this wrapper ends the test too, so
  // it does not go on with a half-written file.
  ASSERT_NO_FATAL_FAILURE(BuildExample(path));
  int ncid = bwtest::OpenNc(path);
  grp_nc_t root{};
  root.ncid = ncid;
  ASSERT_EQ(0, load_grp_nc(&root));
  std::string out = CaptureStdout([&] { print_grp_nc(root); });
  ExpectGolden("nc4utils_ref_listing.txt", out);
  free_grp_nc(&root);
  nc_close(ncid);
}

// Records built by hand: the listing reads only the records.
TEST(Listing, EdgeCasesOfTheRecords) {
  // A group with nothing in it.
  grp_nc_t empty{};
  std::strcpy(empty.name, "e");
  EXPECT_EQ("\ngroup: e {\n} // group e\n\n", CaptureStdout([&] { print_grp_nc(empty); }));

  // Only the first ndims records are the group's dimensions; a length above
  // INT_MAX prints whole, as the unsigned number it is.
  dim_nc_t dims[3] = {{"own", 3000000000u}, {"parent", 2}, {"other", 1}};
  EXPECT_EQ("\town = 3000000000 ;\n", CaptureStdout([&] { print_dims_nc(dims, 1); }));
  // The largest 64-bit value: printed through a signed format it would come out as -1.
  dim_nc_t longest{"l", size_t{18446744073709551615u}};
  EXPECT_EQ("\tl = 18446744073709551615 ;\n", CaptureStdout([&] { print_dims_nc(&longest, 1); }));
  EXPECT_EQ("", CaptureStdout([&] { print_dims_nc(dims, 0); }));

  // Attributes without values are left out.
  char text[] = {'a', 'b', '\0'};
  int ints[] = {1, -2};
  att_nc_t atts[3] = {{"empty", NC_CHAR, 0, text}, {"t", NC_CHAR, 2, text}, {"i", NC_INT, 2, ints}};
  EXPECT_EQ("\t\tv:t = \"ab\" ;\n\t\tv:i = 1, -2 ;\n",
            CaptureStdout([&] { print_atts_nc(atts, 3, "v"); }));

  // Type codes without a listing name (user-defined types) print as numbers.
  static var_nc_t vars[3];
  // Zeroed counts mean "none": vars[0] keeps ndims 0 and so prints without parentheses, and natts
  // 0 gives no attribute lines below it.
  std::memset(vars, 0, sizeof vars);
  std::strcpy(vars[0].name, "s");
  vars[0].type = NC_STRING;
  std::strcpy(vars[1].name, "u");
  vars[1].type = 42;
  vars[1].ndims = 2;
  // The names in parentheses come from the variable's own dims pointer, here the first two of the
  // three records, own and parent.
  vars[1].dims = dims;
  std::strcpy(vars[2].name, "neg");
  vars[2].type = -3;
  vars[2].natts = 1;
  vars[2].atts = &atts[2];
  EXPECT_EQ("\tstring s ;\n\t42 u(own, parent) ;\n\t-3 neg ;\n\t\tneg:i = 1, -2 ;\n",
            CaptureStdout([&] { print_vars_nc(vars, 3); }));
}

// Every type code through format_ncval.
TEST(FormatNcval, EveryTypeCode) {
  // Values are joined with a comma and a space and carry a suffix for their type, while int and
  // double have none. Floating-point values keep six significant digits: 3.4028235e38 becomes
  // 3.40282e+38f and 1234567 becomes 1.23457e+06. A char block is one quoted text that ends at its
  // first NUL, so five bytes holding a, b, NUL, c, d give "ab". With length 0 a char block still
  // gives its pair of quotes, where the numeric and unknown types give an empty text.
  signed char bytes[] = {-3, 0, 127};
  char chars[] = {'a', 'b', 'c', '\0'};
  char nul_inside[] = {'a', 'b', '\0', 'c', 'd', '\0'};
  short shorts[] = {12, -1};
  int ints[] = {7, INT32_MIN};
  float floats[] = {1.0f, 2.5f, 0.1f, 3.4028235e38f};
  double doubles[] = {1e20, 0.5, 1234567.0, -0.0001};
  unsigned char ubytes[] = {200, 255};
  unsigned short ushorts[] = {65535};
  unsigned int uints[] = {4000000000u};
  long long int64s[] = {1, 2};
  const std::string unknown10 = "\tvalue of unknown type 10, nvals 2)";
  struct Case {
    const char *name;
    // Null in the rows whose type has no format or whose length is 0: the text has to be made
    // there without reading the data.
    void *data;
    nc_type type;
    size_t len;
    std::string text;
  } cases[] = {
      {"byte", bytes, NC_BYTE, 3, "-3b, 0b, 127b"},
      {"char", chars, NC_CHAR, 3, "\"abc\""},
      {"char empty", chars, NC_CHAR, 0, "\"\""},
      {"char NUL inside", nul_inside, NC_CHAR, 5, "\"ab\""},
      {"short", shorts, NC_SHORT, 2, "12s, -1s"},
      {"int", ints, NC_INT, 2, "7, -2147483648"},
      {"float", floats, NC_FLOAT, 4, "1f, 2.5f, 0.1f, 3.40282e+38f"},
      {"double", doubles, NC_DOUBLE, 4, "1e+20, 0.5, 1.23457e+06, -0.0001"},
      {"ubyte", ubytes, NC_UBYTE, 2, "200UB, 255UB"},
      {"ushort", ushorts, NC_USHORT, 1, "65535US"},
      {"uint", uints, NC_UINT, 1, "4000000000U"},
      {"int64 twice", int64s, NC_INT64, 2, unknown10 + ", " + unknown10},
      {"uint64", int64s, NC_UINT64, 1, "\tvalue of unknown type 11, nvals 1)"},
      {"string", nullptr, NC_STRING, 1, "\tvalue of unknown type 12, nvals 1)"},
      {"notype", nullptr, NC_NAT, 1, "\tvalue of unknown type 0, nvals 1)"},
      {"user-defined", nullptr, 300, 1, "\tvalue of unknown type 300, nvals 1)"},
      {"negative", nullptr, -7, 1, "\tvalue of unknown type -7, nvals 1)"},
      {"numeric empty", nullptr, NC_DOUBLE, 0, ""},
      {"unknown empty", nullptr, NC_INT64, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The result is a malloc'd string that the caller frees; with no values it is an empty string,
    // not null.
    char *text = format_ncval(c.data, c.type, c.len);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(c.text, text);
    std::free(text);
  }
}

// The longest texts fit in the 64 bytes a value that the block is sized for.
TEST(FormatNcval, WidestValuesFit) {
  // The largest, the smallest normal and the smallest subnormal double, all negative: sign, six
  // digits and a three-digit exponent make 13 characters each.
  double d[3] = {-1.7976931348623157e308, -2.2250738585072014e-308, -4.9e-324};
  char *text = format_ncval(d, NC_DOUBLE, 3);
  EXPECT_EQ("-1.79769e+308, -2.22507e-308, -4.94066e-324", std::string(text));
  std::free(text);
  text = format_ncval(nullptr, INT32_MIN, 3);
  const std::string one = "\tvalue of unknown type -2147483648, nvals 3)";
  EXPECT_EQ(one + ", " + one + ", " + one, std::string(text));
  std::free(text);
}

// A char block of exactly len bytes is read, never written (the sanitizer
// build catches any access at data[len]).
TEST(FormatNcval, CharBlockOfExactLengthIsOnlyRead) {
  // No NUL follows the two characters, so the end of the text has to come from len and not from a
  // terminator.
  std::vector<char> block = {'h', 'i'};
  char *text = format_ncval(block.data(), NC_CHAR, block.size());
  EXPECT_EQ("\"hi\"", std::string(text));
  EXPECT_EQ((std::vector<char>{'h', 'i'}), block);
  std::free(text);
}

// Holds one open file and the records loaded from it, and releases both after the test. The zeroed
// root and the ncid of -1 let TearDown run even if the test stopped before Load.
class LoaderTest : public TempDirTest {
 protected:
  void TearDown() override {
    free_grp_nc(&root);
    if (ncid >= 0) nc_close(ncid);
  }
  // Meant for one call per test: a second would overwrite ncid and leave the first file open.
  void Load(const std::string &path) {
    ncid = bwtest::OpenNc(path);
    root.ncid = ncid;
    ASSERT_EQ(0, load_grp_nc(&root));
  }
  int ncid = -1;
  grp_nc_t root{};
};

// n may be larger than the group's ndims, because a group's list goes on with the dimensions of
// its ancestors after its own. Nothing here checks the bound, so the caller must know how many
// dimensions are visible.
std::vector<std::string> DimNames(const dim_nc_t *dims, int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; i++) names.push_back(dims[i].name);
  return names;
}

TEST_F(LoaderTest, EmptyGroupHasZeroCountsAndNullLists) {
  int id = bwtest::CreateNc4(tmp.file("empty.nc"));
  NC_OK(nc_close(id));
  Load(tmp.file("empty.nc"));
  EXPECT_STREQ("/", root.name);
  EXPECT_EQ(0, root.ndims);
  EXPECT_EQ(nullptr, root.dims);
  EXPECT_EQ(0, root.natts);
  EXPECT_EQ(nullptr, root.atts);
  EXPECT_EQ(0, root.nvars);
  EXPECT_EQ(nullptr, root.vars);
  EXPECT_EQ(0, root.ngrps);
  EXPECT_EQ(nullptr, root.grps);
  free_grp_nc(&root);
  free_grp_nc(&root);  // a released record is empty: releasing again is harmless
  free_grp_nc(nullptr);
  free_dims_nc(nullptr);
  // The count of 3 with a null list shows that the pointer is checked before the count is used.
  free_atts_nc(nullptr, 3);
  free_vars_nc(nullptr, 3);
}

TEST_F(LoaderTest, NestedGroupsLoadWholeSubtrees) {
  int id = bwtest::CreateNc4(tmp.file("nested.nc")), a, a1, a2, b, deep;
  NC_OK(nc_def_grp(id, "a", &a));
  NC_OK(nc_def_grp(a, "a1", &a1));
  NC_OK(nc_def_grp(a1, "deep", &deep));
  NC_OK(nc_def_grp(a, "a2", &a2));
  NC_OK(nc_def_grp(id, "b", &b));
  NC_OK(nc_close(id));
  Load(tmp.file("nested.nc"));
  // Child groups are expected in the order they were defined, at each level: a before b, and a1
  // before a2.
  ASSERT_EQ(2, root.ngrps);
  const grp_nc_t &ga = root.grps[0];
  EXPECT_STREQ("a", ga.name);
  EXPECT_STREQ("b", root.grps[1].name);
  EXPECT_EQ(0, root.grps[1].ngrps);
  EXPECT_EQ(nullptr, root.grps[1].grps);
  ASSERT_EQ(2, ga.ngrps);
  EXPECT_STREQ("a1", ga.grps[0].name);
  EXPECT_STREQ("a2", ga.grps[1].name);
  ASSERT_EQ(1, ga.grps[0].ngrps);
  EXPECT_STREQ("deep", ga.grps[0].grps[0].name);
  int want = -1;
  // A record must carry the id of its own group in this open file, not that of the root; netCDF's
  // look-up by full path gives the value to compare with.
  NC_OK(nc_inq_grp_full_ncid(ncid, "/a/a1/deep", &want));
  EXPECT_EQ(want, ga.grps[0].grps[0].ncid);
  std::string out = CaptureStdout([&] { print_grp_nc(root); });
  EXPECT_EQ(
      "\ngroup: / {\n\ngroup: a {\n\ngroup: a1 {\n\ngroup: deep {\n} // group deep\n\n"
      "} // group a1\n\n\ngroup: a2 {\n} // group a2\n\n} // group a\n\n"
      "\ngroup: b {\n} // group b\n\n} // group /\n\n",
      out);
}

// netCDF lists a group's visible dimension ids sorted; ancestors' ids that
// are lower than the group's own must not take the place of its own.
TEST_F(LoaderTest, GroupDimensionsComeFirstThenAncestors) {
  // Dimension ids are handed out across the whole file in order of creation: x, y, z, w are 0, 1,
  // 2, 3, and g sees all four. Taking the first ndims = 1 of the sorted ids would present x as g's
  // own dimension. The loader has to bring z to the front and keep the rest in order, which gives
  // z, x, y, w.
  int id = bwtest::CreateNc4(tmp.file("dims.nc")), x, y, z, w, g, h, v;
  NC_OK(nc_def_dim(id, "x", 2, &x));
  NC_OK(nc_def_dim(id, "y", 3, &y));
  NC_OK(nc_def_grp(id, "g", &g));
  NC_OK(nc_def_dim(g, "z", 4, &z));
  NC_OK(nc_def_dim(id, "w", 5, &w));  // an ancestor's dimension after z
  NC_OK(nc_def_grp(g, "h", &h));
  int vdims[2] = {z, x};
  NC_OK(nc_def_var(g, "v", NC_INT, 2, vdims, &v));
  NC_OK(nc_close(id));
  Load(tmp.file("dims.nc"));

  EXPECT_EQ(3, root.ndims);
  EXPECT_EQ((std::vector<std::string>{"x", "y", "w"}), DimNames(root.dims, 3));
  const grp_nc_t &gg = root.grps[0];
  // ndims counts the group's own dimensions only, though the list behind it holds four records;
  // the listing below therefore shows z alone.
  EXPECT_EQ(1, gg.ndims);
  EXPECT_EQ((std::vector<std::string>{"z", "x", "y", "w"}), DimNames(gg.dims, 4));
  EXPECT_EQ(4u, gg.dims[0].len);
  const grp_nc_t &gh = gg.grps[0];
  EXPECT_EQ(0, gh.ndims);
  // A group without dimensions of its own still has a list when its ancestors define some, so a
  // null test on dims does not say whether ndims is 0.
  ASSERT_NE(nullptr, gh.dims);
  EXPECT_EQ((std::vector<std::string>{"x", "y", "z", "w"}), DimNames(gh.dims, 4));

  // The variable keeps its own dimension order.
  ASSERT_EQ(1, gg.nvars);
  // The order is that of the definition, z then x, and it mixes a dimension of g with one of the
  // root; the sorted ids would give x, z.
  EXPECT_EQ((std::vector<std::string>{"z", "x"}), DimNames(gg.vars[0].dims, 2));
  EXPECT_EQ(z, gg.vars[0].dimids[0]);
  EXPECT_EQ(x, gg.vars[0].dimids[1]);

  std::string out = CaptureStdout([&] { print_grp_nc(gg); });
  EXPECT_EQ(
      "\ngroup: g {\ndimensions:\n\tz = 4 ;\nvariables:\n\tint v(z, x) ;\n\n"
      "group: h {\n} // group h\n\n} // group g\n\n",
      out);
}

TEST_F(LoaderTest, VariablesAndAttributeValues) {
  int id = bwtest::CreateNc4(tmp.file("vars.nc")), x, t, s, v;
  NC_OK(nc_def_dim(id, "x", 2, &x));
  NC_OK(nc_def_dim(id, "t", NC_UNLIMITED, &t));
  NC_OK(nc_def_var(id, "s", NC_DOUBLE, 0, nullptr, &s));
  int vdims[2] = {t, x};
  NC_OK(nc_def_var(id, "v", NC_SHORT, 2, vdims, &v));
  NC_OK(nc_put_att_text(id, v, "units", 5, "m s-1"));
  // Two kinds of empty attribute, text and int, are stored so that the records can be checked to
  // keep them with length 0 while the listing skips them.
  NC_OK(nc_put_att_text(id, v, "blank", 0, ""));
  NC_OK(nc_put_att_int(id, v, "none", NC_INT, 0, nullptr));
  short range[2] = {-5, 5};
  NC_OK(nc_put_att_short(id, v, "valid_range", NC_SHORT, 2, range));
  const char *strs[2] = {"one", "two"};
  NC_OK(nc_put_att_string(id, NC_GLOBAL, "names", 2, strs));
  // The largest uint64, which a detour through a signed integer or a double would not bring back
  // exactly.
  unsigned long long big = 18446744073709551615ull;
  NC_OK(nc_put_att_ulonglong(id, NC_GLOBAL, "big", NC_UINT64, 1, &big));
  NC_OK(nc_close(id));
  Load(tmp.file("vars.nc"));

  ASSERT_EQ(2, root.nvars);
  const var_nc_t &vs = root.vars[0];
  EXPECT_STREQ("s", vs.name);
  EXPECT_EQ(NC_DOUBLE, vs.type);
  EXPECT_EQ(0, vs.ndims);
  EXPECT_EQ(nullptr, vs.dims);
  EXPECT_EQ(0, vs.natts);
  EXPECT_EQ(nullptr, vs.atts);
  // Loading takes in descriptions only; data stays null until readall_var is called on the record.
  EXPECT_EQ(nullptr, vs.data);
  EXPECT_EQ(ncid, vs.ncid);

  const var_nc_t &vv = root.vars[1];
  EXPECT_EQ(v, vv.varid);
  EXPECT_EQ(NC_SHORT, vv.type);
  ASSERT_EQ(2, vv.ndims);
  EXPECT_EQ(0u, vv.dims[0].len);  // unlimited, nothing written
  ASSERT_EQ(4, vv.natts);
  const att_nc_t *a = vv.atts;
  EXPECT_STREQ("units", a[0].name);
  EXPECT_EQ(NC_CHAR, a[0].type);
  EXPECT_EQ(5u, a[0].len);
  EXPECT_STREQ("m s-1", static_cast<char *>(a[0].data));  // NUL at data[len]
  EXPECT_EQ(0u, a[1].len);
  // A text of length 0 still gets a block holding just the NUL, so the data of a char attribute
  // can be used as a C string whatever its length.
  ASSERT_NE(nullptr, a[1].data);
  EXPECT_EQ('\0', static_cast<char *>(a[1].data)[0]);
  EXPECT_EQ(NC_INT, a[2].type);
  EXPECT_EQ(0u, a[2].len);
  EXPECT_EQ(-5, static_cast<short *>(a[3].data)[0]);
  EXPECT_EQ(5, static_cast<short *>(a[3].data)[1]);

  ASSERT_EQ(2, root.natts);
  EXPECT_EQ(NC_STRING, root.atts[0].type);
  // String values are held as an array of pointers, so data is a char ** here, unlike the char *
  // of a text attribute.
  EXPECT_STREQ("two", static_cast<char **>(root.atts[0].data)[1]);
  EXPECT_EQ(big, *static_cast<unsigned long long *>(root.atts[1].data));

  // Empty attributes are left out; unknown types print their stand-in text.
  std::string out = CaptureStdout([&] { print_grp_nc(root); });
  EXPECT_EQ(
      "\ngroup: / {\ndimensions:\n\tx = 2 ;\n\tt = 0 ;\nvariables:\n\tdouble s ;\n"
      "\tshort v(t, x) ;\n\t\tv:units = \"m s-1\" ;\n\t\tv:valid_range = -5s, 5s ;\n"
      "\n// attributes:\n\t\t:names = \tvalue of unknown type 12, nvals 2), \tvalue of unknown "
      "type 12, nvals 2) ;\n\t\t:big = \tvalue of unknown type 11, nvals 1) ;\n} // group /\n\n",
      out);

  // The lower loaders alone give the same records.
  att_nc_t *atts = load_atts_nc(ncid, v);
  // Index 3 because attributes keep their order of definition and the empty ones keep their
  // places: units, blank, none, valid_range.
  EXPECT_STREQ("valid_range", atts[3].name);
  // The loader returns the bare array, so the caller supplies the number of attributes when
  // releasing it.
  free_atts_nc(atts, 4);
  EXPECT_EQ(nullptr, load_atts_nc(ncid, s));
  var_nc_t *vars = load_vars_nc(ncid);
  EXPECT_STREQ("v", vars[1].name);
  free_vars_nc(vars, 2);
}

// The search by name looks at the direct children of the group passed in: neither that group's own
// variables nor those of grandchildren are found. The id searches instead try a null-terminated
// list of names in order and stop at the first one that exists.
TEST_F(LoaderTest, Searches) {
  const std::string path = tmp.file("search.nc");
  int id = bwtest::CreateNc4(path), x, g1, g2, gg, v;
  NC_OK(nc_def_dim(id, "x", 2, &x));
  NC_OK(nc_def_var(id, "top", NC_INT, 0, nullptr, &v));
  NC_OK(nc_def_grp(id, "g1", &g1));
  NC_OK(nc_def_var(g1, "a", NC_INT, 0, nullptr, &v));
  NC_OK(nc_def_var(g1, "b", NC_INT, 0, nullptr, &v));
  NC_OK(nc_def_grp(g1, "grandchild", &gg));
  NC_OK(nc_def_var(gg, "deep", NC_INT, 0, nullptr, &v));
  NC_OK(nc_def_grp(id, "g2", &g2));
  NC_OK(nc_def_var(g2, "b", NC_INT, 0, nullptr, &v));
  NC_OK(nc_close(id));
  Load(path);

  struct Case {
    const char *var, *grp;
    const var_nc_t *want;
  } cases[] = {
      {"b", "g1", &root.grps[0].vars[1]},
      {"b", "g2", &root.grps[1].vars[0]},
      {"a", "g1", &root.grps[0].vars[0]},
      {"a", "g2", nullptr},   // matching group, missing variable
      {"top", "/", nullptr},  // the group passed in is not searched
      {"deep", "grandchild", nullptr},
      {"b", "G1", nullptr},  // names are case-sensitive
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.grp) + "/" + c.var);
    EXPECT_EQ(c.want, find_var_byname_nc(c.var, c.grp, root));
  }

  const char *dim_found[] = {"nope", "x", nullptr};
  const char *none[] = {"nope", "neither", nullptr};
  const char *empty[] = {nullptr};
  // No netCDF id is -5, so finding it unchanged afterwards proves that the call did not write to
  // it.
  int dimid = -5;
  EXPECT_EQ(NC_NOERR, find_dimid_nc(ncid, &dimid, dim_found));
  EXPECT_EQ(x, dimid);
  dimid = -5;
  EXPECT_EQ(NC_EBADDIM, find_dimid_nc(ncid, &dimid, none));
  // An empty list returns NC_NOERR and leaves the id as it was, so a caller cannot take that
  // status alone as proof that an id was found.
  EXPECT_EQ(NC_NOERR, find_dimid_nc(ncid, &dimid, empty));
  EXPECT_EQ(-5, dimid);
  const char *var_found[] = {"nope", "b", "a", nullptr};
  int varid = -5;
  EXPECT_EQ(NC_NOERR, find_varid_nc(root.grps[0].ncid, &varid, var_found));
  // The order of the names decides, not that of the ids: b, with id 1, comes before a, with id 0,
  // in the list. Variable ids start from 0 in each group.
  EXPECT_EQ(1, varid);
  EXPECT_EQ(NC_ENOTVAR, find_varid_nc(ncid, &varid, none));
  varid = -5;
  EXPECT_EQ(NC_NOERR, find_varid_nc(ncid, &varid, empty));
  EXPECT_EQ(-5, varid);
  // An invalid file id comes back as NC_EBADID and is not confused with NC_ENOTVAR, which stands
  // for a list whose names are all absent.
  EXPECT_EQ(NC_EBADID, find_varid_nc(-1, &varid, var_found));
}

class ReadallTest : public TempDirTest {};

TEST_F(ReadallTest, ReadsRecordedExtentOnly) {
  int id = bwtest::CreateNc4(tmp.file("read.nc")), t, x, v, s, str;
  NC_OK(nc_def_dim(id, "t", NC_UNLIMITED, &t));
  NC_OK(nc_def_dim(id, "x", 3, &x));
  int dims[2] = {t, x};
  NC_OK(nc_def_var(id, "v", NC_INT, 2, dims, &v));
  NC_OK(nc_def_var(id, "s", NC_FLOAT, 0, nullptr, &s));
  NC_OK(nc_def_var(id, "str", NC_STRING, 1, &x, &str));
  NC_OK(nc_enddef(id));
  const int first[6] = {1, 2, 3, 4, 5, 6};
  size_t start[2] = {0, 0}, count[2] = {2, 3};
  NC_OK(nc_put_vara_int(id, v, start, count, first));
  const char *words[3] = {"alpha", "", "gamma"};
  NC_OK(nc_put_var_string(id, str, words));
  float sv = 2.5f;
  NC_OK(nc_put_var_float(id, s, &sv));

  var_nc_t *vars = load_vars_nc(id);
  ASSERT_NE(nullptr, vars);
  ASSERT_EQ(2u, vars[0].dims[0].len);

  // The unlimited dimension grows after loading: still the two records.
  const int more[9] = {7, 8, 9, 10, 11, 12, 13, 14, 15};
  // Adds records 2 and 3 and then record 5, so t is now 6 in the file while the loaded record
  // still says 2. readall_var must go by the record and read 2 x 3 = 6 values; the whole variable
  // would be 18 values, more than that block holds.
  start[0] = 2;
  NC_OK(nc_put_vara_int(id, v, start, count, more));
  count[0] = 1;
  start[0] = 5;
  NC_OK(nc_put_vara_int(id, v, start, count, more));
  for (int pass = 0; pass < 2; pass++) {  // the second call replaces the block
    SCOPED_TRACE(pass);
    EXPECT_EQ(0, readall_var(&vars[0]));
    ASSERT_NE(nullptr, vars[0].data);
    EXPECT_EQ(
        std::vector<int>(first, first + 6),
        std::vector<int>(static_cast<int *>(vars[0].data), static_cast<int *>(vars[0].data) + 6));
  }

  // A scalar variable is not read and keeps its data.
  EXPECT_EQ(0, readall_var(&vars[1]));
  // The call reports success although nothing was read, so a return of 0 does not promise that
  // data is set.
  EXPECT_EQ(nullptr, vars[1].data);

  // Strings are netCDF's; releasing the records hands them back.
  EXPECT_EQ(0, readall_var(&vars[2]));
  // The second read replaces an array whose strings are still held; in a leak-checking build,
  // strings dropped without release would show up here.
  EXPECT_EQ(0, readall_var(&vars[2]));
  char **got = static_cast<char **>(vars[2].data);
  EXPECT_STREQ("alpha", got[0]);
  EXPECT_STREQ("", got[1]);
  EXPECT_STREQ("gamma", got[2]);

  free_vars_nc(vars, 3);
  NC_OK(nc_close(id));
}

// This message goes to stdout, unlike those of the other fatal checks, and stderr stays empty; the
// exit status is 1 all the same.
TEST(Readall, NullRecordMessageOnStdout) {
  ChildResult r = RunInChild([] { readall_var(nullptr); });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("-E- readall_var - Hey, you passed in a NULL pointer.\n", r.out);
  EXPECT_EQ("", r.err);
}

class FatalTest : public TempDirTest {};

// netCDF failures end the process with the location of the failing call.
TEST_F(FatalTest, NetcdfFailuresNameTheirLocation) {
  const std::string path = tmp.file("example.nc");
  ASSERT_NO_FATAL_FAILURE(BuildExample(path));
  const int closed = -1;  // not an id: every call on it fails
  int ncid = bwtest::OpenNc(path);
  // Loaded before the children start, so the readall_var cases can each spoil one field of a good
  // record.
  var_nc_t *vars = load_vars_nc(ncid);
  const std::string badid = nc_strerror(NC_EBADID);
  const std::string notvar = nc_strerror(NC_ENOTVAR);
  struct Case {
    const char *name;
    std::function<void()> call;
    int loc;
    std::string reason;
  } cases[] = {
      {"load_grp_nc",
       [&] {
         grp_nc_t g{};
         g.ncid = closed;
         load_grp_nc(&g);
       },
       428, badid},
      {"load_grpdims", [&] { load_grpdims(closed); }, 114, badid},
      {"load_atts_nc", [&] { load_atts_nc(closed, NC_GLOBAL); }, 182, badid},
      {"load_atts_nc bad varid", [&] { load_atts_nc(ncid, 99); }, 182, notvar},
      {"load_vars_nc", [&] { load_vars_nc(closed); }, 259, badid},
      {"readall_var unknown type",
       [&] {
         // The three readall_var cases stop at rising locations: the type at 348, the block at
         // 352, the read at 356. An unknown type is therefore reported before the block is asked
         // for.
         vars[0].type = 99;
         readall_var(&vars[0]);
       },
       348, nc_strerror(NC_EBADTYPE)},
      {"readall_var bad varid",
       [&] {
         vars[0].varid = 99;
         readall_var(&vars[0]);
       },
       356, notvar},
      {"readall_var size beyond size_t",
       [&] {
         // SIZE_MAX / 2 floats of 4 bytes need more bytes than a size_t can count. This must be
         // reported as a failed allocation, at the location of the block.
         vars[0].dims[0].len = SIZE_MAX / 2;
         readall_var(&vars[0]);
       },
       352, kAllocMsg},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The change to vars[0] happens in the child's copy of memory, so the next case starts from
    // the good record again; otherwise the type 99 of one case would still be there in the
    // following ones.
    ChildResult r = RunInChild(c.call);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(IsFatalLine(r.err, c.loc, c.reason));
    EXPECT_EQ("", r.out);
  }
  free_vars_nc(vars, 1);
  nc_close(ncid);
}

// Global because the hook is a lambda without captures and has no other way to reach its counter
// or the number to fail.
int g_alloc_count = 0;
// The number of the allocation to refuse, counted from 1.
int g_alloc_fail_at = 0;

// Fails each allocation of loading, reading and listing the example file in
// turn: every one is reported with its own location.
TEST_F(FatalTest, AllocationFailuresNameTheirLocation) {
  const std::string path = tmp.file("example.nc");
  ASSERT_NO_FATAL_FAILURE(BuildExample(path));
  // Entry k - 1 is the location reported when allocation k fails, so the order is that of the run:
  // loading root, loading sub, reading v, listing. The scalar n has no dimensions or attributes,
  // so 293 and 190 do not recur for sub. In the listing, texts allocate at 58 and numbers at 64.
  const int locations[] = {
      122, 127,            // root dimensions: id list, records
      190, 208,            // global attributes: records, title
      267, 271, 293,       // root variables: id list, records, dims of v
      190, 208, 208,       // attributes of v: records, units, scale
      449, 454,            // subgroups: id list, records
      122, 127, 267, 271,  // sub: the visible x, the variable n
      352,                 // readall_var(v)
      58,  64,  58,        // listing: v:units, v:scale, :title
  };
  const int n = sizeof locations / sizeof locations[0];
  // The table has 20 entries, so k runs to 21. With k = 7 the seventh allocation fails and 293 is
  // expected. The last run refuses nothing and must succeed: an allocation missing from the table
  // would be number 21 and fail there, and an entry too many would make an earlier run succeed
  // unexpectedly.
  for (int k = 1; k <= n + 1; k++) {
    SCOPED_TRACE(k);
    ChildResult r = RunInChild([&] {
      int ncid = bwtest::OpenNc(path);
      g_alloc_count = 0;
      g_alloc_fail_at = k;
      // Returns false, which refuses the allocation, just when the count reaches the chosen
      // number. Counting starts after the file is open, so the first allocation counted is one of
      // load_grp_nc.
      bw::alloc_hook = [](size_t) { return ++g_alloc_count != g_alloc_fail_at; };
      grp_nc_t root{};
      root.ncid = ncid;
      load_grp_nc(&root);
      readall_var(&root.vars[0]);
      print_grp_nc(root);
    });
    ASSERT_TRUE(r.exited);
    if (k <= n) {
      EXPECT_EQ(1, r.status);
      EXPECT_TRUE(IsFatalLine(r.err, locations[k - 1], kAllocMsg));
    } else {
      EXPECT_EQ(0, r.status);  // every allocation counted
      EXPECT_EQ("", r.err);
    }
  }
}

// --- Cross-check against ncdump -h ---------------------------------------

// One item of a CDL-like header listing, reduced to what both listings show.
struct Item {
  explicit Item(std::string k) : key(std::move(k)) {}
  std::string key;                  // "group /g", "dim /g x", "var /g int v(x)", "att /g v:a"
  long long len = -1;               // dimension length
  std::vector<std::string> values;  // attribute value tokens
  int unknown_type = -1;            // the listing's stand-in for a type it cannot format
};

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Splits "v1, v2, ..." at commas outside double quotes.
std::vector<std::string> SplitValues(const std::string &text) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char ch : text) {
    // The quotes stay in the token, since the later comparisons recognise a text by them. The
    // input "a, b", 2 gives two tokens, "a, b" with its quotes and 2.
    if (ch == '"') quoted = !quoted;
    if (ch == ',' && !quoted) {
      out.push_back(Trim(cur));
      cur.clear();
    } else {
      cur += ch;
    }
  }
  // No comma follows the last value, so it is added here; an empty text thus gives one empty token
  // rather than none.
  out.push_back(Trim(cur));
  return out;
}

// Parses the output of ncdump -h or of print_grp_nc (root named "/").
std::vector<Item> ParseListing(const std::string &text) {
  static const std::regex unknown(R"(^\tvalue of unknown type (-?\d+), nvals (\d+)\)(, |$))");
  // ncdump may write a type before an attribute's name, as in "string :names", where the listing
  // writes none; taking it off makes the keys equal.
  static const std::regex type_prefix(
      R"(^(byte|char|short|int|float|double|ubyte|ushort|uint|int64|uint64|string) )");
  std::vector<Item> items;
  std::vector<std::string> path;
  // Builds the full name of the current group, "/" for the root and "/a/a1" for a nested one, so
  // equal names in different groups get different keys.
  auto where = [&] {
    std::string p;
    for (const auto &g : path) p += "/" + g;
    return p.empty() ? "/" : p;
  };
  std::istringstream in(text);
  std::string raw;
  std::string section;
  while (std::getline(in, raw)) {
    std::string line = Trim(raw);
    if (line.empty()) continue;
    if (line.rfind("netcdf ", 0) == 0 || line.rfind("group: ", 0) == 0) {
      std::string name = line.substr(line.find(' ') + 1);
      name = name.substr(0, name.size() - 2);  // " {"
      // The root adds nothing to path. ncdump puts the file's name there and the listing puts "/",
      // and both must give the key "group /".
      if (line.rfind("netcdf ", 0) == 0 || name == "/") {
        path.clear();
      } else {
        path.push_back(name);
      }
      items.push_back(Item("group " + where()));
      section.clear();
      continue;
    }
    if (line[0] == '}') {
      // The root's closing brace arrives with path already empty, as the root was not pushed;
      // every other brace removes the group it closes.
      if (!path.empty()) path.pop_back();
      section.clear();
      continue;
    }
    if (line == "dimensions:" || line == "variables:") {
      section = line;
      continue;
    }
    // Matches the heading by its two ends, because ncdump writes "// global attributes:" or "//
    // group attributes:" where the listing has "// attributes:".
    if (line.rfind("// ", 0) == 0 && line.back() == ':') {
      section = "attributes";
      continue;
    }
    size_t eq = line.find(" = ");
    if (section == "dimensions:") {
      Item it("dim " + where() + " " + line.substr(0, eq));
      std::string rest = line.substr(eq + 3);
      size_t cur = rest.find("// (");
      // ncdump shows an unlimited dimension as "t = UNLIMITED ; // (2 currently)", so the length
      // is read after the parenthesis. For "x = 3 ;" it is read from the start; stoll stops at the
      // first character that is not a digit in both cases.
      it.len = std::stoll(cur != std::string::npos ? rest.substr(cur + 4) : rest);
      items.push_back(it);
    } else if (eq == std::string::npos) {
      // A line without " = " outside the dimensions is a declaration; cutting the final " ;" turns
      // "int v(x) ;" into the key "var /g int v(x)" for group g.
      items.push_back(Item("var " + where() + " " + line.substr(0, line.size() - 2)));
    } else {
      std::string lhs = std::regex_replace(line.substr(0, eq), type_prefix, "");
      Item it("att " + where() + " " + lhs);
      std::string values = raw.substr(raw.find(" = ") + 3);
      values = values.substr(0, values.size() - 2);  // " ;"
      std::smatch m;
      if (std::regex_search(values, m, unknown)) {
        it.unknown_type = std::stoi(m[1]);
        it.values.assign(std::stoul(m[2]), "?");
      } else {
        it.values = SplitValues(values);
      }
      items.push_back(it);
    }
  }
  return items;
}

// The netCDF type that ncdump's spelling of a value shows, for the types
// the listing cannot format.
int NcdumpType(const std::string &value, const std::string &key) {
  if (!value.empty() && value[0] == '"') return NC_STRING;
  // ULL has to be tested before LL, since a value such as 5ULL ends in LL as well.
  if (value.size() > 3 && value.compare(value.size() - 3, 3, "ULL") == 0) return NC_UINT64;
  if (value.size() > 2 && value.compare(value.size() - 2, 2, "LL") == 0) return NC_INT64;
  // The failure is not fatal, so the -1 returned here makes the caller's comparison with a code of
  // 0 or more fail too.
  ADD_FAILURE() << key << ": unexpected value " << value;
  return -1;
}

// Same number, same type suffix; the listing's "%g" keeps 6 digits.
void ExpectSameValue(const std::string &ours, const std::string &theirs, const std::string &key) {
  if (theirs[0] == '"' || ours[0] == '"') {
    EXPECT_EQ(theirs, ours) << key;
    return;
  }
  char *end_o, *end_t;
  // strtod stops at the type suffix, so "2.5f" gives 2.5 and leaves "f"; the leftovers are
  // compared on their own.
  double o = std::strtod(ours.c_str(), &end_o), t = std::strtod(theirs.c_str(), &end_t);
  EXPECT_STREQ(end_t, end_o) << key << ": suffix of " << ours << " vs " << theirs;
  // Rounding to six digits is off by at most half a unit in the sixth digit, which is 5e-6 of the
  // value when it starts with 1. For 1234567 the listing shows 1.23457e+06, a difference of 3
  // where about 6.2 is allowed. A zero must match exactly.
  EXPECT_NEAR(t, o, std::fabs(t) * 5e-6) << key << ": " << ours << " vs " << theirs;
}

class NcdumpCrossCheck : public TempDirTest {};

TEST_F(NcdumpCrossCheck, ListingAgreesWithNcdumpHeader) {
  for (const char *name : {"nc4utils_groups", "nc4utils_types", "nc4utils_unlimited"}) {
    SCOPED_TRACE(name);
    const std::string nc = tmp.file(std::string(name) + ".nc");
    ASSERT_EQ(0, bwtest::RunCommand(std::string(NCGEN_PATH) + " -4 -o " + nc + " " + DataDir() +
                                    "/" + name + ".cdl"));
    std::string dump;
    ASSERT_EQ(0, bwtest::RunCommand(std::string(NCDUMP_PATH) + " -h " + nc, &dump));
    int ncid = bwtest::OpenNc(nc);
    grp_nc_t root{};
    root.ncid = ncid;
    load_grp_nc(&root);
    const std::string listing = CaptureStdout([&] { print_grp_nc(root); });
    free_grp_nc(&root);
    nc_close(ncid);

    std::vector<Item> want = ParseListing(dump), got = ParseListing(listing);
    EXPECT_GT(want.size(), 10u) << dump;  // the parser did see the header
    // Fatal because the loop below indexes both lists with the same i.
    ASSERT_EQ(want.size(), got.size()) << "ncdump:\n" << dump << "listing:\n" << listing;
    for (size_t i = 0; i < want.size(); i++) {
      const Item &w = want[i], &g = got[i];
      // Items must come in the same order as well as have the same content. A differing key ends
      // the test, since the pairs after it would no longer belong together.
      ASSERT_EQ(w.key, g.key);
      EXPECT_EQ(w.len, g.len) << w.key;
      ASSERT_EQ(w.values.size(), g.values.size()) << w.key;
      if (g.unknown_type >= 0) {
        // The listing has no numbers for such an attribute, so its type code is compared with the
        // type that ncdump's first value reveals. The sizes were found equal above, so that first
        // value exists.
        EXPECT_EQ(NcdumpType(w.values[0], w.key), g.unknown_type) << w.key;
        continue;
      }
      for (size_t j = 0; j < w.values.size(); j++) ExpectSameValue(g.values[j], w.values[j], w.key);
    }
  }
}

}  // namespace
