// Sampling a handle over 2-D positions: the swath engine locates the
// positions, the handle's layers (blocks of decoded cells, kept between
// calls within the budget) give the cells' values.
#include "grid_sample_swath.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "blocks.h"
#include "grid_sample_decode.h"

namespace bw {
namespace sample {

namespace {

// The cells of one layer of the handle, read as tiles through its block
// cache and decoded as the regular path decodes them.
template <typename E>
class LayerCells final : public bw::swath::CellSource {
 public:
  // Nothing is read or set up here: the layer's block cache is touched at the first fetch or
  // stored, through cache().
  LayerCells(bw_grid *g, int layer) : g_(g), layer_(layer), decode_(g->dec) {}

  // Called by the engine with cell numbers, line * pixels + pixel, and answers with a return code:
  // a Failure or bad_alloc from the cache is caught here and becomes a code with *why. Other
  // exceptions pass through. On failure, out may be filled only in part.
  int fetch(size_t n, const uint64_t *cells, double *out, std::string *why) override {
    try {
      bw::blocks::BlockCache<E> *c = cache();
      const size_t px = g_->lon.n;
      for (size_t k = 0; k < n; k++) out[k] = decode_(c->get(cells[k] / px, cells[k] % px));
      return 0;
    } catch (const Failure &f) {
      *why = f.what;
      failed = true;
      return f.code;
    } catch (const std::bad_alloc &) {
      *why = g_->where() + ": out of memory";
      // Tells run_layer that *why already carries its full text, so that where() isn't put in
      // front a second time.
      failed = true;
      return BW_ENOMEM;
    }
  }

  // The stored cell (line, pixel), for exact integers.
  E stored(size_t line, size_t pixel) { return cache()->get(line, pixel); }

  // Set by fetch and not cleared: a LayerCells serves one call of the sampler, so a failure ends
  // its use.
  bool failed = false;

 private:
  // The layer's cache, given its budget and tile shape the first time this object asks for it.
  // Each sampling call makes new LayerCells, so the setup runs again per call and follows the
  // current budget.
  bw::blocks::BlockCache<E> *cache() {
    bw::blocks::BlockCache<E> *c = g_->cache<E>(layer_);
    if (!ready_) {
      // Tiles of the chunks (halved to fit a quarter of the share), or
      // whole chunks when tiles cut from them would inflate a chunk each.
      const bw::blocks::Layout &lay = c->layout();
      const size_t share = g_->kept_budget();
      size_t tr = 1, tc = 1;
      if (bw::blocks::whole_chunks(lay, sizeof(E), share / 4)) {
        // A chunk may reach past the grid: chunks of 512 rows over 300 lines give tiles of 300
        // rows.
        tr = std::min(lay.chunk_rows, lay.rows);
        tc = std::min(lay.chunk_cols, lay.cols);
      } else {
        bw::blocks::tile_shape(lay, sizeof(E), share / 4, &tr, &tc);
      }
      c->set_budget(share);
      c->use_tiles(tr, tc);
      // Set last, so that a setup step that throws is run again at the next request.
      ready_ = true;
    }
    return c;
  }

