/* The runs of grid_sample_runs.cpp over the lanes of one register type V
 * (V::kWidth positions at a time): included once per instruction set, in
 * a namespace of its own, after V is defined. No include guard. Internal.
 *
 * Every lane computes what fraction(), nearest_index() and linear_pair()
 * compute for one position, in the same order of operations, so that the
 * results are the same bits: the fraction (p - lo) / astep, its floor by
 * truncation to a 32-bit integer (exact: runs_take bounds the axis), and
 * the index arithmetic in doubles holding small integers. A lane outside
 * the extent computes with p = lo and is then cleared; a longitude that
 * place() would move by whole turns (or that is not finite) is left to
 * the one-position code. */

// Per axis, the lanes' constants.
struct Consts {
  R lo, step, lo_edge, hi_edge, turn_end, m, m1, one, half, zero, all;
  explicit Consts(const Axis &ax)
      : lo(V::set1(ax.lo)),
        step(V::set1(ax.astep)),
        lo_edge(V::set1(ax.lo_edge)),
        hi_edge(V::set1(ax.hi_edge)),
        turn_end(V::set1(ax.lo_edge + 360.0)),
        m(V::set1(static_cast<double>(ax.m))),
        m1(V::set1(static_cast<double>(ax.m - 1))),
        one(V::set1(1.0)),
        half(V::set1(0.5)),
        zero(V::set1(0.0)),
        all(V::eq(zero, zero)) {}
};

inline R pick(R mask, R yes, R no) { return V::or_(V::and_(mask, yes), V::andnot(mask, no)); }

inline R floor_lanes(const Consts &k, R g) {
  const R t = V::trunc(g);
  return V::sub(t, V::and_(V::gt(t, g), k.one));
}

// The fractions; *in the lanes within the extent, *slow those left to the
// one-position code.
template <bool kLon, bool kPeriodic>
inline R fraction_lanes(const Consts &k, R p, R *in, R *slow) {
  if (kLon) {
    const R turn = V::and_(V::ge(p, k.lo_edge), V::lt(p, k.turn_end));
    *in = kPeriodic ? turn : V::and_(turn, V::le(p, k.hi_edge));
    *slow = V::andnot(turn, k.all);
  } else {
    *in = V::and_(V::ge(p, k.lo_edge), V::le(p, k.hi_edge));
    *slow = k.zero;
  }
  return V::div(V::sub(pick(*in, p, k.lo), k.lo), k.step);
}

template <bool kDesc>
inline R stored_lanes(const Consts &k, R a) {
  return kDesc ? V::sub(k.m1, a) : a;
}

// The lanes of a mask as bytes 0 and 1, by one store of a table's word.
// Constant: nothing of this file may run before the machine is checked.
struct OkBytes {
  unsigned char b[16][4];
  constexpr OkBytes() : b() {
    for (int k = 0; k < 16; k++)
      for (int q = 0; q < 4; q++) b[k][q] = static_cast<unsigned char>((k >> q) & 1);
  }
};
constexpr OkBytes kOkBytes{};

inline void store_ok(unsigned char *ok, int bits) { std::memcpy(ok, kOkBytes.b[bits], V::kWidth); }

// The stored nearest indices of the lanes (of lo for those not *in).
template <bool kLon, bool kPeriodic, bool kDesc>
inline R nearest_vec(const Consts &k, R p, R *in, R *slow) {
  const R g = fraction_lanes<kLon, kPeriodic>(k, p, in, slow);
  const R f = floor_lanes(k, g);
  R a = V::add(f, V::and_(V::ge(V::sub(g, f), k.half), k.one));
  if (kPeriodic) {
    a = V::add(a, V::and_(V::lt(a, k.zero), k.m));
    a = V::sub(a, V::and_(V::ge(a, k.m), k.m));
  } else {
    a = V::min(V::max(a, k.zero), k.m1);
  }
  return stored_lanes<kDesc>(k, a);
}

template <bool kLon, bool kPeriodic, bool kDesc>
size_t nearest_lanes(const Axis &ax, const double *p, size_t m, uint32_t *idx, unsigned char *ok) {
  const Consts k(ax);
  size_t j = 0;
  for (; j + V::kWidth <= m; j += V::kWidth) {
    R in, slow;
    const R a = nearest_vec<kLon, kPeriodic, kDesc>(k, V::load(p + j), &in, &slow);
    V::store_index(idx + j, V::and_(in, a));
    store_ok(ok + j, V::mask(in));
    for (int moved = V::mask(slow); moved != 0; moved &= moved - 1) {
      const size_t q = j + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(moved)));
      nearest_one(ax, p[q], &idx[q], &ok[q]);
    }
  }
  return j;
}

