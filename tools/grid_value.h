// The pieces of brindlewick grid value: its options, the batches of records
// that flow from the record input through the samplers to a value writer,
// and the classic path with its own output.
#ifndef BRINDLEWICK_TOOLS_GRID_VALUE_H
#define BRINDLEWICK_TOOLS_GRID_VALUE_H

#include <memory>
#include <string>
#include <vector>

#include "grid_common.h"

namespace bwcli {

struct ValueOptions {
  std::string file, first, second;
  std::vector<std::string> vars, index;
  std::string method = "nearest", nodata = "NaN", time;
  size_t header = 0;
  bool bilinear = false, classic = false, lonlat = false, status = false, binary = false,
       raw = false;
};

// The classic look-ups: pos holds LAT LON, or is empty to read "LAT LON"
// lines from standard input. Prints "LAT LON VALUE|fill|outside" lines;
// returns 0 or ends the run (status 2 for a malformed line).
int run_classic(const ValueOptions &o, const std::vector<double> &pos);

// Input lines and their positions, in input order; the last batch of a run
// may carry the failure that ended the reading.
struct Batch {
  struct Line {
    size_t off, len;
    char sep;  // 0: copied unchanged; 'h': the header line; else the separator added
  };
  std::vector<char> text;  // text records: the lines; binary: the records as read
  std::vector<Line> lines;
  std::vector<double> lat, lon;
  bool last = false;
  int status = 0;  // non-zero: end the run with it after writing the batch
  std::string error;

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
  std::vector<double> value;
  std::vector<unsigned char> status;
};

// Samples every record of a batch with every variable.
class BatchSampler {
 public:
  BatchSampler(std::vector<std::unique_ptr<Sampler>> &samplers, Method m)
      : samplers_(samplers), method_(m) {}
  const BatchValues &sample(const Batch &b);

 private:
  std::vector<std::unique_ptr<Sampler>> &samplers_;
  Method method_;
  BatchValues values_;
};

// Writes a sampled batch in one output form.
class ValueWriter {
 public:
  virtual ~ValueWriter() = default;
  virtual void write(const Batch &b, const BatchValues &v, Output &out) = 0;
};

// Text: each line as read, then per variable the separator and the value
// (o.nodata without one), then with o.status the status words. The header
// line gets header_names appended.
std::unique_ptr<ValueWriter> text_writer(const ValueOptions &o, std::vector<ValueKind> kinds,
                                         std::string header_names);
// Binary: the two doubles as read, then one little-endian double per
// variable.
std::unique_ptr<ValueWriter> binary_writer();

// The record pipelines: standard input read, sampled and written batch by
// batch. A malformed record or a read failure ends the run (status 2 or 1)
// after everything before it was written.
void run_text_records(const ValueOptions &o, BatchSampler &s, ValueWriter &w, Output &out);
void run_binary_records(const ValueOptions &o, BatchSampler &s, ValueWriter &w, Output &out);

}  // namespace bwcli

#endif
