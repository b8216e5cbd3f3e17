// brindlewick grid value: values at positions, as a table tool. Records come
// from the command line, from text lines or from binary records on standard
// input; every input line goes out again with one value per variable added.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "grid_common.h"

namespace bwcli {
namespace {

// Records answered per call on the classic path and for binary records.
constexpr size_t kBlockRecords = size_t{1} << 20;

struct ValueOptions {
  std::string file, first, second;
  std::vector<std::string> vars, index;
  std::string method = "nearest", nodata = "NaN", time;
  size_t header = 0;
  bool bilinear = false, classic = false, lonlat = false, status = false, binary = false,
       raw = false;
};

// ---- the classic path: today's functions and today's output ----

// One output line: the position as given, then the value, "fill" for a
// fill cell, or "outside" when the position is not in the grid.
// Values that came from single-precision storage print with the digits of
// a float, others with all the digits of a double.
void print_value(float lat, float lon, int result, double value, bool inside) {
  if (result != 0)
    std::printf("%.7g %.7g %s\n", lat, lon, inside ? "fill" : "outside");
  else if (std::fabs(value) <= FLT_MAX && static_cast<double>(static_cast<float>(value)) == value)
    std::printf("%.7g %.7g %.9g\n", lat, lon, value);
  else
    std::printf("%.7g %.7g %.17g\n", lat, lon, value);
}

bool inside_grid(gridinfo_t *grid, float lat, float lon) {
  size_t index[2];
  return latlon_index(grid, lat, lon, index) == 0;
}

void lookup_batch(gridinfo_t *grid, bool bilinear, const std::vector<float> &lat,
                  const std::vector<float> &lon) {
  std::vector<double> value(lat.size());
  std::vector<int> result(lat.size());
  if (bilinear)
    interp_gridvar_many(grid, lat.size(), lat.data(), lon.data(), value.data(), result.data());
  else
    get_bylatlon_many(grid, lat.size(), lat.data(), lon.data(), value.data(), result.data());
  for (size_t i = 0; i < lat.size(); i++) {
    // A blend of fill cells is the fill value itself: say so as for a cell.
    if (bilinear && result[i] == 0 && value[i] == grid->FillValue) result[i] = 1;
    print_value(lat[i], lon[i], result[i], value[i],
                result[i] == 0 || inside_grid(grid, lat[i], lon[i]));
  }
}

int run_classic(const ValueOptions &o, const std::vector<double> &pos) {
  gridinfo_t *grid = open_grid(o.file, o.vars);
  const bool bilinear = o.method == "bilinear";
  std::vector<float> lat, lon;
  if (pos.size() == 2) {
    lat.push_back(static_cast<float>(pos[0]));
    lon.push_back(static_cast<float>(pos[1]));
    lookup_batch(grid, bilinear, lat, lon);
  } else {
    // Large blocks: each batch call reads the cells its positions need once.
    Input in;
    size_t scan = 0, lineno = 0;
    bool eof = false;
    for (;;) {
      const char *start = in.data() + scan;
      const char *nl = static_cast<const char *>(std::memchr(start, '\n', in.size() - scan));
      size_t len = nl ? static_cast<size_t>(nl - start) : in.size() - scan;
      if (len > kMaxLineBytes) {
        lookup_batch(grid, bilinear, lat, lon);
        fail(2, "standard input line " + std::to_string(lineno + 1) + ": longer than " +
                    std::to_string(kMaxLineBytes) + " bytes");
      }
      if (!nl && !eof) {
        in.consume(scan);
        scan = 0;
        eof = !in.more();
        continue;
      }
      if (!nl && len == 0) break;
      lineno++;
      std::istringstream line(std::string(start, len));
      scan += len + (nl ? 1 : 0);
      double a, b;
      std::string rest;
      if (!(line >> a >> b) || (line >> rest)) {
        lookup_batch(grid, bilinear, lat, lon);
        fail(2, "standard input line " + std::to_string(lineno) + ": expected \"LAT LON\"");
      }
      lat.push_back(static_cast<float>(a));
      lon.push_back(static_cast<float>(b));
      if (lat.size() == kBlockRecords) {
        lookup_batch(grid, bilinear, lat, lon);
        lat.clear();
        lon.clear();
      }
    }
    lookup_batch(grid, bilinear, lat, lon);
  }
  close_grid(grid);
  return 0;
}

// ---- the modern path: records in, records out ----

// Records answered per call of the sampler, and the most input text held
// for them; the sampler keeps its decoded window between calls.
constexpr size_t kBatchRecords = size_t{1} << 16;
constexpr size_t kBatchBytes = size_t{8} << 20;

// Input lines and their positions, in input order; the last batch of a run
// may carry the failure that ended the reading.
struct Batch {
  struct Line {
    size_t off, len;
    char sep;  // 0: copied unchanged; 'h': the header line; else the separator added
  };
  std::vector<char> text;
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

// Batches from the reading thread to the writing one, a few at a time.
class BatchQueue {
 public:
  void push(std::unique_ptr<Batch> b) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return q_.size() < kDepth; });
    q_.push_back(std::move(b));
    cv_.notify_all();
  }
  std::unique_ptr<Batch> pop() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return !q_.empty(); });
    std::unique_ptr<Batch> b = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return b;
  }

 private:
  static constexpr size_t kDepth = 4;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Batch>> q_;
};

