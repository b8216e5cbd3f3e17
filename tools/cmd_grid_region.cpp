// brindlewick grid region: a latitude/longitude box, to CSV and a quick-look.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "grid_common.h"
#include "quicklook.h"

namespace bwcli {
namespace {

struct RegionOptions {
  std::string file, csv, png;
  std::vector<std::string> vars;
  double lat1 = 0, lat2 = 0, east = 0, west = 0;
};

double fold_lon(double lon) {
  while (lon >= 180) lon -= 360;
  while (lon < -180) lon += 360;
  return lon;
}

int run_grid_region(const std::string &path, const std::vector<std::string> &vars, double lat1,
                    double lat2, double east, double west, const std::string &csv,
                    const std::string &png) {
  gridinfo_t *grid = open_grid(path, vars);
  grid_area_t area{};
  if (get_grid_area(grid, static_cast<float>(lat1), static_cast<float>(lat2),
                    static_cast<float>(east), static_cast<float>(west), &area) != 0)
    fail(1, path + ": the region does not lie within the grid");
  std::printf("rows %zu, columns %zu\n", area.numLat, area.numLon);
  std::printf("latitude %g to %g, longitude %g to %g\n", area.startLat, area.endLat, area.startLon,
              area.endLon);
  const double dlat = (area.endLat - area.startLat) / static_cast<double>(area.numLat);
  const double dlon = (area.endLon - area.startLon) / static_cast<double>(area.numLon);
  if (!csv.empty()) {
    std::ofstream out(csv);
    if (!out) fail(1, csv + ": cannot open for writing");
    out << "lat,lon,value\n";
    char buf[96];
    for (size_t r = 0; r < area.numLat; r++) {
      for (size_t c = 0; c < area.numLon; c++) {
        double v = area.data[r * area.numLon + c];
        double la = area.startLat + (static_cast<double>(r) + 0.5) * dlat;
        double lo = fold_lon(area.startLon + (static_cast<double>(c) + 0.5) * dlon);
        bool fill = std::isnan(v) || std::fabs(v - grid->FillValue) < 2.220446049250313e-16;
        if (fill)
          std::snprintf(buf, sizeof buf, "%.6f,%.6f,\n", la, lo);
        else
          std::snprintf(buf, sizeof buf, "%.6f,%.6f,%.9g\n", la, lo, v);
        out << buf;
      }
    }
    if (!out.flush()) fail(1, csv + ": write failed");
    std::printf("values written to %s\n", csv.c_str());
  }
  if (!png.empty()) {
    QuickLook q{area.data, area.numLat, area.numLon, grid->deltaLat < 0, grid->FillValue};
    std::string err = write_quicklook_png(png, q);
    if (!err.empty()) fail(1, png + ": " + err);
    std::printf("quick-look image written to %s\n", png.c_str());
  }
  std::free(area.data);
  close_grid(grid);
  return 0;
}

}  // namespace

Command add_grid_region(CLI::App &grid) {
  auto o = std::make_shared<RegionOptions>();
  CLI::App *region = grid.add_subcommand("region", "Read a latitude/longitude box");
  region->add_option("FILE", o->file, "grid file")->required();
  region->add_option("LAT1", o->lat1, "one latitude bound")->required();
  region->add_option("LAT2", o->lat2, "the other latitude bound")->required();
  region->add_option("EAST", o->east, "eastern longitude")->required();
  region->add_option("WEST", o->west, "western longitude")->required();
  region->add_option("--csv", o->csv, "write the values as CSV (lat,lon,value; fill cells empty)");
  region->add_option("--png", o->png, "write a quick-look PNG image");
  add_var_option(region, o->vars);
  return {region, [o] {
            return run_grid_region(o->file, o->vars, o->lat1, o->lat2, o->east, o->west, o->csv,
                                   o->png);
          }};
}

}  // namespace bwcli
