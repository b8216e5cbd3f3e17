#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

#include "blocks_run.h"
#include "chunk_reader.h"
#include "internal.h"
#include "nc_gridutils.h"
#include "nc_gridutils_index.h"

using namespace bw::grid;

// Batch look-ups. Every position goes through the same locate and
// locate_blend steps as the single functions; only the reads differ: the cells
// come from the block engine (blocks_run.h).

namespace {

constexpr size_t kMinBatchBytes = 16 * 1024;

size_t batch_budget() {
  const char *text = std::getenv("BRINDLEWICK_GRID_BATCH_BYTES");
  if (text == nullptr || *text == '\0') return BW_GRID_BATCH_BYTES;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-') return BW_GRID_BATCH_BYTES;
  return v < kMinBatchBytes ? kMinBatchBytes : static_cast<size_t>(v);
}

// Blocks of the variable in the type they are read as: float for a float
// variable (widening to double is exact, as in netCDF's own conversion),
// double for every other type. One chunk reader for the call, so that the
// file's HDF5 handles are opened once. A failed read gives zeros and
// failed(); the caller then starts over with the single functions, which
// report the failure.
template <typename E>
class ClassicReader final : public bw::blocks::BlockReader<E> {
 public:
  ClassicReader(const gridinfo_t &g, size_t budget) : g_(g) { options_.budget = budget; }
  int fill(size_t r0, size_t c0, size_t nr, size_t nc, E *out) override {
    const size_t start[2] = {r0, c0}, count[2] = {nr, nc};
    if (!reader_)
      reader_.reset(
          new bw::Reader(g_.ncid, g_.varid, std::is_same<E, float>::value ? NC_FLOAT : NC_DOUBLE));
    return reader_->read(start, count, out, options_, nullptr) != NC_NOERR;
  }
  void *allocate(size_t bytes, bw::blocks::Use use) override {
    void *p = bw::xmalloc(bytes);
    if (p == nullptr)
      fatal(use == bw::blocks::Use::kRecord  ? kBatchRecordLocation
            : use == bw::blocks::Use::kBlock ? kBatchBlockLocation
                                             : kBatchListLocation,
            "Could not allocate grid batch memory.");
    return p;
  }

 private:
  const gridinfo_t &g_;
  bw::ReadOptions options_;
  std::unique_ptr<bw::Reader> reader_;
};

// The two kinds of look-up, as the engine takes them (blocks_run.h).
struct ClassicLookup {
  const gridinfo_t &g;
  const float *lat, *lon;
  double *out;
  int *result;
  void outside(size_t i) const { store(i, g.FillValue, 1); }
  void store(size_t i, double v, int res) const {
    out[i] = v;
    if (result != nullptr) result[i] = res;
  }
};

struct Nearest : ClassicLookup {
  struct Stencil {
    size_t idx[2];
  };
  static int single(gridinfo_t *g, float lat, float lon, double *value) {
    return get_bylatlon(g, lat, lon, value);
  }
  size_t cells() const { return 1; }
  bool stencil(size_t i, Stencil *s) const { return locate(g, lat[i], lon[i], s->idx) == 0; }
  void span(const Stencil &s, size_t r[2], size_t c[2]) const {
    r[0] = r[1] = s.idx[0];
    c[0] = c[1] = s.idx[1];
  }
  size_t first_row(const Stencil &s) const { return s.idx[0]; }
  size_t first_col(const Stencil &s) const { return s.idx[1]; }
  template <typename Cells>
  double value(const Stencil &s, Cells *cells) const {
    return cells->get(0, s.idx[0], s.idx[1]);
  }
  bool put(size_t i, double v) const {
    const int res = is_fill(v, g.FillValue) ? 1 : 0;
    store(i, v, res);
    return res == 0;
  }
};

struct Bilinear : ClassicLookup {
  using Stencil = Blend;
  static int single(gridinfo_t *g, float lat, float lon, double *value) {
    return interp_gridvar(g, lat, lon, value);
  }
  size_t cells() const { return 4; }
  bool stencil(size_t i, Stencil *s) const { return locate_blend(g, lat[i], lon[i], s) == 0; }
  void span(const Stencil &s, size_t r[2], size_t c[2]) const {
    r[0] = std::min(s.i0, s.i1);
    r[1] = std::max(s.i0, s.i1);
    c[0] = std::min(s.j0, s.j1);
    c[1] = std::max(s.j0, s.j1);
  }
  size_t first_row(const Stencil &s) const { return s.i0; }
  size_t first_col(const Stencil &s) const { return s.j0; }
  template <typename Cells>
  double value(const Stencil &s, Cells *cells) const {
    // The corners in the order the single function reads them.
    double v[4];
    v[0] = cells->get(0, s.i0, s.j0);
    v[1] = cells->get(0, s.i0, s.j1);
    v[2] = cells->get(0, s.i1, s.j0);
    v[3] = cells->get(0, s.i1, s.j1);
    return blend(s, v);
  }
  bool put(size_t i, double v) const {
    store(i, v, 0);
    return true;
  }
};

template <typename Kind, typename E>
size_t run_batch(const Kind &kind, size_t n, bool *failed) {
  // A quarter of the budget is left to the chunk reader for the chunks it
  // has in flight; the blocks and lists live in the rest.
  const size_t reader_budget = std::min(bw::kDefaultReadBudget, batch_budget() / 4);
  const size_t budget = batch_budget() - reader_budget;
  bw::blocks::Layout layout;
  layout.rows = kind.g.numLat;
  layout.cols = kind.g.numLon;
  layout.chunk_cols = kind.g.numLon;
  size_t chunk[2] = {1, kind.g.numLon};
  int storage = NC_CONTIGUOUS;
  if (nc_inq_var_chunking(kind.g.ncid, kind.g.varid, &storage, chunk) == NC_NOERR &&
      storage == NC_CHUNKED) {
    layout.chunked = true;
    layout.chunk_rows = std::max<size_t>(1, chunk[0]);
    layout.chunk_cols = std::max<size_t>(1, chunk[1]);
  }
  ClassicReader<E> reader(kind.g, reader_budget);
  bw::blocks::BlockCache<E> cache(layout, &reader, budget);
  bw::blocks::BlockCache<E> *layers[1] = {&cache};
  const size_t answered = bw::blocks::answer_all(kind, n, layers, 1, budget, false);
  *failed = cache.failed();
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
  Kind kind{{*grid, lat, lon, value, result}};
  bool failed = false;
  size_t answered = 0;
  try {
    answered = type == NC_FLOAT ? run_batch<Kind, float>(kind, n, &failed)
                                : run_batch<Kind, double>(kind, n, &failed);
  } catch (const std::bad_alloc &) {
    fatal(kBatchRecordLocation, "Could not allocate grid batch memory.");
  }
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
