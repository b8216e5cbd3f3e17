#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "child.h"
#include "internal.h"
#include "nc4utils.h"

using bwtest::ChildResult;
using bwtest::RunInChild;

namespace {

// The child writes a marker after the call, so a check that returns shows
// it on stdout and one that ends the process does not.
struct StatusCase {
  const char *name;
  std::function<void()> call;
  bool returns;
  std::string err;  // exact stderr
};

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
    static char buf[BUFSIZ];
    std::setvbuf(stderr, buf, _IOFBF, sizeof buf);
    report_err(NC_EBADID, 5, "f.c");
    std::_Exit(0);  // no exit-time flush: only an explicit one gets it out
  });
  EXPECT_EQ("line 5 of f.c: " + std::string(nc_strerror(NC_EBADID)) + "\n", r.err);
}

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
