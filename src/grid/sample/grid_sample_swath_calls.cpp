// The C edge of the calls only handles of 2-D positions answer: the
// positions' times in the pixel time's units, and the pixels of a box as a
// block of the swath. Every failure becomes a return code and the handle's
// message.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "grid_sample.h"
#include "grid_sample_handle.h"
#include "grid_sample_internal.h"
#include "grid_sample_swath.h"

using bw::sample::fail;
using bw::sample::Failure;

namespace {

// Runs fn and turns whatever it throws into a return code. The message is cleared first, so one
// found after the call belongs to that call. The function is noexcept, so an escaping exception
// would end the process; building a message allocates and can itself throw, hence the inner try
// blocks, which keep the code and drop the text. g must not be null.
template <typename Fn>
int guarded(bw_grid *g, Fn fn) noexcept {
  try {
    g->message.clear();
    fn();
    return 0;
  } catch (const Failure &f) {
    try {
      g->message = f.what;
    } catch (...) {
      g->message.clear();
    }
    return f.code;
  } catch (const std::bad_alloc &) {
    try {
      g->message = g->where() + ": out of memory";
    } catch (...) {
      g->message.clear();
    }
    return BW_ENOMEM;
  } catch (...) {
    g->message.clear();
    return BW_EINTERNAL;
  }
}

// The pixel time's conversion; released when it goes.
struct PixelTime {
  bw::sample::TimeConv conv;
  explicit PixelTime(bw_grid *g) {
    if (!g->swath)
      fail(BW_EARG,
           g->where() + ": the grid is regular: it has no pixel time (use the time option)");
    const bw::swath::Positions &p = g->swath->pos;
    if (p.time.var < 0)
      fail(BW_ETIME, g->where() + ": the positions " + p.lat.path + ", " + p.lon.path +
                         " have no pixel time beside them");
    std::string why;
    if (int rc = bw::sample::time_parse(p.time_units, p.time_calendar, &conv, &why))
      fail(rc, g->where() + ": pixel time " + p.time.path + ": " + why);
  }
  ~PixelTime() { bw::sample::time_release(&conv); }
  // A copy would release the same udunits unit twice.
  PixelTime(const PixelTime &) = delete;
  PixelTime &operator=(const PixelTime &) = delete;
};

}  // namespace

int bw_grid_swath_time(bw_grid *g, const char *when, double *out) {
  if (g == nullptr) return BW_EARG;
  return guarded(g, [&] {
    if (when == nullptr || out == nullptr) fail(BW_EARG, g->where() + ": null time or result");
    PixelTime pt(g);
    std::string why;
    if (int rc = bw::sample::time_value(pt.conv, when, out, &why))
      fail(rc, g->where() + ": \"" + std::string(when).substr(0, 60) + "\": " + why);
  });
}

int bw_grid_swath_time_units(bw_grid *g, const char *units, double *origin, double *scale) {
  if (g == nullptr) return BW_EARG;
  return guarded(g, [&] {
    if (units == nullptr || origin == nullptr || scale == nullptr)
      fail(BW_EARG, g->where() + ": null units or result");
    PixelTime pt(g);
    const std::string u = units;
    bw::sample::TimeConv theirs;
    std::string why;
    const int rc = bw::sample::time_parse(u, pt.conv.calendar, &theirs, &why);
    // Released before rc is looked at, so that the throw below leaks nothing; unit_seconds stays
    // readable for the scale.
    bw::sample::time_release(&theirs);
    if (rc != 0) fail(rc, g->where() + ": units \"" + u.substr(0, 60) + "\": " + why);
    // The reference date of the units is where their 0 lies.
    std::string lower = u;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The separator is 7 characters long and is there, since time_parse accepted the same text: in
    // "days since 2000-01-02" it is found at 4 and the date starts at 11.
    const std::string date = u.substr(lower.find(" since ") + 7);
    // A value x in these units is origin + x * scale in the pixel time's units. With pixels in
    // seconds since 2000-01-01 and units of "days since 2000-01-02", origin is 86400 and scale is
    // 86400 / 1.
    if (int r = bw::sample::time_value(pt.conv, date, origin, &why))
      fail(r, g->where() + ": units \"" + u.substr(0, 60) + "\": " + why);
    *scale = theirs.unit_seconds / pt.conv.unit_seconds;
  });
}

int bw_grid_region_window(bw_grid *g, double west, double east, double south, double north,
                          bw_swath_window *out) {
  // Zeroed before any check, so that a caller may free the window after any return code.
  if (out != nullptr) std::memset(out, 0, sizeof *out);
  if (g == nullptr || out == nullptr) return BW_EARG;
  const int code = guarded(g, [&] {
    if (!g->swath)
      fail(BW_EARG, g->where() + ": a window of pixels needs 2-D positions; the grid is regular");
    bw::sample::swath_window(g, west, east, south, north, out);
  });
  // Drops whatever was filled in before the failure.
  if (code != 0) bw_swath_window_free(out);
  return code;
}

// Zeroing the window makes a second call harmless, as free ignores null.
void bw_swath_window_free(bw_swath_window *w) {
  if (w == nullptr) return;
  std::free(w->data);
  std::free(w->inside);
  std::memset(w, 0, sizeof *w);
}
