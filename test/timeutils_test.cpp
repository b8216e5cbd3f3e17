/*
 * Checks the time formatters and the clock from outside: fixed times against exact text,
 * unrepresentable times against a null result, the lifetime of the returned text, and time_now()
 * against the C library's clock.
 */
#include "timeutils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>

namespace {

// The negative rows pin rounding down: -0.5 lies half a second into 23:59:59, so its milliseconds
// read 500, whereas cutting toward zero would give a second in 1970.
TEST(TimeUtils, FormatsFixedTimesInUtc) {
  struct Case {
    double t;
    const char *compact;
    const char *iso;
  } cases[] = {
      {0.0, "19700101T000000Z", "1970-01-01T00:00:00.000Z"},
      {1709647629.0, "20240305T140709Z", "2024-03-05T14:07:09.000Z"},
      {1709647629.25, "20240305T140709Z", "2024-03-05T14:07:09.250Z"},
      // milliseconds round, and carry into the seconds
      {1709647629.9996, "20240305T140710Z", "2024-03-05T14:07:10.000Z"},
      {-1.0, "19691231T235959Z", "1969-12-31T23:59:59.000Z"},
      {-0.5, "19691231T235959Z", "1969-12-31T23:59:59.500Z"},
      {951782400.0, "20000229T000000Z", "2000-02-29T00:00:00.000Z"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_STREQ(c.compact, format_time_compact(c.t, 'G'));
    EXPECT_STREQ(c.iso, format_time_iso(c.t, 'G'));
  }
}

TEST(TimeUtils, UnrepresentableTimesGiveNull) {
  for (double t : {double(NAN), double(INFINITY), -double(INFINITY), 1e300}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(nullptr, format_time_compact(t, 'G'));
    EXPECT_EQ(nullptr, format_time_iso(t, 'G'));
  }
}

TEST(TimeUtils, TextStaysValidUntilTheNextCall) {
  const char *a = format_time_iso(0.0, 'G');
  const char *b = format_time_compact(1709647629.0, 'G');
  EXPECT_STREQ("1970-01-01T00:00:00.000Z", a);  // the other formatter keeps its own text
  EXPECT_STREQ("20240305T140709Z", b);
}

TEST(TimeUtils, NowIsTheCurrentTime) {
  double before = static_cast<double>(std::time(nullptr));
  double now = time_now();
  double after = static_cast<double>(std::time(nullptr));
  // std::time() counts whole seconds, so now may exceed after by a fraction of a second; the added
  // 1.0 allows for it.
  EXPECT_GE(now, before);
  EXPECT_LT(now, after + 1.0);
}

}  // namespace
