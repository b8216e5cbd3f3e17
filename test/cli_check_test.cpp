// brindlewick create --check, the warnings of create and --strict: every
// line of a template that the file would not reflect is named, and create
// itself is compared with ncgen on every template of the repository.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "factories.h"
#include "tempdir.h"

namespace {

using CliRun = bwtest::ProgramRun;

// BRINDLEWICK_CLI names the program under test. The arguments travel as one string, so callers
// join options and paths with blanks.
CliRun Cli(const bwtest::TempDir &tmp, const std::string &args) {
  return bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args);
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
// function returns a string. A failing ncdump is therefore recorded as a test failure, and the
// caller goes on with whatever output was captured.
std::string Dump(const std::string &args) {
  std::string out;
  EXPECT_EQ(0, bwtest::RunCommand(std::string(NCDUMP_PATH) + " " + args, &out)) << args;
  return out;
}

// The tests below use the tmp directory they inherit from TempDirTest. The class mainly gives them
// a suite name of their own.
class CliCheckTest : public bwtest::TempDirTest {};

// Each template is preceded by the same two lines, so line 3 is its first
// dimension line.
const char kHead[] = "netcdf t {\ndimensions:\n";

TEST_F(CliCheckTest, NamesEveryLineTheFileWouldNotReflect) {
  struct Case {
    const char *name;
    // dims goes onto the command line after the template path. It matters to the notes: a global
    // attribute is reported as not written when there is no --dim, while with --dim its value is
    // looked at.
    std::string body, dims;
    std::vector<std::string> expected;  // "LINE: text" fragments of the output
  } cases[] = {
      {"carried units",
       "\trows = 4 ;\n\ngroup: g {\n  variables:\n\tfloat sst(rows) ;\n\t\tsst:units = \"K\" ;\n"
       "\tbyte flag(rows) ;\n\t\tflag:long_name = \"mask\" ;\n} // group g\n}\n",
       "",
       {":9: variable 'flag' sets no units: it gets 'K' of line 8"}},
      {"numbers stored as text",
       "\trows = 4 ;\n\n\t\t:geospatial_lat_min = -90.f ;\n\ngroup: g {\n  variables:\n"
       "\tbyte cloud_mask(rows) ;\n\t\tcloud_mask:long_name = \"m\" ;\n"
       "\t\tcloud_mask:flag_values = 0b, 1b, 2b, 3b ;\n} // group g\n}\n",
       "--dim rows=4",
       {":5: global attribute 'geospatial_lat_min': the value has no double quotes",
        ":11: attribute 'flag_values': the value has no double quotes"}},
      {"globals without --dim, root variables, dropped attributes",
       "\trows = 4 ;\nvariables:\n\tfloat lat(rows) ;\n\t\tlat:units = \"degrees_north\" ;\n"
       "\t\t:title = \"t\" ;\n\ngroup: g {\n  variables:\n\tfloat v(rows) ;\n"
       "\t\tv:long_name = \"v\" ;\n\t\tv:standard_name = \"sea_surface_temperature\" ;\n"
       "\t\tv:scale_factor = 0.01f ;\n\t\tv:units= \"K\" ;\n} // group g\n}\n",
       "",
       {":4: not read: this line ends the dimensions section",
        ":5: root group variable 'lat' is not read",
        ":6: attribute 'units' of the root group variable 'lat' is not read",
        ":7: global attribute 'title' is not written: create writes global attributes only with "
        "--dim",
        ":13: attribute 'standard_name' is not part of the dialect: dropped",
        ":14: attribute 'scale_factor' is not part of the dialect: dropped",
        ":15: exactly one blank must stand between 'units' and '='"}},
      {"group lost for want of a blank line",
       "\trows = 4 ;\ngroup: g {\n  variables:\n\tfloat v(rows) ;\n} // group g\n}\n",
       "",
       {":4: group 'g' is lost: this line ends the dimensions section"}},
      {"undefined dimensions and an unused --dim",
       "\trows = 4 ;\n\tcolumns = 3 ;\n\ngroup: g {\n  variables:\n"
       "\tfloat a(rows, depth, columns) ;\n\t\ta:long_name = \"a\" ;\n} // group g\n}\n",
       "--dim rows=4 --dim colums=3",
       {": --dim colums: the template does not use this dimension",
        ":8: dimension 'depth' is not defined (neither by the template nor by --dim): variable "
        "'a' loses it",
        ":8: dimension 'columns' is not given by --dim: variable 'a' loses it"}},
      {"chunk sizes that are not applied",
       "\tt = UNLIMITED ;\n\tn = 50 ;\n\ngroup: g {\n  variables:\n\tfloat a(t, n) ;\n"
       "\t\ta:long_name = \"a\" ;\n\t\ta:_ChunkSizes = 10, 500 ;\n\tfloat b(t, n) ;\n"
       "\t\tb:long_name = \"b\" ;\n\t\tb:_ChunkSizes = 10 ;\n\tfloat c(n) ;\n"
       "\t\tc:long_name = \"c\" ;\n\t\tc:_ChunkSizes = 0 ;\n} // group g\n}\n",
       "",
       {":10: _ChunkSizes of 'a' are not applied: chunk size 500 is longer than dimension 'n' (50)",
        ":13: _ChunkSizes of 'b' are not applied: 1 value for 2 dimensions",
        ":16: _ChunkSizes of 'c' are not applied: a chunk size is 0"}},
      {"fill values, ranges and types",
       "\trows = 4 ;\n\ngroup: g {\n  variables:\n\tushort u(rows) ;\n\t\tu:long_name = \"u\" ;\n"
       "\t\tu:units = \"K\" ;\n\t\tu:valid_min = 0 ;\n\t\tu:valid_max = 10 ;\n"
       "\tfloat f(rows) ;\n\t\tf:long_name = \"f\" ;\n\t\tf:_FillValue = -999.f ;\n"
       "\tint i(rows) ;\n\t\ti:long_name = \"i\" ;\n\t\ti:valid_min = \"1\" ;\n"
       "\t\ti:valid_max = 10.7 ;\n\tstring s(rows) ;\n} // group g\n}\n",
       "",
       {":11: valid_min and valid_max of 'u' are not written: the ushort type has no valid range "
        "in the "
        "dialect, and its units are lost too",
        ":14: _FillValue of 'f' is not written: a fill value is written only with a valid range",
        ":17: attribute 'valid_min': a number in double quotes reads as 0",
        ":18: valid_max 10.7 of 'i' is stored as 10 in a int variable",
        ":19: type 'string' is not supported: variable 's' takes the type 'int'"}},
      {"nested groups and closing lines that stop create",
       "\trows = 4 ;\n\ngroup: g {\n  variables:\n\tfloat v(rows) ;\n\t\tv:long_name = \"v\" ;\n"
       "  group: inner {\n    variables:\n\tfloat w(rows) ;\n  } // group inner\n} // group g\n"
       "group: h {\n  variables:\n\tint x(rows) ;\n  } // group h (old)\n  }\n}\n",
       "",
       {":9: nested group 'inner' is not part of the dialect",
        ":11: variable 'w' of the nested group 'inner' is defined in group 'g'",
        ":17: this closing line holds a ')' after its '(', so it is read as a declaration",
        ":18: a group block closes with '} // group' at the start of the line",
        ":18: its dimension list has neither ',' nor ')': create stops with an error"}},
      {"lines found by mutating the repository's templates",
       "\trows = 4 ;\n\ngroup: g{\n  variables:\n\tfloat v(rows) ;\n\t\tv:long_name = \"v\" ;\n"
       "\t\tv:valid_min = -10.f ;\n\t\tv:units = \"\" ;\n\t\tv:long_name = \"w\" ;\n} // group g\n"
       "\tgroup: h {\n"
       "} // group h\n\ngroup: i {\n}\n",
       "",
       {":5: group 'g' is named 'g{': a blank must stand before '{'",
        ":9: variable 'v' has no valid_max line: valid_max is written as 0",
        ":10: attribute 'units' is empty: an empty units is not written",
        ":11: attribute 'long_name' replaces the value of line 8",
        ":13: group 'h' is not read: a group line starts at column 0",
        ":16: group 'i' is not read: the template ends at line 14"}},
      {"storage lines that are not applied",
       "\trows = 10 ;\n\ttime = UNLIMITED ;\n\ngroup: g {\n  variables:\n\t\tlost:_DeflateLevel = "
       "5 ;\n"
       "\tfloat a(rows) ;\n\t\ta:_DeflateLevel = 12 ;\n\t\ta:_Shuffle = \"yes\" ;\n"
       "\t\ta:_Endianness = \"native\" ;\n\t\ta:_NoFill = \"TRUE\" ;\n\t\ta:_Storage = \"compact\" "
       ";\n"
       "\tfloat b(rows) ;\n\t\tb:_DeflateLevel = \"5\" ;\n\t\tb:_DeflateLevel = 2.5 ;\n"
       "\tfloat c(time) ;\n\t\tc:_Storage = \"contiguous\" ;\n\tfloat d(rows) ;\n"
       "\t\td:_Storage = \"contiguous\" ;\n\t\td:_DeflateLevel = 1 ;\n\tfloat e(rows) ;\n"
       "\t\te:_ChunkSizes = 5 ;\n\t\te:_Storage = \"contiguous\" ;\n} // group g\n}\n",
       "",
       {":8: attribute '_DeflateLevel' stands before any declaration of the group: it is lost",
        ":10: attribute '_DeflateLevel': the value '12' is not a whole number up to 9",
        ":11: attribute '_Shuffle': the value 'yes' is not \"true\" or \"false\": not applied",
        ":12: attribute '_Endianness': the value 'native' is not \"little\" or \"big\"",
        ":13: attribute '_NoFill': the value 'TRUE' is not",
        ":14: attribute '_Storage': the value 'compact' is not \"contiguous\" or \"chunked\"",
        ":16: attribute '_DeflateLevel': the value '5' is not a whole number up to 9, without "
        "quotes",
        ":17: attribute '_DeflateLevel' replaces the value of line 16",
        ":19: _Storage \"contiguous\" of 'c' is not applied: netCDF chunks a variable with an "
        "unlimited dimension",
        ":21: _Storage \"contiguous\" of 'd' is not applied: its filters",
        ":25: _Storage \"contiguous\" of 'e' is not applied: the _ChunkSizes of line 24 make it "
        "chunked"}},
      {"a declaration lost to a colon in its comment",
       "\trows = 4 ;\n\ngroup: g {\n  variables:\n\tfloat b(rows) ; // note: b\n} // group g\n}\n",
       "",
       {":7: the declaration of 'b' is lost: the line holds a colon"}},
  };
  // Each case overwrites the same t.cdl, so the path in front of the notes is the same throughout.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = bwtest::WriteFile(tmp.file("t.cdl"), kHead + c.body);
    CliRun r = Cli(tmp, "create --check " + t + " " + c.dims);
    // Status 1 means that there are notes. They are the result of --check and go to stdout, so
    // stderr has to stay empty.
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ("", r.err);
    for (const std::string &e : c.expected)
      EXPECT_NE(std::string::npos, r.out.find(t + e)) << "missing: " << e << "\n" << r.out;
    // Guards against --check making a file beside the template, under the template's name with the
    // ending .nc.
    EXPECT_EQ(0, bwtest::RunCommand("test ! -e " + tmp.file("t.nc")));
  }