// The offsets of the nearest cells in a block of fewer than 2^31 cells
// (nearest_cells), both axes at once; the longitudes left to the
// one-position code are answered with their latitudes by nearest_cell.
template <bool kLatDesc, bool kLonPeriodic, bool kLonDesc>
size_t cell_lanes(const CellRuns &c, const double *lat, const double *lon, size_t m, uint32_t *at,
                  unsigned char *ok) {
  const Consts kr(*c.lat), kc(*c.lon);
  const R br = V::set1(static_cast<double>(c.r0)), bc = V::set1(static_cast<double>(c.c0));
  const R nc = V::set1(static_cast<double>(c.nc));
  size_t j = 0;
  for (; j + V::kWidth <= m; j += V::kWidth) {
    R in_r, in_c, slow, none;
    const R r = nearest_vec<false, false, kLatDesc>(kr, V::load(lat + j), &in_r, &none);
    const R col = nearest_vec<true, kLonPeriodic, kLonDesc>(kc, V::load(lon + j), &in_c, &slow);
    const R in = V::and_(in_r, in_c);
    V::store_index(at + j, V::and_(in, V::add(V::mul(V::sub(r, br), nc), V::sub(col, bc))));
    store_ok(ok + j, V::mask(in));
    for (int moved = V::mask(slow); moved != 0; moved &= moved - 1) {
      const size_t q = j + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(moved)));
      nearest_cell(c, lat[q], lon[q], &at[q], &ok[q]);
    }
  }
  return j;
}

inline size_t cell_kind(const CellRuns &c, const double *lat, const double *lon, size_t m,
                        uint32_t *at, unsigned char *ok) {
  const bool rd = c.lat->descending, p = c.lon->periodic, cd = c.lon->descending;
  if (rd) {
    if (p)
      return cd ? cell_lanes<true, true, true>(c, lat, lon, m, at, ok)
                : cell_lanes<true, true, false>(c, lat, lon, m, at, ok);
    return cd ? cell_lanes<true, false, true>(c, lat, lon, m, at, ok)
              : cell_lanes<true, false, false>(c, lat, lon, m, at, ok);
  }
  if (p)
    return cd ? cell_lanes<false, true, true>(c, lat, lon, m, at, ok)
              : cell_lanes<false, true, false>(c, lat, lon, m, at, ok);
  return cd ? cell_lanes<false, false, true>(c, lat, lon, m, at, ok)
            : cell_lanes<false, false, false>(c, lat, lon, m, at, ok);
}

template <bool kLon, bool kPeriodic, bool kDesc>
size_t linear_lanes(const Axis &ax, const double *p, size_t m, uint32_t *i0, uint32_t *i1,
                    double *t, unsigned char *ok) {
  const Consts k(ax);
  size_t j = 0;
  for (; j + V::kWidth <= m; j += V::kWidth) {
    R in, slow;
    const R g = fraction_lanes<kLon, kPeriodic>(k, V::load(p + j), &in, &slow);
    R f = floor_lanes(k, g);
    R w = V::sub(g, f), a0, a1;
    if (kPeriodic) {
      f = V::add(f, V::and_(V::lt(f, k.zero), k.m));
      a0 = V::sub(f, V::and_(V::ge(f, k.m), k.m));
      a1 = V::add(a0, k.one);
      a1 = V::andnot(V::eq(a1, k.m), a1);
    } else {
      // Up to the first centre both are 0, from the last centre on both
      // are m - 1, the weight 0 in either case.
      const R low = V::le(g, k.zero);
      const R high = V::andnot(low, V::ge(g, k.m1));
      const R edge = V::or_(low, high);
      a0 = pick(edge, V::and_(high, k.m1), f);
      a1 = pick(edge, V::and_(high, k.m1), V::add(f, k.one));
      w = V::andnot(edge, w);
    }
    V::store_index(i0 + j, V::and_(in, stored_lanes<kDesc>(k, a0)));
    V::store_index(i1 + j, V::and_(in, stored_lanes<kDesc>(k, a1)));
    V::store(t + j, V::and_(in, w));
    store_ok(ok + j, V::mask(in));
    for (int moved = V::mask(slow); moved != 0; moved &= moved - 1) {
      const size_t q = j + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(moved)));
      linear_one(ax, p[q], &i0[q], &i1[q], &t[q], &ok[q]);
    }
  }
  return j;
}

// The kernel of the axis' kind; returns how many positions it took (the
// rest are a tail shorter than a register).
inline size_t nearest_kind(const Axis &ax, const double *p, size_t m, uint32_t *idx,
                           unsigned char *ok) {
  if (!ax.is_lon)
    return ax.descending ? nearest_lanes<false, false, true>(ax, p, m, idx, ok)
                         : nearest_lanes<false, false, false>(ax, p, m, idx, ok);
  if (ax.periodic)
    return ax.descending ? nearest_lanes<true, true, true>(ax, p, m, idx, ok)
                         : nearest_lanes<true, true, false>(ax, p, m, idx, ok);
  return ax.descending ? nearest_lanes<true, false, true>(ax, p, m, idx, ok)
                       : nearest_lanes<true, false, false>(ax, p, m, idx, ok);
}

inline size_t linear_kind(const Axis &ax, const double *p, size_t m, uint32_t *i0, uint32_t *i1,
                          double *t, unsigned char *ok) {
  if (!ax.is_lon)
    return ax.descending ? linear_lanes<false, false, true>(ax, p, m, i0, i1, t, ok)
                         : linear_lanes<false, false, false>(ax, p, m, i0, i1, t, ok);
  if (ax.periodic)
    return ax.descending ? linear_lanes<true, true, true>(ax, p, m, i0, i1, t, ok)
                         : linear_lanes<true, true, false>(ax, p, m, i0, i1, t, ok);
  return ax.descending ? linear_lanes<true, false, true>(ax, p, m, i0, i1, t, ok)
                       : linear_lanes<true, false, false>(ax, p, m, i0, i1, t, ok);
}
