// brindlewick list run as a real process against the field's own tools:
// the listing against ncdump -h (and -hs), ncgen reading it back, JSON
// against ncks --json, and templates that create turns back into the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "factories.h"
#include "tempdir.h"

namespace {

using Json = nlohmann::json;

bwtest::ProgramRun Cli(const bwtest::TempDir &tmp, const std::string &args) {
  return bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args);
}

std::string Shell(const std::string &cmd) {
  std::string out;
  EXPECT_EQ(0, bwtest::RunCommand(cmd, &out)) << cmd;
  return out;
}

bool Have(const std::string &tool) {
  return bwtest::RunCommand("command -v " + tool + " > /dev/null 2>&1") == 0;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// list equals ncdump line for line, but for the lines of the attributes in
// exempt ("VAR:NAME"), where ncdump's digits do not read back.
void ExpectSameListing(const std::string &ours, const std::string &theirs,
                       const std::vector<std::string> &exempt = {}) {
  std::vector<std::string> a = Lines(ours), b = Lines(theirs);
  ASSERT_EQ(b.size(), a.size()) << ours << "\n--- ncdump:\n" << theirs;
  for (size_t i = 0; i < a.size(); i++) {
    bool skip = false;
    for (const std::string &e : exempt) skip = skip || b[i].find("\t" + e + " = ") == 1;
    if (!skip) {
      EXPECT_EQ(b[i], a[i]) << "line " << i + 1;
    }
  }
}

// Builds test/data/list/NAME.cdl (or test/data/NAME.cdl) with ncgen flags
// into tmp/NAME.nc, or tmp/AS.nc. The listing's files stand apart from the
// templates of test/data, which create --check is tried on.
std::string Ncgen(const bwtest::TempDir &tmp, const std::string &name, const std::string &flags,
                  const std::string &as = "") {
  const std::string nc = tmp.file((as.empty() ? name : as) + ".nc");
  const std::string in_list = bwtest::DataDir() + "/list/" + name + ".cdl";
  const std::string cdl = bwtest::RunCommand("test -f '" + in_list + "'") == 0
                              ? in_list
                              : bwtest::DataDir() + "/" + name + ".cdl";
  Shell(std::string(NCGEN_PATH) + " " + flags + " -o '" + nc + "' '" + cdl + "'");
  return nc;
}

// A listing without the dataset name and the records an unlimited
// dimension holds (ncgen and create write none).
std::string Comparable(const std::string &listing) {
  std::string out;
  for (const std::string &l : Lines(listing)) {
    if (l.rfind("netcdf ", 0) == 0) continue;
    size_t c = l.find(" ; // (");
    out += (c == std::string::npos ? l : l.substr(0, c + 2)) + "\n";
  }
  return out;
}

// list and list -s of nc equal ncdump -h and -hs; the storage listing read
// back by ncgen gives a file whose storage listing is the same.
void ExpectNcdumpAndNcgen(const bwtest::TempDir &tmp, const std::string &nc,
                          const std::vector<std::string> &exempt = {}) {
  // ncdump prints a double in 15 digits even when they do not read back.
  std::vector<std::string> skip = exempt;
  skip.push_back(":pi");
  SCOPED_TRACE(nc);
  bwtest::ProgramRun plain = Cli(tmp, "list '" + nc + "'");
  ASSERT_EQ(0, plain.status) << plain.err;
  ExpectSameListing(plain.out, Shell(std::string(NCDUMP_PATH) + " -h '" + nc + "'"), skip);
  bwtest::ProgramRun storage = Cli(tmp, "list -s '" + nc + "'");
  ASSERT_EQ(0, storage.status) << storage.err;
  ExpectSameListing(storage.out, Shell(std::string(NCDUMP_PATH) + " -hs '" + nc + "'"), skip);

  const std::string dir = tmp.file("back");
  Shell("mkdir -p '" + dir + "'");
  const std::string base = nc.substr(nc.find_last_of('/') + 1);
  const std::string cdl = tmp.file("back.cdl"), again = dir + "/" + base;
  bwtest::WriteFile(cdl, storage.out);
  std::string kind = Shell(std::string(NCDUMP_PATH) + " -k '" + nc + "'");
  kind.erase(kind.find_last_not_of('\n') + 1);
  Shell(std::string(NCGEN_PATH) + " -k '" + kind + "' -o '" + again + "' '" + cdl + "'");
  bwtest::ProgramRun back = Cli(tmp, "list -s '" + again + "'");
  ASSERT_EQ(0, back.status) << back.err;
  EXPECT_EQ(Comparable(storage.out), Comparable(back.out));
}

class CliListTest : public bwtest::TempDirTest {};

TEST_F(CliListTest, EqualsNcdumpOnEveryTypeAndFormat) {
  struct Case {
    std::string cdl, flags, as;
    std::vector<std::string> exempt;
  } cases[] = {
      {"list_types", "-4", "", {"time:d", "time:f"}},
      {"list_values", "-4", "", {}},
      {"list_scopes", "-4", "", {}},
      {"list_storage", "-4", "", {}},
      {"list_filters", "-4", "", {}},
      {"list_texts", "-4", "", {}},
      {"list_texts", "-3", "texts_classic", {}},
      {"list_texts", "-k nc7", "texts_model", {}},
      {"list_texts", "-k 64-bit-offset", "texts_offset", {}},
      {"cli_list", "-4", "", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cdl + " " + c.flags);
    ExpectNcdumpAndNcgen(tmp, Ncgen(tmp, c.cdl, c.flags, c.as), c.exempt);
  }
}

// Numbers print in the fewest digits that read back to the same value:
// ncdump's own where those do, more where they do not (ncdump prints
// 0.30000000000000004 as 0.3 and 16777216.f as 1.677722e+07f).
TEST_F(CliListTest, NumbersReadBackExactly) {
  std::string nc = Ncgen(tmp, "list_types", "-4");
  bwtest::ProgramRun r = Cli(tmp, "list " + nc);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos,
            r.out.find("\t\ttime:d = 0.30000000000000004, 6378137., 1.e+300, -0., NaN, "
                       "-Infinity ;\n"))
      << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("\t\ttime:f = 1.1754944e-38f, 0.1f, 16777216.f, NaNf ;\n"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\ttime = UNLIMITED ; // (2 currently)\n"));
  EXPECT_NE(std::string::npos, r.out.find("\t\tv:ull = 18446744073709551615ULL ;\n"));
  EXPECT_NE(std::string::npos, r.out.find("\t\tstring v:str = \"one\", \"two\\nlines\" ;\n"));
}

TEST_F(CliListTest, EqualsNcdumpOnPeersFiles) {
  if (Have("/usr/bin/python3")) {
    Shell("/usr/bin/python3 '" + std::string(BRINDLEWICK_SOURCE_DIR) + "/test/list_peers.py' '" +
          tmp.path() + "'");
    for (const char *f : {"scipy.nc", "xarray.nc", "xarray3.nc", "netcdf4.nc"})
      ExpectNcdumpAndNcgen(tmp, tmp.file(f));
  }
  if (Have("gmt")) {
    Shell("cd '" + tmp.path() + "' && gmt grdmath -R0/10/0/5 -I1 X Y MUL = gmt.nc");
    ExpectNcdumpAndNcgen(tmp, tmp.file("gmt.nc"));
  }
  if (Have("cdo")) {
    Shell("cd '" + tmp.path() + "' && cdo -s -f nc4 topo,r36x18 cdo.nc");
    ExpectNcdumpAndNcgen(tmp, tmp.file("cdo.nc"));
  }
}

TEST_F(CliListTest, GroupListingAndUsage) {
  std::string nc = Ncgen(tmp, "list_scopes", "-4");
  bwtest::ProgramRun g = Cli(tmp, "list " + nc + " --group /g1");
  ASSERT_EQ(0, g.status) << g.err;
  bwtest::ExpectGolden("ref_list_group.txt", g.out);
  bwtest::ProgramRun missing = Cli(tmp, "list " + nc + " --group nowhere");
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ("brindlewick: " + nc + ": no group /nowhere\n", missing.err);
  for (const char *args : {"--classic --json", "--json --template", "--classic -s", "--template -s",
                           "--template --group /g1"}) {
    SCOPED_TRACE(args);
    bwtest::ProgramRun r = Cli(tmp, "list " + nc + " " + args);
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_EQ("", r.out);
  }
}

// ncks --json's content (NCO): dimensions, variables' shapes and types,
// attribute values; ncks leaves out empty attributes and writes a NaN as null.
void ExpectSameAsNcks(const Json &ours, const Json &theirs) {
  if (theirs.contains("dimensions")) {
    for (auto &[name, len] : theirs["dimensions"].items()) {
      EXPECT_EQ(len, ours["dimensions"][name]["length"]) << name;
    }
  }
  auto same_atts = [](const Json &o, const Json &t, const std::string &where) {
    for (auto &[name, value] : t.items()) {
      SCOPED_TRACE(where + ":" + name);
      ASSERT_TRUE(o.contains(name));
      Json mine = o[name]["value"];
      if (mine.is_array() && mine.empty()) continue;
      Json a = mine.is_array() ? mine : Json::array({mine});
      Json b = value.is_array() ? value : Json::array({value});
      ASSERT_EQ(b.size(), a.size());
      for (size_t i = 0; i < a.size(); i++) {
        if (b[i].is_null()) {
          EXPECT_EQ("NaN", a[i]);
        } else if (b[i].is_number_float() || a[i].is_number_float()) {
          double x = a[i].get<double>(), y = b[i].get<double>();
          EXPECT_NEAR(y, x, 1e-6 * std::abs(y));
        } else if (b[i].is_string() && a[i].is_string()) {
          // ncks leaves control characters out of its texts.
          std::string x = a[i], y = b[i];
          for (size_t at; (at = x.find("\xef\xbf\xbd")) != std::string::npos;) x.erase(at, 3);
          x.erase(std::remove_if(x.begin(), x.end(),
                                 [](char c) {
                                   return (c > 0 && c < 0x20 && c != '\n' && c != '\t') ||
                                          c == 0x7f;
                                 }),
                  x.end());
          EXPECT_EQ(y, x);
        } else {
          EXPECT_EQ(b[i], a[i]);
        }
      }
    }
  };
  if (theirs.contains("variables"))
    for (auto &[name, v] : theirs["variables"].items()) {
      SCOPED_TRACE(name);
      const Json &mine = ours["variables"][name];
      EXPECT_EQ(v["type"], mine["type"]);
      if (v.contains("shape")) {
        EXPECT_EQ(v["shape"], mine["shape"]);
      }
      if (v.contains("attributes")) same_atts(mine["attributes"], v["attributes"], name);
    }
  if (theirs.contains("attributes")) same_atts(ours["attributes"], theirs["attributes"], "");
  if (theirs.contains("groups"))
    for (auto &[name, g] : theirs["groups"].items()) ExpectSameAsNcks(ours["groups"][name], g);
}

TEST_F(CliListTest, JsonHasTheContentOfNcks) {
  if (!Have("ncks")) GTEST_SKIP() << "ncks is not installed";
  std::vector<std::string> files = {Ncgen(tmp, "list_texts", "-4"),
                                    Ncgen(tmp, "list_texts", "-3", "texts_classic"),
                                    Ncgen(tmp, "cli_list", "-4")};
  if (Have("/usr/bin/python3")) {
    Shell("/usr/bin/python3 '" + std::string(BRINDLEWICK_SOURCE_DIR) + "/test/list_peers.py' '" +
          tmp.path() + "'");
    for (const char *f : {"scipy.nc", "xarray.nc", "netcdf4.nc"}) files.push_back(tmp.file(f));
  }
  for (const std::string &nc : files) {
    SCOPED_TRACE(nc);
    bwtest::ProgramRun r = Cli(tmp, "list --json '" + nc + "'");
    ASSERT_EQ(0, r.status) << r.err;
    Json ours = Json::parse(r.out);
    // ncks passes bytes that are not UTF-8 through (invalid JSON): iconv
    // drops them, as the comparison drops the U+FFFD they are here.
    Json theirs = Json::parse(Shell("ncks --json -M -m '" + nc + "' | iconv -f UTF-8 -t UTF-8 -c"));
    ExpectSameAsNcks(ours["group"], theirs);
  }
  // Texts come back exactly, control characters and quotes included.
  bwtest::ProgramRun r = Cli(tmp, "list --json -s '" + files[0] + "'");
  Json doc = Json::parse(r.out);
  const Json &a = doc["group"]["variables"]["a"];
  EXPECT_EQ("it's \"quoted\"\ttab\\", a["attributes"]["quote"]["value"]);
  EXPECT_EQ(std::string("bell\007 del\177"), a["attributes"]["ctl"]["value"].get<std::string>());
  EXPECT_EQ("", a["attributes"]["empty"]["value"]);
  // A byte that is not UTF-8 becomes U+FFFD: the document stays valid JSON.
  EXPECT_EQ("caf\xef\xbf\xbd", a["attributes"]["latin1"]["value"]);
  EXPECT_EQ(Json::array({1.0, -0.5, 1e30}), a["attributes"]["f"]["value"]);
  EXPECT_EQ(true, doc["group"]["dimensions"]["t"]["unlimited"]);
  EXPECT_EQ("netCDF-4", doc["format"]);
  EXPECT_TRUE(doc["format_attributes"].contains("_NCProperties"));
  bwtest::ProgramRun st = Cli(tmp, "list --json '" + Ncgen(tmp, "list_storage", "-4") + "'");
  Json s = Json::parse(st.out)["group"]["variables"]["a"]["storage"];
  EXPECT_EQ(Json::parse(R"({"layout": "chunked", "chunk_sizes": [50], "deflate_level": 4,
      "shuffle": true, "fletcher32": true, "filters": [], "endianness": "big",
      "no_fill": true})"),
            s);
}

