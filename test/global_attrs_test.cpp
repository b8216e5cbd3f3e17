/*
 * Checks the text that records where a file came from: the history entry built from a command
 * line, the history read back from a file, and the set of global attributes written to it. The
 * tests build small netCDF-4 files in a temporary directory, call the library, and read the
 * attributes back through the C interface or netCDF's C++ classes. Time is checked either by
 * bracketing a call between two clock readings or by pointing the shared clock hook at a fixed
 * function, which the fixture puts back after each test.
 */
#include "global_attrs.h"

#include <gtest/gtest.h>
#include <netcdf.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "child.h"
#include "ncbuild.h"
#include "tempdir.h"
#include "timeutils.h"

namespace bw {
// Declared here by hand so that the tests can replace the time source behind date_created; the
// type has to match the library's definition.
extern double (*attrs_clock)(void);
}

namespace {

// Anchored at the start and ending in the colon after Z, so a match is 21 characters long and
// begins at position 0.
const std::regex kStamp(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})Z:)");

// Seconds since 1970 of the UTC stamp that opens a history entry, or -1.
long long StampSeconds(const std::string &entry) {
  std::smatch m;
  if (!std::regex_search(entry, m, kStamp)) return -1;
  std::tm tm = {};
  // struct tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC; mktime would apply the local zone and shift the result.
  return static_cast<long long>(timegm(&tm));
}

std::string AfterStamp(const std::string &entry) {
  std::smatch m;
  if (!std::regex_search(entry, m, kStamp)) return "<no stamp>";
  // The match starts at 0, so its length is also the position of the first character after the
  // stamp.
  return entry.substr(m.length(0));
}

TEST(CallSequenceTest, StampThenLastComponentOfEachArgument) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string expected;
  };
  // Each argument adds a blank and the part after its last slash. The cut ignores any key, so
  // ifile=/data/in.nc becomes in.nc, while ofile=out.nc has no slash and stays whole. Trailing
  // slashes are dropped first, an empty argument gives a dot, and a lone slash stays a slash.
  const Case cases[] = {
      {"no arguments", {}, ""},
      {"program paths",
       {"/opt/bin/maketile", "ifile=/data/in.nc", "ofile=out.nc"},
       " maketile in.nc ofile=out.nc"},
      {"empty argument", {"prog", ""}, " prog ."},
      {"trailing slashes", {"prog", "dir/sub/", "a//"}, " prog sub a"},
      {"root", {"prog", "/"}, " prog /"},
      {"blank inside", {"prog", "my dir/x y"}, " prog x y"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // call_sequence takes writable strings, so each argument is copied with a terminator. The
    // pointers are collected in a second loop because appending the terminator may move the
    // characters.
    std::vector<std::vector<char>> storage;
    for (const std::string &a : c.args) {
      storage.emplace_back(a.begin(), a.end());
      storage.back().push_back('\0');
    }
    std::vector<char *> argv;
    for (auto &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Both the readings and the stamp are whole seconds, so the stamp may equal either bound but
    // must not lie outside them.
    const long long before = static_cast<long long>(std::time(nullptr));
    const std::string entry = call_sequence(static_cast<int>(c.args.size()), argv.data());
    const long long after = static_cast<long long>(std::time(nullptr));

    EXPECT_EQ(c.expected, AfterStamp(entry)) << entry;
    const long long stamp = StampSeconds(entry);
    EXPECT_LE(before, stamp) << entry;
    EXPECT_GE(after, stamp) << entry;
    // The caller's argument strings must come through unchanged, even where a trailing slash was
    // dropped from the output.
    for (size_t i = 0; i < c.args.size(); i++) EXPECT_EQ(c.args[i], std::string(argv[i]));
  }
}

// The stamp is UTC whatever the local zone: run with a zone five hours west.
TEST(CallSequenceTest, StampIsUtc) {
  bwtest::ChildResult r = bwtest::RunInChild([] {
    // In this POSIX form a positive offset lies west of Greenwich. A stamp in local time would be
    // 18000 seconds off, far beyond the tolerance below. The child process keeps the zone change
    // away from the other tests.
    setenv("TZ", "XYZ+05", 1);
    tzset();
    char prog[] = "prog";
    char *argv[] = {prog, nullptr};
    // The two arguments may be evaluated in either order, so the clock can be read just before or
    // just after the stamp is made; the check therefore takes the absolute difference and allows
    // two seconds.
    std::printf("%lld\n%s", static_cast<long long>(std::time(nullptr)),
                call_sequence(1, argv).c_str());
  });
  ASSERT_TRUE(r.exited);
  const size_t nl = r.out.find('\n');
  ASSERT_NE(std::string::npos, nl) << r.out;
  const long long now = std::stoll(r.out.substr(0, nl));
  const std::string entry = r.out.substr(nl + 1);
  EXPECT_EQ(" prog", AfterStamp(entry));
  EXPECT_LE(std::llabs(StampSeconds(entry) - now), 2) << entry;
}

class GlobalAttrsTest : public bwtest::TempDirTest {
 protected:
  // The hook is global to the process, so a fake clock left in place would reach later tests. This
  // also runs after a test that stopped at a failed ASSERT.
  void TearDown() override { bw::attrs_clock = time_now; }

  // A netCDF-4 file with the given global text attributes, stored with the
  // exact bytes given.
  std::string MakeFile(const std::string &name,
                       const std::vector<std::pair<std::string, std::string>> &atts = {}) {
    const std::string path = tmp.file(name);
    int ncid = bwtest::CreateNc4(path);
    for (const auto &a : atts)
      EXPECT_EQ(NC_NOERR, nc_put_att_text(ncid, NC_GLOBAL, a.first.c_str(), a.second.size(),
                                          a.second.data()));
    EXPECT_EQ(NC_NOERR, nc_close(ncid));
    return path;
  }
};

TEST_F(GlobalAttrsTest, GetHistoryReadsTheRootHistory) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> atts;
    std::string expected;
  };
  // A non-empty history comes back with "; " added, ready for the next entry, while a missing or
  // empty one gives "" without a separator. The last case passes the length 2 explicitly, because
  // a plain literal would stop at the NUL; that stored terminator must not show up before the
  // separator.
  const Case cases[] = {
      {"no history", {{"title", "t"}}, ""},
      {"empty history", {{"history", ""}}, ""},
      {"one letter", {{"history", "a"}}, "a; "},
      {"two entries", {{"history", "x: prog; y: prog2"}}, "x: prog; y: prog2; "},
      {"stored with its terminator", {{"history", std::string("a\0", 2)}}, "a; "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = MakeFile("h.nc", c.atts);
    // Closed at the end of each pass, before the next case builds h.nc again.
    netCDF::NcFile file(path, netCDF::NcFile::read);
    EXPECT_EQ(c.expected, get_history(&file));
  }
}

