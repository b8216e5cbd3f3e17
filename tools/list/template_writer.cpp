// The template writer follows the reader's rules of docs/templates.md: root
// dimensions, one level of groups with their variables, and per variable
// only long_name, units, flag_values, flag_meanings, the valid range with
// its fill value, and chunk sizes. Everything else is kept in the template
// as a comment line and reported.
#include <cmath>
#include <set>

#include "listing.h"

namespace bwcli {
namespace listing {
namespace {

// Builds the template text as a list of lines and, beside it, a list of notes about what did not
// carry over. write_template emits the header and root dimensions first, then hands each root
// group to group(), which passes its variables to variable(). Both depend on state left by earlier
// calls: root_dims decides which variables can be declared, and units_carried whether a units line
// must be cancelled. Notes take their number from the current size of lines, so a note has to
// follow the line it describes at once.
struct TemplateWriter {
  const File &f;
  // The caller's list, which must not be null; notes are appended and earlier entries stay.
  std::vector<std::string> *notes;
  std::vector<std::string> lines;
  // Holds only names that passed plain(), and must be filled before the first group is written.
  std::set<std::string> root_dims;
  bool units_carried = false;  // a units line is in force in this group block

  void line(const std::string &s) { lines.push_back(s); }
  // A line the dialect cannot express: kept as a comment, reported by line.
  void lost(const std::string &what, const std::string &cdl) {
    lines.push_back("  // " + cdl);
    notes->push_back("template line " + std::to_string(lines.size()) + ": " + what);
  }
  void note(const std::string &what) {
    notes->push_back("template line " + std::to_string(lines.size()) + ": " + what);
  }
  std::string cdl_att(const std::string &var, const Attribute &a) const;
  void variable(const Variable &v);
  void group(const Group &g);
};

// A name the line rules read back as itself.
bool plain(const std::string &name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == ' ' || c == '\t' || c == '(' || c == ')' || c == ',' || c == ':' || c == '"' ||
        c == ';' || c == '=' || c == '/' || c == '\n' || c == '\r' || c == '{' || c == '}')
      return false;
  return true;
}

// A text the dialect stores unchanged: one line, no double quote.
bool plain_text(const std::string &t) {
  // The NUL needs its own search: find_first_of takes a C string and would stop at the terminator.
  return t.find_first_of("\"\n\r") == std::string::npos && t.find('\0') == std::string::npos;
}

// Callers pass an empty var for attributes of a group or of the file itself.
std::string TemplateWriter::cdl_att(const std::string &var, const Attribute &a) const {
  return cdl_attribute(f, var, a);
}

// A variable t of type float over time and lat gives "float t(time, lat) ;"; without dimensions
// the parentheses go as well.
std::string declaration(const File &f, const Variable &v) {
  std::string decl = type_name(f, v.type) + " " + v.name;
  for (size_t k = 0; k < v.dim_names.size(); k++) decl += (k ? ", " : "(") + v.dim_names[k];
  return decl + (v.dim_names.empty() ? " ;" : ") ;");
}

// Accepts only a single value of exactly the variable's type. A null attribute or a char value
// gives false, and *out is then left as it was.
bool one_number(const Attribute *a, nc_type type, double *out) {
  if (!a || a->values.type != type || a->values.count != 1) return false;
  const Values &v = a->values;
  if (!v.reals.empty())
    *out = v.reals[0];
  else if (!v.ints.empty())
    *out = static_cast<double>(v.ints[0]);
  else if (!v.uints.empty())
    *out = static_cast<double>(v.uints[0]);
  else
    return false;
  return true;
}

// The integer branch serves the types in kRange, whose values a double holds exactly and whose
// longest text, "-2147483648", fits the buffer easily.
std::string number_text(double v, nc_type type) {
  if (type == NC_FLOAT) return real_text(v, true, false);
  if (type == NC_DOUBLE) return real_text(v, false, false);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// The checks up to the declaration each drop the whole variable: one comment line stands for it,
// its attributes are not listed, and units_carried stays as it was.
void TemplateWriter::variable(const Variable &v) {
  static const std::set<int> kTypes = {NC_CHAR,  NC_BYTE,   NC_SHORT, NC_INT,   NC_FLOAT, NC_DOUBLE,
                                       NC_UBYTE, NC_USHORT, NC_UINT,  NC_INT64, NC_UINT64};
  const std::string decl = declaration(f, v);
  if (!plain(v.name)) return lost(v.name + ": a name the template lines cannot hold", decl);
  if (!kTypes.count(v.type))
    return lost(v.name + ": type " + type_name(f, v.type) + " has no template word", decl);
  if (v.dim_names.empty()) return lost(v.name + ": a scalar variable cannot be declared", decl);
  // A dimension given by its full path cannot match, because root_dims holds no name with a slash.
  for (const std::string &d : v.dim_names)
    if (!root_dims.count(d))
      return lost(v.name + ": dimension " + d + " is not a root dimension of the template", decl);
  line("\t" + decl);

  // Points into v.atts, which outlives this map.
  std::map<std::string, const Attribute *> by;
  for (const Attribute &a : v.atts) by[a.name] = &a;
  auto get = [&](const char *n) -> const Attribute * {
    auto it = by.find(n);
    return it == by.end() ? nullptr : it->second;
  };
  // create writes these in this order, long_name always.
  static const char *const kOrder[] = {"_FillValue", "long_name", "flag_values", "flag_meanings",
                                       "valid_min",  "valid_max", "units"};
  // Names whose values went into the template as live lines. Whatever is missing here is reported
  // as lost further down.
  std::set<std::string> kept;
  const Attribute *ln = get("long_name");
  if (ln && ln->values.type == NC_CHAR && plain_text(ln->values.text)) {
    line("\t\t" + v.name + ":long_name = \"" + ln->values.text + "\" ;");
    kept.insert("long_name");
  } else {
    // A long_name that exists but cannot be written also lands here; it gets no note now because
    // the loop over v.atts reports it.
    line("\t\t" + v.name + ":long_name = \"\" ;");
    if (!ln) note(v.name + ": gets an empty long_name (create writes one for every variable)");
  }
  // If one variable has units "K" and the next has none, the next gets units = "" and the flag
  // clears, so a third without units needs no line. The flag is therefore tested before it is
  // updated.
  for (const char *n : {"flag_values", "flag_meanings", "units"}) {
    const Attribute *a = get(n);
    bool ok =
        a && a->values.type == NC_CHAR && plain_text(a->values.text) && !a->values.text.empty();
    bool units = std::string(n) == "units";
    // An empty units line ends what an earlier variable's units carried over.
    if (ok || (units && units_carried))
      line("\t\t" + v.name + ":" + n + " = \"" + (ok ? a->values.text : "") + "\" ;");
    if (units) units_carried = ok;
    if (ok) kept.insert(n);
  }
  double lo = 0, hi = 0, fill = 0;
  static const std::set<int> kRange = {NC_BYTE, NC_SHORT, NC_INT, NC_FLOAT, NC_DOUBLE, NC_UBYTE};
  // Both limits must be single values of the variable's type with the upper one larger; a NaN
  // limit fails the comparison.
  bool range = one_number(get("valid_min"), v.type, &lo) &&
               one_number(get("valid_max"), v.type, &hi) && hi > lo && kRange.count(v.type);
  bool has_fill = one_number(get("_FillValue"), v.type, &fill) && !std::isnan(fill);
  // The limits and the fill value stand or fall together. A short with limits 0 and 100 passes
  // without a fill value, or with fill -1; limits -5 and 100 without a fill value are all reported
  // as lost. A NaN fill counts as none here and is itself reported.
  if (range && (has_fill ? fill != lo : lo == 0)) {
    line("\t\t" + v.name + ":valid_min = " + number_text(lo, v.type) + " ;");
    line("\t\t" + v.name + ":valid_max = " + number_text(hi, v.type) + " ;");
    kept.insert("valid_min");
    kept.insert("valid_max");
    if (has_fill) {
      line("\t\t" + v.name + ":_FillValue = " + number_text(fill, v.type) + " ;");
      kept.insert("_FillValue");
    }
  }
  // Unknown storage keeps the default contiguous layout, so it yields no chunk line.
  if (v.storage.layout == NC_CHUNKED && !v.storage.chunks.empty()) {
    std::string c;
    for (size_t k = 0; k < v.storage.chunks.size(); k++)
      c += (k ? ", " : "") + std::to_string(v.storage.chunks[k]);
    line("\t\t" + v.name + ":_ChunkSizes = " + c + " ;");
  }
  // Kept names in the file's order, to be compared with the same names in kOrder's order: units
  // before long_name in the file triggers the note.
  std::vector<std::string> order;
  for (const Attribute &a : v.atts) {
    if (kept.count(a.name)) {
      order.push_back(a.name);
      continue;
    }
    lost(v.name + ":" + a.name + ": not an attribute the template can give", cdl_att(v.name, a));
  }
  std::vector<std::string> want;
  for (const char *n : kOrder)
    if (kept.count(n)) want.push_back(n);
  if (order != want) note(v.name + ": its attributes come in create's order");
  // With storage unknown, the defaults make every test below false. Little-endian storage is not
  // reported.
  const Storage &s = v.storage;
  if (s.deflate_level >= 0)
    lost(v.name + ": deflate level " + std::to_string(s.deflate_level) + " is not read by create",
         v.name + ":_DeflateLevel = " + std::to_string(s.deflate_level) + " ;");
  if (s.shuffle)
    lost(v.name + ": shuffle is not read by create", v.name + ":_Shuffle = \"true\" ;");
  if (s.fletcher32)
    lost(v.name + ": Fletcher-32 is not read by create", v.name + ":_Fletcher32 = \"true\" ;");
  if (s.no_fill)
    lost(v.name + ": no-fill mode is not read by create", v.name + ":_NoFill = \"true\" ;");
  if (s.endianness == NC_ENDIAN_BIG)
    lost(v.name + ": big-endian storage is not read by create",
         v.name + ":_Endianness = \"big\" ;");
  if (!s.filters.empty())
    lost(v.name + ": its filters are not read by create", v.name + ":_Filter");
}

void TemplateWriter::group(const Group &g) {
  // Needs at least one line already present, which write_template's header guarantees. The test
  // avoids a second blank line after the one that ends the dimensions.
  if (!lines.back().empty()) line("");
  units_carried = false;
  // The group's contents are dropped with it and get no notes of their own.
  if (!plain(g.name)) {
    lost("group " + g.name + ": a name the template lines cannot hold", "group: " + g.name);
    return;
  }
  line("group: " + g.name + " {");
  for (const Type &t : g.types)
    lost("type " + t.name + ": the template has no types", "type " + t.name);
  for (const Dimension &d : g.dims) {
    std::string text =
        d.name + " = " + (d.unlimited ? "UNLIMITED" : std::to_string(d.length)) + " ;";
    lost("dimension " + d.name + " of group " + g.path + ": group dimensions are not read", text);
  }
  line("  variables:");
  for (const Variable &v : g.vars) variable(v);
  for (const Attribute &a : g.atts)
    lost("attribute " + a.name + " of group " + g.path + ": group attributes are not read",
         cdl_att("", a));
  // Only the subgroup's name is recorded; nothing inside it is visited.
  for (const Group &sub : g.groups)
    lost("group " + sub.path + ": groups do not nest in a template", "group: " + sub.name);
  line("} // group " + g.name);
}

}  // namespace

std::string write_template(const File &f, std::vector<std::string> *notes) {
  TemplateWriter w{f, notes, {}, {}};
  w.line("netcdf " + f.name + " {");
  const Group &root = f.root;
  w.line("dimensions:");
  for (const Dimension &d : root.dims) {
    std::string text =
        d.name + " = " + (d.unlimited ? "UNLIMITED" : std::to_string(d.length)) + " ;";
    // Left out of root_dims, so variables that use this dimension are lost in turn.
    if (!plain(d.name)) {
      w.lost("dimension " + d.name + ": a name the template lines cannot hold", text);
      continue;
    }
    w.line("\t" + text);
    w.root_dims.insert(d.name);
    if (d.unlimited && d.length > 0)
      w.note("dimension " + d.name + ": the file made has no records yet (" +
             std::to_string(d.length) + " here)");
  }
  w.line("");
  for (const Type &t : root.types)
    w.lost("type " + t.name + ": the template has no types", "type " + t.name);
  // One line per root variable; its attributes are not listed separately.
  for (const Variable &v : root.vars)
    w.lost("variable " + v.name + " of the root group: root variables are not read",
           declaration(f, v));
  for (const Attribute &a : root.atts)
    w.lost("global attribute " + a.name + ": create writes global attributes only with --dim",
           w.cdl_att("", a));
  for (const Group &g : root.groups) w.group(g);
  w.line("}");
  std::string out;
  // Each entry ends in one newline, which is what makes its position in lines the line number
  // given in the notes.
  for (const std::string &l : w.lines) out += l + "\n";
  return out;
}

}  // namespace listing
}  // namespace bwcli
