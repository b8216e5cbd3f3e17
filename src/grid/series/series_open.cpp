/*
 * Fills a fresh series handle from a list of files. The options are read first; then each file is
 * opened in turn, the first one setting the variable, grid, leading dimensions, time reference and
 * levels that the later ones must match. Every file adds its time steps, converted to the first
 * file's units, to one list, which is sorted, checked for repeated times and stored in the handle
 * at the end. Problems leave as a thrown Failure, with the handle partly filled and still owned by
 * the caller.
 */
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "chunk_reader.h"
#include "series_internal.h"

namespace bw {
namespace series {

namespace {

// A one-dimensional numeric coordinate variable, read as doubles.
struct Coord {
  // As stored: nc_get_var_double converts the number type but applies no scale_factor or
  // add_offset.
  std::vector<double> values;
  std::string units, positive;
};

// A missing attribute and one that is not of type NC_CHAR both give "". The caller holds the
// netCDF lock, as read_coord does.
std::string att_text(int ncid, int varid, const char *name) {
  nc_type type = NC_NAT;
  size_t len = 0;
  if (nc_inq_att(ncid, varid, name, &type, &len) != NC_NOERR || type != NC_CHAR) return "";
  std::string s(len, '\0');
  if (len > 0 && nc_get_att_text(ncid, varid, name, &s[0]) != NC_NOERR) return "";
  // Cuts at the first NUL, as the stored length may count a terminator: "Pa" stored with length 3
  // becomes two characters again.
  s.resize(strnlen(s.c_str(), s.size()));
  return s;
}

// Reads the coordinate variable of dimension dim of length n in path.
// Returns "" or the reason it cannot.
std::string read_coord(const std::string &path, const std::string &dim, size_t n, Coord *out) {
  // The netCDF library is not thread-safe, so the lock spans the open, the reads and the close. It
  // is not recursive: a caller already holding it would deadlock.
  std::lock_guard<std::mutex> lock(bw::nc_mutex());
  int ncid = -1;
  int st = nc_open(path.c_str(), NC_NOWRITE, &ncid);
  if (st != NC_NOERR) return nc_strerror(st);
  std::string why;
  int varid = -1, ndims = 0;
  nc_type type = NC_NAT;
  // The order matters: the variable's id must be found before its type and rank can be asked for.
  // Types above NC_UINT64 are strings and user-defined types, which do not convert to double.
  if (nc_inq_varid(ncid, dim.c_str(), &varid) != NC_NOERR ||
      nc_inq_var(ncid, varid, nullptr, &type, &ndims, nullptr, nullptr) != NC_NOERR || ndims != 1 ||
      type == NC_CHAR || type > NC_UINT64) {
    why = "no one-dimensional numeric coordinate variable " + dim;
  } else {
    out->values.assign(n, 0.0);
    // Reads the whole variable, so n must be the full length of the dimension; a length of 0
    // leaves the values empty.
    st = n > 0 ? nc_get_var_double(ncid, varid, out->values.data()) : NC_NOERR;
    if (st != NC_NOERR) why = std::string("coordinate ") + dim + ": " + nc_strerror(st);
    out->units = att_text(ncid, varid, "units");
    out->positive = att_text(ncid, varid, "positive");
  }
  nc_close(ncid);
  return why;
}

// Closes the grid when a check throws. record_direct sets g to null when it takes the grid over,
// so it is not closed twice.
struct Handle {
  bw_grid *g = nullptr;
  ~Handle() { bw_grid_close(g); }
};

// The first file's view, against which the others are checked.
struct Shape {
  std::string varname;
  bw_grid_axis lat{}, lon{};
  std::vector<std::string> lead;
  // The entry at time_dim is the first file's own step count, which the others need not share.
  std::vector<size_t> lead_len;
  int time_dim = -1;
};

// Compares the counts, the flags and the two ends, within a thousandth of a step. An axis of 181
// nodes from 90 by -1 and one from -90 by 1 both span -90 to 90 and agree.
bool same_axis(const bw_grid_axis &a, const bw_grid_axis &b) {
  if (a.n != b.n || a.periodic != b.periodic || a.repeated != b.repeated || a.nodes != b.nodes)
    return false;
  // In ascending terms, so that either storage order agrees.
  const double last_a = a.first + a.step * static_cast<double>(a.n - 1);
  const double last_b = b.first + b.step * static_cast<double>(b.n - 1);
  const double tol = 1e-3 * std::fabs(a.step);
  // A NaN end makes the comparison false, so such an axis counts as different.
  return std::fabs(std::min(a.first, last_a) - std::min(b.first, last_b)) <= tol &&
         std::fabs(std::max(a.first, last_a) - std::max(b.first, last_b)) <= tol;
}

std::string since_date(const std::string &units) {
  std::string low = units;
  // Lowered only for the search; the length stays the same, so the position found also fits the
  // original text. In "hours since 2000-01-01" it is 5, and 5 + 7 is where the date starts.
  for (char &c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = low.find(" since ");
  return at == std::string::npos ? "" : units.substr(at + 7);
}

// The type a value of the variable has for its reader: the stored type, or
// that of scale_factor (else add_offset) when CF decoding unpacks it (a
// double when neither can be read).
int reader_type(bw_grid *g, const bw_grid_info &info) {
  if (!info.packed || info.raw) return info.nc_type;
  size_t n = 0;
  const bw_grid_attribute *atts = nullptr;
  if (bw_grid_get_attributes(g, &n, &atts) != 0) return NC_DOUBLE;
  // The names are the outer loop so that scale_factor wins whatever order the attributes are
  // stored in. Shorts with a float scale_factor read as floats.
  for (const char *name : {"scale_factor", "add_offset"})
    for (size_t k = 0; k < n; k++)
      if (std::strcmp(atts[k].name, name) == 0) return atts[k].nc_type;
  return NC_DOUBLE;
}

struct Step {
  double t;
  size_t file, index;
};

// One file: opened through the sampling path, checked against the first
// file's shape (or giving it), its steps appended in reference units.
void read_file(bw_series *s, size_t f, const bw_grid_options &gopt, Shape *shape,
               std::vector<Step> *steps) {
  const std::string &path = s->paths[f];
  Handle h;
  const int code = bw_grid_open(path.c_str(), &gopt, &h.g);
  // No handle came back to ask, so the message is fetched with a null one.
  if (code != 0) fail(code, bw_grid_last_error(nullptr));
  bw_grid_info info;
  bw_grid_get_info(h.g, &info);
  std::vector<std::string> lead(info.lead_dim, info.lead_dim + info.n_lead);
  std::vector<size_t> len(info.lead_len, info.lead_len + info.n_lead);
  // A single file may lack a time axis; it then makes a series of one untimed step.
  if (info.time_dim < 0 && s->paths.size() > 1)
    fail(BW_ETIME, path + ": variable " + info.varname +
                       " has no time axis, so the file has no place in a series");
  if (f == 0) {
    s->value_type = reader_type(h.g, info);
    shape->varname = info.varname;
    shape->lat = info.lat;
    shape->lon = info.lon;
    shape->lead = lead;
    shape->lead_len = len;
    shape->time_dim = info.time_dim;
  } else {
    if (!same_axis(info.lat, shape->lat) || !same_axis(info.lon, shape->lon))
      fail(BW_EGEOMETRY, path + ": variable " + shape->varname +
                             ": its latitude/longitude axes differ from those of " + s->paths[0]);
    // Only the time length may vary, as between months of 30 and 31 days. Equal names also mean
    // equally many lengths, which keeps the index into lead_len in range.
    bool same = lead == shape->lead && info.time_dim == shape->time_dim;
    for (size_t k = 0; same && k < len.size(); k++)
      if (static_cast<int>(k) != info.time_dim && len[k] != shape->lead_len[k]) same = false;
    if (!same)
      fail(BW_EINDEX, path + ": variable " + shape->varname +
                          ": its leading dimensions differ from those of " + s->paths[0]);
  }
  // Files that cannot be read directly have a null entry, so the search goes back to the nearest
  // one that has axes to share.
  const bw::series::FileDirect *before = nullptr;
  for (size_t k = f; k > 0 && before == nullptr; k--) before = s->direct[k - 1].get();
  // Pushed for every file, null or not, because open_direct looks entries up by file number.
  s->direct.push_back(record_direct(h.g, before));
  if (info.time_dim < 0) {
    // Reached only with a single path, so file 0 is the right one.
    steps->push_back(Step{0, 0, 0});
    return;
  }
  const std::string tdim = lead[static_cast<size_t>(info.time_dim)];
  const size_t nt = len[static_cast<size_t>(info.time_dim)];
  bw::sample::TimeConv conv;
  std::string why;
  int tc = bw::sample::time_parse(info.time_units, info.calendar, &conv, &why);
  // Released before the first fail below, which would otherwise leave without doing so; only kind
  // and unit_seconds are read from it afterwards.
  bw::sample::time_release(&conv);
  if (tc != 0) fail(tc, path + ": time axis " + tdim + ": " + why);
  if (f == 0) {
    // Parsed again straight into the handle, whose destructor releases it, even if this open fails
    // later.
    tc = bw::sample::time_parse(info.time_units, info.calendar, &s->ref, &why);
    if (tc != 0) fail(tc, path + ": time axis " + tdim + ": " + why);
    s->has_time = true;
    // Compared by kind and not by text, so two names that time_parse gives the same kind are
    // accepted.
    s->time_dim = tdim;
  } else if (conv.kind != s->ref.kind) {
    fail(BW_ECALENDAR, path + ": time axis " + tdim + ": calendar \"" + info.calendar +
                           "\" differs from \"" + s->ref.calendar + "\" of " + s->paths[0]);
  }
  std::vector<double> t;
  // The value of a single step is already known, which saves opening the file a second time.
  if (nt == 1) {
    t.push_back(info.time_first);
  } else {
    Coord c;
    why = read_coord(path, tdim, nt, &c);
    if (!why.empty()) fail(BW_ENETCDF, path + ": time axis " + tdim + ": " + why);
    t = c.values;
  }
  // Into reference units: the file's origin in reference units plus its
  // numbers, rescaled when the unit differs; an identical unit text leaves
  // the numbers as they are.
  double offset = 0;
  // With a reference of "days since 2000-01-01", a file in "hours since 2000-01-02" gets offset 1,
  // and its value 12 becomes 12 * 3600 / 86400 + 1 = 1.5 days.
  if (info.time_units != s->ref.units) {
    tc = bw::sample::time_value(s->ref, since_date(info.time_units), &offset, &why);
    if (tc != 0) fail(BW_ETIME, path + ": time axis " + tdim + ": origin: " + why);
  }
  // Multiplying and dividing by the same unit could still round, so equal units skip it.
  const bool same_unit = conv.unit_seconds == s->ref.unit_seconds;
  for (size_t k = 0; k < t.size(); k++) {
    // A NaN here would also break the ordering that finish_steps sorts by.
    if (!std::isfinite(t[k]))
      fail(BW_ETIME,
           path + ": time axis " + tdim + ": step " + std::to_string(k) + " is not a number");
    const double v =
        same_unit ? t[k] + offset : t[k] * conv.unit_seconds / s->ref.unit_seconds + offset;
    steps->push_back(Step{v, f, k});
  }
}

void read_level(bw_series *s, size_t f, const Shape &shape) {
  const auto it = std::find(shape.lead.begin(), shape.lead.end(), s->level_dim);
  if (it == shape.lead.end() || static_cast<int>(it - shape.lead.begin()) == shape.time_dim)
    fail(BW_EINDEX, s->paths[f] + ": variable " + shape.varname + ": level dimension " +
                        s->level_dim + " is not one of its leading dimensions other than time");
  // The first file's length serves for every file, since read_file has already refused one whose
  // length differs.
  const size_t n = shape.lead_len[static_cast<size_t>(it - shape.lead.begin())];
  Coord c;
  const std::string why = read_coord(s->paths[f], s->level_dim, n, &c);
  if (!why.empty()) fail(BW_EINDEX, s->paths[f] + ": level dimension " + s->level_dim + ": " + why);
  if (f == 0) {
    s->levels = c.values;
    s->level_units = c.units;
    s->level_positive = c.positive;
    return;
  }
  // Compared in stored order, because one zorder, built from the first file, picks the stored
  // level in all of them.
  for (size_t k = 0; k < n; k++) {
    const double a = c.values[k], b = s->levels[k];
    // The tolerance is relative: 1000 and 1000.0005 agree, 1000 and 1000.01 do not, and 0 matches
    // only 0. Written as a negation so that NaN is refused.
    if (!(std::fabs(a - b) <= 1e-6 * std::max(std::fabs(a), std::fabs(b))))
      fail(BW_EINDEX, s->paths[f] + ": level dimension " + s->level_dim +
                          ": its levels differ from those of " + s->paths[0]);
  }
}

// Builds the ascending view that sampling searches. Levels stored as 1000, 500, 850 give zs 500,
// 850, 1000 and zorder 1, 2, 0, so position p in zs is stored level zorder[p].
void finish_levels(bw_series *s) {
  const size_t n = s->levels.size();
  s->zorder.resize(n);
  for (size_t k = 0; k < n; k++) {
    if (!std::isfinite(s->levels[k]))
      fail(BW_EINDEX, s->paths[0] + ": level dimension " + s->level_dim + ": level " +
                          std::to_string(k) + " is not a number");
    s->zorder[k] = k;
  }
  // Sorting needs the check above done for every level: a NaN has no place in this order.
  std::sort(s->zorder.begin(), s->zorder.end(),
            [&](size_t a, size_t b) { return s->levels[a] < s->levels[b]; });
  s->zs.resize(n);
  for (size_t p = 0; p < n; p++) s->zs[p] = s->levels[s->zorder[p]];
  // Equal values are neighbours once sorted. Sampling divides by the distance between neighbours,
  // so it must not be 0.
  for (size_t p = 1; p < n; p++)
    if (s->zs[p] == s->zs[p - 1])
      fail(BW_EINDEX,
           s->paths[0] + ": level dimension " + s->level_dim + ": two levels have the same value");
  // Fails once here rather than giving every record an outside status. The nearest method takes
  // the end level instead, so it has no such limit.
  if (s->level_fixed && s->level_method == BW_LEVEL_LINEAR &&
      !(s->level_value >= s->zs.front() && s->level_value <= s->zs.back()))
    fail(BW_EINDEX, s->paths[0] + ": level " + s->level_dim + "=" + std::to_string(s->level_value) +
                        " lies outside its levels");
}

void finish_steps(bw_series *s, std::vector<Step> *steps) {
  // Files may be given in any order of time. Being stable, the sort keeps equal times in the order
  // given, so the message below names the earlier path first.
  std::stable_sort(steps->begin(), steps->end(),
                   [](const Step &a, const Step &b) { return a.t < b.t; });
  // One millisecond in reference units: steps no further apart than this count as the same time.
  const double second = s->has_time ? 1e-3 / s->ref.unit_seconds : 0;
  for (size_t k = 1; k < steps->size(); k++) {
    const Step &a = (*steps)[k - 1], &b = (*steps)[k];
    if (b.t - a.t <= second) {
      const std::string when = bw::sample::time_iso(s->ref, a.t);
      if (a.file == b.file)
        fail(BW_ETIME, s->paths[a.file] + ": time axis " + s->time_dim + ": the time " + when +
                           " is there twice");
      fail(BW_ETIME, s->paths[a.file] + " and " + s->paths[b.file] + ": both hold the time " +
                         when + " of time axis " + s->time_dim);
    }
  }
  // Split into parallel arrays. If file 0 holds times 10 and 11 and file 1 holds 0 and 1,
  // step_time is 0, 1, 10, 11, step_file is 1, 1, 0, 0 and step_index is 0, 1, 0, 1.
  for (const Step &st : *steps) {
    s->step_time.push_back(st.t);
    s->step_file.push_back(st.file);
    s->step_index.push_back(st.index);
  }
  if (s->has_time) {
    s->first_iso = bw::sample::time_iso(s->ref, s->step_time.front());
    s->last_iso = bw::sample::time_iso(s->ref, s->step_time.back());
  }
}

void parse_options(bw_series *s, const bw_series_options *opt) {
  if (opt == nullptr) return;
  if (opt->index != nullptr)
    for (const char *const *p = opt->index; *p != nullptr; p++) s->index.push_back(*p);
  s->raw = opt->raw;
  // A 0 for budget or max_open keeps the default already in the handle.
  if (opt->budget != 0) s->budget = opt->budget;
  if (opt->max_open != 0) s->max_open = opt->max_open;
  if (opt->time_method != BW_TIME_LINEAR && opt->time_method != BW_TIME_NEAREST)
    fail(BW_EARG, "unknown time method " + std::to_string(opt->time_method));
  s->time_method = opt->time_method;
  if (!(opt->max_gap >= 0) || std::isinf(opt->max_gap))
    fail(BW_EARG, "the maximum gap must be a finite number, 0 or more");
  s->max_gap = opt->max_gap;
  if (opt->level_method != BW_LEVEL_LINEAR && opt->level_method != BW_LEVEL_NEAREST)
    fail(BW_EARG, "unknown level method " + std::to_string(opt->level_method));
  s->level_method = opt->level_method;
  if (opt->level == nullptr) return;
  const std::string lv = opt->level;
  const size_t eq = lv.find('=');
  // Without "=", eq is npos and the whole text is the name: "lev" asks for a level per record,
  // "lev=850" fixes it at 850.
  s->level_dim = lv.substr(0, eq);
  if (s->level_dim.empty()) fail(BW_EARG, "level \"" + lv + "\": no dimension named");
  s->has_level = true;
  if (eq == std::string::npos) return;
  const std::string num = lv.substr(eq + 1);
  char *end = nullptr;
  const double v = std::strtod(num.c_str(), &end);
  // The end check refuses trailing text such as "850hPa"; isfinite refuses "inf" and "nan", which
  // strtod accepts.
  if (num.empty() || *end != '\0' || !std::isfinite(v))
    fail(BW_EARG, "level \"" + lv + "\": the value is not a finite number");
  s->level_fixed = true;
  s->level_value = v;
}

// The caller's fixings must leave the time axis and the level to the series.
void check_index(const bw_series &s) {
  for (const std::string &x : s.index) {
    // An entry without "=" is compared whole.
    const std::string dim = x.substr(0, x.find('='));
    if (s.has_time && dim == s.time_dim)
      fail(BW_ETIME, s.paths[0] + ": the time axis " + dim +
                         " is given per record and cannot be fixed by an index");
    if (s.has_level && dim == s.level_dim)
      fail(BW_EINDEX, s.paths[0] + ": the level dimension " + dim +
                          " is given by value and cannot be fixed by an index");
  }
}

}  // namespace

void open_series(bw_series *s, const char *const *paths, size_t npaths,
                 const bw_series_options *opt) {
  for (size_t f = 0; f < npaths; f++) {
    if (paths[f] == nullptr) fail(BW_EARG, "path " + std::to_string(f) + " is NULL");
    s->paths.push_back(paths[f]);
  }
  // A separate loop, since growing the vector may move its strings and leave earlier pointers
  // dangling. For the same reason paths must not change from here on.
  for (const std::string &p : s->paths) s->path_ptrs.push_back(p.c_str());
  // Set before parse_options, which replaces it only when the caller gives a budget.
  s->budget = BW_GRID_SAMPLE_BYTES;
  parse_options(s, opt);
  // The budget covers the whole series and is shared among the handles that may be open at once,
  // with a floor of 4096 bytes each: 1 MiB over 512 handles would be 2048, so each gets 4096.
  s->budget = std::max<size_t>(s->budget / s->max_open, 4096);
  std::vector<const char *> index;
  for (const std::string &x : s->index) index.push_back(x.c_str());
  index.push_back(nullptr);
  bw_grid_options gopt{};
  gopt.varnames = opt != nullptr ? opt->varnames : nullptr;
  gopt.index = index.data();
  gopt.raw = s->raw;
  gopt.budget = s->budget;
  Shape shape;
  std::vector<Step> steps;
  // Declared outside the loop because gopt points to it for every file after the first.
  const char *name[2] = {nullptr, nullptr};
  for (size_t f = 0; f < npaths; f++) {
    read_file(s, f, gopt, &shape, &steps);
    if (f == 0) {
      // The first file settles the variable, and the later ones are opened by that name alone. The
      // index check waits until here because the time dimension's name comes from this file.
      s->varname = shape.varname;
      name[0] = s->varname.c_str();
      gopt.varnames = name;
      check_index(*s);
    }
    // Comes after read_file, which fills shape and has checked this file's dimensions against it.
    if (s->has_level) read_level(s, f, shape);
  }
  if (s->has_level) finish_levels(s);
  finish_steps(s, &steps);
}

}  // namespace series
}  // namespace bw
