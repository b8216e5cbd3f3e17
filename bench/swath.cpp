// The swath engine on a MODIS-like granule (bench/swath.sh).
//   bw_swath make GRANULE POINTS N     the granule (2030 x 1354 pixels of about
//                                      1 x 1.7 km, over the north pole and the
//                                      180-degree meridian) and N positions
//                                      near its pixels (latitude, longitude
//                                      pairs of doubles)
//   bw_swath run GRANULE POINTS RADIUS THREADS OUT [bilinear]
//                                      nearest (or bilinear) values within
//                                      RADIUS metres (0: each pixel's own),
//                                      written to OUT as doubles; prints the
//                                      seconds of reading the positions, of
//                                      building the index and of the
//                                      look-ups, the index bytes and the peak
//                                      resident KiB
#include "swath.h"

#include <netcdf.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "grid_sample.h"
#include "process_stats.h"
#include "swath_granule.h"

namespace {

bwtest::GranuleLayout Modis() {
  bwtest::GranuleLayout g;
  g.lines = 2030;
  g.pixels = 1354;
  g.line_angle = 0.009;
  g.pixel_angle = 0.0155;
  g.first_angle = 80.9;
  g.node_lon = 223.5;
  g.line_seconds = 0.148;
  return g;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int Make(const char *granule, const char *points, size_t n) {
  const auto g = Modis();
  bwtest::MakeGranule(granule, std::string(BRINDLEWICK_SOURCE_DIR) + "/examples/l2_ocean_dim.cdl",
                      g);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> xy;
  for (size_t k = 0; k < n; ++k) {
    double a, b;
    bwtest::GranulePosition(g, static_cast<size_t>(u(rng) * static_cast<double>(g.lines)),
                            static_cast<size_t>(u(rng) * static_cast<double>(g.pixels)), &a, &b);
    a = std::max(-90.0, std::min(90.0, a + (u(rng) - 0.5) * 2 * g.line_angle));
    b += (u(rng) - 0.5) * 2 * g.pixel_angle / std::max(0.05, std::cos(a * M_PI / 180));
    xy.push_back(a);
    xy.push_back(b > 180 ? b - 360 : b < -180 ? b + 360 : b);
  }
  FILE *f = std::fopen(points, "wb");
  if (!f || std::fwrite(xy.data(), sizeof(double), xy.size(), f) != xy.size()) return 1;
  return std::fclose(f) == 0 ? 0 : 1;
}

// The values of chlor_a, read whole (fill and valid range as NaN).
class Cells : public bw::swath::CellSource {
 public:
  Cells(int grp, int var, size_t n) : v_(n) {
    nc_get_var_double(grp, var, v_.data());
    for (double &x : v_) {
      if (x == -32767.0 || x < 0.001 || x > 100) x = NAN;
    }
  }
  int fetch(size_t n, const uint64_t *cells, double *out, std::string *) override {
    for (size_t k = 0; k < n; ++k) out[k] = v_[cells[k]];
    return 0;
  }

 private:
  std::vector<double> v_;
};

int Run(const char *granule, const char *points, double radius, int threads, const char *out,
        int method) {
  std::vector<double> xy;
  FILE *f = std::fopen(points, "rb");
  if (!f) return 1;
  double buf[2];
  while (std::fread(buf, sizeof(double), 2, f) == 2) xy.insert(xy.end(), buf, buf + 2);
  std::fclose(f);
  const size_t n = xy.size() / 2;
  std::vector<double> lat(n), lon(n), value(n);
  for (size_t i = 0; i < n; ++i) {
    lat[i] = xy[2 * i];
    lon[i] = xy[2 * i + 1];
  }
  int nc, geo, chl;
  if (nc_open(granule, NC_NOWRITE, &nc) || nc_inq_grp_ncid(nc, "geophysical_data", &geo) ||
      nc_inq_varid(geo, "chlor_a", &chl))
    return 1;
  std::string why;
  bw::swath::Positions p;
  bw::swath::Swath s;
  // Reading the positions (as the engine's load does), then the index alone.
  const double t0 = Now();
  if (bw::swath::find_positions(nc, geo, chl, {}, &p, &why))
    return std::fprintf(stderr, "%s\n", why.c_str()), 1;
  std::vector<double> la(p.lines * p.pixels), lo(la.size());
  if (nc_get_var_double(p.lat.grp, p.lat.var, la.data()) ||
      nc_get_var_double(p.lon.grp, p.lon.var, lo.data()))
    return 1;
  for (size_t c = 0; c < la.size(); ++c) {
    if (la[c] == -999) la[c] = lo[c] = NAN;
  }
  const double t1 = Now();
  if (s.build(p.lines, p.pixels, la.data(), lo.data(), nullptr, false, 0, &why))
    return std::fprintf(stderr, "%s\n", why.c_str()), 1;
  const double t2 = Now();
  Cells cells(geo, chl, p.lines * p.pixels);
  bw::swath::SampleOptions opt;
  opt.radius = radius;
  opt.threads = threads;
  opt.method = method;
  const double t3 = Now();
  if (s.sample(opt, n, lat.data(), lon.data(), &cells, value.data(), nullptr, {}, &why))
    return std::fprintf(stderr, "%s\n", why.c_str()), 1;
  const double t4 = Now();
  nc_close(nc);
  f = std::fopen(out, "wb");
  if (!f || std::fwrite(value.data(), sizeof(double), n, f) != n || std::fclose(f)) return 1;
  const auto info = s.info();
  std::printf("%.3f %.3f %.3f %zu %zu %ld\n", t1 - t0, t2 - t1, t4 - t3, info.bytes, info.valid,
              bwbench::PeakRssKib());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make" && argc == 5) return Make(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10));
  if (cmd == "run" && (argc == 7 || argc == 8))
    return Run(argv[2], argv[3], std::strtod(argv[4], nullptr), std::atoi(argv[5]), argv[6],
               argc == 8 && std::string(argv[7]) == "bilinear" ? BW_BILINEAR : BW_NEAREST);
  std::fprintf(stderr,
               "usage: bw_swath make GRANULE POINTS N | run GRANULE POINTS RADIUS THREADS OUT "
               "[bilinear]\n");
  return 2;
}
