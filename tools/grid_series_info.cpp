// grid info over a series of files: the files and their steps, the
// variable and its axes, the series' time axis and its gaps.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "grid_series.h"
#include "grid_series_cli.h"

namespace bwcli {
namespace {

std::string iso(const bw_series *s, double t) {
  char buf[64];
  if (bw_series_format_time(s, t, buf, sizeof buf) != 0) return "(not convertible)";
  return buf;
}

// A length of time as --max-gap takes it: 1d, 6h, 30m, 90s.
std::string duration(double seconds) {
  char buf[64];
  const double r = std::round(seconds);
  static const std::pair<double, char> kUnits[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}};
  if (std::fabs(seconds - r) < 1e-6 && r > 0)
    for (const auto &[secs, c] : kUnits)
      if (std::fmod(r, secs) == 0) {
        std::snprintf(buf, sizeof buf, "%.0f%c", r / secs, c);
        return buf;
      }
  std::snprintf(buf, sizeof buf, "%.10gs", seconds);
  return buf;
}

void print_files(const bw_series_info &si, const bw_series *s) {
  std::printf("series\t= %zu files, %zu steps\n", si.nfiles, si.nsteps);
  for (size_t f = 0; f < si.nfiles; f++) {
    size_t n = 0;
    double lo = 0, hi = 0;
    for (size_t k = 0; k < si.nsteps; k++)
      if (si.step_file[k] == f) {
        if (n == 0) lo = si.step_time[k];
        hi = si.step_time[k];
        n++;
      }
    std::printf("file\t= %s", si.paths[f]);
    if (si.time_dim[0] == '\0') {
      std::printf("\n");
      continue;
    }
    std::printf(", %zu step%s, %s", n, n == 1 ? "" : "s", iso(s, lo).c_str());
    if (n > 1) std::printf(" to %s", iso(s, hi).c_str());
    std::printf("\n");
  }
}

// The usual step is the median of the steps' spacings; a gap is a spacing
// of more than one and a half usual steps.
void print_time(const bw_series_info &si, const bw_series *s) {
  if (si.time_dim[0] == '\0') {
    std::printf("time\t= none\n");
    return;
  }
  std::printf("time\t= %s, units \"%s\" (of the first file), calendar %s, %zu steps, %s to %s\n",
              si.time_dim, si.time_units,
              si.calendar[0] != '\0' ? si.calendar : "standard (default)", si.nsteps,
              si.time_first_iso, si.time_last_iso);
  if (si.nsteps < 2) return;
  std::vector<double> d(si.nsteps - 1);
  for (size_t k = 0; k + 1 < si.nsteps; k++) d[k] = si.step_time[k + 1] - si.step_time[k];
  std::vector<double> sorted = d;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                   sorted.end());
  const double usual = sorted[sorted.size() / 2];
  std::printf("step\t= %s (the usual step)\n", duration(usual * si.time_unit_seconds).c_str());
  size_t gaps = 0;
  for (size_t k = 0; k < d.size(); k++) {
    if (!(d[k] > 1.5 * usual)) continue;
    std::printf("gap\t= %s to %s (%s)\n", iso(s, si.step_time[k]).c_str(),
                iso(s, si.step_time[k + 1]).c_str(), duration(d[k] * si.time_unit_seconds).c_str());
    gaps++;
  }
  if (gaps == 0) std::printf("gaps\t= none\n");
}

}  // namespace

int run_series_info(const SeriesOptions &so, const SeriesInfoOptions &io) {
  for (const std::string &f : so.files) require_readable(f);
  const CNames names(classic_names(io.vars), io.index);
  std::vector<const char *> paths;
  for (const std::string &f : so.files) paths.push_back(f.c_str());
  bw_series_options opt{};
  opt.varnames = names.varnames();
  opt.index = names.index();
  opt.raw = io.raw ? 1 : 0;
  bw_series *s = nullptr;
  if (bw_series_open(paths.data(), paths.size(), &opt, &s) != 0)
    fail(1, bw_series_last_error(nullptr));
  bw_series_info si;
  bw_series_get_info(s, &si);
  // The variable and its axes as the first file gives them (the others
  // agree: the series checked them).
  const char *one[] = {si.varname, nullptr};
  bw_grid_options go{};
  go.varnames = one;
  go.index = names.index();
  go.raw = opt.raw;
  bw_grid *g = nullptr;
  if (bw_grid_open(so.files[0].c_str(), &go, &g) != 0) {
    bw_series_close(s);
    fail_open(so.files[0]);
  }
  bw_grid_info gi;
  bw_grid_get_info(g, &gi);
  print_files(si, s);
  std::printf("variable\t= %s (%s)\n", gi.varname, grid_type_name(gi.nc_type));
  print_grid_axis("latitude", "rows", gi.lat);
  print_grid_axis("longitude", "columns", gi.lon);
  const std::string lead = leading_dims(gi, true);
  std::printf("leading\t= %s\n", lead.empty() ? "none besides time" : lead.c_str());
  print_time(si, s);
  bw_grid_close(g);
  bw_series_close(s);
  return 0;
}

}  // namespace bwcli
