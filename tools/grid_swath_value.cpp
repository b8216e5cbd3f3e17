// grid value on a swath with a match-up window: every variable of the swath
// opened with the window, the records' times read from their time field and
// converted to the pixel time's units, the records answered in large
// batches in input order, with the distance and time of the pixel that
// answered when asked.
#include "grid_swath_value.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "grid_series_records.h"

namespace bwcli {
namespace {

// Records per batch, and the text a batch holds at the most.
constexpr size_t kRecords = size_t{1} << 18, kTextBytes = size_t{64} << 20;

// One variable of the swath, open with the window.
struct Handle {
  bw_grid *g = nullptr;
  std::string name;
  ValueKind kind = ValueKind::Double;
  Handle() = default;
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle() { bw_grid_close(g); }
};

bw_grid *open_handle(const std::string &file, const std::string &candidates, const ValueOptions &o,
                     const PositionOptions &po, double radius, double gap) {
  const CNames names(candidates, o.index);
  bw_grid_options opt{};
  opt.varnames = names.varnames();
  opt.index = names.index();
  opt.raw = o.raw ? 1 : 0;
  bw_grid_swath_options sw{};
  sw.lat = po.lat.empty() ? nullptr : po.lat.c_str();
  sw.lon = po.lon.empty() ? nullptr : po.lon.c_str();
  sw.radius = radius;
  sw.max_gap = gap;
  bw_grid *g = nullptr;
  return bw_grid_open2(file.c_str(), &opt, &sw, &g) == 0 ? g : nullptr;
}

// A match-up run: every variable open with the window, the records' times
// in the pixel time's units.
struct SwathRun : RecordRun {
  std::vector<std::unique_ptr<Handle>> vars;
  std::vector<Report> reports;
  int method = BW_NEAREST;

  SwathRun(const ValueOptions &vo, std::vector<Report> r, FieldRef f)
      : RecordRun(vo), reports(std::move(r)) {
    time_field = std::move(f);
  }

  // Every column of n records: the values, then per variable its reports.
  void sample(size_t n, const double *lat, const double *lon, const double *time, const double *,
              BatchValues *v) override {
    const size_t nv = vars.size(), nr = reports.size(), cols = nv * (1 + nr);
    v->n = n;
    v->value.resize(n * cols);
    v->status.resize(n * cols);
    if (n == 0) return;
    std::vector<double> dist(n), ptime(n);
    for (size_t k = 0; k < nv; k++) {
      if (bw_grid_sample_report(vars[k]->g, method, n, lat, lon, time, v->value.data() + k * n,
                                v->status.data() + k * n, nr ? dist.data() : nullptr,
                                nr ? ptime.data() : nullptr) != 0)
        fail(1, bw_grid_last_error(vars[k]->g));
      for (size_t r = 0; r < nr; r++) {
        const size_t col = nv + k * nr + r;
        const std::vector<double> &from = reports[r] == Report::Distance ? dist : ptime;
        std::copy(from.begin(), from.end(), v->value.begin() + static_cast<long>(col * n));
        std::memcpy(v->status.data() + col * n, v->status.data() + k * n, n);
      }
    }
  }
  size_t variables() const override { return vars.size(); }
  const std::string &variable(size_t k, ValueKind *kind) const override {
    *kind = vars[k]->kind;
    return vars[k]->name;
  }

