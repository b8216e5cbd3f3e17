#include "grid_common.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace bwcli {

void add_var_option(CLI::App *sub, std::vector<std::string> &vars) {
  sub->add_option("--var", vars,
                  "data variable (repeatable: one name per use; NAME1,NAME2 gives candidates, "
                  "first found wins; default: the file's grid variable)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
}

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

gridinfo_t *open_grid(const std::string &path, const std::vector<std::string> &vars) {
  require_readable(path);
  std::vector<std::string> names = grid_candidates(path, classic_names(vars));
  std::vector<const char *> list;
  for (const std::string &n : names) list.push_back(n.c_str());
  list.push_back(nullptr);
  gridinfo_t *grid = allocate_gridinfo();
  int st = init_gridinfo(path.c_str(), list.data(), grid);
  if (st != 0) {
    if (st != 1) fail(1, path + ": " + nc_strerror(st));
    int ndims = -1;
    char name[NC_MAX_NAME + 1] = "";
    if (grid->varid >= 0) {
      nc_inq_varndims(grid->ncid, grid->varid, &ndims);
      nc_inq_varname(grid->ncid, grid->varid, name);
    }
    if (ndims != 2) fail(1, path + ": variable " + name + " is not two-dimensional");
    // The library's message about the coordinates has no line end of its own.
    std::fputc('\n', stderr);
    fail(1, path + ": not a regular latitude/longitude grid");
  }
  return grid;
}

void close_grid(gridinfo_t *grid) {
  nc_close(grid->ncid);
  std::free(grid);
}

namespace {

// The type a value of the variable has for its reader: the stored type, or
// the type of scale_factor/add_offset when those unpack it.
ValueKind value_kind(int ncid, int varid, bool raw) {
  nc_type t = NC_DOUBLE;
  nc_inq_vartype(ncid, varid, &t);
  if (!raw) {
    for (const char *att : {"scale_factor", "add_offset"}) {
      nc_type at;
      if (nc_inq_atttype(ncid, varid, att, &at) == NC_NOERR) t = at;
    }
  }
  switch (t) {
    case NC_FLOAT:
      return ValueKind::Float;
    case NC_DOUBLE:
      return ValueKind::Double;
    default:
      return ValueKind::Integer;
  }
}

}  // namespace

// Until the modern sampler is in the library, positions go through the
// classic batch look-ups.
struct Sampler::Impl {
  gridinfo_t *grid = nullptr;
};

Sampler::Sampler(const std::string &path, const SampleOptions &opt)
    : path_(path), impl_(std::make_unique<Impl>()) {
  if (!opt.index.empty() || !opt.time.empty())
    fail(2, "--index and --time are not available in this build");
  std::vector<std::string> vars;
  if (!opt.candidates.empty()) vars.push_back(opt.candidates);
  impl_->grid = open_grid(path, vars);
  name_ = impl_->grid->varname;
  kind_ = value_kind(impl_->grid->ncid, impl_->grid->varid, opt.raw);
}

Sampler::~Sampler() {
  if (impl_->grid) close_grid(impl_->grid);
}

void Sampler::sample(Method m, size_t n, const double *lat, const double *lon, double *value,
                     unsigned char *status) {
  gridinfo_t *grid = impl_->grid;
  std::vector<float> flat(n), flon(n);
  for (size_t i = 0; i < n; i++) {
    flat[i] = static_cast<float>(lat[i]);
    flon[i] = static_cast<float>(lon[i]);
  }
  std::vector<int> result(n);
  if (m == Method::Bilinear)
    interp_gridvar_many(grid, n, flat.data(), flon.data(), value, result.data());
  else
    get_bylatlon_many(grid, n, flat.data(), flon.data(), value, result.data());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (size_t i = 0; i < n; i++) {
    if (result[i] == 0 && !std::isnan(value[i]) && value[i] != grid->FillValue) {
      status[i] = kSampleOk;
      continue;
    }
    size_t index[2];
    status[i] = latlon_index(grid, flat[i], flon[i], index) == 0 ? kSampleNoData : kSampleOutside;
    value[i] = nan;
  }
}

bool Sampler::region(double west, double east, double south, double north, RegionBlock *out) {
  gridinfo_t *grid = impl_->grid;
  auto fold = [](double lon) {
    while (lon >= 180) lon -= 360;
    while (lon < -180) lon += 360;
    return lon;
  };
  grid_area_t area{};
  if (get_grid_area(grid, static_cast<float>(south), static_cast<float>(north),
                    static_cast<float>(fold(east)), static_cast<float>(fold(west)), &area) != 0)
    return false;
  out->rows = area.numLat;
  out->cols = area.numLon;
  out->south = std::min(area.startLat, area.endLat);
  out->north = std::max(area.startLat, area.endLat);
  out->west = area.startLon;
  out->east = area.endLon;
  const double dlat = (area.endLat - area.startLat) / static_cast<double>(area.numLat);
  const double dlon = (area.endLon - area.startLon) / static_cast<double>(area.numLon);
  const bool north_first = grid->deltaLat < 0;
  out->lat.resize(out->rows);
  out->lon.resize(out->cols);
  out->values.resize(out->rows * out->cols);
  for (size_t r = 0; r < out->rows; r++) {
    size_t src = north_first ? r : out->rows - 1 - r;
    out->lat[r] = area.startLat + (static_cast<double>(src) + 0.5) * dlat;
    for (size_t c = 0; c < out->cols; c++) {
      double v = area.data[src * out->cols + c];
      out->values[r * out->cols + c] =
          v == grid->FillValue ? std::numeric_limits<double>::quiet_NaN() : v;
    }
  }
  for (size_t c = 0; c < out->cols; c++)
    out->lon[c] = fold(area.startLon + (static_cast<double>(c) + 0.5) * dlon);
  std::free(area.data);
  return true;
}

}  // namespace bwcli
