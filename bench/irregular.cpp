// Irregular axes beside regular ones in one run: a global float grid of
// ROWS x COLS cells stored three ways (regular; Gaussian latitudes; Gaussian
// latitudes and longitudes refined over a band), each sampled at the same N
// random positions with bw_grid_sample, nearest and bilinear.
//   bw_irregular DIR ROWS COLS N REPS
// Writes the files into DIR, then prints one row per grid and method: the
// median seconds of the first call on a fresh handle (blocks read), of a
// repeated call (blocks kept: the look-ups themselves) and the CPU seconds
// of that call, and their ratios to the regular grid's.
#include <netcdf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "grid_sample.h"

namespace {

const double kPi = 3.14159265358979323846;

// The n Gaussian latitudes (roots of the Legendre polynomial P_n), north
// first, in degrees.
std::vector<double> Gaussian(size_t n) {
  std::vector<double> lat(n);
  for (size_t i = 0; i < n; i++) {
    double x = std::cos(kPi * (static_cast<double>(i) + 0.75) / (static_cast<double>(n) + 0.5));
    for (int it = 0; it < 100; it++) {
      double p0 = 1, p1 = x;
      for (size_t k = 2; k <= n; k++) {
        const double p2 = ((2.0 * k - 1) * x * p1 - (k - 1.0) * p0) / static_cast<double>(k);
        p0 = p1;
        p1 = p2;
      }
      const double dp = static_cast<double>(n) * (x * p1 - p0) / (x * x - 1);
      const double dx = p1 / dp;
      x -= dx;
      if (std::fabs(dx) < 1e-15) break;
    }
    lat[i] = std::asin(x) * 180 / kPi;
  }
  return lat;
}

// n longitudes over the whole circle, three times as dense over 90..150.
std::vector<double> Refined(size_t n) {
  // Weight 3 per degree inside the band, 1 outside: 60 * 3 + 300 = 480.
  std::vector<double> lon(n);
  for (size_t k = 0; k < n; k++) {
    const double u = (static_cast<double>(k) + 0.5) * 480.0 / static_cast<double>(n);
    lon[k] = u < 90 ? u : u < 270 ? 90 + (u - 90) / 3 : 150 + (u - 270);
  }
  return lon;
}

bool Write(const std::string &path, const std::vector<double> &lat,
           const std::vector<double> &lon) {
  int ncid, d[2], vlat, vlon, v;
  if (nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &ncid) != NC_NOERR) return false;
  nc_def_dim(ncid, "lat", lat.size(), &d[0]);
  nc_def_dim(ncid, "lon", lon.size(), &d[1]);
  nc_def_var(ncid, "lat", NC_DOUBLE, 1, &d[0], &vlat);
  nc_put_att_text(ncid, vlat, "units", 13, "degrees_north");
  nc_def_var(ncid, "lon", NC_DOUBLE, 1, &d[1], &vlon);
  nc_put_att_text(ncid, vlon, "units", 12, "degrees_east");
  nc_def_var(ncid, "z", NC_FLOAT, 2, d, &v);
  nc_enddef(ncid);
  nc_put_var_double(ncid, vlat, lat.data());
  nc_put_var_double(ncid, vlon, lon.data());
  std::vector<float> z(lat.size() * lon.size());
  for (size_t r = 0; r < lat.size(); r++)
    for (size_t c = 0; c < lon.size(); c++)
      z[r * lon.size() + c] =
          static_cast<float>(std::sin(lat[r] / 20) * 10 + std::cos(lon[c] / 30));
  nc_put_var_float(ncid, v, z.data());
  return nc_close(ncid) == NC_NOERR;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s DIR ROWS COLS N REPS\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const size_t rows = std::strtoull(argv[2], nullptr, 10),
               cols = std::strtoull(argv[3], nullptr, 10);
  const size_t n = std::strtoull(argv[4], nullptr, 10);
  const int reps = std::atoi(argv[5]);
  std::vector<double> rlat(rows), rlon(cols);
  for (size_t k = 0; k < rows; k++) rlat[k] = 90 - 180.0 * (static_cast<double>(k) + 0.5) / rows;
  for (size_t k = 0; k < cols; k++) rlon[k] = 360.0 * (static_cast<double>(k) + 0.5) / cols;
  const std::vector<double> glat = Gaussian(rows), glon = Refined(cols);
  struct Grid {
    const char *name, *file;
    const std::vector<double> *lat, *lon;
  } grids[] = {{"regular", "regular.nc", &rlat, &rlon},
               {"Gaussian latitudes", "gaussian.nc", &glat, &rlon},
               {"Gaussian + refined longitudes", "refined.nc", &glat, &glon}};
  for (const Grid &g : grids)
    if (!Write(dir + "/" + g.file, *g.lat, *g.lon)) {
      std::fprintf(stderr, "bw_irregular: cannot write %s/%s\n", dir.c_str(), g.file);
      return 1;
    }
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> ula(-90, 90), ulo(-180, 180);
  std::vector<double> lat(n), lon(n), value(n);
  for (size_t i = 0; i < n; i++) lat[i] = ula(rng), lon[i] = ulo(rng);
  std::printf("%zu positions, %zu x %zu float cells, median of %d (rounds interleaved)\n", n, rows,
              cols, reps);
  // first/again: wall seconds of the first call on a fresh handle and of a
  // repeated one; cpu: process CPU seconds of the repeated call (all
  // threads), steadier on a loaded machine.
  const size_t ng = sizeof grids / sizeof grids[0];
  std::vector<double> first[3][2], again[3][2], cpu[3][2];
  for (int r = 0; r < reps; r++)
    for (size_t k = 0; k < ng; k++)
      for (int method : {BW_NEAREST, BW_BILINEAR}) {
        bw_grid *h = nullptr;
        if (bw_grid_open((dir + "/" + grids[k].file).c_str(), nullptr, &h) != 0) {
          std::fprintf(stderr, "bw_irregular: %s\n", bw_grid_last_error(nullptr));
          return 1;
        }
        const auto t0 = std::chrono::steady_clock::now();
        bw_grid_sample(h, method, n, lat.data(), lon.data(), value.data(), nullptr);
        const auto t1 = std::chrono::steady_clock::now();
        const double c0 = CpuSeconds();
        bw_grid_sample(h, method, n, lat.data(), lon.data(), value.data(), nullptr);
        const double c1 = CpuSeconds();
        const auto t2 = std::chrono::steady_clock::now();
        first[k][method].push_back(Seconds(t0, t1));
        again[k][method].push_back(Seconds(t1, t2));
        cpu[k][method].push_back(c1 - c0);
        bw_grid_close(h);
      }
  std::printf("%-30s %-9s %9s %9s %9s %8s %8s %8s\n", "grid", "method", "first s", "again s",
              "cpu s", "first x", "again x", "cpu x");
  for (size_t k = 0; k < ng; k++)
    for (int method : {BW_NEAREST, BW_BILINEAR}) {
      const double f = Median(first[k][method]), a = Median(again[k][method]),
                   c = Median(cpu[k][method]);
      std::printf("%-30s %-9s %9.4f %9.4f %9.4f %7.2fx %7.2fx %7.2fx\n", grids[k].name,
                  method == BW_NEAREST ? "nearest" : "bilinear", f, a, c,
                  f / Median(first[0][method]), a / Median(again[0][method]),
                  c / Median(cpu[0][method]));
    }
  return 0;
}
