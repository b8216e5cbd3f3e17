#include "chunk_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <hdf5.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "worker_pool.h"

namespace bw {

std::mutex &nc_mutex() {
  static std::mutex m;
  return m;
}

namespace {

std::atomic<size_t> total_read{0}, total_unwritten{0}, total_fallbacks{0}, total_streamed{0};

int get_vara(int ncid, int varid, const size_t *start, const size_t *count, nc_type memtype,
             void *out) {
  switch (memtype) {
    case NC_BYTE:
      return nc_get_vara_schar(ncid, varid, start, count, static_cast<signed char *>(out));
    case NC_CHAR:
      return nc_get_vara_text(ncid, varid, start, count, static_cast<char *>(out));
    case NC_UBYTE:
      return nc_get_vara_uchar(ncid, varid, start, count, static_cast<unsigned char *>(out));
    case NC_SHORT:
      return nc_get_vara_short(ncid, varid, start, count, static_cast<short *>(out));
    case NC_USHORT:
      return nc_get_vara_ushort(ncid, varid, start, count, static_cast<unsigned short *>(out));
    case NC_INT:
      return nc_get_vara_int(ncid, varid, start, count, static_cast<int *>(out));
    case NC_UINT:
      return nc_get_vara_uint(ncid, varid, start, count, static_cast<unsigned int *>(out));
    case NC_INT64:
      return nc_get_vara_longlong(ncid, varid, start, count, static_cast<long long *>(out));
    case NC_UINT64:
      return nc_get_vara_ulonglong(ncid, varid, start, count,
                                   static_cast<unsigned long long *>(out));
    case NC_FLOAT:
      return nc_get_vara_float(ncid, varid, start, count, static_cast<float *>(out));
    case NC_DOUBLE:
      return nc_get_vara_double(ncid, varid, start, count, static_cast<double *>(out));
    default:
      return NC_EBADTYPE;
  }
}

// ---- Element conversion. A run of n elements starting at element k of a
// ---- decoded chunk of total elements, byte-shuffled or not, in the file's
// ---- byte order or swapped, becomes n values of the memory type.

using Convert = void (*)(const unsigned char *chunk, size_t total, size_t k, size_t n, void *dst);

template <typename S, bool Swapped>
inline S load(const unsigned char *chunk, size_t k) {
  unsigned char b[sizeof(S)];
  for (size_t j = 0; j < sizeof(S); j++)
    b[Swapped ? sizeof(S) - 1 - j : j] = chunk[k * sizeof(S) + j];
  S v;
  std::memcpy(&v, b, sizeof(S));
  return v;
}

// Gathers elements k to k + n - 1 of a byte-shuffled chunk (byte j of
// element i at j * total + i) into out, as they were before shuffling.
void unshuffle_run(const unsigned char *chunk, size_t total, size_t k, size_t n, size_t size,
                   unsigned char *out) {
  size_t i = 0;
#if defined(__SSE2__)
  if (size == 4) {
    const unsigned char *b0 = chunk + k, *b1 = b0 + total, *b2 = b1 + total, *b3 = b2 + total;
    for (; i + 16 <= n; i += 16) {
      const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b0 + i));
      const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b1 + i));
      const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b2 + i));
      const __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b3 + i));
      const __m128i lo01 = _mm_unpacklo_epi8(x0, x1), hi01 = _mm_unpackhi_epi8(x0, x1);
      const __m128i lo23 = _mm_unpacklo_epi8(x2, x3), hi23 = _mm_unpackhi_epi8(x2, x3);
      __m128i *o = reinterpret_cast<__m128i *>(out + 4 * i);
      _mm_storeu_si128(o, _mm_unpacklo_epi16(lo01, lo23));
      _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(lo01, lo23));
      _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(hi01, hi23));
      _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(hi01, hi23));
    }
  }
#endif
  for (; i < n; i++)
    for (size_t j = 0; j < size; j++) out[i * size + j] = chunk[j * total + k + i];
}

constexpr size_t kRunElems = 1024;

template <typename S, typename D, bool Shuffled, bool Swapped>
void convert_run(const unsigned char *chunk, size_t total, size_t k, size_t n, void *dst) {
  D *out = static_cast<D *>(dst);
  if (Shuffled) {
    // Unshuffled a piece at a time (straight into out when nothing else is
    // to be done), then converted as an unshuffled run.
    if (!Swapped && std::is_same<S, D>::value) {
      unshuffle_run(chunk, total, k, n, sizeof(S), reinterpret_cast<unsigned char *>(out));
      return;
    }
    unsigned char piece[kRunElems * sizeof(S)];
    for (size_t done = 0; done < n; done += kRunElems) {
      const size_t m = std::min(kRunElems, n - done);
      unshuffle_run(chunk, total, k + done, m, sizeof(S), piece);
      convert_run<S, D, false, Swapped>(piece, m, 0, m, out + done);
    }
    return;
  }
  if (!Swapped && std::is_same<S, D>::value) {
    std::memcpy(out, chunk + k * sizeof(S), n * sizeof(S));
    return;
  }
  for (size_t i = 0; i < n; i++) out[i] = static_cast<D>(load<S, Swapped>(chunk, k + i));
}

// The four forms of one conversion, indexed by 2 * shuffled + swapped.
struct Converters {
  Convert form[4] = {nullptr, nullptr, nullptr, nullptr};
};

template <typename S, typename D>
Converters converters_for() {
  Converters c;
  c.form[0] = convert_run<S, D, false, false>;
  c.form[1] = convert_run<S, D, false, true>;
  c.form[2] = convert_run<S, D, true, false>;
  c.form[3] = convert_run<S, D, true, true>;
  return c;
}

