// grid value on a swath with a match-up window: every variable of the swath
// opened with the window, the records' times read from their time field and
// converted to the pixel time's units, the records answered in large
// batches in input order, with the distance and time of the pixel that
// answered when asked.
#include "grid_swath_value.h"

#include <netcdf.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <regex>

#include "grid_series_records.h"

namespace bwcli {
namespace {

// Records per batch.
constexpr size_t kRecords = size_t{1} << 18;

std::string shown(std::string_view text) {
  std::string t(text.substr(0, 40));
  for (char &c : t)
    if (static_cast<unsigned char>(c) < 32) c = '?';
  return t;
}

// --max-gap: a positive number and one of s, m, h, d; the seconds.
double gap_seconds(const std::string &text) {
  static const std::regex kDuration("([0-9]+(\\.[0-9]+)?)([smhd])");
  static const std::pair<char, double> kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  std::smatch m;
  double v = 0;
  if (!std::regex_match(text, m, kDuration) || !parse_number(m[1].str(), &v) || !(v > 0) ||
      !std::isfinite(v))
    fail(2, "--max-gap: \"" + text.substr(0, 40) +
                "\" is not a duration (a number above 0 and s, m, h or d: 90s, 30m, 3h, 1d)");
  for (auto [u, secs] : kUnits)
    if (m[3].str()[0] == u) v *= secs;
  return v;
}

// N or NAME of --time-field; fields 1 and 2 are the position.
FieldRef time_field(const std::string &text, size_t header) {
  FieldRef f;
  if (text.empty()) fail(2, "--time-field: empty");
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    f.n = count_or_fail("--time-field", text, 1 << 16);
    if (f.n == 0) fail(2, "--time-field: \"0\": fields are numbered from 1");
    if (f.n <= 2) fail(2, "--time-field: \"" + text + "\": fields 1 and 2 hold the position");
    return f;
  }
  f.name = text;
  if (header == 0)
    fail(2, "--time-field " + text + ": a field name needs a header line (--header N)");
  return f;
}

// How the values of g print: as its stored type, or as the type of
// scale_factor / add_offset when those unpack it.
ValueKind kind_of(bw_grid *g, const bw_grid_info &info) {
  int t = info.nc_type;
  size_t n = 0;
  const bw_grid_attribute *atts = nullptr;
  if (info.packed && !info.raw) {
    t = NC_DOUBLE;
    if (bw_grid_get_attributes(g, &n, &atts) == 0)
      for (size_t k = 0; k < n; k++)
        if (std::strcmp(atts[k].name, "scale_factor") == 0 ||
            std::strcmp(atts[k].name, "add_offset") == 0) {
          t = atts[k].nc_type;
          break;
        }
  }
  return t == NC_FLOAT ? ValueKind::Float : t == NC_DOUBLE ? ValueKind::Double : ValueKind::Integer;
}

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

struct Run {
  const ValueOptions &o;
  std::vector<std::unique_ptr<Handle>> vars;
  std::vector<Report> reports;
  FieldRef field;
  double origin = 0, scale = 1;
  std::string last_text;
  double last_time = 0;
  int method = BW_NEAREST;

  Run(const ValueOptions &vo, std::vector<Report> r, FieldRef f)
      : o(vo), reports(std::move(r)), field(std::move(f)) {}

  // A record's time in the pixel time's units; false with *why.
  bool record_time(std::string_view text, double *t, std::string *why) {
    double v;
    if (parse_number(text, &v)) {
      *t = origin + v * scale;
      return true;
    }
    if (text == last_text) {
      *t = last_time;
      return true;
    }
    const std::string when(text);
    if (bw_grid_swath_time(vars[0]->g, when.c_str(), t) != 0) {
      std::string m = bw_grid_last_error(vars[0]->g);
      const size_t at = m.find("\": ");
      *why = "\"" + shown(text) + "\" is neither a number nor an ISO 8601 date-time" +
             (at == m.npos ? "" : " (" + m.substr(at + 3) + ")");
      return false;
    }
    last_text = when;
    last_time = *t;
    return true;
  }