TEST_F(CliListTest, TemplateRoundTripsTheProjectsFiles) {
  const std::string examples = std::string(BRINDLEWICK_SOURCE_DIR) + "/examples/";
  for (const char *name : {"l2_ocean.cdl"}) {
    SCOPED_TRACE(name);
    const std::string f = tmp.file("f.nc"), g = tmp.file("g.nc"), t = tmp.file("t.cdl");
    ASSERT_EQ(0, Cli(tmp, "create " + examples + name + " " + f).status);
    bwtest::ProgramRun r = Cli(tmp, "list --template " + f + " > " + t);
    ASSERT_EQ(0, r.status) << r.err;
    for (const std::string &l : Lines(r.err))
      EXPECT_NE(std::string::npos, l.find(": the file made has no records yet")) << l;
    bwtest::ProgramRun check = Cli(tmp, "create --check " + t);
    EXPECT_EQ(0, check.status) << check.out << check.err;
    bwtest::ProgramRun c = Cli(tmp, "create " + t + " " + g);
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ("", c.err);
    EXPECT_EQ(Comparable(Cli(tmp, "list " + f).out), Comparable(Cli(tmp, "list " + g).out));
  }
}

// On a peer's file the template keeps what the dialect holds and names
// every part it cannot, by the template line that keeps it as a comment.
TEST_F(CliListTest, TemplateReportsWhatTheDialectCannotHold) {
  if (!Have("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  Shell("/usr/bin/python3 '" + std::string(BRINDLEWICK_SOURCE_DIR) + "/test/list_peers.py' '" +
        tmp.path() + "'");
  const std::string f = tmp.file("netcdf4.nc"), g = tmp.file("g.nc"), t = tmp.file("t.cdl");
  bwtest::ProgramRun r = Cli(tmp, "list --template " + f + " > " + t);
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<std::string> lines = Lines(bwtest::ReadFile(t));
  std::map<std::string, bool> seen;
  for (const std::string &l : Lines(r.err)) {
    const std::string head = "brindlewick: template line ";
    ASSERT_EQ(0u, l.rfind(head, 0)) << l;
    size_t n = std::stoul(l.substr(head.size()));
    ASSERT_GE(n, 1u);
    ASSERT_LE(n, lines.size());
    for (const char *what : {"type string", "i8:valid", "deflate level 4", "shuffle", "Fletcher-32",
                             "global attribute u8", "global attribute pi", "temp:_FillValue",
                             "i8: gets an empty long_name", "records yet"})
      if (l.find(what) != std::string::npos) seen[what] = true;
  }
  EXPECT_EQ(9u, seen.size()) << r.err;
  ASSERT_EQ(0, Cli(tmp, "create " + t + " " + g).status);
  bwtest::ProgramRun out = Cli(tmp, "list " + g);
  EXPECT_NE(std::string::npos,
            out.out.find("  \tfloat temp(t, x) ;\n  \t\ttemp:long_name = \"temperature\" ;\n"
                         "  \t\ttemp:units = \"K\" ;\n"))
      << out.out;
}

}  // namespace