// Only conversions that lose nothing: their value is the C conversion
// netCDF makes, and no range error is possible. Others are left to netCDF.
template <typename S>
Converters widen_from(nc_type src, nc_type dst) {
  const bool src_signed = src == NC_BYTE || src == NC_SHORT || src == NC_INT || src == NC_INT64;
  const bool src_float = src == NC_FLOAT || src == NC_DOUBLE;
  const size_t src_size = sizeof(S);
  if (src == dst) return converters_for<S, S>();
  switch (dst) {
    case NC_DOUBLE:
      if (src_float || src_size <= 4) return converters_for<S, double>();
      break;
    case NC_FLOAT:
      if (!src_float && src_size <= 2) return converters_for<S, float>();
      break;
    case NC_SHORT:
      if (!src_float && src_size < 2) return converters_for<S, short>();
      break;
    case NC_INT:
      if (!src_float && src_size < 4) return converters_for<S, int>();
      break;
    case NC_INT64:
      if (!src_float && src_size < 8) return converters_for<S, long long>();
      break;
    case NC_USHORT:
      if (!src_float && !src_signed && src_size < 2) return converters_for<S, unsigned short>();
      break;
    case NC_UINT:
      if (!src_float && !src_signed && src_size < 4) return converters_for<S, unsigned int>();
      break;
    case NC_UINT64:
      if (!src_float && !src_signed && src_size < 8) return converters_for<S, unsigned long long>();
      break;
    default:
      break;
  }
  return Converters{};
}

Converters pick_converters(nc_type src, nc_type dst) {
  switch (src) {
    case NC_BYTE:
      return widen_from<signed char>(src, dst);
    case NC_UBYTE:
      return widen_from<unsigned char>(src, dst);
    case NC_SHORT:
      return widen_from<short>(src, dst);
    case NC_USHORT:
      return widen_from<unsigned short>(src, dst);
    case NC_INT:
      return widen_from<int>(src, dst);
    case NC_UINT:
      return widen_from<unsigned int>(src, dst);
    case NC_INT64:
      return widen_from<long long>(src, dst);
    case NC_UINT64:
      return widen_from<unsigned long long>(src, dst);
    case NC_FLOAT:
      return widen_from<float>(src, dst);
    case NC_DOUBLE:
      return widen_from<double>(src, dst);
    default:
      return Converters{};
  }
}

// ---- HDF5 handles, opened for one read and closed with it. A handle kept
// ---- between reads would keep the file open after nc_close, and HDF5 then
// ---- refuses to create a file of that name again; opening costs ~20 us.

class Hid {
 public:
  Hid() = default;
  Hid(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Hid() { reset(); }
  Hid(const Hid &) = delete;
  Hid &operator=(const Hid &) = delete;
  void reset(hid_t id = H5I_INVALID_HID, herr_t (*close)(hid_t) = nullptr) {
    if (id_ >= 0 && close_ != nullptr) close_(id_);
    id_ = id;
    close_ = close;
  }
  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }

 private:
  hid_t id_ = H5I_INVALID_HID;
  herr_t (*close_)(hid_t) = nullptr;
};

// HDF5's error printing off while the lock is held. netCDF turns it off
// only on the thread that first opened a file (HDF5 keeps it per thread),
// and its lazy reads of attributes report missing ones on any other.
class QuietHdf5 {
 public:
  QuietHdf5() {
    H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  ~QuietHdf5() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }
  QuietHdf5(const QuietHdf5 &) = delete;
  QuietHdf5 &operator=(const QuietHdf5 &) = delete;

 private:
  H5E_auto2_t func_ = nullptr;
  void *data_ = nullptr;
};

