// What stamp and create write into a file's global attributes: the history
// as NCO and CDO write it, the attributes stamp changes said on standard
// error, --keep, one date_created format, and create --quiet.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <regex>
#include <string>
#include <vector>

#include "factories.h"
#include "global_attrs.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

const std::regex kWhen(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");

bwtest::ProgramRun Cli(const bwtest::TempDir &tmp, const std::string &args) {
  return bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args);
}

// A netCDF-4 file with the given text attributes in its root group.
std::string MakeNc(const std::string &path,
                   const std::vector<std::pair<std::string, std::string>> &atts) {
  int ncid = bwtest::CreateNc4(path);
  for (const auto &a : atts)
    nc_put_att_text(ncid, NC_GLOBAL, a.first.c_str(), a.second.size(), a.second.data());
  nc_close(ncid);
  return path;
}

std::string Att(const std::string &path, const std::string &name) {
  int ncid = bwtest::OpenNc(path);
  std::string v = bwtest::GetTextAtt(ncid, NC_GLOBAL, name);
  nc_close(ncid);
  return v;
}

// Every root attribute as "name=value" (text as it is, others by type).
std::vector<std::string> Atts(const std::string &path) {
  int ncid = bwtest::OpenNc(path), n = 0;
  nc_inq_natts(ncid, &n);
  std::vector<std::string> all;
  for (int i = 0; i < n; i++) {
    char name[NC_MAX_NAME + 1];
    nc_inq_attname(ncid, NC_GLOBAL, i, name);
    all.push_back(std::string(name) + "=" + bwtest::GetTextAtt(ncid, NC_GLOBAL, name));
  }
  nc_close(ncid);
  return all;
}

// The words a POSIX shell reads from text, NUL-separated.
std::string ShellWords(const bwtest::TempDir &tmp, const std::string &text) {
  bwtest::WriteFile(tmp.file("words.sh"), "eval \"set -- $(cat '" + tmp.file("words.txt") +
                                              "')\"; printf '%s\\0' \"$@\"\n");
  bwtest::WriteFile(tmp.file("words.txt"), text);
  std::string out;
  bwtest::RunCommand("bash '" + tmp.file("words.sh") + "'", &out);
  return out;
}

class CliStampTest : public bwtest::TempDirTest {};