TEST_F(GlobalAttrsTest, GetHistoryLooksInTheRootGroupOnly) {
  const std::string path = tmp.file("g.nc");
  int ncid = bwtest::CreateNc4(path);
  int grp = -1;
  ASSERT_EQ(NC_NOERR, nc_def_grp(ncid, "sub", &grp));
  // Only the subgroup has a history, so a search that went down into groups would return "sub; "
  // instead of "".
  ASSERT_EQ(NC_NOERR, nc_put_att_text(grp, NC_GLOBAL, "history", 3, "sub"));
  ASSERT_EQ(NC_NOERR, nc_close(ncid));
  netCDF::NcFile file(path, netCDF::NcFile::read);
  EXPECT_EQ("", get_history(&file));
}

// Numbers and netCDF-4 strings are not text: netcdf-cxx4 refuses them.
TEST_F(GlobalAttrsTest, GetHistoryOfANonTextAttributeThrows) {
  const std::string ints = tmp.file("n.nc");
  const std::string strings = tmp.file("s.nc");
  int ncid = bwtest::CreateNc4(ints);
  const int one = 1;
  ASSERT_EQ(NC_NOERR, nc_put_att_int(ncid, NC_GLOBAL, "history", NC_INT, 1, &one));
  ASSERT_EQ(NC_NOERR, nc_close(ncid));
  ncid = bwtest::CreateNc4(strings);
  const char *entry = "a";
  ASSERT_EQ(NC_NOERR, nc_put_att_string(ncid, NC_GLOBAL, "history", 1, &entry));
  ASSERT_EQ(NC_NOERR, nc_close(ncid));
  for (const std::string &path : {ints, strings}) {
    SCOPED_TRACE(path);
    // Opened outside the EXPECT_THROW, so that only an exception from get_history can satisfy it.
    netCDF::NcFile file(path, netCDF::NcFile::read);
    EXPECT_THROW(get_history(&file), netCDF::exceptions::NcChar);
  }
}

