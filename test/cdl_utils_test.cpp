/*
 * Runs the template reader behind ncdfFile on complete templates and checks what it leaves behind:
 * the netCDF file, the text on stdout and stderr, and the exit status. A test picks or writes a
 * template and has a file made from it, mostly in a child process, because the reader's fatal
 * paths end the process they run in. Load then reads the file back into a Model, which the checks
 * query through VarOf and AttText, while CrossCheck holds one Model against another made by ncgen.
 * Expected messages include source locations of the library, so those strings must follow the
 * library when its numbers change. Environment variables set by a test stay set for later tests in
 * the same process.
 */
#include "cdl_utils.h"

#include <gtest/gtest.h>
#include <netcdf.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "child.h"
#include "factories.h"
#include "ncbuild.h"
#include "tempdir.h"
#include "timeutils.h"

namespace {

using bwtest::ChildResult;
using bwtest::ReadFile;
using bwtest::WriteFile;

std::string Data(const std::string &name) { return bwtest::DataDir() + "/" + name; }

using bwtest::Child;
using bwtest::Create;
using bwtest::CreateDim;
using bwtest::Dims;
using bwtest::ExpectGolden;

// ncdump -h without its first line, which names the file.
std::string Dump(const std::string &path) {
  std::string out;
  EXPECT_EQ(0, bwtest::RunCommand(std::string(NCDUMP_PATH) + " -h '" + path + "'", &out));
  // If the output has no newline, find gives npos and npos + 1 wraps to 0, so the whole text is
  // returned instead of an exception being thrown.
  return out.substr(out.find('\n') + 1);
}

// What a file holds, read through the netCDF-C API.
struct Att {
  nc_type type = NC_NAT;
  // Number of elements. For text it counts a stored zero byte too, so "abc" written with its
  // terminator has length 4.
  size_t len = 0;
  // Filled for NC_CHAR attributes; for other types it stays empty and the data is in values.
  std::string text;
  // Numbers of whatever type, converted to double so that one comparison serves them all. The
  // original type must be checked through type.
  std::vector<double> values;
};
using Atts = std::map<std::string, Att>;

// One variable as the file describes it. A default Var, with storage -1 and no attributes, doubles
// as the "not found" answer of VarOf.
struct Var {
  nc_type type = NC_NAT;
  std::vector<std::string> dims;
  Atts atts;
  int storage = -1;
  // Empty unless storage is NC_CHUNKED, see Load.
  std::vector<size_t> chunks;
  // shuffle, deflate, level, Fletcher-32, endianness, no fill
  std::vector<int> filters;
};

struct Group {
  // Names in the order of definition. The map below sorts by name and so cannot show whether the
  // template's order was kept.
  std::vector<std::string> order;
  std::map<std::string, Var> vars;
};

// A file reduced to what the tests compare: the root's dimensions and global attributes, and the
// groups directly below the root. Groups nested deeper and variables of the root itself are not
// recorded.
struct Model {
  std::vector<std::string> dims;  // "name=length" or "name=UNLIMITED"
  std::vector<std::string> groups;
  std::map<std::string, Group> grp;
  Atts global;
};

// Reads the attributes of one variable, or the global ones when varid is NC_GLOBAL. Statuses are
// not checked: a failed inquiry leaves the defaults of Att, which then show up as a mismatch in
// the caller's expectations.
Atts LoadAtts(int ncid, int varid) {
  Atts atts;
  int natts = 0;
  nc_inq_varnatts(ncid, varid, &natts);
  for (int i = 0; i < natts; i++) {
    char name[NC_MAX_NAME + 1];
    nc_inq_attname(ncid, varid, i, name);
    Att a;
    nc_inq_att(ncid, varid, name, &a.type, &a.len);
    if (a.type == NC_CHAR) {
      // Sized from the stored length and not from a terminator, so embedded and trailing zero
      // bytes survive and can be compared.
      a.text.assign(a.len, '\0');
      if (a.len > 0) nc_get_att_text(ncid, varid, name, &a.text[0]);
    } else {
      a.values.assign(a.len, 0);
      nc_get_att_double(ncid, varid, name, a.values.data());
    }
    atts[name] = a;
  }
  return atts;
}

// Reads a finished file into a Model. When the file cannot be opened, the test is marked as failed
// and an empty Model is returned, so the caller goes on; look up variables through VarOf there,
// since map::at would throw on a missing group.
Model Load(const std::string &path) {
  Model m;
  int ncid = -1;
  if (nc_open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR) {
    ADD_FAILURE() << "cannot open " << path;
    return m;
  }
  int ndims = 0, nunlim = 0;
  int unlim[NC_MAX_DIMS];
  nc_inq_ndims(ncid, &ndims);
  nc_inq_unlimdims(ncid, &nunlim, unlim);
  // The loop index is used as the dimension id. That holds because netCDF-4 numbers dimensions
  // across the file from 0 and these templates define theirs in the root, ahead of the groups.
  for (int d = 0; d < ndims; d++) {
    char name[NC_MAX_NAME + 1];
    size_t len = 0;
    nc_inq_dim(ncid, d, name, &len);
    bool is_unlim = false;
    // Unlimited dimensions are marked by name instead of length: their current length is 0 until
    // data is written, which would look like a fixed size.
    for (int u = 0; u < nunlim; u++) is_unlim = is_unlim || unlim[u] == d;
    m.dims.push_back(std::string(name) + "=" + (is_unlim ? "UNLIMITED" : std::to_string(len)));
  }
  m.global = LoadAtts(ncid, NC_GLOBAL);
  int ngrps = 0;
  // Asked twice: the first call gives the count, which sizes the vector that the second call fills
  // with group ids.
  nc_inq_grps(ncid, &ngrps, nullptr);
  std::vector<int> grps(ngrps);
  nc_inq_grps(ncid, nullptr, grps.data());
  for (int g : grps) {
    char gname[NC_MAX_NAME + 1];
    nc_inq_grpname(g, gname);
    m.groups.push_back(gname);
    Group &group = m.grp[gname];
    int nvars = 0;
    nc_inq_nvars(g, &nvars);
    for (int v = 0; v < nvars; v++) {
      char vname[NC_MAX_NAME + 1];
      int vdims = 0;
      Var var;
      nc_inq_var(g, v, vname, &var.type, &vdims, nullptr, nullptr);
      std::vector<int> dimids(vdims);
      nc_inq_vardimid(g, v, dimids.data());
      for (int id : dimids) {
        char dname[NC_MAX_NAME + 1];
        nc_inq_dimname(g, id, dname);
        var.dims.push_back(dname);
      }
      // The inquiry below writes one size per dimension, so the room must exist first.
      var.chunks.assign(vdims, 0);
      nc_inq_var_chunking(g, v, &var.storage, var.chunks.data());
      // Chunk sizes mean nothing for other layouts. Clearing them keeps the placeholder zeros from
      // being compared as if the file had stored them.
      if (var.storage != NC_CHUNKED) var.chunks.clear();
      int shuffle = 0, deflate = 0, level = 0, fletcher = 0, endian = 0, no_fill = 0;
      nc_inq_var_deflate(g, v, &shuffle, &deflate, &level);
      nc_inq_var_fletcher32(g, v, &fletcher);
      nc_inq_var_endian(g, v, &endian);
      nc_inq_var_fill(g, v, &no_fill, nullptr);
      // The position in this list is what tests rely on: index 5, for instance, is the no-fill
      // flag. Changing the order means changing the expected lists in the tests below.
      var.filters = {shuffle, deflate, level, fletcher, endian, no_fill};
      var.atts = LoadAtts(g, v);
      group.order.push_back(vname);
      group.vars[vname] = var;
    }
  }
  nc_close(ncid);
  return m;
}

// Compares a file made by cdlCreate with the one ncgen -4 makes from the same
// template. The differences allowed are the template format's own: only
// long_name, units, flag_values, flag_meanings, valid_min/valid_max and
// _FillValue are written, a fill value only with a valid range, and the
// long name and units carry over to the next variable of a group (carried
// lists "group/variable/attribute" that only the carry-over gives).
void CrossCheck(const Model &mine, const Model &ref, const std::set<std::string> &carried) {
  EXPECT_EQ(ref.dims, mine.dims);
  EXPECT_EQ(ref.groups, mine.groups);
  // The templates may hold global attributes, but cdlCreate writes none, so this is checked
  // against empty and not against ref.
  EXPECT_TRUE(mine.global.empty());
  const std::set<std::string> recognised = {
      "long_name", "units", "flag_values", "flag_meanings", "valid_min", "valid_max", "_FillValue"};
  for (const auto &[gname, rgroup] : ref.grp) {
    SCOPED_TRACE(gname);
    // ASSERT and not EXPECT: the at() below would throw on a missing group. A failed ASSERT leaves
    // CrossCheck alone; the calling test continues.
    ASSERT_TRUE(mine.grp.count(gname));
    const Group &mgroup = mine.grp.at(gname);
    // Equal order lists also guarantee that each name of rgroup.vars exists in mgroup.vars, which
    // the at() in the loop needs.
    ASSERT_EQ(rgroup.order, mgroup.order);
    for (const auto &[vname, rv] : rgroup.vars) {
      SCOPED_TRACE(vname);
      const Var &mv = mgroup.vars.at(vname);
      EXPECT_EQ(rv.type, mv.type);
      EXPECT_EQ(rv.dims, mv.dims);
      EXPECT_EQ(rv.storage, mv.storage);
      EXPECT_EQ(rv.chunks, mv.chunks);
      EXPECT_EQ(rv.filters, mv.filters);
      for (const auto &[aname, a] : mv.atts) EXPECT_TRUE(recognised.count(aname)) << aname;
      for (const char *aname : {"long_name", "units", "flag_values", "flag_meanings"}) {
        SCOPED_TRACE(aname);
        // A carried attribute must be absent from ncgen's file and present in ours. With
        // "data/quality/units" listed, ncgen gives quality no units while cdlCreate passes on
        // those of the variable before it.
        if (carried.count(gname + "/" + vname + "/" + aname)) {
          EXPECT_FALSE(rv.atts.count(aname));
          EXPECT_TRUE(mv.atts.count(aname));
          continue;
        }
        ASSERT_EQ(rv.atts.count(aname), mv.atts.count(aname));
        if (rv.atts.count(aname)) {
          EXPECT_EQ(rv.atts.at(aname).text, mv.atts.at(aname).text);
        }
      }
      // Decided from ncgen's file: both limits must be there and the upper one must be greater.
      // Limits -10 and 10 give a range; 5 and 5, or a single limit, do not, and then neither
      // attribute may appear in our file.
      const bool ranged = rv.atts.count("valid_min") && rv.atts.count("valid_max") &&
                          rv.atts.at("valid_max").values[0] > rv.atts.at("valid_min").values[0];
      for (const char *aname : {"valid_min", "valid_max"}) {
        SCOPED_TRACE(aname);
        ASSERT_EQ(ranged, mv.atts.count(aname) == 1);
        if (!ranged) continue;
        // The limits are compared with the type of the variable, not with the type ncgen stored,
        // since the two may differ while the values agree.
        EXPECT_EQ(mv.type, mv.atts.at(aname).type);
        EXPECT_EQ(rv.atts.at(aname).values, mv.atts.at(aname).values);
      }
      // A fill value equal to valid_min counts as none. With the range -10 to 10, a fill of -999
      // must be written and a fill of -10 must be left out.
      const bool filled = ranged && rv.atts.count("_FillValue") &&
                          rv.atts.at("_FillValue").values[0] != rv.atts.at("valid_min").values[0];
      ASSERT_EQ(filled, mv.atts.count("_FillValue") == 1);
      if (filled) {
        EXPECT_EQ(rv.atts.at("_FillValue").values, mv.atts.at("_FillValue").values);
      }
    }
  }
}

// Looks a variable up without failing when the group or the variable is missing: the empty static
// Var is returned and the caller's comparison then fails with a readable message. The result
// refers into m, so m must outlive it.
const Var &VarOf(const Model &m, const std::string &grp, const std::string &var) {
  static const Var missing;
  auto g = m.grp.find(grp);
  if (g == m.grp.end()) return missing;
  auto v = g->second.vars.find(var);
  return v == g->second.vars.end() ? missing : v->second;
}

// Gives "<missing>" for an absent attribute, so that it can be told from one stored with empty
// text. A numeric attribute also gives an empty string, because its data is not in text.
std::string AttText(const Atts &atts, const std::string &name) {
  auto a = atts.find(name);
  return a == atts.end() ? "<missing>" : a->second.text;
}

using StrList = std::vector<std::string>;

// The netCDF text of a create that fails, as the library reports it.
const char *CreateError(const std::string &path) {
  int ncid = -1;
  // Provokes the same failure here to learn its text, so that the expected message follows the
  // installed netCDF and the system. The path must be one that cannot be created; a success is
  // reported as a test failure.
  const int status = nc_create(path.c_str(), NC_NETCDF4, &ncid);
  EXPECT_NE(NC_NOERR, status);
  return nc_strerror(status);
}

// ---------------------------------------------------------------------------
// expandEnvVar

TEST(ExpandEnvVar, ReplacesOnlyTheLeadingVariable) {
  setenv("BWTEST_DIR", "/u", 1);
  setenv("BWTEST_EMPTY", "", 1);
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"$BWTEST_DIR/x", "/u/x"},
      {"$BWTEST_DIR", "$BWTEST_DIR"},
      {"plain/path.cdl", "plain/path.cdl"},
      {"$BWTEST_DIR/a/$BWTEST_DIR/b", "/u/a/$BWTEST_DIR/b"},
      {"$BWTEST_EMPTY/x", "/x"},
  };
  // The name runs from the leading "$" to the first slash. "$BWTEST_DIR/a/$BWTEST_DIR/b" becomes
  // "/u/a/$BWTEST_DIR/b", the second variable being left alone, and "$BWTEST_DIR" without a slash
  // stays as it is. A variable that is set but empty counts as defined, which turns
  // "$BWTEST_EMPTY/x" into "/x".
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    std::string path = c.in;
    EXPECT_EQ(0, expandEnvVar(&path));
    EXPECT_EQ(c.out, path);
  }
}

