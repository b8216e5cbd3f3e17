// Samples a grid file at positions given on the command line, through the
// C++ layer: sample_points FILE VAR LAT LON [LAT LON ...]
// Prints one line per position: lat lon nearest bilinear status.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "bw_version.h"
#include "grid.hpp"

int main(int argc, char *argv[]) {
  if (argc < 5 || (argc - 3) % 2 != 0) {
    std::cerr << "usage: sample_points FILE VAR LAT LON [LAT LON ...]\n";
    return 2;
  }
  std::vector<double> lat, lon;
  for (int i = 3; i + 1 < argc; i += 2) {
    lat.push_back(std::strtod(argv[i], nullptr));
    lon.push_back(std::strtod(argv[i + 1], nullptr));
  }
  try {
    bw::GridOptions options;
    options.varnames = {argv[2]};
    bw::Grid grid(argv[1], options);
    std::vector<double> nearest = grid.sample(bw::Method::nearest, lat, lon);
    std::vector<double> blend(lat.size());
    std::vector<unsigned char> status(lat.size());
    grid.sample(bw::Method::bilinear, lat, lon, blend, status);
    static const char *const names[] = {"ok", "nodata", "outside"};
    for (size_t i = 0; i < lat.size(); ++i)
      std::printf("%g %g %.9g %.9g %s\n", lat[i], lon[i], nearest[i], blend[i], names[status[i]]);
  } catch (const bw::Error &e) {
    std::cerr << "sample_points (brindlewick " << bw_version() << "): " << e.what() << " (code "
              << e.code() << ")\n";
    return 1;
  }
  return 0;
}
