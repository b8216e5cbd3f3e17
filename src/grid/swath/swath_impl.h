/* The inside of bw::swath::Swath (swath.h): positions as unit vectors, the
 * kd-tree over the cells that have one, and the searches the sampling
 * builds on. Internal. */
#ifndef BRINDLEWICK_SWATH_IMPL_H
#define BRINDLEWICK_SWATH_IMPL_H

#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <memory>
#include <nanoflann.hpp>
#include <vector>

#include "swath.h"

namespace bw {
namespace swath {

/* A cell without a position keeps this x coordinate (no unit vector has it). */
constexpr double kNoPosition = 4.0;

/* The tree's points: the cells with a position, each read through its cell
 * number from the swath's unit vectors. */
struct Cloud {
  const double *xyz = nullptr;
  const uint32_t *cells = nullptr;
  size_t count = 0;
  size_t kdtree_get_point_count() const { return count; }
  double kdtree_get_pt(uint32_t i, size_t d) const { return xyz[3 * size_t{cells[i]} + d]; }
  template <class Box>
  bool kdtree_get_bbox(Box &) const {
    return false;
  }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<
    nanoflann::L2_Simple_Adaptor<double, Cloud, double, uint32_t>, Cloud, 3, uint32_t>;

/* Chord length (unit sphere) of an arc of the given metres, and back. */
inline double chord_of(double metres) {
  const double a = metres / kEarthRadius;
  return a >= M_PI ? 2.0 : 2.0 * std::sin(a / 2);
}
inline double metres_of_chord(double chord) {
  return 2.0 * std::asin(std::min(1.0, chord / 2)) * kEarthRadius;
}

inline void unit_vector(double lat, double lon, double v[3]) {
  const double p = lat * (M_PI / 180), l = lon * (M_PI / 180);
  const double c = std::cos(p);
  v[0] = c * std::cos(l);
  v[1] = c * std::sin(l);
  v[2] = std::sin(p);
}

/* A pixel found by a search: its cell and squared chord distance. */
struct Hit {
  uint32_t cell = UINT32_MAX;
  double d2 = 0;
};

/* Which pixels a search may answer with: all, or those whose time lies
 * within gap (time units) of t. */
struct Window {
  bool on = false;
  double t = 0, gap = 0;
};

struct Swath::Impl {
  size_t lines = 0, pixels = 0, valid = 0;
  std::vector<double> xyz;  // 3 per cell, x = kNoPosition without a position
  std::vector<uint32_t> cells;
  std::vector<double> time;  // per line or per cell, NaN for none; empty: no time
  bool per_pixel = false;
  double unit_seconds = 0;
  double min_spacing = 0, max_spacing = 0, median_spacing = 0;
  Cloud cloud;
  std::unique_ptr<Tree> tree;

  bool has(size_t cell) const { return xyz[3 * cell] != kNoPosition; }
  const double *at(size_t cell) const { return &xyz[3 * cell]; }
  double cell_time(size_t cell) const {
    if (time.empty()) return NAN;
    return per_pixel ? time[cell] : time[cell / pixels];
  }
  bool in_window(uint32_t cell, const Window &w) const {
    return !w.on || std::fabs(cell_time(cell) - w.t) <= w.gap;
  }

  /* Builds the tree and the spacing figures from xyz. */
  void index();
  /* The default radius of influence of a cell, as a chord. */
  double own_radius(size_t cell) const;
  /* The nearest pixel to unit vector q that the window admits within chord
   * limit (0 < limit <= 2); false when there is none. */
  bool nearest(const double q[3], const Window &w, double limit, Hit *hit) const;
  /* The up to k (at most kMaxK) nearest pixels the window admits within
   * limit, nearest first (ties: lower cell first). */
  static constexpr size_t kMaxK = 8;
  size_t nearest_k(const double q[3], const Window &w, double limit, size_t k, Hit *hits) const;
};

}  // namespace swath
}  // namespace bw

#endif
