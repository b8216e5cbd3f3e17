/*
 * Gives the sampling path its netCDF inquiries, its block reads and the handle's lifetime. A
 * layer's first use builds a reader and a block cache over it; the cache's requests end in one
 * routine that reads a hyperslab, decodes it in place and, where longitude is stored first, turns
 * it over. Inquiries report failure by their return value, while block reads throw Failure. The
 * netCDF mutex is not recursive, so a function that takes it must not be entered with it held. The
 * handle's budget is split between chunks in flight and the blocks kept for each layer.
 */
#include "grid_sample_handle.h"

#include <hdf5.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "chunk_reader.h"
#include "internal.h"
#include "worker_pool.h"

namespace bw {
namespace sample {

void fail(int code, const std::string &what) { throw Failure{code, what}; }

// The flag is per thread, so the mutex is taken here only on a thread's first successful call.
// That first call must not come while the thread already holds nc_mutex(), or it would wait on
// itself.
void quiet_hdf5_here() {
  thread_local bool quiet = false;
  if (!quiet) {
    std::lock_guard<std::mutex> lock(bw::nc_mutex());
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    quiet = true;
  }
}

// The comma operator finishes the quieting, which takes and releases the same mutex, before lock_
// acquires it. The other order would block a thread's first Lock on itself.
Lock::Lock() : lock_((quiet_hdf5_here(), bw::nc_mutex())) {}

int read_values(int ncid, int varid, const size_t *start, const size_t *count, nc_type type,
                void *out, size_t reader_budget) {
  quiet_hdf5_here();
  bw::ReadOptions options;
  options.budget = reader_budget;
  return bw::read_hyperslab(ncid, varid, start, count, type, out, options, nullptr);
}

size_t reader_share(size_t budget) { return std::min(bw::kDefaultReadBudget, budget / 4); }

bool att_type(int ncid, int varid, const char *name, nc_type *type, size_t *len) {
  Lock lock;
  return nc_inq_att(ncid, varid, name, type, len) == NC_NOERR;
}

bool att_text(int ncid, int varid, const char *name, std::string *out) {
  Lock lock;
  nc_type type = NC_NAT;
  size_t len = 0;
  if (nc_inq_att(ncid, varid, name, &type, &len) != NC_NOERR || type != NC_CHAR) return false;
  std::string s(len, '\0');
  if (len > 0 && nc_get_att_text(ncid, varid, name, &s[0]) != NC_NOERR) return false;
  // Cuts at the first NUL, since some writers count terminators in the length: four stored
  // characters "ab\0\0" give "ab". Text without a NUL keeps its full length.
  s.resize(strnlen(s.c_str(), s.size()));
  *out = s;
  return true;
}

bool att_numbers(int ncid, int varid, const char *name, std::vector<double> *out) {
  Lock lock;
  nc_type type = NC_NAT;
  size_t len = 0;
  if (nc_inq_att(ncid, varid, name, &type, &len) != NC_NOERR) return false;
  // User-defined types are numbered above NC_STRING, so the comparison turns them away together
  // with text.
  if (type == NC_CHAR || type == NC_STRING || type > NC_STRING || len == 0) return false;
  std::vector<double> v(len);
  if (nc_get_att_double(ncid, varid, name, v.data()) != NC_NOERR) return false;
  *out = v;
  return true;
}

// Takes no Lock of its own because att_numbers does. An attribute with two or more values gives
// false, and *out is then left alone.
bool att_one(int ncid, int varid, const char *name, double *out) {
  std::vector<double> v;
  if (!att_numbers(ncid, varid, name, &v) || v.size() != 1) return false;
  *out = v[0];
  return true;
}

bool var_shape(int ncid, int varid, VarShape *out) {
  Lock lock;
  char name[NC_MAX_NAME + 1] = "";
  int ndims = 0;
  if (nc_inq_var(ncid, varid, name, &out->type, &ndims, nullptr, nullptr) != NC_NOERR) return false;
  out->name = name;
  // A scalar variable has no dimensions and succeeds with an empty list. If the second inquiry
  // fails, type and name are already filled in, so *out counts only on true.
  out->dims.assign(static_cast<size_t>(ndims), 0);
  if (ndims > 0 && nc_inq_vardimid(ncid, varid, out->dims.data()) != NC_NOERR) return false;
  return true;
}

std::string dim_name(int ncid, int dimid, size_t *len) {
  Lock lock;
  char name[NC_MAX_NAME + 1] = "";
  if (nc_inq_dim(ncid, dimid, name, len) != NC_NOERR) return "";
  return name;
}

// Relies on netCDF's type numbering: strings and user-defined types come after NC_UINT64.
bool numeric(nc_type t) { return t != NC_NAT && t != NC_CHAR && t <= NC_UINT64; }

std::string lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char above 127 may be.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A block of the layer, decoded (float and double cells) or as stored (64-bit
// integer cells), with its rows the grid's latitudes.
template <typename E>
LayerReader<E>::LayerReader(const bw_grid *g, const std::vector<size_t> *lead)
    : g_(g), lead_(lead) {}

template <typename E>
LayerReader<E>::~LayerReader() = default;

template <typename E>
std::unique_ptr<bw::Reader> LayerReader<E>::take_reader() {
  {
    // The inner scope drops idle_lock_ before a new reader is opened, so a slow open does not hold
    // up threads that are taking or returning readers.
    std::lock_guard<std::mutex> lock(idle_lock_);
    if (!idle_.empty()) {
      std::unique_ptr<bw::Reader> r = std::move(idle_.back());
      idle_.pop_back();
      return r;
    }
  }
  quiet_hdf5_here();
  return std::unique_ptr<bw::Reader>(new bw::Reader(g_->ncid, g_->varid, NC_NAT));
}

template <typename E>
void LayerReader<E>::give_back(std::unique_ptr<bw::Reader> r) {
  std::lock_guard<std::mutex> lock(idle_lock_);
  idle_.push_back(std::move(r));
}

template <typename E>
int LayerReader<E>::fill(size_t r0, size_t c0, size_t nr, size_t nc, E *out) {
  fill_with(r0, c0, nr, nc, out, 0);
  return 0;
}

template <typename E>
void LayerReader<E>::fill_many(const typename bw::blocks::BlockReader<E>::Target *t, size_t k,
                               int *status) {
  // One thread at most per block. With k = 0 this is 0, and the serial branch below does nothing.
  const int threads = static_cast<int>(std::min<size_t>(bw::default_threads(), k));
  if (threads <= 1) {
    for (size_t j = 0; j < k; j++) status[j] = fill(t[j].r0, t[j].c0, t[j].nr, t[j].nc, t[j].out);
    return;
  }
  // One slot per target, each written by a single thread, so no lock is needed. An exception is
  // kept here so that the other blocks still run, and the lowest failed index is rethrown after
  // the loop.
  std::vector<std::exception_ptr> thrown(k);
  bw::parallel_for(k, threads, 1, [&](size_t begin, size_t end) {
    for (size_t j = begin; j < end; j++) {
      try {
        fill_with(t[j].r0, t[j].c0, t[j].nr, t[j].nc, t[j].out, 1);
        status[j] = 0;
      } catch (...) {
        thrown[j] = std::current_exception();
      }
    }
  });
  for (const std::exception_ptr &e : thrown)
    if (e) std::rethrow_exception(e);
}

template <typename E>
void LayerReader<E>::fill_with(size_t r0, size_t c0, size_t nr, size_t nc, E *out, int threads) {
  const bw_grid &g = *g_;
  const size_t cells = nr * nc;
  // The leading indices are fixed with a count of 1 each, then the two grid axes follow in storage
  // order. Rows 10..11 and columns 5..7 of a transposed grid end start with 5, 10 and count with
  // 3, 2.
  std::vector<size_t> start(*lead_), count(lead_->size(), 1);
  const bool t = g.transposed;
  start.push_back(t ? c0 : r0);
  start.push_back(t ? r0 : c0);
  count.push_back(t ? nc : nr);
  count.push_back(t ? nr : nc);
  // Stored longitude first: the values are read aside and turned over.
  std::unique_ptr<E[]> stored;
  if (t) stored.reset(new E[cells]);
  E *into = t ? stored.get() : out;
  std::string damaged;
  int st = NC_NOERR;
  if (g.stored) {
    // A stored source reports only success or failure, so a netCDF code stands in for it and both
    // sources share the error handling below.
    if (!g.stored->read(start.data(), count.data(), into, &damaged)) st = NC_EHDFERR;
  } else {
    quiet_hdf5_here();
    std::unique_ptr<bw::Reader> reader = take_reader();
    bw::ReadOptions options;
    options.budget = reader_share(g.budget);
    options.threads = threads;
    st = reader->read(start.data(), count.data(), into, options, nullptr);
    give_back(std::move(reader));
    if (st != NC_NOERR) damaged = bw::last_read_error();
  }
  if (st != NC_NOERR) {
    // A damaged chunk: the reader's text names the file, the variable and
    // the chunk.
    if (!damaged.empty()) fail(BW_ENETCDF, damaged + " (" + nc_strerror(st) + ")");
    fail(BW_ENETCDF, g.where() + ": reading rows " + std::to_string(r0) + ".." +
                         std::to_string(r0 + nr - 1) + ": " + nc_strerror(st));
  }
  // Decoding must precede the turning over: until then the values may be packed at a narrower
  // stored width, and indexing them as E would mix neighbours. With nr = 2 and nc = 3, the cell at
  // row 0, column 2 then moves from stored[4] to out[2].
  decode_block<E>(g, into, cells);
  if (t)
    for (size_t c = 0; c < nc; c++)
      for (size_t r = 0; r < nr; r++) out[r * nc + c] = stored[c * nr + r];
}

template <typename E>
void *LayerReader<E>::allocate(size_t bytes, bw::blocks::Use) {
  // Blocks ask for no transparent huge pages. Where the kernel reports
  // free memory to a hypervisor in 2 MiB blocks (free page reporting,
  // order 9), a free huge page is memory the host has taken back, and
  // faulting one in costs far more than small pages taken from memory
  // freed a moment ago: the 1/12-degree grid took twice as long after an
  // idle moment (0.23 s against 0.12 s), though back-to-back runs, which
  // reuse the huge pages just freed, were a little faster.
  void *p = bw::xmalloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// The member templates are defined in this source, so each kind of cell needs its instantiation
// here, and likewise for bw_grid::cache below.
template class LayerReader<float>;
template class LayerReader<double>;
template class LayerReader<long long>;
template class LayerReader<unsigned long long>;

}  // namespace sample
}  // namespace bw

bw_grid::~bw_grid() {
  for (Layer &l : layers) {
    // The order matters: the cache holds a bare pointer to the reader, and the reader's HDF5
    // handles must go before the file is closed.
    l.cache.reset();
    l.reader.reset();
  }
  bw::sample::time_release(&tconv);
  swath.reset();
  if (ncid >= 0) {
    bw::sample::Lock lock;
    // For 2-D positions ncid may be a group, so the root id in file is the one to close.
    nc_close(file >= 0 ? file : ncid);
  }
}

size_t bw_grid::kept_budget() const {
  // With a budget of 400 bytes the reader's share is 100, provided the default read budget is no
  // smaller, and two layers keep 150 each.
  return (budget - bw::sample::reader_share(budget)) / static_cast<size_t>(nlayers);
}

template <typename E>
bw::blocks::BlockCache<E> *bw_grid::cache(int l) {
  // The cache is held as void, so the cast at the end is valid only if E matches the handle's
  // cells. The reader keeps the addresses of the handle and of layer.lead, so both must stay in
  // place while it lives.
  Layer &layer = layers[l];
  if (!layer.cache) {
    auto reader = std::make_shared<bw::sample::LayerReader<E>>(this, &layer.lead);
    layer.cache = std::make_shared<bw::blocks::BlockCache<E>>(layout, reader.get(), kept_budget());
    layer.reader = reader;
  }
  return static_cast<bw::blocks::BlockCache<E> *>(layer.cache.get());
}

template bw::blocks::BlockCache<float> *bw_grid::cache<float>(int);
template bw::blocks::BlockCache<double> *bw_grid::cache<double>(int);
template bw::blocks::BlockCache<long long> *bw_grid::cache<long long>(int);
template bw::blocks::BlockCache<unsigned long long> *bw_grid::cache<unsigned long long>(int);

namespace bw {
namespace sample {
namespace {
template <typename E>
void trim_layers(bw_grid *g) {
  for (int l = 0; l < g->nlayers; l++) {
    // A cache not yet made needs no trimming: it takes the new budget from kept_budget() when it
    // is created.
    if (!g->layers[l].cache) continue;
    bw::blocks::BlockCache<E> *c = g->cache<E>(l);
    c->set_budget(g->kept_budget());
    c->trim();
  }
}
}  // namespace

void set_budget(bw_grid *g, size_t bytes) {
  g->budget = bytes != 0 ? bytes : BW_GRID_SAMPLE_BYTES;
  // Turns the run-time kind of cells into the template type that the untyped caches must be cast
  // back to.
  switch (g->cells) {
    case Cells::kFloat:
      return trim_layers<float>(g);
    case Cells::kDouble:
      return trim_layers<double>(g);
    case Cells::kInt64:
      return trim_layers<long long>(g);
    case Cells::kUInt64:
      return trim_layers<unsigned long long>(g);
  }
}

}  // namespace sample
}  // namespace bw
