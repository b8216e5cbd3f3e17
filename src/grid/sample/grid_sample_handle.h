/* The sampling path's handle (struct bw_grid of grid_sample.h) and what its
 * sources share: failures, the locked netCDF inquiries, CF decoding, the
 * reader the block engine reads the handle's layers through, and the steps
 * of opening, sampling and regions. Internal: not installed, not exported. */
#ifndef BRINDLEWICK_GRID_SAMPLE_HANDLE_H
#define BRINDLEWICK_GRID_SAMPLE_HANDLE_H

#include <netcdf.h>

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "blocks.h"
#include "chunk_reader.h"
#include "grid_sample.h"
#include "grid_sample_internal.h"

namespace bw {
namespace sample {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

/* A failure with its code, thrown inside the path and turned into the
 * return code at the C edge. */
struct Failure {
  int code;
  std::string what;
};
[[noreturn]] void fail(int code, const std::string &what);

/* Holds nc_mutex() (and turns HDF5's automatic error printing off on this
 * thread first: netCDF does so only on the thread that initialised it, and
 * a look-up that fails by design must print nothing). */
void quiet_hdf5_here();
class Lock {
 public:
  Lock();

 private:
  std::lock_guard<std::mutex> lock_;
};

/* Locked inquiries. att_text: a text attribute (false when absent or of
 * another type). att_numbers: a numeric attribute's values (false when
 * absent, text or empty). att_type: the attribute's type and length (false
 * when absent). */
bool att_text(int ncid, int varid, const char *name, std::string *out);
bool att_numbers(int ncid, int varid, const char *name, std::vector<double> *out);
bool att_one(int ncid, int varid, const char *name, double *out);
bool att_type(int ncid, int varid, const char *name, nc_type *type, size_t *len);
struct VarShape {
  std::string name;
  nc_type type = NC_NAT;
  std::vector<int> dims;
};
bool var_shape(int ncid, int varid, VarShape *out);
std::string dim_name(int ncid, int dimid, size_t *len);
bool numeric(nc_type t);
std::string lower(std::string s);
/* read_hyperslab of the chunk reader with HDF5 quiet on this thread. */
int read_values(int ncid, int varid, const size_t *start, const size_t *count, nc_type type,
                void *out, size_t reader_budget = 0);

/* The part of a handle's budget set aside for the chunk reader's chunks in
 * flight (as the classic batch functions do); blocks get the rest. */
size_t reader_share(size_t budget);

/* CF decoding of stored values (grid_sample_decode.cpp). */
struct Decoding {
  bool raw = false;
  bool has_fill = false;
  double fill = 0;
  std::vector<double> missing;
  bool has_min = false, has_max = false;
  double vmin = 0, vmax = 0;
  bool has_scale = false, has_offset = false;
  double scale = 1, offset = 0;
};

/* The kinds of block a handle keeps: decoded floats or doubles, or the
 * stored integers of a 64-bit integer variable (decoded as they are read
 * from the block, so that nearest answers keep them exactly). */
enum class Cells { kFloat, kDouble, kInt64, kUInt64 };

}  // namespace sample
}  // namespace bw

/* Where the layers of a handle made without a netCDF file are read from:
 * the values nc_get_vara gives in the variable's own type, or false with
 * *why naming the damaged chunk. May be called from several threads. */
namespace bw {
namespace sample {
class StoredSource {
 public:
  virtual ~StoredSource() = default;
  virtual bool read(const size_t *start, const size_t *count, void *out,
                    std::string *why) const = 0;
};
}  // namespace sample
}  // namespace bw

/* How the block engine reads one layer of a handle (one index of every
 * leading dimension): cells decoded (float, double) or as stored (64-bit
 * integers), in rows of latitude whatever the storage order. A failed read
 * throws Failure (BW_ENETCDF) naming the rows. */
struct bw_grid;
namespace bw {
namespace sample {
struct SwathGrid;  // grid_sample_swath.h
template <typename E>
class LayerReader final : public bw::blocks::BlockReader<E> {
 public:
  LayerReader(const bw_grid *g, const std::vector<size_t> *lead);
  ~LayerReader();
  int fill(size_t r0, size_t c0, size_t nr, size_t nc, E *out) override;
  /* Several blocks at once on the pool's threads, each read on its own
   * thread; a failure throws the first by target. */
  void fill_many(const typename bw::blocks::BlockReader<E>::Target *t, size_t k,
                 int *status) override;
  void *allocate(size_t bytes, bw::blocks::Use use) override;

 private:
  void fill_with(size_t r0, size_t c0, size_t nr, size_t nc, E *out, int threads);
  // The variable's HDF5 handles, one set for each read running at once,
  // opened on first use; they must go before the file closes.
  std::unique_ptr<bw::Reader> take_reader();
  void give_back(std::unique_ptr<bw::Reader> r);

