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

}  // namespace blocks
}  // namespace bw

#endif