TEST(ExpandEnvVar, UndefinedVariableEndsTheProcess) {
  setenv("BWTEST_DIR", "/u", 1);
  unsetenv("BWTEST_UNSET");
  struct Case {
    const char *in, *name;
  } cases[] = {
      {"$BWTEST_UNSET/x", "BWTEST_UNSET"}, {"$/x", ""},
      {"/a/$BWTEST_DIR", "a/$BWTEST_DIR"}, {"${BWTEST_DIR}/x", "{BWTEST_DIR}"},
      {"x$BWTEST_DIR/y", "$BWTEST_DIR"},
  };
  // The names in the messages show how the path is cut: the first character is dropped whatever it
  // is, and the name ends before the first slash. "x$BWTEST_DIR/y" therefore asks for
  // "$BWTEST_DIR". When the slash comes first, as in "/a/$BWTEST_DIR", the whole rest is taken as
  // the name.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    // Run in a child, since the call ends its process. The child inherits the environment prepared
    // above.
    ChildResult r = Child([&] {
      std::string path = c.in;
      expandEnvVar(&path);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(std::string("Environment variable: ") + c.name + " not defined.\n", r.out);
    EXPECT_EQ("", r.err);
  }
}

// ---------------------------------------------------------------------------
// The file handle

TEST(NcdfFile, NewHandleHasNoFileAndClosesQuietly) {
  ncdfFile file;
  EXPECT_EQ(-1, file.getNcid());
  EXPECT_EQ(0, file.close());
  EXPECT_EQ(-1, file.getNcid());
  // Starts at -1 so that the 0 expected below proves parseDims wrote it. Without a file there are
  // no dimensions to match, so "rows" is skipped and not treated as an error.
  int count = -1;
  int ids[NC_MAX_VAR_DIMS];
  EXPECT_EQ(0, file.parseDims("rows)", &count, ids));
  EXPECT_EQ(0, count);
}

// Gives each test an open file with three known dimensions, made by cdlCreate itself, so that
// parseDims can turn names into real ids. The file is created in the test process and not in a
// child: a fatal error in SetUp would end the whole test program.
class ParseDims : public bwtest::TempDirTest {
 protected:
  void SetUp() override {
    const std::string cdl = WriteFile(
        tmp.file("dims.cdl"),
        "netcdf d {\ndimensions:\n\trows = 3 ;\n\tcolumns = 4 ;\n\ttime = UNLIMITED ;\n}\n");
    // cdlCreate takes writable char pointers, hence the copies.
    std::string nc = tmp.file("dims.nc"), c = cdl;
    // The reader prints its progress on stdout; it is captured and dropped to keep it out of the
    // test log.
    testing::internal::CaptureStdout();
    file.cdlCreate(nc.data(), c.data(), 0);
    testing::internal::GetCapturedStdout();
    for (const char *name : {"rows", "columns", "time"}) {
      // Ids are asked from netCDF and not assumed, so the tests do not depend on how dimensions
      // are numbered.
      int id = -1;
      nc_inq_dimid(file.getNcid(), name, &id);
      dimid[name] = id;
    }
  }
  void TearDown() override { file.close(); }

  ncdfFile file;
  std::map<std::string, int> dimid;
};

// Covers blanks, tabs, order and names to be skipped. An unknown name such as "depth" leaves no
// gap: "rows, depth, columns" gives two ids next to each other. Names are case-sensitive, so
// "Rows" is unknown too.
TEST_F(ParseDims, ReadsNamesInListOrder) {
  struct Case {
    const char *text;
    StrList names;
  } cases[] = {
      {"rows, columns) ;", {"rows", "columns"}},
      {" rows , columns ) ;", {"rows", "columns"}},
      {"rows,columns)", {"rows", "columns"}},
      {"\trows,\tcolumns\t)", {"rows", "columns"}},
      {"columns, time, rows)", {"columns", "time", "rows"}},
      {"rows, depth, columns) ;", {"rows", "columns"}},
      {"Rows, columns)", {"columns"}},
      {")", {}},
      {"rows, ) ;", {"rows"}},
      // The closing parenthesis is searched from the start of the text: a
      // comma after it makes the rest one more piece.
      {"rows) ; // a, columns", {"columns"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    int count = -1;
    int ids[NC_MAX_VAR_DIMS];
    EXPECT_EQ(0, file.parseDims(c.text, &count, ids));
    // Must stop the test on a mismatch, since the loop below indexes c.names by count and only
    // that many entries of ids have been written.
    ASSERT_EQ(static_cast<int>(c.names.size()), count);
    for (int i = 0; i < count; i++) EXPECT_EQ(dimid[c.names[i]], ids[i]) << i;
  }
}

TEST_F(ParseDims, ListWithoutCommaOrParenthesisThrows) {
  int count = -1;
  int ids[NC_MAX_VAR_DIMS];
  EXPECT_THROW(file.parseDims("rows", &count, ids), std::out_of_range);
  EXPECT_EQ(1, count);  // names found before the end are counted
  EXPECT_EQ(dimid["rows"], ids[0]);
  // count still holds 1 from the call before, so the 0 expected next shows that it is reset even
  // when the call throws at once.
  EXPECT_THROW(file.parseDims("", &count, ids), std::out_of_range);
  EXPECT_EQ(0, count);
}

TEST_F(ParseDims, NeverWritesPastTheCallersTable) {
  std::string list;
  // Repeating one valid name fills the table exactly: NC_MAX_VAR_DIMS is 1024, and a dimension may
  // occur more than once in a list.
  for (int i = 0; i < NC_MAX_VAR_DIMS; i++) list += "rows, ";
  int count = -1;
  std::vector<int> ids(NC_MAX_VAR_DIMS);  // exactly the room the caller promises
  // The 1025th name is unknown and needs no slot, so the call still succeeds with 1024 ids.
  EXPECT_EQ(0, file.parseDims(list + "depth)", &count, ids.data()));
  EXPECT_EQ(NC_MAX_VAR_DIMS, count);

  // Here the 1025th name is known and would need a slot beyond the table. The call ends the
  // process instead of writing it, hence the child.
  ChildResult r = Child([&] { file.parseDims(list + "columns)", &count, ids.data()); });
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "-E- src/cdl_utils.cpp 760: more than 1024 dimensions in a dimension list for columns\n",
      r.out);
}

// ---------------------------------------------------------------------------
// cdlCreate

class CdlCreate : public bwtest::TempDirTest {};

TEST_F(CdlCreate, ExampleProgressMatchesGolden) {
  ChildResult r = Create(tmp.file("ex.nc"), Data("cdl_example.cdl"));
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  ExpectGolden("cdl_ref_example.txt", r.out);
}

// The same template text through ncgen -4 and through cdlCreate.
TEST_F(CdlCreate, MatchesNcgen) {
  struct Case {
    std::string cdl;
    std::set<std::string> carried;
  } cases[] = {
      {Data("cdl_example.cdl"), {"data/quality/units"}},
      {std::string(BRINDLEWICK_SOURCE_DIR) + "/examples/l2_ocean.cdl", {}},
      {Data("cdl_storage.cdl"), {}},
  };
  // The order of the cases matters. Each one overwrites mine.nc, so the l2_ocean result is renamed
  // to be kept, and cdl_storage.cdl must stay last because mine.nc is loaded again after the loop
  // and is expected to hold its variables.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cdl);
    const std::string mine = tmp.file("mine.nc"), ref = tmp.file("ref.nc");
    ChildResult r = Create(mine, c.cdl);
    // Stops the test when the file was not made, since the comparison and the rename below depend
    // on it.
    ASSERT_EQ(0, r.status) << r.out << r.err;
    ASSERT_EQ(0, bwtest::RunCommand(std::string(NCGEN_PATH) + " -4 -o '" + ref + "' '" + c.cdl +
                                    "' 2>&1"));
    CrossCheck(Load(mine), Load(ref), c.carried);
    if (c.cdl.find("l2_ocean") != std::string::npos)
      std::rename(mine.c_str(), tmp.file("l2.nc").c_str());
  }
  const Model l2 = Load(tmp.file("l2.nc"));
  EXPECT_EQ((std::vector<size_t>{64, 1354}), VarOf(l2, "geophysical_data", "sst").chunks);
  // The storage lines reach the file (and so, through ncgen, the reference).
  const Model m = Load(tmp.file("mine.nc"));
  // Read in the order of Var::filters: shuffle on, deflate on at level 5, no Fletcher-32,
  // little-endian, filling left on.
  EXPECT_EQ((std::vector<int>{1, 1, 5, 0, NC_ENDIAN_LITTLE, 0}), VarOf(m, "g", "deflated").filters);
  EXPECT_EQ((std::vector<size_t>{10, 20}), VarOf(m, "g", "deflated").chunks);
  EXPECT_EQ((std::vector<int>{0, 0, 0, 1, NC_ENDIAN_BIG, 0}), VarOf(m, "g", "checked").filters);
  EXPECT_EQ(1, VarOf(m, "g", "unfilled").filters[5]);
  // Switching filling off makes netCDF drop _FillValue, and apply_storage writes it back
  // afterwards. This line fails if that step is lost.
  EXPECT_EQ(1u, VarOf(m, "g", "unfilled").atts.count("_FillValue"));
  EXPECT_EQ(NC_CONTIGUOUS, VarOf(m, "g", "unfilled").storage);
  EXPECT_EQ(NC_CHUNKED, VarOf(m, "g", "chunked").storage);
  // Level 0 is not a filter for apply_storage, which asks for a level above 0 before it calls
  // nc_def_var_deflate; a deflate call would have made the variable chunked.
  EXPECT_EQ(NC_CONTIGUOUS, VarOf(m, "g", "level_zero").storage);
}

TEST_F(CdlCreate, CarriageReturnLineEndsReadLikeNewlines) {
  std::string text = ReadFile(Data("cdl_example.cdl")), crlf;
  // Each newline becomes a carriage return and a newline, other characters are copied. A reader
  // that kept the carriage return would carry it into names or attribute text, and the dumps would
  // differ.
  for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  ASSERT_EQ(0, Create(tmp.file("lf.nc"), Data("cdl_example.cdl")).status);
  ASSERT_EQ(0, Create(tmp.file("crlf.nc"), WriteFile(tmp.file("crlf.cdl"), crlf)).status);
  EXPECT_EQ(Dump(tmp.file("lf.nc")), Dump(tmp.file("crlf.nc")));
}

TEST_F(CdlCreate, ThirdArgumentHasNoEffect) {
  ASSERT_EQ(0, Create(tmp.file("a.nc"), Data("cdl_example.cdl"), 0).status);
  ASSERT_EQ(0, Create(tmp.file("b.nc"), Data("cdl_example.cdl"), -12345).status);
  EXPECT_EQ(Dump(tmp.file("a.nc")), Dump(tmp.file("b.nc")));
}

TEST_F(CdlCreate, TemplatePathExpandsItsVariable) {
  setenv("BWTEST_DATA", bwtest::DataDir().c_str(), 1);
  ChildResult r = Create(tmp.file("x.nc"), "$BWTEST_DATA/cdl_no_group.cdl");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ((StrList{"rows=4", "time=UNLIMITED"}), Load(tmp.file("x.nc")).dims);
}

// One small template per rule of the format.
TEST_F(CdlCreate, FormatRules) {
  struct Case {
    const char *cdl;
    std::function<void(const Model &, const std::string &out)> check;
  } cases[] = {
      {"cdl_no_group.cdl",
       [](const Model &m, const std::string &out) {
         EXPECT_EQ((StrList{"rows=4", "time=UNLIMITED"}), m.dims);
         EXPECT_TRUE(m.groups.empty());
         // The unlimited dimension is printed with size 0, which is the value of NC_UNLIMITED,
         // although the Model shows it as UNLIMITED.
         EXPECT_EQ(
             "Dimension Name: rows Dimension Size: 4\n"
             "Dimension Name: time Dimension Size: 0\n",
             out);
       }},
      {"cdl_comments.cdl",
       [](const Model &m, const std::string &out) {
         EXPECT_EQ((StrList{"rows=4"}), m.dims);  // the tab comment ended the section
         const Var &a = VarOf(m, "g", "a");
         EXPECT_EQ("km", AttText(a.atts, "units"));  // tab comment with a colon: attribute
         EXPECT_EQ((StrList{"a"}), m.grp.at("g").order);
         EXPECT_NE(std::string::npos, out.find("sname: a\n"));
         EXPECT_NE(std::string::npos, out.find("sname: \n"));  // tab comment: a declaration
       }},
      {"cdl_attr_forms.cdl",
       [](const Model &m, const std::string &) {
         const Var &q = VarOf(m, "g", "q");
         EXPECT_EQ("quality", AttText(q.atts, "long_name"));
         EXPECT_EQ("<missing>", AttText(q.atts, "units"));  // "units=" reads as "unit"
         // The line has no quotes to take a text from, so the complete line is stored, leading
         // tabs and semicolon included.
         EXPECT_EQ("\t\tq:flag_values = 0, 1, 2 ;", AttText(q.atts, "flag_values"));
         EXPECT_EQ("good fair bad", AttText(q.atts, "flag_meanings"));
         EXPECT_EQ(3u, q.atts.size());  // no standard_name, no valid_range
       }},
      {"cdl_undefined_dim.cdl",
       [](const Model &m, const std::string &out) {
         // The unknown name is dropped from the list of a, which is defined with the dimensions
         // that remain. b is left with none and is not defined at all, though its name is still
         // printed.
         EXPECT_EQ((StrList{"rows", "columns"}), VarOf(m, "g", "a").dims);
         EXPECT_EQ((StrList{"a"}), m.grp.at("g").order);  // b has no known dimension
         const std::string tail = "sname: b\n";           // and no dimension lines for b
         EXPECT_EQ(tail, out.substr(out.size() - tail.size()));
       }},
      {"cdl_comment_colon.cdl",
       [](const Model &m, const std::string &) {
         EXPECT_EQ((StrList{"a"}), m.grp.at("g").order);
         EXPECT_EQ(1u, VarOf(m, "g", "a").atts.size());  // the unknown attribute is dropped
       }},
      {"cdl_two_decls.cdl",
       [](const Model &m, const std::string &) {
         const Var &a = VarOf(m, "g", "a"), &b = VarOf(m, "g", "b"), &c = VarOf(m, "g", "c");
         EXPECT_EQ("1 2", AttText(a.atts, "flag_values"));
         EXPECT_EQ(1u, a.atts.count("valid_max"));
         // b has only what carries over: the long name and the units.
         EXPECT_EQ("first", AttText(b.atts, "long_name"));
         EXPECT_EQ("K", AttText(b.atts, "units"));
         EXPECT_EQ(2u, b.atts.size());
         EXPECT_EQ("third", AttText(c.atts, "long_name"));
         EXPECT_EQ("K", AttText(c.atts, "units"));
         // An unknown type keyword keeps the type of the declaration before.
         EXPECT_EQ(NC_FLOAT, VarOf(m, "g", "e").type);
         EXPECT_EQ((StrList{"a", "b", "c", "e"}), m.grp.at("g").order);
         // A new group block starts with neither.
         const Var &d = VarOf(m, "h", "d");
         // The long name is written even when the template gives none: it is the single attribute
         // of d and its text is empty. AttText would give "<missing>" if it were absent.
         EXPECT_EQ("", AttText(d.atts, "long_name"));
         EXPECT_EQ(1u, d.atts.size());
       }},
      {"cdl_chunks.cdl",
       [](const Model &m, const std::string &) {
         EXPECT_EQ(NC_CHUNKED, VarOf(m, "g", "more").storage);
         EXPECT_EQ((std::vector<size_t>{10, 5}), VarOf(m, "g", "more").chunks);
         // A size the line does not give stays 0: the default layout.
         EXPECT_EQ(NC_CONTIGUOUS, VarOf(m, "g", "fewer").storage);
       }},
      {"cdl_fill.cdl",
       [](const Model &m, const std::string &) {
         const Var &none = VarOf(m, "g", "no_range");
         // Without both valid limits the fill value of the template is dropped along with them.
         EXPECT_EQ(0u, none.atts.count("_FillValue"));
         EXPECT_EQ(0u, none.atts.count("valid_min"));
         const Var &ranged = VarOf(m, "g", "ranged");
         ASSERT_EQ(1u, ranged.atts.count("_FillValue"));
         EXPECT_EQ(-999.0, ranged.atts.at("_FillValue").values[0]);
         EXPECT_EQ(-10.0, ranged.atts.at("valid_min").values[0]);
         EXPECT_EQ(10.0, ranged.atts.at("valid_max").values[0]);
         const Var &low = VarOf(m, "g", "fill_is_low");
         EXPECT_EQ(0u, low.atts.count("_FillValue"));
         EXPECT_EQ(1u, low.atts.count("valid_min"));
       }},
  };
  // One child per template; the check then gets the loaded file and the child's stdout. An ASSERT
  // that fails inside a check leaves that check only, and the loop goes on with the next template.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cdl);
    const std::string nc = tmp.file(std::string(c.cdl) + ".nc");
    ChildResult r = Create(nc, Data(c.cdl));
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("", r.err);
    c.check(Load(nc), r.out);
  }
}