 protected:
  // A date-time in the pixel time's units.
  bool time_text(std::string_view text, double *t, std::string *why) override {
    const std::string when(text);
    if (bw_grid_swath_time(vars[0]->g, when.c_str(), t) == 0) return true;
    std::string m = bw_grid_last_error(vars[0]->g);
    const size_t at = m.find("\": ");
    *why = "\"" + shown_text(text) + "\" is neither a number nor an ISO 8601 date-time" +
           (at == m.npos ? "" : " (" + m.substr(at + 3) + ")");
    return false;
  }
};

void check_options(const ValueOptions &o, const SeriesOptions &so, CLI::App *value) {
  for (const char *opt : {"--level", "--level-field", "--level-method", "--time-method"})
    if (value->count(opt) > 0)
      fail(2, std::string(opt) + " is not available on a swath: its pixels have their own times " +
                  "(--time-field with --max-gap)");
  const bool field = value->count("--time-field") > 0, gap = value->count("--max-gap") > 0;
  if (field && !gap)
    fail(2,
         "--time-field on a swath matches records with pixels by time: give the window "
         "(--max-gap DURATION)");
  if (gap && !field) fail(2, "--max-gap on a swath needs each record's time (--time-field N|NAME)");
  if (value->count("--time") > 0)
    fail(2, "--time interpolates a time axis; a swath matches each record's time (--time-field)");
  if (so.has_lat) fail(2, "--time-field reads records from standard input: give no LAT LON");
  if (value->count("--time-units") > 0 && !field)
    fail(2, "--time-units applies to the times of --time-field");
  if (o.binary && so.time_field.find_first_not_of("0123456789") != std::string::npos)
    fail(2, "--time-field " + so.time_field + ": --binary records have no field names");
}

// Opens every --var with the window into r. All must have 2-D positions
// whose pixel times share the first one's units (the records' times are
// converted once).
void open_vars(const ValueOptions &o, const SeriesOptions &so, const PositionOptions &po,
               double radius, bool units_given, SwathRun *r) {
  const double gap = duration_or_fail(so.max_gap);
  const std::string &file = so.files[0];
  std::string units;
  for (const std::string &v : o.vars.empty() ? std::vector<std::string>{""} : o.vars) {
    auto h = std::make_unique<Handle>();
    h->g = open_handle(file, v, o, po, radius, gap);
    if (h->g == nullptr) fail_open(file);
    bw_grid_info gi;
    bw_grid_get_info(h->g, &gi);
    h->name = gi.varname;
    h->kind = value_kind(h->g);
    bw_grid_swath_info si{};
    bw_grid_get_swath_info(h->g, &si);
    if (si.kind != BW_GRID_SWATH)
      fail(1, file + ": variable " + h->name +
                  ": --max-gap needs 2-D positions with pixel times (a swath)");
    if (r->vars.empty())
      units = si.time_units;
    else if (units != si.time_units)
      fail(1, file + ": variable " + h->name + ": its pixel times are in \"" + si.time_units +
                  "\", those of " + r->vars[0]->name + " in \"" + units +
                  "\": give them in runs of their own");
    for (const auto &before : r->vars)
      if (before->name == h->name) fail(2, "--var " + h->name + " is given twice");
    r->vars.push_back(std::move(h));
  }
  if (units_given &&
      bw_grid_swath_time_units(r->vars[0]->g, so.time_units.c_str(), &r->origin, &r->scale) != 0)
    fail(2, "--time-units: " + std::string(bw_grid_last_error(r->vars[0]->g)));
}

}  // namespace

bool run_swath_matchup(const ValueOptions &o, const SeriesOptions &so, const PositionOptions &po,
                       CLI::App *value) {
  if (so.files.size() != 1 || value->count("--files") > 0) return false;
  if (value->count("--time-field") == 0 && value->count("--max-gap") == 0) return false;
  require_readable(so.files[0]);
  const double radius = po.radius.empty() ? 0 : parse_length("--radius", po.radius);
  {
    // Opened without the window to learn the kind; the index it builds is
    // kept for the handles below, which share it.
    auto probe = std::make_unique<Handle>();
    probe->g = open_handle(so.files[0], o.vars.empty() ? "" : o.vars[0], o, po, radius, 0);
    bw_grid_swath_info info{};
    if (probe->g == nullptr || bw_grid_get_swath_info(probe->g, &info) != 0 ||
        info.kind != BW_GRID_SWATH)
      return false;
    bw_grid_info gi;
    bw_grid_get_info(probe->g, &gi);
    // Without pixel times, a time axis is the series' to interpolate.
    if (info.time[0] == '\0' && gi.time_dim >= 0) return false;
    if (info.time[0] == '\0')
      fail(1, so.files[0] + ": variable " + gi.varname +
                  ": --time-field and --max-gap match records with pixel times, and the " +
                  "positions " + info.lat + ", " + info.lon +
                  " have none beside them (nor a time axis)");
    check_options(o, so, value);
    SwathRun r(o, po.reports,
               field_or_fail("--time-field", so.time_field, o.binary ? 1 : o.header));
    r.method = o.method == "bilinear" ? BW_BILINEAR : BW_NEAREST;
    open_vars(o, so, po, radius, value->count("--time-units") > 0, &r);
    probe.reset();
    std::vector<ValueKind> kinds;
    const std::string names = column_names(r, r.reports, o.status, &kinds);
    Output out;
    if (o.binary) {
      answer_binary_records(r, kRecords, out);
    } else {
      std::unique_ptr<ValueWriter> writer = text_writer(o, std::move(kinds), names);
      TextBlock block;
      block.records = kRecords;
      block.text = kTextBytes;
      answer_text_records(r, block, *writer, out);
    }
    out.flush_all();
  }
  return true;
}

}  // namespace bwcli
