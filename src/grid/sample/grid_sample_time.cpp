/*
 * Converts between dates and numbers on a time axis given as "<unit> since <date>" in one of six
 * calendars. time_parse reads units and calendar into a TimeConv, time_value turns a date into an
 * axis value, time_iso turns a value back into text, and time_release frees the udunits unit that
 * time_parse may have stored. The standard calendar goes through udunits2 under one process-wide
 * lock; the others use the day numbers computed here, relative to the reference date. time_parse
 * must have succeeded before a TimeConv is used to convert.
 */
#include <pthread.h>
#include <udunits2.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "grid_sample.h"
#include "grid_sample_internal.h"

namespace bw {
namespace sample {

namespace {

// Counted from 1, because time_value and time_iso take a kind of 0 or less as a TimeConv that
// cannot convert.
enum Kind { kStandard = 1, kProleptic, kJulian, kNoLeap, kAllLeap, k360 };

// udunits2 keeps process-wide state (its status and message handler) and is
// not thread-safe: every call into it holds this lock.
std::mutex &ut_mutex() {
  static std::mutex m;
  return m;
}

// At a fork no thread is inside udunits: the forking thread takes the lock
// and both processes let go, so that a child may read time axes at once.
// Registered as the library is loaded, while one thread runs. The lock is
// never held together with netCDF's, so these handlers and the chunk
// reader's may run in either order.
void lock_ut_for_fork() { ut_mutex().lock(); }
void unlock_ut_after_fork() { ut_mutex().unlock(); }
const bool ut_fork_handlers_registered =
    pthread_atfork(lock_ut_for_fork, unlock_ut_after_fork, unlock_ut_after_fork) == 0;

// The unit database, loaded once and kept for the process (read-only after).
ut_system *ut_sys() {
  // The caller holds ut_mutex, which guards both statics. A failed load is remembered in tried and
  // not repeated: later calls return null again.
  static ut_system *sys = nullptr;
  static bool tried = false;
  if (!tried) {
    tried = true;
    ut_error_message_handler prev = ut_set_error_message_handler(ut_ignore);
    sys = ut_read_xml(nullptr);
    ut_set_error_message_handler(prev);
  }
  return sys;
}

// A conversion between a time axis and udunits' own time origin: holds
// ut_mutex, silences udunits' messages and makes base, "seconds since
// 2001-01-01 00:00"; all undone when it goes.
struct UtEpoch {
  // The order of the members matters: they are made from top to bottom, so the lock is held before
  // the first udunits call, and it is released last, after the destructor's body. The mutex is not
  // recursive, so never make one of these with ut_mutex already held. The unit database must have
  // loaded, which a successful time_parse of a standard calendar ensures.
  std::lock_guard<std::mutex> lock{ut_mutex()};
  ut_error_message_handler prev = ut_set_error_message_handler(ut_ignore);
  ut_unit *sec = ut_get_unit_by_name(ut_sys(), "second");
  ut_unit *base = ut_offset_by_time(sec, ut_encode_time(2001, 1, 1, 0, 0, 0));
  ~UtEpoch() {
    ut_free(sec);
    ut_free(base);
    ut_set_error_message_handler(prev);
  }
};

// Keeps the length, so a position found in the result is valid in the original. The cast to
// unsigned char is needed because tolower is undefined for negative values.
std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return s.substr(a, b - a);
}

// The fields are as written, in the date's own zone; seconds_of applies the zone. Seconds may
// reach just under 61, for a leap second.
struct Date {
  long long y = 0;
  int mo = 1, d = 1, h = 0, mi = 0;
  double s = 0;
  double zone_seconds = 0;  // east of UTC
};

bool leap(Kind k, long long y) {
  switch (k) {
    case kJulian:
      return y % 4 == 0;
    case kNoLeap:
      return false;
    case kAllLeap:
      return true;
    case k360:
      return false;
    default:
      return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  }
}

// m must be 1 to 12, as it indexes the table.
int month_days(Kind k, long long y, int m) {
  if (k == k360) return 30;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2) return leap(k, y) ? 29 : 28;
  return days[m - 1];
}

// Rounds down where C++ division rounds towards zero, so that days before an origin fall in the
// right year: floor_div(-1, 4) is -1, not 0.
long long floor_div(long long a, long long b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Day number of a date in a calendar (any fixed origin per calendar).
long long day_number(Kind k, long long y, int m, int d) {
  switch (k) {
    case kNoLeap: {
      static const int cum[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
      // In a no-leap calendar 2001-03-01 is 365 * 2001 + 59 + 0 = 730424.
      return 365 * y + cum[m - 1] + d - 1;
    }
    case kAllLeap: {
      static const int cum[] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};
      return 366 * y + cum[m - 1] + d - 1;
    }
    case k360:
      return 360 * y + 30 * (m - 1) + d - 1;
    case kJulian: {
      // Julian day number of the Julian calendar.
      const long long a = floor_div(14 - m, 12);
      // The year is counted from March, which puts the leap day last: for January and February a
      // is 1, making them months 10 and 11 of the year before. (153 * mm + 2) / 5 is the number of
      // days before month mm: 0, 31, 61, 92 and so on.
      const long long yy = y + 4800 - a, mm = m + 12 * a - 3;
      return d + floor_div(153 * mm + 2, 5) + 365 * yy + floor_div(yy, 4) - 32083;
    }
    default: {
      // Days from civil (proleptic Gregorian), after H. Hinnant.
      const long long yy = m <= 2 ? y - 1 : y;
      // An era is 400 years, or 146097 days, after which the Gregorian pattern repeats; yoe is
      // therefore 0 to 399 even for negative years. The final constant makes 1970-01-01 day 0: era
      // 4 and doe 135080 give 584388 + 135080 - 719468.
      const long long era = floor_div(yy, 400);
      const long long yoe = yy - era * 400;
      const long long mp = (m + 9) % 12;
      const long long doy = (153 * mp + 2) / 5 + d - 1;
      const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
      return era * 146097 + doe - 719468;
    }
  }
}

// The inverse of day_number; the constants of the two must change together.
void from_day_number(Kind k, long long n, long long *y, int *m, int *d) {
  switch (k) {
    case kNoLeap:
    case kAllLeap:
    case k360: {
      const long long len = k == kNoLeap ? 365 : k == kAllLeap ? 366 : 360;
      *y = floor_div(n, len);
      // The floored year leaves r between 0 and len - 1, so the loop ends by December. No-leap day
      // 730424 gives year 2001 and r = 59; taking off 31 and 28 leaves 0, which is March 1.
      long long r = n - *y * len;
      int mo = 1;
      while (r >= month_days(k, *y, mo)) r -= month_days(k, *y, mo++);
      *m = mo;
      *d = static_cast<int>(r) + 1;
      return;
    }
    case kJulian: {
      // One less than the constant in day_number, because d counts from 1 there. 1461 is the
      // length of a four-year cycle.
      const long long c = n + 32082;
      const long long dd = floor_div(4 * c + 3, 1461);
      const long long e = c - floor_div(1461 * dd, 4);
      const long long mm = floor_div(5 * e + 2, 153);
      *d = static_cast<int>(e - floor_div(153 * mm + 2, 5) + 1);
      *m = static_cast<int>(mm + 3 - 12 * floor_div(mm, 10));
      *y = dd - 4800 + floor_div(mm, 10);
      return;
    }
    default: {
      const long long z = n + 719468;
      const long long era = floor_div(z, 146097);
      const long long doe = z - era * 146097;
      // Takes the leap days out before dividing by 365. On the last day of an era, 146096 - 100 +
      // 4 - 1 = 145999 gives year 399; without the last term it would be 400.
      const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
      const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
      const long long mp = (5 * doy + 2) / 153;
      *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
      *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
      *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
      return;
    }
  }
}

// Reads an integer of at most maxdigits digits at s[*i].
bool read_int(const std::string &s, size_t *i, int maxdigits, long long *out) {
  // On failure neither *i nor *out changes. The digit limit prevents overflow and lets "0530" be
  // read as 05 and then 30.
  size_t j = *i;
  long long v = 0;
  while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])) &&
         static_cast<int>(j - *i) < maxdigits)
    v = v * 10 + (s[j++] - '0');
  if (j == *i) return false;
  *out = v;
  *i = j;
  return true;
}