using Attrs = std::vector<std::pair<std::string, std::string>>;

// Every global attribute of the file in stored order; each must be text.
Attrs ReadGlobals(const std::string &path) {
  Attrs out;
  int ncid = bwtest::OpenNc(path);
  int natts = 0;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(NC_NOERR, nc_inq_natts(ncid, &natts));
  for (int i = 0; i < natts; i++) {
    char name[NC_MAX_NAME + 1];
    EXPECT_EQ(NC_NOERR, nc_inq_attname(ncid, NC_GLOBAL, i, name));
    nc_type type = NC_NAT;
    size_t len = 0;
    EXPECT_EQ(NC_NOERR, bwtest::AttInfo(ncid, NC_GLOBAL, name, &type, &len));
    EXPECT_EQ(NC_CHAR, type) << name;
    std::string value = bwtest::GetTextAtt(ncid, NC_GLOBAL, name);
    EXPECT_EQ(len, value.size()) << name;
    // A terminator stored along with the text would show up here as a NUL inside the value.
    EXPECT_EQ(std::string::npos, value.find('\0')) << name;
    out.emplace_back(name, value);
  }
  nc_close(ncid);
  return out;
}

// The order matters, because the tests compare whole vectors. The publisher's email and URL are
// expected to equal the creator's.
Attrs StandardAttrs() {
  return {
      {"institution", BW_INSTITUTION},
      {"license", BW_LICENSE_URL},
      {"project", BW_PROJECT},
      {"naming_authority", BW_NAMING_AUTHORITY},
      {"creator_name", BW_CREATOR_NAME},
      {"creator_email", BW_CREATOR_EMAIL},
      {"creator_url", BW_CREATOR_URL},
      {"publisher_name", BW_PUBLISHER_NAME},
      {"publisher_email", BW_CREATOR_EMAIL},
      {"publisher_url", BW_CREATOR_URL},
      {"keywords_vocabulary", BW_KEYWORDS_VOCABULARY},
      {"Conventions", "CF-1.8 ACDD-1.3"},
      {"standard_name_vocabulary", "CF Standard Name Table v79"},
  };
}

// Quarters and halves are exact in binary, so the milliseconds 250 and 500 do not depend on
// rounding.
double Clock1() { return 1709647629.25; }  // 2024-03-05T14:07:09.250Z
double Clock2() { return 1709647630.5; }
// NaN corresponds to no calendar date, which makes formatting the time fail.
double BadClock() { return std::numeric_limits<double>::quiet_NaN(); }

TEST_F(GlobalAttrsTest, WritesTheStandardAttributesInOrder) {
  struct Case {
    const char *name;
    std::string history;
    std::string doi;
  };
  const Case cases[] = {
      {"history and doi", "2024-03-05T14:07:09Z: prog a.nc", "10.5067/EXAMPLE/1"},
      {"no doi", "h", ""},
      {"no history", "", "10.5067/X"},
      {"neither", "", ""},
  };
  bw::attrs_clock = Clock1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a file without earlier attributes, since an empty argument leaves an old
    // value in place.
    const std::string path = MakeFile("s.nc");
    set_global_attrs(path, c.history, c.doi);
    Attrs expected = StandardAttrs();
    if (!c.doi.empty()) {
      expected.emplace_back("identifier_product_doi_authority", BW_DOI_AUTHORITY);
      expected.emplace_back("identifier_product_doi", c.doi);
    }
    // History follows the DOI pair, and date_created comes last; an empty argument adds no
    // attribute at all.
    if (!c.history.empty()) expected.emplace_back("history", c.history);
    expected.emplace_back("date_created", "2024-03-05T14:07:09.250Z");
    EXPECT_EQ(expected, ReadGlobals(path));
  }
}

