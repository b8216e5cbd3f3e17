#include "grid_sample_handle.h"

#include <hdf5.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "chunk_reader.h"
#include "internal.h"

namespace bw {
namespace sample {

void fail(int code, const std::string &what) { throw Failure{code, what}; }

void quiet_hdf5_here() {
  thread_local bool quiet = false;
  if (!quiet) {
    std::lock_guard<std::mutex> lock(bw::nc_mutex());
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    quiet = true;
  }
}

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
  s.resize(strnlen(s.c_str(), s.size()));
  *out = s;
  return true;
}

bool att_numbers(int ncid, int varid, const char *name, std::vector<double> *out) {
  Lock lock;
  nc_type type = NC_NAT;
  size_t len = 0;
  if (nc_inq_att(ncid, varid, name, &type, &len) != NC_NOERR) return false;
  if (type == NC_CHAR || type == NC_STRING || type > NC_STRING || len == 0) return false;
  std::vector<double> v(len);
  if (nc_get_att_double(ncid, varid, name, v.data()) != NC_NOERR) return false;
  *out = v;
  return true;
}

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

bool numeric(nc_type t) { return t != NC_NAT && t != NC_CHAR && t <= NC_UINT64; }

std::string lower(std::string s) {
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
int LayerReader<E>::fill(size_t r0, size_t c0, size_t nr, size_t nc, E *out) {
  const bw_grid &g = *g_;
  const size_t cells = nr * nc;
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
    if (!g.stored->read(start.data(), count.data(), into, &damaged)) st = NC_EHDFERR;
  } else {
    quiet_hdf5_here();
    if (!reader_) reader_.reset(new bw::Reader(g.ncid, g.varid, NC_NAT));
    bw::ReadOptions options;
    options.budget = reader_share(g.budget);
    st = reader_->read(start.data(), count.data(), into, options, nullptr);
    if (st != NC_NOERR) damaged = bw::last_read_error();
  }
  if (st != NC_NOERR) {
    // A damaged chunk: the reader's text names the file, the variable and
    // the chunk.
    if (!damaged.empty()) fail(BW_ENETCDF, damaged + " (" + nc_strerror(st) + ")");
    fail(BW_ENETCDF, g.where() + ": reading rows " + std::to_string(r0) + ".." +
                         std::to_string(r0 + nr - 1) + ": " + nc_strerror(st));
  }
  decode_block<E>(g, into, cells);
  if (t)
    for (size_t c = 0; c < nc; c++)
      for (size_t r = 0; r < nr; r++) out[r * nc + c] = stored[c * nr + r];
  return 0;
}

template <typename E>
void *LayerReader<E>::allocate(size_t bytes, bw::blocks::Use) {
  void *p = bw::xmalloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

template class LayerReader<float>;
template class LayerReader<double>;
template class LayerReader<long long>;
template class LayerReader<unsigned long long>;

}  // namespace sample
}  // namespace bw

bw_grid::~bw_grid() {
  for (Layer &l : layers) {
    l.cache.reset();
    l.reader.reset();
  }
  bw::sample::time_release(&tconv);
  swath.reset();
  if (ncid >= 0) {
    bw::sample::Lock lock;
    nc_close(file >= 0 ? file : ncid);
  }
}

size_t bw_grid::kept_budget() const {
  return (budget - bw::sample::reader_share(budget)) / static_cast<size_t>(nlayers);
}

template <typename E>
bw::blocks::BlockCache<E> *bw_grid::cache(int l) {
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