// "Y-M-D[(T| )h:m[:s[.f]]][Z| UTC| GMT|(+|-)hh[[:]mm]]"; the date parts may
// have one or more digits as CF's reference dates do.
bool parse_date(const std::string &text, Date *out, std::string *why) {
  const std::string s = trim(text);
  size_t i = 0;
  long long v = 0;
  bool neg = false;
  // A leading minus is the sign of the year, not a separator.
  if (i < s.size() && s[i] == '-') {
    neg = true;
    i++;
  }
  Date d;
  if (!read_int(s, &i, 6, &v)) goto bad;
  d.y = neg ? -v : v;
  if (i >= s.size() || s[i] != '-') goto bad;
  i++;
  if (!read_int(s, &i, 2, &v) || v < 1 || v > 12) goto bad;
  d.mo = static_cast<int>(v);
  if (i >= s.size() || s[i] != '-') goto bad;
  i++;
  // Only a coarse limit: the length of the month depends on the calendar, so callers check it with
  // valid_day.
  if (!read_int(s, &i, 2, &v) || v < 1 || v > 31) goto bad;
  d.d = static_cast<int>(v);
  if (i < s.size() && (s[i] == 'T' || s[i] == 't' || s[i] == ' ')) {
    // Looks ahead without moving i, so that in "2000-01-01 UTC" or "2000-01-01 +02:00" the rest is
    // left for the zone.
    size_t j = i + 1;
    while (j < s.size() && s[j] == ' ') j++;
    if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
      i = j;
      if (!read_int(s, &i, 2, &v) || v > 23) goto bad;
      d.h = static_cast<int>(v);
      if (i >= s.size() || s[i] != ':') goto bad;
      i++;
      if (!read_int(s, &i, 2, &v) || v > 59) goto bad;
      d.mi = static_cast<int>(v);
      if (i < s.size() && s[i] == ':') {
        i++;
        size_t j2 = i;
        while (j2 < s.size() && (std::isdigit(static_cast<unsigned char>(s[j2])) || s[j2] == '.'))
          j2++;
        if (j2 == i) goto bad;
        char *end = nullptr;
        const std::string num = s.substr(i, j2 - i);
        d.s = std::strtod(num.c_str(), &end);
        // The end test rejects text such as "1.2.3", which the scan above lets through.
        if (*end != '\0' || d.s >= 61) goto bad;
        i = j2;
      }
    }
  }
  {
    std::string zone = lower(trim(s.substr(i)));
    if (zone.empty() || zone == "z" || zone == "utc" || zone == "gmt") {
    } else if (zone[0] == '+' || zone[0] == '-') {
      size_t k = 1;
      long long zh = 0, zm = 0;
      if (!read_int(zone, &k, 2, &zh)) goto bad;
      if (k < zone.size() && zone[k] == ':') k++;
      // "+0530" reads 05, finds no colon and reads 30, giving 5 * 3600 + 30 * 60 = 19800 seconds;
      // "+5:30" gives the same. Anything left over is refused by the next test.
      if (k < zone.size() && !read_int(zone, &k, 2, &zm)) goto bad;
      if (k != zone.size() || zh > 23 || zm > 59) goto bad;
      d.zone_seconds = (zone[0] == '-' ? -1.0 : 1.0) * static_cast<double>(zh * 3600 + zm * 60);
    } else {
      goto bad;
    }
  }
  *out = d;
  return true;