// A file descriptor closed with its holder.
class Fd {
 public:
  Fd() = default;
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Reads n bytes at offset at, whatever the number of calls it takes.
bool read_fully(int fd, unsigned char *to, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t got = pread(fd, to, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    to += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return true;
}

// A duplicate of the descriptor HDF5 reads the file through, when that is
// a plain local file whose addresses are file offsets (no user block).
int duplicate_file_descriptor(hid_t file) {
  Hid fapl(H5Fget_access_plist(file), H5Pclose);
  Hid fcpl(H5Fget_create_plist(file), H5Pclose);
  hsize_t userblock = 1;
  if (!fapl.ok() || !fcpl.ok() || H5Pget_driver(fapl.get()) != H5FD_SEC2 ||
      H5Pget_userblock(fcpl.get(), &userblock) < 0 || userblock != 0)
    return -1;
  void *handle = nullptr;
  if (H5Fget_vfd_handle(file, fapl.get(), &handle) < 0 || handle == nullptr) return -1;
  return fcntl(*static_cast<int *>(handle), F_DUPFD_CLOEXEC, 0);
}

nc_type file_type_of(hid_t type, bool *swapped) {
  struct Known {
    hid_t le, be;
    nc_type nc;
  };
  const Known known[] = {
      {H5T_STD_I8LE, H5T_STD_I8BE, NC_BYTE},      {H5T_STD_U8LE, H5T_STD_U8BE, NC_UBYTE},
      {H5T_STD_I16LE, H5T_STD_I16BE, NC_SHORT},   {H5T_STD_U16LE, H5T_STD_U16BE, NC_USHORT},
      {H5T_STD_I32LE, H5T_STD_I32BE, NC_INT},     {H5T_STD_U32LE, H5T_STD_U32BE, NC_UINT},
      {H5T_STD_I64LE, H5T_STD_I64BE, NC_INT64},   {H5T_STD_U64LE, H5T_STD_U64BE, NC_UINT64},
      {H5T_IEEE_F32LE, H5T_IEEE_F32BE, NC_FLOAT}, {H5T_IEEE_F64LE, H5T_IEEE_F64BE, NC_DOUBLE},
  };
  const bool native_le = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  for (const Known &k : known) {
    if (H5Tequal(type, k.le) > 0) {
      *swapped = !native_le;
      return k.nc;
    }
    if (H5Tequal(type, k.be) > 0) {
      *swapped = native_le;
      return k.nc;
    }
  }
  return NC_NAT;
}

// Everything one read needs, found under the lock before any chunk is read.
struct Plan {
  int rank = 0;
  size_t dimlen[NC_MAX_VAR_DIMS];  // the dimensions' lengths as netCDF has them
  hsize_t extent[H5S_MAX_RANK];    // the dataset's, which may be shorter
  size_t start[NC_MAX_VAR_DIMS], count[NC_MAX_VAR_DIMS];
  size_t chunk[NC_MAX_VAR_DIMS];
  size_t chunk_elems = 0, chunk_bytes = 0;
  size_t src_size = 0, dst_size = 0;
  bool swapped = false;
  Converters conv;
  // Positions of the two filters in the pipeline (-1: absent); bit i of a
  // chunk's filter mask set means filter i was skipped for that chunk.
  int deflate_at = -1, shuffle_at = -1;
  bool fill_known = false;
  std::vector<unsigned char> fill;      // one value of the memory type
  std::vector<unsigned char> fill_raw;  // the same value as the file stores it
  unsigned char *out = nullptr;
  Hid file, dset;
  // A descriptor of the file (our own duplicate of HDF5's), for chunks read
  // in pieces; -1 when HDF5 does not read the file as a plain local file.
  Fd fd;
};

constexpr size_t kMaxChunkBytes = size_t{1} << 30;

bool checked_product(const size_t *v, int n, size_t elem, size_t *out) {
  size_t p = elem;
  for (int i = 0; i < n; i++) {
    if (v[i] != 0 && p > SIZE_MAX / v[i]) return false;
    p *= v[i];
  }
  *out = p;
  return true;
}

// Fills plan for direct reads of the variable, or returns false for
// netCDF's own reads. Called with the lock held.
bool make_plan(int ncid, int varid, nc_type memtype, Plan *plan) {
  int format = 0, mode = 0;
  if (nc_inq_format_extended(ncid, &format, &mode) != NC_NOERR || format != NC_FORMATX_NC_HDF5)
    return false;
  if (mode & (NC_WRITE | NC_DISKLESS | NC_INMEMORY | NC_MMAP)) return false;
  nc_type vartype = NC_NAT;
  int ndims = 0;
  int dimids[NC_MAX_VAR_DIMS];
  if (nc_inq_var(ncid, varid, nullptr, &vartype, &ndims, nullptr, nullptr) != NC_NOERR)
    return false;
  if (ndims < 1 || ndims > NC_MAX_VAR_DIMS) return false;
  if (nc_inq_vardimid(ncid, varid, dimids) != NC_NOERR) return false;
  int storage = 0;
  if (nc_inq_var_chunking(ncid, varid, &storage, nullptr) != NC_NOERR || storage != NC_CHUNKED)
    return false;
  for (int d = 0; d < ndims; d++)
    if (nc_inq_dimlen(ncid, dimids[d], &plan->dimlen[d]) != NC_NOERR) return false;
  plan->rank = ndims;
  plan->conv = pick_converters(vartype, memtype);
  if (plan->conv.form[0] == nullptr) return false;
  plan->dst_size = static_cast<size_t>(nctypelen(memtype));

  size_t len = 0;
  if (nc_inq_path(ncid, &len, nullptr) != NC_NOERR || len == 0) return false;
  std::string path(len + 1, '\0');
  if (nc_inq_path(ncid, nullptr, &path[0]) != NC_NOERR) return false;
  path.resize(std::strlen(path.c_str()));
  if (nc_inq_grpname_full(ncid, &len, nullptr) != NC_NOERR) return false;
  std::string group(len + 1, '\0');
  if (nc_inq_grpname_full(ncid, nullptr, &group[0]) != NC_NOERR) return false;
  group.resize(std::strlen(group.c_str()));
  char name[NC_MAX_NAME + 1] = {0};
  if (nc_inq_varname(ncid, varid, name) != NC_NOERR) return false;

  plan->file.reset(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!plan->file.ok()) return false;
  // The file must be the one netCDF holds open (HDF5 shares an open file
  // between handles), and nobody may be writing to it.
  unsigned intent = 0;
  if (H5Fget_obj_count(plan->file.get(), H5F_OBJ_FILE) < 2) return false;
  if (H5Fget_intent(plan->file.get(), &intent) < 0 || (intent & H5F_ACC_RDWR)) return false;
  const std::string prefix = group == "/" ? "/" : group + "/";
  // A variable named like a dimension it does not use is stored under
  // netCDF's prefix for such names (the plain name is then the dimension's).
  for (const std::string &dname : {prefix + "_nc4_non_coord_" + name, prefix + name}) {
    if (H5Lexists(plan->file.get(), dname.c_str(), H5P_DEFAULT) <= 0) continue;
    plan->dset.reset(H5Dopen2(plan->file.get(), dname.c_str(), H5P_DEFAULT), H5Dclose);
    if (!plan->dset.ok()) continue;
    Hid space(H5Dget_space(plan->dset.get()), H5Sclose);
    if (space.ok() && H5Sget_simple_extent_ndims(space.get()) == ndims &&
        H5Sget_simple_extent_dims(space.get(), plan->extent, nullptr) == ndims)
      break;
    plan->dset.reset();
  }
  if (!plan->dset.ok()) return false;

  Hid type(H5Dget_type(plan->dset.get()), H5Tclose);
  if (!type.ok() || file_type_of(type.get(), &plan->swapped) != vartype) return false;
  plan->src_size = static_cast<size_t>(nctypelen(vartype));

  Hid dcpl(H5Dget_create_plist(plan->dset.get()), H5Pclose);
  if (!dcpl.ok() || H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return false;
  hsize_t cdims[H5S_MAX_RANK];
  if (H5Pget_chunk(dcpl.get(), ndims, cdims) != ndims) return false;
  for (int d = 0; d < ndims; d++) {
    if (cdims[d] == 0) return false;
    plan->chunk[d] = cdims[d];
  }
  if (!checked_product(plan->chunk, ndims, 1, &plan->chunk_elems) ||
      !checked_product(plan->chunk, ndims, plan->src_size, &plan->chunk_bytes) ||
      plan->chunk_bytes > kMaxChunkBytes)
    return false;

  const int nfilters = H5Pget_nfilters(dcpl.get());
  if (nfilters < 0 || nfilters > 32) return false;
  for (int i = 0; i < nfilters; i++) {
    unsigned flags = 0, cd[8] = {0};
    size_t ncd = 8;
    const H5Z_filter_t id =
        H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &ncd, cd, 0, nullptr, nullptr);
    if (id == H5Z_FILTER_DEFLATE && plan->deflate_at < 0) {
      plan->deflate_at = i;
    } else if (id == H5Z_FILTER_SHUFFLE && plan->shuffle_at < 0 && plan->deflate_at < 0) {
      // Shuffled with the element size, before deflating: the only order
      // this reader undoes.
      if (ncd < 1 || cd[0] != plan->src_size) return false;
      plan->shuffle_at = i;
    } else {
      return false;
    }
  }

  H5D_fill_value_t defined = H5D_FILL_VALUE_ERROR;
  H5D_fill_time_t when = H5D_FILL_TIME_ERROR;
  if (H5Pfill_value_defined(dcpl.get(), &defined) >= 0 &&
      H5Pget_fill_time(dcpl.get(), &when) >= 0 && when != H5D_FILL_TIME_NEVER &&
      (defined == H5D_FILL_VALUE_DEFAULT || defined == H5D_FILL_VALUE_USER_DEFINED)) {
    std::vector<unsigned char> raw(plan->src_size, 0);
    if (defined == H5D_FILL_VALUE_DEFAULT ||
        H5Pget_fill_value(dcpl.get(), type.get(), raw.data()) >= 0) {
      plan->fill.resize(plan->dst_size);
      plan->conv.form[plan->swapped ? 1 : 0](raw.data(), 1, 0, 1, plan->fill.data());
      plan->fill_raw = raw;
      plan->fill_known = true;
    }
  }
  plan->fd.reset(duplicate_file_descriptor(plan->file.get()));
  return true;
}

// Sets the request of a plan; false for a request that netCDF must answer
// itself (empty, out of range, or beyond what the dataset holds).
bool set_request(Plan *plan, const size_t *start, const size_t *count) {
  for (int d = 0; d < plan->rank; d++) {
    const size_t len = plan->dimlen[d];
    if (count[d] == 0 || start[d] >= len || count[d] > len - start[d]) return false;
    if (start[d] + count[d] > plan->extent[d]) return false;
    plan->start[d] = start[d];
    plan->count[d] = count[d];
  }
  return true;
}

// One chunk on its way: where it lies and what the file holds for it.
struct ChunkTask {
  size_t origin[NC_MAX_VAR_DIMS];
  bool written = false;
  unsigned mask = 0;
  haddr_t addr = HADDR_UNDEF;  // where the stored bytes lie in the file
  size_t size = 0;             // how many there are
  std::vector<unsigned char> stored;
};

// Inflate state and buffer of one thread, kept between chunks.
struct Scratch {
  libdeflate_decompressor *inflater = nullptr;
  std::vector<unsigned char> buffer;
  ~Scratch() {
    if (inflater != nullptr) libdeflate_free_decompressor(inflater);
  }
};

constexpr size_t kKeepScratchBytes = size_t{16} * 1024 * 1024;

// Copies the part of a decoded chunk inside the request into plan.out
// (disjoint from every other chunk's part, so chunks may be placed at once).
void place(const Plan &p, const ChunkTask &t, const unsigned char *decoded, Convert conv) {
  const int last = p.rank - 1;
  size_t lo[NC_MAX_VAR_DIMS], hi[NC_MAX_VAR_DIMS], at[NC_MAX_VAR_DIMS];
  for (int d = 0; d < p.rank; d++) {
    lo[d] = std::max(p.start[d], t.origin[d]);
    hi[d] = std::min(p.start[d] + p.count[d], t.origin[d] + p.chunk[d]);
    at[d] = lo[d];
  }
  const size_t run = hi[last] - lo[last];
  for (;;) {
    size_t k = 0, o = 0;
    for (int d = 0; d < p.rank; d++) {
      k = k * p.chunk[d] + (at[d] - t.origin[d]);
      o = o * p.count[d] + (at[d] - p.start[d]);
    }
    unsigned char *dst = p.out + o * p.dst_size;
    if (decoded != nullptr) {
      conv(decoded, p.chunk_elems, k, run, dst);
    } else {
      for (size_t i = 0; i < run; i++) std::memcpy(dst + i * p.dst_size, p.fill.data(), p.dst_size);
    }
    int d = last - 1;
    while (d >= 0 && ++at[d] == hi[d]) {
      at[d] = lo[d];
      d--;
    }
    if (d < 0) return;
  }
}

// Undoes the chunk's filters and places it. Returns false on anything
// unexpected (the read then goes to netCDF).
bool decode(const Plan &p, const ChunkTask &t, Scratch *s) {
  if (!t.written) {
    if (!p.fill_known) return false;
    place(p, t, nullptr, nullptr);
    return true;
  }
  const bool inflate = p.deflate_at >= 0 && !(t.mask >> p.deflate_at & 1u);
  const bool shuffled =
      p.shuffle_at >= 0 && !(t.mask >> p.shuffle_at & 1u) && p.src_size > 1 && p.chunk_elems > 1;
  const unsigned char *decoded = t.stored.data();
  if (inflate) {
    if (s->inflater == nullptr) s->inflater = libdeflate_alloc_decompressor();
    if (s->inflater == nullptr) return false;
    if (s->buffer.size() < p.chunk_bytes) s->buffer.resize(p.chunk_bytes);
    size_t got = 0;
    if (libdeflate_zlib_decompress(s->inflater, t.stored.data(), t.stored.size(), s->buffer.data(),
                                   p.chunk_bytes, &got) != LIBDEFLATE_SUCCESS ||
        got != p.chunk_bytes)
      return false;
    decoded = s->buffer.data();
  } else if (t.stored.size() != p.chunk_bytes) {
    return false;
  }
  place(p, t, decoded, p.conv.form[(shuffled ? 2 : 0) + (p.swapped ? 1 : 0)]);
  if (s->buffer.size() > kKeepScratchBytes) std::vector<unsigned char>().swap(s->buffer);
  return true;
}

// Every thread's scratch is also listed here, so that it stays reachable
// from a global in a forked child, where the threads of the parent's pool
// (and the thread-local pointers to their scratch) do not exist.
std::mutex &scratch_mutex() {
  static std::mutex m;
  return m;
}

std::vector<Scratch *> &scratch_list() {
  static std::vector<Scratch *> *list = new std::vector<Scratch *>;
  return *list;
}

Scratch *listed_scratch() {
  Scratch *s = new Scratch;
  std::lock_guard<std::mutex> lock(scratch_mutex());
  scratch_list().push_back(s);
  return s;
}

// A calling thread's scratch goes when the thread ends.
struct ScratchHolder {
  Scratch *s = nullptr;
  ~ScratchHolder() {
    if (s == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(scratch_mutex());
      auto &list = scratch_list();
      list.erase(std::remove(list.begin(), list.end(), s), list.end());
    }
    delete s;
  }
};

Scratch &thread_scratch() {
  if (on_pool_thread()) {
    // Workers live as long as the process: a plain pointer, with no
    // clean-up registered for a thread that a forked child will not have.
    thread_local Scratch *worker = nullptr;
    if (worker == nullptr) worker = listed_scratch();
    return *worker;
  }
  thread_local ScratchHolder holder;
  if (holder.s == nullptr) holder.s = listed_scratch();
  return *holder.s;
}

// The chunks of one read waiting for a thread, and the bytes they hold.
struct Job {
  const Plan *plan = nullptr;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::unique_ptr<ChunkTask>> queue;
  size_t in_flight = 0;  // chunks queued or being decoded
  bool failed = false;

  // Decodes one queued chunk, if any. Returns false when none was queued.
  bool run_one() {
    std::unique_ptr<ChunkTask> t;
    {
      std::lock_guard<std::mutex> lock(m);
      if (queue.empty()) return false;
      t = std::move(queue.front());
      queue.pop_front();
    }
    const bool ok = failed_now() ? false : decode(*plan, *t, &thread_scratch());
    t.reset();
    {
      std::lock_guard<std::mutex> lock(m);
      if (!ok) failed = true;
      in_flight--;
    }
    cv.notify_all();
    return true;
  }

  bool failed_now() {
    std::lock_guard<std::mutex> lock(m);
    return failed;
  }
};

// The chunks under a plan's request, in storage order.
class ChunkWalk {
 public:
  explicit ChunkWalk(const Plan &p) : p_(p) {
    for (int d = 0; d < p.rank; d++) {
      first_[d] = p.start[d] / p.chunk[d];
      last_[d] = (p.start[d] + p.count[d] - 1) / p.chunk[d];
      at_[d] = first_[d];
    }
  }
  size_t chunks() const {
    size_t n = 1;
    for (int d = 0; d < p_.rank; d++) n *= last_[d] - first_[d] + 1;
    return n;
  }
  // Sets origin to the next chunk's first element; false when none is left.
  bool next(size_t *origin) {
    if (done_) return false;
    for (int d = 0; d < p_.rank; d++) origin[d] = at_[d] * p_.chunk[d];
    int d = p_.rank - 1;
    while (d >= 0 && ++at_[d] > last_[d]) {
      at_[d] = first_[d];
      d--;
    }
    done_ = d < 0;
    return true;
  }

 private:
  const Plan &p_;
  size_t first_[NC_MAX_VAR_DIMS], last_[NC_MAX_VAR_DIMS], at_[NC_MAX_VAR_DIMS];
  bool done_ = false;
};

// Finds the chunk at t->origin and, unless bytes_too is false, reads its
// stored bytes, under the lock.
bool fetch(const Plan &p, ChunkTask *t, bool bytes_too = true) {
  std::lock_guard<std::mutex> lock(nc_mutex());
  QuietHdf5 quiet;
  hsize_t offset[H5S_MAX_RANK];
  for (int d = 0; d < p.rank; d++) offset[d] = t->origin[d];
  unsigned mask = 0;
  haddr_t addr = HADDR_UNDEF;
  hsize_t size = 0;
  if (H5Dget_chunk_info_by_coord(p.dset.get(), offset, &mask, &addr, &size) < 0) return false;
  if (addr == HADDR_UNDEF) {
    t->written = false;
    return true;
  }
  // A deflate stream is never much longer than its input; anything longer
  // is not a chunk this reader understands.
  if (size == 0 || size > p.chunk_bytes + p.chunk_bytes / 8 + 1024) return false;
  t->addr = addr;
  t->size = static_cast<size_t>(size);
  t->written = true;
  t->mask = mask;
  if (!bytes_too) return true;
  t->stored.resize(size);
  // Straight from the file where HDF5 reads a plain local file.
  if (p.fd.get() >= 0)
    return read_fully(p.fd.get(), t->stored.data(), t->size, static_cast<off_t>(addr));
  uint32_t filters = 0;
  if (H5Dread_chunk(p.dset.get(), H5P_DEFAULT, offset, &filters, t->stored.data()) < 0)
    return false;
  t->mask = filters;
  return true;
}

// ---- A chunk too large to be held twice (stored and inflated) is read in
// ---- pieces and inflated as a stream straight into the caller's block.
// ---- The block first receives the elements as the file stores them
// ---- (element o of the request at o * src_size, the file's byte order),
// ---- and is widened in place once every chunk is in.

constexpr size_t kPieceBytes = size_t{256} * 1024;

// Calls f(o, k, m) for every stretch of elements k .. k + m - 1 (in the
// chunk's own order) of the chunk at t.origin that lies inside the request,
// o being the request element of k; each stretch is contiguous in both.
template <typename F>
void for_stretches(const Plan &p, const ChunkTask &t, size_t k, size_t n, F f) {
  const int last = p.rank - 1;
  size_t c[NC_MAX_VAR_DIMS], at_k = k;
  size_t rest = k;
  for (int d = last; d >= 0; d--) {
    c[d] = rest % p.chunk[d];
    rest /= p.chunk[d];
  }
  while (n > 0) {
    const size_t run = std::min(n, p.chunk[last] - c[last]);
    bool inside = true;
    size_t o = 0;
    for (int d = 0; d < last && inside; d++) {
      const size_t at = t.origin[d] + c[d];
      inside = at >= p.start[d] && at < p.start[d] + p.count[d];
      o = o * p.count[d] + (at - p.start[d]);
    }
    if (inside) {
      const size_t a = t.origin[last] + c[last];
      const size_t lo = std::max(a, p.start[last]);
      const size_t hi = std::min(a + run, p.start[last] + p.count[last]);
      if (lo < hi) f(o * p.count[last] + (lo - p.start[last]), at_k + (lo - a), hi - lo);
    }
    at_k += run;
    n -= run;
    c[last] += run;
    for (int d = last; d > 0 && c[d] == p.chunk[d]; d--) {
      c[d] = 0;
      c[d - 1]++;
    }
  }
}

// Puts from[i] into byte b of element i of the m elements of size bytes at
// to, leaving their other bytes as they are.
void scatter_plane(const unsigned char *from, size_t m, unsigned char *to, size_t size, size_t b) {
  size_t i = 0;
#if defined(__SSE2__)
  if (size == 4) {
    const __m128i zero = _mm_setzero_si128(), shift = _mm_cvtsi32_si128(static_cast<int>(8 * b));
    const __m128i ours = _mm_sll_epi32(_mm_set1_epi32(0xff), shift);
    for (; i + 16 <= m; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i));
      const __m128i lo = _mm_unpacklo_epi8(x, zero), hi = _mm_unpackhi_epi8(x, zero);
      const __m128i wide[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                               _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
      for (int q = 0; q < 4; q++) {
        __m128i *at = reinterpret_cast<__m128i *>(to + 4 * (i + 4 * static_cast<size_t>(q)));
        const __m128i kept = _mm_andnot_si128(ours, _mm_loadu_si128(at));
        _mm_storeu_si128(at, _mm_or_si128(kept, _mm_sll_epi32(wide[q], shift)));
      }
    }
  }
#endif
  for (; i < m; i++) to[i * size + b] = from[i];
}

// Takes the decoded bytes of one chunk in order, a piece at a time, and
// puts each byte of the request where it belongs in the raw block.
struct RawSink {
  const Plan &p;
  const ChunkTask &t;
  bool shuffled;
  size_t pos = 0;  // decoded bytes taken so far

