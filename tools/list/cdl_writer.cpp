/*
 * Prints the structure held in a File as CDL text. The methods of CdlWriter append to one string,
 * out, so the order of the calls is the order of the text. group walks the tree and calls itself
 * for subgroups, while values and value call each other to print nested user types. Names go
 * through cdl_name and texts through append_escaped on their way out. The File is read and not
 * changed.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "listing.h"

namespace bwcli {
namespace listing {

namespace {

// True when cdl_name can return the name as it is. Bytes from 0x80 up count as plain, so UTF-8
// names pass whole; a leading digit makes the answer false.
bool plain_name(const std::string &name) {
  if (name.empty()) return true;
  if (name[0] >= '0' && name[0] <= '9') return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-' || c == '+' || c == '@' || c == '/' || u >= 0x80;
    if (!ok) return false;
  }
  return true;
}

// Works from a length, so NUL bytes inside the text survive and come out as \000. With continued
// set, each newline also closes the string and opens another on the next line, which makes the
// text a list of strings.
void append_escaped(std::string &out, const char *p, size_t n, bool continued) {
  for (size_t i = 0; i < n; i++) {
    char c = p[i];
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        // Classic files break the text after each newline, as ncdump does.
        if (continued) out += "\",\n\t\t\t\"";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        // Tests u, not c: where char is signed, a byte such as 0xC3 is negative and would pass as
        // below 0x20. Three octal digits keep a digit that follows out of the escape: byte 1
        // before "2" gives \0012.
        if (u < 0x20 || u == 0x7f) {
          char oct[8];
          std::snprintf(oct, sizeof oct, "\\%03o", u);
          out += oct;
        } else {
          out += c;
        }
    }
  }
}

}  // namespace

std::string cdl_name(const std::string &name) {
  if (plain_name(name)) return name;
  static const char kSpecial[] = " !\"#$&'()*,:;<=>?[]\\^`{|}~";
  std::string out;
  out.reserve(name.size() + 4);
  if (!name.empty() && name[0] >= '0' && name[0] <= '9') out += '\\';
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    // Control characters must be caught before the strchr below, which also finds the NUL that
    // ends kSpecial. A tab comes out as \%09.
    if (u < 0x20 || u == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\%%%.2x", u);
      out += hex;
    } else {
      if (std::strchr(kSpecial, c)) out += '\\';
      out += c;
    }
  }
  return out;
}

const char *layout_name(int layout) {
  switch (layout) {
    case NC_CHUNKED:
      return "chunked";
    case NC_CONTIGUOUS:
      return "contiguous";
    case NC_COMPACT:
      return "compact";
    default:
      return "virtual";
  }
}

std::string cdl_escape(const std::string &text) {
  std::string out;
  out.reserve(text.size() + 8);
  append_escaped(out, text.data(), text.size(), false);
  return out;
}

namespace {

// Drops the zeros that end the mantissa of a %#g text, keeping its point.
void trim_zeros(char *s) {
  // Walks to the end of the mantissa, then back over its zeros, and moves the exponent up behind
  // what is left: "1.00000e+300" becomes "1.e+300". The text must hold a point, because in
  // "0.000000" nothing else stops the walk back.
  char *cp = s;
  if (*cp == '-') cp++;
  while ((*cp >= '0' && *cp <= '9') || *cp == '.') cp++;
  if (*--cp == '.') return;
  char *ep = cp + 1;
  while (*cp == '0') cp--;
  cp++;
  if (cp == ep) return;
  std::memmove(cp, ep, std::strlen(ep) + 1);
}

}  // namespace

// Starts at 7 digits for a float or 15 for a double and adds one until the text reads back to v.
// 0.1 is done at 15; 0.1 + 0.2 reads as 0.3 at 15 and 16 and needs 17. NaN has to leave before the
// loop, since it never compares equal to itself.
std::string real_text(double v, bool single, bool keep_point) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  char buf[64];
  for (int digits = single ? 7 : 15; digits <= (single ? 9 : 17); digits++) {
    std::snprintf(buf, sizeof buf, keep_point ? "%#.*g" : "%.*g", digits, v);
    // A float is compared as a float: widened, 0.1f is 0.10000000149011612, which "0.1" read as a
    // double would not match.
    bool same = single ? std::strtof(buf, nullptr) == static_cast<float>(v)
                       : std::strtod(buf, nullptr) == v;
    if (same) break;
  }
  if (keep_point) trim_zeros(buf);
  return buf;
}

namespace {

// f is a reference, so the File must outlive the writer. storage asks for the special attributes
// such as _Storage; nc4 keeps a text with newlines in one string.
struct CdlWriter {
  const File &f;
  bool storage;
  bool nc4;
  std::string out;

  void indent(int n) { out.append(static_cast<size_t>(n), ' '); }
  void atomic(const Values &v, size_t i, bool suffix);
  void value(const Values &v, size_t i, bool in_type);
  void values(const Values &v, bool in_type);
  void text(const std::string &raw, bool continued);
  void attribute(int ind, const std::string &var, const Attribute &a);
  void special(int ind, const std::string &var, const char *name, const std::string &val) {
    indent(ind);
    out += "\t\t" + var + ":" + name + " = " + val + " ;\n";
  }
  void storage_atts(int ind, const Variable &v);
  void type(int ind, const Type &t);
  void group(const Group &g, int ind, bool root);
};

// Drops the NULs that pad the end of a text; those inside it stay and are escaped.
void CdlWriter::text(const std::string &raw, bool continued) {
  size_t len = raw.size();
  while (len > 0 && raw[len - 1] == '\0') len--;
  out += '"';
  append_escaped(out, raw.data(), len, continued);
  out += '"';
}

// The suffix tells the type where nothing else does: 5 is 5s as a short and 5UB as a ubyte. Signed
// types read ints, unsigned ones uints and floating ones reals, as Reader::decode fills them.
// NC_CHAR does not get here, because values prints it as text.
void CdlWriter::atomic(const Values &v, size_t i, bool suffix) {
  char buf[32];
  switch (v.type) {
    case NC_BYTE:
      std::snprintf(buf, sizeof buf, suffix ? "%lldb" : "%lld", v.ints[i]);
      break;
    case NC_SHORT:
      std::snprintf(buf, sizeof buf, suffix ? "%llds" : "%lld", v.ints[i]);
      break;
    case NC_INT:
      std::snprintf(buf, sizeof buf, "%lld", v.ints[i]);
      break;
    case NC_INT64:
      std::snprintf(buf, sizeof buf, suffix ? "%lldLL" : "%lld", v.ints[i]);
      break;
    case NC_UBYTE:
      std::snprintf(buf, sizeof buf, suffix ? "%lluUB" : "%llu", v.uints[i]);
      break;
    case NC_USHORT:
      std::snprintf(buf, sizeof buf, suffix ? "%lluUS" : "%llu", v.uints[i]);
      break;
    case NC_UINT:
      std::snprintf(buf, sizeof buf, suffix ? "%lluU" : "%llu", v.uints[i]);
      break;
    case NC_UINT64:
      std::snprintf(buf, sizeof buf, suffix ? "%lluULL" : "%llu", v.uints[i]);
      break;
    case NC_FLOAT:
      out += real_text(v.reals[i], true, suffix);
      if (suffix || std::isnan(v.reals[i]) || std::isinf(v.reals[i])) out += 'f';
      return;
    case NC_DOUBLE:
      out += real_text(v.reals[i], false, suffix);
      return;
    case NC_STRING:
      if (v.null[i])
        out += "NIL";
      else
        text(v.strings[i], false);
      return;
    default:
      return;
  }
  out += buf;
}

// Inside a user type the declaration already gives the types, so in_type turns the suffixes off. A
// type id that user_type does not know prints nothing.
void CdlWriter::value(const Values &v, size_t i, bool in_type) {
  if (v.type <= NC_MAX_ATOMIC_TYPE) {
    atomic(v, i, !in_type);
    return;
  }
  const Type *t = f.user_type(v.type);
  if (!t) return;
  if (t->cls == NC_ENUM) {
    for (const Member &m : t->members)
      if (m.value == v.ints[i]) {
        out += cdl_name(m.name);
        return;
      }
    out += std::to_string(v.ints[i]);
  } else if (t->cls == NC_OPAQUE) {
    out += "0X";
    char hex[4];
    for (unsigned char c : v.opaque[i]) {
      std::snprintf(hex, sizeof hex, "%02X", c);
      out += hex;
    }
  } else if (t->cls == NC_VLEN) {
    out += '{';
    values(v.items[i], true);
    out += '}';
  } else if (t->cls == NC_COMPOUND) {
    out += '{';
    size_t nf = t->fields.size();
    for (size_t k = 0; k < nf; k++) {
      if (k > 0) out += ", ";
      // items is flat, with nf entries per record: with 3 fields, field k = 2 of the second record
      // (i = 1) is items[5].
      const Values &fv = v.items[i * nf + k];
      bool array = !t->fields[k].dims.empty() && fv.type != NC_CHAR;
      if (array) out += '{';
      values(fv, true);
      if (array) out += '}';
    }
    out += '}';
  }
}

void CdlWriter::values(const Values &v, bool in_type) {
  if (v.type == NC_CHAR) {
    text(v.text, !in_type && !nc4);
    return;
  }
  for (size_t i = 0; i < v.count; i++) {
    if (i > 0) out += ", ";
    value(v, i, in_type);
  }
}

void CdlWriter::attribute(int ind, const std::string &var, const Attribute &a) {
  indent(ind);
  out += "\t\t";
  const Values &v = a.values;
  // Numbers show their type by suffix and char data by its quotes, but strings and user types must
  // be named in front of the attribute.
  if (v.count > 0 && (v.type == NC_STRING || v.type > NC_MAX_ATOMIC_TYPE))
    out += cdl_name(type_name(f, v.type)) + " ";
  out += var + ":" + cdl_name(a.name) + " = ";
  if (v.count == 0)
    out += "\"\"";  // ncdump shows every empty attribute as an empty text
  else
    values(v, false);
  out += " ;\n";
}

void CdlWriter::storage_atts(int ind, const Variable &v) {
  const Storage &s = v.storage;
  if (!s.known) return;
  const std::string var = cdl_name(v.name);
  special(ind, var, "_Storage", std::string("\"") + layout_name(s.layout) + "\"");
  if (s.layout == NC_CHUNKED && !s.chunks.empty()) {
    std::string c;
    for (size_t k = 0; k < s.chunks.size(); k++) c += (k ? ", " : "") + std::to_string(s.chunks[k]);
    special(ind, var, "_ChunkSizes", c);
  }
  if (s.fletcher32) special(ind, var, "_Fletcher32", "\"true\"");
  if (s.shuffle) special(ind, var, "_Shuffle", "\"true\"");
  if (s.deflate_level >= 0) special(ind, var, "_DeflateLevel", std::to_string(s.deflate_level));
  if (!s.filters.empty()) {
    // The id comes first in each filter: {5, 1} and {7} give "5,1|7".
    std::string c = "\"";
    for (size_t k = 0; k < s.filters.size(); k++) {
      if (k) c += '|';
      for (size_t p = 0; p < s.filters[k].size(); p++)
        c += (p ? "," : "") + std::to_string(s.filters[k][p]);
    }
    special(ind, var, "_Filter", c + "\"");
  }
  if (s.endianness == NC_ENDIAN_LITTLE || s.endianness == NC_ENDIAN_BIG)
    special(ind, var, "_Endianness", s.endianness == NC_ENDIAN_BIG ? "\"big\"" : "\"little\"");
  if (s.no_fill) special(ind, var, "_NoFill", "\"true\"");
}

void CdlWriter::type(int ind, const Type &t) {
  indent(ind + 2);
  const std::string name = cdl_name(t.name);
  switch (t.cls) {
    case NC_ENUM: {
      out += type_name(f, t.base) + " enum " + name + " {";
      for (size_t k = 0; k < t.members.size(); k++) {
        out += (k ? ", " : "") + cdl_name(t.members[k].name) + " = ";
        // Member values are held as long long, so the upper half of uint64 is negative there; the
        // cast turns -1 back into 18446744073709551615.
        bool unsig =
            t.base == NC_UBYTE || t.base == NC_USHORT || t.base == NC_UINT || t.base == NC_UINT64;
        out += unsig ? std::to_string(static_cast<unsigned long long>(t.members[k].value))
                     : std::to_string(t.members[k].value);
      }
      out += "} ;\n";
      break;
    }
    case NC_OPAQUE:
      out += "opaque(" + std::to_string(t.size) + ") " + name + " ;\n";
      break;
    case NC_VLEN:
      out += cdl_name(type_name(f, t.base)) + "(*) " + name + " ;\n";
      break;
    case NC_COMPOUND:
      out += "compound " + name + " {\n";
      for (const Field &fd : t.fields) {
        indent(ind + 4);
        out += cdl_name(type_name(f, fd.type)) + " " + cdl_name(fd.name);
        for (size_t k = 0; k < fd.dims.size(); k++)
          out += (k ? ", " : "(") + std::to_string(fd.dims[k]);
        if (!fd.dims.empty()) out += ")";
        out += " ;\n";
      }
      indent(ind + 2);
      out += "}; // " + name + "\n";
      break;
    default:
      break;
  }
}

// Types and dimensions come before the variables that use them, and subgroups last, since they may
// use names declared here. root chooses the heading and lets the file facts be written.
void CdlWriter::group(const Group &g, int ind, bool root) {
  if (!g.types.empty()) {
    indent(ind);
    out += "types:\n";
    for (const Type &t : g.types) type(ind, t);
  }
  if (!g.dims.empty()) {
    indent(ind);
    out += "dimensions:\n";
    for (const Dimension &d : g.dims) {
      indent(ind);
      out += "\t" + cdl_name(d.name) + " = ";
      if (d.unlimited)
        out += "UNLIMITED ; // (" + std::to_string(d.length) + " currently)\n";
      else
        out += std::to_string(d.length) + " ;\n";
    }
  }
  if (!g.vars.empty()) {
    indent(ind);
    out += "variables:\n";
    for (const Variable &v : g.vars) {
      indent(ind);
      out += "\t" + cdl_name(type_name(f, v.type)) + " " + cdl_name(v.name);
      for (size_t k = 0; k < v.dim_names.size(); k++) {
        out += k ? ", " : "(";
        // A full path keeps its slashes; only the names in it are escaped.
        const std::string &dn = v.dim_names[k];
        // shown_dim gives a full path with a leading slash. Escaping part by part lets cdl_name
        // see a leading digit: "/2m/x" becomes "/\2m/x", while on the whole path it would find a
        // slash in first place.
        if (dn[0] == '/') {
          size_t at = 0;
          while (at < dn.size()) {
            size_t next = dn.find('/', at + 1);
            out +=
                "/" + cdl_name(dn.substr(at + 1, next == std::string::npos ? next : next - at - 1));
            at = next == std::string::npos ? dn.size() : next;
          }
        } else {
          out += cdl_name(dn);
        }
      }
      if (!v.dim_names.empty()) out += ")";
      out += " ;\n";
      const std::string var = cdl_name(v.name);
      for (const Attribute &a : v.atts) attribute(ind, var, a);
      if (storage) storage_atts(ind, v);
    }
  }
  const bool facts = storage && root;
  // With storage on, the heading appears even for a group without attributes; otherwise only when
  // some follow.
  if (!g.atts.empty() || facts || (storage && !root)) {
    out += "\n";
    indent(ind);
    out += root ? "// global attributes:\n" : "// group attributes:\n";
  }
  for (const Attribute &a : g.atts) attribute(ind, "", a);
  if (facts) {
    const FileFacts &ff = f.facts;
    if (ff.has_properties)
      special(ind, "", "_NCProperties", "\"" + cdl_escape(ff.properties) + "\"");
    if (ff.has_superblock) special(ind, "", "_SuperblockVersion", std::to_string(ff.superblock));
    if (ff.has_isnetcdf4) special(ind, "", "_IsNetcdf4", std::to_string(ff.isnetcdf4));
    static const char *const kFormats[] = {
        "", "classic", "64-bit offset", "netCDF-4", "netCDF-4 classic model", "cdf5"};
    int k = ff.format;
    const char *name = k == NC_FORMAT_CDF5 ? "cdf5" : (k >= 1 && k <= 4 ? kFormats[k] : "unknown");
    special(ind, "", "_Format", std::string("\"") + name + "\"");
  }
  for (const Group &sub : g.groups) {
    out += "\n";
    indent(ind);
    out += "group: " + cdl_name(sub.name) + " {\n";
    group(sub, ind + 2, false);
    indent(ind + 2);
    out += "} // group " + cdl_name(sub.name) + "\n";
  }
}

}  // namespace

std::string cdl_attribute(const File &f, const std::string &var, const Attribute &a) {
  // nc4 is true whatever the file's format, so a newline in the text does not split the line.
  CdlWriter w{f, false, true, {}};
  w.attribute(0, cdl_name(var), a);
  // Cuts the two leading tabs and the final newline, three characters in all.
  return w.out.substr(2, w.out.size() - 3);
}

std::string write_cdl(const File &f, bool storage) {
  CdlWriter w{f, storage, f.facts.format == NC_FORMAT_NETCDF4, {}};
  if (f.root.path == "/") {
    w.out = "netcdf " + cdl_name(f.name) + " {\n";
    w.group(f.root, 0, true);
    w.out += "}\n";
  } else {
    w.out = "group: " + cdl_name(f.root.name) + " {\n";
    // Indent 2 and root false are what a direct subgroup of the root gets, so no file facts are
    // written here.
    w.group(f.root, 2, false);
    w.out += "  } // group " + cdl_name(f.root.name) + "\n";
  }
  return w.out;
}

}  // namespace listing
}  // namespace bwcli
