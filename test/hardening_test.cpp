// Large and hostile inputs: each must end in a defined result or a clear
// message, never in a crash, a hang or a write out of bounds (the sanitizer
// and valgrind runs of this program check the last).
#include <gtest/gtest.h>
#include <netcdf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cdl_utils.h"
#include "child.h"
#include "factories.h"
#include "nc4utils.h"
#include "nc_gridutils.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

using bwtest::ChildResult;
using bwtest::WriteFile;

constexpr size_t kTenMB = 10 * 1000 * 1000;

using bwtest::Child;
using bwtest::Create;
using bwtest::CreateDim;

// The last line of a stream's text (with its newline).
std::string LastLine(const std::string &text) {
  if (text.empty()) return text;
  const size_t p = text.rfind('\n', text.size() - 2);
  return p == std::string::npos ? text : text.substr(p + 1);
}

// Variables of one group of a closed file, with their dimension names.
struct VarDims {
  std::string name;
  std::vector<std::string> dims;
};

std::vector<VarDims> GroupVars(const std::string &path, const std::string &group) {
  std::vector<VarDims> out;
  int ncid = bwtest::OpenNc(path);
  int gid = -1;
  if (nc_inq_grp_ncid(ncid, group.c_str(), &gid) == NC_NOERR) {
    int nvars = 0;
    nc_inq_nvars(gid, &nvars);
    for (int v = 0; v < nvars; v++) {
      char name[NC_MAX_NAME + 1];
      int ndims = 0, dimids[NC_MAX_VAR_DIMS];
      nc_inq_var(gid, v, name, nullptr, &ndims, dimids, nullptr);
      VarDims vd{name, {}};
      for (int d = 0; d < ndims; d++) {
        nc_inq_dimname(gid, dimids[d], name);
        vd.dims.push_back(name);
      }
      out.push_back(vd);
    }
  }
  nc_close(ncid);
  return out;
}

const char kHead[] = "netcdf x {\ndimensions:\n\trows = 2 ;\n\tcolumns = 3 ;\n\n";

std::string Group(const std::string &name, const std::string &body) {
  return "group: " + name + " {\n  variables:\n" + body + "} // group " + name + "\n";
}

class Hostile : public bwtest::TempDirTest {};

// ---------------------------------------------------------------------------
// Templates

TEST_F(Hostile, TemplateLinesOfTenMegabytes) {
  const std::string big(kTenMB, 'x');
  const std::string nc = tmp.file("big.nc");

  // A long line in every section that skips lines, and a long long_name.
  const std::string cdl = WriteFile(
      tmp.file("big.cdl"), "netcdf x { // " + big + "\ndimensions:\n// " + big +
                               "\n\trows = 2 ;\n\n" + big + "\n" +
                               Group("g", "\t\tv:standard_name = \"" + big +
                                              "\" ;\n\tfloat v(rows) ;\n\t\tv:long_name = \"" +
                                              big + "\" ;\n// " + big + "\n") +
                               "}\n");
  ChildResult r = Create(nc, cdl);
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  ASSERT_EQ(0, r.status) << r.err;
  int ncid = bwtest::OpenNc(nc), gid = -1, varid = -1;
  ASSERT_EQ(NC_NOERR, nc_inq_grp_ncid(ncid, "g", &gid));
  ASSERT_EQ(NC_NOERR, nc_inq_varid(gid, "v", &varid));
  EXPECT_EQ(big, bwtest::GetTextAtt(gid, varid, "long_name"));
  nc_close(ncid);

  // A declaration line of 10 MB: its dimension list spans the whole line,
  // and each dimension line repeats it.
  const std::string decl = "\tint w(rows," + std::string(kTenMB, ' ') + "columns) ;";
  WriteFile(tmp.file("decl.cdl"), std::string(kHead) + Group("g", decl + "\n") + "}\n");
  r = Create(nc, tmp.file("decl.cdl"));
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(r.out.find("Group: g\nsname: w\n") != std::string::npos &&
              r.out.substr(r.out.find("Group: g\n")) ==
                  "Group: g\nsname: w\n" + decl + " 0 rows 2\n" + decl + " 1 columns 3\n");
  const std::vector<VarDims> vars = GroupVars(nc, "g");
  ASSERT_EQ(1u, vars.size());
  EXPECT_EQ((std::vector<std::string>{"rows", "columns"}), vars[0].dims);

  // cdlCreateDim: a global attribute of 10 MB is stored with its zero byte.
  WriteFile(tmp.file("glob.cdl"), std::string(kHead) + "\t\t:title = \"" + big + "\" ;\n" +
                                      Group("g", "\tint w(rows) ;\n") + "}\n");
  r = CreateDim(nc, tmp.file("glob.cdl"), {{"rows", 4}});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("value = " + big + "\n", r.out.substr(r.out.find("title\n") + 6, big.size() + 9));
  ncid = bwtest::OpenNc(nc);
  EXPECT_EQ(big + '\0', bwtest::GetTextAtt(ncid, NC_GLOBAL, "title"));
  nc_close(ncid);

  // A template that is one line of 10 MB with no newline at all.
  WriteFile(tmp.file("one.cdl"), big);
  r = Create(nc, tmp.file("one.cdl"));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
}

