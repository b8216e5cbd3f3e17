// The cells of a swath inside a longitude/latitude box (swath.h).
#include <cmath>
#include <new>
#include <utility>

#include "grid_sample.h"
#include "swath_impl.h"

namespace bw {
namespace swath {

namespace {

// Edges belong to the box within this many degrees (positions come back
// from unit vectors a few units in the last place off).
constexpr double kEdgeDegrees = 1e-9;

double turn(double x) {
  x = std::fmod(x, 360.0);
  return x < 0 ? x + 360.0 : x;
}

}  // namespace

int Swath::region(double west, double east, double south, double north,
                  std::vector<uint64_t> *cells, std::string *why) const {
  cells->clear();
  if (!std::isfinite(west) || !std::isfinite(east) || !std::isfinite(south) ||
      !std::isfinite(north)) {
    *why = "a region bound is not a number";
    return BW_EREGION;
  }
  if (south > north) std::swap(south, north);
  const bool all = east - west >= 360;
  const double w = turn(west), width = turn(turn(east) - w);
  try {
    const Impl &im = *impl_;
    for (size_t r = 0; r < im.lines; ++r) {
      for (size_t p = 0; p < im.pixels; ++p) {
        double la, lo;
        if (!position(r, p, &la, &lo)) continue;
        if (la < south - kEdgeDegrees || la > north + kEdgeDegrees) continue;
        if (!all) {
          const double d = turn(lo - w);
          if (d > width + kEdgeDegrees && d < 360 - kEdgeDegrees) continue;
        }
        cells->push_back(r * im.pixels + p);
      }
    }
  } catch (const std::bad_alloc &) {
    cells->clear();
    *why = "out of memory listing the region's cells";
    return BW_ENOMEM;
  }
  if (cells->empty()) {
    *why = "no pixel lies inside the region";
    return BW_EREGION;
  }
  return 0;
}

}  // namespace swath
}  // namespace bw
