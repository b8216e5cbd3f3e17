// Records in and out of the grid program at the speed of the library: large
// reads of standard input, plain decimals read by hand and other numbers
// with std::from_chars, values printed with std::to_chars into large
// buffers, every read and write error reported.
#ifndef BRINDLEWICK_TOOLS_RECORDS_H
#define BRINDLEWICK_TOOLS_RECORDS_H

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bwcli {

// The longest input line accepted, in bytes (without its line end).
constexpr size_t kMaxLineBytes = size_t{1} << 20;

// Parses the whole of text as a decimal number (a leading '+' allowed, no
// blanks). Returns false for an empty text or anything else.
bool parse_number(std::string_view text, double *out);

// How a value prints: the shortest text that reads back to the same value
// of the variable's own type.
enum class ValueKind { Float, Double, Integer };

// Writes v as kind at p (kMaxValueChars bytes of room, which the bytes after
// the text may take too) and returns the end of the text. An
// Integer value that is not a whole number (a blend) prints as a Double.
constexpr size_t kMaxValueChars = 40;
char *format_value(char *p, double v, ValueKind kind);

// Standard input read in large blocks.
class Input {
 public:
  explicit Input(int fd = 0) : fd_(fd) {}
  ~Input() { std::free(buf_); }
  Input(const Input &) = delete;
  Input &operator=(const Input &) = delete;
  // Reads more bytes onto the end of data(); false at the end of input. A
  // read error ("standard input: Is a directory", "standard input is
  // closed" when the program started without one) ends the run with status
  // 1, or with err given is stored there instead.
  bool more(std::string *err = nullptr);
  const char *data() const { return buf_ ? buf_ : ""; }
  size_t size() const { return size_; }
  // Drops the first n bytes of data().
  void consume(size_t n);

 private:
  int fd_;
  char *buf_ = nullptr;  // grown without being cleared first
  size_t size_ = 0, cap_ = 0;
};

// The lines of an Input, one at a time, for every reader of text records.
// The text of the lines read stays in the Input (from data(), held() bytes
// of it) until release(), or, with keep false, until more input is read.
class LineReader {
 public:
  enum class Got { Line, End, TooLong, Error };
  struct Line {
    const char *start;
    size_t off, len;  // off: from data(); len: without the '\n'
  };
  LineReader(Input &in, bool keep) : in_(in), keep_(keep) {}
  // The next line (its number is lineno()). TooLong: the line after the
  // last one is longer than kMaxLineBytes; Error: a read error, its message
  // in *err.
  Got next(Line *line, std::string *err);
  size_t lineno() const { return lineno_; }
  size_t held() const { return scan_; }
  // Drops the text of the lines read so far.
  void release();

 private:
  Input &in_;
  bool keep_, eof_ = false;
  size_t scan_ = 0, lineno_ = 0;
};

// Little-endian doubles, as binary records hold them.
double get_le(const char *p);
char *put_le(char *p, double d);

// Standard output written in large blocks. A write error ends the run with
// status 1 and "standard output: REASON".
class Output {
 public:
  explicit Output(int fd = 1);
  // Room for n more bytes (n at most a block); returns where to write them.
  char *room(size_t n) {
    if (cap_ - used_ < n) flush_all(n);
    return buf_.get() + used_;
  }
  void commit(char *end) { used_ = static_cast<size_t>(end - buf_.get()); }
  void put(std::string_view s);
  void put(char c) { *room(1) = c, used_++; }
  // Writes everything buffered; with reserve, makes sure that much fits.
  void flush_all(size_t reserve = 0);

 private:
  void write_all(const char *p, size_t n);
  int fd_;
  std::unique_ptr<char[]> buf_;  // not cleared: only the pages written are touched
  size_t cap_, used_ = 0;
};

}  // namespace bwcli

#endif