// Samples a batch with every variable and writes it.
class Table {
 public:
  Table(const ValueOptions &o, std::vector<std::unique_ptr<Sampler>> &samplers, std::string names)
      : o_(o),
        samplers_(samplers),
        method_(o.method == "bilinear" ? Method::Bilinear : Method::Nearest),
        header_names_(std::move(names)) {}

  void write(const Batch &b, Output &out) {
    const size_t n = sample(b), nv = samplers_.size();
    const size_t per_value = std::max(kMaxValueChars, o_.nodata.size()) + 9;
    const char *base = b.text.data();
    size_t rec = 0;
    for (const Batch::Line &l : b.lines) {
      char *p = out.room(l.len + 1 + nv * per_value + header_names_.size());
      std::memcpy(p, base + l.off, l.len);
      p += l.len;
      if (l.sep == 'h') {
        std::memcpy(p, header_names_.data(), header_names_.size());
        p += header_names_.size();
      } else if (l.sep) {
        for (size_t v = 0; v < nv; v++) {
          *p++ = l.sep;
          double x = values_[v * n + rec];
          if (std::isnan(x)) {
            std::memcpy(p, o_.nodata.data(), o_.nodata.size());
            p += o_.nodata.size();
          } else {
            p = format_value(p, x, samplers_[v]->kind());
          }
        }
        if (o_.status)
          for (size_t v = 0; v < nv; v++) {
            static const char *const kWords[] = {"ok", "fill", "outside"};
            const char *w = kWords[status_[v * n + rec]];
            *p++ = l.sep;
            size_t wl = std::strlen(w);
            std::memcpy(p, w, wl);
            p += wl;
          }
        rec++;
      }
      *p++ = '\n';
      out.commit(p);
    }
  }

  // Binary records: the two doubles as read, then one double per variable.
  void write_binary(const Batch &b, Output &out) {
    const size_t n = sample(b), nv = samplers_.size();
    for (size_t i = 0; i < n; i++) {
      char *p = out.room(16 + 8 * nv);
      std::memcpy(p, b.text.data() + 16 * i, 16);
      p += 16;
      for (size_t v = 0; v < nv; v++) p = put_le(p, values_[v * n + i]);
      out.commit(p);
    }
  }

