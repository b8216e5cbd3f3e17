/*
 * Reads the system clock as fractional seconds and formats such times as text, in UTC for zone 'G'
 * and in local time for any other zone character. Both formatters go through split_time and return
 * null when it fails. The returned text lies in a thread-local buffer, one per format, so the next
 * call of the same formatter on that thread overwrites it.
 */
#include "timeutils.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

thread_local char compact_text[96];
thread_local char iso_text[96];

// Splits t into whole seconds and milliseconds (rounded, carried into the
// seconds) and the broken-down calendar time for the zone.
bool split_time(double t, char zone, std::tm *tm, int *millis) {
  if (!std::isfinite(t) || t < -1e15 || t > 1e15) return false;
  double whole = std::floor(t);
  long ms = std::lround((t - whole) * 1000.0);
  // A time of 1.9996 gives 999.6, rounded to 1000, so it becomes 2 s and 0 ms.
  if (ms >= 1000) {
    whole += 1.0;
    ms -= 1000;
  }
  std::time_t secs = static_cast<std::time_t>(whole);
  std::tm *r = (zone == 'G') ? gmtime_r(&secs, tm) : localtime_r(&secs, tm);
  *millis = static_cast<int>(ms);
  // Keeps the year within the four digits of %04d.
  return r != nullptr && tm->tm_year + 1900 <= 9999 && tm->tm_year + 1900 >= 0;
}

}  // namespace

double time_now(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return static_cast<double>(std::time(nullptr));
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const char *format_time_compact(double t, char zone) {
  std::tm tm;
  int ms;
  if (!split_time(t, zone, &tm, &ms)) return nullptr;
  std::snprintf(compact_text, sizeof compact_text, "%04d%02d%02dT%02d%02d%02d%s", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                zone == 'G' ? "Z" : "");
  return compact_text;
}

const char *format_time_iso(double t, char zone) {
  std::tm tm;
  int ms;
  if (!split_time(t, zone, &tm, &ms)) return nullptr;
  std::snprintf(iso_text, sizeof iso_text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%s",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                zone == 'G' ? "Z" : "");
  return iso_text;
}