TEST_F(GlobalAttrsTest, DateCreatedIsTheCurrentUtcTime) {
  const std::string path = MakeFile("now.nc");
  // The comparison below drops the fraction of the written time. A start of 100.7 could be stamped
  // 100, so the lower bound is rounded down too.
  const double before = std::floor(time_now());
  set_global_attrs(path, "", "");
  const double after = time_now();
  int ncid = bwtest::OpenNc(path);
  const std::string created = bwtest::GetTextAtt(ncid, NC_GLOBAL, "date_created");
  nc_close(ncid);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      created, m, std::regex(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.\d{3}Z)")))
      << created;
  // Turns 2024-03-05T14:07:09.250Z into 2024-03-05T14:07:09Z:, the form StampSeconds accepts.
  const long long secs = StampSeconds(created.substr(0, 19) + "Z:");
  EXPECT_LE(before, static_cast<double>(secs));
  EXPECT_GE(after + 1, static_cast<double>(secs));
}

TEST_F(GlobalAttrsTest, SecondCallReplacesAndEmptyArgumentsKeepOldValues) {
  const std::string path = MakeFile("twice.nc", {{"title", "kept"}});
  bw::attrs_clock = Clock1;
  set_global_attrs(path, "first", "10.1/first");
  bw::attrs_clock = Clock2;
  // Clock2 is 1.25 seconds after Clock1, so the new date_created shows that this call wrote,
  // although both arguments are empty.
  set_global_attrs(path, "", "");

  Attrs got = ReadGlobals(path);
  std::vector<std::string> names;
  for (const auto &a : got) names.push_back(a.first);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // Sorting puts equal names side by side, so finding no equal neighbours means that no name
  // occurs twice.
  EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end())) << "duplicate names";
  EXPECT_EQ(18u, got.size());  // the standard 13, title, DOI pair, history, date

  auto value = [&](const std::string &name) {
    for (const auto &a : got)
      if (a.first == name) return a.second;
    return std::string("<missing>");
  };
  EXPECT_EQ("kept", value("title"));
  EXPECT_EQ("first", value("history"));
  EXPECT_EQ("10.1/first", value("identifier_product_doi"));
  EXPECT_EQ("2024-03-05T14:07:10.500Z", value("date_created"));

  // Non-empty arguments replace the stored values in place, so the count stays at 18.
  set_global_attrs(path, "first; second", "10.1/second");
  got = ReadGlobals(path);
  EXPECT_EQ(18u, got.size());
  EXPECT_EQ("first; second", value("history"));
  EXPECT_EQ("10.1/second", value("identifier_product_doi"));
}

TEST_F(GlobalAttrsTest, HistoryRoundTripThroughGetHistory) {
  const std::string path = MakeFile("rt.nc", {{"history", "old: prog"}});
  std::string history;
  {
    // The inner block closes this read handle before set_global_attrs opens the same file for
    // writing.
    netCDF::NcFile file(path, netCDF::NcFile::read);
    history = get_history(&file);
  }
  char prog[] = "/usr/bin/next";
  char *argv[] = {prog, nullptr};
  // get_history already ended the old text with "; ", so the new entry is appended directly.
  history += call_sequence(1, argv);
  set_global_attrs(path, history, "");
  netCDF::NcFile file(path, netCDF::NcFile::read);
  std::string stored;
  file.getAtt("history").getValues(stored);
  EXPECT_EQ(0u, stored.find("old: prog; ")) << stored;
  // "old: prog; " is 11 characters long, so the new entry's stamp starts at position 11.
  EXPECT_EQ(" next", AfterStamp(stored.substr(11))) << stored;
}

TEST_F(GlobalAttrsTest, MissingFileThrows) {
  const std::string path = tmp.file("absent.nc");
  EXPECT_THROW(set_global_attrs(path, "h", "d"), netCDF::exceptions::NcException);
  // The failed call must not leave a new file behind.
  EXPECT_NE(0, access(path.c_str(), F_OK));
}

TEST_F(GlobalAttrsTest, UnformattableTimeThrowsBeforeDateCreated) {
  const std::string path = MakeFile("bad.nc");
  bw::attrs_clock = BadClock;
  EXPECT_THROW(set_global_attrs(path, "h", ""), netCDF::exceptions::NcException);
  // What was written before the time failed to format stays in the file, history included; only
  // date_created is absent.
  Attrs expected = StandardAttrs();
  expected.emplace_back("history", "h");
  EXPECT_EQ(expected, ReadGlobals(path));
}

}  // namespace
