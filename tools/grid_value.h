// The pieces of brindlewick grid value: its options, the batches of records
// that flow from the record input through the samplers to a value writer,
// and the classic path with its own output.
#ifndef BRINDLEWICK_TOOLS_GRID_VALUE_H
#define BRINDLEWICK_TOOLS_GRID_VALUE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "grid_common.h"

namespace bwcli {

struct ValueOptions {
  std::string file, first, second;
  std::vector<std::string> vars, index;
  std::string method = "nearest", nodata = "NaN", time, budget;
  size_t header = 0;
  bool bilinear = false, classic = false, lonlat = false, status = false, binary = false,
       raw = false, budget_given = false;
};

// The classic look-ups: pos holds LAT LON, or is empty to read "LAT LON"
// lines from standard input. Prints "LAT LON VALUE|fill|outside" lines;
// returns 0 or ends the run (status 2 for a malformed line).
int run_classic(const ValueOptions &o, const std::vector<double> &pos);

// An allocator that leaves new elements uninitialised: buffers about to be
// filled by read() need no clearing first.
template <typename T>
struct NoInit : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = NoInit<U>;
  };
  NoInit() = default;
  template <typename U>
  NoInit(const NoInit<U> &) {}
  template <typename U>
  void construct(U *p) {
    ::new (static_cast<void *>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U *p, A &&...a) {
    ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
  }
};

// The bytes of a batch: a view of memory that outlives it (a mapped input
// file), or bytes of its own. Readers may look at [data(), data() + size())
// and at nothing around it.
class BatchText {
 public:
  const char *data() const { return view_ != nullptr ? view_ : own_.data(); }
  size_t size() const { return view_ != nullptr ? n_ : own_.size(); }
  bool empty() const { return size() == 0; }
  // Shows the n bytes at p (n > 0), held elsewhere for as long as the batch
  // is used; the bytes of its own are dropped, their memory kept.
  void show(const char *p, size_t n) {
    own_.clear();
    view_ = p;
    n_ = n;
  }
  // The bytes of its own, to fill or change (a view is dropped first).
  std::vector<char, NoInit<char>> &own() {
    view_ = nullptr;
    return own_;
  }
  template <typename It>
  void assign(It first, It last) {
    own().assign(first, last);
  }
  void clear() { own().clear(); }
  bool is_view() const { return view_ != nullptr; }

 private:
  const char *view_ = nullptr;
  size_t n_ = 0;
  std::vector<char, NoInit<char>> own_;
};

// Input lines and their positions, in input order.
struct Batch {
  struct Line {
    size_t off, len;
    char sep;  // 0: copied unchanged; 'h': the header line; else the separator added
  };
  BatchText text;  // text records: the lines; binary: the records as read
  std::vector<Line, NoInit<Line>> lines;
  std::vector<double, NoInit<double>> lat, lon;

  void add_copy(size_t off, size_t len, char sep = 0) { lines.push_back({off, len, sep}); }
  void add_record(size_t off, size_t len, char sep, double a, double b, bool lonlat) {
    lines.push_back({off, len, sep});
    lat.push_back(lonlat ? b : a);
    lon.push_back(lonlat ? a : b);
  }
};

// The answers for one batch: value[v * n + i] (NaN without a value) and
// status[v * n + i] (a SampleStatus) of variable v at record i.
struct BatchValues {
  size_t n = 0;
  std::vector<double, NoInit<double>> value;  // sized without clearing: the samplers fill it
  std::vector<unsigned char, NoInit<unsigned char>> status;
  // Per column: 0, or 1 (int64) / 2 (uint64) when ivalue holds the stored
  // integers of its nearest answers (value may round them beyond 2^53).
  std::vector<unsigned char> exact;
  std::vector<long long> ivalue;
};

// Samples records with every variable. Safe to call from several threads:
// the calls take turns on the samplers.
class BatchSampler {
 public:
  BatchSampler(std::vector<std::unique_ptr<Sampler>> &samplers, Method m)
      : samplers_(samplers), method_(m) {
    for (const auto &s : samplers_)
      exact_.push_back(m == Method::Nearest ? static_cast<unsigned char>(s->exact()) : 0);
  }
  void sample(size_t n, const double *lat, const double *lon, BatchValues *out);
  void sample(const Batch &b, BatchValues *out) {
    sample(b.lat.size(), b.lat.data(), b.lon.data(), out);
  }
  size_t variables() const { return samplers_.size(); }
  // sample() on this thread from the whole grids the samplers hold, without
  // taking a turn: safe on several threads at once while no sample() runs.
  // False, with out's answers unspecified, when a sampler does not hold its
  // whole grid.
  bool sample_held(size_t n, const double *lat, const double *lon, BatchValues *out) const;