  static double get_le(const char *p) {
    unsigned char b[8];
    std::memcpy(b, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    std::reverse(b, b + 8);
#endif
    double d;
    std::memcpy(&d, b, 8);
    return d;
  }
  static char *put_le(char *p, double d) {
    unsigned char b[8];
    std::memcpy(b, &d, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    std::reverse(b, b + 8);
#endif
    std::memcpy(p, b, 8);
    return p + 8;
  }

 private:
  size_t sample(const Batch &b) {
    const size_t n = b.lat.size(), nv = samplers_.size();
    values_.resize(n * nv);
    status_.resize(n * nv);
    for (size_t v = 0; v < nv; v++)
      samplers_[v]->sample(method_, n, b.lat.data(), b.lon.data(), values_.data() + v * n,
                           status_.data() + v * n);
    return n;
  }

  const ValueOptions &o_;
  std::vector<std::unique_ptr<Sampler>> &samplers_;
  Method method_;
  std::string header_names_;
  std::vector<double> values_;
  std::vector<unsigned char> status_;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_field(char c) { return c == ' ' || c == '\t' || c == ','; }

// A malformed record: which field, and why.
struct RecordError {
  int field = 0;  // 0: none
  bool missing = false;
  std::string_view text;
};

std::string describe(const ValueOptions &o, size_t lineno, const RecordError &e) {
  const bool lat = (e.field == 1) != o.lonlat;
  std::string where = "standard input line " + std::to_string(lineno) + ", field " +
                      std::to_string(e.field) + (lat ? " (LAT)" : " (LON)");
  if (e.missing) return where + ": missing";
  std::string text(e.text.substr(0, 40));
  for (char &c : text)
    if (static_cast<unsigned char>(c) < 32) c = '?';
  return where + ": \"" + text + "\" is not a number";
}

// Splits the first two fields of a record (blanks, tabs or one comma with
// blanks around it between them) and parses them.
RecordError parse_record(const char *p, const char *e, char *sep, double *a, double *b) {
  while (p < e && is_blank(*p)) p++;
  const char *f1 = p;
  while (p < e && !ends_field(*p)) p++;
  const char *f1e = p;
  while (p < e && is_blank(*p)) p++;
  *sep = '\t';
  if (p < e && *p == ',') {
    *sep = ',';
    p++;
    while (p < e && is_blank(*p)) p++;
  }
  const char *f2 = p;
  while (p < e && !ends_field(*p)) p++;
  RecordError err;
  const char *s[2] = {f1, f2}, *se[2] = {f1e, p};
  double *out[2] = {a, b};
  for (int k = 0; k < 2; k++) {
    std::string_view field(s[k], static_cast<size_t>(se[k] - s[k]));
    if (field.empty() || !parse_number(field, out[k])) {
      err.field = k + 1;
      err.missing = field.empty();
      err.text = field;
      return err;
    }
  }
  return err;
}

// Reads and parses standard input into batches (on its own thread: it never
// ends the process; a failure rides on the last batch).
void read_text(const ValueOptions &o, BatchQueue &q) {
  Input in;
  auto fresh = [] {
    auto b = std::make_unique<Batch>();
    b->lines.reserve(kBatchRecords);
    b->lat.reserve(kBatchRecords);
    b->lon.reserve(kBatchRecords);
    return b;
  };
  auto batch = fresh();
  size_t scan = 0, lineno = 0;
  bool eof = false;
  auto cut = [&](bool last) {
    batch->text.assign(in.data(), in.data() + scan);
    batch->last = last;
    in.consume(scan);
    scan = 0;
    q.push(std::move(batch));
    batch = fresh();
  };
  auto stop = [&](int status, std::string why) {
    batch->status = status;
    batch->error = std::move(why);
    cut(true);
  };
  for (;;) {
    const char *start = in.data() + scan;
    const char *nl = static_cast<const char *>(std::memchr(start, '\n', in.size() - scan));
    size_t len = nl ? static_cast<size_t>(nl - start) : in.size() - scan;
    if (len > kMaxLineBytes)
      return stop(2, "standard input line " + std::to_string(lineno + 1) + ": longer than " +
                         std::to_string(kMaxLineBytes) + " bytes");
    if (!nl && !eof) {
      if (batch->lat.size() >= kBatchRecords || scan >= kBatchBytes) cut(false);
      std::string err;
      eof = !in.more(&err);
      if (!err.empty()) return stop(1, "standard input: " + err);
      continue;
    }
    if (!nl && len == 0) break;
    lineno++;
    const size_t off = scan;
    scan += len + (nl ? 1 : 0);
    if (len > 0 && start[len - 1] == '\r') len--;
    if (lineno <= o.header) {
      const bool csv = std::memchr(start, ',', len) != nullptr;
      batch->add_copy(off, len, lineno == o.header && csv ? 'h' : 0);
      continue;
    }
    const char *p = start, *e = start + len;
    while (p < e && is_blank(*p)) p++;
    if (p == e || *p == '#') {
      batch->add_copy(off, len);
      continue;
    }
    char sep;
    double a, b;
    RecordError err = parse_record(start, e, &sep, &a, &b);
    if (err.field != 0) return stop(2, describe(o, lineno, err));
    batch->add_record(off, len, sep, a, b, o.lonlat);
    if (batch->lat.size() >= kBatchRecords) cut(false);
  }
  cut(true);
}

// Reading and parsing overlap with sampling and writing: the reader runs
// ahead on its own thread by a few batches.
void run_text(const ValueOptions &o, Table &table, Output &out) {
  BatchQueue q;
  std::thread reader(read_text, std::cref(o), std::ref(q));
  for (;;) {
    std::unique_ptr<Batch> b = q.pop();
    table.write(*b, out);
    if (b->last) {
      reader.join();
      if (b->status != 0) {
        out.flush_all();
        fail(b->status, b->error);
      }
      return;
    }
  }
}

void run_binary(const ValueOptions &o, Table &table, Output &out) {
  Input in;
  bool eof = false;
  while (!eof) {
    while (!eof && in.size() < 16 * kBlockRecords) eof = !in.more();
    const size_t n = std::min(in.size() / 16, kBlockRecords);
    Batch b;
    b.text.assign(in.data(), in.data() + 16 * n);
    for (size_t i = 0; i < n; i++)
      b.add_record(0, 0, 0, Table::get_le(in.data() + 16 * i),
                   Table::get_le(in.data() + 16 * i + 8), o.lonlat);
    table.write_binary(b, out);
    in.consume(16 * n);
  }
  if (in.size() > 0) {
    out.flush_all();
    fail(2, "standard input: " + std::to_string(in.size()) +
                " bytes after the last whole record (records are two 8-byte doubles)");
  }
}

int run_modern(const ValueOptions &o, const std::string *pos) {
  SampleOptions so;
  so.index = o.index;
  so.time = o.time;
  so.raw = o.raw;
  std::vector<std::unique_ptr<Sampler>> samplers;
  std::vector<std::string> uses = o.vars.empty() ? std::vector<std::string>{""} : o.vars;
  for (const std::string &v : uses) {
    so.candidates = v;
    samplers.push_back(std::make_unique<Sampler>(o.file, so));
  }
  std::string names;
  for (const auto &s : samplers) names += "," + s->name();
  if (o.status)
    for (const auto &s : samplers)
      names += samplers.size() == 1 ? std::string(",status") : ",status_" + s->name();
  Table table(o, samplers, names);
  Output out;
  if (pos) {
    double a, b;
    const char *what[2] = {o.lonlat ? "LON" : "LAT", o.lonlat ? "LAT" : "LON"};
    for (int k = 0; k < 2; k++)
      if (!parse_number(pos[k], k == 0 ? &a : &b))
        fail(2, std::string(what[k]) + ": \"" + pos[k] + "\" is not a number");
    Batch one;
    std::string line = pos[0] + "\t" + pos[1];
    one.text.assign(line.begin(), line.end());
    one.add_record(0, line.size(), '\t', a, b, o.lonlat);
    table.write(one, out);
  } else if (o.binary) {
    run_binary(o, table, out);
  } else {
    run_text(o, table, out);
  }
  out.flush_all();
  return 0;
}

int run_grid_value(ValueOptions &o, CLI::App *value) {
  const bool has_pos = value->count("LAT") > 0;
  if (has_pos && value->count("LON") == 0) fail(2, "LON is required with LAT");
  if (o.bilinear) {
    if (value->count("--method") > 0 && o.method != "bilinear")
      fail(2, "--bilinear contradicts --method " + o.method);
    o.method = "bilinear";
  }
  if (has_pos && o.binary) fail(2, "--binary reads standard input: give no LAT LON");
  if (o.binary && o.header > 0) fail(2, "--header does not apply to --binary records");
  for (const std::string &v : o.vars)
    if (v.empty() || v.front() == ',' || v.back() == ',' || v.find(",,") != std::string::npos)
      fail(2, "--var: \"" + v + "\" is not a name or a comma-separated list of names");
  if (o.classic) {
    for (const char *opt :
         {"--index", "--time", "--raw", "--binary", "--lonlat", "--header", "--nodata", "--status"})
      if (value->count(opt) > 0) fail(2, std::string(opt) + " is not available with --classic");
    if (o.vars.size() > 1) fail(2, "--classic reads one variable: give --var once");
    std::vector<double> pos;
    if (has_pos) {
      pos.resize(2);
      if (!parse_number(o.first, &pos[0])) fail(2, "LAT: \"" + o.first + "\" is not a number");
      if (!parse_number(o.second, &pos[1])) fail(2, "LON: \"" + o.second + "\" is not a number");
    }
    return run_classic(o, pos);
  }
  if (o.nodata.find_first_of("\n\r") != std::string::npos || o.nodata.size() > 64)
    fail(2, "--nodata: one short word without line ends");
  if (o.time.empty() && value->count("--time") > 0) fail(2, "--time: empty");
  require_readable(o.file);
  std::string pos[2] = {o.first, o.second};
  return run_modern(o, has_pos ? pos : nullptr);
}

}  // namespace

Command add_grid_value(CLI::App &grid) {
  auto o = std::make_shared<ValueOptions>();
  CLI::App *value = grid.add_subcommand(
      "value",
      "Values at LAT LON, or for every record of standard input: each line comes back with one "
      "value per variable added");
  value->add_option("FILE", o->file, "grid file")->required();
  value->add_option("LAT", o->first,
                    "latitude in degrees (LON with --lonlat; without LAT LON: read standard "
                    "input)");
  value->add_option("LON", o->second, "longitude in degrees (LAT with --lonlat)");
  add_var_option(value, o->vars);
  value->add_option("--method", o->method, "nearest (default) or bilinear")
      ->check(CLI::IsMember({"nearest", "bilinear"}));
  value->add_flag("--bilinear", o->bilinear, "the same as --method bilinear");
  value->add_flag("--lonlat", o->lonlat, "records (and LAT LON) give the longitude first");
  value->add_option("--header", o->header,
                    "copy the first N lines unchanged (a CSV header gets "
                    "the new column names)");
  value->add_option("--nodata", o->nodata, "text for a position without a value (default NaN)");
  value->add_flag("--status", o->status, "add a column saying ok, fill or outside");
  value->add_flag("--binary", o->binary,
                  "records of two little-endian doubles in; the two and one double per variable "
                  "out (NaN without a value)");
  value->add_option("--index", o->index, "DIM=I: fix a leading dimension (repeatable)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  value->add_option("--time", o->time,
                    "interpolate in time to WHEN (ISO 8601, or a number in the file's units)");
  value->add_flag("--raw", o->raw, "stored values, without scale_factor and add_offset");
  value->add_flag("--classic", o->classic,
                  "the classic look-ups and their output (lat lon value|fill|outside)");
  return {value, [o, value] { return run_grid_value(*o, value); }};
}

}  // namespace bwcli
