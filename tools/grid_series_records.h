// The records of grid value over a series: the fields of a text record, the
// time and level read from them, and the open series that answer them.
#ifndef BRINDLEWICK_TOOLS_GRID_SERIES_RECORDS_H
#define BRINDLEWICK_TOOLS_GRID_SERIES_RECORDS_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "grid_series.h"
#include "grid_series_cli.h"

namespace bwcli {

// A field of the records: its number (from 1), or its name in the header.
struct FieldRef {
  size_t n = 0;  // 0: not asked for, or by name until the header names it
  std::string name;
  bool asked() const { return n != 0 || !name.empty(); }
};

// Splits a record into its fields. With a comma after the first field
// (blanks around it allowed) the fields are comma-separated, each without
// the blanks around it, and *sep is ','; otherwise runs of blanks and tabs
// separate them and *sep is '\t'.
void split_fields(std::string_view line, std::vector<std::string_view> *fields, char *sep);

// One variable of the series, open.
struct OpenSeries {
  bw_series *s = nullptr;
  std::string name;
  ValueKind kind = ValueKind::Double;
  OpenSeries() = default;
  OpenSeries(const OpenSeries &) = delete;
  OpenSeries &operator=(const OpenSeries &) = delete;
  ~OpenSeries() { bw_series_close(s); }
};

// Everything a run needs to read and answer its records.
struct SeriesRun {
  const ValueOptions &o;
  const SeriesOptions &so;
  std::vector<std::unique_ptr<OpenSeries>> series;
  FieldRef time_field, level_field;
  std::string level_dim;
  // Numeric times: origin + v * scale in reference units.
  double origin = 0, scale = 1;
  bool fixed_time = false;  // --time: one time for every record
  double fixed = 0;
  Method method = Method::Nearest;
  // The last time text converted, and its value.
  std::string last_text;
  double last_time = 0;

  SeriesRun(const ValueOptions &vo, const SeriesOptions &s) : o(vo), so(s) {}
  // A record's time from its field text; false with *why set when it is
  // neither a number nor a date-time of the series' calendar.
  bool record_time(std::string_view text, double *t, std::string *why);
  // Samples n records with every variable into v.
  void sample(size_t n, const double *lat, const double *lon, const double *time,
              const double *level, BatchValues *v);
};

// The record pipelines of the series: standard input read, sampled and
// written in blocks bounded in memory, in input order. A malformed record or a read
// failure ends the run (status 2 or 1) after the records before it.
void run_series_text(SeriesRun &r, ValueWriter &w, Output &out);
void run_series_binary(SeriesRun &r, Output &out);

}  // namespace bwcli

#endif