// Each argument is recorded as typed, quoted where a shell needs it, so
// that the entry reads back as the same words; newest entry first, one per
// line, the older lines as they were.
TEST_F(CliStampTest, HistoryRecordsTheCommandLineAsTyped) {
  struct Case {
    std::string name, file, args, recorded;
    std::vector<std::string> words;
  } cases[] = {
      {"slashes kept",
       "s.nc",
       "--history --doi 10.5067/A/B/C",
       "--history --doi 10.5067/A/B/C",
       {"--history", "--doi", "10.5067/A/B/C"}},
      {"blank and quote",
       "my file's.nc",
       "--history '--doi=a b'",
       "--history '--doi=a b'",
       {"--history", "--doi=a b"}},
      {"empty argument",
       "e.nc",
       "--doi '' --history",
       "--doi '' --history",
       {"--doi", "", "--history"}},
      {"newline and tab", "n\nl\t.nc", "--history", "--history", {"--history"}},
      {"shell characters",
       "$x*;&.nc",
       "--history --keep license",
       "--history --keep license",
       {"--history", "--keep", "license"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = MakeNc(tmp.file(c.file), {{"history", "line one\nline two"}});
    std::string quoted_path = "'";
    for (char ch : f) quoted_path += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    quoted_path += "'";
    bwtest::ProgramRun r = Cli(tmp, "stamp " + c.args + " " + quoted_path);
    ASSERT_EQ(0, r.status) << r.err;
    const std::string h = Att(f, "history");
    const size_t colon = h.find(": ");
    ASSERT_NE(std::string::npos, colon) << h;
    EXPECT_TRUE(std::regex_match(h.substr(0, colon), kWhen)) << h;
    EXPECT_EQ(h.size() - 18, h.find("\nline one\nline two")) << h;
    const std::string entry = h.substr(colon + 2, h.size() - 18 - colon - 2);
    EXPECT_EQ(std::string::npos, entry.find('\n')) << entry;
    EXPECT_EQ(0u, entry.find("brindlewick stamp " + c.recorded + " ")) << entry;
    std::string words = std::string("brindlewick") + '\0' + "stamp" + '\0';
    for (const std::string &w : c.words) words += w + '\0';
    EXPECT_EQ(words + f + '\0', ShellWords(tmp, entry)) << entry;
  }
  // A second stamp goes first; the first entry stays as it was.
  const std::string f = tmp.file("s.nc");
  const std::string once = Att(f, "history");
  ASSERT_EQ(0, Cli(tmp, "stamp --history --in-place " + f).status);
  const std::string twice = Att(f, "history");
  EXPECT_EQ(twice.size() - once.size() - 1, twice.find("\n" + once));
  EXPECT_NE(std::string::npos, twice.find(": brindlewick stamp --history --in-place " + f + "\n"));
}

// A history stored as a string keeps its type; one that is not text at
// all is refused before anything is written.
TEST_F(CliStampTest, HistoryOfOtherTypes) {
  const std::string str = tmp.file("str.nc"), num = tmp.file("num.nc");
  int ncid = bwtest::CreateNc4(str);
  const char *old = "made.";
  nc_put_att_string(ncid, NC_GLOBAL, "history", 1, &old);
  nc_close(ncid);
  ncid = bwtest::CreateNc4(num);
  const int one = 1;
  nc_put_att_int(ncid, NC_GLOBAL, "history", NC_INT, 1, &one);
  nc_close(ncid);
  ASSERT_EQ(0, Cli(tmp, "stamp --history " + str).status);
  ncid = bwtest::OpenNc(str);
  nc_type type = NC_NAT;
  size_t len = 0;
  nc_inq_att(ncid, NC_GLOBAL, "history", &type, &len);
  EXPECT_EQ(NC_STRING, type);
  char *text = nullptr;
  nc_get_att_string(ncid, NC_GLOBAL, "history", &text);
  const std::string h = text;
  nc_free_string(1, &text);
  nc_close(ncid);
  EXPECT_EQ(h.size() - 6, h.find("\nmade.")) << h;
  for (const char *flags : {"", "--in-place "}) {
    SCOPED_TRACE(flags);
    const std::string before = bwtest::ReadFile(num);
    bwtest::ProgramRun r = Cli(tmp, std::string("stamp --history ") + flags + num);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("brindlewick: " + num + ": the history attribute is not text (1); not changed\n",
              r.err);
    EXPECT_TRUE(bwtest::ReadFile(num) == before);
  }
}

// stamp says which existing attributes it changed, from what to what;
// values already right and new attributes go unsaid, --keep leaves one as
// it is, and what --keep takes is checked.
TEST_F(CliStampTest, ChangedAttributesAreNamedAndKeptOnesLeft) {
  const std::vector<std::pair<std::string, std::string>> atts = {
      {"institution", "Old \"U\""},
      {"Conventions", "CF-1.6"},
      {"license", BW_LICENSE_URL},
      {"date_created", "20260101T000000Z"},
      {"title", "mine"}};
  const std::string f = MakeNc(tmp.file("s.nc"), atts);
  bwtest::ProgramRun r = Cli(tmp, "stamp " + f);
  ASSERT_EQ(0, r.status) << r.err;
  const std::string p = "brindlewick: " + f + ": ";
  const std::regex said(p + "institution changed from \"Old \\\\\"U\\\\\"\" to \"" +
                        BW_INSTITUTION + "\"\n" + p +
                        "Conventions changed from \"CF-1.6\" to \"CF-1.8 ACDD-1.3\"\n" + p +
                        "date_created changed from \"20260101T000000Z\" to \"\\d{4}-\\d{2}-\\d{2}"
                        "T\\d{2}:\\d{2}:\\d{2}Z\"\n");
  EXPECT_TRUE(std::regex_match(r.err, said)) << r.err;
  EXPECT_EQ("mine", Att(f, "title"));

  const std::string g = MakeNc(tmp.file("g.nc"), atts);
  r = Cli(tmp, "stamp --keep institution --keep=Conventions --keep date_created --doi 10.1/x " + g);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ("Old \"U\"", Att(g, "institution"));
  EXPECT_EQ("CF-1.6", Att(g, "Conventions"));
  EXPECT_EQ("20260101T000000Z", Att(g, "date_created"));
  EXPECT_EQ("10.1/x", Att(g, "identifier_product_doi"));

  struct Usage {
    std::string args, err;
  } usage[] = {
      {"--keep title", "--keep title: not an attribute that stamp writes"},
      {"--keep history --history", "--keep history: contradicts --history"},
      {"--keep identifier_product_doi --doi 10.1/y --history",
       "--keep identifier_product_doi: contradicts --doi"},
  };
  const std::string before = bwtest::ReadFile(g);
  for (const Usage &u : usage) {
    SCOPED_TRACE(u.args);
    r = Cli(tmp, "stamp " + u.args + " " + g);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("brindlewick: " + u.err + "\n", r.err);
    EXPECT_TRUE(bwtest::ReadFile(g) == before);
  }
}

// The program writes the attributes set_global_attrs writes, with the same
// values, in the same order; only date_created has the program's format
// (the library keeps its own, with milliseconds).
TEST_F(CliStampTest, SameAttributesAsTheLibrary) {
  const std::string a = MakeNc(tmp.file("a.nc"), {}), b = MakeNc(tmp.file("b.nc"), {});
  ASSERT_EQ(0, Cli(tmp, "stamp --doi 10.1/x " + a).status);
  bwtest::ChildResult c = bwtest::Child([&] { set_global_attrs(b, "", "10.1/x"); });
  ASSERT_TRUE(c.exited && c.status == 0) << c.err;
  std::vector<std::string> mine = Atts(a), library = Atts(b);
  ASSERT_FALSE(mine.empty());
  ASSERT_EQ(0u, mine.back().find("date_created="));
  EXPECT_TRUE(std::regex_match(mine.back().substr(13), kWhen)) << mine.back();
  EXPECT_TRUE(std::regex_match(library.back().substr(13),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")))
      << library.back();
  mine.pop_back();
  library.pop_back();
  EXPECT_EQ(library, mine);
}

// create prints the library's progress lines unless --quiet, which still
// lets the library's fatal line through; date_created is in the program's
// format.
TEST_F(CliStampTest, CreateQuietAndDateCreated) {
  const std::string tpl =
      std::string(BRINDLEWICK_SOURCE_DIR) + "/examples/l2_ocean_dim.cdl '" + tmp.file("o.nc") +
      "' --dim number_of_lines=2 --dim pixels_per_line=3 --dim number_of_bands=2";
  bwtest::ProgramRun loud = Cli(tmp, "create " + tpl);
  ASSERT_EQ(0, loud.status) << loud.err;
  EXPECT_EQ(0u, loud.out.find("Dimension Name: number_of_lines Dimension Size: 2\n")) << loud.out;
  bwtest::ProgramRun quiet = Cli(tmp, "create --quiet " + tpl);
  ASSERT_EQ(0, quiet.status) << quiet.err;
  EXPECT_EQ("", quiet.out);
  EXPECT_EQ(loud.err, quiet.err);
  const std::string when = Att(tmp.file("o.nc"), "date_created");
  ASSERT_EQ(21u, when.size()) << when;  // stored with its terminating zero, as before
  EXPECT_TRUE(std::regex_match(when.substr(0, 20), kWhen)) << when;

  std::string dims;
  for (int i = 0; i < 1025; i++) dims += i ? ", a" : "a";
  const std::string many =
      bwtest::WriteFile(tmp.file("many.cdl"),
                        "netcdf x {\ndimensions:\n\ta = 1 ;\n\ngroup: g {\n  variables:\n\tint v(" +
                            dims + ") ;\n} // group g\n}\n");
  bwtest::ProgramRun fatal = Cli(tmp, "create --quiet '" + many + "' '" + tmp.file("m.nc") + "'");
  EXPECT_EQ(1, fatal.status);
  EXPECT_EQ("-E- src/cdl_utils.cpp 760: more than 1024 dimensions in a dimension list for a\n",
            fatal.out);
}

}  // namespace
