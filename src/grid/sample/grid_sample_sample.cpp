#include <cmath>
#include <cstddef>

#include "blocks_run.h"
#include "grid_sample_decode.h"
#include "grid_sample_handle.h"
#include "grid_sample_runs.h"
#include "grid_sample_swath.h"

namespace bw {
namespace sample {

namespace {

// The cells of one position and its weights, in stored indices.
struct Stencil {
  size_t r0, r1, c0, c1;
  double u, t;  // weights of r1 and c1
};

// The stencil of one position from its places along the two axes.
__attribute__((always_inline)) inline void nearest_stencil(const bw_grid &g, size_t ar, size_t ac,
                                                           Stencil *p) {
  p->r0 = p->r1 = g.lat.stored(ar);
  p->c0 = p->c1 = g.lon.stored(ac);
  p->u = p->t = 0;
}

__attribute__((always_inline)) inline void linear_stencil(const bw_grid &g, double gr, double gc,
                                                          Stencil *p) {
  size_t a0, a1;
  linear_pair(g.lat, gr, &a0, &a1, &p->u);
  p->r0 = g.lat.stored(a0);
  p->r1 = g.lat.stored(a1);
  linear_pair(g.lon, gc, &a0, &a1, &p->t);
  p->c0 = g.lon.stored(a0);
  p->c1 = g.lon.stored(a1);
}

__attribute__((always_inline)) inline bool stencil_of(const bw_grid &g, int method, double lat,
                                                      double lon, Stencil *p) {
  if (method == BW_NEAREST) {
    size_t ar = 0, ac = 0;
    if (!nearest_of(g.lat, lat, &ar) || !nearest_of(g.lon, lon, &ac)) return false;
    nearest_stencil(g, ar, ac, p);
    return true;
  }
  double gr = 0, gc = 0;
  if (!fraction(g.lat, lat, &gr) || !fraction(g.lon, lon, &gc)) return false;
  linear_stencil(g, gr, gc, p);
  return true;
}

// The stencils of stencils_of from the runs of both axes.
void run_stencils(const bw_grid &g, int method, const double *lat, const double *lon, size_t m,
                  Stencil *s, unsigned char *ok) {
  constexpr size_t kPart = 128;
  uint32_t r0[kPart], r1[kPart], c0[kPart], c1[kPart];
  double u[kPart], t[kPart];
  unsigned char okc[kPart];
  for (size_t p0 = 0; p0 < m; p0 += kPart) {
    const size_t n = std::min(kPart, m - p0);
    if (method == BW_NEAREST) {
      nearest_run(g.lat, lat + p0, n, r0, ok + p0);
      nearest_run(g.lon, lon + p0, n, c0, okc);
      for (size_t j = 0; j < n; j++) {
        ok[p0 + j] &= okc[j];
        s[p0 + j] = Stencil{r0[j], r0[j], c0[j], c0[j], 0, 0};
      }
      continue;
    }
    linear_run(g.lat, lat + p0, n, r0, r1, u, ok + p0);
    linear_run(g.lon, lon + p0, n, c0, c1, t, okc);
    for (size_t j = 0; j < n; j++) {
      ok[p0 + j] &= okc[j];
      s[p0 + j] = Stencil{r0[j], r1[j], c0[j], c1[j], u[j], t[j]};
    }
  }
}

// The stencils of positions i0 .. i0 + m - 1, as stencil_of gives them: one
// axis at a time over parts of the run, so that the look-ups of many
// positions are under way at once rather than those of one.
void stencils_of(const bw_grid &g, int method, const double *lat, const double *lon, size_t m,
                 Stencil *s, unsigned char *ok) {
  constexpr size_t kPart = 64;
  unsigned char okr[kPart], okc[kPart];
  if (runs_take(g.lat) && runs_take(g.lon)) return run_stencils(g, method, lat, lon, m, s, ok);
  for (size_t p0 = 0; p0 < m; p0 += kPart) {
    const size_t n = std::min(kPart, m - p0);
    if (method == BW_NEAREST) {
      size_t ar[kPart], ac[kPart];
      for (size_t j = 0; j < n; j++) okr[j] = nearest_of(g.lat, lat[p0 + j], &ar[j]);
      for (size_t j = 0; j < n; j++) okc[j] = nearest_of(g.lon, lon[p0 + j], &ac[j]);
      for (size_t j = 0; j < n; j++) {
        ok[p0 + j] = okr[j] & okc[j];
        if (ok[p0 + j]) nearest_stencil(g, ar[j], ac[j], &s[p0 + j]);
      }
      continue;
    }
    double gr[kPart], gc[kPart];
    for (size_t j = 0; j < n; j++) okr[j] = fraction(g.lat, lat[p0 + j], &gr[j]);
    for (size_t j = 0; j < n; j++) okc[j] = fraction(g.lon, lon[p0 + j], &gc[j]);
    for (size_t j = 0; j < n; j++) {
      ok[p0 + j] = okr[j] & okc[j];
      if (ok[p0 + j]) linear_stencil(g, gr[j], gc[j], &s[p0 + j]);
    }
  }
}

// The bilinear value of corners v (r0c0, r0c1, r1c0, r1c1; NaN without
// data) with the weights u of r1 and t of c1: a corner without data counts
// when its weight is 0, else the others' weighted mean when they weigh at
// least half, else NaN.
__attribute__((always_inline)) inline double bilinear_of(double v[4], double u, double t) {
  const double w[4] = {(1 - u) * (1 - t), (1 - u) * t, u * (1 - t), u * t};
  bool complete = true;
  for (int k = 0; k < 4; k++) {
    if (!std::isnan(v[k])) continue;
    if (w[k] == 0)
      v[k] = 0;
    else
      complete = false;
  }
  if (complete) return (1 - u) * ((1 - t) * v[0] + t * v[1]) + u * ((1 - t) * v[2] + t * v[3]);
  double sum = 0, wsum = 0;
  for (int k = 0; k < 4; k++) {
    if (std::isnan(v[k])) continue;
    sum += w[k] * v[k];
    wsum += w[k];
  }
  return wsum >= 0.5 ? sum / wsum : kNaN;
}

// The sampling methods as the block engine takes them (blocks_run.h).
template <typename E>
struct SampleLookup {
  using Stencil = sample::Stencil;
  // The value and, for a nearest answer, the cell it came from.
  struct Answer {
    double v;
    E cell;
  };
  const bw_grid &g;
  int method;
  const double *lat, *lon;
  double *out;
  long long *exact;
  unsigned char *status;
  CellValue<E> decode;

