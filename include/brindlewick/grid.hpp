/* The C++ layer over the sampling path (grid_sample.h): a Grid owns one
 * handle and reports every failure as a bw::Error carrying the return code
 * and the library's message. It adds no behaviour of its own: every answer,
 * outcome and threading rule is the C interface's, documented there.
 *
 * Header-only; needs C++17. Positions and outputs are passed as bw::span,
 * which is std::span when the caller builds with C++20 and a small
 * equivalent (pointer and length, built from a pointer and a size, an
 * array, or a std::vector) otherwise.
 *
 *   bw::Grid grid("sst.nc", bw::GridOptions{{"sst"}});
 *   std::vector<double> v = grid.sample(bw::Method::bilinear, lat, lon);
 *
 * A Grid is movable, not copyable; one Grid is used by one thread at a time,
 * different Grids on different threads at once. */
#ifndef BRINDLEWICK_GRID_HPP
#define BRINDLEWICK_GRID_HPP

#include <stddef.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#if __cplusplus >= 202002L && __has_include(<span>)
#include <span>
#endif

#include "grid_sample.h"

namespace bw {

#if __cplusplus >= 202002L && defined(__cpp_lib_span)
using std::span;
#else
/* A view of n contiguous elements, as std::span (C++17 callers). */
template <class T>
class span {
 public:
  span() noexcept = default;
  span(T *data, size_t size) noexcept : data_(data), size_(size) {}
  template <size_t N>
  span(T (&a)[N]) noexcept : data_(a), size_(N) {}
  template <class V, class = decltype(std::declval<V &>().data())>
  span(V &v) noexcept : data_(v.data()), size_(v.size()) {}
  T *data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T &operator[](size_t i) const noexcept { return data_[i]; }
  T *begin() const noexcept { return data_; }
  T *end() const noexcept { return data_ + size_; }

 private:
  T *data_ = nullptr;
  size_t size_ = 0;
};
#endif

/* A failure of the sampling path: code() is the BW_E* return code, what()
 * the library's message (bw_grid_last_error), or bw_strerror(code) when the
 * library kept none. */
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string &message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

enum class Method { nearest = BW_NEAREST, bilinear = BW_BILINEAR };

/* The options of bw_grid_open (grid_sample.h), as values: empty lists and an
 * empty time mean none, budget 0 the default. */
struct GridOptions {
  std::vector<std::string> varnames;
  std::vector<std::string> index;
  std::string time;
  bool raw = false;
  size_t budget = 0;
};

/* The options of bw_grid_open2 for grids of 2-D positions (curvilinear
 * grids, swaths): empty paths are found, radius (metres) and max_gap
 * (seconds) 0 are the defaults. */
struct SwathOptions {
  std::string lat;
  std::string lon;
  std::string time;
  double radius = 0;
  double max_gap = 0;
};

/* A region's cells (bw_grid_region): rows north to south, columns eastward;
 * data holds lat.size() * lon.size() values, row after row, NaN without
 * data. */
struct Region {
  std::vector<double> lat;
  std::vector<double> lon;
  double south = 0, north = 0, west = 0, east = 0;
  std::vector<double> data;
};

/* Cells or pixels listed one by one (bw_grid_region_points): each with its
 * position and its value, NaN without data. */
struct Points {
  std::vector<double> lat;
  std::vector<double> lon;
  std::vector<double> data;
};

class Grid {
 public:
  /* Opens path (bw_grid_open). Throws bw::Error on failure. */
  explicit Grid(const std::string &path, const GridOptions &options = GridOptions())
      : Grid(path, options, SwathOptions()) {}

  /* Opens path with options for 2-D positions (bw_grid_open2). Throws
   * bw::Error on failure. */
  Grid(const std::string &path, const GridOptions &options, const SwathOptions &swath) {
    std::vector<const char *> names = c_list(options.varnames);
    std::vector<const char *> index = c_list(options.index);
    bw_grid_options o = bw_grid_options();
    o.varnames = options.varnames.empty() ? nullptr : names.data();
    o.index = options.index.empty() ? nullptr : index.data();
    o.time = options.time.empty() ? nullptr : options.time.c_str();
    o.raw = options.raw ? 1 : 0;
    o.budget = options.budget;
    bw_grid_swath_options sw = bw_grid_swath_options();
    sw.lat = swath.lat.empty() ? nullptr : swath.lat.c_str();
    sw.lon = swath.lon.empty() ? nullptr : swath.lon.c_str();
    sw.time = swath.time.empty() ? nullptr : swath.time.c_str();
    sw.radius = swath.radius;
    sw.max_gap = swath.max_gap;
    const int rc = bw_grid_open2(path.c_str(), &o, &sw, &g_);
    if (rc != 0) throw error(rc, nullptr);
  }
  Grid(Grid &&other) noexcept : g_(std::exchange(other.g_, nullptr)) {}
  Grid &operator=(Grid &&other) noexcept {
    if (this != &other) {
      bw_grid_close(g_);
      g_ = std::exchange(other.g_, nullptr);
    }
    return *this;
  }
  Grid(const Grid &) = delete;
  Grid &operator=(const Grid &) = delete;
  ~Grid() { bw_grid_close(g_); }

  /* Answers lat.size() positions into value (and status, when not empty)
   * with bw_grid_sample. Throws bw::Error with BW_EARG when the sizes
   * differ, or on a failure of the call. */
  void sample(Method method, span<const double> lat, span<const double> lon, span<double> value,
              span<unsigned char> status = span<unsigned char>()) {
    if (lon.size() != lat.size() || value.size() != lat.size() ||
        (!status.empty() && status.size() != lat.size()))
      throw Error(BW_EARG, "bw::Grid::sample: lat, lon, value and status differ in length");
    const int rc =
        bw_grid_sample(handle(), static_cast<int>(method), lat.size(), lat.data(), lon.data(),
                       value.data(), status.empty() ? nullptr : status.data());
    if (rc != 0) throw error(rc, g_);
  }

