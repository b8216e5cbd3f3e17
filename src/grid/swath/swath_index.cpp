// The swath's positions and their kd-tree (swath.h, swath_impl.h).
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "grid_sample.h"
#include "swath_impl.h"

namespace bw {
namespace swath {

namespace {

// Leaf size of the tree: measured on a 2030 x 1354 granule (bench/swath.sh),
// 16 builds faster than the default 10 and searches as fast.
constexpr size_t kLeafSize = 16;

double chord(const double *a, const double *b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

bool before(const Hit &a, const Hit &b) { return a.d2 < b.d2 || (a.d2 == b.d2 && a.cell < b.cell); }

}  // namespace

Swath::Swath() : impl_(new Impl) {}
Swath::~Swath() = default;

void Swath::Impl::index() {
  cells.clear();
  for (size_t c = 0; c < lines * pixels; ++c) {
    if (has(c)) cells.push_back(static_cast<uint32_t>(c));
  }
  cells.shrink_to_fit();
  valid = cells.size();
  // Neighbour spacings along rows and columns: the extremes, and a sample of
  // at most 2^16 of them for the median.
  const size_t pairs = 2 * lines * pixels;
  const size_t stride = std::max<size_t>(1, pairs / 65536);
  std::vector<double> sample;
  double lo = std::numeric_limits<double>::infinity(), hi = 0;
  size_t k = 0;
  for (size_t r = 0; r < lines; ++r) {
    for (size_t p = 0; p < pixels; ++p) {
      const size_t c = r * pixels + p;
      if (!has(c)) continue;
      const size_t next[2] = {p + 1 < pixels ? c + 1 : c, r + 1 < lines ? c + pixels : c};
      for (size_t n : next) {
        if (n == c || !has(n)) continue;
        const double d = chord(at(c), at(n));
        lo = std::min(lo, d);
        hi = std::max(hi, d);
        if (k++ % stride == 0) sample.push_back(d);
      }
    }
  }
  if (sample.empty()) {
    min_spacing = max_spacing = median_spacing = 0;
  } else {
    std::nth_element(sample.begin(), sample.begin() + sample.size() / 2, sample.end());
    min_spacing = metres_of_chord(lo);
    max_spacing = metres_of_chord(hi);
    median_spacing = metres_of_chord(sample[sample.size() / 2]);
  }
  cloud.xyz = xyz.data();
  cloud.cells = cells.data();
  cloud.count = cells.size();
  tree.reset(new Tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(kLeafSize)));
}

double Swath::Impl::own_radius(size_t cell) const {
  const size_t r = cell / pixels, p = cell % pixels;
  double m = -1;
  auto look = [&](bool ok, size_t n) {
    if (ok && has(n)) m = std::max(m, chord(at(cell), at(n)));
  };
  look(p > 0, cell - 1);
  look(p + 1 < pixels, cell + 1);
  look(r > 0, cell - pixels);
  look(r + 1 < lines, cell + pixels);
  const double arc = m < 0 ? median_spacing : metres_of_chord(m);
  return chord_of(1.5 * arc);
}

size_t Swath::Impl::nearest_k(const double q[3], const Window &w, double limit, size_t k,
                              Hit *hits) const {
  if (valid == 0 || k == 0 || k > kMaxK) return 0;
  const double limit2 = std::nextafter(limit * limit, 5.0);
  // The k nearest and three more, so that ties at the k-th place are seen;
  // when the last of them still ties, or the window left too few, every
  // pixel within the limit is looked at.
  const size_t m = std::min(valid, k + 3);
  uint32_t idx[kMaxK + 3];
  double d2[kMaxK + 3];
  Hit near[kMaxK + 3];
  const size_t got = tree->knnSearch(q, m, idx, d2);
  size_t kept = 0;
  for (size_t i = 0; i < got; ++i) {
    const uint32_t c = cells[idx[i]];
    if (d2[i] <= limit2 && in_window(c, w)) near[kept++] = {c, d2[i]};
  }
  // Insertion sort: a handful of hits, nearly in order already.
  for (size_t i = 1; i < kept; ++i) {
    for (size_t j = i; j > 0 && before(near[j], near[j - 1]); --j) std::swap(near[j], near[j - 1]);
  }
  const bool exhausted = got < m || d2[got - 1] > limit2;
  const bool tie = got > k && d2[got - 1] == d2[k - 1];
  if (exhausted || (kept >= k && !tie)) {
    const size_t n = std::min(k, kept);
    std::copy(near, near + n, hits);
    return n;
  }
  std::vector<std::pair<uint32_t, double>> found;
  nanoflann::SearchParams sp;
  sp.sorted = false;
  tree->radiusSearch(q, limit2, found, sp);
  std::vector<Hit> all;
  for (const auto &f : found) {
    const uint32_t c = cells[f.first];
    if (f.second <= limit2 && in_window(c, w)) all.push_back({c, f.second});
  }
  const size_t n = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(), before);
  std::copy(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), hits);
  return n;
}

bool Swath::Impl::nearest(const double q[3], const Window &w, double limit, Hit *hit) const {
  return nearest_k(q, w, limit, 1, hit) == 1;
}

int Swath::build(size_t lines, size_t pixels, const double *lat, const double *lon,
                 const double *time, bool per_pixel, double unit_seconds, std::string *why) {
  try {
    if (lines == 0 || pixels == 0 || lat == nullptr || lon == nullptr) {
      *why = "no positions";
      return BW_EARG;
    }
    if (lines > UINT32_MAX / pixels) {
      *why = "more cells than the index can hold (2^32)";
      return BW_EGEOMETRY;
    }
    std::unique_ptr<Impl> im(new Impl);
    im->lines = lines;
    im->pixels = pixels;
    im->xyz.assign(3 * lines * pixels, 0.0);
    for (size_t c = 0; c < lines * pixels; ++c) {
      double *v = &im->xyz[3 * c];
      if (std::isfinite(lat[c]) && std::isfinite(lon[c]) && std::fabs(lat[c]) <= 90) {
        unit_vector(lat[c], lon[c], v);
      } else {
        v[0] = kNoPosition;
      }
    }
    if (time != nullptr) {
      im->time.assign(time, time + (per_pixel ? lines * pixels : lines));
      im->per_pixel = per_pixel;
      im->unit_seconds = unit_seconds;
    }
    im->index();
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
  s.bytes = im.xyz.capacity() * sizeof(double) + im.cells.capacity() * sizeof(uint32_t) +
            im.time.capacity() * sizeof(double);
  // The tree's nodes and its permutation of the points.
  if (im.tree) s.bytes += im.tree->usedMemory(*im.tree);
  return s;
}

bool Swath::position(size_t line, size_t pixel, double *lat, double *lon) const {
  const Impl &im = *impl_;
  if (line >= im.lines || pixel >= im.pixels || !im.has(line * im.pixels + pixel)) return false;
  const double *v = im.at(line * im.pixels + pixel);
  *lat = std::atan2(v[2], std::hypot(v[0], v[1])) * (180 / M_PI);
  *lon = std::atan2(v[1], v[0]) * (180 / M_PI);
  return true;
}

}  // namespace swath
}  // namespace bw
