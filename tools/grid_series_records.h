// The timed records of grid value, over a series and on a swath: the fields
// of a text record, the time (and level) read from them, the one reader of
// text and binary records both use, and the open series that answer them.
#ifndef BRINDLEWICK_TOOLS_GRID_SERIES_RECORDS_H
#define BRINDLEWICK_TOOLS_GRID_SERIES_RECORDS_H

#include <cstdint>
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

// N or NAME for the field option opt: a number from 3 up (fields 1 and 2
// are the position), or a name, which needs a header line (header > 0).
// Anything else is a usage error (status 2) naming opt.
FieldRef field_or_fail(const std::string &opt, const std::string &text, size_t header);

// Seconds in one unit of a duration or of --time-units (s, min, hours,
// days and their usual spellings); 0 for another word.
double unit_seconds(const std::string &unit);

// --max-gap: a positive number and one of s, m, h, d; the seconds. Anything
// else is a usage error (status 2).
double duration_or_fail(const std::string &text);

// Splits a record into its fields. With a comma after the first field
// (blanks around it allowed) the fields are comma-separated, each without
// the blanks around it, and *sep is ','; otherwise runs of blanks and tabs
// separate them and *sep is '\t'.
void split_fields(std::string_view line, std::vector<std::string_view> *fields, char *sep);

// A field's text as an error shows it: its first 40 bytes, control
// characters as '?'.
std::string shown_text(std::string_view text);

// A run of timed records: the fields it reads besides the position, how it
// converts their times, and how it answers a block of them.
class RecordRun {
 public:
  explicit RecordRun(const ValueOptions &vo) : o(vo) {}
  virtual ~RecordRun() = default;
  RecordRun(const RecordRun &) = delete;
  RecordRun &operator=(const RecordRun &) = delete;

  const ValueOptions &o;
  FieldRef time_field, level_field;  // not asked for: not read
  std::string level_dim;             // the level field's name in errors
  // Numeric times: origin + v * scale in the answering handle's units.
  double origin = 0, scale = 1;

  // A record's time from its field text: a number, else a date-time that
  // time_text converts (the last one converted is remembered); false with
  // *why set.
  bool record_time(std::string_view text, double *t, std::string *why);
  // Answers n records (time, level null when their field is not read):
  // v->value and v->status of every column, the variables' values first.
  virtual void sample(size_t n, const double *lat, const double *lon, const double *time,
                      const double *level, BatchValues *v) = 0;
  // The variables answered (the binary records carry one value each), and
  // the name and kind of variable k.
  virtual size_t variables() const = 0;
  virtual const std::string &variable(size_t k, ValueKind *kind) const = 0;

 protected:
  // A time that is not a number, in the handle's units; false with *why.
  virtual bool time_text(std::string_view text, double *t, std::string *why) = 0;

 private:
  std::string last_text_;
  double last_time_ = 0;
};

// The header's new columns (",name,..."): the variables' values, then per
// variable its reports ("distance", "time", followed by "_" and the
// variable's name when there are several variables), then with status a
// status per column ("status", or "status_" and the column's name when
// there are several columns); the columns' kinds appended to *kinds.
std::string column_names(const RecordRun &r, const std::vector<Report> &reports, bool status,
                         std::vector<ValueKind> *kinds);

// When a block of text records is answered: as soon as records *
// per_record + text bytes * text_copies reaches bytes, the records reach
// records, or the text held reaches text.
struct TextBlock {
  size_t bytes = SIZE_MAX, per_record = 0, text_copies = 0;
  size_t records = SIZE_MAX, text = SIZE_MAX;
  bool full(size_t n, size_t held) const {
    return n * per_record + held * text_copies >= bytes || n >= records || held >= text;
  }
};

// Text records from standard input, answered block by block in input
// order and written with w: header lines copied (the last one names the
// fields asked for by name), blank lines and lines starting with '#'
// copied, every other line a record of its position, time and level. A
// malformed record or a read failure ends the run (status 2 or 1) after
// the records before it are written.
void answer_text_records(RecordRun &r, const TextBlock &block, const ValueWriter &w, Output &out);
// Binary records of max(2, N) little-endian doubles (the time double N,
// the level double M), answered records at a time: each record as read,
// then one double per variable. A part record at the end ends the run with
// status 2 after the whole ones.
void answer_binary_records(RecordRun &r, size_t records, Output &out);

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

// Everything a series run needs to read and answer its records.
struct SeriesRun : RecordRun {
  const SeriesOptions &so;
  std::vector<std::unique_ptr<OpenSeries>> series;
  bool fixed_time = false;  // --time: one time for every record
  double fixed = 0;
  Method method = Method::Nearest;

  SeriesRun(const ValueOptions &vo, const SeriesOptions &s) : RecordRun(vo), so(s) {}
  // Samples n records with every variable into v.
  void sample(size_t n, const double *lat, const double *lon, const double *time,
              const double *level, BatchValues *v) override;
  size_t variables() const override { return series.size(); }
  const std::string &variable(size_t k, ValueKind *kind) const override {
    *kind = series[k]->kind;
    return series[k]->name;
  }

 protected:
  // A date-time of the series' calendar.
  bool time_text(std::string_view text, double *t, std::string *why) override;
};

// The record pipelines of the series: standard input read, sampled and
// written in blocks bounded in memory, in input order. A malformed record or a read
// failure ends the run (status 2 or 1) after the records before it.
void run_series_text(SeriesRun &r, ValueWriter &w, Output &out);
void run_series_binary(SeriesRun &r, Output &out);

}  // namespace bwcli

#endif