  /* The same, returning the values. */
  std::vector<double> sample(Method method, span<const double> lat, span<const double> lon) {
    std::vector<double> value(lat.size());
    sample(method, lat, lon, span<double>(value.data(), value.size()));
    return value;
  }

  /* The cells inside the box (bw_grid_region). Throws bw::Error. */
  Region region(double west, double east, double south, double north) {
    bw_region r = bw_region();
    const int rc = bw_grid_region(handle(), west, east, south, north, &r);
    if (rc != 0) throw error(rc, g_);
    Region out;
    out.lat.assign(r.lat, r.lat + r.nlat);
    out.lon.assign(r.lon, r.lon + r.nlon);
    out.data.assign(r.data, r.data + r.nlat * r.nlon);
    out.south = r.south;
    out.north = r.north;
    out.west = r.west;
    out.east = r.east;
    bw_region_free(&r);
    return out;
  }

  /* The cells or pixels inside the box, one by one (bw_grid_region_points:
   * on 2-D positions the pixels inside, line after line). Throws
   * bw::Error. */
  Points region_points(double west, double east, double south, double north) {
    bw_points p = bw_points();
    const int rc = bw_grid_region_points(handle(), west, east, south, north, &p);
    if (rc != 0) throw error(rc, g_);
    Points out;
    out.lat.assign(p.lat, p.lat + p.n);
    out.lon.assign(p.lon, p.lon + p.n);
    out.data.assign(p.data, p.data + p.n);
    bw_points_free(&p);
    return out;
  }

  /* The budget of later calls (bw_grid_set_budget; 0: the default).
   * Throws bw::Error on failure. */
  void set_budget(size_t bytes) {
    const int rc = bw_grid_set_budget(handle(), bytes);
    if (rc != 0) throw error(rc, g_);
  }

  /* The handle's view of the grid (bw_grid_get_info); its pointers stay
   * valid while this Grid lives. */
  bw_grid_info info() const {
    bw_grid_info i = bw_grid_info();
    const int rc = bw_grid_get_info(handle(), &i);
    if (rc != 0) throw error(rc, g_);
    return i;
  }

  /* bw_grid_sample_report on a grid of 2-D positions: also the distance in
   * metres to the pixel that answered and its time (distance and
   * pixel_time may be empty; time may be empty without a window). Throws
   * bw::Error with BW_EARG when the sizes differ, or on a failure. */
  void report(Method method, span<const double> lat, span<const double> lon,
              span<const double> time, span<double> value, span<unsigned char> status,
              span<double> distance, span<double> pixel_time) {
    const size_t n = lat.size();
    if (lon.size() != n || value.size() != n || (!time.empty() && time.size() != n) ||
        (!status.empty() && status.size() != n) || (!distance.empty() && distance.size() != n) ||
        (!pixel_time.empty() && pixel_time.size() != n))
      throw Error(BW_EARG, "bw::Grid::report: the arrays differ in length");
    const int rc = bw_grid_sample_report(handle(), static_cast<int>(method), n, lat.data(),
                                         lon.data(), time.empty() ? nullptr : time.data(),
                                         value.data(), status.empty() ? nullptr : status.data(),
                                         distance.empty() ? nullptr : distance.data(),
                                         pixel_time.empty() ? nullptr : pixel_time.data());
    if (rc != 0) throw error(rc, g_);
  }

  /* What a grid of 2-D positions holds (bw_grid_get_swath_info; kind
   * BW_GRID_REGULAR and zeros for a regular grid). */
  bw_grid_swath_info swath_info() const {
    bw_grid_swath_info i = bw_grid_swath_info();
    const int rc = bw_grid_get_swath_info(handle(), &i);
    if (rc != 0) throw error(rc, g_);
    return i;
  }

  /* The spacing of one axis (bw_grid_get_spacing, BW_AXIS_LAT or
   * BW_AXIS_LON). */
  bw_grid_spacing spacing(int axis) const {
    bw_grid_spacing sp = bw_grid_spacing();
    const int rc = bw_grid_get_spacing(handle(), axis, &sp);
    if (rc != 0) throw error(rc, g_);
    return sp;
  }

  /* The data variable's attributes (bw_grid_get_attributes); the pointers
   * in them stay valid while this Grid lives. Throws bw::Error. */
  std::vector<bw_grid_attribute> attributes() {
    size_t n = 0;
    const bw_grid_attribute *a = nullptr;
    const int rc = bw_grid_get_attributes(handle(), &n, &a);
    if (rc != 0) throw error(rc, g_);
    return std::vector<bw_grid_attribute>(a, a + n);
  }

  /* The C handle, for calls this layer does not wrap; null after a move. */
  bw_grid *get() const noexcept { return g_; }

 private:
  static std::vector<const char *> c_list(const std::vector<std::string> &v) {
    std::vector<const char *> out;
    for (const std::string &s : v) out.push_back(s.c_str());
    out.push_back(nullptr);
    return out;
  }
  static Error error(int rc, const bw_grid *g) {
    const char *m = bw_grid_last_error(g);
    return Error(rc, m != nullptr && *m != '\0' ? m : bw_strerror(rc));
  }
  bw_grid *handle() const {
    if (g_ == nullptr) throw Error(BW_EARG, "bw::Grid: used after a move");
    return g_;
  }

  bw_grid *g_ = nullptr;
};

}  // namespace bw

#endif