// Counts the entries of /proc/self/fd, so it works on Linux only. The count includes the
// descriptor opened for the listing itself; compare two results with each other and don't read one
// as an absolute number.
int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// "} // group" indented as ncdump writes it closes the block; a nested
// group's indented closing line closes only the nested group, whose lines
// are read into the enclosing block.
TEST_F(CdlCreate, IndentedClosingLinesCloseTheBlock) {
  ChildResult r = Create(tmp.file("i.nc"), Data("cdl_group_indented.cdl"));
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(
      "Dimension Name: rows Dimension Size: 4\nGroup: g\nsname: a\n\tfloat a(rows) ; 0 rows 4\n",
      r.out);
  EXPECT_EQ((StrList{"a"}), Load(tmp.file("i.nc")).grp.at("g").order);

  const std::string nested = WriteFile(
      tmp.file("nested.cdl"),
      "netcdf n {\ndimensions:\n\trows = 4 ;\n\ngroup: g {\n  variables:\n  \tfloat v(rows) ;\n"
      "  group: inner {\n    variables:\n    \tfloat w(rows) ;\n    } // group inner\n"
      "  } // group g\n\ngroup: h {\n  variables:\n  \tint x(rows) ;\n\t} // group h\n}\n");
  ASSERT_EQ(0, Create(tmp.file("n.nc"), nested).status);
  // Load looks at the groups directly below the root, so finding w in the list of g shows that it
  // was defined in g itself and not in a group of its own.
  const Model m = Load(tmp.file("n.nc"));
  EXPECT_EQ((StrList{"g", "h"}), m.groups);
  EXPECT_EQ((StrList{"v", "w"}), m.grp.at("g").order);
  EXPECT_EQ((StrList{"x"}), m.grp.at("h").order);
}

