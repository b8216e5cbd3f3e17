#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "chunk_reader.h"
#include "internal.h"
#include "nc_gridutils.h"
#include "nc_gridutils_index.h"
#include "worker_pool.h"

using namespace bw::grid;

// Batch look-ups. Every position goes through the same locate and
// plan_blend steps as the single functions; only the reads differ: the cells
// come from windows of the variable read in blocks.

namespace {

constexpr size_t kMinBatchBytes = 16 * 1024;
constexpr size_t kMaxTileBytes = 4 * 1024 * 1024;
constexpr size_t kMaxBlock = size_t{1} << 31;
// Positions per slice below which more threads cost more than they give.
constexpr size_t kMinSlice = 16384;

size_t batch_budget() {
  const char *text = std::getenv("BRINDLEWICK_GRID_BATCH_BYTES");
  if (text == nullptr || *text == '\0') return BW_GRID_BATCH_BYTES;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-') return BW_GRID_BATCH_BYTES;
  return v < kMinBatchBytes ? kMinBatchBytes : static_cast<size_t>(v);
}

// A rectangle of the data variable held in memory, in the type it was read
// as: float for a float variable (widening to double is exact, as in
// netCDF's own conversion), double for every other type.
template <typename E>
struct Window {
  size_t r0, c0, nr, nc, cap;
  E *data;
  uint64_t used;
  bool holds(size_t r, size_t c) const { return r - r0 < nr && c - c0 < nc; }
  double at(size_t r, size_t c) const {
    return static_cast<double>(data[(r - r0) * nc + (c - c0)]);
  }
};

// Cells of a window known to hold every cell asked for (the box of all
// positions): read-only, so that several threads may share the window.
template <typename E>
struct BoxCells {
  const Window<E> *w;
  double get(size_t r, size_t c) const { return w->at(r, c); }
};

// Cells by row and column, from one window over the bounding box of the
// positions or from a small least-recently-used cache of chunk-aligned
// tiles. A failed read sets failed() and gives zeros; the caller then starts
// over with the single functions, which report the failure.
template <typename E>
class CellSource {
 public:
  CellSource(const gridinfo_t &g, size_t reader_budget) : g_(g) { reader_.budget = reader_budget; }
  ~CellSource() {
    for (size_t k = 0; k < nslots_; k++) std::free(slots_[k].data);
    std::free(slots_);
  }
  CellSource(const CellSource &) = delete;
  CellSource &operator=(const CellSource &) = delete;

  bool failed() const { return failed_; }

  // The one window of use_box.
  const Window<E> &box() const { return slots_[0]; }

  // One window over rows r0 to r1 and columns c0 to c1 (inclusive).
  void use_box(size_t r0, size_t r1, size_t c0, size_t c1) {
    make_slots(1);
    load(&slots_[0], r0, c0, r1 - r0 + 1, c1 - c0 + 1);
    last_ = &slots_[0];
  }

  // Tiles of tile_rows x tile_cols cells, at most count of them held.
  void use_tiles(size_t tile_rows, size_t tile_cols, size_t count) {
    tr_ = tile_rows;
    tc_ = tile_cols;
    make_slots(count);
  }

  size_t tile_of(size_t r, size_t c) const {
    return r / tr_ * ((g_.numLon + tc_ - 1) / tc_) + c / tc_;
  }

  double get(size_t r, size_t c) {
    if (last_ == nullptr || !last_->holds(r, c)) last_ = fetch(r, c);
    return last_->at(r, c);
  }

  // The tile that holds cell (r, c), read if it is not held.
  const Window<E> &tile(size_t r, size_t c) {
    if (last_ == nullptr || !last_->holds(r, c)) last_ = fetch(r, c);
    return *last_;
  }

 private:
  void make_slots(size_t count) {
    slots_ = static_cast<Window<E> *>(bw::xcalloc(count, sizeof(Window<E>)));
    if (slots_ == nullptr) fatal(kBatchSlotsLocation, "Could not allocate grid batch memory.");
    nslots_ = count;
  }