TEST_F(Hostile, TenThousandGroups) {
  const int ngroups = 10000;
  std::string cdl = kHead;
  // Every hundredth group holds a variable.
  for (int g = 0; g < ngroups; g++)
    cdl += Group("g" + std::to_string(g), g % 100 == 99 ? "\tint v(rows) ;\n" : "");
  cdl += "}\n";
  WriteFile(tmp.file("groups.cdl"), cdl);
  const std::string nc = tmp.file("groups.nc");
  ChildResult r = Child([&] {
    ncdfFile file;
    std::string n = nc, c = tmp.file("groups.cdl");
    file.cdlCreate(n.data(), c.data(), 0);
    char name[NC_MAX_NAME + 1] = "";
    nc_inq_grpname(file.getGid("g9999"), name);
    std::fprintf(stderr, "last %s\n", name);
    file.close();
  });
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("last g9999\n", r.err);
  EXPECT_NE(std::string::npos, r.out.find("Group: g9998\nGroup: g9999\nsname: v\n"));

  int ncid = bwtest::OpenNc(nc), n = 0;
  ASSERT_EQ(NC_NOERR, nc_inq_grps(ncid, &n, nullptr));
  EXPECT_EQ(ngroups, n);
  nc_close(ncid);
  EXPECT_EQ(1u, GroupVars(nc, "g5099").size());
  EXPECT_EQ(0u, GroupVars(nc, "g5000").size());
}

TEST_F(Hostile, HundredThousandDimensionNamesInOneList) {
  const int nnames = 100000;
  const std::string nc = tmp.file("dims.nc");

  // Unknown names are dropped: two dimensions remain.
  std::string list = "rows";
  for (int i = 1; i < nnames - 1; i++) list += ", unknown" + std::to_string(i);
  list += ", columns";
  WriteFile(tmp.file("mixed.cdl"),
            std::string(kHead) + Group("g", "\tint v(" + list + ") ;\n") + "}\n");
  ChildResult r = Create(nc, tmp.file("mixed.cdl"));
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<VarDims> vars = GroupVars(nc, "g");
  ASSERT_EQ(1u, vars.size());
  EXPECT_EQ((std::vector<std::string>{"rows", "columns"}), vars[0].dims);

  // Known names beyond the 1024 a variable may have end the process with a
  // message before anything is written past the table.
  list = "rows";
  for (int i = 1; i < nnames; i++) list += ",rows";
  for (const bool dim : {false, true}) {
    SCOPED_TRACE(dim ? "cdlCreateDim" : "cdlCreate");
    WriteFile(tmp.file("same.cdl"),
              std::string(kHead) + Group("g", "\tint v(" + list + ") ;\n") + "}\n");
    r = dim ? CreateDim(nc, tmp.file("same.cdl"), {{"rows", 2}}) : Create(nc, tmp.file("same.cdl"));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("-E- src/cdl_utils.cpp 760: more than 1024 dimensions in a dimension list for rows\n",
              LastLine(r.out));
  }

  // The same list without its closing parenthesis: the dimension-list
  // reader's out-of-range exception.
  WriteFile(tmp.file("open.cdl"),
            std::string(kHead) +
                Group("g", "\tint v(unknown" + std::string(nnames, ',') + "unknown ;\n") + "}\n");
  r = Create(nc, tmp.file("open.cdl"));
  EXPECT_EQ(3, r.status);
  EXPECT_EQ(0u, r.err.find("exception: dimension list without ',' or ')'"));
}