bad:
  *why = "\"" + s + "\" is not a date-time of the form YYYY-MM-DD[Thh:mm[:ss]][Z]";
  return false;
}

bool valid_day(Kind k, const Date &d, std::string *why) {
  if (d.d > month_days(k, d.y, d.mo)) {
    *why = "day " + std::to_string(d.d) + " does not exist in that month of the calendar";
    return false;
  }
  if (k == kStandard && d.y == 1582 && d.mo == 10 && d.d > 4 && d.d < 15) {
    *why = "1582-10-05 to 1582-10-14 do not exist in the standard calendar";
    return false;
  }
  return true;
}

double unit_seconds(const std::string &unit) {
  const std::string u = lower(unit);
  if (u == "s" || u == "sec" || u == "secs" || u == "second" || u == "seconds") return 1;
  if (u == "min" || u == "mins" || u == "minute" || u == "minutes") return 60;
  if (u == "h" || u == "hr" || u == "hrs" || u == "hour" || u == "hours") return 3600;
  if (u == "d" || u == "day" || u == "days") return 86400;
  if (u == "week" || u == "weeks") return 7 * 86400;
  // Months and years end here too, as their length varies; time_parse refuses a unit of 0 seconds.
  return 0;
}

// Seconds from midnight UTC of the written date: 06:00 at +05:30 is 21600 - 19800 = 1800. The
// result may be negative or exceed a day, so callers add it to a day count instead of splitting it
// into hours.
double seconds_of(const Date &d) {
  return static_cast<double>(d.h) * 3600 + static_cast<double>(d.mi) * 60 + d.s - d.zone_seconds;
}