  void load(Window<E> *w, size_t r0, size_t c0, size_t nr, size_t nc) {
    if (w->cap < nr * nc) {
      std::free(w->data);
      w->data = static_cast<E *>(bw::xmalloc(nr * nc * sizeof(E)));
      if (w->data == nullptr) fatal(kBatchWindowLocation, "Could not allocate grid batch memory.");
      w->cap = nr * nc;
    }
    w->r0 = r0;
    w->c0 = c0;
    w->nr = nr;
    w->nc = nc;
    w->used = ++clock_;
    const size_t start[2] = {r0, c0}, count[2] = {nr, nc};
    // One reader for the call: the file's HDF5 handles are opened once.
    if (!session_)
      session_.reset(
          new bw::Reader(g_.ncid, g_.varid, std::is_same<E, float>::value ? NC_FLOAT : NC_DOUBLE));
    if (session_->read(start, count, w->data, reader_, nullptr) != NC_NOERR) {
      failed_ = true;
      std::memset(w->data, 0, nr * nc * sizeof(E));
    }
  }

  Window<E> *fetch(size_t r, size_t c) {
    Window<E> *victim = &slots_[0];
    for (size_t k = 0; k < nslots_; k++) {
      Window<E> *w = &slots_[k];
      if (w->nr != 0 && w->holds(r, c)) {
        w->used = ++clock_;
        return w;
      }
      if (w->used < victim->used) victim = w;
    }
    const size_t r0 = r / tr_ * tr_, c0 = c / tc_ * tc_;
    load(victim, r0, c0, std::min(tr_, g_.numLat - r0), std::min(tc_, g_.numLon - c0));
    return victim;
  }