std::string Name300(char c) { return std::string(300, c); }

// Names longer than the 256 characters netCDF allows, where the readers
// compare or copy them through buffers of NC_MAX_NAME + 1 bytes.
TEST_F(Hostile, NamesOfThreeHundredCharacters) {
  const std::string name = Name300('n');
  const std::string too_long = nc_strerror(NC_EMAXNAME);
  const std::string nc = tmp.file("n.nc");
  struct Case {
    const char *what;
    std::string cdl;
    bool caller_dims;  // cdlCreateDim with the dimension rows (and name)
    bool on_stdout;
    std::string last;  // the last line, with the source path made relative
  } cases[] = {
      {"dimension", "netcdf x {\ndimensions:\n\t" + name + " = 2 ;\n}\n", false, false,
       "line 82 of src/cdl_utils.cpp: " + too_long + "\n"},
      {"group", std::string(kHead) + Group(name, "") + "}\n", false, false,
       "line 114 of src/cdl_utils.cpp: " + too_long + "\n"},
      {"variable", std::string(kHead) + Group("g", "\tint " + name + "(rows) ;\n") + "}\n", false,
       true, "-E- src/createNCDF.cpp 31: " + too_long + " for " + name + "\n"},
      {"group in cdlCreateDim", std::string(kHead) + Group(name, "") + "}\n", true, false,
       "line 527 of src/cdl_utils.cpp: " + too_long + "\n"},
      {"global attribute", std::string(kHead) + "\t\t:" + name + " = \"t\" ;\n}\n", true, true,
       "-E- src/cdl_utils.cpp 490: " + std::string(nc_strerror(NC_EBADNAME)) + " for " + name +
           "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(tmp.file("n.cdl"), c.cdl);
    ChildResult r = c.caller_dims ? CreateDim(nc, tmp.file("n.cdl"), {{"rows", 2}})
                                  : Create(nc, tmp.file("n.cdl"));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.last, LastLine(c.on_stdout ? r.out : r.err));
  }

  // A caller dimension of 300 characters.
  WriteFile(tmp.file("n.cdl"), std::string(kHead) + "}\n");
  ChildResult r = CreateDim(nc, tmp.file("n.cdl"), {{name, 2}});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("line 325 of src/cdl_utils.cpp: " + too_long + "\n", LastLine(r.err));

  // In a dimension list the long name matches nothing and is dropped.
  WriteFile(
      tmp.file("n.cdl"),
      std::string(kHead) + Group("g", "\tint v(" + name + ", rows, " + name + ") ;\n") + "}\n");
  r = Create(nc, tmp.file("n.cdl"));
  ASSERT_EQ(0, r.status) << r.err;
  const std::vector<VarDims> vars = GroupVars(nc, "g");
  ASSERT_EQ(1u, vars.size());
  EXPECT_EQ((std::vector<std::string>{"rows"}), vars[0].dims);
}

