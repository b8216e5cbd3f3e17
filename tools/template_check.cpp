// The checker's pass over a template: the preamble, the dimensions section,
// the root zone (with the global attributes of `create --dim`) and the end.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "template_checker.h"

namespace bwcli {
namespace check {
namespace {

// stop appends this to its message, so callers pass the cause alone.
const char kStops[] = ": create stops with an error";

}  // namespace

// Good for one call per Checker: the text is consumed and the report is moved out at the end.
TemplateReport Checker::run() {
  try {
    read_all();
  } catch (const Stopped &) {
    // The rest of the text is never read; its dimension names are unknown.
    mentioned_.clear();
    // Counting every caller dimension as mentioned keeps the loop below from calling one unused
    // when the part that may use it was not read.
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

// The order matters: the caller's dimensions must be in dims_ before the template is read, and
// each step goes on from the line where the last one stopped. If the text ends inside the
// dimensions section there is no root zone to read.
void Checker::read_all() {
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

// The count moves only when a line was read, so lineno_ belongs to the text in line_ and keeps the
// last line's number at the end of the text.
bool Checker::next() {
  if (!std::getline(in_, line_)) return false;
  lineno_++;
  return true;
}

// Create ends here: nothing after this point is read.
void Checker::stop(size_t line, const std::string &text) {
  note(line, text + kStops);
  report_.stops = true;
  // The exception unwinds to run, so the statements that follow a stop call in its callers are not
  // reached.
  throw Stopped();
}

// A "//" with a tab before it opens no comment line.
void Checker::tab_comment(const char *then) {
  // Only a "//" with nothing but blanks and tabs before it is considered; then says what the line
  // does instead at the caller's place.
  const size_t p = line_.find_first_not_of(" \t");
  if (p != npos && line_.compare(p, 2, "//") == 0 && !is_comment(line_))
    note(lineno_, std::string("a tab before '//' makes this line no comment: ") + then);
}

void Checker::define_caller_dims() {
  std::set<std::string> seen;
  for (const CallerDim &d : caller_) {
    if (!seen.insert(d.name).second)
      stop(0, "--dim " + d.name + " is given twice");
    else if (!valid_name(d.name))
      stop(0, "--dim " + d.name + ": netCDF refuses this dimension name");
    dims_.push_back({d.name, d.length});
  }
}

bool Checker::skip_preamble() {
  while (next()) {
    // The word must start at column 0; an indented "dimensions:" is passed over and noted like
    // other preamble text.
    if (starts_with(line_, "dimensions:")) return true;
    // The first line is exempt from the note, whatever it holds.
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
bool Checker::read_dimension_section() {
  // Holds the names defined so far, to find duplicates. It is filled only without --dim, because
  // with it the template's own dimensions are not defined.
  std::set<std::string> names;
  while (next()) {
    if (is_comment(line_)) continue;
    const size_t eq = line_.find(" = ");
    // The blanks on both sides of "=" are required: "lat=180 ;" does not match and ends the
    // section just as a blank line does.
    if (eq == npos) {
      tab_comment("it ends the dimensions section");
      end_of_dimensions();
      // Kept for skipped_root_line, which names this line when a dimension turns up after the
      // section.
      dims_end_ = lineno_;
      return true;
    }
    const std::string name = first_word(line_);
    bool digits = false, clamped = false;
    // Reading starts at the blank behind "=". Lengths are capped at UINT32_MAX, so 5000000000 is
    // taken as 4294967295 and noted below.
    const size_t len =
        static_cast<size_t>(read_count(line_, eq + 2, UINT32_MAX, &digits, &clamped));
    // A name that starts with a colon is an attribute that follows the dimensions without a blank
    // line. With --dim it costs only the attribute; without it the line would define a dimension,
    // so the check stops.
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
    // Only the first nine characters are compared, so "UNLIMITED;" passes too. The match is
    // case-sensitive: "unlimited" gets the note.
    if (!digits && first_word(line_, eq + 2).compare(0, 9, "UNLIMITED") != 0)
      note(lineno_, "dimension " + quote(name) + ": length " + quote(first_word(line_, eq + 2)) +
                        " is not a number and reads as 0, an unlimited dimension");
    if (clamped) note(lineno_, "dimension " + quote(name) + ": the length reads as 4294967295");
    template_dims_.insert(name);
    // Recorded in both modes and before the checks below, since run uses these names to tell which
    // --dim names the template uses.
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
std::string Checker::dimension_name() const { return first_word(line_.substr(0, line_.find('='))); }

// The line that ended the section has been consumed and is not looked at again, so whatever it
// declares is lost. A blank line loses nothing and is the silent case; the others are told apart
// so that the note can name what went missing.
void Checker::end_of_dimensions() {
  if (is_blank_text(line_)) return;
  const size_t colon = line_.find(':');
  // Only blanks may stand before the colon, and "=" must come after it; a name before the colon
  // would make it a variable's attribute.
  if (colon != npos && line_.find('=', colon) != npos && trimmed(line_.substr(0, colon)).empty()) {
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
void Checker::read_first_root_zone_with_dims() {
  // Maps each global attribute to the line that set it last. global_attribute fills it, and it
  // lives only as long as this zone.
  std::map<std::string, size_t> written;
  while (next()) {
    if (starts_with(line_, "group:")) {
      // From the first group block on, the rules of read_root_zone apply, where global attributes
      // are no longer written.
      if (read_group_block()) read_root_zone(true);
      return;
    }
    if (is_empty_line(line_) || is_comment(line_)) continue;
    // Any line with a colon is taken as a global attribute here. A closing brace at column 0 is
    // only remembered, because reading goes on past it; global_attribute brings it up if an
    // attribute follows.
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

void Checker::global_attribute(std::map<std::string, size_t> &written) {
  // netCDF's own attributes: the reader skips them, the file has its own.
  if (is_reserved_global(attribute_name(line_))) return;
  // This comes after the reserved names are passed over, so such an attribute alone does not
  // trigger the note.
  if (brace_line_)
    note(brace_line_,
         "'}' does not end the template before its first group line: the lines "
         "after it are read on");
  // Reset so that one brace is noted once, however many attributes follow it.
  brace_line_ = 0;
  const std::string name = attribute_name(line_);
  const std::string before = trimmed(line_.substr(0, line_.find(':')));
  const std::string word = first_word(line_);
  // Tested before the empty name, so that a section heading gets a message of its own.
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
  // For time:units = "s" the text before the colon is "time", yet the attribute units is written
  // to the root group. A closing brace before the colon is let through.
  if (!before.empty() && before != "}")
    note(lineno_, "attribute " + quote(meant_name(line_)) + " of the root variable " +
                      quote(first_word(before)) + " is written as a global attribute");
  spacing(name, "global attribute");
  if (!valid_name(name)) {
    stop(lineno_, "netCDF refuses the global attribute name " + quote(name));
    return;
  }
  // For these four names only the check of the value is skipped; spacing, name and duplicates are
  // still checked.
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

// name is what the reader takes and meant what the line seems to intend; a difference is noted. It
// does not stop the check, which goes on with the name as read.
void Checker::spacing(const std::string &name, const std::string &what) {
  const std::string meant = meant_name(line_);
  if (meant != name && !meant.empty())
    note(lineno_, "exactly one blank must stand between " + quote(meant) + " and '=': the " + what +
                      " is read as " + quote(name));
}

// Checks a value that the reader takes as quoted text.
void Checker::text_value(const std::string &what) {
  // The number of quotes decides: none, one, or more than two each give a note. In "a" "b" the
  // third quote shows that only a is stored.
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
  // Tested apart from the quote count, so one value can get both notes.
  if (quoted_text(line_).find('\\') != npos)
    note(lineno_, what +
                      ": a backslash is stored as written, the dialect has no escapes ('\\t' is "
                      "two characters, not a tab)");
}

// The name a root group declaration means: the word after its type, up
// to any "(".
std::string Checker::root_variable_name(const std::string &type) const {
  // Searching behind the type turns "float lat(lat) ;" into lat(lat), cut to lat. If the line has
  // no type, as in "lat(lat) ;", the next word is ";" and declared_name is used instead.
  std::string n = first_word(line_, line_.find(type) + type.size());
  n = n.substr(0, n.find('('));
  return n.empty() || n == ";" ? declared_name(line_) : n;
}

// Picks the one note that fits best. The tests run from the most specific to the most general,
// since a group line, a section heading and an attribute all contain a colon; moving one changes
// which message such a line gets.
void Checker::skipped_root_line(bool after_groups) {
  // After a "data:" heading the lines are passed over silently, so a long data section gives one
  // note and not one per line.
  if (is_blank_text(line_) || in_data_) return;
  const std::string word = first_word(line_);
  const size_t colon = line_.find(':');
  // Set before the notes below, because the heading's own message mentions the lines after it.
  in_data_ = word == "data:";
  if (word == "group:" || starts_with(word, "group:"))
    note(lineno_, "group " + quote(first_word(line_, line_.find(':') + 1)) +
                      " is not read: a group line starts at column 0");
  else if (word == "variables:" || word == "data:" || word == "dimensions:")
    note(lineno_, "not read: the root group has no " + quote(word) + " section in the dialect" +
                      (in_data_ ? " (nor are the lines after it)" : ""));
  else if (colon != npos && trimmed(line_.substr(0, colon)).empty()) {
    // Reserved attributes are passed over without a note, as global_attribute does.
    if (!is_reserved_global(attribute_name(line_)))
      note(lineno_, std::string("global attribute ") + quote(meant_name(line_)) +
                        (after_groups || with_dims_
                             ? " is not written: it stands after the first group block"
                             : " is not written: create writes global attributes only with "
                               "--dim"));
  } else if (colon != npos && line_.find('(') > colon)
    note(lineno_, "attribute " + quote(meant_name(line_)) + " of the root group variable " +
                      quote(first_word(line_.substr(0, colon))) +
                      " is not read: root group variables are not part of the dialect");
  else if (line_.find('(') != npos || find_type(word))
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
void Checker::read_root_zone(bool after_groups) {
  while (next()) {
    if (is_comment(line_)) continue;
    // Here a brace at column 0 does end the template, even inside a data section, unlike in the
    // zone that --dim reads before its first group.
    if (!line_.empty() && line_[0] == '}') {
      end_line();
      return;
    }
    if (starts_with(line_, "group:")) {
      // A group line at column 0 ends the silence after "data:", so stray lines behind the block
      // are noted again.
      in_data_ = false;
      if (!read_group_block()) return;
      after_groups = true;
      continue;
    }
    skipped_root_line(after_groups);
  }
}

// After the end line nothing is read: name each group that is lost.
void Checker::end_line() {
  // Saved first, because next moves lineno_ on while the messages must name the end line.
  const size_t end = lineno_;
  // Stray text gets one note at most, and none once a group has been noted, but each lost group is
  // named.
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

}  // namespace check

// Builds a fresh Checker for each text, so notes, dimensions and line counts do not carry over
// between calls.
TemplateReport check_template_text(std::istream &text, bool with_dims,
                                   const std::vector<CallerDim> &dims) {
  return check::Checker(text, with_dims, dims).run();
}

}  // namespace bwcli