// udunits' encoded time of a date (seconds since 2001-01-01 UTC, its mixed
// calendar); the caller holds ut_mutex.
double ut_time(const Date &d) {
  return ut_encode_time(static_cast<int>(d.y), d.mo, d.d, 0, 0, 0.0) + seconds_of(d);
}

}  // namespace

int time_parse(const std::string &units, const std::string &calendar, TimeConv *conv,
               std::string *why) {
  conv->units = units;
  conv->calendar = calendar;
  const std::string cal = lower(trim(calendar));
  Kind k;
  if (cal.empty() || cal == "standard" || cal == "gregorian")
    k = kStandard;
  else if (cal == "proleptic_gregorian")
    k = kProleptic;
  else if (cal == "julian")
    k = kJulian;
  else if (cal == "noleap" || cal == "365_day")
    k = kNoLeap;
  else if (cal == "all_leap" || cal == "366_day")
    k = kAllLeap;
  else if (cal == "360_day")
    k = k360;
  else {
    *why = "calendar \"" + calendar + "\" is not supported";
    return BW_ECALENDAR;
  }
  const size_t at = lower(units).find(" since ");
  if (at == std::string::npos) {
    *why = "units \"" + units + "\" are not \"<unit> since <date>\"";
    return BW_ETIME;
  }
  const std::string unit = trim(units.substr(0, at));
  const double secs = unit_seconds(unit);
  if (secs == 0) {
    *why = "time unit \"" + unit + "\" has no fixed length in seconds";
    return BW_ECALENDAR;
  }
  Date ref;
  if (!parse_date(units.substr(at + 7), &ref, why)) {
    *why = "reference date: " + *why;
    return BW_ETIME;
  }
  if (!valid_day(k, ref, why)) {
    *why = "reference date: " + *why;
    return BW_ETIME;
  }
  conv->kind = k;
  conv->unit_seconds = secs;
  conv->ref_days = day_number(k, ref.y, ref.mo, ref.d);
  conv->ref_seconds = seconds_of(ref);
  // Only this calendar needs a udunits unit; the others are complete with the reference day and
  // seconds stored above.
  if (k == kStandard) {
    std::lock_guard<std::mutex> lock(ut_mutex());
    ut_system *sys = ut_sys();
    if (sys == nullptr) {
      *why = "the udunits2 unit database cannot be read";
      return BW_ECALENDAR;
    }
    ut_error_message_handler prev = ut_set_error_message_handler(ut_ignore);
    ut_unit *u = ut_parse(sys, trim(units).c_str(), UT_ASCII);
    ut_unit *sec = ut_get_unit_by_name(sys, "second");
    ut_unit *base =
        sec != nullptr ? ut_offset_by_time(sec, ut_encode_time(2001, 1, 1, 0, 0, 0)) : nullptr;
    const bool ok = u != nullptr && base != nullptr && ut_are_convertible(u, base) != 0;
    ut_free(sec);
    ut_free(base);
    ut_set_error_message_handler(prev);
    if (!ok) {
      ut_free(u);
      *why = "udunits2 cannot read the time unit \"" + units + "\"";
      return BW_ETIME;
    }
    // conv owns the unit from here until time_release.
    conv->ut_unit = u;
  }
  return 0;
}

// Takes ut_mutex itself, so it must not be called with that lock held. Clearing the pointer makes
// a second call do nothing.
void time_release(TimeConv *conv) {
  if (conv->ut_unit != nullptr) {
    std::lock_guard<std::mutex> lock(ut_mutex());
    ut_free(static_cast<ut_unit *>(conv->ut_unit));
    conv->ut_unit = nullptr;
  }
}

