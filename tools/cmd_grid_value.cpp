// brindlewick grid value: values at positions, one line each.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

#include "grid_common.h"

namespace bwcli {
namespace {

struct ValueOptions {
  std::string file;
  std::vector<std::string> vars;
  double lat = 0, lon = 0;
  bool bilinear = false;
};

// One output line: the position as given, then the value, "fill" for a
// fill cell, or "outside" when the position is not in the grid.
// Values that came from single-precision storage print with the digits of
// a float, others with all the digits of a double.
void print_value(float lat, float lon, int result, double value, bool inside) {
  if (result != 0)
    std::printf("%.7g %.7g %s\n", lat, lon, inside ? "fill" : "outside");
  else if (std::fabs(value) <= FLT_MAX && static_cast<double>(static_cast<float>(value)) == value)
    std::printf("%.7g %.7g %.9g\n", lat, lon, value);
  else
    std::printf("%.7g %.7g %.17g\n", lat, lon, value);
}

bool inside_grid(gridinfo_t *grid, float lat, float lon) {
  size_t index[2];
  return latlon_index(grid, lat, lon, index) == 0;
}

void lookup_batch(gridinfo_t *grid, bool bilinear, const std::vector<float> &lat,
                  const std::vector<float> &lon) {
  std::vector<double> value(lat.size());
  std::vector<int> result(lat.size());
  if (bilinear)
    interp_gridvar_many(grid, lat.size(), lat.data(), lon.data(), value.data(), result.data());
  else
    get_bylatlon_many(grid, lat.size(), lat.data(), lon.data(), value.data(), result.data());
  for (size_t i = 0; i < lat.size(); i++) {
    // A blend of fill cells is the fill value itself: say so as for a cell.
    if (bilinear && result[i] == 0 && value[i] == grid->FillValue) result[i] = 1;
    print_value(lat[i], lon[i], result[i], value[i],
                result[i] == 0 || inside_grid(grid, lat[i], lon[i]));
  }
}

int run_grid_value(const std::string &path, const std::vector<std::string> &vars, bool bilinear,
                   const std::vector<double> &pos) {
  gridinfo_t *grid = open_grid(path, vars);
  std::vector<float> lat, lon;
  if (pos.size() == 2) {
    lat.push_back(static_cast<float>(pos[0]));
    lon.push_back(static_cast<float>(pos[1]));
    lookup_batch(grid, bilinear, lat, lon);
  } else {
    // Large blocks: each batch call reads the cells its positions need once.
    const size_t block = 1 << 20;
    std::string line;
    size_t lineno = 0;
    while (std::getline(std::cin, line)) {
      lineno++;
      std::istringstream in(line);
      double a, b;
      std::string rest;
      if (!(in >> a >> b) || (in >> rest)) {
        lookup_batch(grid, bilinear, lat, lon);
        fail(2, "standard input line " + std::to_string(lineno) + ": expected \"LAT LON\"");
      }
      lat.push_back(static_cast<float>(a));
      lon.push_back(static_cast<float>(b));
      if (lat.size() == block) {
        lookup_batch(grid, bilinear, lat, lon);
        lat.clear();
        lon.clear();
      }
    }
    lookup_batch(grid, bilinear, lat, lon);
  }
  close_grid(grid);
  return 0;
}

}  // namespace

Command add_grid_value(CLI::App &grid) {
  auto o = std::make_shared<ValueOptions>();
  CLI::App *value = grid.add_subcommand(
      "value", "Value at LAT LON, or at each \"LAT LON\" line of standard input");
  value->add_option("FILE", o->file, "grid file")->required();
  value->add_option("LAT", o->lat, "latitude in degrees (without LAT LON: read standard input)");
  value->add_option("LON", o->lon, "longitude in degrees");
  value->add_flag("--bilinear", o->bilinear, "blend the four surrounding cells");
  add_var_option(value, o->vars);
  return {value, [o, value] {
            if (value->count("LAT") != value->count("LON")) fail(2, "LON is required with LAT");
            std::vector<double> pos;
            if (value->count("LAT") > 0) pos = {o->lat, o->lon};
            return run_grid_value(o->file, o->vars, o->bilinear, pos);
          }};
}

}  // namespace bwcli
