// grid value --classic: the classic look-ups and their output.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "grid_value.h"

namespace bwcli {
namespace {

// Records answered per call.
constexpr size_t kBlockRecords = size_t{1} << 20;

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

// "LAT LON" lines of standard input, answered in large blocks: each batch
// call reads the cells its positions need once.
void lookup_lines(gridinfo_t *grid, bool bilinear) {
  Input in;
  LineReader reader(in, false);
  std::vector<float> lat, lon;
  LineReader::Line l;
  std::string err;
  for (;;) {
    LineReader::Got got = reader.next(&l, &err);
    if (got == LineReader::Got::End) break;
    if (got == LineReader::Got::Error) fail(1, err);
    if (got == LineReader::Got::TooLong) {
      lookup_batch(grid, bilinear, lat, lon);
      fail(2, "standard input line " + std::to_string(reader.lineno() + 1) + ": longer than " +
                  std::to_string(kMaxLineBytes) + " bytes");
    }
    std::istringstream line(std::string(l.start, l.len));
    double a, b;
    std::string rest;
    if (!(line >> a >> b) || (line >> rest)) {
      lookup_batch(grid, bilinear, lat, lon);
      fail(2, "standard input line " + std::to_string(reader.lineno()) + ": expected \"LAT LON\"");
    }
    lat.push_back(static_cast<float>(a));
    lon.push_back(static_cast<float>(b));
    if (lat.size() == kBlockRecords) {
      lookup_batch(grid, bilinear, lat, lon);
      lat.clear();
      lon.clear();
    }
  }
  lookup_batch(grid, bilinear, lat, lon);
}

}  // namespace

int run_classic(const ValueOptions &o, const std::vector<double> &pos) {
  gridinfo_t *grid = open_grid(o.file, o.vars);
  const bool bilinear = o.method == "bilinear";
  if (pos.size() == 2) {
    std::vector<float> lat{static_cast<float>(pos[0])}, lon{static_cast<float>(pos[1])};
    lookup_batch(grid, bilinear, lat, lon);
  } else {
    lookup_lines(grid, bilinear);
  }
  close_grid(grid);
  return 0;
}

}  // namespace bwcli
