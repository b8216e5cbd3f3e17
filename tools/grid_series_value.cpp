// grid value over a series of files: the series opened once per variable,
// each record answered at its own time (and level) in input order.
#include <netcdf.h>

#include <cmath>
#include <regex>

#include "grid_series_records.h"

namespace bwcli {
namespace {

// Opens one variable over all the files of the series, or ends the run with status 1. level is
// DIM=VALUE for one fixed level, DIM alone when each record brings its own, or empty when no level
// was asked for.
std::unique_ptr<OpenSeries> open_one(const ValueOptions &o, const SeriesOptions &so,
                                     const std::string &candidates, const std::string &level) {
  const CNames names(candidates, o.index);
  std::vector<const char *> paths;
  // These pointers refer to the strings of so.files, which must stay unchanged until
  // bw_series_open returns.
  for (const std::string &f : so.files) paths.push_back(f.c_str());
  bw_series_options opt{};
  opt.varnames = names.varnames();
  opt.index = names.index();
  opt.raw = o.raw ? 1 : 0;
  opt.time_method = so.time_method == "nearest" ? BW_TIME_NEAREST : BW_TIME_LINEAR;
  opt.level = level.empty() ? nullptr : level.c_str();
  opt.level_method = so.level_method == "nearest" ? BW_LEVEL_NEAREST : BW_LEVEL_LINEAR;
  // The owner exists before the handle does, so its destructor closes the series however this
  // function is left.
  auto os = std::make_unique<OpenSeries>();
  if (bw_series_open(paths.data(), paths.size(), &opt, &os->s) != 0)
    fail(1, bw_series_last_error(nullptr));
  bw_series_info info;
  bw_series_get_info(os->s, &info);
  os->name = info.varname;
  // The values print as the variable's own type does on one file.
  int type = NC_DOUBLE;
  bw_series_value_type(os->s, &type);
  os->kind = kind_of_type(type);
  return os;
}

// --time-units "UNIT since DATE": numeric times become origin + v * scale.
void set_units(SeriesRun &r, const std::string &units, double ref_seconds) {
  // The lazy date group leaves trailing blanks to the last \s*: "hours since 2020-01-01 00:00:00 "
  // gives "hours" and "2020-01-01 00:00:00".
  static const std::regex kUnits("\\s*([A-Za-z]+)\\s+since\\s+(\\S.*?)\\s*");
  std::smatch m;
  if (!std::regex_match(units, m, kUnits))
    fail(2, "--time-units: \"" + units.substr(0, 60) + "\" is not \"UNIT since DATE\"");
  const double secs = unit_seconds(m[1].str());
  if (secs == 0)
    fail(2, "--time-units: \"" + m[1].str().substr(0, 40) +
                "\" cannot be converted (seconds, minutes, hours or days)");
  std::string date = m[2].str();
  bw_series *s = r.series[0]->s;
  if (bw_series_time(s, date.c_str(), &r.origin) != 0) {
    // "2020-01-01 00:00:00" as udunits writes it: the time after a blank.
    const size_t blank = date.find(' ');
    // Only the first blank changes, and only after the text as given was refused. A date without a
    // blank is tried again unchanged, which leaves its error in the handle for the message.
    if (blank != std::string::npos) date[blank] = 'T';
    if (bw_series_time(s, date.c_str(), &r.origin) != 0)
      fail(2, "--time-units: \"" + units.substr(0, 60) + "\": " + bw_series_last_error(s));
  }
  // With hours on an axis in days the scale is 3600 / 86400 = 1/24, so a numeric time of 12
  // becomes origin + 0.5.
  r.scale = secs / ref_seconds;
}

// Refuses option combinations that can be judged without opening a file; what depends on the time
// axis waits until run_series_value has the series open.
void check_fields(const ValueOptions &o, const SeriesOptions &so, CLI::App *value) {
  if (so.has_lat && !so.has_lon) fail(2, "LON is required with LAT");
  if (so.has_lat && o.binary) fail(2, "--binary reads standard input: give no LAT LON");
  for (const char *opt : {"--time-field", "--level-field"})
    if (so.has_lat && value->count(opt) > 0)
      fail(2, std::string(opt) + " reads records from standard input: give no LAT LON");
  if (value->count("--time-field") > 0 && value->count("--time") > 0)
    fail(2, "--time gives every record one time: give --time-field or --time, not both");
  if (value->count("--time-units") > 0 && value->count("--time-field") == 0 &&
      value->count("--time") == 0)
    fail(2, "--time-units applies to the times of --time-field or --time");
  if (value->count("--level") > 0 && value->count("--level-field") > 0)
    fail(2, "--level and --level-field both given: give one of them");
}

}  // namespace

int run_series_value(const ValueOptions &o, const SeriesOptions &so, CLI::App *value) {
  check_fields(o, so, value);
  SeriesRun r(o, so);
  r.method = o.method == "bilinear" ? Method::Bilinear : Method::Nearest;
  const bool binary_names = o.binary;
  if (value->count("--time-field") > 0) {
    // For binary records a header count of 1 lets a name through field_or_fail, so that the next
    // check can refuse it with the message about binary records.
    r.time_field = field_or_fail("--time-field", so.time_field, binary_names ? 1 : o.header);
    if (o.binary && !r.time_field.name.empty())
      fail(2, "--time-field " + so.time_field + ": --binary records have no field names");
  }
  std::string level;
  if (value->count("--level") > 0) {
    const size_t eq = so.level.find('=');
    double v = 0;
    // The order matters: the number after '=' is parsed only once '=' is known to exist with a
    // name before it. NaN and infinities parse but are refused.
    if (eq == 0 || eq == std::string::npos || !parse_number(so.level.substr(eq + 1), &v) ||
        !std::isfinite(v))
      fail(2, "--level: \"" + so.level.substr(0, 60) + "\" is not DIM=VALUE (VALUE a number)");
    level = so.level;
  }
  if (value->count("--level-field") > 0) {
    const size_t eq = so.level_field.find('=');
    if (eq == 0 || eq == std::string::npos)
      fail(2, "--level-field: \"" + so.level_field.substr(0, 60) + "\" is not DIM=N or DIM=NAME");
    // Only the dimension's name goes to open_one; the level itself comes from each record.
    r.level_dim = level = so.level_field.substr(0, eq);
    r.level_field = field_or_fail("--level-field " + level, so.level_field.substr(eq + 1),
                                  binary_names ? 1 : o.header);
    if (o.binary && !r.level_field.name.empty())
      fail(2, "--level-field " + so.level_field + ": --binary records have no field names");
  }
  // Kept in seconds because the axis unit is unknown until a series is open. A given duration is
  // positive, so 0 can stand for no limit.
  const double gap_seconds = value->count("--max-gap") > 0 ? duration_or_fail(so.max_gap) : 0;
  for (const std::string &f : so.files) require_readable(f);

  // Without --var one entry is still opened, so series[0] exists for everything below.
  const std::vector<std::string> uses = o.vars.empty() ? std::vector<std::string>{""} : o.vars;
  for (const std::string &v : uses) r.series.push_back(open_one(o, so, v, level));
  bw_series_info info;
  bw_series_get_info(r.series[0]->s, &info);
  const bool timed = info.time_dim[0] != '\0';
  if (!timed)
    for (const char *opt : {"--time-field", "--time-units", "--max-gap", "--time-method"})
      if (value->count(opt) > 0)
        fail(2, std::string(opt) + ": " + so.files[0] + ": the variable " + info.varname +
                    " has no time axis");
  // Must come before --time is read: record_time applies origin and scale to a numeric time.
  if (timed && value->count("--time-units") > 0)
    set_units(r, so.time_units, info.time_unit_seconds);
  if (value->count("--time") > 0) {
    if (!timed)
      fail(2, "--time: " + so.files[0] + ": the variable " + std::string(info.varname) +
                  " has no time axis");
    std::string why;
    if (!r.record_time(o.time, &r.fixed, &why)) fail(2, "--time: " + why);
    r.fixed_time = true;
  }
  // A series of a single step needs no time from the user; with more steps there is no default.
  if (timed && info.nsteps > 1 && !r.fixed_time && !r.time_field.asked())
    fail(2, "the series has " + std::to_string(info.nsteps) +
                " steps: give each record's time (--time-field N|NAME) or one time (--time WHEN)");
  // The limit goes to every handle in axis units: 6 h is 21600 s, or 0.25 on an axis in days.
  // Testing gap_seconds first also skips the division when no limit was given.
  for (auto &s : r.series)
    if (gap_seconds > 0 && bw_series_set_max_gap(s->s, gap_seconds / info.time_unit_seconds) != 0)
      fail(1, bw_series_last_error(s->s));

  std::vector<ValueKind> kinds;
  const std::string names = column_names(r, {}, o.status, &kinds);
  Output out;
  if (o.binary) {
    run_series_binary(r, out);
    out.flush_all();
    return 0;
  }
  // kinds is moved away here, so column_names has to fill it first.
  std::unique_ptr<ValueWriter> writer = text_writer(o, std::move(kinds), names);
  // A position on the command line becomes a batch of one record, so it is sampled and printed by
  // the same code as records from standard input.
  if (so.has_lat) {
    double a, b;
    const std::string pos[2] = {o.first, o.second};
    const char *what[2] = {o.lonlat ? "LON" : "LAT", o.lonlat ? "LAT" : "LON"};
    for (int k = 0; k < 2; k++)
      if (!parse_number(pos[k], k == 0 ? &a : &b))
        fail(2, std::string(what[k]) + ": \"" + pos[k] + "\" is not a number");
    Batch one;
    const std::string line = pos[0] + "\t" + pos[1];
    one.text.assign(line.begin(), line.end());
    // a and b are in the order typed; add_record sorts them out. With lonlat, "10 50" is stored as
    // lat 50 and lon 10, while the printed line keeps 10 first.
    one.add_record(0, line.size(), '\t', a, b, o.lonlat);
    BatchValues v;
    // No time or level arrays are needed: check_fields refuses both field options together with
    // LAT LON.
    r.sample(1, one.lat.data(), one.lon.data(), nullptr, nullptr, &v);
    OutBuf text;
    writer->write(one, v, text);
    out.put(std::string_view(text.data(), text.size()));
  } else {
    run_series_text(r, *writer, out);
  }
  out.flush_all();
  return 0;
}

}  // namespace bwcli
