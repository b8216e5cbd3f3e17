// The record input of grid value: standard input cut into segments, and the
// text lines or binary records of a segment parsed into a batch.
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "grid_value_stream.h"
#include "temp_cleanup.h"

namespace bwcli {
namespace {

// Bytes read into one segment: enough for a worker's turn to outweigh the
// hand-over, small enough for every core to get segments.
constexpr size_t kSegmentBytes = size_t{512} << 10;

// Pages of a mapped input given back (to the page cache: they stay cached)
// once this many bytes of them were written, so that the process does not
// keep the whole file resident.
constexpr size_t kGiveBackBytes = size_t{2} << 20;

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

// The pages of the mapped input, for the handler of SIGBUS: a file cut
// short while it is mapped (or a page of it that cannot be read) faults on
// the first touch of a lost page, on whichever thread touches it. The run
// cannot go on from there: the handler says so and ends the process.
std::atomic<uintptr_t> g_mapped_lo{0}, g_mapped_hi{0};
std::atomic<bool> g_bus_taken{false};
struct sigaction g_bus_before;

void on_bus(int sig, siginfo_t *info, void *) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  if (info->si_code > 0 && at >= g_mapped_lo.load() && at < g_mapped_hi.load()) {
    if (!g_bus_taken.exchange(true)) {
      remove_temps();
      static const char kMessage[] =
          "brindlewick: standard input: the file was cut short (or could not be read) while its "
          "records were read\n";
      const ssize_t ignored = write(2, kMessage, sizeof kMessage - 1);
      (void)ignored;
      _exit(1);
    }
    for (;;) pause();  // another thread is ending the process
  }
  // Not a page of ours: the handler before takes it, when the fault comes
  // again on return, or at once for a signal that was sent.
  sigaction(sig, &g_bus_before, nullptr);
  if (info->si_code <= 0) raise(sig);
}

}  // namespace

SegmentReader::SegmentReader(const ValueOptions &o, bool binary)
    : binary_(binary), header_left_(binary ? 0 : o.header) {
  map_input();
}

SegmentReader::~SegmentReader() { unmap(); }

