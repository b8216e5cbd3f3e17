/* The block engine's strategies: how a call answers its positions from the
 * blocks of one or two layers of a grid (blocks.h). answer_all picks one:
 * - one window over the box of every cell the positions need, when it fits
 *   the budget (answered on the pool's threads);
 * - whole chunks, for a variable stored in chunks larger than a quarter of
 *   a layer's budget: the cells gathered chunk by chunk in blocks of
 *   positions, or one pass over each chunk when the cost model says that is
 *   cheaper (more positions than one block of the budget holds);
 * - chunk-aligned tiles kept by the cache, the positions taken in blocks
 *   sorted by the tile of their home cell and answered on the pool's
 *   threads from the tiles held, a run of tiles read at a time
 *   (blocks_tiles.h).
 * Every strategy gives each position the value its own cells give: the
 * answers do not depend on the strategy, the budget or the threads.
 *
 * A Lookup is the path's kind of look-up:
 *   using Stencil = ...;     the cells of one position and their weights
 *   size_t cells() const;    cells one stencil reads over all layers (<= 8)
 *   bool stencil(size_t i, Stencil *s) const;   false: position i has no
 *                            place in the grid
 *   void span(const Stencil &, size_t r[2], size_t c[2]) const;   the
 *                            rows and columns (inclusive) its cells cover
 *   size_t first_row(const Stencil &) const, first_col(...) const;   the
 *                            home cell, whose tile orders the positions
 *                            (any of its cells gives the same answers)
 *   template <typename Cells> double value(const Stencil &, Cells *) const;
 *                            reads cells->get(layer, row, col)
 *   bool put(size_t i, double v) const;   stores position i's answer;
 *                            true when it counts as answered
 *   void outside(size_t i) const;   stores the answer of a position
 *                            without a place
 * and, optionally (HasAnswerRun), runs of positions answered at once from
 * views that hold all their cells, as stencil, value and put or outside
 * would answer them one by one:
 *   static constexpr size_t kRun;   the longest run
 *   bool answers_runs(const Views<E> &) const;   whether it takes these
 *   size_t answer_run(size_t i0, size_t m, const Views<E> &) const;
 *                            answers positions i0 .. i0 + m - 1 (m <= kRun);
 *                            returns how many were answered with a value
 * stencil, value, put and outside run on the pool's threads for distinct
 * positions at once. Internal: not installed, not exported. */
#ifndef BRINDLEWICK_GRID_BLOCKS_RUN_H
#define BRINDLEWICK_GRID_BLOCKS_RUN_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "blocks.h"
#include "worker_pool.h"

