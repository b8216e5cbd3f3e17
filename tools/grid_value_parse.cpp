// The text records of grid value: the lines of a segment parsed into its
// batch, the common record read the quick way and every other line the
// general way (with its message when it is not a record).
#include <algorithm>
#include <cstring>

#include "decimal.h"
#include "grid_value_stream.h"
#include "pair_run.h"

namespace bwcli {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_field(char c) { return c == ' ' || c == '\t' || c == ','; }

// Reads the field at *p (up to a blank, tab or comma) into *out and moves
// *p past it; false with *field set when it is not a number.
bool read_field(const char **p, const char *e, double *out, std::string_view *field) {
  const char *s = *p;
  // A plain decimal is read as it is found.
  const char *q = quick_decimal_prefix(s, e, out);
  if (q != nullptr && (q == e || ends_field(*q))) {
    *p = q;
    return true;
  }
  for (q = s; q < e && !ends_field(*q);) q++;
  *p = q;
  *field = std::string_view(s, static_cast<size_t>(q - s));
  return !field->empty() && parse_number(*field, out);
}

// Splits the first two fields of a record (blanks, tabs or one comma with
// blanks around it between them) and parses them.
RecordError parse_record(const char *p, const char *e, char *sep, double *a, double *b) {
  RecordError err;
  std::string_view field;
  while (p < e && is_blank(*p)) p++;
  if (!read_field(&p, e, a, &field)) {
    err.field = 1;
  } else {
    while (p < e && is_blank(*p)) p++;
    *sep = '\t';
    if (p < e && *p == ',') {
      *sep = ',';
      p++;
      while (p < e && is_blank(*p)) p++;
    }
    if (!read_field(&p, e, b, &field)) err.field = 2;
  }
  err.missing = err.field != 0 && field.empty();
  err.text = field;
  return err;
}

// The lines and positions of a segment written in place: the vectors are
// sized ahead without clearing, grown when a segment holds more lines than
// guessed, and cut to what was written at the end.
class LineSink {
 public:
  LineSink(Batch &b, size_t guess, bool lonlat) : b_(b), lonlat_(lonlat) {
    b.lines.resize(guess);
    b.lat.resize(guess);
    b.lon.resize(guess);
  }
  ~LineSink() {
    b_.lines.resize(nl_);
    b_.lat.resize(nr_);
    b_.lon.resize(nr_);
  }
  void copy(size_t off, size_t len, char sep = 0) { line(off, len, sep); }
  void record(size_t off, size_t len, char sep, double a, double b) {
    Slots at = reserve(1);
    *at.line = {off, len, sep};
    *at.first = a;
    *at.second = b;
    added(1);
  }
  // The next n lines and positions (the first and second field of each):
  // room for n records, which added() then counts.
  struct Slots {
    Batch::Line *line;
    double *first, *second;
  };
  Slots reserve(size_t n) {
    if (nl_ + n > b_.lines.size()) b_.lines.resize(std::max(2 * b_.lines.size(), nl_ + n));
    if (nr_ + n > b_.lat.size()) {
      b_.lat.resize(std::max(2 * b_.lat.size(), nr_ + n));
      b_.lon.resize(b_.lat.size());
    }
    double *lat = b_.lat.data() + nr_, *lon = b_.lon.data() + nr_;
    return {b_.lines.data() + nl_, lonlat_ ? lon : lat, lonlat_ ? lat : lon};
  }
  void added(size_t n) {
    nl_ += n;
    nr_ += n;
  }