int time_value(const TimeConv &conv, const std::string &when, double *out, std::string *why) {
  if (conv.kind <= 0) {
    *why = "the time axis cannot be converted";
    return BW_ETIME;
  }
  const std::string w = trim(when);
  char *end = nullptr;
  const double num = std::strtod(w.c_str(), &end);
  // A plain number is in the axis' own units ("2020-01-15" is not one: the
  // parse stops at its first '-').
  if (!w.empty() && end != nullptr && *end == '\0' && std::isfinite(num)) {
    *out = num;
    return 0;
  }
  // "nan" and "inf" also come here, as they are not finite, and fail as dates.
  Date d;
  if (!parse_date(w, &d, why)) return BW_ETIME;
  const Kind k = static_cast<Kind>(conv.kind);
  if (!valid_day(k, d, why)) return BW_ETIME;
  if (k == kStandard) {
    UtEpoch ut;
    cv_converter *cv = ut_get_converter(ut.base, static_cast<ut_unit *>(conv.ut_unit));
    const bool ok = cv != nullptr;
    if (ok) *out = cv_convert_double(cv, ut_time(d));
    cv_free(cv);
    if (!ok) {
      *why = "udunits2 cannot convert to \"" + conv.units + "\"";
      return BW_ETIME;
    }
    return 0;
  }
  // The days are subtracted as integers before becoming a double. For "hours since 2000-01-01"
  // without leap years, 2000-01-02T06:00 gives (1 * 86400 + 21600) / 3600 = 30.
  const double days = static_cast<double>(day_number(k, d.y, d.mo, d.d) - conv.ref_days);
  *out = (days * 86400.0 + (seconds_of(d) - conv.ref_seconds)) / conv.unit_seconds;
  return 0;
}

std::string time_iso(const TimeConv &conv, double v) {
  if (conv.kind <= 0 || !std::isfinite(v)) return "";
  long long y = 0;
  int mo = 1, d = 1, h = 0, mi = 0;
  double s = 0;
  const Kind k = static_cast<Kind>(conv.kind);
  if (k == kStandard) {
    UtEpoch ut;
    cv_converter *cv = ut_get_converter(static_cast<ut_unit *>(conv.ut_unit), ut.base);
    const double t = cv != nullptr ? cv_convert_double(cv, v) : 0;
    // A time far beyond any calendar (or not a number) has no date, and must
    // not reach the conversions below.
    const bool ok = cv != nullptr && std::fabs(t) <= 1e17;
    if (ok) {
      // Whole days through udunits' calendar, the time of day by arithmetic:
      // its decoder rounds to its own resolution.
      const double day = std::floor(t / 86400.0);
      int yy = 0, hh = 0, mm = 0;
      double ss = 0, res = 0;
      // Decodes noon of the day, so that rounding in the decoder cannot tip the date into a
      // neighbouring one; the decoded time of day is ignored.
      ut_decode_time(day * 86400.0 + 43200.0, &yy, &mo, &d, &hh, &mm, &ss, &res);
      y = yy;
      // Not negative even before 2001, because day was rounded down: t = -1 gives day -1 and 86399
      // seconds, or 23:59:59.
      double rest = t - day * 86400.0;
      h = static_cast<int>(rest / 3600);
      rest -= h * 3600.0;
      mi = static_cast<int>(rest / 60);
      s = rest - mi * 60.0;
    }
    cv_free(cv);
    if (!ok) return "";
  } else {
    const double total = v * conv.unit_seconds + conv.ref_seconds;
    const double day = std::floor(total / 86400.0);
    // Written as a negation so that NaN is refused too; the limit keeps the cast to long long in
    // range.
    if (!(std::fabs(day) <= 1e12)) return "";
    from_day_number(k, conv.ref_days + static_cast<long long>(day), &y, &mo, &d);
    double rest = total - day * 86400.0;
    h = static_cast<int>(rest / 3600);
    rest -= h * 3600.0;
    mi = static_cast<int>(rest / 60);
    s = rest - mi * 60.0;
  }
  // Rounded to the millisecond; whole seconds print without a fraction.
  long long ms = std::llround(s * 1000.0);
  // 59.9996 seconds rounds to 60000 ms and would print as second 60; holding it at 59.999 avoids
  // carrying into the minute, hour and date.
  if (ms >= 60000) ms = 59999;
  char buf[64];
  if (ms % 1000 == 0)
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02lldZ", y, mo, d, h, mi,
                  ms / 1000);
  else
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02lld.%03lldZ", y, mo, d, h, mi,
                  ms / 1000, ms % 1000);
  return buf;
}

}  // namespace sample
}  // namespace bw