  size_t cells() const { return (method == BW_NEAREST ? 1 : 4) * static_cast<size_t>(g.nlayers); }
  bool stencil(size_t i, Stencil *s) const { return stencil_of(g, method, lat[i], lon[i], s); }
  void stencil_run(size_t i0, size_t m, Stencil *s, unsigned char *ok) const {
    stencils_of(g, method, lat + i0, lon + i0, m, s, ok);
  }
  void span(const Stencil &s, size_t r[2], size_t c[2]) const {
    r[0] = std::min(s.r0, s.r1);
    r[1] = std::max(s.r0, s.r1);
    c[0] = std::min(s.c0, s.c1);
    c[1] = std::max(s.c0, s.c1);
  }
  size_t first_row(const Stencil &s) const { return s.r0; }
  size_t first_col(const Stencil &s) const { return s.c0; }
  // The nearest cell, by which the program orders its records.
  size_t home_row(const Stencil &s) const { return s.u < 0.5 ? s.r0 : s.r1; }
  size_t home_col(const Stencil &s) const { return s.t < 0.5 ? s.c0 : s.c1; }

  // The value of a stencil from one layer (NaN without data). The corners
  // are taken in ascending order (r0 south of r1, c0 west of c1), so that
  // both storage orders give the same bits.
  template <typename Cells>
  double evaluate(int l, const Stencil &p, Cells *cells, E *cell) const {
    if (method == BW_NEAREST) {
      const E e = cells->get(l, p.r0, p.c0);
      if (cell != nullptr) *cell = e;
      return decode(e);
    }
    double v[4] = {decode(cells->get(l, p.r0, p.c0)), decode(cells->get(l, p.r0, p.c1)),
                   decode(cells->get(l, p.r1, p.c0)), decode(cells->get(l, p.r1, p.c1))};
    return bilinear_of(v, p.u, p.t);
  }