 private:
  void line(size_t off, size_t len, char sep) {
    if (nl_ == b_.lines.size()) b_.lines.resize(2 * nl_);
    b_.lines[nl_++] = {off, len, sep};
  }
  Batch &b_;
  bool lonlat_;
  size_t nl_ = 0, nr_ = 0;
};

// Lines read by quick_pairs at a time (it may read up to
// kPairWindowLines - 1 more).
constexpr size_t kRun = 256;

// Reads the lines from *start while they are the most common record (see
// quick_pair), at most kRun of them, into out, a line at a time; returns
// how many, *start moved past them. The shapes of the lines are found
// first, then their values: the conversions of one line and the next
// overlap.
size_t quick_pair_lines(LineSink &out, const char *base, const char **start, const char *end) {
  PairShape shape[kRun];
  const char *p = *start;
  size_t n = 0;
  for (; n < kRun && end - p >= kQuickPairWindow && quick_pair_shape(p, &shape[n]); n++)
    p += shape[n].step;
  p = *start;
  const LineSink::Slots at = out.reserve(n);
  size_t i = 0;
  for (; i < n; i++) {
    const PairShape &f = shape[i];
    if (!quick_pair_values(p, f, &at.first[i], &at.second[i])) break;
    at.line[i] = {static_cast<size_t>(p - base), f.len, f.sep};
    p += f.step;
  }
  out.added(i);
  *start = p;
  return i;
}

// How the lines of a segment are being read: after a window that held
// another line, the lines to read one by one before the next window, and
// how many that will be after the next window that fails.
struct PairPace {
  size_t single = 0, backoff = 1;
};

// Reads the lines from *start while they are the most common record, at
// least kRun of them when there are, into out; returns how many, *start
// moved past them. Whole windows of plain records are read at once (see
// pair_windows); after a window that holds any other line, lines are read
// one by one (quick_pair, which also takes further fields), first one, then
// twice as many after each window that fails again, up to 64, so that runs
// of other lines cost little more than reading them one by one.
size_t quick_pairs(LineSink &out, PairPace &pace, const char *base, const char **start,
                   const char *end) {
  static const PairIsa isa = best_pair_isa();
  if (isa == PairIsa::None) return quick_pair_lines(out, base, start, end);
  const size_t room = kRun + kPairWindowLines;
  const LineSink::Slots at = out.reserve(room);
  const char *p = *start;
  size_t n = 0;
  while (n < kRun) {
    if (pace.single == 0) {
      const size_t got =
          pair_windows(isa, base, &p, end, room - n, at.line + n, at.first + n, at.second + n);
      n += got;
      if (n >= kRun) break;
      pace.backoff = got > 0 ? 1 : std::min<size_t>(2 * pace.backoff, 64);
      pace.single = pace.backoff;
    }
    PairShape f;
    if (end - p < kQuickPairWindow || !quick_pair_shape(p, &f) ||
        !quick_pair_values(p, f, &at.first[n], &at.second[n]))
      break;
    at.line[n] = {static_cast<size_t>(p - base), f.len, f.sep};
    p += f.step;
    n++;
    if (pace.single > 0) pace.single--;
  }
  out.added(n);
  *start = p;
  return n;
}

// Bytes after a line's start that the quick reading of a record may look at.
constexpr std::ptrdiff_t kQuickWindow = 64;

// The common record, read without the general path: blanks, a plain
// decimal, blanks and an optional comma, a plain decimal, then the line end
// ("\n" or "\r\n") or further fields. The kQuickWindow bytes from start
// must be readable. Returns the start of the next line (its length without
// the line end in *len), or null for the general path, which reads the line
// (and reports its faults) as before.
const char *quick_record(const char *start, const char *end, double *a, double *b, char *sep,
                         size_t *len) {
  const char *p = start, *lim = start + kQuickWindow - 26;
  while (p < lim && is_blank(*p)) p++;
  if (p >= lim || (p = quick_decimal_word(p, a)) == nullptr || !ends_field(*p)) return nullptr;
  while (p < lim && is_blank(*p)) p++;
  *sep = '\t';
  if (*p == ',') {
    *sep = ',';
    p++;
    while (p < lim && is_blank(*p)) p++;
  }
  if (p >= lim || (p = quick_decimal_word(p, b)) == nullptr) return nullptr;
  const char *nl = p;
  if (*p != '\n' && !(*p == '\r' && p[1] == '\n')) {
    if (!ends_field(*p)) return nullptr;
    nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr || nl - start > static_cast<std::ptrdiff_t>(kMaxLineBytes)) return nullptr;
  }
  *len = static_cast<size_t>(nl - start);
  if (*nl == '\r') return nl + 2;
  if (*len > 0 && start[*len - 1] == '\r') --*len;
  return nl + 1;
}

// Reads line k of s (at start, the text up to end) the general way: header,
// comment and blank lines copied, records parsed with every form and fault.
// Returns the start of the next line, or null when the line stops the run.
const char *general_line(Segment &s, LineSink &out, size_t k, const char *start, const char *end) {
  Batch &b = s.batch;
  const char *nl =
      static_cast<const char *>(std::memchr(start, '\n', static_cast<size_t>(end - start)));
  size_t len = nl ? static_cast<size_t>(nl - start) : static_cast<size_t>(end - start);
  const size_t off = static_cast<size_t>(start - b.text.data());
  if (len > kMaxLineBytes) {
    s.stop = Segment::Stop::TooLong;
    s.bad = k;
    return nullptr;
  }
  const char *next = nl ? nl + 1 : end;
  if (len > 0 && start[len - 1] == '\r') len--;
  const char *p = start, *e = start + len;
  if (k <= s.header) {
    const bool csv = std::memchr(start, ',', len) != nullptr;
    out.copy(off, len, k == s.header && s.header_end && csv ? 'h' : 0);
    return next;
  }
  while (p < e && is_blank(*p)) p++;
  if (p == e || *p == '#') {
    out.copy(off, len);
    return next;
  }
  char sep;
  double x, y;
  RecordError err = parse_record(start, e, &sep, &x, &y);
  if (err.field != 0) {
    s.stop = Segment::Stop::Record;
    s.bad = k;
    s.err = err;
    return nullptr;
  }
  out.record(off, len, sep, x, y);
  return next;
}

}  // namespace

void parse_text(const ValueOptions &o, const RecordPlan *plan, Segment &s) {
  Batch &b = s.batch;
  const char *base = b.text.data(), *end = base + b.text.size();
  const char *start = base;
  size_t k = 0;
  bool stopped = false;
  {
    // Room for lines of 12 bytes or more without growing.
    LineSink out(b, b.text.size() / 12 + 16, o.lonlat);
    PairPace pace;
    while (start < end) {
      // Runs of the most common record, then the line that ends a run.
      if (k >= s.header && start - base >= kQuickPairBefore) {
        size_t got;
        do k += got = quick_pairs(out, pace, base, &start, end);
        while (got >= kRun);
        if (start == end) break;
      }
      k++;
      if (k > s.header && end - start >= kQuickWindow) {
        double x, y;
        char sep;
        size_t len;
        const char *next;
        if ((next = quick_record(start, end, &x, &y, &sep, &len)) != nullptr) {
          out.record(static_cast<size_t>(start - base), len, sep, x, y);
          start = next;
          continue;
        }
      }
      start = general_line(s, out, k, start, end);
      if (start == nullptr) {
        stopped = true;
        break;
      }
    }
  }
  s.lines = stopped ? k - 1 : k;
  if (plan != nullptr)
    for (size_t i = 0; i < b.lat.size(); i++) s.chunk.push_back(plan->chunk_of(b.lat[i], b.lon[i]));
}

}  // namespace bwcli
