/* The line rules of the template reader: how a line of a CDL template is
 * cut into words, numbers, quoted texts and attribute names. The reader
 * (cdl_utils.cpp) and the program's checker (tools/template_check.cpp) both
 * use these, so that the checker foresees exactly what the reader does.
 * Internal: not installed. */
#ifndef BRINDLEWICK_CDL_LINES_H
#define BRINDLEWICK_CDL_LINES_H

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace bw {
namespace cdl {

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline bool starts_with(const std::string &s, const char *prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

inline std::string first_word(const std::string &s, size_t from = 0) {
  size_t b = from;
  while (b < s.size() && is_space(s[b])) b++;
  size_t e = b;
  while (e < s.size() && !is_space(s[e])) e++;
  return b < s.size() ? s.substr(b, e - b) : std::string();
}

// Only blanks may stand before the "//" of a comment line; a tab may not.
inline bool is_comment(const std::string &s) {
  const size_t p = s.find_first_not_of(' ');
  return p != std::string::npos && s.compare(p, 2, "//") == 0;
}

inline bool is_empty_line(const std::string &s) {
  return s.empty() || s[0] == '\r' || s[0] == '\n';
}

// Unsigned decimal at s[pos]: white space skipped, digits up to the first
// other character, 0 without digits. Values beyond max read as max.
// *digits tells whether any digit stood there, *clamped whether the value
// exceeded max.
inline uint64_t read_count(const std::string &s, size_t pos, uint64_t max, bool *digits = nullptr,
                           bool *clamped = nullptr) {
  while (pos < s.size() && is_space(s[pos])) pos++;
  uint64_t v = 0;
  bool any = false, over = false;
  for (; pos < s.size() && is_digit(s[pos]); pos++) {
    const unsigned d = static_cast<unsigned>(s[pos] - '0');
    any = true;
    if (v > (max - d) / 10) {
      v = max;
      over = true;
    } else {
      v = v * 10 + d;
    }
  }
  if (digits) *digits = any;
  if (clamped) *clamped = over;
  return v;
}

// Decimal floating-point number at s[pos] into *v; false (and *v 0) when
// none can be read. Read with from_chars so that the caller's locale cannot
// change the decimal point (strtod for a value out of range); a type letter
// or ";" after the number ends it.
inline bool read_number(const std::string &s, size_t pos, double *v) {
  *v = 0;
  while (pos < s.size() && is_space(s[pos])) pos++;
  const char *b = s.data() + pos;
  const char *e = s.data() + s.size();
  const char *p = (b < e && (*b == '+' || *b == '-')) ? b + 1 : b;
  if (p == e || !(is_digit(*p) || *p == '.')) return false;
  if (*b == '+') b++;
  const auto r = std::from_chars(b, e, *v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) *v = std::strtod(std::string(b, e).c_str(), nullptr);
  if (r.ec == std::errc() || r.ec == std::errc::result_out_of_range) return true;
  *v = 0;
  return false;
}

// The text between the first double quote of the line and the next one;
// the whole line when it has no double quote.
inline std::string quoted_text(const std::string &s) {
  const size_t q = s.find('"');
  if (q == std::string::npos) return s;
  const size_t e = s.find('"', q + 1);
  return s.substr(q + 1, e == std::string::npos ? std::string::npos : e - q - 1);
}

// The name after the first colon, ending two characters before the first
// "=". A line with no "=" after its colon has no name.
inline std::string attribute_name(const std::string &s) {
  const size_t colon = s.find(':');
  const size_t eq = s.find('=');
  if (colon == std::string::npos || eq == std::string::npos || eq < colon + 2) return std::string();
  return s.substr(colon + 1, eq - colon - 2);
}

}  // namespace cdl
}  // namespace bw

#endif