  template <typename Cells>
  Answer value(const Stencil &s, Cells *cells) const {
    Answer a{0, E{}};
    a.v = evaluate(0, s, cells, &a.cell);
    if (g.nlayers == 2) {
      const double w = g.time_weight;
      a.v = (1 - w) * a.v + w * evaluate(1, s, cells, nullptr);
    }
    return a;
  }

  bool put(size_t i, const Answer &a) const {
    const unsigned char st = std::isnan(a.v) ? BW_NODATA : BW_OK;
    out[i] = a.v;
    if (status != nullptr) status[i] = st;
    if (exact != nullptr)
      exact[i] = st == BW_OK && method == BW_NEAREST && g.nlayers == 1 && exact_integers(g)
                     ? static_cast<long long>(a.cell)
                     : 0;
    return st == BW_OK;
  }

  void outside(size_t i) const {
    out[i] = kNaN;
    if (status != nullptr) status[i] = BW_OUTSIDE;
    if (exact != nullptr) exact[i] = 0;
  }

  // Runs of positions answered at once from held views (blocks_run.h): one
  // layer, on axes the runs take.
  static constexpr size_t kRun = 512;
  bool answers_runs(const bw::blocks::Views<E> &) const {
    return g.nlayers == 1 && runs_take(g.lat) && runs_take(g.lon);
  }
  size_t answer_run(size_t i0, size_t m, const bw::blocks::Views<E> &v) const {
    return method == BW_NEAREST ? nearest_answers(i0, m, *v.b[0]) : linear_answers(i0, m, v);
  }
  size_t nearest_answers(size_t i0, size_t m, const bw::blocks::Block<E> &b) const;
  template <typename Offset>
  size_t nearest_values(size_t i0, size_t m, const bw::blocks::Block<E> &b, const Offset *at,
                        const unsigned char *ok) const;
  size_t linear_answers(size_t i0, size_t m, const bw::blocks::Views<E> &v) const;
};

// Positions a few ahead have their cells asked for while one is answered,
// so that reads from memory overlap.
constexpr size_t kAhead = 16;

// The nearest answers of a run, as stencil, value and put or outside give
// them, without a branch on the positions: a position without a place
// reads the block's first cell and is answered as outside.
template <typename E>
size_t SampleLookup<E>::nearest_answers(size_t i0, size_t m, const bw::blocks::Block<E> &b) const {
  unsigned char ok[kRun];
  const CellRuns cells{&g.lat, &g.lon, b.r0, b.c0, b.nr, b.nc};
  if (cells_take(cells)) {
    uint32_t at[kRun];
    nearest_cells(cells, lat + i0, lon + i0, m, at, ok);
    return nearest_values(i0, m, b, at, ok);
  }
  uint32_t r[kRun], c[kRun];
  unsigned char okc[kRun];
  size_t at[kRun];
  nearest_run(g.lat, lat + i0, m, r, ok);
  nearest_run(g.lon, lon + i0, m, c, okc);
  // Without a branch: a position without a place has offset 0 (its
  // indices are 0, their differences wrapped, then masked).
  const size_t br = b.r0, bc = b.c0, nc = b.nc;
  for (size_t q = 0; q < m; q++) {
    ok[q] &= okc[q];
    at[q] = ((r[q] - br) * nc + (c[q] - bc)) & (size_t{0} - ok[q]);
  }
  return nearest_values(i0, m, b, at, ok);
}

// The answers of a nearest run from the offsets of its cells in the block.
template <typename E>
template <typename Offset>
size_t SampleLookup<E>::nearest_values(size_t i0, size_t m, const bw::blocks::Block<E> &b,
                                       const Offset *at, const unsigned char *ok) const {
  // Locals: the stores of the answers could otherwise alias the look-up's
  // own fields, read again after each.
  const E *const d = b.data;
  for (size_t q = 0; q < std::min(m, kAhead); q++) __builtin_prefetch(d + at[q]);
  double *const v = out + i0;
  unsigned char *const st = status != nullptr ? status + i0 : nullptr;
  long long *const iv = exact != nullptr ? exact + i0 : nullptr;
  const bool ints = exact_integers(g);
  const CellValue<E> &dec = decode;
  size_t answered = 0;
  for (size_t q = 0; q < m; q++) {
    if (q + kAhead < m) __builtin_prefetch(d + at[q + kAhead]);
    const E e = d[at[q]];
    const double x = ok[q] ? dec(e) : kNaN;
    const unsigned char s = !ok[q] ? BW_OUTSIDE : std::isnan(x) ? BW_NODATA : BW_OK;
    v[q] = x;
    if (st != nullptr) st[q] = s;
    if (iv != nullptr) iv[q] = ints && s == BW_OK ? static_cast<long long>(e) : 0;
    answered += s == BW_OK;
  }
  return answered;
}

// The bilinear answers of a run, as stencil, value and put or outside give
// them: a position without a place reads the block's first cell and is
// answered as outside.
template <typename E>
size_t SampleLookup<E>::linear_answers(size_t i0, size_t m, const bw::blocks::Views<E> &v) const {
  uint32_t r0[kRun], r1[kRun], c0[kRun], c1[kRun];
  double u[kRun], t[kRun];
  unsigned char ok[kRun], okc[kRun];
  linear_run(g.lat, lat + i0, m, r0, r1, u, ok);
  linear_run(g.lon, lon + i0, m, c0, c1, t, okc);
  // Offsets in the block of the rows' first cells, and of the columns.
  const bw::blocks::Block<E> &b = *v.b[0];
  const E *const d = b.data;
  const size_t br = b.r0, bc = b.c0, nc = b.nc;
  size_t at0[kRun], at1[kRun];
  for (size_t q = 0; q < m; q++) {
    ok[q] &= okc[q];
    at0[q] = ok[q] ? (r0[q] - br) * nc : 0;
    at1[q] = ok[q] ? (r1[q] - br) * nc : 0;
    c0[q] = ok[q] ? static_cast<uint32_t>(c0[q] - bc) : 0;
    c1[q] = ok[q] ? static_cast<uint32_t>(c1[q] - bc) : 0;
  }
  // Inlined: GCC drops calls of a function whose only effect is a prefetch.
  auto ask = [&](size_t q) __attribute__((always_inline)) {
    const size_t c = std::min(c0[q], c1[q]);
    __builtin_prefetch(d + at0[q] + c);
    __builtin_prefetch(d + at1[q] + c);
  };
  for (size_t q = 0; q < std::min(m, kAhead); q++) ask(q);
  double *const y = out + i0;
  unsigned char *const st = status != nullptr ? status + i0 : nullptr;
  long long *const iv = exact != nullptr ? exact + i0 : nullptr;
  const CellValue<E> &dec = decode;
  size_t answered = 0;
  for (size_t q = 0; q < m; q++) {
    if (q + kAhead < m) ask(q + kAhead);
    double x[4] = {dec(d[at0[q] + c0[q]]), dec(d[at0[q] + c1[q]]), dec(d[at1[q] + c0[q]]),
                   dec(d[at1[q] + c1[q]])};
    const double w = ok[q] ? bilinear_of(x, u[q], t[q]) : kNaN;
    const unsigned char s = !ok[q] ? BW_OUTSIDE : std::isnan(w) ? BW_NODATA : BW_OK;
    y[q] = w;
    if (st != nullptr) st[q] = s;
    if (iv != nullptr) iv[q] = 0;
    answered += s == BW_OK;
  }
  return answered;
}

template <typename E>
void sample_typed(bw_grid *g, int method, size_t n, const double *lat, const double *lon,
                  double *value, long long *exact, unsigned char *status) {
  const SampleLookup<E> lk{*g, method, lat, lon, value, exact, status, CellValue<E>(g->dec)};
  if (g->time_weight < 0) {
    for (size_t i = 0; i < n; i++) lk.outside(i);
    return;
  }
  bw::blocks::BlockCache<E> *layers[2] = {g->cache<E>(0),
                                          g->nlayers == 2 ? g->cache<E>(1) : nullptr};
  // Between calls the layers keep what their share of the budget holds.
  auto keep = [&] {
    for (int l = 0; l < g->nlayers; l++) {
      layers[l]->set_budget(g->kept_budget());
      layers[l]->trim();
    }
  };
  try {
    bw::blocks::answer_all(lk, n, layers, g->nlayers, g->budget - reader_share(g->budget), true);
  } catch (...) {
    keep();
    throw;
  }
  keep();
}

// The blocks of the layers of g that hold the whole decoded grid, when
// each layer has one; changes nothing.
template <typename E>
bool held_views(const bw_grid &g, bw::blocks::Views<E> *views) {
  for (int l = 0; l < g.nlayers; l++) {
    const auto *c = static_cast<const bw::blocks::BlockCache<E> *>(g.layers[l].cache.get());
    if (c == nullptr || c->failed()) return false;
    const bw::blocks::Layout &lay = c->layout();
    if (lay.rows == 0 || lay.cols == 0) return false;
    views->b[l] = c->find_window(0, lay.rows - 1, 0, lay.cols - 1);
    if (views->b[l] == nullptr) return false;
  }
  return true;
}

template <typename E>
bool sample_held_typed(const bw_grid &g, int method, size_t n, const double *lat, const double *lon,
                       double *value, long long *exact, unsigned char *status) {
  bw::blocks::Views<E> views;
  if (!held_views(g, &views)) return false;
  const SampleLookup<E> lk{g, method, lat, lon, value, exact, status, CellValue<E>(g.dec)};
  if (g.time_weight < 0) {
    for (size_t i = 0; i < n; i++) lk.outside(i);
    return true;
  }
  bw::blocks::answer_every(lk, n, views, g.nlayers, 1);
  return true;
}

// Runs f with a value of the C++ type of cells of that kind.
template <typename F>
auto with_cells(Cells cells, F f) {
  switch (cells) {
    case Cells::kFloat:
      return f(float{});
    case Cells::kDouble:
      return f(double{});
    case Cells::kInt64:
      return f(static_cast<long long>(0));
    case Cells::kUInt64:
      break;
  }
  return f(static_cast<unsigned long long>(0));
}

}  // namespace

bool sample_held(const bw_grid &g, int method, size_t n, const double *lat, const double *lon,
                 double *value, long long *exact, unsigned char *status) {
  if (g.swath) return false;
  return with_cells(g.cells, [&](auto cell) {
    return sample_held_typed<decltype(cell)>(g, method, n, lat, lon, value, exact, status);
  });
}

bool exact_integers(const bw_grid &g) {
  return g.cells == Cells::kInt64 || g.cells == Cells::kUInt64;
}

void sample(bw_grid *g, int method, size_t n, const double *lat, const double *lon, double *value,
            long long *exact, unsigned char *status) {
  if (g->swath)
    return swath_sample(g, method, n, lat, lon, nullptr, value, exact, status, nullptr, nullptr);
  with_cells(g->cells, [&](auto cell) {
    sample_typed<decltype(cell)>(g, method, n, lat, lon, value, exact, status);
  });
}

}  // namespace sample
}  // namespace bw