// netCDF-4 accepts a group named like a root dimension but then cannot write
// the file: the dimension is lost and the file can never be closed. The
// readers refuse such a group as a name in use.
TEST_F(Hostile, GroupNamedLikeARootDimension) {
  const std::string nc = tmp.file("g.nc");
  const std::string in_use = nc_strerror(NC_ENAMEINUSE);
  WriteFile(tmp.file("g.cdl"), std::string(kHead) + Group("ok", "\tint v(rows) ;\n") +
                                   Group("rows", "\tint w(rows) ;\n") + "}\n");
  for (const bool dim : {false, true}) {
    SCOPED_TRACE(dim ? "cdlCreateDim" : "cdlCreate");
    ChildResult r = dim ? CreateDim(nc, tmp.file("g.cdl"), {{"rows", 2}, {"columns", 3}})
                        : Create(nc, tmp.file("g.cdl"));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(
        "line " + std::string(dim ? "527" : "114") + " of src/cdl_utils.cpp: " + in_use + "\n",
        r.err);
    EXPECT_EQ("Group: rows\n", LastLine(r.out));
  }
  // For cdlCreateDim only the caller's dimensions are root dimensions: a
  // group named like a dimension line of the template is accepted, one named
  // like a caller dimension is refused.
  WriteFile(tmp.file("h.cdl"), std::string(kHead) + Group("columns", "\tint v(rows) ;\n") + "}\n");
  ChildResult r = CreateDim(nc, tmp.file("h.cdl"), {{"rows", 2}});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(1u, GroupVars(nc, "columns").size());
  r = CreateDim(nc, tmp.file("h.cdl"), {{"rows", 2}, {"columns", 3}});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("line 527 of src/cdl_utils.cpp: " + in_use + "\n", r.err);
}

// Each reader returns at the end of a text that stops before the end line,
// whichever section it stops in, and keeps what it has defined so far.
TEST_F(Hostile, TemplateWithoutItsEndLine) {
  const std::string glob = "\t\t:title = \"t\" ;\n";
  struct Case {
    const char *where;
    std::string cdl;
    std::vector<std::string> groups;  // groups of the file
    std::vector<std::string> vars;    // variables of the last group
  } cases[] = {
      {"empty text", "", {}, {}},
      {"preamble", "netcdf x {\n", {}, {}},
      {"dimensions section", "netcdf x {\ndimensions:\n\trows = 2 ;", {}, {}},
      {"root zone", std::string(kHead) + glob, {}, {}},
      {"group header", std::string(kHead) + glob + "group: g {\n", {"g"}, {}},
      {"variables section",
       std::string(kHead) + glob + "group: g {\n  variables:\n\tint v(rows) ;",
       {"g"},
       {"v"}},
      {"after a group", std::string(kHead) + glob + Group("g", "\tint v(rows) ;\n"), {"g"}, {"v"}},
      {"binary bytes", std::string("netcdf\0\xff\n\x01\x02", 11), {}, {}},
  };
  const std::string nc = tmp.file("e.nc");
  for (const Case &c : cases) {
    for (const bool dim : {false, true}) {
      SCOPED_TRACE(std::string(c.where) + (dim ? ", cdlCreateDim" : ", cdlCreate"));
      WriteFile(tmp.file("e.cdl"), c.cdl);
      ChildResult r =
          dim ? CreateDim(nc, tmp.file("e.cdl"), {{"rows", 2}}) : Create(nc, tmp.file("e.cdl"));
      ASSERT_TRUE(r.exited) << "signal " << r.signal;
      ASSERT_EQ(0, r.status) << r.err;
      int ncid = bwtest::OpenNc(nc), n = 0;
      nc_inq_grps(ncid, &n, nullptr);
      nc_close(ncid);
      EXPECT_EQ(c.groups.size(), static_cast<size_t>(n));
      if (c.groups.empty()) continue;
      std::vector<std::string> names;
      for (const VarDims &v : GroupVars(nc, c.groups.back())) names.push_back(v.name);
      EXPECT_EQ(c.vars, names);
    }
  }
}

// ---------------------------------------------------------------------------
// Grid files