  bw_grid *g_;
  int layer_;
  CellValue<E> decode_;
  bool ready_ = false;
};

// One run of the engine over the layer of cells; throws the engine's or the source's
// failure.
template <typename E>
void run_layer(bw_grid *g, const bw::swath::SampleOptions &so, size_t n, const double *lat,
               const double *lon, double *value, unsigned char *status,
               const bw::swath::Report &rep, LayerCells<E> *cells) {
  std::string why;
  const int rc = g->swath->index->sample(so, n, lat, lon, cells, value, status, rep, &why);
  // The engine's own messages lack the handle's name and get it here; those of fetch are passed on
  // as they are.
  if (rc != 0) fail(rc, cells->failed ? why : g->where() + ": " + why);
}

// Runs the engine over the first layer straight into the caller's arrays, blends in the second
// layer when there are two, then reads integers again for exact. The layers are trimmed last,
// since stored() still reads through the first one's cache.
template <typename E>
void sample_typed(bw_grid *g, int method, size_t n, const double *lat, const double *lon,
                  const double *time, double *value, long long *exact, unsigned char *status,
                  double *distance, double *pixel_time) {
  SwathGrid &s = *g->swath;
  bw::swath::SampleOptions so;
  so.method = method;
  so.radius = s.radius;
  // Without times from the caller, the gap limit keeps the engine's default along with the time
  // itself.
  if (time != nullptr) {
    so.max_gap = s.max_gap;
    so.time = time;
  }
  std::vector<size_t> line, pixel;
  // The engine reports the cell of each position only when exact needs it; otherwise the report
  // holds null pointers for both.
  if (exact != nullptr) {
    line.resize(n);
    pixel.resize(n);
  }
  const bw::swath::Report rep{distance, pixel_time, exact != nullptr ? line.data() : nullptr,
                              exact != nullptr ? pixel.data() : nullptr};
  LayerCells<E> first(g, 0);
  run_layer<E>(g, so, n, lat, lon, value, status, rep, &first);
  if (g->nlayers == 2) {
    // Each bracketing step sampled on its own, then blended as on a
    // regular grid: no data at either step gives no data.
    std::vector<double> later(n);
    // Needed by the engine but not read afterwards: the final status comes from the blended value
    // and the first run.
    std::vector<unsigned char> st(n);
    LayerCells<E> second(g, 1);
    // The empty report leaves distance, pixel_time and the cells as the first run wrote them.
    run_layer<E>(g, so, n, lat, lon, later.data(), st.data(), {}, &second);
    const double w = g->time_weight;
    for (size_t i = 0; i < n; i++) {
      // With w = 0.25, values 10 and 14 give 0.75 * 10 + 0.25 * 14 = 11. A NaN at either step
      // stays NaN even at weight 0, since 0 * NaN is NaN.
      value[i] = (1 - w) * value[i] + w * later[i];
      // An outside position keeps its status; the others are judged anew, because a cell with data
      // in the first step may have none in the second.
      if (status != nullptr && status[i] != BW_OUTSIDE)
        status[i] = std::isnan(value[i]) ? BW_NODATA : BW_OK;
    }
  }
  if (exact != nullptr) {
    // Only a single stored cell has an exact integer: a bilinear value or a blend of two steps is
    // a mean, so exact is 0 there.
    const bool exact_ok = method == BW_NEAREST && g->nlayers == 1 && exact_integers(*g);
    for (size_t i = 0; i < n; i++) {
      exact[i] = 0;
      if (exact_ok && line[i] != SIZE_MAX && !std::isnan(value[i]))
        exact[i] = static_cast<long long>(first.stored(line[i], pixel[i]));
    }
  }
  // Between calls the layers keep what their share of the budget holds.
  for (int l = 0; l < g->nlayers; l++) g->cache<E>(l)->trim();
}

// Values of known cells, in the order of cells, read by calling fetch directly with no look-up of
// positions. Two layers are blended by time_weight as in sample_typed.
template <typename E>
void values_of(bw_grid *g, const std::vector<uint64_t> &cells, std::vector<double> *out) {
  out->assign(cells.size(), kNaN);
  LayerCells<E> first(g, 0);
  std::string why;
  // No where() is added, since the message comes from fetch and not from the engine.
  if (int rc = first.fetch(cells.size(), cells.data(), out->data(), &why)) fail(rc, why);
  if (g->nlayers == 2) {
    std::vector<double> later(cells.size());
    LayerCells<E> second(g, 1);
    if (int rc = second.fetch(cells.size(), cells.data(), later.data(), &why)) fail(rc, why);
    const double w = g->time_weight;
    for (size_t k = 0; k < cells.size(); k++) (*out)[k] = (1 - w) * (*out)[k] + w * later[k];
  }
}

}  // namespace

void swath_sample(bw_grid *g, int method, size_t n, const double *lat, const double *lon,
                  const double *time, double *value, long long *exact, unsigned char *status,
                  double *distance, double *pixel_time) {
  // A negative weight means that the time asked for lies outside the time axis: each position is
  // answered as outside, and no cell is read.
  if (g->time_weight < 0) {
    for (size_t i = 0; i < n; i++) {
      value[i] = kNaN;
      if (status != nullptr) status[i] = BW_OUTSIDE;
      if (exact != nullptr) exact[i] = 0;
      if (distance != nullptr) distance[i] = kNaN;
      if (pixel_time != nullptr) pixel_time[i] = kNaN;
    }
    return;
  }
  switch (g->cells) {
    case Cells::kFloat:
      return sample_typed<float>(g, method, n, lat, lon, time, value, exact, status, distance,
                                 pixel_time);
    case Cells::kDouble:
      return sample_typed<double>(g, method, n, lat, lon, time, value, exact, status, distance,
                                  pixel_time);
    case Cells::kInt64:
      return sample_typed<long long>(g, method, n, lat, lon, time, value, exact, status, distance,
                                     pixel_time);
    case Cells::kUInt64:
      return sample_typed<unsigned long long>(g, method, n, lat, lon, time, value, exact, status,
                                              distance, pixel_time);
  }
}

namespace {

// The cells inside the box, ascending, and their values.
void box_cells(bw_grid *g, double west, double east, double south, double north,
               std::vector<uint64_t> *cells, std::vector<double> *vals) {
  const SwathGrid &s = *g->swath;
  std::string why;
  if (int rc = s.index->region(west, east, south, north, cells, &why))
    fail(rc, g->where() + ": " + why);
  // Unlike swath_sample, which answers such a time with NaN, a region fails. The box is checked
  // first, so a failure of region() is the one reported when both apply.
  if (g->time_weight < 0)
    fail(BW_EREGION, g->where() + ": the time asked for lies outside the time axis");
  switch (g->cells) {
    case Cells::kFloat:
      return values_of<float>(g, *cells, vals);
    case Cells::kDouble:
      return values_of<double>(g, *cells, vals);
    case Cells::kInt64:
      return values_of<long long>(g, *cells, vals);
    case Cells::kUInt64:
      return values_of<unsigned long long>(g, *cells, vals);
  }
}

}  // namespace

// Lists the cells in the box as three parallel arrays in ascending cell order. They come from
// malloc and pass to the caller through out, which is written only at the end, so a throw leaves
// it as it was.
void swath_points(bw_grid *g, double west, double east, double south, double north,
                  bw_points *out) {
  const SwathGrid &s = *g->swath;
  std::vector<uint64_t> cells;
  std::vector<double> vals;
  box_cells(g, west, east, south, north, &cells, &vals);
  const size_t n = cells.size();
  double *la = static_cast<double *>(std::malloc(n * sizeof(double)));
  double *lo = static_cast<double *>(std::malloc(n * sizeof(double)));
  double *da = static_cast<double *>(std::malloc(n * sizeof(double)));
  if (la == nullptr || lo == nullptr || da == nullptr) {
    std::free(la);
    std::free(lo);
    std::free(da);
    throw std::bad_alloc();
  }
  const size_t px = s.pos.pixels;
  for (size_t k = 0; k < n; k++) {
    // NaN stands unless position() writes the pair.
    double a = kNaN, b = kNaN;
    s.index->position(cells[k] / px, cells[k] % px, &a, &b);
    // Positions come back from unit vectors a few units in the last place
    // off; stored as floats, they round back to the stored value.
    if (s.float_positions) {
      a = static_cast<double>(static_cast<float>(a));
      b = static_cast<double>(static_cast<float>(b));
    }
    la[k] = a;
    lo[k] = b;
    da[k] = vals[k];
  }
  out->n = n;
  out->lat = la;
  out->lon = lo;
  out->data = da;
}

void swath_window(bw_grid *g, double west, double east, double south, double north,
                  bw_swath_window *out) {
  const size_t px = g->swath->pos.pixels;
  std::vector<uint64_t> cells;
  std::vector<double> vals;
  // What follows relies on at least one cell, as front() and back() need one, and on ascending
  // order.
  box_cells(g, west, east, south, north, &cells, &vals);
  // Cells come line after line: the first and last give the lines.
  const size_t l0 = cells.front() / px, l1 = cells.back() / px;
  // Starts p0 above each valid pixel number and p1 at the lowest, so the first cell sets the
  // range. Pixels need this scan because, unlike lines, they don't ascend over the whole list.
  size_t p0 = px, p1 = 0;
  for (uint64_t c : cells) {
    p0 = std::min<size_t>(p0, c % px);
    p1 = std::max<size_t>(p1, c % px);
  }
  const size_t lines = l1 - l0 + 1, pixels = p1 - p0 + 1, n = lines * pixels;
  double *data = static_cast<double *>(std::malloc(n * sizeof(double)));
  // Zeroed, so cells of the rectangle that lie outside the box stay 0. A NaN in data with inside 1
  // is thus a cell in the box without data.
  auto *inside = static_cast<unsigned char *>(std::calloc(n, 1));
  if (data == nullptr || inside == nullptr) {
    std::free(data);
    std::free(inside);
    throw std::bad_alloc();
  }
  for (size_t k = 0; k < n; k++) data[k] = kNaN;
  for (size_t k = 0; k < cells.size(); k++) {
    // In the example above, cell 306 goes to (3 - 2) * 3 + 6 - 5 = 4, the middle of the second
    // row.
    const size_t at = (cells[k] / px - l0) * pixels + cells[k] % px - p0;
    data[at] = vals[k];
    inside[at] = 1;
  }
  // Both arrays now belong to the caller, to be released with free.
  out->line0 = l0;
  out->lines = lines;
  out->pixel0 = p0;
  out->pixels = pixels;
  out->data = data;
  out->inside = inside;
}

// The strings handed out point into g, so they hold only while the handle lives and its strings
// are unchanged.
void swath_info(const bw_grid &g, bw_grid_swath_info *out) {
  std::memset(out, 0, sizeof *out);
  // Empty strings replace the null pointers left by memset, so a handle without 2-D positions also
  // gives readable text, with its numbers all 0.
  out->lat = out->lon = out->time = out->time_units = "";
  out->time_first_iso = out->time_last_iso = "";
  if (!g.swath) return;
  const SwathGrid &s = *g.swath;
  out->kind = BW_GRID_SWATH;
  out->lat = s.pos.lat.path.c_str();
  out->lon = s.pos.lon.path.c_str();
  // A negative var marks positions without a time variable.
  out->time = s.pos.time.var >= 0 ? s.pos.time.path.c_str() : "";
  out->time_per_pixel = s.pos.time.var >= 0 && s.pos.time_per_pixel;
  out->lines = s.figures.lines;
  out->pixels = s.figures.pixels;
  out->valid = s.figures.valid;
  out->min_spacing = s.figures.min_spacing;
  out->max_spacing = s.figures.max_spacing;
  out->index_bytes = s.figures.bytes;
  out->time_units = s.pos.time.var >= 0 ? s.pos.time_units.c_str() : "";
  out->time_first = s.figures.time_first;
  out->time_last = s.figures.time_last;
  out->time_first_iso = s.time_first_iso.c_str();
  out->time_last_iso = s.time_last_iso.c_str();
  out->radius = s.radius;
  out->max_gap = s.max_gap;
}

}  // namespace sample
}  // namespace bw