namespace bw {
namespace blocks {

constexpr size_t kMaxCells = 8;
// Positions per slice below which more threads cost more than they give.
constexpr size_t kMinSlice = 16384;
// Positions a thread takes at a time when it answers from held blocks: the
// threads share a call's positions in pieces this small, so that one that
// starts late or is held up leaves less for the others to wait on.
constexpr size_t kPiece = 2048;

struct FreeMemory {
  void operator()(void *p) const { std::free(p); }
};
using Memory = std::unique_ptr<unsigned char, FreeMemory>;

// The cells a value asks for, in the order it asks for them; replayed, the
// values gathered for them in that order. value() itself says which cells a
// position needs, so the gathering cannot disagree with it.
struct CellRecorder {
  size_t n = 0;
  int l[kMaxCells] = {};
  size_t r[kMaxCells] = {}, c[kMaxCells] = {};
  double get(int layer, size_t row, size_t col) {
    l[n] = layer;
    r[n] = row;
    c[n] = col;
    n++;
    return 0;
  }
};
template <typename E>
struct CellReplay {
  const E *v;
  E get(int, size_t, size_t) { return *v++; }
};

// One block per layer that holds the cells asked for; read-only, so that
// several threads may share it.
template <typename E>
struct Views {
  const Block<E> *b[2] = {nullptr, nullptr};
  E get(int l, size_t r, size_t c) const { return b[l]->at(r, c); }
};

// Cells from the layers' caches, read on demand.
template <typename E>
struct Cached {
  BlockCache<E> *const *layers;
  E get(int l, size_t r, size_t c) { return layers[l]->get(r, c); }
};

template <typename Lookup>
CellRecorder cells_of(const Lookup &lk, const typename Lookup::Stencil &s) {
  CellRecorder rec;
  lk.value(s, &rec);
  return rec;
}

template <typename E>
bool any_failed(BlockCache<E> *const *layers, int nl) {
  for (int l = 0; l < nl; l++)
    if (layers[l]->failed()) return true;
  return false;
}

// Memory for a call's lists, from the first layer's reader.
template <typename E>
Memory list_memory(BlockCache<E> *cache, size_t bytes) {
  return Memory(static_cast<unsigned char *>(cache->reader()->allocate(bytes, Use::kList)));
}

// The stencils of positions i0 .. i0 + m - 1 into s, ok[q] telling whether
// position i0 + q has a place: through the look-up's stencil_run when it
// has one (the same stencils, computed a run at a time), else one by one.
template <typename Lookup, typename = void>
struct HasRun : std::false_type {};
template <typename Lookup>
struct HasRun<Lookup,
              decltype(void(std::declval<const Lookup &>().stencil_run(0, 0, nullptr, nullptr)))>
    : std::true_type {};
template <typename Lookup>
void stencil_run(const Lookup &lk, size_t i0, size_t m, typename Lookup::Stencil *s,
                 unsigned char *ok) {
  if constexpr (HasRun<Lookup>::value) {
    lk.stencil_run(i0, m, s, ok);
  } else {
    for (size_t q = 0; q < m; q++) ok[q] = lk.stencil(i0 + q, &s[q]);
  }
}

// The box (inclusive rows and columns) of every cell the positions need,
// over slices of the positions on the pool's threads. False when no
// position has a place in the grid.
template <typename Lookup>
bool cell_box(const Lookup &lk, size_t n, size_t box[4]) {
  std::mutex merge;
  size_t ra = SIZE_MAX, rb = 0, ca = SIZE_MAX, cb = 0;
  bw::parallel_pieces(n, bw::default_threads(), kMinSlice, kPiece, [&](size_t begin, size_t end) {
    constexpr size_t kRun = 512;
    typename Lookup::Stencil s[kRun];
    unsigned char ok[kRun];
    size_t r0 = SIZE_MAX, r1 = 0, c0 = SIZE_MAX, c1 = 0;
    for (size_t b0 = begin; b0 < end; b0 += kRun) {
      const size_t m = std::min(kRun, end - b0);
      stencil_run(lk, b0, m, s, ok);
      for (size_t q = 0; q < m; q++) {
        if (!ok[q]) continue;
        size_t r[2], c[2];
        lk.span(s[q], r, c);
        r0 = std::min(r0, r[0]);
        r1 = std::max(r1, r[1]);
        c0 = std::min(c0, c[0]);
        c1 = std::max(c1, c[1]);
      }
    }
    std::lock_guard<std::mutex> lock(merge);
    ra = std::min(ra, r0);
    rb = std::max(rb, r1);
    ca = std::min(ca, c0);
    cb = std::max(cb, c1);
  });
  box[0] = ra;
  box[1] = rb;
  box[2] = ca;
  box[3] = cb;
  return ra != SIZE_MAX;
}

// Asks for the memory of a stencil's cells ahead of their use. Inlined
// into the loop that answers: GCC takes a function whose only effect is a
// prefetch for one without effects and drops its calls.
template <typename Lookup, typename E>
__attribute__((always_inline)) inline void prefetch_cells(const Lookup &lk,
                                                          const typename Lookup::Stencil &s,
                                                          const Views<E> &v, int nl) {
  size_t r[2], c[2];
  lk.span(s, r, c);
  for (int l = 0; l < nl; l++) {
    if (v.b[l]->holds(r[0], c[0])) __builtin_prefetch(v.b[l]->addr(r[0], c[0]));
    if (r[1] != r[0] && v.b[l]->holds(r[1], c[0])) __builtin_prefetch(v.b[l]->addr(r[1], c[0]));
  }
}

// Answers, on the pool's threads (threads of them, the caller's among them;
// 0: default_threads()), the positions whose stencil take() accepts from
// the views, which must hold all their cells; positions without a place are
// answered as outside when answer_outside is set. In a slice, positions go
// in runs: the stencils of a run first, then its cells, asked for a few
// positions ahead so that reads from memory overlap. Returns how many were
// answered with a value.
template <typename Lookup, typename E, typename Take>
size_t answer_from_views(const Lookup &lk, size_t n, const Views<E> &views, int nl,
                         bool answer_outside, Take take, int threads = 0) {
  std::mutex merge;
  size_t answered = 0;
  if (threads <= 0) threads = bw::default_threads();
  bw::parallel_pieces(n, threads, kMinSlice, kPiece, [&](size_t begin, size_t end) {
    constexpr size_t kRun = 512, kAhead = 16;
    typename Lookup::Stencil s[kRun];
    size_t which[kRun];
    const Views<E> v = views;
    size_t mine = 0;
    for (size_t b0 = begin; b0 < end; b0 += kRun) {
      const size_t m = std::min(kRun, end - b0);
      unsigned char ok[kRun];
      stencil_run(lk, b0, m, s, ok);
      size_t k = 0;
      for (size_t q = 0; q < m; q++) {
        if (ok[q]) {
          if (!take(s[q])) continue;
          if (k != q) s[k] = s[q];
          which[k++] = b0 + q;
        } else if (answer_outside) {
          lk.outside(b0 + q);
        }
      }
      for (size_t q = 0; q < std::min(k, kAhead); q++) prefetch_cells(lk, s[q], v, nl);
      for (size_t q = 0; q < k; q++) {
        if (q + kAhead < k) prefetch_cells(lk, s[q + kAhead], v, nl);
        if (lk.put(which[q], lk.value(s[q], &v))) mine++;
      }
    }
    std::lock_guard<std::mutex> lock(merge);
    answered += mine;
  });
  return answered;
}

// Whether the look-up answers a run of positions from held views itself
// (answers_runs(views), then answer_run(i0, m, views) for m <= kRun,
// returning how many it answered with a value): one pass over the run's
// places and one over its cells, for the kinds of grid it takes.
template <typename Lookup, typename E, typename = void>
struct HasAnswerRun : std::false_type {};
template <typename Lookup, typename E>
struct HasAnswerRun<Lookup, E,
                    decltype(void(std::declval<const Lookup &>().answer_run(
                        0, 0, std::declval<const Views<E> &>())))> : std::true_type {};

// Answers every position from views that hold all their cells, those
// without a place as outside, as answer_from_views does (on as many
// threads; 0: default_threads()).
template <typename Lookup, typename E>
size_t answer_every(const Lookup &lk, size_t n, const Views<E> &views, int nl, int threads = 0) {
  if (threads <= 0) threads = bw::default_threads();
  if constexpr (HasAnswerRun<Lookup, E>::value) {
    if (lk.answers_runs(views)) {
      std::mutex merge;
      size_t answered = 0;
      bw::parallel_pieces(n, threads, kMinSlice, kPiece, [&](size_t begin, size_t end) {
        size_t mine = 0;
        for (size_t b0 = begin; b0 < end; b0 += Lookup::kRun)
          mine += lk.answer_run(b0, std::min(Lookup::kRun, end - b0), views);
        std::lock_guard<std::mutex> lock(merge);
        answered += mine;
      });
      return answered;
    }
  }
  return answer_from_views(
      lk, n, views, nl, true, [](const auto &) { return true; }, threads);
}

// Bytes of the lists of one gathered position: a key and a cell per cell
// and the position's index.
inline size_t gathered_bytes(size_t cells) {
  return cells * (sizeof(uint64_t) + sizeof(double)) + sizeof(size_t);
}

// Positions in one gathered block.
inline size_t gathered_block(size_t budget, size_t n, size_t cells) {
  return std::min({n, size_t{1} << 29, std::max<size_t>(1, budget / gathered_bytes(cells))});
}

// The answer of position i from its gathered cells.
template <typename Lookup, typename E>
bool put_gathered(const Lookup &lk, size_t i, const E *cells) {
  typename Lookup::Stencil s{};
  lk.stencil(i, &s);
  CellReplay<E> replay{cells};
  return lk.put(i, lk.value(s, &replay));
}

// Whole chunks, one held per layer at a time: every cell the positions of
// a block need is gathered chunk by chunk, so that each chunk is inflated
// once per block (and the chunk held at the end of a block starts the
// next), then every position is answered from its gathered cells. A block
// is the next positions from first on that want() takes (positions without
// a place are answered on the way when answer_outside is set); the block's
// lists take the budget. mem, when not null, holds a block's lists.
template <typename Lookup, typename E, typename Want>
size_t run_gathered(const Lookup &lk, size_t budget, size_t first, size_t n,
                    BlockCache<E> *const *layers, int nl, bool answer_outside, Want want,
                    unsigned char *mem = nullptr) {
  const size_t cells = lk.cells();
  const size_t block = gathered_block(budget, n - first, cells);
  Memory own;
  if (mem == nullptr) {
    own = list_memory(layers[0], block * gathered_bytes(cells));
    mem = own.get();
  }
  uint64_t *keys = reinterpret_cast<uint64_t *>(mem);
  E *vals = reinterpret_cast<E *>(keys + cells * block);
  size_t *where = reinterpret_cast<size_t *>(keys + 2 * cells * block);
  const uint64_t ntiles = layers[0]->tile_count();
  typename Lookup::Stencil s{};
  size_t answered = 0;
  bool downward = false;
  for (size_t next = first; next < n && !any_failed(layers, nl);) {
    size_t m = 0, k = 0;
    for (; next < n && m < block; next++) {
      if (!lk.stencil(next, &s)) {
        if (answer_outside) lk.outside(next);
        continue;
      }
      if (!want(s)) continue;
      const CellRecorder rec = cells_of(lk, s);
      for (size_t q = 0; q < rec.n; q++) {
        const uint64_t tile = static_cast<uint64_t>(rec.l[q]) * ntiles +
                              layers[rec.l[q]]->tile_of(rec.r[q], rec.c[q]);
        keys[k++] = tile << 32 | (cells * m + q);
      }
      where[m++] = next;
    }
    std::sort(keys, keys + k);
    if (downward) std::reverse(keys, keys + k);
    downward = !downward;
    for (size_t q = 0; q < k && !any_failed(layers, nl); q++) {
      // The cell is found again from its position: cheaper than keeping
      // it, and the saved room makes the blocks, and so the chunk turns,
      // go further.
      const size_t slot = static_cast<size_t>(keys[q] & 0xffffffffu);
      lk.stencil(where[slot / cells], &s);
      const CellRecorder rec = cells_of(lk, s);
      const size_t c = slot % cells;
      vals[slot] = layers[rec.l[c]]->get(rec.r[c], rec.c[c]);
    }
    for (size_t p = 0; p < m && !any_failed(layers, nl); p++)
      if (put_gathered(lk, where[p], vals + cells * p)) answered++;
  }
  return answered;
}

// Whether reading each chunk under the box once, scanning every position
// for each chunk, costs less than gathering block by block, which reads
// each chunk once per block of positions that touches it. A rough model of
// this machine's costs: a chunk read takes 50 us plus 2 ns a byte (inflate
// and copy), a scan 100 ns a position.
inline bool passes_pay(size_t budget, size_t n, size_t cells, int nl, const size_t chunks_box[4],
                       size_t chunk_bytes) {
  const size_t block = gathered_block(budget, n, cells);
  if (n <= block) return false;  // one block reads each chunk once
  const double chunks = static_cast<double>(chunks_box[1] - chunks_box[0] + 1) *
                        static_cast<double>(chunks_box[3] - chunks_box[2] + 1);
  const double read = nl * (50e3 + 2.0 * static_cast<double>(chunk_bytes));
  const double blocks = std::ceil(static_cast<double>(n) / static_cast<double>(block));
  const double touched = std::min(chunks, static_cast<double>(block * cells));
  const double passes = chunks * (read + 100.0 * static_cast<double>(n));
  return passes < blocks * touched * read;
}

template <typename Lookup, typename E>
size_t run_chunk_passes(const Lookup &lk, size_t budget, size_t n, BlockCache<E> *const *layers,
                        int nl, const size_t box[4]);

template <typename Lookup, typename E>
size_t run_tiles(const Lookup &lk, size_t budget, size_t n, BlockCache<E> *const *layers, int nl,
                 const size_t box[4]);

/* Answers positions 0 .. n - 1 of lk from the caches of its nl layers (1
 * or 2, of one layout) within budget bytes of blocks and lists over all
 * layers; widen: windows grow to whole chunks when they still fit (for
 * caches kept between calls). Returns how many positions were answered
 * with a value. A reader that returns codes leaves failed() set on its
 * cache and the answers then unspecified; a reader that throws ends the
 * call there. Allocations go through the first layer's reader. The caches'
 * budgets are the call's own afterwards: a cache kept between calls sets
 * its budget again and trims. */
template <typename Lookup, typename E>
size_t answer_all(const Lookup &lk, size_t n, BlockCache<E> *const *layers, int nl, size_t budget,
                  bool widen) {
  const size_t share = budget / static_cast<size_t>(nl);
  Views<E> views;
  // Layers that hold the whole grid from an earlier call answer at once: no
  // pass over the positions to find the box of their cells first.
  bool whole = !any_failed(layers, nl);
  for (int l = 0; l < nl && whole; l++) {
    const Layout &lay = layers[l]->layout();
    if (lay.rows == 0 || lay.cols == 0) whole = false;
    if (whole) views.b[l] = layers[l]->held_window(0, lay.rows - 1, 0, lay.cols - 1);
    whole = whole && views.b[l] != nullptr;
  }
  if (whole) {
    for (int l = 0; l < nl; l++) layers[l]->set_budget(share);
    return answer_every(lk, n, views, nl);
  }
  size_t box[4];
  if (!cell_box(lk, n, box)) {
    for (size_t i = 0; i < n; i++) lk.outside(i);
    return 0;
  }
  bool window = true;
  for (int l = 0; l < nl && window; l++) {
    layers[l]->set_budget(share);
    views.b[l] = layers[l]->window(box[0], box[1], box[2], box[3], widen);
    window = views.b[l] != nullptr;
  }
  if (any_failed(layers, nl)) return 0;
  if (window) return answer_every(lk, n, views, nl);

  const Layout &lay = layers[0]->layout();
  if (whole_chunks(lay, sizeof(E), share / 4)) {
    // One chunk per layer held at a time, beyond the budget the lists take.
    const size_t tr = std::min(lay.chunk_rows, lay.rows), tc = std::min(lay.chunk_cols, lay.cols);
    for (int l = 0; l < nl; l++) {
      layers[l]->set_budget(0);
      layers[l]->use_tiles(tr, tc);
    }
    const size_t chunks[4] = {box[0] / tr, box[1] / tr, box[2] / tc, box[3] / tc};
    if (!passes_pay(budget, n, lk.cells(), nl, chunks, tr * tc * sizeof(E)))
      return run_gathered(lk, budget, 0, n, layers, nl, true, [](const auto &) { return true; });
    return run_chunk_passes(lk, budget, n, layers, nl, box);
  }
  return run_tiles(lk, budget, n, layers, nl, box);
}

}  // namespace blocks
}  // namespace bw

#include "blocks_passes.h"
#include "blocks_tiles.h"

#endif