// An indented closing line whose dimension list can be read (a ")"
// after its "(") stays a declaration, as before; one without either is a
// declaration the reader cannot end: the exception reaches the caller, with
// the template closed and what came before defined.
TEST_F(CdlCreate, ClosingLineReadAsDeclaration) {
  const std::string t = WriteFile(
      tmp.file("decl.cdl"),
      "netcdf d {\ndimensions:\n\trows = 4 ;\n\ngroup: g {\n  variables:\n\tfloat a(rows) ;\n"
      "  } // group g (old, kept)\n\tfloat b(rows) ;\n  }\n}\n");
  const std::string nc = tmp.file("d.nc");
  ChildResult r = Child([&] {
    ncdfFile file;
    std::string n = nc, c = t;
    // Taken before cdlCreate opens anything. After the exception and close() the count must be the
    // same again, which fails if either the template or the netCDF file stays open.
    const int before = OpenFds();
    try {
      file.cdlCreate(n.data(), c.data(), 0);
      std::printf("returned\n");
    } catch (const std::out_of_range &) {
      // The handle remains usable after the exception. Closing it completes the file, so that Load
      // below can find the variables defined before the reader gave up.
      file.close();
      std::printf("caught, %s\n", OpenFds() == before ? "no open file left" : "a file left open");
    }
  });
  EXPECT_EQ(0, r.status);
  // The two odd names trace the rule. The closing line with "(old, kept)" is taken as a
  // declaration with an empty name and no known dimension, so nothing is defined and b follows in
  // the same block. The bare closing line gives the name "}" and has no list to end, which raises
  // the exception.
  EXPECT_EQ(
      "Dimension Name: rows Dimension Size: 4\nGroup: g\nsname: a\n"
      "\tfloat a(rows) ; 0 rows 4\nsname: \nsname: b\n\tfloat b(rows) ; 0 rows 4\nsname: }\n"
      "caught, no open file left\n",
      r.out);
  EXPECT_EQ((StrList{"a", "b"}), Load(nc).grp.at("g").order);
}