  void take(const unsigned char *bytes, size_t len) {
    const size_t size = p.src_size, total = p.chunk_elems;
    unsigned char *raw = p.out;
    while (len > 0) {
      size_t used;
      if (shuffled) {
        // Byte b of element k sits at b * total + k.
        const size_t b = pos / total, k = pos % total;
        used = std::min(len, total - k);
        for_stretches(p, t, k, used, [&](size_t o, size_t kk, size_t m) {
          scatter_plane(bytes + (kk - k), m, raw + o * size, size, b);
        });
      } else if (pos % size != 0 || len < size) {
        // Part of one element, split between two pieces.
        const size_t off = pos % size;
        used = std::min(len, size - off);
        for_stretches(p, t, pos / size, 1, [&](size_t o, size_t, size_t) {
          std::memcpy(raw + o * size + off, bytes, used);
        });
      } else {
        const size_t k = pos / size, m = len / size;
        used = m * size;
        for_stretches(p, t, k, m, [&](size_t o, size_t kk, size_t mm) {
          std::memcpy(raw + o * size, bytes + (kk - k) * size, mm * size);
        });
      }
      bytes += used;
      len -= used;
      pos += used;
    }
  }
};

// Streams one chunk into the raw block. in and piece hold kPieceBytes.
bool stream_chunk(const Plan &p, const ChunkTask &t, unsigned char *in, unsigned char *piece) {
  const size_t size = p.src_size;
  if (!t.written) {
    if (!p.fill_known) return false;
    for_stretches(p, t, 0, p.chunk_elems, [&](size_t o, size_t, size_t m) {
      for (size_t i = 0; i < m; i++) std::memcpy(p.out + (o + i) * size, p.fill_raw.data(), size);
    });
    return true;
  }
  const bool inflate_it = p.deflate_at >= 0 && !(t.mask >> p.deflate_at & 1u);
  const bool shuffled =
      p.shuffle_at >= 0 && !(t.mask >> p.shuffle_at & 1u) && p.src_size > 1 && p.chunk_elems > 1;
  // A request that is exactly this chunk takes the bytes as they come.
  bool direct = !shuffled;
  for (int d = 0; d < p.rank && direct; d++)
    direct = p.start[d] == t.origin[d] && p.count[d] == p.chunk[d];
  RawSink sink{p, t, shuffled};
  const int fd = p.fd.get();
  const off_t base = static_cast<off_t>(t.addr);
  size_t read_at = 0;
  if (!inflate_it) {
    if (t.size != p.chunk_bytes) return false;
    while (read_at < t.size) {
      const size_t want = std::min(kPieceBytes, t.size - read_at);
      unsigned char *to = direct ? p.out + read_at : in;
      if (!read_fully(fd, to, want, base + static_cast<off_t>(read_at))) return false;
      if (!direct) sink.take(to, want);
      read_at += want;
    }
    return true;
  }
  // ISA-L's inflate state is about 20 KiB: on the heap.
  std::unique_ptr<inflate_state> z(new inflate_state);
  isal_inflate_init(z.get());
  z->crc_flag = ISAL_ZLIB;
  size_t produced = 0;
  unsigned char spare = 0;
  while (z->block_state != ISAL_BLOCK_FINISH) {
    if (z->avail_in == 0) {
      if (read_at == t.size) return false;  // the stream ends early
      const size_t want = std::min(kPieceBytes, t.size - read_at);
      if (!read_fully(fd, in, want, base + static_cast<off_t>(read_at))) return false;
      read_at += want;
      z->next_in = in;
      z->avail_in = static_cast<uint32_t>(want);
    }
    // Room for the rest of the chunk; once it is all there, one spare byte
    // lets the inflater read the end of the stream and catches a stream
    // too long.
    const size_t left = p.chunk_bytes - produced;
    unsigned char *to = left == 0 ? &spare : direct ? p.out + produced : piece;
    const size_t room = left == 0 ? 1 : std::min(left, direct ? size_t{1} << 30 : kPieceBytes);
    z->next_out = to;
    z->avail_out = static_cast<uint32_t>(room);
    const uint32_t in_before = z->avail_in;
    if (isal_inflate(z.get()) != ISAL_DECOMP_OK) return false;
    const size_t got = room - z->avail_out;
    if (left == 0 && got > 0) return false;
    // Neither input taken nor output made: the stream cannot go on.
    if (got == 0 && z->avail_in == in_before && z->block_state != ISAL_BLOCK_FINISH) return false;
    if (!direct && left > 0) sink.take(piece, got);
    produced += left == 0 ? 0 : got;
  }
  return produced == p.chunk_bytes;
}

// Reads the request chunk by chunk on the calling thread, each chunk
// streamed into the caller's block, then widens the block in place (from
// its end, so that no element is overwritten before it is converted).
bool read_streamed(const Plan &p, ReadStats *stats) {
  std::unique_ptr<unsigned char[]> buffers(new unsigned char[2 * kPieceBytes]);
  ChunkWalk walk(p);
  for (ChunkTask t; walk.next(t.origin); t = ChunkTask{}) {
    if (!fetch(p, &t, false)) return false;
    if (stats != nullptr) {
      (t.written ? stats->chunks_read : stats->chunks_unwritten)++;
      if (t.written) stats->chunks_streamed++;
    }
    if (!stream_chunk(p, t, buffers.get(), buffers.get() + kPieceBytes)) return false;
  }
  if (p.dst_size == p.src_size && !p.swapped) return true;
  size_t n = 1;
  for (int d = 0; d < p.rank; d++) n *= p.count[d];
  const Convert conv = p.conv.form[p.swapped ? 1 : 0];
  alignas(16) unsigned char widened[kRunElems * sizeof(double)];
  for (size_t end = n; end > 0;) {
    const size_t a = end > kRunElems ? end - kRunElems : 0;
    conv(p.out, n, a, end - a, widened);
    std::memcpy(p.out + a * p.dst_size, widened, (end - a) * p.dst_size);
    end = a;
  }
  return true;
}

// Reads every chunk under the request and places it. Returns false when
// the read must go to netCDF instead.
bool read_direct(const Plan &p, int threads, size_t budget, size_t stream_from, ReadStats *stats) {
  // A chunk in flight holds its stored bytes and, while decoded, a buffer
  // of its full size. A chunk that alone exceeds the budget is streamed,
  // unless it is smaller than the pieces it would be streamed in.
  const size_t cost = 2 * p.chunk_bytes + 1024;
  if (cost > budget && p.chunk_bytes >= stream_from && p.fd.get() >= 0)
    return read_streamed(p, stats);
  const size_t max_in_flight = std::max<size_t>(1, budget / cost);
  // One chunk is decoded where it is read: handing it over costs more than
  // it gives. More chunks keep up to threads - 1 workers busy besides.
  ChunkWalk walk(p);
  const int workers =
      static_cast<int>(std::min<size_t>(static_cast<size_t>(threads), walk.chunks())) - 1;
  auto job = std::make_shared<Job>();
  job->plan = &p;
  bool ok = true;
  for (auto t = std::make_unique<ChunkTask>(); ok && walk.next(t->origin);
       t = std::make_unique<ChunkTask>()) {
    if (workers > 0) {
      // Wait for room in the budget, decoding meanwhile.
      std::unique_lock<std::mutex> lock(job->m);
      while (job->in_flight >= max_in_flight && !job->failed) {
        if (!job->queue.empty()) {
          lock.unlock();
          job->run_one();
          lock.lock();
        } else {
          job->cv.wait(lock);
        }
      }
      if (job->failed) break;
    }
    if (!fetch(p, t.get())) {
      ok = false;
      break;
    }
    if (stats != nullptr) (t->written ? stats->chunks_read : stats->chunks_unwritten)++;
    if (workers == 0) {
      ok = decode(p, *t, &thread_scratch());
      continue;
    }
    size_t queued;
    {
      std::lock_guard<std::mutex> lock(job->m);
      job->queue.push_back(std::move(t));
      job->in_flight++;
      queued = job->queue.size();
    }
    pool_submit([job] { job->run_one(); }, workers);
    // Reading runs ahead of the workers: lend them a hand.
    if (queued > static_cast<size_t>(workers)) job->run_one();
  }
  if (workers > 0) {
    while (job->run_one()) {
    }
    std::unique_lock<std::mutex> lock(job->m);
    job->cv.wait(lock, [&] { return job->in_flight == 0; });
    ok = ok && !job->failed;
  }
  return ok;
}

}  // namespace