  // Every column of n records: the values, then per variable its reports.
  void sample(size_t n, const double *lat, const double *lon, const double *time, BatchValues *v) {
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
};

// The text records: header lines copied (the last names the fields), the
// position and time of each record, batches answered in input order.
void run_text(Run &r, const ValueWriter &w, Output &out) {
  Input in;
  LineReader reader(in, true);
  Batch batch;
  BatchValues values;
  std::vector<double> times;
  std::vector<std::string_view> fields;
  auto cut = [&] {
    batch.text.assign(in.data(), in.data() + reader.held());
    reader.release();
    r.sample(batch.lat.size(), batch.lat.data(), batch.lon.data(), times.data(), &values);
    OutBuf text;
    w.write(batch, values, text);
    out.put(std::string_view(text.data(), text.size()));
    batch = Batch();
    times.clear();
  };
  auto stop = [&](int status, const std::string &why) {
    cut();
    out.flush_all();
    fail(status, why);
  };
  auto where = [](size_t lineno, size_t field, const std::string &what) {
    return "standard input line " + std::to_string(lineno) + ", field " + std::to_string(field) +
           " (" + what + ")";
  };
  LineReader::Line l;
  std::string err;
  for (;;) {
    switch (reader.next(&l, &err)) {
      case LineReader::Got::End:
        return cut();
      case LineReader::Got::Error:
        return stop(1, err);
      case LineReader::Got::TooLong:
        return stop(2, "standard input line " + std::to_string(reader.lineno() + 1) +
                           ": longer than " + std::to_string(kMaxLineBytes) + " bytes");
      case LineReader::Got::Line:
        break;
    }
    const size_t lineno = reader.lineno();
    size_t len = l.len;
    if (len > 0 && l.start[len - 1] == '\r') len--;
    const std::string_view line(l.start, len);
    char sep;
    if (lineno <= r.o.header) {
      batch.add_copy(l.off, len, lineno == r.o.header && line.find(',') != line.npos ? 'h' : 0);
      if (lineno < r.o.header || r.field.name.empty()) continue;
      split_fields(line, &fields, &sep);
      for (size_t k = 0; k < fields.size() && r.field.n == 0; k++) {
        std::string_view f = fields[k];
        if (f.size() >= 2 && f.front() == '"' && f.back() == '"') f = f.substr(1, f.size() - 2);
        if (f == r.field.name) r.field.n = k + 1;
      }
      if (r.field.n == 0)
        return stop(2, "--time-field " + r.field.name + ": no field of that name in the header " +
                           "(standard input line " + std::to_string(lineno) + ")");
      if (r.field.n <= 2)
        return stop(2, "--time-field " + r.field.name + ": field " + std::to_string(r.field.n) +
                           " holds the position");
      continue;
    }
    const size_t p = line.find_first_not_of(" \t");
    if (p == line.npos || line[p] == '#') {
      batch.add_copy(l.off, len);
      continue;
    }
    split_fields(line, &fields, &sep);
    double v[2], t;
    for (int k = 0; k < 2; k++) {
      const std::string what = (k == 0) != r.o.lonlat ? "LAT" : "LON";
      std::string_view f = k < static_cast<int>(fields.size()) ? fields[k] : std::string_view();
      if (f.empty()) return stop(2, where(lineno, k + 1, what) + ": missing");
      if (!parse_number(f, &v[k]))
        return stop(2, where(lineno, k + 1, what) + ": \"" + shown(f) + "\" is not a number");
    }
    const size_t n = r.field.n;
    std::string_view f = n <= fields.size() ? fields[n - 1] : std::string_view();
    if (f.empty()) return stop(2, where(lineno, n, "time") + ": missing");
    std::string why;
    if (!r.record_time(f, &t, &why)) return stop(2, where(lineno, n, "time") + ": " + why);
    times.push_back(t);
    batch.add_record(l.off, len, sep, v[0], v[1], r.o.lonlat);
    if (batch.lat.size() >= kRecords || reader.held() >= (size_t{64} << 20)) cut();
  }
}

// Binary records of max(2, N) doubles, the time double N; out: the record,
// then one double per variable.
void run_binary(Run &r, Output &out) {
  const size_t k = std::max<size_t>(2, r.field.n), bytes = 8 * k, nv = r.vars.size();
  Input in;
  bool eof = false;
  std::vector<double> lat, lon, time;
  BatchValues v;
  while (!eof) {
    while (!eof && in.size() < bytes * kRecords) eof = !in.more();
    const size_t n = std::min(in.size() / bytes, kRecords);
    lat.resize(n), lon.resize(n), time.resize(n);
    for (size_t i = 0; i < n; i++) {
      const char *p = in.data() + bytes * i;
      const double a = get_le(p), b = get_le(p + 8);
      lat[i] = r.o.lonlat ? b : a;
      lon[i] = r.o.lonlat ? a : b;
      time[i] = r.origin + get_le(p + 8 * (r.field.n - 1)) * r.scale;
    }
    r.sample(n, lat.data(), lon.data(), time.data(), &v);
    for (size_t i = 0; i < n; i++) {
      char *p = out.room(bytes + 8 * nv);
      std::memcpy(p, in.data() + bytes * i, bytes);
      p += bytes;
      for (size_t j = 0; j < nv; j++) p = put_le(p, v.value[j * n + i]);
      out.commit(p);
    }
    in.consume(bytes * n);
  }
  if (in.size() > 0) {
    out.flush_all();
    fail(2, "standard input: " + std::to_string(in.size()) + " bytes after the last whole record " +
                "(records are " + std::to_string(k) + " 8-byte doubles)");
  }
}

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
               double radius, bool units_given, Run *r) {
  const double gap = gap_seconds(so.max_gap);
  const std::string &file = so.files[0];
  std::string units;
  for (const std::string &v : o.vars.empty() ? std::vector<std::string>{""} : o.vars) {
    auto h = std::make_unique<Handle>();
    h->g = open_handle(file, v, o, po, radius, gap);
    if (h->g == nullptr) fail_open(file);
    bw_grid_info gi;
    bw_grid_get_info(h->g, &gi);
    h->name = gi.varname;
    h->kind = kind_of(h->g, gi);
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

// The header's new columns (",name,..."): the values, then per variable its
// reports, then with status a status per column; their kinds in *kinds.
std::string column_names(const Run &r, bool status, std::vector<ValueKind> *kinds) {
  std::string names;
  const size_t nv = r.vars.size();
  for (const auto &h : r.vars) {
    names += "," + h->name;
    kinds->push_back(h->kind);
  }
  for (const auto &h : r.vars)
    for (Report rep : r.reports) {
      const std::string n = rep == Report::Distance ? "distance" : "time";
      names += "," + (nv > 1 ? n + "_" + h->name : n);
      kinds->push_back(ValueKind::Double);
    }
  if (status) {
    const std::string columns = names.substr(1) + ",";
    const bool one = kinds->size() == 1;
    for (size_t at = 0; at < columns.size();) {
      const size_t comma = columns.find(',', at);
      names += one ? std::string(",status") : ",status_" + columns.substr(at, comma - at);
      at = comma + 1;
    }
  }
  return names;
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
    Run r(o, po.reports, time_field(so.time_field, o.binary ? 1 : o.header));
    r.method = o.method == "bilinear" ? BW_BILINEAR : BW_NEAREST;
    open_vars(o, so, po, radius, value->count("--time-units") > 0, &r);
    probe.reset();
    std::vector<ValueKind> kinds;
    const std::string names = column_names(r, o.status, &kinds);
    Output out;
    if (o.binary) {
      run_binary(r, out);
    } else {
      std::unique_ptr<ValueWriter> writer = text_writer(o, std::move(kinds), names);
      run_text(r, *writer, out);
    }
    out.flush_all();
  }
  return true;
}

}  // namespace bwcli
