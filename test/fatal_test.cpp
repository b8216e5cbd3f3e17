/*
 * Runs each message call in a child process, since some of them end the process, and compares the
 * child's exit status and the bytes it left on stdout and stderr with a table. The child gives
 * both streams buffers of its own, sets the exit hook, makes the call and leaves through
 * std::_Exit, so text still sitting in a buffer is lost.
 */
#include "fatal.h"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "child.h"
#include "internal.h"
#include "nc_gridutils.h"

using bwtest::ChildResult;
using bwtest::RunInChild;

namespace {

// Each message form with its stream. Both streams are fully buffered and the
// exit hook skips the exit-time flush, so a line arrives only if the printer
// flushed it itself before ending (or returning from) the call.
struct FormCase {
  const char *name;
  std::function<void()> call;
  // False when the call must end the process with status 1, true when control must come back.
  bool returns;
  std::string out, err;
};

TEST(FatalReport, EveryFormFlushesItsLineOnItsStream) {
  const std::string enotvar = nc_strerror(NC_ENOTVAR);
  const FormCase cases[] = {
      {"report on stdout", [] { bw::report(stdout, "a %d\n", 1); }, true, "a 1\n", ""},
      {"report on stderr", [] { bw::report(stderr, "b %s", "c"); }, true, "", "b c"},
      {"fatal", [] { bw::fatal(stdout, "x\n"); }, false, "x\n", ""},
      {"report_status", [] { bw::report_status(NC_ENOTVAR, 9, "m.c"); }, true, "",
       "line 9 of m.c: " + enotvar + "\n"},
      {"report_status 0", [] { bw::report_status(NC_NOERR, 9, "m.c"); }, true, "", ""},
      {"fatal_at", [] { bw::fatal_at("m.c", 7, "why."); }, false, "", "-E- m.c:7: why.\n"},
      {"fatal_status_at 0", [] { bw::fatal_status_at(NC_NOERR, "m.c", 7); }, false, "",
       "-E- m.c:7: " + std::string(nc_strerror(NC_NOERR)) + "\n"},
      {"fatal_for", [] { bw::fatal_for("m.c", 31, "why", "v"); }, false, "-E- m.c 31: why for v\n",
       ""},
      {"fatal_spaced", [] { bw::fatal_spaced("m.c", 68, "why"); }, false, "-E- m.c 68: why \n", ""},
      {"handle_nc_error", [] { handle_nc_error(NC_ENOTVAR, "g.c", 5); }, false, "",
       "-E- g.c:5: " + enotvar + "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = RunInChild([&] {
      // The streams keep using these buffers, so they are static rather than part of the lambda's
      // frame; setvbuf has to come before any output.
      static char obuf[BUFSIZ], ebuf[BUFSIZ];
      std::setvbuf(stdout, obuf, _IOFBF, sizeof obuf);
      std::setvbuf(stderr, ebuf, _IOFBF, sizeof ebuf);
      bw::exit_hook = [](int status) { std::_Exit(status); };
      c.call();
      // Reached only when the call returned; status 0 tells that apart from the 1 of a call that
      // ended the process.
      std::_Exit(0);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(c.returns ? 0 : 1, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
  }
}

}  // namespace