struct Reader::State {
  int ncid = -1, varid = -1;
  nc_type memtype = NC_NAT;
  int status = NC_NOERR;  // of finding the memory type
  bool direct = false;
  Plan plan;
};

Reader::Reader(int ncid, int varid, nc_type memtype) : s_(new State) {
  s_->ncid = ncid;
  s_->varid = varid;
  std::lock_guard<std::mutex> lock(nc_mutex());
  QuietHdf5 quiet;
  if (memtype == NC_NAT) s_->status = nc_inq_vartype(ncid, varid, &memtype);
  s_->memtype = memtype;
  if (s_->status == NC_NOERR) s_->direct = make_plan(ncid, varid, memtype, &s_->plan);
}

Reader::~Reader() {
  std::lock_guard<std::mutex> lock(nc_mutex());
  QuietHdf5 quiet;
  s_->plan.dset.reset();
  s_->plan.file.reset();
}

int Reader::read(const size_t *start, const size_t *count, void *out, const ReadOptions &options,
                 ReadStats *stats) {
  if (s_->status != NC_NOERR) return s_->status;
  ReadStats mine;
  bool done = false;
  Plan &plan = s_->plan;
  if (s_->direct && start != nullptr && count != nullptr && out != nullptr &&
      set_request(&plan, start, count)) {
    plan.out = static_cast<unsigned char *>(out);
    const int threads =
        options.threads > 0 ? std::min(options.threads, kMaxThreads) : default_threads();
    done = read_direct(plan, threads, options.budget > 0 ? options.budget : kDefaultReadBudget,
                       options.stream_from > 0 ? options.stream_from : kDefaultStreamFrom, &mine);
    plan.out = nullptr;
  }
  int status = NC_NOERR;
  if (!done) {
    std::lock_guard<std::mutex> lock(nc_mutex());
    QuietHdf5 quiet;
    mine.fallbacks++;
    status = get_vara(s_->ncid, s_->varid, start, count, s_->memtype, out);
  }
  total_read += mine.chunks_read;
  total_unwritten += mine.chunks_unwritten;
  total_fallbacks += mine.fallbacks;
  total_streamed += mine.chunks_streamed;
  if (stats != nullptr) {
    stats->chunks_streamed += mine.chunks_streamed;
    stats->chunks_read += mine.chunks_read;
    stats->chunks_unwritten += mine.chunks_unwritten;
    stats->fallbacks += mine.fallbacks;
  }
  return status;
}

int read_hyperslab(int ncid, int varid, const size_t *start, const size_t *count, nc_type memtype,
                   void *out, const ReadOptions &options, ReadStats *stats) {
  Reader reader(ncid, varid, memtype);
  return reader.read(start, count, out, options, stats);
}

int read_hyperslab(int ncid, int varid, const size_t *start, const size_t *count, nc_type memtype,
                   void *out) {
  return read_hyperslab(ncid, varid, start, count, memtype, out, ReadOptions{}, nullptr);
}

ReadStats reader_totals() {
  ReadStats s;
  s.chunks_read = total_read;
  s.chunks_unwritten = total_unwritten;
  s.fallbacks = total_fallbacks;
  s.chunks_streamed = total_streamed;
  return s;
}

}  // namespace bw