 private:
  // Sets up out for n answers; the ivalue of column v at ivalue(out, v, n),
  // null without exact integers.
  void prepare(size_t n, BatchValues *out) const;
  long long *ivalue(BatchValues *out, size_t v, size_t n) const {
    return exact_[v] != 0 ? out->ivalue.data() + v * n : nullptr;
  }

  std::vector<std::unique_ptr<Sampler>> &samplers_;
  Method method_;
  // Per column: Sampler::exact() with nearest answers, else 0 (read once:
  // the handle's info is not for several threads at once).
  std::vector<unsigned char> exact_;
  std::mutex turn_;
};

// A growing output text that is never cleared before use.
class OutBuf {
 public:
  // Room for n more bytes; returns where to write them.
  char *room(size_t n);
  void commit(char *end) { used_ = static_cast<size_t>(end - p_.get()); }
  const char *data() const { return p_.get(); }
  size_t size() const { return used_; }
  void clear() { used_ = 0; }

 private:
  std::unique_ptr<char[]> p_;
  size_t used_ = 0, cap_ = 0;
};

// Writes a sampled batch in one output form, appending to out. Writers keep
// no state between batches: batches may be written on several threads.
class ValueWriter {
 public:
  virtual ~ValueWriter() = default;
  virtual void write(const Batch &b, const BatchValues &v, OutBuf &out) const = 0;
};

// Text: each line as read, then per variable the separator and the value
// (o.nodata without one), then with o.status the status words. The header
// line gets header_names appended.
std::unique_ptr<ValueWriter> text_writer(const ValueOptions &o, std::vector<ValueKind> kinds,
                                         std::string header_names);
// Binary: the two doubles as read, then one little-endian double per
// variable.
std::unique_ptr<ValueWriter> binary_writer();

// How the records of a run are answered (see grid_value_budget.cpp).
struct RecordPlan {
  int threads = 1;          // worker threads for parsing, sampling and formatting
  bool whole_grid = false;  // every sampler holds its whole decoded grid
  // Without whole_grid: records are answered in blocks of at most
  // block_bytes of memory, each sorted by the stored chunk of its position.
  size_t block_bytes = 0;
  // The grid of the first sampler, for the sort key of a record.
  size_t rows = 0, cols = 0, chunk_rows = 1, chunk_cols = 1;
  double lat0 = 0, dlat = 1, lon0 = 0, dlon = 1;
  bool periodic = false;
  // Positions on the grid's outer cell centres: answering them first loads
  // the whole grid at once.
  double corner_lat[2] = {0, 0}, corner_lon[2] = {0, 0};
  // The chunk a position falls in (an estimate: it only orders the work).
  uint32_t chunk_of(double lat, double lon) const;
};

// Parses a byte count: digits with an optional k, M or G (binary multiples).
// Returns false for anything else, for 0 and for more than SIZE_MAX.
bool parse_bytes(std::string_view text, size_t *out);
// parse_bytes, or a usage error (status 2): "WHAT: \"TEXT\" is not a byte
// count (digits, then k, M or G)".
size_t bytes_or_fail(const std::string &what, const std::string &text);
// Bytes of memory this process may use: the machine's, or less when a
// cgroup limit says so.
size_t machine_memory();

// Opens the samplers of a run with the budget that fits the work: o.budget,
// else BRINDLEWICK_GRID_SAMPLE_BYTES, else enough to hold every decoded grid
// when together they take at most a quarter of the machine's memory, else
// the library's default (tiles). A malformed budget is a usage error.
// lat, lon, radius: the 2-D position options (empty, 0: found, default).
std::vector<std::unique_ptr<Sampler>> open_samplers(const ValueOptions &o, RecordPlan *plan,
                                                    const std::string &lat = "",
                                                    const std::string &lon = "", double radius = 0);

// The record pipelines: standard input read, sampled and written block by
// block. A malformed record or a read failure ends the run (status 2 or 1)
// after everything before it was written.
void run_text_records(const ValueOptions &o, const RecordPlan &p, BatchSampler &s,
                      const ValueWriter &w, Output &out);
void run_binary_records(const ValueOptions &o, const RecordPlan &p, BatchSampler &s,
                        const ValueWriter &w, Output &out);

}  // namespace bwcli

#endif