  // A template that keeps to the dialect: nothing to say.
  const std::string clean = bwtest::WriteFile(
      tmp.file("clean.cdl"),
      std::string(kHead) +
          "\trows = 4 ;\n\tt = UNLIMITED ;\n\ngroup: g {\n  variables:\n\tfloat v(t, rows) ;\n"
          "\t\tv:long_name = \"v\" ;\n\t\tv:units = \"K\" ;\n\t\tv:_FillValue = -999.f ;\n"
          "\t\tv:valid_min = -10.f ;\n\t\tv:valid_max = 10.f ;\n\t\tv:_ChunkSizes = 100, 4 ;\n"
          "} // group g\n}\n");
  // None of the notes above applies here: v has its own units and long_name, its _FillValue comes
  // with both valid_min and valid_max, the chunk size 100 lies on the unlimited t, and 4 is no
  // longer than rows. Status 0 and no output on either stream is the counterpart of the cases in
  // the table.
  CliRun ok = Cli(tmp, "create --check " + clean);
  EXPECT_EQ(0, ok.status) << ok.out << ok.err;
  EXPECT_EQ("", ok.out + ok.err);
}

// The same two notes are expected from both forms of the command, on different streams. Plain
// create succeeds, keeps stdout for its progress lines and puts the notes on stderr with "warning:
// " after the line number. With --check they are the output on stdout, without that word, and the
// status is 1.
TEST_F(CliCheckTest, CreateWarnsOnStderrAndKeepsItsProgressLines) {
  const std::string t = bwtest::DataDir() + "/cdl_example.cdl";
  CliRun r = Cli(tmp, "create " + t + " " + tmp.file("a.nc"));
  ASSERT_EQ(0, r.status) << r.err;
  // Compared as a whole with the reference text, so a warning that slipped into stdout would fail
  // here.
  EXPECT_EQ(bwtest::ReadFile(bwtest::DataDir() + "/cdl_ref_example.txt"), r.out);
  EXPECT_EQ(t +
                ":8: warning: global attribute 'title' is not written: create writes global "
                "attributes only with --dim\n" +
                t + ":20: warning: variable 'quality' sets no units: it gets 'm' of line 14\n",
            r.err);
  // The full text is compared, not fragments, so an additional note or a changed order also fails.
  CliRun c = Cli(tmp, "create --check " + t);
  EXPECT_EQ(1, c.status);
  EXPECT_EQ(t +
                ":8: global attribute 'title' is not written: create writes global attributes "
                "only with --dim\n" +
                t + ":20: variable 'quality' sets no units: it gets 'm' of line 14\n",
            c.out);
}