// Storage lines the reader cannot take, or that netCDF cannot honour, leave
// the variable as netCDF lays it out by default; the file is still made.
TEST_F(CdlCreate, StorageValuesNotAppliedKeepTheDefaults) {
  const std::string t = WriteFile(
      tmp.file("bad.cdl"),
      "netcdf b {\ndimensions:\n\trows = 10 ;\n\ttime = UNLIMITED ;\n\ngroup: g {\n  variables:\n"
      "\t\tlost:_DeflateLevel = 5 ;\n\tfloat a(rows) ;\n\t\ta:_DeflateLevel = 12 ;\n"
      "\t\ta:_Shuffle = \"yes\" ;\n\t\ta:_Endianness = \"native\" ;\n\t\ta:_NoFill = \"TRUE\" ;\n"
      "\t\ta:_Fletcher32 = \"on\" ;\n\t\ta:_Storage = \"compact\" ;\n\tfloat b(rows) ;\n"
      "\t\tb:_DeflateLevel = \"5\" ;\n\t\tb:_DeflateLevel = 2.5 ;\n\tfloat c(time) ;\n"
      "\t\tc:_Storage = \"contiguous\" ;\n\tfloat d(rows) ;\n\t\td:_Storage = \"contiguous\" ;\n"
      "\t\td:_DeflateLevel = 1 ;\n\t\td:_Fletcher32 = \"false\" ;\n} // group g\n}\n");
  ChildResult r = Create(tmp.file("b.nc"), t);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  const Model m = Load(tmp.file("b.nc"));
  // No filter, no checksum, filling on. The byte order is what netCDF reports for data stored in
  // the machine's own order, so this expectation holds on a little-endian machine.
  const std::vector<int> plain = {0, 0, 0, 0, NC_ENDIAN_LITTLE, 0};
  for (const char *v : {"a", "b", "c"}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(plain, VarOf(m, "g", v).filters);
  }
  EXPECT_EQ(NC_CONTIGUOUS, VarOf(m, "g", "a").storage);
  EXPECT_EQ(NC_CHUNKED, VarOf(m, "g", "c").storage);  // an unlimited dimension
  // A filter wins over "contiguous", as with ncgen.
  EXPECT_EQ((std::vector<int>{0, 1, 1, 0, NC_ENDIAN_LITTLE, 0}), VarOf(m, "g", "d").filters);
  EXPECT_EQ(NC_CHUNKED, VarOf(m, "g", "d").storage);
}