  const bw_grid *g_;
  const std::vector<size_t> *lead_;
  std::mutex idle_lock_;
  std::vector<std::unique_ptr<bw::Reader>> idle_;
};
}  // namespace sample
}  // namespace bw

struct bw_grid {
  std::string path, varname, message;
  int ncid = -1, varid = -1;
  nc_type type = NC_NAT;
  bw::sample::Cells cells = bw::sample::Cells::kDouble;
  bool transposed = false;  // stored as (..., lon, lat)
  bw::sample::Axis lat, lon;
  int node_offset = -1;
  bw::sample::Decoding dec;
  // Leading dimensions (all but the last two) and their fixings.
  std::vector<std::string> lead_dim;
  std::vector<size_t> lead_len;
  std::vector<size_t> lead_index;
  bw::blocks::Layout layout;  // rows are latitudes, columns longitudes
  size_t budget = BW_GRID_SAMPLE_BYTES;
  // Time axis.
  int time_dim = -1;
  bw::sample::TimeConv tconv;
  std::vector<double> times;
  std::string time_first_iso, time_last_iso, time_value_iso;
  bool time_requested = false;
  double time_value = 0;
  double time_weight = 0;  // of the later step; -1 outside
  // Layers sampled: one, or the two steps that bracket the time asked for.
  struct Layer {
    std::vector<size_t> lead;             // index of each leading dimension
    std::shared_ptr<void> reader, cache;  // of the handle's kind of cells
  };
  Layer layers[2];
  int nlayers = 1;
  // Pointers handed out by bw_grid_get_info, and the attributes
  // bw_grid_get_attributes read (on first use).
  std::vector<const char *> lead_names_c;
  std::shared_ptr<void> attributes;
  // While opening: the axis found (or the failure met) for each dimension
  // and kind, so that a file of many variables is searched once per axis.
  struct AxisFound {
    bool ok = false;
    bool failed = false;
    int code = 0;
    bool named = false;  // what is the message after the variable's where()
    std::string what;
    bw::sample::Axis axis;
  };
  std::map<std::pair<int, bool>, AxisFound> axes_seen;
  // 2-D positions (grid_sample_swath.h); null for 1-D axes. ncid is then
  // the data variable's group and file the file's root group.
  std::shared_ptr<bw::sample::SwathGrid> swath;
  int file = -1;
  // Set instead of ncid: the layers are read from it.
  std::shared_ptr<const bw::sample::StoredSource> stored;

  ~bw_grid();
  std::string where() const { return varname.empty() ? path : path + ": variable " + varname; }
  /* The block cache of layer l (made on first use), of cells E. */
  template <typename E>
  bw::blocks::BlockCache<E> *cache(int l);
  /* Bytes the layers' caches keep between calls. */
  size_t kept_budget() const;
};

namespace bw {
namespace sample {

/* Reads the decoding attributes of the data variable into g->dec and picks
 * the handle's kind of cells. Decoding (raw 0) refuses an attribute of the
 * wrong type or number of values with BW_EATTR and a message naming it;
 * raw reading uses _FillValue and missing_value only and passes over any
 * it cannot read. */
void read_decoding(bw_grid *g, int raw);
/* Decodes n stored values of the variable's type, read into the front of
 * buf, into elements E in place (float and double cells); 64-bit integer
 * cells stay as stored (Decoder in grid_sample_decode.h decodes them). */
template <typename E>
void decode_block(const bw_grid &g, void *buf, size_t n);

/* Opening: finds the variable, its axes, decoding, leading dimensions and
 * time (grid_sample_open.cpp, grid_sample_layers.cpp). */
void open_grid(bw_grid *g, const char *path, const bw_grid_options *opt,
               const bw_grid_swath_options *sw = nullptr);
void read_leading(bw_grid *g);
void apply_index(bw_grid *g, const char *const *index);
void find_time(bw_grid *g);
void apply_time(bw_grid *g, const char *when, bool time_fixed);

/* bw_grid_sample's work; exact, when not null, receives the stored
 * integers (grid_sample_sample.cpp). */
void sample(bw_grid *g, int method, size_t n, const double *lat, const double *lon, double *value,
            long long *exact, unsigned char *status);
/* Whether nearest answers of g carry exact stored integers. */
bool exact_integers(const bw_grid &g);
/* bw_grid_sample_held's work: false, with nothing answered, unless the
 * layers' blocks hold the whole decoded grid; then the positions are
 * answered on the calling thread, from those blocks, changing nothing. */
bool sample_held(const bw_grid &g, int method, size_t n, const double *lat, const double *lon,
                 double *value, long long *exact, unsigned char *status);

/* bw_grid_set_budget's work: the new budget (0: the default), and the
 * layers' blocks trimmed to what it keeps between calls. */
void set_budget(bw_grid *g, size_t bytes);

/* bw_grid_region's work (grid_sample_region.cpp). */
void region(bw_grid *g, double west, double east, double south, double north, bw_region *out);

}  // namespace sample
}  // namespace bw

#endif
