// The swath's positions and their kd-tree (swath.h, swath_impl.h).
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

#include "grid_sample.h"
#include "swath_impl.h"
#include "worker_pool.h"

namespace bw {
namespace swath {

namespace {

// A tile whose radius exceeds this many times the median tile radius is
// searched apart from the tree (see Impl::big).
constexpr double kBigTile = 4;

double chord(const double *a, const double *b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

bool before(const Hit &a, const Hit &b) { return a.d2 < b.d2 || (a.d2 == b.d2 && a.cell < b.cell); }

}  // namespace

Swath::Swath() : impl_(new Impl) {}
Swath::~Swath() = default;

void Swath::Impl::index(const double *lat, const double *lon) {
  tiles_x = (pixels + kTilePixels - 1) / kTilePixels;
  tiles_y = (lines + kTileLines - 1) / kTileLines;
  xyz_size = 3 * tiles_x * tiles_y * kTileCells;
  xyz.reset(new double[xyz_size]);
  // The unit vectors, a band of tiles at a time on the worker threads (which
  // also fill the band first: its pages are touched where they are used).
  // Every coordinate of a cell without a position is kNoPosition, so that
  // its distance is never below any bound.
  const size_t band = 3 * tiles_x * kTileCells;
  parallel_for(tiles_y, default_threads(), 4, [&](size_t t0, size_t t1) {
    std::fill(&xyz[t0 * band], &xyz[0] + t1 * band, kNoPosition);
    for (size_t r = t0 * kTileLines; r < std::min(lines, t1 * kTileLines); ++r) {
      for (size_t c = 0; c < pixels; ++c) {
        const size_t k = r * pixels + c;
        if (std::isfinite(lat[k]) && std::isfinite(lon[k]) && std::fabs(lat[k]) <= 90) {
          double v[3];
          unit_vector(lat[k], lon[k], v);
          const size_t sl = slot(r, c);
          double *t = coords(sl / kTileCells) + sl % kTileCells;
          for (size_t d = 0; d < 3; ++d) t[d * kTileCells] = v[d];
        }
      }
    }
  });
  tiles();
  spacing();
}

void Swath::Impl::tile(size_t t) {
  const double *v = coords(t);
  double *m = &centre[3 * t];
  size_t n = 0;
  for (size_t k = 0; k < kTileCells; ++k) {
    if (v[k] == kNoPosition) continue;
    for (size_t d = 0; d < 3; ++d) m[d] += v[k + d * kTileCells];
    n++;
  }
  if (n == 0) return;
  for (int d = 0; d < 3; ++d) m[d] /= static_cast<double>(n);
  double r = 0;
  for (size_t k = 0; k < kTileCells; ++k) {
    if (v[k] == kNoPosition) continue;
    const double p[3] = {v[k], v[k + kTileCells], v[k + 2 * kTileCells]};
    r = std::max(r, chord(m, p));
  }
  radius[t] = r;
  filled[t] = static_cast<uint8_t>(n);
}

void Swath::Impl::tiles() {
  const size_t nt = tiles_x * tiles_y;
  centre.assign(3 * nt, 0.0);
  radius.assign(nt, -1.0);
  filled.assign(nt, 0);
  parallel_for(nt, default_threads(), 1024, [&](size_t t0, size_t t1) {
    for (size_t t = t0; t < t1; ++t) tile(t);
  });
  valid = 0;
  std::vector<double> radii;
  for (size_t t = 0; t < nt; ++t) {
    valid += filled[t];
    if (radius[t] >= 0) radii.push_back(radius[t]);
  }
  filled = std::vector<uint8_t>();
  double cut = INFINITY;
  if (!radii.empty()) {
    std::nth_element(radii.begin(), radii.begin() + radii.size() / 2, radii.end());
    cut = kBigTile * std::max(radii[radii.size() / 2], 1e-12);
  }
  // The tree holds the tiles' centres packed in tile order.
  std::vector<double> packed;
  tree_tile.clear();
  big.clear();
  tree_reach = 0;
  for (size_t t = 0; t < nt; ++t) {
    if (radius[t] < 0) continue;
    if (radius[t] > cut) {
      big.push_back(static_cast<uint32_t>(t));
      continue;
    }
    tree_tile.push_back(static_cast<uint32_t>(t));
    packed.insert(packed.end(), &centre[3 * t], &centre[3 * t] + 3);
    tree_reach = std::max(tree_reach, radius[t]);
  }
  packed_centres_.swap(packed);
  cloud.centre = packed_centres_.data();
  cloud.count = tree_tile.size();
  tree.reset(new Tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10)));
  neighbours();
}

void Swath::Impl::neighbours() {
  // Tile h's list: the tree's tiles whose cells may lie within tree_reach of
  // h's cap, |c - c_h| <= r_h + tree_reach + r.
  const size_t nt = radius.size();
  std::vector<std::vector<uint32_t>> lists(nt);
  parallel_for(nt, default_threads(), 256, [&](size_t t0, size_t t1) {
    std::vector<std::pair<uint32_t, double>> found;
    for (size_t h = t0; h < t1; ++h) {
      if (radius[h] < 0 || cloud.count == 0) continue;
      const double reach = radius[h] + 2 * tree_reach;
      nanoflann::RadiusResultSet<double, uint32_t> set(std::nextafter(reach * reach, 20.0), found);
      tree->radiusSearchCustomCallback(&centre[3 * h], set, nanoflann::SearchParams());
      for (const auto &f : found) {
        const uint32_t t = tree_tile[f.first];
        if (t != h && std::sqrt(f.second) <= radius[h] + tree_reach + radius[t]) {
          lists[h].push_back(t);
        }
      }
      std::sort(lists[h].begin(), lists[h].end());
    }
  });
  near_start.assign(nt + 1, 0);
  for (size_t h = 0; h < nt; ++h) near_start[h + 1] = near_start[h] + lists[h].size();
  near.clear();
  near.reserve(near_start[nt]);
  for (const auto &l : lists) near.insert(near.end(), l.begin(), l.end());
}

void Swath::Impl::spacing() {
  // Neighbour spacings along rows and columns: the extremes over all, in
  // bands of lines on the worker threads, and the median of those at 2^16
  // cells spread evenly over the swath.
  std::mutex m;
  double lo = INFINITY, hi = 0;
  auto pair = [&](size_t c, size_t n, double *l, double *h) {
    if (!has_slot(n)) return;
    const double d = chord(at_slot(c).data(), at_slot(n).data());
    *l = std::min(*l, d);
    *h = std::max(*h, d);
  };
  parallel_for(lines, default_threads(), 64, [&](size_t r0, size_t r1) {
    double l = INFINITY, h = 0;
    for (size_t r = r0; r < r1; ++r) {
      for (size_t p = 0; p < pixels; ++p) {
        const size_t c = slot(r, p);
        if (!has_slot(c)) continue;
        if (p + 1 < pixels) pair(c, slot(r, p + 1), &l, &h);
        if (r + 1 < lines) pair(c, slot(r + 1, p), &l, &h);
      }
    }
    std::lock_guard<std::mutex> lock(m);
    lo = std::min(lo, l);
    hi = std::max(hi, h);
  });
  std::vector<double> sample;
  const size_t cells = lines * pixels, step = std::max<size_t>(1, cells / 65536);
  for (size_t c = 0; c < cells; c += step) {
    if (!has(c)) continue;
    for (size_t n :
         {c % pixels + 1 < pixels ? c + 1 : c, c / pixels + 1 < lines ? c + pixels : c}) {
      if (n != c && has(n)) sample.push_back(chord(at(c).data(), at(n).data()));
    }
  }
  if (lo == INFINITY) {  // no two neighbours have positions
    min_spacing = max_spacing = median_spacing = 0;
    return;
  }
  min_spacing = metres_of_chord(lo);
  max_spacing = metres_of_chord(hi);
  median_spacing = max_spacing;
  if (!sample.empty()) {
    std::nth_element(sample.begin(), sample.begin() + sample.size() / 2, sample.end());
    median_spacing = metres_of_chord(sample[sample.size() / 2]);
  }
}

double Swath::Impl::own_radius(size_t cell) const {
  const size_t r = cell / pixels, p = cell % pixels;
  double m = -1;
  auto look = [&](bool ok, size_t n) {
    if (ok && has(n)) m = std::max(m, chord(at(cell).data(), at(n).data()));
  };
  look(p > 0, cell - 1);
  look(p + 1 < pixels, cell + 1);
  look(r > 0, cell - pixels);
  look(r + 1 < lines, cell + pixels);
  const double arc = m < 0 ? median_spacing : metres_of_chord(m);
  return chord_of(1.5 * arc);
}

void Swath::Impl::scan(size_t t, const double q[3], const Window &w, size_t k, Hit *hits, size_t *n,
                       double *bound2) const {
  // The distances first, in a loop the compiler vectorises; a cell without
  // a position (x = 4) is at least 3 away, beyond any bound (at most 2).
  const double *x = coords(t), *y = x + kTileCells, *z = y + kTileCells;
  double d2[kTileCells];
  for (size_t s = 0; s < kTileCells; ++s) {
    const double dx = x[s] - q[0], dy = y[s] - q[1], dz = z[s] - q[2];
    d2[s] = dx * dx + dy * dy + dz * dz;
  }
  for (size_t s = 0; s < kTileCells; ++s) {
    if (d2[s] > *bound2) continue;
    const Hit h{static_cast<uint32_t>(cell_of(t, s)), d2[s]};
    if (!in_window(h.cell, w)) continue;
    if (*n == k && !before(h, hits[k - 1])) continue;
    size_t j = *n < k ? (*n)++ : k - 1;
    for (; j > 0 && before(h, hits[j - 1]); --j) hits[j] = hits[j - 1];
    hits[j] = h;
    if (*n == k) *bound2 = hits[k - 1].d2;
  }
}

void Swath::Impl::candidate(uint32_t t, const double q[3], double bound2,
                            std::vector<std::pair<double, uint32_t>> *order) const {
  const double lb = chord(&centre[3 * t], q) - radius[t];
  if (lb <= 0 || lb * lb <= bound2) order->push_back({std::max(0.0, lb), t});
}

size_t Swath::Impl::nearest_k(const double q[3], const Window &w, double limit, size_t k, Hit *hits,
                              Scratch *sc) const {
  if (valid == 0 || k == 0 || k > kMaxK) return 0;
  // Every tile that may hold a cell within the bound is scanned, nearest
  // first by the least distance any of its cells can have; the bound
  // shrinks to the k-th best as cells are found. Consecutive positions are
  // mostly neighbours (sample sorts them), so the tile that answered the
  // last one (sc->hint) is scanned first; when what it finds lies
  // within its cap widened by tree_reach, only its neighbour list (and the
  // big tiles) can hold nearer cells. Otherwise the tree is asked.
  auto &found = sc->found;
  auto &order = sc->order;
  double bound2 = std::nextafter(limit * limit, 5.0);
  size_t n = 0;
  order.clear();
  uint32_t first = UINT32_MAX, second = UINT32_MAX;  // the tiles scanned already
  bool local = false;
  if (sc->hint < radius.size() && radius[sc->hint] >= 0) {
    first = sc->hint;
    scan(first, q, w, k, hits, &n, &bound2);
    local = chord(&centre[3 * first], q) + std::sqrt(bound2) <= radius[first] + tree_reach;
  }
  if (local) {
    for (size_t i = near_start[first]; i < near_start[first + 1]; ++i) {
      candidate(near[i], q, bound2, &order);
    }
  } else if (cloud.count > 0) {
    uint32_t idx = 0;
    double d2 = 0;
    tree->knnSearch(q, 1, &idx, &d2);
    if (tree_tile[idx] != first) {
      second = tree_tile[idx];
      scan(second, q, w, k, hits, &n, &bound2);
    }
    const double reach = std::sqrt(bound2) + tree_reach;
    nanoflann::RadiusResultSet<double, uint32_t> set(std::nextafter(reach * reach, 20.0), found);
    tree->radiusSearchCustomCallback(q, set, nanoflann::SearchParams());
    for (const auto &f : found) {
      const uint32_t t = tree_tile[f.first];
      if (t != first && t != second) candidate(t, q, bound2, &order);
    }
  }
  for (uint32_t t : big) {
    if (t != first && t != second) candidate(t, q, bound2, &order);
  }
  std::sort(order.begin(), order.end());
  for (const auto &o : order) {
    if (o.first * o.first > bound2) break;
    if (o.second != first && o.second != second) scan(o.second, q, w, k, hits, &n, &bound2);
  }
  if (n > 0) sc->hint = static_cast<uint32_t>(tile_of(hits[0].cell));
  return n;
}

int Swath::build(size_t lines, size_t pixels, const double *lat, const double *lon,
                 const double *time, bool per_pixel, double unit_seconds, std::string *why) {
  try {
    if (lines == 0 || pixels == 0 || lat == nullptr || lon == nullptr) {
      *why = "no positions";
      return BW_EARG;
    }
    if (time != nullptr && !(unit_seconds > 0 && std::isfinite(unit_seconds))) {
      *why = "the time unit must be a positive number of seconds";
      return BW_EARG;
    }
    if (lines > UINT32_MAX / pixels) {
      *why = "more cells than the index can hold (2^32)";
      return BW_EGEOMETRY;
    }
    std::unique_ptr<Impl> im(new Impl);
    im->lines = lines;
    im->pixels = pixels;
    if (time != nullptr) {
      im->time.assign(time, time + (per_pixel ? lines * pixels : lines));
      im->per_pixel = per_pixel;
      im->unit_seconds = unit_seconds;
    }
    im->index(lat, lon);
    if (im->valid == 0) {
      *why = "positions are all missing";
      return BW_EGEOMETRY;
    }
    impl_ = std::move(im);
    return 0;
  } catch (const std::bad_alloc &) {
    *why = "out of memory building the position index";
    return BW_ENOMEM;
  } catch (const std::exception &e) {
    *why = std::string("position index: ") + e.what();
    return BW_EINTERNAL;
  }
}

SwathInfo Swath::info() const {
  SwathInfo s;
  const Impl &im = *impl_;
  s.lines = im.lines;
  s.pixels = im.pixels;
  s.valid = im.valid;
  s.min_spacing = im.min_spacing;
  s.max_spacing = im.max_spacing;
  s.time_first = s.time_last = NAN;
  for (double t : im.time) {
    if (std::isnan(t)) continue;
    s.time_first = std::isnan(s.time_first) ? t : std::min(t, s.time_first);
    s.time_last = std::isnan(s.time_last) ? t : std::max(t, s.time_last);
  }
  s.bytes = (im.xyz_size + im.centre.capacity() + im.radius.capacity() + im.time.capacity()) *
                sizeof(double) +
            (im.tree_tile.capacity() + im.big.capacity() + im.near.capacity()) * sizeof(uint32_t) +
            im.near_start.capacity() * sizeof(size_t) + im.packed_bytes();
  // The tree's nodes and its permutation of the tiles.
  if (im.tree) s.bytes += im.tree->usedMemory(*im.tree);
  return s;
}

bool Swath::position(size_t line, size_t pixel, double *lat, double *lon) const {
  const Impl &im = *impl_;
  if (line >= im.lines || pixel >= im.pixels || !im.has(line * im.pixels + pixel)) return false;
  const auto v = im.at(line * im.pixels + pixel);
  *lat = std::atan2(v[2], std::hypot(v[0], v[1])) * (180 / M_PI);
  *lon = std::atan2(v[1], v[0]) * (180 / M_PI);
  return true;
}

}  // namespace swath
}  // namespace bw