// A grid file of 4 x 8 float cells whose geometry comes from attributes;
// with text_len, text attributes of that length stand where numbers belong
// (the data variable's fill value, the root's "node_offset") and beside them.
void MakeGrid(const std::string &path, size_t text_len = 0) {
  bwtest::GridLayout s = bwtest::FourByEight();
  s.lower_lat = -67.5;
  s.upper_lat = 67.5;
  s.left_lon = -157.5;
  s.right_lon = 157.5;
  if (text_len > 0)
    s.define = [text_len](int ncid, int varid) {
      const std::string text(text_len, 't');
      // netCDF may refuse some of these; the grid must cope either way.
      nc_put_att_text(ncid, NC_GLOBAL, "comment", text.size(), text.data());
      nc_put_att_text(ncid, varid, "_FillValue", text.size(), text.data());
      nc_put_att_text(ncid, NC_GLOBAL, "node_offset", text.size(), text.data());
    };
  bwtest::MakeGrid(path, s);
}

TEST_F(Hostile, GridFileNameOfThreeHundredCharacters) {
  // A real file under a path of 300 characters, too long for the record's
  // 256-byte name buffer.
  const std::string file = "/grid.nc";
  std::string dir = tmp.path();
  while (dir.size() + file.size() < 300) {
    dir += "/" + std::string(std::min<size_t>(100, 300 - file.size() - dir.size() - 1), 'd');
    ASSERT_EQ(0, bwtest::RunCommand("mkdir -p '" + dir + "'"));
  }
  const std::string path = dir + file;
  ASSERT_EQ(300u, path.size());
  MakeGrid(path);
  ChildResult r = Child([&] {
    gridinfo_t *grid = allocate_gridinfo();
    const char *names[] = {"sst", nullptr};
    const int result = init_gridinfo(path.c_str(), names, grid);
    std::printf("result %d ncid %d file [%s]\n", result, grid->ncid, grid->file);
    std::free(grid);
  });
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("result 1 ncid -1 file []\n", r.out);
  EXPECT_EQ("-E- src/nc_gridutils.cpp:131: File name " + path + " is longer than 255 characters.\n",
            r.err);
}

TEST_F(Hostile, GridFileWithAttributesOfOneMegabyte) {
  const std::string path = tmp.file("big.nc");
  MakeGrid(path, 1 << 20);
  ChildResult r = Child([&] {
    gridinfo_t *grid = allocate_gridinfo();
    const char *names[] = {"sst", nullptr};
    const int result = init_gridinfo(path.c_str(), names, grid);
    double value = 0;
    const int got = get_bylatlon(grid, 0.1f, 0.1f, &value);
    std::printf("result %d fill %g offset %d value %d %g\n", result, grid->FillValue,
                grid->nodeOffset, got, value);
    nc_close(grid->ncid);
    std::free(grid);
  });
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(0, r.status) << r.err;
  // Text where numbers belong is treated as absent.
  EXPECT_EQ("result 0 fill -32767 offset 0 value 0 20\n", r.out);
}

// The structure model keeps a text attribute of 1 MB whole, with its
// terminating NUL, and the listing prints it whole.
TEST_F(Hostile, StructureOfAFileWithAnAttributeOfOneMegabyte) {
  const std::string path = tmp.file("big.nc");
  MakeGrid(path, 1 << 20);
  ChildResult r = Child([&] {
    int ncid = bwtest::OpenNc(path);
    grp_nc_t root{};
    root.ncid = ncid;
    load_grp_nc(&root);
    for (int i = 0; i < root.natts; i++) {
      const att_nc_t &a = root.atts[i];
      if (std::string(a.name) == "comment")
        std::fprintf(stderr, "comment %zu %zu %d\n", a.len,
                     std::strlen(static_cast<const char *>(a.data)), a.type);
    }
    print_grp_nc(root);
    free_grp_nc(&root);
    nc_close(ncid);
  });
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("comment 1048576 1048576 2\n", r.err);
  const std::string text(1 << 20, 't');
  EXPECT_NE(std::string::npos, r.out.find("\t\t:comment = \"" + text + "\" ;\n"));
  EXPECT_NE(std::string::npos, r.out.find("\t\t:node_offset = \"" + text + "\" ;\n"));
}

}  // namespace
