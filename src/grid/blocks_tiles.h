/* The block engine's tile strategy (included by blocks_run.h, which
 * documents the strategies). Internal. */
#ifndef BRINDLEWICK_GRID_BLOCKS_TILES_H
#define BRINDLEWICK_GRID_BLOCKS_TILES_H

#include <type_traits>
#include <utility>
#include <vector>

#include "blocks_run.h"

namespace bw {
namespace blocks {

// A key's bit set once its position is answered (positions of a block are
// below 2^31).
constexpr uint64_t kAnswered = uint64_t{1} << 31;
constexpr uint64_t kNoTile = ~uint64_t{0};

// Cells from the tiles the layers hold now, safe on several threads at once
// while no tile is read: a cell of a tile not held is noted (layer and tile
// in one number) and read as zero, and the answer is then not taken.
template <typename E>
struct HeldCells {
  BlockCache<E> *const *layers;
  uint64_t ntiles;
  const Block<E> *last[2] = {nullptr, nullptr};
  size_t nmiss = 0;
  uint64_t miss[kMaxCells] = {};
  E get(int l, size_t r, size_t c) {
    const Block<E> *b = last[l];
    if (b == nullptr || !b->holds(r, c)) {
      const size_t t = layers[l]->tile_of(r, c);
      b = layers[l]->held_tile(t);
      if (b == nullptr) {
        miss[nmiss++] = static_cast<uint64_t>(l) * ntiles + t;
        return E{};
      }
      last[l] = b;
    }
    return b->at(r, c);
  }
  // Asks for the memory of cell (r, c) of layer 0 ahead of its use (inlined:
  // see prefetch_cells).
  __attribute__((always_inline)) void prefetch(size_t r, size_t c) {
    const Block<E> *b = last[0];
    if (b == nullptr || !b->holds(r, c)) b = layers[0]->held_tile(layers[0]->tile_of(r, c));
    if (b != nullptr) __builtin_prefetch(b->addr(r, c));
  }
};

// The tile that orders a position: that of its first cell when a call's
// positions are sorted in one block; over several blocks that of its home
// cell (home_row, home_col: the nearest, when the look-up has them), the
// order callers sort their records in, so that block after block goes on
// where the last ended.
template <typename Lookup, typename = void>
struct HasHome : std::false_type {};
template <typename Lookup>
struct HasHome<Lookup, decltype(void(std::declval<const Lookup &>().home_row(
                           std::declval<const typename Lookup::Stencil &>())))> : std::true_type {};
template <typename Lookup>
size_t order_row(const Lookup &lk, const typename Lookup::Stencil &s, bool home) {
  if constexpr (HasHome<Lookup>::value)
    if (home) return lk.home_row(s);
  return lk.first_row(s);
}
template <typename Lookup>
size_t order_col(const Lookup &lk, const typename Lookup::Stencil &s, bool home) {
  if constexpr (HasHome<Lookup>::value)
    if (home) return lk.home_col(s);
  return lk.first_col(s);
}

// Answers, on the pool's threads, the positions of keys[p, q) (of the block
// that starts at b0) whose cells the layers hold, marking their keys; the
// tiles the others miss go to *missing (sorted, each once; at most most of
// them). Returns how many were answered with a value.
template <typename Lookup, typename E>
size_t answer_held(const Lookup &lk, uint64_t *keys, size_t p, size_t q, size_t b0,
                   BlockCache<E> *const *layers, std::vector<uint64_t> *missing, size_t most,
                   bool home) {
  std::mutex merge;
  size_t answered = 0;
  const uint64_t ntiles = layers[0]->tile_count();
  bw::parallel_for(q - p, bw::default_threads(), kMinSlice, [&](size_t begin, size_t end) {
    constexpr size_t kRun = 256, kAhead = 8;
    HeldCells<E> cells{layers, ntiles};
    std::vector<uint64_t> mine;
    size_t got = 0;
    typename Lookup::Stencil s[kRun];
    size_t which[kRun], at[kRun];
    // In runs: the stencils first, then the values, the home cell of a
    // position a few ahead asked for so that reads from memory overlap.
    for (size_t k0 = p + begin; k0 < p + end; k0 += kRun) {
      const size_t k1 = std::min(p + end, k0 + kRun);
      size_t m = 0;
      for (size_t k = k0; k < k1; k++) {
        if (keys[k] & kAnswered) continue;
        which[m] = b0 + static_cast<size_t>(keys[k] & (kAnswered - 1));
        at[m] = k;
        lk.stencil(which[m], &s[m]);
        m++;
      }
      for (size_t j = 0; j < m; j++) {
        if (j + kAhead < m)
          cells.prefetch(order_row(lk, s[j + kAhead], home), order_col(lk, s[j + kAhead], home));
        cells.nmiss = 0;
        const auto v = lk.value(s[j], &cells);
        if (cells.nmiss == 0) {
          if (lk.put(which[j], v)) got++;
          keys[at[j]] |= kAnswered;
          continue;
        }
        for (size_t q = 0; q < cells.nmiss && mine.size() <= most; q++)
          if (mine.empty() || mine.back() != cells.miss[q]) mine.push_back(cells.miss[q]);
      }
    }
    std::sort(mine.begin(), mine.end());
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
    std::lock_guard<std::mutex> lock(merge);
    answered += got;
    std::vector<uint64_t> both;
    std::set_union(missing->begin(), missing->end(), mine.begin(), mine.end(),
                   std::back_inserter(both));
    missing->swap(both);
  });
  return answered;
}

// Tiles: the positions are taken in blocks, each sorted by the tile that
// orders them (order_row; the input's own order within a tile), and a block
// is answered a run of its tiles at a time: the run's tiles are read
// together (on the reader's threads), the positions whose cells they hold
// are answered on the pool's threads, the tiles the others miss are read
// while they fit beside the run, and any position still missing a cell is
// answered from the caches. Tiles are shaped so that a cache holds a row of
// them across the cells the positions need (two or three rows for stencils
// of several cells) when the chunks allow: positions in the order of their
// chunks then read each tile once per pass, and the tiles stay for the next
// block and the next call. The keys take part of the budget, the tiles the
// rest.
template <typename Lookup, typename E>
size_t run_tiles(const Lookup &lk, size_t budget, size_t n, BlockCache<E> *const *layers, int nl,
                 const size_t box[4]) {
  constexpr size_t kMaxBlock = size_t{1} << 31;
  const size_t least = std::min<size_t>(256, std::max<size_t>(1, budget / 64));
  const size_t block =
      std::min({n, kMaxBlock, std::max<size_t>(least, budget / 4 / sizeof(uint64_t))});
  Memory mem = list_memory(layers[0], block * sizeof(uint64_t));
  uint64_t *keys = reinterpret_cast<uint64_t *>(mem.get());
  const size_t cache = (budget - std::min(budget, block * sizeof(uint64_t))) / nl;
  const bool several = lk.cells() > static_cast<size_t>(nl);
  // Ordered by the home cell, a stencil reaches a row of tiles up as well
  // as down.
  const bool home = HasHome<Lookup>::value && block < n;
  size_t tr, tc;
  window_tile_shape(layers[0]->layout(), sizeof(E), cache, box[3] - box[2] + 1,
                    several ? (home ? 3 : 2) : 1, &tr, &tc);
  for (int l = 0; l < nl; l++) {
    layers[l]->set_budget(cache);
    layers[l]->use_tiles(tr, tc);
  }
  const uint64_t ntiles = layers[0]->tile_count();
  // Tiles of a run: with several cells a stencil may reach the next row and
  // column of tiles, so a run leaves room for them.
  const size_t capacity = std::max<size_t>(1, layers[0]->tile_capacity());
  const size_t run =
      several ? std::max<size_t>(1, capacity / 4) : std::max<size_t>(1, capacity - 1);
  Cached<E> cached{layers};
  size_t answered = 0;
  std::vector<size_t> ids;
  std::vector<uint64_t> missing;
  for (size_t b0 = 0; b0 < n && !any_failed(layers, nl); b0 += block) {
    const size_t m = std::min(block, n - b0);
    bw::parallel_for(m, bw::default_threads(), kMinSlice, [&](size_t begin, size_t end) {
      typename Lookup::Stencil s{};
      for (size_t i = begin; i < end; i++) {
        if (lk.stencil(b0 + i, &s)) {
          const uint64_t t = layers[0]->tile_of(order_row(lk, s, home), order_col(lk, s, home));
          keys[i] = t << 32 | i;
        } else {
          lk.outside(b0 + i);
          keys[i] = kNoTile;
        }
      }
    });
    std::sort(keys, keys + m);
    const size_t k = static_cast<size_t>(std::lower_bound(keys, keys + m, kNoTile) - keys);
    for (size_t p = 0; p < k && !any_failed(layers, nl);) {
      ids.clear();
      size_t q = p;
      for (; q < k; q++) {
        const size_t t = static_cast<size_t>(keys[q] >> 32);
        if (ids.empty() || ids.back() != t) {
          if (ids.size() == run) break;
          ids.push_back(t);
        }
      }
      for (int l = 0; l < nl; l++) layers[l]->load_tiles(ids.data(), ids.size());
      if (any_failed(layers, nl)) break;
      missing.clear();
      answered += answer_held(lk, keys, p, q, b0, layers, &missing, capacity, home);
      if (!missing.empty() && ids.size() + missing.size() <= capacity) {
        std::vector<size_t> more[2];
        for (uint64_t t : missing) more[t / ntiles].push_back(static_cast<size_t>(t % ntiles));
        for (int l = 0; l < nl; l++) {
          layers[l]->load_tiles(ids.data(), ids.size());
          layers[l]->load_tiles(more[l].data(), more[l].size());
        }
        if (any_failed(layers, nl)) break;
        missing.clear();
        answered += answer_held(lk, keys, p, q, b0, layers, &missing, 0, home);
      }
      typename Lookup::Stencil s{};
      for (size_t r = p; r < q && !missing.empty() && !any_failed(layers, nl); r++) {
        if (keys[r] & kAnswered) continue;
        const size_t i = b0 + static_cast<size_t>(keys[r] & (kAnswered - 1));
        lk.stencil(i, &s);
        if (lk.put(i, lk.value(s, &cached))) answered++;
      }
      p = q;
    }
  }
  return answered;
}

}  // namespace blocks
}  // namespace bw

#endif
