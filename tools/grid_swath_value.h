// grid value on a swath with a match-up window: each record's time
// (--time-field) against the pixels' own times (--max-gap).
#ifndef BRINDLEWICK_TOOLS_GRID_SWATH_VALUE_H
#define BRINDLEWICK_TOOLS_GRID_SWATH_VALUE_H

#include <string>
#include <vector>

#include "grid_series_cli.h"

namespace bwcli {

// The options of curvilinear grids and swaths.
struct PositionOptions {
  std::string lat, lon, radius, report;
  std::vector<Report> reports;
};

// Answers grid value when it is a match-up on one swath: a single file
// (no --files), no option of a series but --time-field, --time-units and
// --max-gap, and the file's variable (the first --var) opens with 2-D
// positions that have pixel times, or have neither pixel times nor a time
// axis. Returns false, having done nothing, for anything else (the series
// path answers, and interpolates a time axis). Otherwise runs to the end
// and returns true: the window needs each record's time and the pixels'
// times, so --max-gap without --time-field, --time-field without
// --max-gap, --time, a level option or --time-method are usage errors
// (status 2), and positions without pixel times end with status 1. A
// record's time is ISO 8601 or a number in the pixel time's units (or in
// --time-units); a record with an empty or missing time field is a usage
// error, a time of NaN matches no pixel (outside). A pixel whose time is
// missing never matches.
bool run_swath_matchup(const ValueOptions &o, const SeriesOptions &so, const PositionOptions &po,
                       CLI::App *value);

}  // namespace bwcli

#endif
