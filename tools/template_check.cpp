#include "template_check.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "cdl_lines.h"

namespace bwcli {
namespace {

// The line rules are the library's template reader's own (src/cdl_lines.h).
using namespace bw::cdl;
constexpr size_t npos = std::string::npos;
const char kStops[] = ": create stops with an error";

bool is_blank_text(const std::string &s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_space(c); });
}

std::string trimmed(const std::string &s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

std::string quote(const std::string &s) { return "'" + s + "'"; }

// The name as the author most likely meant it: the text between the first
// colon and the first "=", blanks trimmed.
std::string meant_name(const std::string &s) {
  const size_t colon = s.find(':');
  const size_t eq = s.find('=', colon);
  if (colon == npos || eq == npos) return std::string();
  return trimmed(s.substr(colon + 1, eq - colon - 1));
}

// The netCDF object-name rules in brief, enough to foresee a refusal.
bool valid_name(const std::string &n) {
  if (n.empty() || n.size() > 255) return false;
  const unsigned char c0 = static_cast<unsigned char>(n[0]);
  if (!(std::isalnum(c0) || c0 == '_' || c0 >= 0x80)) return false;
  for (unsigned char c : n)
    if (c < 0x20 || c == 0x7f || c == '/') return false;
  return n.back() != ' ';
}

struct TypeInfo {
  const char *keyword;
  int code;        // nc_type
  size_t size;     // bytes
  bool has_range;  // valid range and units written by the library
};
const TypeInfo kTypes[] = {
    {"char", 2, 1, false},    {"byte", 1, 1, true},   {"short", 3, 2, true},
    {"int", 4, 4, true},      {"long", 4, 4, true},   {"float", 5, 4, true},
    {"real", 5, 4, true},     {"double", 6, 8, true}, {"ubyte", 7, 1, true},
    {"ushort", 8, 2, false},  {"uint", 9, 4, false},  {"int64", 10, 8, false},
    {"uint64", 11, 8, false},
};

// The value a number takes in a variable of the given type, as the library
// converts it (truncation toward zero and the low bits for integers).
double stored_as(int code, double v) {
  if (code == 5) return static_cast<double>(static_cast<float>(v));
  if (code == 6) return v;
  if (!std::isfinite(v)) return 0;
  const double t = std::fmod(std::trunc(v), 18446744073709551616.0);
  const uint64_t bits = t < 0 ? 0 - static_cast<uint64_t>(-t) : static_cast<uint64_t>(t);
  switch (code) {
    case 1:
      return static_cast<int8_t>(bits);
    case 2:
    case 7:
      return static_cast<uint8_t>(bits);
    case 3:
      return static_cast<int16_t>(bits);
    case 8:
      return static_cast<uint16_t>(bits);
    case 4:
      return static_cast<int32_t>(bits);
    case 9:
      return static_cast<uint32_t>(bits);
    case 10:
      return static_cast<double>(static_cast<int64_t>(bits));
    default:
      return static_cast<double>(bits);
  }
}

std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

struct Dim {
  std::string name;
  size_t length;
};

struct Setting {
  std::string value;
  size_t line = 0;  // 0: not set in this block
};

struct Pending {
  std::string name;
  size_t line = 0;  // of the declaration; 0: none yet in this block
  const TypeInfo *type = nullptr;
  std::vector<size_t> dims;  // indexes into the defined dimensions
  bool own_lname = false, own_units = false;
  double fill = 0, low = 0, high = 0;
  size_t fill_line = 0, low_line = 0, high_line = 0;
  std::vector<size_t> chunks;
  size_t chunk_line = 0, chunk_values = 0;
};

class Checker {
 public:
  Checker(std::istream &in, bool with_dims, const std::vector<CallerDim> &caller)
      : in_(in), with_dims_(with_dims), caller_(caller) {}

  TemplateReport run() {
    try {
      read_all();
    } catch (const Stopped &) {
      // The rest of the text is never read; its dimension names are unknown.
      mentioned_.clear();
      for (const CallerDim &d : caller_) mentioned_.insert(d.name);
    }
    for (const CallerDim &d : caller_)
      if (with_dims_ && mentioned_.count(d.name) == 0) {
        report_.unused.push_back(d.name);
        note(0, "--dim " + d.name + ": the template does not use this dimension");
      }
    std::stable_sort(report_.notes.begin(), report_.notes.end(),
                     [](const TemplateNote &a, const TemplateNote &b) { return a.line < b.line; });
    return std::move(report_);
  }

 private:
  void read_all() {
    if (with_dims_) define_caller_dims();
    if (!skip_preamble()) {
      note(0, "no line begins with 'dimensions:': the file gets nothing from the template");
    } else if (read_dimension_section()) {
      if (with_dims_)
        read_first_root_zone_with_dims();
      else
        read_root_zone(false);
    }
  }

  bool next() {
    if (!std::getline(in_, line_)) return false;
    lineno_++;
    return true;
  }

  void note(size_t line, const std::string &text) { report_.notes.push_back({line, text}); }
  // Create ends here: nothing after this point is read.
  struct Stopped {};
  [[noreturn]] void stop(size_t line, const std::string &text) {
    note(line, text + kStops);
    report_.stops = true;
    throw Stopped();
  }

  // A "//" with a tab before it opens no comment line.
  void tab_comment(const char *then) {
    const size_t p = line_.find_first_not_of(" \t");
    if (p != npos && line_.compare(p, 2, "//") == 0 && !is_comment(line_))
      note(lineno_, std::string("a tab before '//' makes this line no comment: ") + then);
  }

  void define_caller_dims() {
    std::set<std::string> seen;
    for (const CallerDim &d : caller_) {
      if (!seen.insert(d.name).second)
        stop(0, "--dim " + d.name + " is given twice");
      else if (!valid_name(d.name))
        stop(0, "--dim " + d.name + ": netCDF refuses this dimension name");
      dims_.push_back({d.name, d.length});
    }
  }

  bool skip_preamble() {
    while (next()) {
      if (starts_with(line_, "dimensions:")) return true;
      if (lineno_ > 1 && !is_blank_text(line_) && !is_comment(line_))
        note(lineno_,
             (starts_with(line_, "group:") ? "group " + quote(first_word(line_, 6)) + " is not read"
              : line_.find(':') != npos && line_.find('=') != npos
                  ? "attribute " + quote(meant_name(line_)) + " is not read"
                  : std::string("not read")) +
                 ": nothing before the 'dimensions:' line is part of the template");
    }
    return false;
  }

  // Returns false when the text ended inside the section.
  bool read_dimension_section() {
    std::set<std::string> names;
    while (next()) {
      if (is_comment(line_)) continue;
      const size_t eq = line_.find(" = ");
      if (eq == npos) {
        tab_comment("it ends the dimensions section");
        end_of_dimensions();
        dims_end_ = lineno_;
        return true;
      }
      const std::string name = first_word(line_);
      bool digits = false, clamped = false;
      const size_t len =
          static_cast<size_t>(read_count(line_, eq + 2, UINT32_MAX, &digits, &clamped));
      if (!name.empty() && name[0] == ':') {
        const std::string what = "global attribute " + quote(meant_name(line_)) +
                                 " is read as a dimension line (a blank line must end the "
                                 "dimensions section)";
        if (with_dims_)
          note(lineno_, what + ": the attribute is not written");
        else
          stop(lineno_, what + " and netCDF refuses the name");
        continue;
      }
      if (!digits && first_word(line_, eq + 2).compare(0, 9, "UNLIMITED") != 0)
        note(lineno_, "dimension " + quote(name) + ": length " + quote(first_word(line_, eq + 2)) +
                          " is not a number and reads as 0, an unlimited dimension");
      if (clamped) note(lineno_, "dimension " + quote(name) + ": the length reads as 4294967295");
      template_dims_.insert(name);
      mentioned_.insert(name);
      if (with_dims_) continue;
      if (!names.insert(name).second)
        stop(lineno_, "dimension " + quote(name) + " is defined twice");
      else if (!valid_name(name))
        stop(lineno_, "netCDF refuses the dimension name " + quote(name));
      else
        dims_.push_back({name, len});
    }
    return false;
  }

  // What a line that looks like a dimension line names: the text before "=".
  std::string dimension_name() const { return first_word(line_.substr(0, line_.find('='))); }

  void end_of_dimensions() {
    if (is_blank_text(line_)) return;
    const size_t colon = line_.find(':');
    if (colon != npos && line_.find('=', colon) != npos &&
        trimmed(line_.substr(0, colon)).empty()) {
      note(lineno_, "global attribute " + quote(meant_name(line_)) +
                        " is not written: this line ends the dimensions section and is otherwise "
                        "ignored");
      return;
    }
    if (starts_with(line_, "group:"))
      note(lineno_, "group " + quote(first_word(line_, 6)) +
                        " is lost: this line ends the dimensions section and is otherwise "
                        "ignored (put a blank line before it)");
    else if (line_.find('=') != npos && line_.find(':') == npos)
      note(lineno_, "dimension " + quote(dimension_name()) +
                        " is not defined: a dimension line needs ' = ', and this line ends the "
                        "dimensions section");
    else
      note(lineno_, "not read: this line ends the dimensions section and is otherwise ignored");
  }

  // The root zone of `create --dim` before its first group line.
  void read_first_root_zone_with_dims() {
    std::map<std::string, size_t> written;
    while (next()) {
      if (starts_with(line_, "group:")) {
        if (read_group_block()) read_root_zone(true);
        return;
      }
      if (is_empty_line(line_) || is_comment(line_)) continue;
      if (line_.find(':') == npos) {
        if (!line_.empty() && line_[0] == '}')
          brace_line_ = lineno_;
        else
          skipped_root_line(false);
        continue;
      }
      global_attribute(written);
    }
  }

  void global_attribute(std::map<std::string, size_t> &written) {
    if (brace_line_)
      note(brace_line_,
           "'}' does not end the template before its first group line: the lines "
           "after it are read on");
    brace_line_ = 0;
    const std::string name = attribute_name(line_);
    const std::string before = trimmed(line_.substr(0, line_.find(':')));
    const std::string word = first_word(line_);
    if (word == "variables:" || word == "data:" || word == "dimensions:") {
      stop(lineno_, quote(word) +
                        " is not part of the dialect here: it is read as a global "
                        "attribute without a name");
      return;
    }
    if (name.empty()) {
      stop(lineno_, "read as a global attribute without a name");
      return;
    }
    if (!before.empty() && before != "}")
      note(lineno_, "attribute " + quote(meant_name(line_)) + " of the root variable " +
                        quote(first_word(before)) + " is written as a global attribute");
    spacing(name, "global attribute");
    if (!valid_name(name)) {
      stop(lineno_, "netCDF refuses the global attribute name " + quote(name));
      return;
    }
    static const char *const kReplaced[] = {"product_name", "date_created", "history",
                                            "orbit_number"};
    bool replaced = false;
    for (const char *r : kReplaced) replaced = replaced || name == r;
    if (!replaced) text_value("global attribute " + quote(name));
    const auto it = written.find(name);
    if (it != written.end())
      note(lineno_, "global attribute " + quote(name) + " replaces the value of line " +
                        std::to_string(it->second));
    written[name] = lineno_;
  }

  void spacing(const std::string &name, const std::string &what) {
    const std::string meant = meant_name(line_);
    if (meant != name && !meant.empty())
      note(lineno_, "exactly one blank must stand between " + quote(meant) + " and '=': the " +
                        what + " is read as " + quote(name));
  }

  // Checks a value that the reader takes as quoted text.
  void text_value(const std::string &what) {
    const size_t q = line_.find('"');
    if (q == npos) {
      note(lineno_, what + ": the value has no double quotes, so the whole line " + quote(line_) +
                        " is stored as its text");
      return;
    }
    const size_t e = line_.find('"', q + 1);
    if (e == npos)
      note(lineno_, what + ": no closing double quote, the text runs to the end of the line");
    else if (line_.find('"', e + 1) != npos)
      note(lineno_, what + ": only the first quoted text is stored");
  }

  // The name a root group declaration means: the word after its type, up
  // to any "(".
  std::string root_variable_name(const std::string &type) const {
    std::string n = first_word(line_, line_.find(type) + type.size());
    n = n.substr(0, n.find('('));
    return n.empty() || n == ";" ? declared_name() : n;
  }

  void skipped_root_line(bool after_groups) {
    if (is_blank_text(line_) || in_data_) return;
    const std::string word = first_word(line_);
    const size_t colon = line_.find(':');
    in_data_ = word == "data:";
    if (word == "group:" || starts_with(word, "group:"))
      note(lineno_, "group " + quote(first_word(line_, line_.find(':') + 1)) +
                        " is not read: a group line starts at column 0");
    else if (word == "variables:" || word == "data:" || word == "dimensions:")
      note(lineno_, "not read: the root group has no " + quote(word) + " section in the dialect" +
                        (in_data_ ? " (nor are the lines after it)" : ""));
    else if (colon != npos && trimmed(line_.substr(0, colon)).empty())
      note(lineno_, std::string("global attribute ") + quote(meant_name(line_)) +
                        (after_groups || with_dims_
                             ? " is not written: it stands after the first group block"
                             : " is not written: create writes global attributes only with "
                               "--dim"));
    else if (colon != npos && line_.find('(') > colon)
      note(lineno_, "attribute " + quote(meant_name(line_)) + " of the root group variable " +
                        quote(first_word(line_.substr(0, colon))) +
                        " is not read: root group variables are not part of the dialect");
    else if (line_.find('(') != npos ||
             std::any_of(std::begin(kTypes), std::end(kTypes),
                         [&](const TypeInfo &t) { return word == t.keyword; }))
      note(lineno_, "root group variable " + quote(root_variable_name(word)) +
                        " is not read: root group variables are not part of the dialect");
    else if (line_.find('=') != npos)
      note(lineno_, "dimension " + quote(dimension_name()) +
                        " is not defined: the dimensions section ended at line " +
                        std::to_string(dims_end_));
    else
      note(lineno_, "not read: the line stands outside any group block");
  }

  // The root zone as both readers take it from the first group block on
  // (and plain create from the start). Returns at the end line.
  void read_root_zone(bool after_groups) {
    while (next()) {
      if (is_comment(line_)) continue;
      if (!line_.empty() && line_[0] == '}') {
        end_line();
        return;
      }
      if (starts_with(line_, "group:")) {
        in_data_ = false;
        if (!read_group_block()) return;
        after_groups = true;
        continue;
      }
      skipped_root_line(after_groups);
    }
  }

  // After the end line nothing is read: name each group that is lost.
  void end_line() {
    const size_t end = lineno_;
    bool noted = false;
    while (next()) {
      if (is_blank_text(line_) || is_comment(line_)) continue;
      if (starts_with(line_, "group:")) {
        note(lineno_, "group " + quote(first_word(line_, 6)) +
                          " is not read: the template ends at line " + std::to_string(end));
        noted = true;
      } else if (!noted) {
        note(lineno_, "not read: the template ends at line " + std::to_string(end));
        noted = true;
      }
    }
  }

  // Returns false when the text ended inside the block.
  bool read_group_block() {
    const std::string group = first_word(line_, 6);
    const size_t group_line = lineno_;
    if (group.find('{') != npos)
      note(lineno_, "group " + quote(group.substr(0, group.find('{'))) + " is named " +
                        quote(group) + ": a blank must stand before '{'");
    if (!valid_name(group))
      stop(lineno_, "netCDF refuses the group name " + quote(group));
    else if (!groups_.insert(group).second)
      stop(lineno_, "group " + quote(group) + " is defined twice");
    else if (std::any_of(dims_.begin(), dims_.end(), [&](const Dim &d) { return d.name == group; }))
      stop(lineno_, "group " + quote(group) + " has the name of a root dimension");
    var_names_.clear();

    do {
      if (!next()) {
        note(group_line, "group " + quote(group) +
                             " has no 'variables:' line: nothing after "
                             "its group line is read");
        return false;
      }
      if (line_.find("variables:") != npos) break;
      if (starts_with(line_, "group:") || starts_with(line_, "} // group")) {
        note(lineno_, "group " + quote(group) +
                          " has no 'variables:' line of its own: "
                          "the lines up to the next 'variables:' line are skipped");
      } else if (!is_blank_text(line_) && !is_comment(line_)) {
        const std::string word = first_word(line_);
        const size_t colon = line_.find(':'), eq = line_.find(" = ");
        const char *why = " is not read: only the lines after 'variables:' are read in a group";
        if (word == "dimensions:" || word == "data:")
          ;  // the lines below it are named one by one
        else if (colon != npos && eq != npos && colon < eq)
          note(lineno_, "group attribute " + quote(meant_name(line_)) + why);
        else if (eq != npos)
          note(lineno_, "group dimension " + quote(word) + why);
        else
          note(lineno_, "this line of group " + quote(group) + why);
      }
    } while (true);

    Pending var;
    Setting lname, units, flag_values, flag_meanings;
    while (next()) {
      if (is_empty_line(line_) || is_comment(line_)) continue;
      if (line_.find(':') != npos) {
        tab_comment("it holds a colon and is read as an attribute line");
        attribute(var, lname, units, flag_values, flag_meanings);
        continue;
      }
      define(var, lname, units, flag_values, flag_meanings);
      var.fill = var.low = var.high = 0;
      var.fill_line = var.low_line = var.high_line = 0;
      if (starts_with(line_, "} // group")) return true;
      tab_comment("it is read as a declaration");
      declaration(var);
    }
    define(var, lname, units, flag_values, flag_meanings);
    return false;
  }

  // The variable name of a declaration line, as the reader takes it.
  std::string declared_name() const {
    const size_t paren = line_.find('(');
    const size_t end = paren == npos ? line_.size() : paren;
    const size_t blank = end == 0 ? npos : line_.rfind(' ', end - 1);
    const size_t start = blank == npos ? 0 : blank + 1;
    return line_.substr(start, end - start);
  }

  void declaration(Pending &var) {
    const std::string keyword = first_word(line_);
    const TypeInfo *type = nullptr;
    for (const TypeInfo &t : kTypes)
      if (keyword == t.keyword) {
        type = &t;
        break;
      }
    const TypeInfo *previous = var.type;
    if (type) var.type = type;
    const size_t paren = line_.find('(');
    var.name = declared_name();
    // A blank before "(" leaves the name empty: show the word it cut off.
    std::string shown = quote(var.name);
    if (var.name.empty() && paren != npos) {
      const std::string before = trimmed(line_.substr(0, paren));
      const size_t b = before.find_last_of(" \t");
      if (b != npos) shown += " (meant " + quote(before.substr(b + 1)) + ")";
    }
    var.line = lineno_;
    var.own_lname = var.own_units = false;
    var.chunks.clear();
    var.chunk_line = 0;

    const std::string t = trimmed(line_);
    const bool closing = !t.empty() && t[0] == '}';
    if (closing)
      note(lineno_,
           "a group block closes with '} // group' at the start of the line; this "
           "line is read as a declaration");
    if (paren == npos && line_.find(',') == npos && line_.find(')') == npos)
      stop(lineno_, closing ? std::string("its dimension list has neither ',' nor ')'")
                            : "not a declaration: the line has no '(' (scalar variables "
                              "cannot be declared), and its dimension list neither ',' nor ')'");

    // The dimension list, read as ncdfFile::parseDims reads it.
    const std::string list = paren == npos ? line_ : line_.substr(paren + 1);
    var.dims.clear();
    size_t from = 0;
    bool unterminated = false;
    for (;;) {
      size_t sep = list.find(',', from);
      if (sep == npos) sep = list.find(')');
      const std::string piece =
          sep == npos || sep < from ? list.substr(from) : list.substr(from, sep - from);
      const std::string name = first_word(piece);
      if (!name.empty() && !closing) {
        mentioned_.insert(name);
        size_t i = 0;
        while (i < dims_.size() && dims_[i].name != name) i++;
        if (i < dims_.size()) {
          var.dims.push_back(i);
        } else if (with_dims_ && template_dims_.count(name)) {
          note(lineno_, "dimension " + quote(name) + " is not given by --dim: variable " + shown +
                            " loses it");
        } else {
          note(lineno_, "dimension " + quote(name) + " is not defined" +
                            (with_dims_ ? " (neither by the template nor by --dim)" : "") +
                            ": variable " + shown + " loses it");
        }
      }
      if (sep == npos) {
        unterminated = true;
        break;
      }
      if (list[sep] == ')') break;
      from = sep + 1;
    }
    if (unterminated) {
      stop(lineno_, "the dimension list has neither ',' nor ')'");
      var.dims.clear();
      return;
    }
    const size_t close = line_.find(')');
    if (close != npos && line_.find(',', close) != npos)
      note(lineno_, "a ',' after the ')' is read as part of the dimension list");
    if (var.dims.empty()) {
      note(lineno_, "variable " + shown +
                        " is not defined: it has no defined "
                        "dimension (scalar variables cannot be declared)");
      return;
    }
    var.chunks.assign(var.dims.size(), 0);
    if (!type && previous)
      note(lineno_, "type " + quote(keyword) + " is not supported: variable " + shown +
                        " takes the type " + quote(previous->keyword) +
                        " of the previous declaration");
    else if (!type)
      stop(lineno_, "type " + quote(keyword) +
                        " is not supported and no declaration before it "
                        "in the group gives one");
    if (!valid_name(var.name))
      stop(lineno_, "netCDF refuses the variable name " + shown +
                        (var.name.empty() ? " (no blank may stand before '(')" : ""));
    else if (!var_names_.insert(var.name).second)
      stop(lineno_, "variable " + quote(var.name) + " is declared twice in the group");
  }

  void attribute(Pending &var, Setting &lname, Setting &units, Setting &flag_values,
                 Setting &flag_meanings) {
    const std::string word = first_word(line_);
    if (starts_with(word, "group:") || trimmed(line_) == "group:") {
      note(lineno_, "nested group " + quote(first_word(line_, line_.find(':') + 1)) +
                        " is not part of the dialect: its lines are read into the group of "
                        "this block");
      return;
    }
    if (word == "variables:" || word == "dimensions:" || word == "data:") {
      note(lineno_, "not read: " + quote(word) + " is not part of a variables section");
      return;
    }
    const std::string name = attribute_name(line_);
    const size_t colon = line_.find(':');
    const bool lost_declaration = line_.find('(') != npos && line_.find('(') < colon;
    if (lost_declaration)
      note(lineno_, "the declaration of " + quote(declared_name()) +
                        " is lost: the line holds a colon, so it is read as an attribute line");
    if (name.empty()) {
      if (!lost_declaration)
        note(lineno_, "not read: the line holds a colon but no attribute name before ' = '");
      return;
    }
    static const char *const kNames[] = {"long_name",  "units",     "flag_values", "flag_meanings",
                                         "_FillValue", "valid_min", "valid_max",   "_ChunkSizes"};
    bool known = false;
    for (const char *n : kNames) known = known || name == n;
    if (!known) {
      const std::string meant = meant_name(line_);
      bool meant_known = false;
      for (const char *n : kNames) meant_known = meant_known || meant == n;
      if (meant_known)
        spacing(name, "attribute");
      else
        note(lineno_, "attribute " + quote(meant) + " is not part of the dialect: dropped" +
                          (meant == "valid_range" ? " (write valid_min and valid_max)" : ""));
      return;
    }
    const std::string owner = first_word(line_.substr(0, colon));
    if (var.line == 0) {
      note(lineno_, "attribute " + quote(name) + " stands before any declaration of the group: " +
                        (name == "_FillValue" || name == "valid_min" || name == "valid_max" ||
                                 name == "_ChunkSizes"
                             ? "it is lost"
                             : "it goes to the next variable"));
    } else if (owner.compare(0, 2, "//") == 0) {
      note(lineno_,
           "attribute " + quote(name) + " in this line goes to variable " + quote(var.name));
    } else if (owner.empty()) {
      note(lineno_, "group attribute " + quote(name) + " is read as an attribute of variable " +
                        quote(var.name));
    } else if (owner != var.name) {
      note(lineno_, "attribute " + quote(name) + " of " + quote(owner) + " goes to variable " +
                        quote(var.name));
    }

    const size_t value = line_.find('=') + 1;
    if (name == "long_name" || name == "units" || name == "flag_values" ||
        name == "flag_meanings") {
      text_value("attribute " + quote(name));
      Setting &s = name == "long_name"     ? lname
                   : name == "units"       ? units
                   : name == "flag_values" ? flag_values
                                           : flag_meanings;
      if (var.line && s.line > var.line) replaces(name, s.line);
      s.value = quoted_text(line_);
      s.line = lineno_;
      if (s.value.empty() && name != "long_name")
        note(lineno_,
             "attribute " + quote(name) + " is empty: an empty " + name + " is not written");
      if (name == "long_name") var.own_lname = true;
      if (name == "units") var.own_units = true;
    } else if (name == "_ChunkSizes") {
      if (var.chunk_line) replaces(name, var.chunk_line);
      var.chunk_line = lineno_;
      var.chunk_values = 1 + static_cast<size_t>(std::count(
                                 line_.begin() + static_cast<long>(value), line_.end(), ','));
      size_t pos = value, sep = line_.find(',');
      for (size_t i = 0; i < var.chunks.size(); i++) {
        if (pos == npos) {
          var.chunks[i] = 0;
          continue;
        }
        var.chunks[i] = static_cast<size_t>(read_count(line_, pos, SIZE_MAX));
        pos = sep == npos ? npos : sep + 1;
        if (sep != npos) sep = line_.find(',', sep + 1);
      }
    } else {
      double v = 0;
      if (!read_number(line_, value, &v)) {
        const bool quoted = first_word(line_, value).compare(0, 1, "\"") == 0;
        note(lineno_, "attribute " + quote(name) + ": " +
                          (quoted ? "a number in double quotes reads as 0 (write it without "
                                    "quotes)"
                                  : "the value is not a number and reads as 0"));
      }
      const size_t earlier = name == "_FillValue"  ? var.fill_line
                             : name == "valid_min" ? var.low_line
                                                   : var.high_line;
      if (earlier) replaces(name, earlier);
      if (name == "_FillValue") {
        var.fill = v;
        var.fill_line = lineno_;
      } else if (name == "valid_min") {
        var.low = v;
        var.low_line = lineno_;
      } else {
        var.high = v;
        var.high_line = lineno_;
      }
    }
  }

  void replaces(const std::string &name, size_t earlier) {
    note(lineno_,
         "attribute " + quote(name) + " replaces the value of line " + std::to_string(earlier));
  }

  // What defining the pending variable writes, against what its lines say.
  void define(Pending &var, Setting &lname, Setting &units, Setting &flag_values,
              Setting &flag_meanings) {
    if (var.dims.empty()) return;  // not defined: its flag texts stay for the next one
    const std::string v = quote(var.name);
    if (!var.own_lname && lname.line)
      note(var.line, "variable " + v + " sets no long_name: it gets " + quote(lname.value) +
                         " of line " + std::to_string(lname.line));
    const bool has_range = var.high > var.low;
    const bool units_written = var.type == nullptr || var.type->has_range || !has_range;
    if (!var.own_units && units.line && !units.value.empty() && units_written)
      note(var.line, "variable " + v + " sets no units: it gets " + quote(units.value) +
                         " of line " + std::to_string(units.line));
    // Flag texts are emptied only when a variable is defined, so any set
    // before this declaration belong to one that was not.
    for (const Setting *f : {&flag_values, &flag_meanings})
      if (f->line && f->line < var.line)
        note(var.line, "variable " + v + " gets the flag text " + quote(f->value) + " of line " +
                           std::to_string(f->line) + ", given before its declaration");

    const size_t range_line = std::max(var.low_line, var.high_line);
    if (var.fill_line && !has_range)
      note(var.fill_line, "_FillValue of " + v +
                              " is not written: a fill value is written only "
                              "with a valid range (valid_max greater than valid_min)");
    if ((var.low_line || var.high_line) && !has_range)
      note(range_line, "valid_min and valid_max of " + v +
                           " is not written: valid_max must be greater "
                           "than valid_min");
    if (has_range && var.fill_line && var.fill == var.low)
      note(var.fill_line, "_FillValue of " + v + " is not written: it equals valid_min");
    const bool range_written = has_range && (var.type == nullptr || var.type->has_range);
    if (range_written && !var.low_line)
      note(range_line, "variable " + v + " has no valid_min line: valid_min is written as 0");
    if (range_written && !var.high_line)
      note(range_line, "variable " + v + " has no valid_max line: valid_max is written as 0");
    if (has_range && !var.fill_line && var.low != 0)
      note(range_line, "variable " + v + " has no _FillValue line: it gets the fill value 0");
    if (has_range && var.type && !var.type->has_range)
      note(range_line, std::string("valid_min and valid_max of ") + v + " are not written: the " +
                           var.type->keyword + " type has no valid range in the dialect" +
                           (units.value.empty() ? "" : ", and its units are lost too"));
    if (has_range && var.type) {
      struct Num {
        const char *name;
        double value;
        size_t line;
        bool written;
      };
      const Num nums[] = {{"_FillValue", var.fill, var.fill_line, var.fill != var.low},
                          {"valid_min", var.low, var.low_line, var.type->has_range},
                          {"valid_max", var.high, var.high_line, var.type->has_range}};
      for (const Num &n : nums) {
        if (!n.line || !n.written) continue;
        const double s = stored_as(var.type->code, n.value);
        const bool same = s == n.value || (std::isnan(s) && std::isnan(n.value)) ||
                          (var.type->code == 5 && std::isfinite(s));
        if (!same)
          note(n.line, std::string(n.name) + " " + number_text(n.value) + " of " + v +
                           " is stored as " + number_text(s) + " in a " + var.type->keyword +
                           " variable");
      }
    }
    check_chunks(var);
    flag_values = Setting();
    flag_meanings = Setting();
  }

  void check_chunks(const Pending &var) {
    if (!var.chunk_line) return;
    const std::string v = quote(var.name);
    const size_t n = var.dims.size();
    std::string why;
    if (var.chunk_values > n)
      note(var.chunk_line, "_ChunkSizes of " + v + ": only the first " + std::to_string(n) +
                               " of " + std::to_string(var.chunk_values) + " values are used");
    if (var.chunk_values < n) {
      why = std::to_string(var.chunk_values) + " value" + (var.chunk_values == 1 ? "" : "s") +
            " for " + std::to_string(n) + " dimensions";
    } else if (!var.type) {
      return;
    } else {
      double bytes = static_cast<double>(var.type->size);
      for (size_t i = 0; i < n && why.empty(); i++) {
        const Dim &d = dims_[var.dims[i]];
        if (var.chunks[i] == 0)
          why = "a chunk size is 0";
        else if (d.length != 0 && var.chunks[i] > d.length)
          why = "chunk size " + std::to_string(var.chunks[i]) + " is longer than dimension " +
                quote(d.name) + " (" + std::to_string(d.length) + ")";
        bytes *= static_cast<double>(var.chunks[i]);
      }
      if (why.empty() && bytes > 4294967295.0) why = "one chunk would exceed 4 GiB";
    }
    if (!why.empty())
      note(var.chunk_line, "_ChunkSizes of " + v + " are not applied: " + why +
                               "; the variable keeps netCDF's default chunking");
  }

  std::istream &in_;
  bool with_dims_;
  const std::vector<CallerDim> &caller_;
  std::string line_;
  size_t lineno_ = 0;
  size_t brace_line_ = 0;                // a "}" not yet known to matter
  bool in_data_ = false;                 // inside a root data section
  size_t dims_end_ = 0;                  // the line that ended the dimensions section
  std::vector<Dim> dims_;                // the file's root dimensions
  std::set<std::string> template_dims_;  // names of the template's dimension lines
  std::set<std::string> mentioned_;      // dimension names the template uses anywhere
  std::set<std::string> groups_, var_names_;
  TemplateReport report_;
};

}  // namespace

TemplateReport check_template_text(std::istream &text, bool with_dims,
                                   const std::vector<CallerDim> &dims) {
  return Checker(text, with_dims, dims).run();
}

}  // namespace bwcli