// A template cut short anywhere reads as if its end line followed: the
// reader returns, and a variable whose section the text ends in is defined.
TEST_F(CdlCreate, TemplateEndingEarlyReturns) {
  const std::string full = ReadFile(Data("cdl_example.cdl"));
  std::vector<std::string> lines;
  std::istringstream in(full);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::string text;
  // text holds the first n lines, starting with an empty template, and lines[n] is the next one to
  // be added. The last line is added after the last run, so the full template is not tried here
  // but below.
  for (size_t n = 0; n < lines.size(); n++) {
    SCOPED_TRACE("first " + std::to_string(n) + " lines");
    const std::string cdl = WriteFile(tmp.file("cut.cdl"), text);
    ChildResult r = Create(tmp.file("cut.nc"), cdl);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    ASSERT_EQ(0, r.status) << r.out;
    // The next line would close a group, so the template now ends inside a variable section. The
    // attributes of quality must be there although no closing line followed them.
    if (lines[n].find("} // group") == 0) {
      const Model m = Load(tmp.file("cut.nc"));
      EXPECT_EQ("good suspect bad", AttText(VarOf(m, "data", "quality").atts, "flag_meanings"));
    }
    text += lines[n] + "\n";
  }
  // Without the last newline the example reads as a whole.
  ASSERT_EQ(0, Create(tmp.file("whole.nc"), Data("cdl_example.cdl")).status);
  // Makes sure that the character removed below really is the final newline.
  ASSERT_EQ('\n', full.back());
  WriteFile(tmp.file("nonl.cdl"), full.substr(0, full.size() - 1));
  ASSERT_EQ(0, Create(tmp.file("nonl.nc"), tmp.file("nonl.cdl")).status);
  EXPECT_EQ(Dump(tmp.file("whole.nc")), Dump(tmp.file("nonl.nc")));
}

// More groups and root dimensions than a fixed table would hold.
TEST_F(CdlCreate, ManyGroupsAndDimensions) {
  // 1500 is above NC_MAX_DIMS, which is 1024, so a table of that size would overflow.
  const int ngroups = 25, ndims = 1500;
  std::string cdl = "netcdf many {\ndimensions:\n";
  for (int d = 0; d < ndims; d++) cdl += "\td" + std::to_string(d) + " = 2 ;\n";
  cdl += "\n";
  for (int g = 0; g < ngroups; g++) {
    // Each group uses the first dimension and one counted back from the last: g24 refers to d0 and
    // d1475, since 1500 - 1 - 24 = 1475. A lookup that stopped early would miss the second one.
    const std::string name = "g" + std::to_string(g);
    cdl += "group: " + name + " {\n  variables:\n\tint v(d0, d" + std::to_string(ndims - 1 - g) +
           ") ;\n} // group " + name + "\n";
  }
  cdl += "}\n";
  const std::string nc = tmp.file("many.nc");
  WriteFile(tmp.file("many.cdl"), cdl);
  ChildResult r = Child([&] {
    ncdfFile file;
    std::string n = nc, c = tmp.file("many.cdl");
    file.cdlCreate(n.data(), c.data(), 0);
    char name[NC_MAX_NAME + 1];
    nc_inq_grpname(file.getGid("g24"), name);
    // Goes to stderr because stdout already carries the progress text of cdlCreate. This keeps the
    // name apart so that it can be compared exactly.
    std::fprintf(stderr, "%s\n", name);
    file.close();
  });
  ASSERT_EQ(0, r.status);
  EXPECT_EQ("g24\n", r.err);
  const Model m = Load(nc);
  EXPECT_EQ(static_cast<size_t>(ndims), m.dims.size());
  ASSERT_EQ(static_cast<size_t>(ngroups), m.groups.size());
  EXPECT_EQ((StrList{"d0", "d1475"}), VarOf(m, "g24", "v").dims);
}

// Two blocks with the same name: the first group is created, and netCDF refuses the second one.
// Both FatalPaths tests use it, as each entry point reports the refusal from its own location.
std::string DuplicateGroupTemplate() {
  return "netcdf dup {\ndimensions:\n\trows = 2 ;\n\n"
         "group: g {\n  variables:\n} // group g\n"
         "group: g {\n  variables:\n} // group g\n}\n";
}

TEST_F(CdlCreate, FatalPaths) {
  const std::string nc = tmp.file("f.nc");
  struct Case {
    const char *name;
    std::string cdl;
    bool on_stdout;
    std::string prefix, file, rest;
  } cases[] = {
      {"template not found", tmp.file("missing.cdl"), true,
       "\"" + tmp.file("missing.cdl") + "\" not found\n", "", ""},
      {"undefined variable in the path", "$BWTEST_NOT_SET/x.cdl", true,
       "Environment variable: BWTEST_NOT_SET not defined.\n", "", ""},
      {"duplicate dimension",
       WriteFile(tmp.file("dupdim.cdl"), "netcdf x {\ndimensions:\n\ta = 1 ;\n\ta = 2 ;\n}\n"),
       false, "line 82 of ", "src/cdl_utils.cpp", ": NetCDF: String match to name in use\n"},
      {"global attribute right after the dimensions",
       WriteFile(tmp.file("glob.cdl"), "netcdf x {\ndimensions:\n\ta = 1 ;\n\t:t = \"x\" ;\n}\n"),
       false, "line 82 of ", "src/cdl_utils.cpp", ": NetCDF: Name contains illegal characters\n"},
      {"group name refused", WriteFile(tmp.file("dupgrp.cdl"), DuplicateGroupTemplate()), false,
       "line 114 of ", "src/cdl_utils.cpp", ": NetCDF: String match to name in use\n"},
      {"blank before the parenthesis", Data("cdl_blank_paren.cdl"), true, "-E- ",
       "src/createNCDF.cpp", " 31: NetCDF: Name contains illegal characters for \n"},
      {"unknown type keyword in a block's first declaration",
       WriteFile(tmp.file("type.cdl"),
                 "netcdf x {\ndimensions:\n\ta = 1 ;\n\ngroup: g {\n  variables:\n"
                 "\tstring v(a) ;\n} // group g\n}\n"),
       true, "-E- ", "src/createNCDF.cpp",
       " 31: NetCDF: Not a valid data type or _FillValue type mismatch for v\n"},
      {"template is a directory", tmp.path(), true, "-E- ", "src/cdl_utils.cpp",
       " 60: read error for " + tmp.path() + "\n"},
  };
  unsetenv("BWTEST_NOT_SET");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The next case must not find the file of the one before, or the existence check at the end of
    // the loop would prove nothing.
    std::filesystem::remove(nc);
    ChildResult r = Create(nc, c.cdl);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(1, r.status);
    const std::string &msg = c.on_stdout ? r.out : r.err;
    // Takes the last line with its newline. The search starts before the final newline: in
    // "a\nb\n" it finds index 1 and gives "b\n". If there is a single line, rfind gives npos, npos
    // + 1 wraps to 0 and the whole message is kept.
    const std::string last = msg.substr(msg.rfind('\n', msg.size() - 2) + 1);
    EXPECT_EQ(c.prefix + c.file + c.rest, last);
    // A template that cannot be found, named or read fails before the file
    // is created; later failures leave the file as far as it got.
    const bool template_fault =
        c.cdl == tmp.file("missing.cdl") || c.cdl[0] == '$' || c.cdl == tmp.path();
    EXPECT_EQ(!template_fault, std::filesystem::exists(nc));
  }
}

