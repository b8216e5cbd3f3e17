// The record input of grid value: text lines read and parsed on their own
// thread into batches, or binary records, each batch sampled and written as
// it comes.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "grid_value.h"

namespace bwcli {
namespace {

// Records answered per call of the sampler, and the most input text held
// for them; the sampler keeps its decoded window between calls.
constexpr size_t kBatchRecords = size_t{1} << 16;
constexpr size_t kBatchBytes = size_t{8} << 20;
// Binary records answered per call.
constexpr size_t kBinaryRecords = size_t{1} << 20;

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

// Puts one line into the batch: a copied line or a record. Returns a
// usage error's text for a malformed record, else empty.
std::string add_line(const ValueOptions &o, const LineReader::Line &l, size_t lineno,
                     Batch &batch) {
  size_t len = l.len;
  const char *start = l.start;
  if (len > 0 && start[len - 1] == '\r') len--;
  if (lineno <= o.header) {
    const bool csv = std::memchr(start, ',', len) != nullptr;
    batch.add_copy(l.off, len, lineno == o.header && csv ? 'h' : 0);
    return "";
  }
  const char *p = start, *e = start + len;
  while (p < e && is_blank(*p)) p++;
  if (p == e || *p == '#') {
    batch.add_copy(l.off, len);
    return "";
  }
  char sep;
  double a, b;
  RecordError err = parse_record(start, e, &sep, &a, &b);
  if (err.field != 0) return describe(o, lineno, err);
  batch.add_record(l.off, len, sep, a, b, o.lonlat);
  return "";
}

// Reads and parses standard input into batches (on its own thread: it never
// ends the process; a failure rides on the last batch).
void read_text(const ValueOptions &o, BatchQueue &q) {
  Input in;
  LineReader reader(in, true);
  auto fresh = [] {
    auto b = std::make_unique<Batch>();
    b->lines.reserve(kBatchRecords);
    b->lat.reserve(kBatchRecords);
    b->lon.reserve(kBatchRecords);
    return b;
  };
  auto batch = fresh();
  auto cut = [&](bool last) {
    batch->text.assign(in.data(), in.data() + reader.held());
    batch->last = last;
    reader.release();
    q.push(std::move(batch));
    batch = fresh();
  };
  auto stop = [&](int status, std::string why) {
    batch->status = status;
    batch->error = std::move(why);
    cut(true);
  };
  LineReader::Line l;
  std::string err;
  for (;;) {
    switch (reader.next(&l, &err)) {
      case LineReader::Got::End:
        return cut(true);
      case LineReader::Got::Error:
        return stop(1, err);
      case LineReader::Got::TooLong:
        return stop(2, "standard input line " + std::to_string(reader.lineno() + 1) +
                           ": longer than " + std::to_string(kMaxLineBytes) + " bytes");
      case LineReader::Got::Line:
        break;
    }
    std::string bad = add_line(o, l, reader.lineno(), *batch);
    if (!bad.empty()) return stop(2, bad);
    if (batch->lat.size() >= kBatchRecords || reader.held() >= kBatchBytes) cut(false);
  }
}

}  // namespace

// Reading and parsing overlap with sampling and writing: the reader runs
// ahead on its own thread by a few batches.
void run_text_records(const ValueOptions &o, BatchSampler &s, ValueWriter &w, Output &out) {
  BatchQueue q;
  std::thread reader(read_text, std::cref(o), std::ref(q));
  for (;;) {
    std::unique_ptr<Batch> b = q.pop();
    w.write(*b, s.sample(*b), out);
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

void run_binary_records(const ValueOptions &o, BatchSampler &s, ValueWriter &w, Output &out) {
  Input in;
  bool eof = false;
  while (!eof) {
    while (!eof && in.size() < 16 * kBinaryRecords) eof = !in.more();
    const size_t n = std::min(in.size() / 16, kBinaryRecords);
    Batch b;
    b.text.assign(in.data(), in.data() + 16 * n);
    for (size_t i = 0; i < n; i++)
      b.add_record(0, 0, 0, get_le(in.data() + 16 * i), get_le(in.data() + 16 * i + 8), o.lonlat);
    w.write(b, s.sample(b), out);
    in.consume(16 * n);
  }
  if (in.size() > 0) {
    out.flush_all();
    fail(2, "standard input: " + std::to_string(in.size()) +
                " bytes after the last whole record (records are two 8-byte doubles)");
  }
}

}  // namespace bwcli