  const gridinfo_t &g_;
  Window<E> *slots_ = nullptr;
  size_t nslots_ = 0;
  Window<E> *last_ = nullptr;
  size_t tr_ = 1, tc_ = 1;
  uint64_t clock_ = 0;
  bool failed_ = false;
  bw::ReadOptions reader_;
  std::unique_ptr<bw::Reader> session_;
};

// The two kinds of look-up: the plan of a position (its cells), the span of
// rows and columns those cells cover, and the answer made from them.
struct Nearest {
  static constexpr size_t kCells = 1;  // cells one answer reads
  struct Plan {
    size_t idx[2];
  };
  static bool plan(const gridinfo_t &g, float lat, float lon, Plan *p) {
    return locate(g, lat, lon, p->idx) == 0;
  }
  static void span(const Plan &p, size_t r[2], size_t c[2]) {
    r[0] = r[1] = p.idx[0];
    c[0] = c[1] = p.idx[1];
  }
  static size_t first_row(const Plan &p) { return p.idx[0]; }
  static size_t first_col(const Plan &p) { return p.idx[1]; }
  template <typename Source>
  static int answer(const gridinfo_t &g, const Plan &p, Source *src, double *value) {
    *value = src->get(p.idx[0], p.idx[1]);
    return is_fill(*value, g.FillValue) ? 1 : 0;
  }
  static int single(gridinfo_t *g, float lat, float lon, double *value) {
    return get_bylatlon(g, lat, lon, value);
  }
};

struct Bilinear {
  static constexpr size_t kCells = 4;
  using Plan = Blend;
  static bool plan(const gridinfo_t &g, float lat, float lon, Plan *p) {
    return plan_blend(g, lat, lon, p) == 0;
  }
  static void span(const Plan &p, size_t r[2], size_t c[2]) {
    r[0] = std::min(p.i0, p.i1);
    r[1] = std::max(p.i0, p.i1);
    c[0] = std::min(p.j0, p.j1);
    c[1] = std::max(p.j0, p.j1);
  }
  static size_t first_row(const Plan &p) { return p.i0; }
  static size_t first_col(const Plan &p) { return p.j0; }
  template <typename Source>
  static int answer(const gridinfo_t &, const Plan &p, Source *src, double *value) {
    // The corners in the order the single function reads them.
    double v[4];
    v[0] = src->get(p.i0, p.j0);
    v[1] = src->get(p.i0, p.j1);
    v[2] = src->get(p.i1, p.j0);
    v[3] = src->get(p.i1, p.j1);
    *value = blend(p, v);
    return 0;
  }
  static int single(gridinfo_t *g, float lat, float lon, double *value) {
    return interp_gridvar(g, lat, lon, value);
  }
};

// Tile shape: the variable's chunks (whole rows for contiguous storage),
// halved until a tile fits tile_bytes, then doubled while it stays within
// tile_bytes and kMaxTileBytes, so that one read is worth its call.
void tile_shape(const gridinfo_t &g, size_t elem, size_t tile_bytes, size_t *tr, size_t *tc) {
  size_t chunk[2] = {1, g.numLon};
  int storage = NC_CONTIGUOUS;
  if (nc_inq_var_chunking(g.ncid, g.varid, &storage, chunk) != NC_NOERR || storage != NC_CHUNKED) {
    chunk[0] = 1;
    chunk[1] = g.numLon;
  }
  size_t r = std::max<size_t>(1, std::min(chunk[0], g.numLat));
  size_t c = std::max<size_t>(1, std::min(chunk[1], g.numLon));
  while (r * c * elem > tile_bytes && (r > 1 || c > 1)) {
    if (c >= r)
      c = (c + 1) / 2;
    else
      r = (r + 1) / 2;
  }
  const size_t goal = std::min(tile_bytes, kMaxTileBytes);
  for (;;) {
    if (c < g.numLon && 2 * r * c * elem <= goal)
      c *= 2;
    else if (r < g.numLat && 2 * r * c * elem <= goal)
      r *= 2;
    else
      break;
  }
  *tr = std::min(r, g.numLat);
  *tc = std::min(c, g.numLon);
}

// The chunk shape when the variable is stored in chunks larger than
// tile_bytes. A tile cut from such a chunk would inflate the whole chunk
// again for every tile; such variables are read in whole chunks instead.
bool whole_chunks(const gridinfo_t &g, size_t elem, size_t tile_bytes, size_t *tr, size_t *tc) {
  size_t chunk[2] = {0, 0};
  int storage = NC_CONTIGUOUS;
  if (nc_inq_var_chunking(g.ncid, g.varid, &storage, chunk) != NC_NOERR || storage != NC_CHUNKED)
    return false;
  const size_t r = std::max<size_t>(1, std::min(chunk[0], g.numLat));
  const size_t c = std::max<size_t>(1, std::min(chunk[1], g.numLon));
  if (r <= tile_bytes / elem / c) return false;
  *tr = r;
  *tc = c;
  return true;
}

// The cells an answer asks for, in the order it asks for them, and then
// their values given back in that order: answer() itself says which cells
// a position needs, so the gathering below cannot disagree with it.
struct CellRecorder {
  size_t n = 0, r[4] = {}, c[4] = {};
  double get(size_t row, size_t col) {
    r[n] = row;
    c[n] = col;
    n++;
    return 0;
  }
};
struct CellReplay {
  const double *v;
  double get(size_t, size_t) { return *v++; }
};

// A take() or want() that accepts every plan.
constexpr auto kEveryPlan = [](const auto &) { return true; };

template <typename Kind>
CellRecorder cells_of(const gridinfo_t &g, const typename Kind::Plan &p) {
  CellRecorder rec;
  double unused;
  Kind::answer(g, p, &rec, &unused);
  return rec;
}

// The answer of position i from its gathered cells, given to put.
template <typename Kind, typename Put>
void put_gathered(const gridinfo_t &g, const float *lat, const float *lon, size_t i,
                  const double *cells, Put put) {
  typename Kind::Plan p{};
  Kind::plan(g, lat[i], lon[i], &p);
  CellReplay replay{cells};
  double v;
  const int res = Kind::answer(g, p, &replay, &v);
  put(i, v, res);
}

// Answers, on the pool's threads, the positions whose plan take() accepts
// from the cells of window w, which must hold them all; positions without
// cells get the fill value when answer_outside is set. Returns how many
// were answered with a value.
template <typename Kind, typename E, typename Take>
size_t answer_from_window(const gridinfo_t &g, size_t n, const float *lat, const float *lon,
                          const Window<E> &w, bool answer_outside, Take take, double *value,
                          int *result) {
  std::mutex merge;
  size_t answered = 0;
  bw::parallel_for(n, bw::default_threads(), kMinSlice, [&](size_t begin, size_t end) {
    BoxCells<E> cells{&w};
    typename Kind::Plan q{};
    size_t mine = 0;
    for (size_t i = begin; i < end; i++) {
      double v = g.FillValue;
      int res = 1;
      if (Kind::plan(g, lat[i], lon[i], &q)) {
        if (!take(q)) continue;
        res = Kind::answer(g, q, &cells, &v);
      } else if (!answer_outside) {
        continue;
      }
      value[i] = v;
      if (result != nullptr) result[i] = res;
      if (res == 0) mine++;
    }
    std::lock_guard<std::mutex> lock(merge);
    answered += mine;
  });
  return answered;
}

// Whole chunks, one held at a time: every cell the positions of a block
// need is gathered chunk by chunk, so that each chunk is inflated once per
// block (and the chunk held at the end of a block starts the next one),
// then every position is answered from its gathered cells. A block is the
// next positions that want() takes (positions without cells are answered
// with the fill value on the way when answer_outside is set); the block's
// lists take the budget; the call holds at most the budget plus one chunk.
template <typename Kind>
constexpr size_t kGatheredBytes = Kind::kCells *(sizeof(uint64_t) + sizeof(double)) +
                                  sizeof(size_t);

// Positions in one gathered block.
template <typename Kind>
size_t gathered_block(size_t budget, size_t n) {
  return std::min({n, size_t{1} << 29, std::max<size_t>(1, budget / kGatheredBytes<Kind>)});
}

// mem, when not null, holds gathered_block(budget, n) positions' lists.
template <typename Kind, typename E, typename Put, typename Want>
void run_gathered(const gridinfo_t &g, size_t budget, size_t n, const float *lat, const float *lon,
                  CellSource<E> *src, Put put, bool answer_outside, Want want,
                  unsigned char *given = nullptr) {
  constexpr size_t kCells = Kind::kCells;
  const size_t block = gathered_block<Kind>(budget, n);
  unsigned char *mem = given;
  if (mem == nullptr) mem = static_cast<unsigned char *>(bw::xmalloc(block * kGatheredBytes<Kind>));
  if (mem == nullptr) fatal(kBatchKeysLocation, "Could not allocate grid batch memory.");
  uint64_t *keys = reinterpret_cast<uint64_t *>(mem);
  double *vals = reinterpret_cast<double *>(keys + kCells * block);
  size_t *where = reinterpret_cast<size_t *>(vals + kCells * block);
  typename Kind::Plan p{};
  bool downward = false;
  for (size_t next = 0; next < n && !src->failed();) {
    size_t m = 0, k = 0;
    for (; next < n && m < block; next++) {
      if (!Kind::plan(g, lat[next], lon[next], &p)) {
        if (answer_outside) put(next, g.FillValue, 1);
        continue;
      }
      if (!want(p)) continue;
      const CellRecorder rec = cells_of<Kind>(g, p);
      for (size_t q = 0; q < rec.n; q++) {
        keys[k++] =
            static_cast<uint64_t>(src->tile_of(rec.r[q], rec.c[q])) << 32 | (kCells * m + q);
      }
      where[m++] = next;
    }
    std::sort(keys, keys + k);
    if (downward) std::reverse(keys, keys + k);
    downward = !downward;
    for (size_t q = 0; q < k && !src->failed(); q++) {
      // The cell is found again from its position: cheaper than keeping
      // it, and the saved room makes the blocks, and so the chunk turns,
      // go further.
      const size_t slot = static_cast<size_t>(keys[q] & 0xffffffffu), i = where[slot / kCells];
      Kind::plan(g, lat[i], lon[i], &p);
      const CellRecorder rec = cells_of<Kind>(g, p);
      vals[slot] = src->get(rec.r[slot % kCells], rec.c[slot % kCells]);
    }
    for (size_t s = 0; s < m && !src->failed(); s++)
      put_gathered<Kind>(g, lat, lon, where[s], vals + kCells * s, put);
  }
  if (given == nullptr) std::free(mem);
}

// Whether reading each chunk under the box once, scanning every position
// for each chunk, costs less than gathering block by block, which reads
// each chunk once per block of positions that touches it. A rough model of
// this machine's costs: a chunk read takes 50 us plus 2 ns a byte (inflate
// and copy), a scan 100 ns a position.
template <typename Kind>
bool passes_pay(size_t budget, size_t n, size_t row0, size_t row1, size_t col0, size_t col1,
                size_t chunk_bytes) {
  const size_t block = gathered_block<Kind>(budget, n);
  if (n <= block) return false;  // one block reads each chunk once
  const double chunks = static_cast<double>(row1 - row0 + 1) * static_cast<double>(col1 - col0 + 1);
  const double read = 50e3 + 2.0 * static_cast<double>(chunk_bytes);
  const double blocks = std::ceil(static_cast<double>(n) / static_cast<double>(block));
  const double touched = std::min(chunks, static_cast<double>(block * Kind::kCells));
  const double passes = chunks * (read + 100.0 * static_cast<double>(n));
  return passes < blocks * touched * read;
}

// More positions than one gathered block holds: each chunk under the box
// is read once and the positions whose cells all lie in it are answered
// from it, on the pool's threads. The cells of the positions that straddle
// chunks are collected on the way, as many positions as the budget's lists
// hold, and any beyond those are gathered afterwards. Answers go to value
// and result directly from the passes, to put otherwise. Returns the
// positions the passes answered (put counts the others).
template <typename Kind, typename E, typename Put>
size_t run_chunk_passes(const gridinfo_t &g, size_t budget, size_t n, const float *lat,
                        const float *lon, CellSource<E> *src, const size_t box[4], size_t tr,
                        size_t tc, double *value, int *result, Put put) {
  constexpr size_t kCells = Kind::kCells;
  auto home = [&](const typename Kind::Plan &p, size_t *cr, size_t *cc) {
    size_t r[2], c[2];
    Kind::span(p, r, c);
    *cr = r[0] / tr;
    *cc = c[0] / tc;
    return r[1] / tr == *cr && c[1] / tc == *cc;
  };
  auto straddles = [&](const typename Kind::Plan &p) {
    size_t hr, hc;
    return !home(p, &hr, &hc);
  };

  // One allocation serves the lists of the passes and then of the blocks.
  constexpr size_t kPerStraddler = kCells * sizeof(double) + sizeof(size_t);
  const size_t cap = std::min(n, std::max<size_t>(1, budget / kPerStraddler));
  unsigned char *mem = static_cast<unsigned char *>(bw::xmalloc(
      std::max(cap * kPerStraddler, gathered_block<Kind>(budget, n) * kGatheredBytes<Kind>)));
  if (mem == nullptr) fatal(kBatchKeysLocation, "Could not allocate grid batch memory.");
  double *vals = reinterpret_cast<double *>(mem);
  size_t *where = reinterpret_cast<size_t *>(vals + kCells * cap);
  size_t m = 0, rest = n;  // straddlers collected; where the others begin
  typename Kind::Plan p{};
  for (size_t i = 0; i < n; i++) {
    if (!Kind::plan(g, lat[i], lon[i], &p) || !straddles(p)) continue;
    if (m == cap) {
      rest = i;
      break;
    }
    where[m++] = i;
  }

  size_t answered = 0;
  const size_t rows[2] = {box[0] / tr, box[1] / tr}, cols[2] = {box[2] / tc, box[3] / tc};
  bool first = true;
  for (size_t cr = rows[0]; cr <= rows[1] && !src->failed(); cr++) {
    for (size_t step = 0; step <= cols[1] - cols[0] && !src->failed(); step++) {
      // Columns back and forth, so that the chunk held at a row's end
      // begins the next row.
      const size_t cc = (cr - rows[0]) % 2 == 0 ? cols[0] + step : cols[1] - step;
      const Window<E> &w = src->tile(cr * tr, cc * tc);
      if (src->failed()) break;
      answered += answer_from_window<Kind, E>(
          g, n, lat, lon, w, first,
          [&](const typename Kind::Plan &q) {
            size_t hr, hc;
            return home(q, &hr, &hc) && hr == cr && hc == cc;
          },
          value, result);
      first = false;
      for (size_t k = 0; k < m; k++) {
        Kind::plan(g, lat[where[k]], lon[where[k]], &p);
        const CellRecorder rec = cells_of<Kind>(g, p);
        for (size_t q = 0; q < rec.n; q++)
          if (w.holds(rec.r[q], rec.c[q])) vals[kCells * k + q] = w.at(rec.r[q], rec.c[q]);
      }
    }
  }
  for (size_t k = 0; k < m && !src->failed(); k++)
    put_gathered<Kind>(g, lat, lon, where[k], vals + kCells * k, put);
  if (rest < n && !src->failed()) {
    run_gathered<Kind, E>(
        g, budget, n - rest, lat + rest, lon + rest, src,
        [&](size_t i, double v, int res) { put(rest + i, v, res); }, false, straddles, mem);
  }
  std::free(mem);
  return answered;
}

template <typename Kind, typename E>
size_t run_batch(const gridinfo_t &g, size_t n, const float *lat, const float *lon, double *value,
                 int *result, bool *failed) {
  // A quarter of the budget is left to the chunk reader for the chunks it
  // has in flight; the windows and keys live in the rest.
  const size_t reader_budget = std::min(bw::kDefaultReadBudget, batch_budget() / 4);
  const size_t budget = batch_budget() - reader_budget;
  typename Kind::Plan p{};
  size_t answered = 0;
  auto put = [&](size_t i, double v, int res) {
    value[i] = v;
    if (result != nullptr) result[i] = res;
    if (res == 0) answered++;
  };

  // First pass: the bounding box of every cell the positions need, over
  // slices of the positions on the pool's threads.
  const int threads = bw::default_threads();
  std::mutex merge;
  size_t rmin = SIZE_MAX, rmax = 0, cmin = SIZE_MAX, cmax = 0;
  bw::parallel_for(n, threads, kMinSlice, [&](size_t begin, size_t end) {
    typename Kind::Plan q{};
    size_t r0 = SIZE_MAX, r1 = 0, c0 = SIZE_MAX, c1 = 0;
    for (size_t i = begin; i < end; i++) {
      if (!Kind::plan(g, lat[i], lon[i], &q)) continue;
      size_t r[2], c[2];
      Kind::span(q, r, c);
      r0 = std::min(r0, r[0]);
      r1 = std::max(r1, r[1]);
      c0 = std::min(c0, c[0]);
      c1 = std::max(c1, c[1]);
    }
    std::lock_guard<std::mutex> lock(merge);
    rmin = std::min(rmin, r0);
    rmax = std::max(rmax, r1);
    cmin = std::min(cmin, c0);
    cmax = std::max(cmax, c1);
  });
  if (rmin == SIZE_MAX) {
    for (size_t i = 0; i < n; i++) put(i, g.FillValue, 1);
    return 0;
  }

  CellSource<E> src(g, reader_budget);
  const size_t box_rows = rmax - rmin + 1, box_cols = cmax - cmin + 1;
  const size_t room = budget - sizeof(Window<E>);
  if (box_rows <= room / sizeof(E) / box_cols) {
    src.use_box(rmin, rmax, cmin, cmax);
    if (src.failed()) {
      *failed = true;
      return 0;
    }
    // Each answer depends on its position and the window alone: slices of
    // the positions are answered on the pool's threads.
    return answer_from_window<Kind, E>(g, n, lat, lon, src.box(), true, kEveryPlan, value, result);
  }

  size_t tr, tc;
  if (whole_chunks(g, sizeof(E), budget / 4, &tr, &tc)) {
    src.use_tiles(tr, tc, 1);
    if (!passes_pay<Kind>(budget, n, rmin / tr, rmax / tr, cmin / tc, cmax / tc,
                          tr * tc * sizeof(E))) {
      run_gathered<Kind, E>(g, budget, n, lat, lon, &src, put, true, kEveryPlan);
    } else {
      const size_t box[4] = {rmin, rmax, cmin, cmax};
      const size_t passed =
          run_chunk_passes<Kind, E>(g, budget, n, lat, lon, &src, box, tr, tc, value, result, put);
      answered += passed;
    }
    *failed = src.failed();
    return answered;
  }

  // Tiles: the positions are taken in blocks, each block sorted by the tile
  // of its first cell, so that a block reads each of its tiles about once;
  // the other corners (the next row or column, the wrap to column 0) come
  // from the cache.
  const size_t block =
      std::min({n, kMaxBlock, std::max<size_t>(256, budget / 4 / sizeof(uint64_t))});
  uint64_t *keys = static_cast<uint64_t *>(bw::xmalloc(block * sizeof(uint64_t)));
  if (keys == nullptr) fatal(kBatchKeysLocation, "Could not allocate grid batch memory.");
  const size_t cache = budget - block * sizeof(uint64_t);
  tile_shape(g, sizeof(E), cache / 4 - sizeof(Window<E>), &tr, &tc);
  src.use_tiles(tr, tc, std::max<size_t>(4, cache / (tr * tc * sizeof(E) + sizeof(Window<E>))));
  for (size_t b0 = 0; b0 < n && !src.failed(); b0 += block) {
    const size_t m = std::min(block, n - b0);
    size_t k = 0;
    for (size_t i = 0; i < m; i++) {
      if (Kind::plan(g, lat[b0 + i], lon[b0 + i], &p))
        keys[k++] =
            static_cast<uint64_t>(src.tile_of(Kind::first_row(p), Kind::first_col(p))) << 32 | i;
      else
        put(b0 + i, g.FillValue, 1);
    }
    std::sort(keys, keys + k);
    for (size_t q = 0; q < k && !src.failed(); q++) {
      const size_t i = b0 + static_cast<size_t>(keys[q] & 0xffffffffu);
      Kind::plan(g, lat[i], lon[i], &p);
      double v;
      const int res = Kind::answer(g, p, &src, &v);
      put(i, v, res);
    }
  }
  std::free(keys);
  *failed = src.failed();
  return answered;
}

template <typename Kind>
size_t batch(gridinfo_t *grid, size_t n, const float *lat, const float *lon, double *value,
             int *result) {
  if (grid == nullptr) {
    if (result != nullptr) std::fill(result, result + n, 1);
    return 0;
  }
  nc_type type = NC_NAT;
  if (nc_inq_vartype(grid->ncid, grid->varid, &type) != NC_NOERR) type = NC_NAT;
  // The blocks are read once each; the chunk cache would only hold a second
  // copy of them. It is switched off for the call and set back after.
  size_t cache_size = 0, cache_slots = 0;
  float cache_preemption = 0;
  const bool cache_known = nc_get_var_chunk_cache(grid->ncid, grid->varid, &cache_size,
                                                  &cache_slots, &cache_preemption) == NC_NOERR;
  if (cache_known)
    nc_set_var_chunk_cache(grid->ncid, grid->varid, 0, cache_slots, cache_preemption);
  bool failed = false;
  size_t answered = type == NC_FLOAT
                        ? run_batch<Kind, float>(*grid, n, lat, lon, value, result, &failed)
                        : run_batch<Kind, double>(*grid, n, lat, lon, value, result, &failed);
  if (cache_known)
    nc_set_var_chunk_cache(grid->ncid, grid->varid, cache_size, cache_slots, cache_preemption);
  if (!failed) return answered;
  // A block could not be read: answer position by position, so that the
  // first failing read is reported exactly as the single function does.
  answered = 0;
  for (size_t i = 0; i < n; i++) {
    const int res = Kind::single(grid, lat[i], lon[i], &value[i]);
    if (result != nullptr) result[i] = res;
    if (res == 0) answered++;
  }
  return answered;
}

}  // namespace

size_t get_bylatlon_many(gridinfo_t *grid, size_t n, const float *lat, const float *lon,
                         double *value, int *result) {
  return batch<Nearest>(grid, n, lat, lon, value, result);
}

size_t interp_gridvar_many(gridinfo_t *grid, size_t n, const float *lat, const float *lon,
                           double *value, int *result) {
  return batch<Bilinear>(grid, n, lat, lon, value, result);
}
