/*
 * Moves records between file descriptors and memory in large blocks, and turns numbers into text
 * and back. Input grows one buffer at its end, and LineReader walks through it with an offset,
 * asking for more bytes when no line end is left. Output gathers text in a block that is written
 * when it fills up; it has no destructor that flushes, so a caller must end with flush_all().
 */
#include "records.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "cli.h"
#include "decimal.h"
#include "float_text.h"

namespace bwcli {
namespace {

constexpr size_t kReadBytes = size_t{4} << 20;
constexpr size_t kWriteBytes = size_t{4} << 20;

}  // namespace

bool parse_number(std::string_view text, double *out) {
  const char *p = text.data(), *end = p + text.size();
  if (p != end && *p == '+') {
    // std::from_chars takes no '+', so it is skipped here; "+-5" is refused, as it would otherwise
    // read as -5.
    p++;
    if (p != end && *p == '-') return false;
  }
  if (p == end) return false;
  if (quick_decimal(p, end, out)) return true;
  auto [last, ec] = std::from_chars(p, end, *out);
  return ec == std::errc() && last == end;
}

static_assert(kMaxValueChars >= kFloatTextRoom, "a value's room holds a float's text");

char *format_value(char *p, double v, ValueKind kind) {
  char *end = p + kMaxValueChars;
  // The limit keeps the cast within long long, and NaN fails the comparison. As an Integer 100000
  // prints in full, where the shortest double text would be "1e+05".
  if (kind == ValueKind::Integer && std::fabs(v) < 9.2e18 && v == std::trunc(v))
    return std::to_chars(p, end, static_cast<long long>(v)).ptr;
  if (kind == ValueKind::Float) return float_value_text(p, v);
  return std::to_chars(p, end, v).ptr;
}

bool Input::more(std::string *err) {
  auto failed = [err](const std::string &why) {
    if (!err) fail(1, why);
    *err = why;
    return false;
  };
  if (fd_ == 0 && stdin_was_closed()) return failed("standard input is closed");
  // Doubling keeps the total copying in proportion to the input. The buffer may move, so pointers
  // from data() do not outlive this call.
  if (cap_ - size_ < kReadBytes) {
    size_t cap = std::max(2 * cap_, size_ + kReadBytes);
    char *p = static_cast<char *>(std::realloc(buf_, cap));
    if (p == nullptr) return failed(std::string("standard input: ") + std::strerror(ENOMEM));
    buf_ = p;
    cap_ = cap;
  }
  for (;;) {
    ssize_t got = read(fd_, buf_ + size_, cap_ - size_);
    if (got >= 0) {
      size_ += static_cast<size_t>(got);
      return got > 0;
    }
    if (errno != EINTR) return failed(std::string("standard input: ") + std::strerror(errno));
  }
}

void Input::consume(size_t n) {
  if (n == 0) return;
  std::memmove(buf_, buf_ + n, size_ - n);
  size_ -= n;
}

LineReader::Got LineReader::next(Line *line, std::string *err) {
  for (;;) {
    const char *start = in_.data() + scan_;
    const char *nl = static_cast<const char *>(std::memchr(start, '\n', in_.size() - scan_));
    const size_t len = nl ? static_cast<size_t>(nl - start) : in_.size() - scan_;
    // Checked before reading on, so a line without an end cannot grow the buffer without limit.
    if (len > kMaxLineBytes) return Got::TooLong;
    if (!nl && !eof_) {
      // Dropping the lines already returned moves the unfinished one to the front; start is taken
      // afresh on the next turn. At end of input that turn returns an unterminated last line, and
      // the call after it End.
      if (!keep_) release();
      err->clear();
      eof_ = !in_.more(err);
      if (!err->empty()) return Got::Error;
      continue;
    }
    if (!nl && len == 0) return Got::End;
    lineno_++;
    *line = {start, scan_, len};
    scan_ += len + (nl ? 1 : 0);
    return Got::Line;
  }
}

void LineReader::release() {
  in_.consume(scan_);
  scan_ = 0;
}

double get_le(const char *p) {
  unsigned char b[8];
  std::memcpy(b, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  std::reverse(b, b + 8);
#endif
  double d;
  std::memcpy(&d, b, 8);
  return d;
}

char *put_le(char *p, double d) {
  unsigned char b[8];
  std::memcpy(b, &d, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  std::reverse(b, b + 8);
#endif
  std::memcpy(p, b, 8);
  return p + 8;
}

Output::Output(int fd) : fd_(fd), buf_(new char[kWriteBytes]), cap_(kWriteBytes) {}

void Output::put(std::string_view s) {
  if (s.empty()) return;
  // A large piece goes out as it is, without a copy.
  if (s.size() > cap_ - used_ || s.size() >= cap_ / 8) {
    // What is buffered goes first, to keep the output in order.
    flush_all();
    if (s.size() >= cap_ / 8) return write_all(s.data(), s.size());
  }
  std::memcpy(buf_.get() + used_, s.data(), s.size());
  used_ += s.size();
}

void Output::write_all(const char *p, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd_, p, n);
    if (put < 0 && errno == EINTR) continue;
    // Ends at once: worker threads may still be answering records, and the
    // exit handlers would tear down what they use.
    if (put <= 0)
      fail_now(1, std::string("standard output: ") + std::strerror(put < 0 ? errno : EIO));
    p += put;
    n -= static_cast<size_t>(put);
  }
}

void Output::flush_all(size_t reserve) {
  write_all(buf_.get(), used_);
  used_ = 0;
  // The buffer is empty by now, so nothing needs copying.
  if (reserve > cap_) {
    buf_.reset(new char[reserve]);
    cap_ = reserve;
  }
}

}  // namespace bwcli