// Maps standard input from its offset to its end when it is a regular file
// that mmap takes, between two pages that fault on any touch; leaves it to
// read(2) otherwise.
void SegmentReader::map_input() {
  struct stat st;
  if (stdin_was_closed() || fstat(0, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const off_t at = lseek(0, 0, SEEK_CUR);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (at < 0 || st.st_size <= at || page_size <= 0 || g_mapped_hi.load() != 0) return;
  const size_t page = static_cast<size_t>(page_size);
  const off_t first = at / page_size * page_size;
  const uint64_t len = static_cast<uint64_t>(st.st_size - first);
  if (len > SIZE_MAX / 2) return;
  const size_t pages_len = (static_cast<size_t>(len) + page - 1) / page * page;
  void *r = mmap(nullptr, pages_len + 2 * page, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (r == MAP_FAILED) return;
  char *base = static_cast<char *>(r) + page;
  if (mmap(base, static_cast<size_t>(len), PROT_READ, MAP_PRIVATE | MAP_FIXED, 0, first) ==
      MAP_FAILED) {
    munmap(r, pages_len + 2 * page);
    return;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_bus;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  g_mapped_lo = reinterpret_cast<uintptr_t>(base);
  g_mapped_hi = reinterpret_cast<uintptr_t>(base + pages_len);
  if (sigaction(SIGBUS, &sa, &g_bus_before) != 0) {
    g_mapped_lo = g_mapped_hi = 0;
    munmap(r, pages_len + 2 * page);
    return;
  }
  map_ = static_cast<char *>(r);
  map_len_ = pages_len + 2 * page;
  pos_ = kept_ = base + (at - first);
  end_ = base + len;
  end_offset_ = static_cast<long long>(st.st_size);
}

void SegmentReader::unmap() {
  if (map_ == nullptr) return;
  // The handler before comes back, unless another took the signal since
  // (and chains to this one's, which then passes every fault on).
  struct sigaction now;
  if (sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
      now.sa_sigaction == on_bus)
    sigaction(SIGBUS, &g_bus_before, nullptr);
  g_mapped_lo = g_mapped_hi = 0;
  munmap(map_, map_len_);
  map_ = nullptr;
  pos_ = end_ = kept_ = nullptr;
}

// The length of the next text segment from pos_, with left bytes of the
// mapping after it (more than kSegmentBytes): through the last line end in
// its first kSegmentBytes, else through the end of the line that starts it
// (at most kMaxLineBytes long); 0 when that line does not end within
// reach.
size_t SegmentReader::view_lines(size_t left) const {
  const void *nl = memrchr(pos_, '\n', kSegmentBytes);
  if (nl == nullptr)
    nl = std::memchr(pos_ + kSegmentBytes, '\n', std::min(left, kMaxLineBytes + 1) - kSegmentBytes);
  return nl == nullptr ? 0 : static_cast<size_t>(static_cast<const char *>(nl) - pos_) + 1;
}

// Whether the file still ends where the mapping does. Leaves the file's
// offset there, as reading it to its end would; bytes added since it was
// mapped are kept in probe_ for the read path.
bool SegmentReader::file_ends_at_mapping() {
  if (lseek(0, static_cast<off_t>(end_offset_), SEEK_SET) < 0) return false;
  probe_.resize(size_t{1} << 16);
  std::string err;
  const ssize_t got = read_input(probe_.data(), probe_.size(), &err);
  probe_.resize(got > 0 ? static_cast<size_t>(got) : 0);
  // A failed read is left to the read path, which reads again and reports it.
  return got == 0;
}

// Goes on with read(2): the bytes not yet cut are carried into the next
// segment, with what the probe read after them.
void SegmentReader::leave_mapping() {
  carry_.assign(pos_, end_);
  carry_.insert(carry_.end(), probe_.begin(), probe_.end());
  probe_.clear();
  pos_ = nullptr;
}

// Cuts the next segment from the mapping as a view: whole lines (text) or
// whole records (binary). False when the rest goes to the read path.
bool SegmentReader::cut_view(Segment &s) {
  const size_t left = static_cast<size_t>(end_ - pos_);
  size_t take = 0;
  if (left > kSegmentBytes) {
    take = binary_ ? kSegmentBytes : view_lines(left);
    if (take == 0 && left > kMaxLineBytes) {
      // A line that grows past kMaxLineBytes without an end stops here.
      s.stop = Segment::Stop::TooLong;
      s.bad = 0;
      return true;
    }
  }
  if (take == 0) {
    // The rest of the mapping: the last segment, unless the file grew.
    if (!file_ends_at_mapping()) {
      leave_mapping();
      return false;
    }
    take = binary_ ? left / 16 * 16 : left;
    if (take != left) {
      s.stop = Segment::Stop::Partial;
      s.extra = left - take;
    }
    eof_ = true;
  }
  if (take > 0) s.batch.text.show(pos_, take);
  pos_ += take;
  return true;
}

// Reads onto the end of s.batch.text until it holds want bytes or the input
// ends; false after a read failure (s.stop says so).
bool SegmentReader::fill(Segment &s, size_t want) {
  auto &t = s.batch.text.own();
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
  auto &t = s.batch.text.own();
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
  if (pos_ != nullptr && cut_view(*s)) {
    if (!binary_) count_header(*s);
  } else if (binary_) {
    auto &t = s->batch.text.own();
    t.assign(carry_.begin(), carry_.end());
    carry_.clear();
    const bool ok = fill(*s, kSegmentBytes);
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
    s->batch.text.assign(carry_.begin(), carry_.end());
    carry_.clear();
    cut_text(*s);
    count_header(*s);
  }
  if (s->stop != Segment::Stop::None || eof_) done_ = true;
  if (s->batch.text.empty() && s->stop == Segment::Stop::None) return nullptr;
  return s;
}

void SegmentReader::recycle(std::unique_ptr<Segment> s) {
  // The pages of the mapping before the end of this segment were written
  // (segments come back in order): they go back in large steps.
  const BatchText &t = s->batch.text;
  if (t.is_view() && t.data() + t.size() - kept_ >= static_cast<std::ptrdiff_t>(kGiveBackBytes)) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = reinterpret_cast<uintptr_t>(kept_) / page * page;
    const uintptr_t to = reinterpret_cast<uintptr_t>(t.data() + t.size()) / page * page;
    madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
    kept_ = reinterpret_cast<const char *>(to);
  }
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