TEST_F(CdlCreate, CreateFailureAndMissingGroup) {
  // The parent directory does not exist, so nc_create fails both in the child and in CreateError.
  const std::string bad = tmp.file("no/such/dir.nc");
  ChildResult r = Create(bad, Data("cdl_example.cdl"));
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(std::string("line 32 of src/cdl_utils.cpp: ") + CreateError(bad) + "\n", r.err);

  r = Child([&] {
    ncdfFile file;
    std::string n = tmp.file("g.nc"), c = Data("cdl_example.cdl");
    file.cdlCreate(n.data(), c.data(), 0);
    std::printf("data %s\n", file.getGid("data") > 0 ? "found" : "missing");
    file.getGid("nosuch");
  });
  EXPECT_EQ(1, r.status);
  // Searched for and not compared, because the progress text of cdlCreate comes before it on
  // stdout.
  EXPECT_NE(std::string::npos, r.out.find("data found\n"));
  EXPECT_EQ("line 741 of src/cdl_utils.cpp: NetCDF: No group found.\n", r.err);
}

// ---------------------------------------------------------------------------
// cdlCreateDim

class CdlCreateDim : public bwtest::TempDirTest {};

// A size of 0 equals NC_UNLIMITED, so rows becomes an unlimited dimension; columns gets the fixed
// length 50.
const Dims kRowsColumns = {{"rows", 0}, {"columns", 50}};

TEST_F(CdlCreateDim, ExampleProgressMatchesGolden) {
  ChildResult r = CreateDim(tmp.file("d.nc"), Data("cdl_dim_example.cdl"), kRowsColumns);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  ExpectGolden("cdl_ref_dim_example.txt", r.out);
}

TEST_F(CdlCreateDim, WritesCallerDimensionsAndGlobalAttributes) {
  setenv("BWTEST_DATA", bwtest::DataDir().c_str(), 1);
  const std::string nc = tmp.file("d.nc");
  // The variable is left in the path on purpose: history must show the template path as the caller
  // gave it, while the file is opened under the expanded one.
  const std::string cdl = "$BWTEST_DATA/cdl_dim_example.cdl";
  // One second is taken off here and added after the run, so that the creation time lies between
  // the two stamps even when a second ends in between.
  const std::string before = format_time_compact(time_now() - 1, 'G');
  ASSERT_EQ(0, CreateDim(nc, cdl, kRowsColumns).status);
  const std::string after = format_time_compact(time_now() + 1, 'G');
  const Model m = Load(nc);

  EXPECT_EQ((StrList{"rows=UNLIMITED", "columns=50"}), m.dims);
  EXPECT_EQ((StrList{"data", "more"}), m.groups);
  EXPECT_EQ((StrList{"rows", "columns"}), VarOf(m, "data", "value").dims);
  EXPECT_EQ((StrList{"rows"}), VarOf(m, "data", "profile").dims);  // depth is not the caller's
  EXPECT_EQ((StrList{"value", "profile"}), m.grp.at("data").order);
  EXPECT_EQ("0 1", AttText(VarOf(m, "more", "q").atts, "flag_values"));

  // Text attributes are stored with their zero byte.
  struct Case {
    const char *name;
    std::string value;
  } texts[] = {
      {"title", std::string("abc", 4)},
      {"product_name", nc + '\0'},
      {"history", "Generated by brindlewick; cdlfile=" + cdl + '\0'},
      {"license", std::string("free to use") + '\0'},
      {"creator_name", std::string("Creator") + '\0'},
      {"creator_url", std::string("https://creator.example") + '\0'},
      {"publisher_name", std::string("Publisher") + '\0'},
      {"publisher_url", std::string("https://publisher.example") + '\0'},
      {"scale", std::string("\t\t:scale = 1.5 ;") + '\0'},  // no quotes: the whole line
      {"comment", std::string("second") + '\0'},            // the later line wins
  };
  // The expected texts include the stored terminator. std::string("abc", 4) takes it from the
  // literal, the others append it, and a comparison without it would fail by one character.
  for (const Case &c : texts) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(1u, m.global.count(c.name));
    EXPECT_EQ(NC_CHAR, m.global.at(c.name).type);
    EXPECT_EQ(c.value, m.global.at(c.name).text);
  }
  EXPECT_EQ(4u, m.global.at("title").len);

  const Att &orbit = m.global.at("orbit_number");
  EXPECT_EQ(NC_INT, orbit.type);
  EXPECT_EQ((std::vector<double>{0}), orbit.values);

  const std::string date = m.global.at("date_created").text;
  // Eight digits, a T, six digits and a Z make 16 characters; the zero byte is the 17th.
  ASSERT_EQ(17u, date.size());
  EXPECT_EQ('\0', date.back());
  const std::string stamp = date.substr(0, 16);
  EXPECT_TRUE(std::regex_match(stamp, std::regex("[0-9]{8}T[0-9]{6}Z"))) << stamp;
  // Stamps have a fixed width and run from year to second, so comparing them as strings compares
  // the times.
  EXPECT_LE(before, stamp);
  EXPECT_GE(after, stamp);

  // The ten texts above, orbit_number and date_created.
  EXPECT_EQ(12u, m.global.size());  // nothing from after the first group block
  EXPECT_EQ(0u, m.global.count("late"));
}

