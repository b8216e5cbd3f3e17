/*
 * Turns option text into grid reads: it declares and checks command-line options, opens grid
 * files, and takes samples or regions from them. Two routes lead to a file: open_grid hands out a
 * gridinfo_t that close_grid must release, while a Sampler holds a bw_grid handle for its whole
 * life and passes requests on to it. Bad option text fails with code 2, trouble with a file or a
 * read with code 1. A Sampler built on another one has no handle; it returns the distances or
 * times its source stored during the last sample call, so the source must be sampled first, with
 * the same points.
 */
#include "grid_common.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "grid_sample.h"

namespace bwcli {

// Each --var takes exactly one value, so a positional argument after it is not swallowed as
// another name, and TakeAll keeps the values of repeated uses instead of refusing them.
void add_var_option(CLI::App *sub, std::vector<std::string> &vars) {
  sub->add_option("--var", vars,
                  "data variable (repeatable: one name per use; NAME1,NAME2 gives candidates, "
                  "first found wins; default: the file's grid variable)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
}

void add_index_option(CLI::App *sub, std::vector<std::string> &index, const std::string &help) {
  sub->add_option("--index", index, help)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
}

// Checks the form of the options without needing the file, so whether a dimension or a time exists
// in it is not decided here.
void check_sample_options(const std::vector<std::string> &index, const std::string &time,
                          bool time_given) {
  for (const std::string &i : index) {
    // Only the first '=' splits: "time=4" gives the dimension "time" and the count "4". "=4" and
    // "time" are refused at once.
    const size_t eq = i.find('=');
    if (eq == 0 || eq == std::string::npos) fail(2, "--index: \"" + i + "\" is not DIM=I");
    count_or_fail("--index " + i.substr(0, eq), std::string_view(i).substr(eq + 1), SIZE_MAX);
  }
  // The flag tells an absent --time, which is fine, from one given as an empty string, which is an
  // error.
  if (!time_given) return;
  if (time.empty()) fail(2, "--time: empty");
  double t = 0;
  if (parse_number(time, &t)) {
    if (!std::isfinite(t)) fail(2, "--time: \"" + time + "\" is not a finite number");
    return;
  }
  // A loose test of form, reached only when the text is not a number: a leading digit, a '-' or
  // ':' after it, and no characters but those of a date-time. "2020-01-31T06:00Z" passes, and so
  // does "2020-99-99", since no field's range is checked here; "12-May" fails on its letters.
  const bool dated = time[0] >= '0' && time[0] <= '9' &&
                     time.find_first_of("-:", 1) != std::string::npos &&
                     time.find_first_not_of("0123456789-:.TZtz+") == std::string::npos;
  if (!dated)
    fail(2, "--time: \"" + time.substr(0, 40) +
                "\" is neither a decimal number nor an ISO 8601 date-time");
}

// Flattens repeated and comma-joined names into one list in the order given: "a,b" and "c" become
// a, b, c. Empty pieces are kept, so "a," gives "a" and an empty name.
std::vector<std::string> classic_names(const std::vector<std::string> &vars) {
  std::vector<std::string> names;
  for (const std::string &v : vars) {
    size_t at = 0;
    for (;;) {
      size_t comma = v.find(',', at);
      names.push_back(v.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  return names;
}

// Names given by the user are returned without opening the file. Otherwise the file is opened just
// for this listing and closed again, and its two-dimensional variables become the candidates in
// the order of their ids.
std::vector<std::string> grid_candidates(const std::string &path,
                                         const std::vector<std::string> &given) {
  if (!given.empty()) return given;
  int ncid = open_or_fail(path);
  int nvars = 0;
  nc_inq_nvars(ncid, &nvars);
  std::vector<std::string> names;
  for (int v = 0; v < nvars; v++) {
    int nd = 0;
    char name[NC_MAX_NAME + 1];
    if (nc_inq_varndims(ncid, v, &nd) == NC_NOERR && nd == 2 &&
        nc_inq_varname(ncid, v, name) == NC_NOERR)
      names.push_back(name);
  }
  nc_close(ncid);
  if (names.empty()) fail(1, path + ": no two-dimensional variable; name one with --var");
  return names;
}

// The caller owns the result, both the allocation and the open file in it, and gives it back
// through close_grid.
gridinfo_t *open_grid(const std::string &path, const std::vector<std::string> &vars) {
  require_readable(path);
  std::vector<std::string> names = grid_candidates(path, classic_names(vars));
  std::vector<const char *> list;
  // The list borrows the characters of names, which must stay unchanged until init_gridinfo has
  // returned; a null pointer ends it.
  for (const std::string &n : names) list.push_back(n.c_str());
  list.push_back(nullptr);
  gridinfo_t *grid = allocate_gridinfo();
  begin_reading_note(path);
  int st = init_gridinfo(path.c_str(), list.data(), grid);
  if (st != 0) {
    // The description is freed before the run ends: nothing is left lost.
    std::string why;
    // Status 1 is kept for a variable or grid that does not fit and is explained further below;
    // other values are read as netCDF error codes when open_failure_cause finds nothing better.
    if (st != 1) {
      why = open_failure_cause(path);
      std::free(grid);
      fail(1, path + ": " + (why.empty() ? std::string(nc_strerror(st)) : why));
    }
    int ndims = -1;
    char name[NC_MAX_NAME + 1] = "";
    // The name and dimension count are fetched before the free, because the ids needed to ask for
    // them live in grid.
    if (grid->varid >= 0) {
      nc_inq_varndims(grid->ncid, grid->varid, &ndims);
      nc_inq_varname(grid->ncid, grid->varid, name);
    }
    std::free(grid);
    if (ndims != 2) fail(1, path + ": variable " + name + " is not two-dimensional");
    // The library's message about the coordinates has no line end of its own.
    std::fputc('\n', stderr);
    fail(1, path + ": not a regular latitude/longitude grid");
  }
  // The note is begun again now that the chosen variable is known; before the open only the path
  // was.
  begin_reading_note(path, grid_variable_name(grid));
  return grid;
}

std::string grid_variable_name(const gridinfo_t *grid) {
  char name[NC_MAX_NAME + 1] = "";
  nc_inq_varname(grid->ncid, grid->varid, name);
  return name;
}

void close_grid(gridinfo_t *grid) {
  end_reading_note();
  nc_close(grid->ncid);
  std::free(grid);
}

ValueKind kind_of_type(int nc_type) {
  switch (nc_type) {
    case NC_FLOAT:
      return ValueKind::Float;
    case NC_DOUBLE:
      return ValueKind::Double;
    default:
      return ValueKind::Integer;
  }
}

// Finds the kind in which values should be shown. Packed data that is being unpacked takes the
// type of scale_factor, or of add_offset if there is no scale_factor, or double if neither is
// found: shorts with a float scale_factor count as Float. Raw or unpacked data keeps its stored
// type.
ValueKind value_kind(bw_grid *g) {
  bw_grid_info info;
  bw_grid_get_info(g, &info);
  int t = info.nc_type;
  if (info.packed && !info.raw) {
    t = NC_DOUBLE;
    size_t n = 0;
    const bw_grid_attribute *atts = nullptr;
    if (bw_grid_get_attributes(g, &n, &atts) == 0) {
      for (const char *name : {"scale_factor", "add_offset"}) {
        const bw_grid_attribute *a = std::find_if(atts, atts + n, [&](const bw_grid_attribute &x) {
          return std::strcmp(x.name, name) == 0;
        });
        if (a != atts + n) {
          t = a->nc_type;
          break;
        }
      }
    }
  }
  return kind_of_type(t);
}

// An empty list needs its own case, as classic_names would turn it into one empty name.
std::vector<std::string> split_names(const std::string &list) {
  return list.empty() ? std::vector<std::string>{} : classic_names({list});
}

// Builds null-terminated pointer arrays for the C interface. The names are owned here, but the
// index pointers refer to the caller's strings, so that vector must outlive this object.
CNames::CNames(std::vector<std::string> names, const std::vector<std::string> &index)
    : names_(std::move(names)) {
  for (const std::string &n : names_) vars_.push_back(n.c_str());
  vars_.push_back(nullptr);
  for (const std::string &i : index) index_.push_back(i.c_str());
  index_.push_back(nullptr);
}

// A cause found by open_failure_cause replaces the library's message and is given the path; the
// library's own message is passed on as it stands.
void fail_open(const std::string &path) {
  const std::string last = bw_grid_last_error(nullptr);
  const std::string why = open_failure_cause(path);
  fail(1, why.empty() ? last : path + ": " + why);
}

void add_position_options(CLI::App *sub, std::string &lat, std::string &lon) {
  sub->add_option("--lat", lat,
                  "2-D latitude variable of a curvilinear grid or swath (a path such as "
                  "navigation_data/latitude; default: found)");
  sub->add_option("--lon", lon, "2-D longitude variable (default: found)");
}

// Returns metres: "2.5km" loses its suffix and gives 2500, "300m" and "300" both give 300. The km
// test comes first, since its text also ends in 'm'. A bare "km" is too short for that test, loses
// only its 'm', and fails as the number "k".
double parse_length(const std::string &option, const std::string &text) {
  std::string_view t(text);
  double scale = 1;
  if (t.size() > 2 && t.substr(t.size() - 2) == "km") {
    scale = 1000;
    t.remove_suffix(2);
  } else if (t.size() > 1 && t.back() == 'm') {
    t.remove_suffix(1);
  }
  double v = 0;
  // The scaled value is tested too, because a finite number of kilometres such as 1e308 overflows
  // once multiplied by 1000.
  if (!parse_number(t, &v) || !std::isfinite(v) || !(v > 0) || !std::isfinite(v * scale))
    fail(2, option + ": \"" + text.substr(0, 40) +
                "\" is not a length (a positive number of metres, or with m or km)");
  return v * scale;
}

// Serves two roles: a Sampler with a file sets g, and a report column leaves g null and sets
// source and what.
struct Sampler::Impl {
  bw_grid *g = nullptr;
  // Reports: kept by a source for its report columns, read by them.
  bool report = false;
  // Results of the latest sample call, one entry per point, filled only while report is set.
  std::vector<double> distance, time;
  std::vector<unsigned char> status;
  // Borrowed, not owned: the source must outlive its report columns.
  Sampler *source = nullptr;
  Report what = Report::Distance;
};

// Empty strings in the options become null pointers, which stand for "not given" in the C
// interface. The option structs only point into names and opt, both alive until the constructor
// ends.
Sampler::Sampler(const std::string &path, const SampleOptions &opt)
    : path_(path), impl_(std::make_unique<Impl>()) {
  const CNames names(opt.candidates, opt.index);
  bw_grid_options o{};
  o.varnames = names.varnames();
  o.index = names.index();
  o.time = opt.time.empty() ? nullptr : opt.time.c_str();
  o.raw = opt.raw ? 1 : 0;
  o.budget = opt.budget;
  bw_grid_swath_options sw{};
  sw.lat = opt.lat.empty() ? nullptr : opt.lat.c_str();
  sw.lon = opt.lon.empty() ? nullptr : opt.lon.c_str();
  sw.radius = opt.radius;
  if (bw_grid_open2(path.c_str(), &o, &sw, &impl_->g) != 0) fail_open(path);
  bw_grid_info info;
  bw_grid_get_info(impl_->g, &info);
  name_ = info.varname;
  kind_ = value_kind(impl_->g);
}

// Building a column switches its source to report mode for good, so it must be done before the
// source is sampled for it. From then on the source also answers 0 from exact and false from
// sample_held.
Sampler::Sampler(Sampler *source, Report what)
    : path_(source->path_),
      name_(what == Report::Distance ? "distance" : "time"),
      kind_(ValueKind::Double),
      impl_(std::make_unique<Impl>()) {
  impl_->source = source;
  impl_->what = what;
  source->impl_->report = true;
}

Sampler::~Sampler() { bw_grid_close(impl_->g); }

// A report column has no grid of its own, so the question goes to its source.
bool Sampler::swath() const {
  const Sampler *s = impl_->source != nullptr ? impl_->source : this;
  bw_grid_swath_info info;
  return bw_grid_get_swath_info(s->impl_->g, &info) == 0 && info.kind == BW_GRID_SWATH;
}

bw_grid_info Sampler::info() const {
  const Sampler *s = impl_->source != nullptr ? impl_->source : this;
  bw_grid_info info;
  bw_grid_get_info(s->impl_->g, &info);
  return info;
}

void Sampler::set_budget(size_t bytes) {
  if (impl_->g != nullptr && bw_grid_set_budget(impl_->g, bytes) != 0)
    fail(1, bw_grid_last_error(impl_->g));
}

// Returns 0 when integers cannot be had exactly, 2 for unsigned 64-bit data, whose upper half does
// not fit a signed long long, and 1 for other exact integers. Report mode gives 0 because that
// path of sample never writes ivalue.
int Sampler::exact() const {
  if (impl_->source != nullptr || impl_->report || bw_grid_exact_integers(impl_->g) != 1) return 0;
  return info().nc_type == NC_UINT64 ? 2 : 1;
}

// False means no answer was given and the caller has to use sample. Report columns and their
// sources are refused, since this path does not fill the stored distances, times and statuses.
bool Sampler::sample_held(Method m, size_t n, const double *lat, const double *lon, double *value,
                          unsigned char *status, long long *ivalue) const {
  const Impl &im = *impl_;
  if (im.source != nullptr || im.report) return false;
  return bw_grid_sample_held(im.g, m == Method::Bilinear ? BW_BILINEAR : BW_NEAREST, n, lat, lon,
                             value, ivalue, status) == 0;
}

void Sampler::sample(Method m, size_t n, const double *lat, const double *lon, double *value,
                     unsigned char *status, long long *ivalue) {
  if (n == 0) return;
  Impl &im = *impl_;
  // A report column ignores lat, lon and the method and copies the first n stored results. Its
  // source must already have been sampled with at least n points, or the copy would run past the
  // end of the vectors.
  if (im.source != nullptr) {
    const Impl &src = *im.source->impl_;
    const std::vector<double> &from = im.what == Report::Distance ? src.distance : src.time;
    std::copy(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n), value);
    if (status != nullptr)
      std::copy(src.status.begin(), src.status.begin() + static_cast<std::ptrdiff_t>(n), status);
    return;
  }
  int method = m == Method::Bilinear ? BW_BILINEAR : BW_NEAREST;
  // The status goes into the stored vector first, even when the caller passed no status array,
  // because the report columns read it from there later.
  if (im.report) {
    im.distance.resize(n);
    im.time.resize(n);
    im.status.resize(n);
    if (bw_grid_sample_report(im.g, method, n, lat, lon, nullptr, value, im.status.data(),
                              im.distance.data(), im.time.data()) != 0)
      fail_now(1, bw_grid_last_error(im.g));
    if (status != nullptr) std::copy(im.status.begin(), im.status.end(), status);
    return;
  }
  const int rc = ivalue != nullptr
                     ? bw_grid_sample_int64(im.g, method, n, lat, lon, value, ivalue, status)
                     : bw_grid_sample(im.g, method, n, lat, lon, value, status);
  // Records are answered on worker threads: a failed read ends the process
  // at once rather than run the exit handlers under the other threads.
  if (rc != 0) fail_now(1, bw_grid_last_error(im.g));
}

// The library's arrays are copied into out before bw_points_free releases them, so out stays valid
// on its own. It needs a Sampler that opened a file, not a report column.
void Sampler::region_points(double west, double east, double south, double north,
                            RegionPoints *out) {
  bw_points p{};
  if (bw_grid_region_points(impl_->g, west, east, south, north, &p) != 0)
    fail(1, bw_grid_last_error(impl_->g));
  out->lat.assign(p.lat, p.lat + p.n);
  out->lon.assign(p.lon, p.lon + p.n);
  out->values.assign(p.data, p.data + p.n);
  bw_points_free(&p);
}

void Sampler::region(double west, double east, double south, double north, RegionBlock *out) {
  bw_region r{};
  if (bw_grid_region(impl_->g, west, east, south, north, &r) != 0)
    fail(1, bw_grid_last_error(impl_->g));
  out->rows = r.nlat;
  out->cols = r.nlon;
  out->south = r.south;
  out->north = r.north;
  out->west = r.west;
  out->east = r.east;
  out->lat.assign(r.lat, r.lat + r.nlat);
  out->lon.assign(r.lon, r.lon + r.nlon);
  // One value for each pair of row and column: 3 latitudes and 4 longitudes give 12 values. The
  // copy has to come before the free below.
  out->values.assign(r.data, r.data + r.nlat * r.nlon);
  bw_region_free(&r);
}

}  // namespace bwcli
