// The checker behind check_template_text (template_check.h): one pass over
// the template by the reader's own rules (src/template/dialect.h), noting
// each place where the file would differ from the text. Its members live in
// template_check.cpp (sections and the root zone), template_check_group.cpp
// (group blocks, declarations, attribute lines) and template_check_define.cpp
// (what defining a variable writes). Internal to the program.
#ifndef BRINDLEWICK_TOOLS_TEMPLATE_CHECKER_H
#define BRINDLEWICK_TOOLS_TEMPLATE_CHECKER_H

#include <algorithm>
#include <cctype>
#include <istream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dialect.h"
#include "template_check.h"

namespace bwcli {
namespace check {

using namespace bw::cdl;
constexpr size_t npos = std::string::npos;

inline bool is_blank_text(const std::string &s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_space(c); });
}

inline std::string trimmed(const std::string &s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

inline std::string quote(const std::string &s) { return "'" + s + "'"; }

// The name as the author most likely meant it: the text between the first
// colon and the first "=", blanks trimmed.
inline std::string meant_name(const std::string &s) {
  const size_t colon = s.find(':');
  const size_t eq = s.find('=', colon);
  if (colon == npos || eq == npos) return std::string();
  return trimmed(s.substr(colon + 1, eq - colon - 1));
}

// The netCDF object-name rules in brief, enough to foresee a refusal.
inline bool valid_name(const std::string &n) {
  if (n.empty() || n.size() > 255) return false;
  const unsigned char c0 = static_cast<unsigned char>(n[0]);
  if (!(std::isalnum(c0) || c0 == '_' || c0 >= 0x80)) return false;
  for (unsigned char c : n)
    if (c < 0x20 || c == 0x7f || c == '/') return false;
  return n.back() != ' ';
}

struct Dim {
  std::string name;
  size_t length;
};

struct Setting {
  std::string value;
  size_t line = 0;  // 0: not set in this block
};

// The texts that carry over from one variable to the next in a block.
struct Texts {
  Setting lname, units, flag_values, flag_meanings;
};

struct Pending {
  std::string name;
  size_t line = 0;  // of the declaration; 0: none yet in this block
  const TypeKeyword *type = nullptr;
  std::vector<size_t> dims;  // indexes into the defined dimensions
  bool own_lname = false, own_units = false;
  double fill = 0, low = 0, high = 0;
  size_t fill_line = 0, low_line = 0, high_line = 0;
  std::vector<size_t> chunks;
  size_t chunk_line = 0, chunk_values = 0;
  StorageRequest storage;
  std::map<Attr, size_t> storage_lines;  // the line of each storage setting
  std::string nested_in;                 // the nested group it is declared in
};

class Checker {
 public:
  Checker(std::istream &in, bool with_dims, const std::vector<CallerDim> &caller)
      : in_(in), with_dims_(with_dims), caller_(caller) {}

  TemplateReport run();

 private:
  // Create ends here: nothing after this point is read.
  struct Stopped {};

  // template_check.cpp
  void read_all();
  bool next();
  void note(size_t line, const std::string &text) { report_.notes.push_back({line, text}); }
  [[noreturn]] void stop(size_t line, const std::string &text);
  void tab_comment(const char *then);
  void define_caller_dims();
  bool skip_preamble();
  bool read_dimension_section();
  std::string dimension_name() const;
  void end_of_dimensions();
  void read_first_root_zone_with_dims();
  void global_attribute(std::map<std::string, size_t> &written);
  void spacing(const std::string &name, const std::string &what);
  void text_value(const std::string &what);
  std::string root_variable_name(const std::string &type) const;
  void skipped_root_line(bool after_groups);
  void read_root_zone(bool after_groups);
  void end_line();

  // template_check_group.cpp
  bool read_group_block();
  bool read_group_header(const std::string &group, size_t group_line);
  void declaration(Pending &var);
  void dimension_names(Pending &var, const std::string &shown, bool closing);
  void attribute(Pending &var, Texts &texts);
  bool known_attribute(const std::string &name) const;
  void owner_of(const Pending &var, const DialectAttribute &a);
  void text_attribute(Pending &var, Texts &texts, Attr a, const std::string &name);
  void number_attribute(Pending &var, Attr a, const std::string &name);
  void storage_attribute(Pending &var, Attr a, const std::string &name);
  void replaces(const std::string &name, size_t earlier);

  // template_check_define.cpp
  void define(Pending &var, Texts &texts);
  void check_texts(const Pending &var, const Texts &texts);
  void check_range(const Pending &var, const Texts &texts);
  void check_stored_values(const Pending &var);
  bool check_chunks(const Pending &var);
  void check_storage(const Pending &var);

  std::istream &in_;
  bool with_dims_;
  const std::vector<CallerDim> &caller_;
  std::string line_;
  size_t lineno_ = 0;
  size_t brace_line_ = 0;                // a "}" not yet known to matter
  bool in_data_ = false;                 // inside a root data section
  size_t dims_end_ = 0;                  // the line that ended the dimensions section
  std::string group_;                    // the group of the block being read
  std::vector<std::string> nested_;      // nested groups of the block not yet closed
  std::vector<Dim> dims_;                // the file's root dimensions
  std::set<std::string> template_dims_;  // names of the template's dimension lines
  std::set<std::string> mentioned_;      // dimension names the template uses anywhere
  std::set<std::string> groups_, var_names_;
  TemplateReport report_;
};

}  // namespace check
}  // namespace bwcli

#endif