TEST_F(CdlCreateDim, RootZoneRules) {
  struct Case {
    const char *cdl;
    Dims dims;
    std::function<void(const Model &, const std::string &)> check;
  } cases[] = {
      {"cdl_dim_example.cdl",
       {},
       [](const Model &m, const std::string &out) {
         EXPECT_TRUE(m.dims.empty());
         EXPECT_EQ(std::string::npos, out.find("Dimension Name"));
         EXPECT_EQ((StrList{"data", "more"}), m.groups);
         // The caller passed no dimensions. The groups are still created, but no variable has a
         // dimension that is known, so none is defined.
         EXPECT_TRUE(m.grp.at("data").order.empty());
         EXPECT_TRUE(m.grp.at("more").order.empty());
         EXPECT_EQ(std::string("abc", 4), AttText(m.global, "title"));
       }},
      {"cdl_dim_after_dims.cdl",
       {{"rows", 5}},
       [](const Model &m, const std::string &) {
         EXPECT_EQ(0u, m.global.count("title"));  // read as one more dimension line
         EXPECT_EQ(std::string("written") + '\0', AttText(m.global, "summary"));
         EXPECT_EQ((StrList{"rows"}), VarOf(m, "data", "value").dims);
       }},
      {"cdl_dim_no_group.cdl",
       {{"rows", 5}},
       [](const Model &m, const std::string &out) {
         EXPECT_TRUE(m.groups.empty());
         EXPECT_EQ(std::string("no groups") + '\0', AttText(m.global, "title"));
         EXPECT_EQ("Dimension Name: rows Dimension Size: 5\ntitle\nvalue = no groups\n", out);
       }},
      {"cdl_dim_reserved.cdl",  // netCDF's own attributes, which ncdump -s shows, are skipped
       {{"rows", 5}},
       [](const Model &m, const std::string &out) {
         EXPECT_EQ(std::string("kept") + '\0', AttText(m.global, "title"));
         EXPECT_EQ(1u, m.global.size());
         EXPECT_EQ(std::string::npos, out.find("_NCProperties")) << out;
         EXPECT_EQ((StrList{"value"}), m.grp.at("data").order);
       }},
      {"cdl_example.cdl",  // a global line after the dimension section's blank line
       {{"rows", 3}, {"columns", 2}},
       [](const Model &m, const std::string &) {
         EXPECT_EQ(std::string("Example") + '\0', AttText(m.global, "title"));
         // The template gives quality no units; they come from the variable before it in the
         // group, the same carry-over as in cdlCreate.
         EXPECT_EQ("m", AttText(VarOf(m, "data", "quality").atts, "units"));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cdl);
    const std::string nc = tmp.file("r.nc");
    ChildResult r = CreateDim(nc, Data(c.cdl), c.dims);
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    c.check(Load(nc), r.out);
  }
}

TEST_F(CdlCreateDim, SixthArgumentHasNoEffect) {
  ASSERT_EQ(0, CreateDim(tmp.file("a.nc"), Data("cdl_dim_example.cdl"), kRowsColumns, 0).status);
  ASSERT_EQ(0, CreateDim(tmp.file("b.nc"), Data("cdl_dim_example.cdl"), kRowsColumns, 99).status);
  // The two files may be created in different seconds, so the date line is removed before they are
  // compared. The dot does not match a newline, which limits the match to that one line.
  auto without_date = [](std::string dump) {
    std::regex date(".*:date_created = .*\n");
    return std::regex_replace(dump, date, "");
  };
  std::string a = without_date(Dump(tmp.file("a.nc"))), b = without_date(Dump(tmp.file("b.nc")));
  // product_name holds the output path, which differs by one letter.
  b = std::regex_replace(b, std::regex("/b\\.nc"), "/a.nc");
  EXPECT_EQ(a, b);
}

TEST_F(CdlCreateDim, LongTemplatePathIsKeptWholeInHistory) {
  // Two directory names of 200 characters each: every name stays below the usual limit of 255,
  // while the path as a whole is longer than 256, as asserted below.
  const std::string dir = tmp.file(std::string(200, 'd') + "/" + std::string(200, 'e'));
  std::filesystem::create_directories(dir);
  const std::string cdl = WriteFile(dir + "/t.cdl", ReadFile(Data("cdl_dim_example.cdl")));
  ASSERT_GT(cdl.size(), 256u);
  ASSERT_EQ(0, CreateDim(tmp.file("h.nc"), cdl, kRowsColumns).status);
  EXPECT_EQ("Generated by brindlewick; cdlfile=" + cdl + '\0',
            AttText(Load(tmp.file("h.nc")).global, "history"));
}

TEST_F(CdlCreateDim, ManyCallerDimensions) {
  Dims dims;
  for (int i = 0; i < 1500; i++) dims.push_back({"c" + std::to_string(i), 1});
  // Placed after the 1500 others, so the variable can only get its dimension if the lookup covers
  // the caller's complete list.
  dims.push_back({"rows", 7});
  ASSERT_EQ(0, CreateDim(tmp.file("m.nc"), Data("cdl_dim_after_dims.cdl"), dims).status);
  const Model m = Load(tmp.file("m.nc"));
  EXPECT_EQ(1501u, m.dims.size());
  EXPECT_EQ((StrList{"rows"}), VarOf(m, "data", "value").dims);
}

TEST_F(CdlCreateDim, FatalPaths) {
  const std::string nc = tmp.file("f.nc");
  WriteFile(tmp.file("dupgrp.cdl"), DuplicateGroupTemplate());
  struct Case {
    const char *name;
    std::string ncfile, cdl;
    // Pointers and not strings, so that a case can pass a null name.
    std::vector<const char *> names;
    bool on_stdout;
    std::string prefix, file, rest;
  } cases[] = {
      {"create refused",
       tmp.file("no/dir.nc"),
       Data("cdl_dim_example.cdl"),
       {},
       false,
       "line 301 of ",
       "src/cdl_utils.cpp",
       std::string(": ") + CreateError(tmp.file("no/dir.nc")) + "\n"},
      {"duplicate caller dimension",
       nc,
       Data("cdl_dim_example.cdl"),
       {"rows", "rows"},
       false,
       "line 325 of ",
       "src/cdl_utils.cpp",
       ": NetCDF: String match to name in use\n"},
      {"null caller dimension name",
       nc,
       Data("cdl_dim_example.cdl"),
       {"rows", nullptr},
       true,
       "-E- ",
       "src/cdl_utils.cpp",
       " 325: null dimension name for dimnames[1]\n"},
      {"group refused",
       nc,
       tmp.file("dupgrp.cdl"),
       {"rows"},
       false,
       "line 527 of ",
       "src/cdl_utils.cpp",
       ": NetCDF: String match to name in use\n"},
      {"empty attribute name",
       nc,
       Data("cdl_dim_empty_name.cdl"),
       {"rows"},
       true,
       "-E- ",
       "src/cdl_utils.cpp",
       " 490: NetCDF: Name contains illegal characters for \n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = Child([&] {
      // One size for each name, as the count passed below covers both tables. The value 4 has no
      // bearing on these failures.
      std::vector<size_t> sizes(c.names.size(), 4);
      ncdfFile file;
      std::string n = c.ncfile, t = c.cdl;
      // The names are const here because c is, while the parameter is a pointer to a writable
      // table of names, hence the cast.
      file.cdlCreateDim(n.data(), t.data(), const_cast<const char **>(c.names.data()), sizes.data(),
                        c.names.size(), 0);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(1, r.status);
    const std::string &msg = c.on_stdout ? r.out : r.err;
    const std::string last = msg.substr(msg.rfind('\n', msg.size() - 2) + 1);
    EXPECT_EQ(c.prefix + c.file + c.rest, last);
  }
}

// The template is opened before any dimension is defined.
// The template is opened and read before the file is created: a template
// that is missing or unreadable leaves an existing file of that name alone.
TEST_F(CdlCreateDim, BadTemplateLeavesAnExistingFileAlone) {
  const std::string nc = tmp.file("f.nc");
  struct Case {
    std::string cdl, out;
  } cases[] = {{tmp.file("missing.cdl"), "\"" + tmp.file("missing.cdl") + "\" not found\n"},
               {tmp.path(), "read error for " + tmp.path() + "\n"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cdl);
    // Written anew for each case. The content is not a netCDF file, so any attempt to create the
    // output first would replace it and show in the last comparison.
    WriteFile(nc, "precious");
    ChildResult r = CreateDim(nc, c.cdl, kRowsColumns);
    EXPECT_EQ(1, r.status);
    // Checks the end of the output. The length is tested first, because the subtraction would wrap
    // around if the output were shorter than the expected text.
    EXPECT_TRUE(r.out.size() >= c.out.size() &&
                r.out.compare(r.out.size() - c.out.size(), c.out.size(), c.out) == 0)
        << r.out;
    EXPECT_EQ("precious", bwtest::ReadFile(nc));
  }
}

}  // namespace
