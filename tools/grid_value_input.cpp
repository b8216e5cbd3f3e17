// The record input of grid value: standard input cut into segments, and the
// text lines or binary records of a segment parsed into a batch.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "grid_value_stream.h"

namespace bwcli {
namespace {

// Bytes read into one segment: enough for a worker's turn to outweigh the
// hand-over, small enough for every core to get segments.
constexpr size_t kSegmentBytes = size_t{512} << 10;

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

// Reads up to n bytes at p: the count (0 at the end of input), or -1 with
// *err set.
ssize_t read_input(char *p, size_t n, std::string *err) {
  if (stdin_was_closed()) {
    *err = "standard input is closed";
    return -1;
  }
  for (;;) {
    const ssize_t got = read(0, p, n);
    if (got >= 0) return got;
    if (errno != EINTR) {
      *err = std::string("standard input: ") + std::strerror(errno);
      return -1;
    }
  }
}

}  // namespace

SegmentReader::SegmentReader(const ValueOptions &o, bool binary)
    : binary_(binary), header_left_(binary ? 0 : o.header) {}

// Reads onto the end of s.batch.text until it holds want bytes or the input
// ends; false after a read failure (s.stop says so).
bool SegmentReader::fill(Segment &s, size_t want) {
  auto &t = s.batch.text;
  while (!eof_ && t.size() < want) {
    const size_t have = t.size();
    t.resize(std::max(want, have + (size_t{1} << 16)));
    const ssize_t got = read_input(t.data() + have, t.size() - have, &s.error);
    t.resize(have + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) {
      s.stop = Segment::Stop::Read;
      eof_ = true;
      return false;
    }
    if (got == 0) eof_ = true;
  }
  return true;
}

// Ends a text segment after its last whole line; the rest waits for the
// next one. A line that grows past kMaxLineBytes without an end stops here.
void SegmentReader::cut_text(Segment &s) {
  auto &t = s.batch.text;
  for (;;) {
    const bool ok = fill(s, std::max(kSegmentBytes, t.size() + 1));
    size_t end = t.size();
    while (end > 0 && t[end - 1] != '\n') end--;
    if (eof_ && ok) return;  // the rest, if any, is the last line
    if (end > 0 || !ok) {
      carry_.assign(t.begin() + static_cast<std::ptrdiff_t>(end), t.end());
      t.resize(end);
      if (!ok) carry_.clear();
      return;
    }
    if (t.size() > kMaxLineBytes) {
      t.clear();
      s.stop = Segment::Stop::TooLong;
      s.bad = 0;
      done_ = true;
      return;
    }
  }
}

void SegmentReader::count_header(Segment &s) {
  const char *p = s.batch.text.data(), *e = p + s.batch.text.size();
  while (header_left_ > 0 && p < e) {
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(e - p)));
    p = nl ? nl + 1 : e;
    s.header++;
    if (--header_left_ == 0) s.header_end = true;
  }
}

std::unique_ptr<Segment> SegmentReader::next() {
  if (done_) return nullptr;
  std::unique_ptr<Segment> s;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (!spare_.empty()) {
      s = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (!s) s = std::make_unique<Segment>();
  s->batch.text.assign(carry_.begin(), carry_.end());
  carry_.clear();
  if (binary_) {
    const bool ok = fill(*s, kSegmentBytes);
    auto &t = s->batch.text;
    const size_t whole = t.size() / 16 * 16;
    carry_.assign(t.begin() + static_cast<std::ptrdiff_t>(whole), t.end());
    t.resize(whole);
    if (!ok) {
      carry_.clear();
    } else if (eof_ && !carry_.empty()) {
      s->stop = Segment::Stop::Partial;
      s->extra = carry_.size();
    }
  } else {
    cut_text(*s);
    count_header(*s);
  }
  if (s->stop != Segment::Stop::None || eof_) done_ = true;
  if (s->batch.text.empty() && s->stop == Segment::Stop::None) return nullptr;
  return s;
}

void SegmentReader::recycle(std::unique_ptr<Segment> s) {
  s->reset();
  std::lock_guard<std::mutex> lock(m_);
  spare_.push_back(std::move(s));
}

void Segment::reset() {
  batch.text.clear();
  batch.lines.clear();
  batch.lat.clear();
  batch.lon.clear();
  chunk.clear();
  out.clear();
  lines = header = bad = extra = 0;
  header_end = false;
  stop = Stop::None;
  err = RecordError();
  error.clear();
}

void binary_positions(const ValueOptions &o, const char *t, size_t n, double *lat, double *lon) {
  double *first = o.lonlat ? lon : lat;
  double *second = o.lonlat ? lat : lon;
  for (size_t i = 0; i < n; i++) {
    first[i] = get_le(t + 16 * i);
    second[i] = get_le(t + 16 * i + 8);
  }
}

void parse_binary(const ValueOptions &o, const RecordPlan *plan, Segment &s) {
  Batch &b = s.batch;
  const size_t n = b.text.size() / 16;
  b.lat.resize(n);
  b.lon.resize(n);
  binary_positions(o, b.text.data(), n, b.lat.data(), b.lon.data());
  if (plan != nullptr) {
    s.chunk.resize(n);
    for (size_t i = 0; i < n; i++) s.chunk[i] = plan->chunk_of(b.lat[i], b.lon[i]);
  }
}

std::string stop_message(const ValueOptions &o, const Segment &s, size_t base, int *status) {
  *status = 2;
  switch (s.stop) {
    case Segment::Stop::Record:
      return describe(o, base + s.bad, s.err);
    case Segment::Stop::TooLong:
      return "standard input line " + std::to_string(base + (s.bad ? s.bad : s.lines + 1)) +
             ": longer than " + std::to_string(kMaxLineBytes) + " bytes";
    case Segment::Stop::Partial:
      return "standard input: " + std::to_string(s.extra) +
             " bytes after the last whole record (records are two 8-byte doubles)";
    case Segment::Stop::Read:
      *status = 1;
      return s.error;
    case Segment::Stop::None:
      break;
  }
  *status = 0;
  return "";
}

}  // namespace bwcli
