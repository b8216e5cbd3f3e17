// The checker in a group block: its header part, the declarations with
// their dimension lists, and the attribute lines of the pending variable.
#include <algorithm>
#include <string>

#include "template_checker.h"

namespace bwcli {
namespace check {

// Returns false when the text ended inside the block.
bool Checker::read_group_block() {
  // The name starts after the 6 characters of "group:". It runs up to a blank, so "group: a{"
  // yields the name "a{", and the note shows both forms.
  const std::string group = first_word(line_, 6);
  const size_t group_line = lineno_;
  if (group.find('{') != npos)
    note(lineno_, "group " + quote(group.substr(0, group.find('{'))) + " is named " + quote(group) +
                      ": a blank must stand before '{'");
  // The order matters: a refused name is not entered in groups_, and the comparison with the
  // dimensions is made only for a valid name seen for the first time.
  if (!valid_name(group))
    stop(lineno_, "netCDF refuses the group name " + quote(group));
  else if (!groups_.insert(group).second)
    stop(lineno_, "group " + quote(group) + " is defined twice");
  else if (std::any_of(dims_.begin(), dims_.end(), [&](const Dim &d) { return d.name == group; }))
    stop(lineno_, "group " + quote(group) + " has the name of a root dimension");
  var_names_.clear();
  if (!read_group_header(group, group_line)) return false;

  // Both live as long as the block, so a type, long_name or units from one group does not reach
  // the next.
  Pending var;
  Texts texts;
  group_ = group;
  nested_.clear();
  while (next()) {
    if (is_empty_line(line_) || is_comment(line_)) continue;
    // The colon is tested before anything else about the line. A declaration or closing line that
    // holds one is therefore handled as an attribute line, and neither defines the pending
    // variable nor ends the block.
    if (line_.find(':') != npos) {
      tab_comment("it holds a colon and is read as an attribute line");
      attribute(var, texts);
      continue;
    }
    // A line without a colon ends the attribute lines of the pending variable. define must see
    // them before the resets below and before declaration overwrites var.
    define(var, texts);
    // Numbers set before a declaration vanish here, while texts are left alone. owner_of words its
    // note by that difference.
    var.fill = var.low = var.high = 0;
    var.fill_line = var.low_line = var.high_line = 0;
    if (is_closing_line(line_)) {
      // A line starting with kClosing ends the whole block even inside nested groups; any other
      // closing line closes the innermost nested one first.
      if (nested_.empty() || starts_with(line_, kClosing)) return true;
      nested_.pop_back();  // the nested group's own closing line
      continue;
    }
    tab_comment("it is read as a declaration");
    declaration(var);
  }
  define(var, texts);
  return false;
}

// The lines up to the first "variables:" line. Returns false when the text
// ended there.
bool Checker::read_group_header(const std::string &group, size_t group_line) {
  for (;;) {
    if (!next()) {
      note(group_line, "group " + quote(group) +
                           " has no 'variables:' line: nothing after "
                           "its group line is read");
      return false;
    }
    // Matches anywhere in the line, comments included, so this test has to come before the one for
    // comments.
    if (line_.find("variables:") != npos) return true;
    // Neither kind of line ends the search: the next 'variables:' line, even that of a later
    // group, serves this group.
    if (starts_with(line_, "group:") || starts_with(line_, kClosing)) {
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
  }
}

// Fills var from one declaration; most checks wait for define, which needs the attribute lines
// that follow. A line that yields no dimension leaves var.dims empty, which makes define skip it.
void Checker::declaration(Pending &var) {
  const std::string keyword = first_word(line_);
  const TypeKeyword *type = find_type(keyword);
  // The type carries over from one declaration to the next, so the earlier one is saved before it
  // can be replaced. After "int a(x)", a line "foo b(x)" makes b an int, and the note names both
  // words.
  const TypeKeyword *previous = var.type;
  if (type) var.type = type;
  const size_t paren = line_.find('(');
  var.name = declared_name(line_);
  // A blank before "(" leaves the name empty: show the word it cut off.
  std::string shown = quote(var.name);
  if (var.name.empty() && paren != npos) {
    const std::string before = trimmed(line_.substr(0, paren));
    const size_t b = before.find_last_of(" \t");
    if (b != npos) shown += " (meant " + quote(before.substr(b + 1)) + ")";
  }
  var.line = lineno_;
  // The flags are reset but the texts are not: that is how check_texts recognises an inherited
  // long_name or units.
  var.own_lname = var.own_units = false;
  var.chunks.clear();
  var.chunk_line = 0;
  var.storage = StorageRequest();
  var.storage_lines.clear();
  var.nested_in = nested_.empty() ? std::string() : nested_.back();

  const std::string t = trimmed(line_);
  const bool closing = !t.empty() && t[0] == '}';
  if (closing)
    note(lineno_, starts_with(t, kClosing)
                      ? "this closing line holds a ')' after its '(', so it is read as a "
                        "declaration"
                      : "a group block closes with '} // group' at the start of the line; this "
                        "line is read as a declaration");
  if (paren == npos && line_.find(',') == npos && line_.find(')') == npos)
    stop(lineno_, closing ? std::string("its dimension list has neither ',' nor ')'")
                          : "not a declaration: the line has no '(' (scalar variables "
                            "cannot be declared), and its dimension list neither ',' nor ')'");

  dimension_names(var, shown, closing);
  const size_t close = line_.find(')');
  if (close != npos && line_.find(',', close) != npos)
    note(lineno_, "a ',' after the ')' is read as part of the dimension list");
  // Returns before the type and name checks, since a variable that is not defined cannot be
  // refused. A supported type still stays in var for the next declaration, and the name is not
  // entered in var_names_.
  if (var.dims.empty()) {
    note(lineno_, "variable " + shown +
                      " is not defined: it has no defined "
                      "dimension (scalar variables cannot be declared)");
    return;
  }
  // One slot for each dimension that was kept, for read_chunk_sizes to fill.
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

// The dimension list, read as ncdfFile::parseDims reads it.
void Checker::dimension_names(Pending &var, const std::string &shown, bool closing) {
  var.dims.clear();
  const bool ends = split_dimension_list(dimension_list(line_), [&](const std::string &name) {
    if (closing) return;
    mentioned_.insert(name);
    size_t i = 0;
    while (i < dims_.size() && dims_[i].name != name) i++;
    if (i < dims_.size()) {
      // Dimensions are kept as indexes into dims_, in the order of the list. A lost name leaves no
      // gap: with time undefined, "float sst(time, lat)" has one dimension, and two chunk sizes
      // are then one too many.
      var.dims.push_back(i);
    } else if (with_dims_ && template_dims_.count(name)) {
      note(lineno_,
           "dimension " + quote(name) + " is not given by --dim: variable " + shown + " loses it");
    } else {
      note(lineno_, "dimension " + quote(name) + " is not defined" +
                        (with_dims_ ? " (neither by the template nor by --dim)" : "") +
                        ": variable " + shown + " loses it");
    }
  });
  if (!ends) stop(lineno_, "the dimension list has neither ',' nor ')'");
}

// Whether the name is one the reader takes.
bool Checker::known_attribute(const std::string &name) const {
  return find_attribute(name) != nullptr;
}

// Lines that are no known attribute are sorted out first, each with a note. A known name then goes
// to the text, number or storage method, which changes texts or var for define to check later.
void Checker::attribute(Pending &var, Texts &texts) {
  const std::string word = first_word(line_);
  if (is_nested_group_line(line_) || trimmed(line_) == "group:") {
    // The name stays on nested_ until a closing line pops it, and declaration copies it into
    // var.nested_in. A bare "group:" has no name and pushes nothing.
    if (is_nested_group_line(line_)) nested_.push_back(first_word(line_, line_.find(':') + 1));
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
  // In "float t(x); // unit: K" the '(' stands before the colon, so a declaration is lost. A '('
  // inside a value, as in t:long_name = "speed (mean)", comes after the colon and does not count.
  const bool lost_declaration = line_.find('(') != npos && line_.find('(') < colon;
  if (lost_declaration)
    note(lineno_, "the declaration of " + quote(declared_name(line_)) +
                      " is lost: the line holds a colon, so it is read as an attribute line");
  if (name.empty()) {
    if (!lost_declaration)
      note(lineno_, "not read: the line holds a colon but no attribute name before ' = '");
    return;
  }
  const DialectAttribute *a = find_attribute(name);
  if (a == nullptr) {
    const std::string meant = meant_name(line_);
    if (known_attribute(meant))
      spacing(name, "attribute");
    else
      note(lineno_, "attribute " + quote(meant) + " is not part of the dialect: dropped" +
                        (meant == "valid_range" ? " (write valid_min and valid_max)" : ""));
    return;
  }
  owner_of(var, *a);
  if (a->form == Form::kText)
    text_attribute(var, texts, a->attr, name);
  else if (a->attr == Attr::kFillValue || a->attr == Attr::kValidMin || a->attr == Attr::kValidMax)
    number_attribute(var, a->attr, name);
  else
    storage_attribute(var, a->attr, name);
}

// Notes where the attribute of this line goes when the text before its colon
// names another owner than the pending variable.
void Checker::owner_of(const Pending &var, const DialectAttribute &a) {
  const std::string name = a.name;
  const std::string owner = first_word(line_.substr(0, line_.find(':')));
  if (var.line == 0) {
    note(lineno_, "attribute " + quote(name) + " stands before any declaration of the group: " +
                      (a.form == Form::kText ? "it goes to the next variable" : "it is lost"));
  } else if (owner.compare(0, 2, "//") == 0) {
    note(lineno_, "attribute " + quote(name) + " in this line goes to variable " + quote(var.name));
  } else if (owner.empty()) {
    note(lineno_, "group attribute " + quote(name) + " is read as an attribute of variable " +
                      quote(var.name));
  } else if (owner != var.name) {
    note(lineno_, "attribute " + quote(name) + " of " + quote(owner) + " goes to variable " +
                      quote(var.name));
  }
}

void Checker::text_attribute(Pending &var, Texts &texts, Attr a, const std::string &name) {
  text_value("attribute " + quote(name));
  Setting &s = a == Attr::kLongName     ? texts.lname
               : a == Attr::kUnits      ? texts.units
               : a == Attr::kFlagValues ? texts.flag_values
                                        : texts.flag_meanings;
  // A value from before the declaration was inherited, not set for this variable, so overwriting
  // it gets no note.
  if (var.line && s.line > var.line) replaces(name, s.line);
  s.value = quoted_text(line_);
  s.line = lineno_;
  if (s.value.empty() && a != Attr::kLongName)
    note(lineno_, "attribute " + quote(name) + " is empty: an empty " + name + " is not written");
  // Set even when the text is empty, because the line has still replaced any earlier value.
  if (a == Attr::kLongName) var.own_lname = true;
  if (a == Attr::kUnits) var.own_units = true;
}

void Checker::number_attribute(Pending &var, Attr a, const std::string &name) {
  double v = 0;
  const size_t value = line_.find('=') + 1;
  if (!read_number(line_, value, &v)) {
    const bool quoted = first_word(line_, value).compare(0, 1, "\"") == 0;
    note(lineno_, "attribute " + quote(name) + ": " +
                      (quoted ? "a number in double quotes reads as 0 (write it without "
                                "quotes)"
                              : "the value is not a number and reads as 0"));
  }
  double &target = a == Attr::kFillValue ? var.fill : a == Attr::kValidMin ? var.low : var.high;
  size_t &line = a == Attr::kFillValue  ? var.fill_line
                 : a == Attr::kValidMin ? var.low_line
                                        : var.high_line;
  if (line) replaces(name, line);
  // A value that failed to read is stored too, together with its line. With valid_min = 1, a line
  // valid_max = "10" leaves 0 as the maximum, and check_range then reports that the range is not
  // written.
  target = v;
  line = lineno_;
}

void Checker::storage_attribute(Pending &var, Attr a, const std::string &name) {
  // The chunk list is stored here and judged in check_chunks, which has the dimensions and the
  // type. chunk_values may differ from the number of slots in var.chunks, and that method compares
  // the two.
  if (a == Attr::kChunkSizes) {
    if (var.chunk_line) replaces(name, var.chunk_line);
    var.chunk_line = lineno_;
    var.chunk_values = read_chunk_sizes(line_, var.chunks);
    return;
  }
  const auto earlier = var.storage_lines.find(a);
  if (earlier != var.storage_lines.end()) replaces(name, earlier->second);
  var.storage_lines[a] = lineno_;
  read_storage(a, line_, var.storage);
  // Picks the field that belongs to this attribute after read_storage has filled it; kBad there
  // marks a value that is not applied. The line number stays recorded either way, so a later
  // repeat is still noted.
  const int value = a == Attr::kStorage        ? var.storage.layout
                    : a == Attr::kDeflateLevel ? var.storage.deflate
                    : a == Attr::kShuffle      ? var.storage.shuffle
                    : a == Attr::kFletcher32   ? var.storage.fletcher32
                    : a == Attr::kEndianness   ? var.storage.endianness
                                               : var.storage.no_fill;
  if (value != kBad) return;
  const char *wanted = a == Attr::kStorage        ? "\"contiguous\" or \"chunked\""
                       : a == Attr::kDeflateLevel ? "a whole number up to 9, without quotes"
                       : a == Attr::kEndianness   ? "\"little\" or \"big\""
                                                  : "\"true\" or \"false\"";
  note(lineno_, "attribute " + quote(name) + ": the value " + quote(setting_word(line_)) +
                    " is not " + wanted + ": not applied");
}

void Checker::replaces(const std::string &name, size_t earlier) {
  note(lineno_,
       "attribute " + quote(name) + " replaces the value of line " + std::to_string(earlier));
}

}  // namespace check
}  // namespace bwcli
