/* The inside of bw::swath::Swath (swath.h): positions as unit vectors by
 * tiles, the tiles' kd-tree and neighbour lists, and the search the
 * sampling builds on. Internal. */
#ifndef BRINDLEWICK_SWATH_IMPL_H
#define BRINDLEWICK_SWATH_IMPL_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <nanoflann.hpp>
#include <utility>
#include <vector>

#include "swath.h"

namespace bw {
namespace swath {

/* A cell without a position keeps this x coordinate (no unit vector has it). */
constexpr double kNoPosition = 4.0;

/* Cells are stored by tiles of kTileLines x kTilePixels, so that the
 * cells of a tile, which lie close together on the sphere, lie together in
 * memory too. */
constexpr size_t kTileLines = 8, kTilePixels = 8;
constexpr size_t kTileCells = kTileLines * kTilePixels;

/* The tree's points: the centres of the tiles that have positions. */
struct Cloud {
  const double *centre = nullptr;  // 3 per point
  size_t count = 0;
  size_t kdtree_get_point_count() const { return count; }
  double kdtree_get_pt(uint32_t i, size_t d) const { return centre[3 * size_t{i} + d]; }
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

/* What one thread's searches keep between positions: the lists a search
 * fills (kept for their room) and the tile of the last answer. */
struct Scratch {
  std::vector<std::pair<uint32_t, double>> found;
  std::vector<std::pair<double, uint32_t>> order;
  uint32_t hint = UINT32_MAX;
};

struct Swath::Impl {
  size_t lines = 0, pixels = 0, valid = 0;
  size_t tiles_x = 0, tiles_y = 0;
  // The unit vectors by tiles, each tile its kTileCells x, then y, then z
  // coordinates; x = kNoPosition without a position.
  std::unique_ptr<double[]> xyz;
  size_t xyz_size = 0;
  // Per tile with positions: its centre (the mean of its unit vectors) and
  // the chord from it to its farthest cell. Tiles whose radius is far
  // above the rest (positions that jump) are not in the tree but searched
  // every time (big).
  std::vector<double> centre, radius;
  std::vector<uint32_t> tree_tile, big;
  double tree_reach = 0;  // the largest radius of a tile in the tree
  // Per tile, the tree's tiles that may hold cells within tree_reach of its
  // cap (near[near_start[t] .. near_start[t + 1])).
  std::vector<size_t> near_start;
  std::vector<uint32_t> near;
  std::vector<double> time;  // per line or per cell, NaN for none; empty: no time
  bool per_pixel = false;
  double unit_seconds = 0;
  double min_spacing = 0, max_spacing = 0, median_spacing = 0;
  Cloud cloud;
  std::unique_ptr<Tree> tree;

  size_t slot(size_t r, size_t c) const {
    return ((r / kTileLines) * tiles_x + c / kTilePixels) * kTileCells +
           (r % kTileLines) * kTilePixels + c % kTilePixels;
  }
  size_t slot(size_t cell) const { return slot(cell / pixels, cell % pixels); }
  size_t tile_of(size_t cell) const {
    return (cell / pixels / kTileLines) * tiles_x + (cell % pixels) / kTilePixels;
  }
  // The cell of slot k of tile t, or SIZE_MAX beyond the swath's edge.
  size_t cell_of(size_t t, size_t k) const {
    const size_t r = (t / tiles_x) * kTileLines + k / kTilePixels;
    const size_t c = (t % tiles_x) * kTilePixels + k % kTilePixels;
    return r < lines && c < pixels ? r * pixels + c : SIZE_MAX;
  }
  double *coords(size_t tile) { return &xyz[3 * kTileCells * tile]; }
  bool has_slot(size_t s) const { return coords(s / kTileCells)[s % kTileCells] != kNoPosition; }
  std::array<double, 3> at_slot(size_t s) const {
    const double *c = coords(s / kTileCells) + s % kTileCells;
    return {c[0], c[kTileCells], c[2 * kTileCells]};
  }
  const double *coords(size_t tile) const { return &xyz[3 * kTileCells * tile]; }
  bool has(size_t cell) const { return has_slot(slot(cell)); }
  std::array<double, 3> at(size_t cell) const { return at_slot(slot(cell)); }
  double cell_time(size_t cell) const {
    if (time.empty()) return NAN;
    return per_pixel ? time[cell] : time[cell / pixels];
  }
  bool in_window(uint32_t cell, const Window &w) const {
    return !w.on || std::fabs(cell_time(cell) - w.t) <= w.gap;
  }

  /* Fills xyz from positions in degrees (row major) and builds the tiles,
   * the tree and the spacing figures. */
  void index(const double *lat, const double *lon);
  /* The default radius of influence of a cell, as a chord. */
  double own_radius(size_t cell) const;
  /* The up to k (at most kMaxK) nearest pixels the window admits within
   * chord limit, nearest first (ties: the lower cell first). */
  static constexpr size_t kMaxK = 8;
  size_t nearest_k(const double q[3], const Window &w, double limit, size_t k, Hit *hits,
                   Scratch *sc) const;

  size_t packed_bytes() const { return packed_centres_.capacity() * sizeof(double); }

 private:
  std::vector<double> packed_centres_;  // the tree's points
  std::vector<uint8_t> filled;          // cells with a position per tile, while building
  void tile(size_t t);
  void neighbours();
  // Adds tile t to order when a cell of it may lie within the bound.
  void candidate(uint32_t t, const double q[3], double bound2,
                 std::vector<std::pair<double, uint32_t>> *order) const;
  void tiles();
  void spacing();
  // Adds the cells of tile t within *bound2 of q to the k best in hits.
  void scan(size_t t, const double q[3], const Window &w, size_t k, Hit *hits, size_t *n,
            double *bound2) const;
};

}  // namespace swath
}  // namespace bw

#endif