// The output path already holds a file, and each refused command has to leave it as it was. This
// shows that the refusal comes before the output is opened for writing, or at least before it is
// replaced.
TEST_F(CliCheckTest, StrictAndUnusedDimensionsLeaveNoFile) {
  const std::string examples = std::string(BRINDLEWICK_SOURCE_DIR) + "/examples/";
  // The content is a marker, not netCDF. It is compared again after each case, so a truncated or
  // rewritten file is noticed.
  const std::string out = bwtest::WriteFile(tmp.file("out.nc"), "keep me\n");
  struct Case {
    const char *name;
    std::string args;
    // In this table 2 stands for a mistake in the arguments (an unused --dim, an OUTPUT together
    // with --check, no OUTPUT), and 1 for a command that was understood but not carried out
    // (warnings under --strict, a template that cannot be opened).
    int status;
    std::string message;
  } cases[] = {
      {"strict with warnings", "create --strict " + bwtest::DataDir() + "/cdl_example.cdl " + out,
       1, "2 warnings and --strict: no file written"},
      {"misspelt --dim",
       "create " + examples + "l2_ocean_dim.cdl " + out +
           " --dim number_of_line=3 --dim pixels_per_line=2 --dim number_of_bands=1",
       2,
       "--dim number_of_line: the template " + examples +
           "l2_ocean_dim.cdl does not use this dimension"},
      {"check with an output", "create --check " + examples + "l2_ocean.cdl " + out, 2,
       "drop OUTPUT"},
      {"no output", "create " + examples + "l2_ocean.cdl", 2, "OUTPUT"},
      {"check of a missing template", "create --check " + tmp.file("none.cdl"), 1,
       "none.cdl: No such file or directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CliRun r = Cli(tmp, c.args);
    EXPECT_EQ(c.status, r.status) << r.out << r.err;
    // Warnings may come before the final message on stderr. The text is taken from the last
    // "brindlewick: " on, so that a warning which happens to contain the expected words does not
    // count. Without that prefix rfind gives npos and all of stderr is searched.
    const std::string last = r.err.substr(
        r.err.rfind("brindlewick: ") == std::string::npos ? 0 : r.err.rfind("brindlewick: "));
    EXPECT_NE(std::string::npos, last.find(c.message)) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ("keep me\n", bwtest::ReadFile(out));
  }
  // --strict on a template with nothing to say makes the file.
  CliRun ok = Cli(tmp, "create --strict " + examples + "l2_ocean_dim.cdl " + out +
                           " --dim number_of_lines=3 --dim pixels_per_line=2"
                           " --dim number_of_bands=1");
  // The marker file is still in place at this point, so this also shows that create replaces an
  // existing output once nothing stands against it.
  EXPECT_EQ(0, ok.status) << ok.err;
  EXPECT_EQ("", ok.err);
  EXPECT_NE(std::string::npos, Dump("-h " + out).find("group: geophysical_data"));
}

// A chunk size is held against the length of a fixed dimension, but an unlimited one sets no such
// bound: 1000 on t is applied although t has no records yet, while 6000 on n, which is 5000 long,
// is not. The refusal concerns d alone; b and c keep their sizes.
TEST_F(CliCheckTest, ChunkSizesApplyOnUnlimitedDimensions) {
  const std::string t = bwtest::WriteFile(
      tmp.file("chunks.cdl"),
      std::string(kHead) +
          "\tt = UNLIMITED ;\n\tn = 5000 ;\n\ngroup: g {\n  variables:\n\tfloat b(t) ;\n"
          "\t\tb:long_name = \"b\" ;\n\t\tb:_ChunkSizes = 1000 ;\n\tfloat c(t, n) ;\n"
          "\t\tc:long_name = \"c\" ;\n\t\tc:_ChunkSizes = 10, 1000 ;\n\tfloat d(n) ;\n"
          "\t\td:long_name = \"d\" ;\n\t\td:_ChunkSizes = 6000 ;\n} // group g\n}\n");
  CliRun r = Cli(tmp, "create " + t + " " + tmp.file("c.nc"));
  // ASSERT, because the dump below needs the file.
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(t + ":16: warning: _ChunkSizes of 'd' are not applied: chunk size 6000 is longer "
                "than dimension 'n' (5000); the variable keeps netCDF's default chunking\n",
            r.err);
  // ncdump prints _ChunkSizes and _Storage only with -s, and -h leaves out the data.
  const std::string dump = Dump("-hs " + tmp.file("c.nc"));
  EXPECT_NE(std::string::npos, dump.find("b:_ChunkSizes = 1000 ;")) << dump;
  EXPECT_NE(std::string::npos, dump.find("c:_ChunkSizes = 10, 1000 ;")) << dump;
  // d has just a fixed dimension and no filter, and netCDF's default layout for such a variable is
  // contiguous. Its dump thus shows that the refused chunk size left no trace.
  EXPECT_NE(std::string::npos, dump.find("d:_Storage = \"contiguous\" ;")) << dump;
}

// Names that Structure keeps although they begin with an underscore. Both comparison tests use the
// set a second time to tell layout from content. They except _FillValue there, since it is part of
// the content and has to be compared. A storage attribute missing from this set would drop out of
// the comparison unseen.
const std::set<std::string> kStorageAttributes = {"_FillValue",    "_ChunkSizes", "_Storage",
                                                  "_DeflateLevel", "_Shuffle",    "_Fletcher32",
                                                  "_Endianness",   "_NoFill"};

// The structure that ncdump -hs prints, as keys ("att:/g/v:units",
// "var:/g/v", "dim:/rows", "group:/g") with their values.
std::map<std::string, std::string> Structure(const std::string &dump) {
  std::map<std::string, std::string> s;
  // The groups that are open at the current line, outermost first. where() turns them into the
  // prefix of a key: "/" at the root, "/g/" inside g, "/g/inner/" one level down.
  std::vector<std::string> path;
  // The heading last seen. It separates lines that look alike, such as a dimension and other text
  // with " = ", and a new group clears it, so that nothing is read under the heading of the group
  // around it.
  std::string section;
  auto where = [&] {
    std::string p;
    for (const std::string &g : path) p += "/" + g;
    return p + "/";
  };
  std::istringstream in(dump);
  std::string raw;
  while (std::getline(in, raw)) {
    // find_first_not_of gives npos for an empty or blank line, and substr throws for a start
    // beyond the end. The min turns that into an empty string.
    std::string t = raw.substr(std::min(raw.find_first_not_of(" \t"), raw.size()));
    // Long attribute values run on over several lines up to the " ;".
    while (!t.empty() && t.back() != ';' && t.find(" = ") != std::string::npos &&
           t.find(':') < t.find(" = ")) {
      // Just attribute lines, those with a colon before " = ", are continued. The next line is
      // added without its indent: "v:flag_values = 1b," and "2b ;" become "v:flag_values = 1b,2b
      // ;". At the end of the input the incomplete line is used as it is.
      std::string more;
      if (!std::getline(in, more)) break;
      t += more.substr(std::min(more.find_first_not_of(" \t"), more.size()));
    }
    if (t.rfind("group: ", 0) == 0) {
      // The name runs from column 7 to the next blank: "group: g {" gives "g".
      path.push_back(t.substr(7, t.find(' ', 7) - 7));
      // where() is called after the push, so the key holds the group itself and ends in a slash,
      // "group:/g/". InsideMissing looks groups up in this form. The value is empty because only
      // the presence of a group is compared.
      s["group:" + where()] = "";
      section.clear();
    } else if (t.rfind("} // group", 0) == 0) {
      // pop_back on an empty vector is undefined, so a closing line without an open group is
      // passed over.
      if (!path.empty()) path.pop_back();
    } else if (t == "dimensions:" || t == "variables:") {
      section = t;
    } else if (t.find(" = ") != std::string::npos && section == "dimensions:" &&
               t.find(':') == std::string::npos) {
      // For "rows = 4 ;" the key is "dim:/rows" and the value "4 ;"; the " ;" stays, which does no
      // harm as both dumps have it. ncdump adds the current record count to an unlimited
      // dimension, so that line is reduced to the one word and the count does not take part.
      const std::string name = t.substr(0, t.find(' '));
      s["dim:" + where() + name] =
          t.find("UNLIMITED") != std::string::npos ? "UNLIMITED" : t.substr(t.find(" = ") + 3);
    } else if (t.find(" = ") != std::string::npos && t.find(':') < t.find(" = ")) {
      // ncdump may write a type before the owner, as in "string v:units", so only the part after
      // the last blank is kept. A global attribute has no owner, and its key becomes
      // "att:/:title".
      std::string owner = t.substr(0, t.find(':'));
      owner = owner.substr(owner.rfind(' ') == std::string::npos ? 0 : owner.rfind(' ') + 1);
      const std::string att = t.substr(t.find(':') + 1, t.find(" = ") - t.find(':') - 1);
      std::string value = t.substr(t.find(" = ") + 3);
      // Without its " ;" a value can be compared with a literal, as the long-name-always rule does
      // with a pair of quotes.
      if (value.size() >= 2 && value.compare(value.size() - 2, 2, " ;") == 0)
        value.resize(value.size() - 2);
      // Of the special attributes ncdump -s adds, the file's own (format,
      // superblock) are not the template's.
      if (att[0] != '_' || kStorageAttributes.count(att))
        s["att:" + where() + owner + ":" + att] = value;
    } else if (section == "variables:" && !t.empty() && t.back() == ';') {
      // "float v(t, rows) ;" gives the name v and the value "float (t, rows) ;", so one comparison
      // covers both the type and the dimension list. A scalar has no parenthesis, and its name
      // ends at the blank or semicolon.
      const size_t b = t.find(' ');
      const size_t e = t.find_first_of("( ;", b + 1);
      s["var:" + where() + t.substr(b + 1, e - b - 1)] = t.substr(0, b) + " " + t.substr(e);
    }
  }
  return s;
}

// strtod stops at the first character that is not part of the number, so the type suffix of CDL
// drops out: "-10.f" and "-10s" both give -10. A value that does not begin with a number, such as
// quoted text, gives 0.
double Number(const std::string &v) { return std::strtod(v.c_str(), nullptr); }

// The rules of docs/templates.md that account for a difference which
// --check does not announce, keyed by what differs.
struct Rule {
  // Also the tag looked for in docs/templates.md as "[name]", so a rule cannot be renamed or added
  // here without the document.
  const char *name;
  // ncgen and create are the values of the key in the two files, null where that file lacks it. A
  // rule has to check for null before it reads a value.
  bool (*covers)(const std::string &key, const std::string *ncgen, const std::string *create);
};
// Shared by the rule globals-system-values and the round-trip test. Values that a new run sets
// anew cannot be expected to agree.
const std::string kSystemGlobals[] = {"product_name", "date_created", "history", "orbit_number"};
const Rule kRules[] = {
    {"long-name-always",
     [](const std::string &k, const std::string *g, const std::string *c) {
       // Covers only the empty long_name that create adds where the template has none; any other
       // text is still a difference. ":long_name" has 10 characters, and the size check keeps the
       // subtraction from wrapping around.
       return !g && c && *c == "\"\"" && k.size() > 10 &&
              k.compare(k.size() - 10, 10, ":long_name") == 0;
     }},
    {"valid-range",  // the variable's own type for the range and the fill value
     [](const std::string &k, const std::string *g, const std::string *c) {
       // ":valid_m" fits both valid_min and valid_max.
       const bool numeric =
           k.find(":valid_m") != std::string::npos || k.find(":_FillValue") != std::string::npos;
       // Both files must have the attribute, and the numbers must agree: -10 stored as another
       // type is covered, a bound that is missing or was changed to another number is not.
       return numeric && g && c && Number(*g) == Number(*c);
     }},
    {"globals-system-values",
     [](const std::string &k, const std::string *g, const std::string *c) {
       // Only the root group matches, with the key "att:/:history", and only when both files have
       // the attribute. One that create leaves out is not excused here.
       for (const std::string &n : kSystemGlobals)
         if (g && c && k == "att:/:" + n) return true;
       return false;
     }},
    {"group-header",  // group dimensions are not read
     [](const std::string &k, const std::string *g, const std::string *c) {
       // Position 5 is the first character after "dim:/". A further slash means that the dimension
       // belongs to a group, as in "dim:/g/n"; "dim:/rows" has none and is not covered.
       return g && !c && k.rfind("dim:/", 0) == 0 && k.find('/', 5) != std::string::npos;
     }},
};

// The name a difference is about, as --check quotes it: the attribute, the
// variable or the group, and the variable an attribute belongs to.
void Names(const std::string &key, std::string *name, std::string *owner) {
  // The kind before the first colon is cut off, leaving for example "/g/v:units".
  const std::string body = key.substr(key.find(':') + 1);
  if (key.rfind("att:", 0) == 0) {
    *name = body.substr(body.rfind(':') + 1);
    // "/g/v" gives the owner v. For a global attribute this part is just "/", so the owner comes
    // out empty, which Announced tests for.
    const std::string v = body.substr(0, body.rfind(':'));
    *owner = v.substr(v.rfind('/') + 1);
  } else {
    std::string b = body;
    // The key of a group ends in a slash; without this the name after the last slash would be
    // empty.
    if (!b.empty() && b.back() == '/') b.pop_back();
    *name = b.substr(b.rfind('/') + 1);
    owner->clear();
  }
}

// Whether a note of --check names what the key is about.
bool Announced(const std::string &notes_text, const std::string &key) {
  // Matching goes by name, without the group path. For "att:/g/flag:units" the note "variable
  // 'flag' sets no units" counts through the last condition: the owner stands in quotes and the
  // attribute without them.
  std::string name, owner;
  Names(key, &name, &owner);
  std::istringstream notes(notes_text);
  // Taken line by line, so that the owner and the attribute have to occur in the same note and not
  // in two unrelated ones.
  for (std::string n; std::getline(notes, n);)
    if (n.find("'" + name + "'") != std::string::npos ||
        // chunk sizes not applied leave the default layout
        (name == "_Storage" && n.find("_ChunkSizes of '" + owner + "'") != std::string::npos) ||
        (!owner.empty() && n.find("'" + owner + "'") != std::string::npos &&
         n.find(name) != std::string::npos))
      return true;
  return false;
}

// Whether key lies inside a variable or group that the other file (here
// called create) lacks.
bool InsideMissing(const std::string &key, const std::map<std::string, std::string> &create) {
  // Keeps one missing variable or group from being counted again for everything in it. The caller
  // asks in both directions, with each file in turn as the one that lacks something.
  const std::string body = key.substr(key.find(':') + 1);
  if (key.rfind("att:", 0) == 0) {
    // For a global attribute var ends in a slash: it has no variable that could be missing, so
    // only its groups are looked at.
    const std::string var = body.substr(0, body.rfind(':'));
    if (var.back() != '/' && create.count("var:" + var) == 0) return true;
  }
  // Looks at each enclosing group from the outside in: "/g/inner/w" asks for "group:/g/" and then
  // "group:/g/inner/". The search starts at 1 to pass over the root. The size condition leaves out
  // the final slash of a group's own key, so the missing group itself is still reported as a
  // difference.
  for (size_t p = body.find('/', 1); p != std::string::npos; p = body.find('/', p + 1))
    if (p + 1 < body.size() && create.count("group:" + body.substr(0, p + 1)) == 0) return true;
  return false;
}

std::vector<std::string> Templates() {
  std::vector<std::string> all;
  for (const std::string &dir :
       {bwtest::DataDir(), std::string(BRINDLEWICK_SOURCE_DIR) + "/examples"}) {
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened adds nothing here; the tests' minimum counts keep an empty
    // or short list from passing.
    if (!d) continue;
    while (dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      // The size check protects the subtraction and also leaves out a file named just ".cdl".
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".cdl") == 0) all.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  // readdir promises no order. Sorting makes the runs and their failure output repeatable.
  std::sort(all.begin(), all.end());
  return all;
}

// The --dim arguments that give a template's own dimension lines.
std::string DimsOf(const std::string &path) {
  // The result begins with a blank when it is not empty, so callers append it directly to a
  // command. "rows = 10 ;" gives " --dim rows=10".
  std::istringstream in(bwtest::ReadFile(path));
  std::string line, args;
  bool in_dims = false;
  while (std::getline(in, line)) {
    if (line.rfind("dimensions:", 0) == 0) {
      in_dims = true;
    } else if (in_dims) {
      const size_t eq = line.find(" = ");
      // The first line without " = " ends the block, be it a blank line or the next heading.
      if (eq == std::string::npos) break;
      std::istringstream f(line);
      std::string name;
      f >> name;
      // Takes the digits after " = ". UNLIMITED has none, so len is empty and the dimension is not
      // passed.
      const std::string len =
          line.substr(eq + 3, line.find_first_not_of("0123456789", eq + 3) - eq - 3);
      // A global attribute can stand among the dimension lines, and its value may be a number; the
      // leading colon tells it apart.
      if (name[0] != ':' && !len.empty()) args += " --dim " + name + "=" + len;
    }
  }
  return args;
}

// For each template three results have to fit together: the notes of --check, the file create
// makes and the file ncgen makes. Both files are dumped and reduced by Structure, and a key that
// differs needs a note or a rule in kRules. A silent change in what create writes therefore fails
// here.
TEST_F(CliCheckTest, EveryDifferenceFromNcgenIsAnnouncedOrARule) {
  const std::string docs =
      bwtest::ReadFile(std::string(BRINDLEWICK_SOURCE_DIR) + "/docs/templates.md");
  for (const Rule &rule : kRules)
    EXPECT_NE(std::string::npos, docs.find(std::string("[") + rule.name + "]")) << rule.name;

  const std::vector<std::string> templates = Templates();
  // Without enough templates the loop would prove little, for example when a directory was not
  // found.
  ASSERT_GE(templates.size(), 10u);
  size_t differences = 0;  // so that a parser that sees nothing cannot pass
  for (const std::string &t : templates) {
    SCOPED_TRACE(t);
    // Templates made for caller dimensions are created with their own
    // dimension lines as --dim.
    const bool with_dims = t.find("_dim") != std::string::npos;
    const std::string dims = with_dims ? DimsOf(t) : "";
    const CliRun check = Cli(tmp, "create --check " + t + dims);
    // 0 and 1 are the two results of a finished check, without and with notes. Any other status
    // means that there are no notes to judge by.
    ASSERT_TRUE(check.status == 0 || check.status == 1) << check.err;
    const std::string ours = tmp.file("ours.nc"), theirs = tmp.file("theirs.nc");
    // The names are reused for each template. A file left by the one before could otherwise be
    // taken for this one's result.
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
    const CliRun create = Cli(tmp, "create " + t + " " + ours + dims);
    const bool stops = check.out.find("create stops with an error") != std::string::npos;
    // Holds both ways: create may not fail without the announcement, and an announced stop has to
    // happen.
    EXPECT_EQ(stops, create.status != 0) << check.out << create.err;
    // -4 asks for the netCDF-4 format, which groups need.
    if (bwtest::RunCommand(std::string(NCGEN_PATH) + " -4 -o " + theirs + " " + t + " 2>&1") != 0) {
      // Not CDL that ncgen takes: the dialect surely differs somewhere.
      EXPECT_EQ(1, check.status);
      continue;
    }
    if (stops) continue;  // the failure is announced; there is no file to compare
    const auto a = Structure(Dump("-hs " + theirs)), b = Structure(Dump("-hs " + ours));
    // The union of both key sets, so that what only one of the files has is also looked at.
    std::set<std::string> keys;
    for (const auto &kv : a) keys.insert(kv.first);
    for (const auto &kv : b) keys.insert(kv.first);
    for (const std::string &k : keys) {
      const auto ia = a.find(k), ib = b.find(k);
      // A null pointer marks a key that this file lacks, which is what the rules expect.
      const std::string *g = ia == a.end() ? nullptr : &ia->second;
      const std::string *c = ib == b.end() ? nullptr : &ib->second;
      if (g && c && *g == *c) continue;
      // Accounted for by that variable or group.
      if (InsideMissing(k, b) || InsideMissing(k, a)) continue;
      // The storage follows the type and the dimensions: a variable whose
      // declaration differs accounts for it.
      const std::string owner_var = "var:" + k.substr(4, k.rfind(':') - 4);
      // For "att:/g/v:_Storage" owner_var is "var:/g/v" and att is "_Storage". For the other kinds
      // of key att is a path, which is not in the storage set, so the condition below does not
      // hold for them.
      const std::string att = k.substr(k.rfind(':') + 1);
      if (att != "_FillValue" && kStorageAttributes.count(att) && a.count(owner_var) &&
          b.count(owner_var) && a.at(owner_var) != b.at(owner_var))
        continue;
      differences++;
      const bool announced = Announced(check.out, k);
      bool ruled = false;
      // The rules are asked about each remaining difference, also when a note has already covered
      // it.
      for (const Rule &rule : kRules) ruled = ruled || rule.covers(k, g, c);
      EXPECT_TRUE(announced || ruled)
          << k << ": ncgen " << (g ? *g : "(none)") << ", create " << (c ? *c : "(none)") << "\n"
          << check.out;
    }
  }
  // Fails when the comparison finds next to nothing, which would make the loop above pass without
  // having tested anything.
  EXPECT_GT(differences, 10u);
}

// ncdump of a file that create made, given back to create, makes the same
// structure: with -h the dimensions, groups, variables and attributes, with
// -hs also the storage. A difference must be one that --check announces on
// the dumped text.
TEST_F(CliCheckTest, NcdumpOfACreatedFileCreatesTheSameStructure) {
  // Counts dumps that were turned back into a file, up to two per template, one for each set of
  // flags.
  size_t round_trips = 0;
  for (const std::string &t : Templates()) {
    SCOPED_TRACE(t);
    const std::string dims = t.find("_dim") != std::string::npos ? DimsOf(t) : "";
    const std::string first = tmp.file("first.nc"), again = tmp.file("again.nc");
    std::remove(first.c_str());
    // Without a first file there is nothing to dump. Whether such a stop was announced is the
    // business of the test before.
    if (Cli(tmp, "create " + t + " " + first + dims).status != 0) continue;
    for (const std::string flags : {"-h", "-hs"}) {
      SCOPED_TRACE(flags);
      const std::string dumped =
          bwtest::WriteFile(tmp.file("dumped.cdl"), Dump(flags + " " + first));
      // The same dims are given again, because create writes global attributes only with --dim;
      // without them the second file would lack those of the first.
      const CliRun check = Cli(tmp, "create --check " + dumped + dims);
      std::remove(again.c_str());
      const CliRun create = Cli(tmp, "create " + dumped + " " + again + dims);
      ASSERT_EQ(0, create.status) << create.err;
      round_trips++;
      // Both files are dumped with -hs, also when the text given back came from -h, so that the
      // storage attributes are visible and can be skipped by name below.
      auto a = Structure(Dump("-hs " + first)), b = Structure(Dump("-hs " + again));
      std::set<std::string> keys;
      for (const auto &kv : a) keys.insert(kv.first);
      for (const auto &kv : b) keys.insert(kv.first);
      // Counted afresh for each set of flags, as the stricter condition for the examples applies
      // to each dump.
      size_t differences = 0;
      for (const std::string &k : keys) {
        const auto ia = a.find(k), ib = b.find(k);
        if (ia != a.end() && ib != b.end() && ia->second == ib->second) continue;
        const std::string att = k.substr(k.rfind(':') + 1);
        // ncdump -h shows no storage: the second file has netCDF's defaults.
        if (flags == "-h" && att != "_FillValue" && kStorageAttributes.count(att)) continue;
        // The system's values of create --dim (its date, paths).
        bool system = false;
        // The two files come from separate runs of create, so these values may differ without any
        // loss in the template.
        for (const std::string &n : kSystemGlobals) system = system || k == "att:/:" + n;
        if (system) continue;
        differences++;
        EXPECT_TRUE(Announced(check.out, k))
            << k << ": first " << (ia == a.end() ? "(none)" : ia->second) << ", again "
            << (ib == b.end() ? "(none)" : ib->second) << "\n"
            << check.out;
      }
      // The examples have to come back with no difference at all beyond those skipped above; for
      // the test data an announced one is enough.
      if (t.find("/examples/") != std::string::npos) {
        EXPECT_EQ(0u, differences) << check.out;
      }
    }
  }
  // Reached with ten templates at two dumps each, so the test cannot pass by skipping nearly all
  // of them.
  EXPECT_GE(round_trips, 20u);
}

}  // namespace
