/* The block engine's pass-per-chunk and tile strategies (included by
 * blocks_run.h, which documents them). Internal. */
#ifndef BRINDLEWICK_GRID_BLOCKS_PASSES_H
#define BRINDLEWICK_GRID_BLOCKS_PASSES_H

#include "blocks_run.h"

namespace bw {
namespace blocks {

// More positions than one gathered block holds, on a variable read in whole
// chunks: each chunk under the box is read once and the positions whose
// cells all lie in it are answered from it, on the pool's threads. The
// cells of the positions that straddle chunks are collected on the way, as
// many positions as the budget's lists hold, and any beyond those are
// gathered afterwards.
template <typename Lookup, typename E>
size_t run_chunk_passes(const Lookup &lk, size_t budget, size_t n, BlockCache<E> *const *layers,
                        int nl, const size_t box[4]) {
  using Stencil = typename Lookup::Stencil;
  const size_t cells = lk.cells();
  const size_t tr = layers[0]->tile_rows(), tc = layers[0]->tile_cols();
  auto home = [&](const Stencil &s, size_t *cr, size_t *cc) {
    size_t r[2], c[2];
    lk.span(s, r, c);
    *cr = r[0] / tr;
    *cc = c[0] / tc;
    return r[1] / tr == *cr && c[1] / tc == *cc;
  };
  auto straddles = [&](const Stencil &s) {
    size_t hr, hc;
    return !home(s, &hr, &hc);
  };

  // One allocation serves the lists of the passes and then of the blocks.
  const size_t per_straddler = cells * sizeof(double) + sizeof(size_t);
  const size_t cap = std::min(n, std::max<size_t>(1, budget / per_straddler));
  Memory mem = list_memory(
      layers[0],
      std::max(cap * per_straddler, gathered_block(budget, n, cells) * gathered_bytes(cells)));
  E *vals = reinterpret_cast<E *>(mem.get());
  size_t *where = reinterpret_cast<size_t *>(mem.get() + cells * cap * sizeof(double));
  size_t m = 0, rest = n;  // straddlers collected; where the others begin
  Stencil s{};
  for (size_t i = 0; i < n; i++) {
    if (!lk.stencil(i, &s) || !straddles(s)) continue;
    if (m == cap) {
      rest = i;
      break;
    }
    where[m++] = i;
  }

  size_t answered = 0;
  const size_t rows[2] = {box[0] / tr, box[1] / tr}, cols[2] = {box[2] / tc, box[3] / tc};
  bool first = true;
  for (size_t cr = rows[0]; cr <= rows[1] && !any_failed(layers, nl); cr++) {
    for (size_t step = 0; step <= cols[1] - cols[0] && !any_failed(layers, nl); step++) {
      // Columns back and forth, so that the chunk held at a row's end
      // begins the next row.
      const size_t cc = (cr - rows[0]) % 2 == 0 ? cols[0] + step : cols[1] - step;
      Views<E> v;
      for (int l = 0; l < nl; l++) v.b[l] = &layers[l]->tile(cr * tr, cc * tc);
      if (any_failed(layers, nl)) break;
      answered += answer_from_views(lk, n, v, nl, first, [&](const Stencil &q) {
        size_t hr, hc;
        return home(q, &hr, &hc) && hr == cr && hc == cc;
      });
      first = false;
      for (size_t k = 0; k < m; k++) {
        lk.stencil(where[k], &s);
        const CellRecorder rec = cells_of(lk, s);
        for (size_t q = 0; q < rec.n; q++) {
          const Block<E> *b = v.b[rec.l[q]];
          if (b->holds(rec.r[q], rec.c[q])) vals[cells * k + q] = b->at(rec.r[q], rec.c[q]);
        }
      }
    }
  }
  for (size_t k = 0; k < m && !any_failed(layers, nl); k++)
    if (put_gathered(lk, where[k], vals + cells * k)) answered++;
  if (rest < n && !any_failed(layers, nl))
    answered += run_gathered(lk, budget, rest, n, layers, nl, false, straddles, mem.get());
  return answered;
}

// Tiles: the positions are taken in blocks, each block sorted by the tile
// of its first cell, so that a block reads each of its tiles about once;
// the other cells (the next row or column, the wrap to column 0) come from
// the cache. The block's keys take part of the budget, the tiles the rest.
template <typename Lookup, typename E>
size_t run_tiles(const Lookup &lk, size_t budget, size_t n, BlockCache<E> *const *layers, int nl) {
  constexpr size_t kMaxBlock = size_t{1} << 31;
  const size_t least = std::min<size_t>(256, std::max<size_t>(1, budget / 64));
  const size_t block =
      std::min({n, kMaxBlock, std::max<size_t>(least, budget / 4 / sizeof(uint64_t))});
  Memory mem = list_memory(layers[0], block * sizeof(uint64_t));
  uint64_t *keys = reinterpret_cast<uint64_t *>(mem.get());
  const size_t cache = (budget - std::min(budget, block * sizeof(uint64_t))) / nl;
  const size_t room = cache / 4 > sizeof(Block<E>) ? cache / 4 - sizeof(Block<E>) : 0;
  size_t tr, tc;
  tile_shape(layers[0]->layout(), sizeof(E), room, &tr, &tc);
  for (int l = 0; l < nl; l++) {
    layers[l]->set_budget(cache);
    layers[l]->use_tiles(tr, tc);
  }
  Cached<E> cached{layers};
  typename Lookup::Stencil s{};
  size_t answered = 0;
  for (size_t b0 = 0; b0 < n && !any_failed(layers, nl); b0 += block) {
    const size_t m = std::min(block, n - b0);
    size_t k = 0;
    for (size_t i = 0; i < m; i++) {
      if (lk.stencil(b0 + i, &s))
        keys[k++] =
            static_cast<uint64_t>(layers[0]->tile_of(lk.first_row(s), lk.first_col(s))) << 32 | i;
      else
        lk.outside(b0 + i);
    }
    std::sort(keys, keys + k);
    for (size_t q = 0; q < k && !any_failed(layers, nl); q++) {
      const size_t i = b0 + static_cast<size_t>(keys[q] & 0xffffffffu);
      lk.stencil(i, &s);
      if (lk.put(i, lk.value(s, &cached))) answered++;
    }
  }
  return answered;
}

}  // namespace blocks
}  // namespace bw

#endif
