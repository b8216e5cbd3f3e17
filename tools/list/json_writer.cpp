/*
 * Builds the listing of a File as one JSON document and returns its text. write_json fills in the
 * file's own entries and hands the root to group, which calls itself for subgroups and passes
 * attributes, types and storage to the other methods. value and element call each other to unfold
 * nested user types. Objects are ordered_json, so keys come out in the order they are set here,
 * which is the order read from the file.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "listing.h"

namespace bwcli {
namespace listing {
namespace {

using Json = nlohmann::ordered_json;

const char *const kFormats[] = {
    "", "classic", "64-bit offset", "netCDF-4", "netCDF-4 classic model", "cdf5"};

struct JsonWriter {
  const File &f;

  Json number(const Values &v, size_t i) const;
  Json element(const Values &v, size_t i) const;
  Json value(const Values &v) const;
  Json attributes(const std::vector<Attribute> &atts) const;
  Json type(const Type &t) const;
  Json storage(const Storage &s) const;
  Json group(const Group &g) const;
};

// Only numbers arrive here: value takes char data and element takes strings first. What the switch
// lets through is a float or a double, held in reals.
Json JsonWriter::number(const Values &v, size_t i) const {
  switch (v.type) {
    case NC_BYTE:
    case NC_SHORT:
    case NC_INT:
    case NC_INT64:
      return v.ints[i];
    case NC_UBYTE:
    case NC_USHORT:
    case NC_UINT:
    case NC_UINT64:
      return v.uints[i];
    default:
      break;
  }
  double d = v.reals[i];
  // JSON has no literal for NaN or the infinities, so they become strings.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  // A float as the shortest decimal that reads back to it, not as the
  // double it widens to (0.1, not 0.10000000149011612).
  if (v.type == NC_FLOAT) return std::strtod(real_text(d, true, false).c_str(), nullptr);
  return d;
}

Json JsonWriter::element(const Values &v, size_t i) const {
  // A null string becomes null, which keeps it apart from an empty one.
  if (v.type == NC_STRING) return v.null[i] ? Json(nullptr) : Json(v.strings[i]);
  if (v.type <= NC_MAX_ATOMIC_TYPE) return number(v, i);
  const Type *t = f.user_type(v.type);
  if (!t) return nullptr;
  switch (t->cls) {
    case NC_ENUM:
      for (const Member &m : t->members)
        if (m.value == v.ints[i]) return m.name;
      return v.ints[i];
    case NC_OPAQUE: {
      std::string hex = "0X";
      char two[4];
      for (unsigned char c : v.opaque[i]) {
        std::snprintf(two, sizeof two, "%02X", c);
        hex += two;
      }
      return hex;
    }
    case NC_VLEN: {
      // value returns a single number bare, so a sequence holding just 7 is wrapped again as [7];
      // 7 and 8 already come as an array.
      Json a = value(v.items[i]);
      return a.is_array() ? a : Json::array({a});
    }
    case NC_COMPOUND: {
      Json o = Json::object();
      size_t nf = t->fields.size();
      // items holds nf entries per record, so record i starts at i * nf.
      for (size_t k = 0; k < nf; k++) o[t->fields[k].name] = value(v.items[i * nf + k]);
      return o;
    }
    default:
      return nullptr;
  }
}

// One value as itself, several (or none) as an array; char data as text.
Json JsonWriter::value(const Values &v) const {
  if (v.type == NC_CHAR) {
    // Trailing NULs are dropped as in CdlWriter::text, so both listings show the same text.
    size_t len = v.text.size();
    while (len > 0 && v.text[len - 1] == '\0') len--;
    return v.text.substr(0, len);
  }
  if (v.count == 1) return element(v, 0);
  Json a = Json::array();
  for (size_t i = 0; i < v.count; i++) a.push_back(element(v, i));
  return a;
}

Json JsonWriter::attributes(const std::vector<Attribute> &atts) const {
  Json o = Json::object();
  for (const Attribute &a : atts)
    o[a.name] = {{"type", type_name(f, a.values.type)}, {"value", value(a.values)}};
  return o;
}

Json JsonWriter::type(const Type &t) const {
  Json o = Json::object();
  static const std::map<int, const char *> kClass = {
      {NC_ENUM, "enum"}, {NC_OPAQUE, "opaque"}, {NC_VLEN, "vlen"}, {NC_COMPOUND, "compound"}};
  auto c = kClass.find(t.cls);
  o["class"] = c == kClass.end() ? "unknown" : c->second;
  o["size"] = t.size;
  if (t.cls == NC_ENUM || t.cls == NC_VLEN) o["base"] = type_name(f, t.base);
  if (t.cls == NC_ENUM) {
    Json m = Json::object();
    for (const Member &mem : t.members) m[mem.name] = mem.value;
    o["members"] = m;
  }
  if (t.cls == NC_COMPOUND) {
    Json fields = Json::object();
    for (const Field &fd : t.fields)
      fields[fd.name] = {
          {"type", type_name(f, fd.type)}, {"offset", fd.offset}, {"shape", fd.dims}};
    o["fields"] = fields;
  }
  return o;
}

Json JsonWriter::storage(const Storage &s) const {
  Json o = Json::object();
  o["layout"] = layout_name(s.layout);
  if (s.layout == NC_CHUNKED) o["chunk_sizes"] = s.chunks;
  // null means no deflate, which differs from deflate at level 0.
  o["deflate_level"] = s.deflate_level >= 0 ? Json(s.deflate_level) : Json(nullptr);
  o["shuffle"] = s.shuffle;
  o["fletcher32"] = s.fletcher32;
  Json filters = Json::array();
  // read_storage puts the id in front of the parameters, so fl[0] exists even for a filter without
  // parameters.
  for (const std::vector<unsigned> &fl : s.filters)
    filters.push_back(
        {{"id", fl[0]}, {"parameters", std::vector<unsigned>(fl.begin() + 1, fl.end())}});
  o["filters"] = filters;
  if (s.endianness == NC_ENDIAN_LITTLE || s.endianness == NC_ENDIAN_BIG)
    o["endianness"] = s.endianness == NC_ENDIAN_BIG ? "big" : "little";
  o["no_fill"] = s.no_fill;
  return o;
}

Json JsonWriter::group(const Group &g) const {
  Json o = Json::object();
  o["name"] = g.name;
  o["path"] = g.path;
  Json types = Json::object();
  for (const Type &t : g.types) types[t.name] = type(t);
  o["types"] = types;
  Json dims = Json::object();
  for (const Dimension &d : g.dims)
    dims[d.name] = {{"length", d.length}, {"unlimited", d.unlimited}};
  o["dimensions"] = dims;
  Json vars = Json::object();
  for (const Variable &v : g.vars) {
    Json jv = Json::object();
    jv["type"] = type_name(f, v.type);
    jv["shape"] = v.dim_names;
    std::vector<size_t> lengths;
    // lengths runs parallel to shape. at() throws for an unknown id, so the reader must have
    // entered the dimensions of the enclosing groups in f.dims too, even when only a subgroup is
    // listed.
    for (int id : v.dimids) lengths.push_back(f.dims.at(id).length);
    jv["lengths"] = lengths;
    jv["attributes"] = attributes(v.atts);
    if (v.storage.known) jv["storage"] = storage(v.storage);
    vars[v.name] = jv;
  }
  o["variables"] = vars;
  o["attributes"] = attributes(g.atts);
  Json groups = Json::object();
  for (const Group &sub : g.groups) groups[sub.name] = group(sub);
  o["groups"] = groups;
  return o;
}

}  // namespace

// facts governs only the format_attributes entry. Whether variables show their storage depends on
// what read_file was asked to read, through Storage::known.
std::string write_json(const File &f, bool facts) {
  JsonWriter w{f};
  Json doc = Json::object();
  doc["file"] = f.name;
  int k = f.facts.format;
  doc["format"] = k >= 1 && k <= 5 ? kFormats[k] : "unknown";
  if (facts) {
    Json ff = Json::object();
    if (f.facts.has_properties) ff["_NCProperties"] = f.facts.properties;
    if (f.facts.has_superblock) ff["_SuperblockVersion"] = f.facts.superblock;
    if (f.facts.has_isnetcdf4) ff["_IsNetcdf4"] = f.facts.isnetcdf4;
    doc["format_attributes"] = ff;
  }
  doc["group"] = w.group(f.root);
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw on them. Valid non-ASCII text is written as it is.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace listing
}  // namespace bwcli
