/*
 * Reads the structure of an open netCDF file, or of one group in it, into a File through the
 * netCDF C library. read_file gets the format and the dimensions of the enclosing groups, then
 * read_group descends through the tree. Types and dimensions are also entered in maps by id in the
 * File, which later steps look up, so within a group they are read before the variables. Attribute
 * values come as raw memory and decode copies them into Values, calling itself for nested user
 * types. Library errors go through Reader::check, except where a failure just means that something
 * is absent.
 */
#include "structure.h"

#include <netcdf_filter.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "../cli.h"

namespace bwcli {
namespace listing {
namespace {

struct Reader {
  int ncid;
  const std::string &path;
  File *file;
  bool storage;

  void check(int status, const std::string &what) const {
    if (status != NC_NOERR) fail(1, path + ": " + what + ": " + nc_strerror(status));
  }
  const Type &type(nc_type id);
  Values decode(nc_type type, const unsigned char *mem, size_t n);
  Values read_att(int gid, int varid, const char *name);
  void read_types(int gid, Group *g);
  void read_storage(int gid, int varid, Variable *v);
  std::string shown_dim(int gid, int id, const std::map<std::string, int> &visible);
  Variable read_variable(int gid, int varid, const std::map<std::string, int> &visible);
  void read_group(int gid, const std::string &gpath, std::map<std::string, int> visible, Group *g);
};

// Widens n packed numbers into the list for their kind: reals, ints or uints. memcpy is used
// because mem is a byte buffer, and a compound field in it need not be aligned for T.
template <typename T>
void put_numbers(const unsigned char *mem, size_t n, Values *v) {
  for (size_t i = 0; i < n; i++) {
    T x;
    std::memcpy(&x, mem + i * sizeof(T), sizeof(T));
    if constexpr (std::is_floating_point_v<T>)
      v->reals.push_back(static_cast<double>(x));
    else if constexpr (std::is_signed_v<T>)
      v->ints.push_back(static_cast<long long>(x));
    else
      v->uints.push_back(static_cast<unsigned long long>(x));
  }
}

// The size of one element in memory, not in the file: a string is a pointer there. 0 means a user
// type, whose size the caller takes from type().
size_t atomic_size(nc_type t) {
  switch (t) {
    case NC_BYTE:
    case NC_UBYTE:
    case NC_CHAR:
      return 1;
    case NC_SHORT:
    case NC_USHORT:
      return 2;
    case NC_INT:
    case NC_UINT:
    case NC_FLOAT:
      return 4;
    case NC_INT64:
    case NC_UINT64:
    case NC_DOUBLE:
      return 8;
    case NC_STRING:
      return sizeof(char *);
    default:
      return 0;
  }
}

// Looks the type up once and keeps it in file->types. Types it is built from are loaded before it
// is entered, so a type found in the map has its parts there too, and decode can rely on that. The
// recursion ends because a netCDF type can only use types defined before it.
const Type &Reader::type(nc_type id) {
  auto found = file->types.find(id);
  if (found != file->types.end()) return found->second;
  Type t;
  t.id = id;
  char name[NC_MAX_NAME + 1] = "";
  size_t nfields = 0;
  check(nc_inq_user_type(ncid, id, name, &t.size, &t.base, &nfields, &t.cls), "type");
  t.name = name;
  if (t.cls == NC_COMPOUND) {
    for (size_t i = 0; i < nfields; i++) {
      Field f;
      int ndims = 0;
      check(nc_inq_compound_field(ncid, id, static_cast<int>(i), name, &f.offset, &f.type, &ndims,
                                  nullptr),
            "compound field");
      f.name = name;
      f.dims.resize(static_cast<size_t>(ndims));
      if (ndims > 0)
        check(nc_inq_compound_fielddim_sizes(ncid, id, static_cast<int>(i), f.dims.data()),
              "compound field");
      t.fields.push_back(f);
    }
  } else if (t.cls == NC_ENUM) {
    for (size_t i = 0; i < nfields; i++) {
      // Eight bytes hold a member of the widest integer base, int64 or uint64.
      unsigned char raw[8] = {};
      check(nc_inq_enum_member(ncid, id, static_cast<int>(i), name, raw), "enum member");
      Values v;
      v.type = t.base;
      // Unsigned bases decode into uints, the others into ints. A uint64 above the long long range
      // is stored as a negative number; decode casts enum values the same way, so the two still
      // match.
      if (t.base == NC_UBYTE || t.base == NC_USHORT || t.base == NC_UINT || t.base == NC_UINT64) {
        v = decode(t.base, raw, 1);
        t.members.push_back({name, static_cast<long long>(v.uints[0])});
      } else {
        v = decode(t.base, raw, 1);
        t.members.push_back({name, v.ints[0]});
      }
    }
  }
  // Types a field or the base names may be defined above a listed group.
  for (const Field &f : t.fields)
    if (f.type > NC_MAX_ATOMIC_TYPE) type(f.type);
  if (t.cls == NC_VLEN && t.base > NC_MAX_ATOMIC_TYPE) type(t.base);
  return file->types.emplace(id, t).first->second;
}

// Copies everything it needs out of mem, strings and sequences included, so the caller may free
// the library's memory afterwards.
Values Reader::decode(nc_type t, const unsigned char *mem, size_t n) {
  Values v;
  v.type = t;
  v.count = n;
  switch (t) {
    case NC_CHAR:
      v.text.assign(reinterpret_cast<const char *>(mem), n);
      return v;
    case NC_BYTE:
      put_numbers<signed char>(mem, n, &v);
      return v;
    case NC_UBYTE:
      put_numbers<unsigned char>(mem, n, &v);
      return v;
    case NC_SHORT:
      put_numbers<short>(mem, n, &v);
      return v;
    case NC_USHORT:
      put_numbers<unsigned short>(mem, n, &v);
      return v;
    case NC_INT:
      put_numbers<int>(mem, n, &v);
      return v;
    case NC_UINT:
      put_numbers<unsigned>(mem, n, &v);
      return v;
    case NC_INT64:
      put_numbers<long long>(mem, n, &v);
      return v;
    case NC_UINT64:
      put_numbers<unsigned long long>(mem, n, &v);
      return v;
    case NC_FLOAT:
      put_numbers<float>(mem, n, &v);
      return v;
    case NC_DOUBLE:
      put_numbers<double>(mem, n, &v);
      return v;
    case NC_STRING:
      for (size_t i = 0; i < n; i++) {
        char *s;
        // The memory holds char pointers. A null one is stored as "" and marked in null, which
        // keeps strings and null the same length.
        std::memcpy(&s, mem + i * sizeof s, sizeof s);
        v.strings.emplace_back(s ? s : "");
        v.null.push_back(s == nullptr);
      }
      return v;
    default:
      break;
  }
  // User types are laid out ut.size bytes apart. Each value adds one entry to ints, opaque or
  // items, except a compound, which adds one per field.
  const Type &ut = type(t);
  for (size_t i = 0; i < n; i++) {
    const unsigned char *at = mem + i * ut.size;
    if (ut.cls == NC_ENUM) {
      Values b = decode(ut.base, at, 1);
      v.ints.push_back(b.ints.empty() ? static_cast<long long>(b.uints[0]) : b.ints[0]);
    } else if (ut.cls == NC_OPAQUE) {
      v.opaque.emplace_back(reinterpret_cast<const char *>(at), ut.size);
    } else if (ut.cls == NC_VLEN) {
      nc_vlen_t vl;
      std::memcpy(&vl, at, sizeof vl);
      v.items.push_back(decode(ut.base, static_cast<const unsigned char *>(vl.p), vl.len));
    } else if (ut.cls == NC_COMPOUND) {
      for (const Field &f : ut.fields) {
        // A field of shape 2 by 3 gives 6 values, and one without dimensions keeps the 1.
        size_t count = 1;
        for (int d : f.dims) count *= static_cast<size_t>(d);
        v.items.push_back(decode(f.type, at + f.offset, count));
      }
    }
  }
  return v;
}

Values Reader::read_att(int gid, int varid, const char *name) {
  nc_type t;
  size_t len = 0;
  check(nc_inq_att(gid, varid, name, &t, &len), std::string("attribute ") + name);
  size_t size = atomic_size(t);
  if (size == 0) size = type(t).size;
  // The extra byte keeps the buffer from being empty when the attribute has length 0, so data()
  // points at real storage.
  std::vector<unsigned char> mem(size * len + 1);
  if (t == NC_CHAR) {
    check(nc_get_att_text(gid, varid, name, reinterpret_cast<char *>(mem.data())),
          std::string("attribute ") + name);
    return decode(t, mem.data(), len);
  }
  check(nc_get_att(gid, varid, name, mem.data()), std::string("attribute ") + name);
  Values v = decode(t, mem.data(), len);
  // The library allocated the strings and sequences that mem points to. They may be released only
  // after decode has copied them.
  if (t == NC_STRING || t > NC_MAX_ATOMIC_TYPE) nc_reclaim_data(ncid, t, mem.data(), len);
  return v;
}

void Reader::read_types(int gid, Group *g) {
  int n = 0;
  check(nc_inq_typeids(gid, &n, nullptr), "types");
  std::vector<nc_type> ids(static_cast<size_t>(n));
  if (n > 0) check(nc_inq_typeids(gid, &n, ids.data()), "types");
  for (nc_type id : ids) {
    // type() does not know which group defines a type, so the path is set here, in the copy for
    // the group and in the map entry. Types from above a listed group get into the map but not
    // into g->types.
    Type t = type(id);
    t.group = g->path;
    file->types[id].group = g->path;
    g->types.push_back(t);
  }
}

void Reader::read_storage(int gid, int varid, Variable *v) {
  Storage &s = v->storage;
  s.known = true;
  std::vector<size_t> chunks(v->dimids.size());
  check(nc_inq_var_chunking(gid, varid, &s.layout, chunks.data()), v->name + ": chunking");
  if (s.layout == NC_CHUNKED) s.chunks = chunks;
  int shuffle = 0, deflate = 0, level = 0, fletcher = 0, no_fill = 0;
  check(nc_inq_var_deflate(gid, varid, &shuffle, &deflate, &level), v->name + ": deflate");
  s.shuffle = shuffle != 0;
  // Set only when deflate is on, so that level 0 can be told from no deflate; the writers take a
  // negative level as none.
  if (deflate) s.deflate_level = level;
  check(nc_inq_var_fletcher32(gid, varid, &fletcher), v->name + ": fletcher32");
  s.fletcher32 = fletcher != 0;
  check(nc_inq_var_fill(gid, varid, &no_fill, nullptr), v->name + ": fill");
  s.no_fill = no_fill != 0;
  // Byte order is asked only for numbers wider than one byte.
  if (v->type != NC_STRING && v->type <= NC_MAX_ATOMIC_TYPE && atomic_size(v->type) > 1) {
    int endian = 0;
    check(nc_inq_var_endian(gid, varid, &endian), v->name + ": endianness");
    s.endianness = endian;
  }
  size_t nf = 0;
  // A failure here is taken as no filters instead of being reported.
  if (nc_inq_var_filter_ids(gid, varid, &nf, nullptr) != NC_NOERR || nf == 0) return;
  std::vector<unsigned> ids(nf);
  check(nc_inq_var_filter_ids(gid, varid, &nf, ids.data()), v->name + ": filters");
  for (unsigned id : ids) {
    // These three are already recorded as deflate_level, shuffle and fletcher32, and would be
    // listed twice.
    if (id == H5Z_FILTER_DEFLATE || id == H5Z_FILTER_SHUFFLE || id == H5Z_FILTER_FLETCHER32)
      continue;
    size_t np = 0;
    check(nc_inq_var_filter_info(gid, varid, id, &np, nullptr), v->name + ": filter");
    std::vector<unsigned> f(np + 1);
    f[0] = id;
    if (np > 0) check(nc_inq_var_filter_info(gid, varid, id, &np, f.data() + 1), v->name);
    s.filters.push_back(f);
  }
}

// A dimension as a variable of group gid names it: its name, or its full
// path when that name seen from gid means another dimension.
std::string Reader::shown_dim(int gid, int id, const std::map<std::string, int> &visible) {
  const Dimension &d = file->dims.at(id);
  auto seen = visible.find(d.name);
  // The id is compared as well as the name. If / and /a both define x, then inside /a the name
  // means /a's own, and a variable there that uses the root's x gets "/x". The loop below climbs
  // from gid to the group that defines the dimension.
  if (seen != visible.end() && seen->second == id) return d.name;
  int dgid = gid;
  for (int up = gid;;) {
    int nd = 0;
    check(nc_inq_dimids(up, &nd, nullptr, 0), "dimensions");
    std::vector<int> ids(static_cast<size_t>(nd));
    if (nd > 0) check(nc_inq_dimids(up, &nd, ids.data(), 0), "dimensions");
    bool here = std::find(ids.begin(), ids.end(), id) != ids.end();
    if (here || nc_inq_grp_parent(up, &up) != NC_NOERR) {
      dgid = up;
      break;
    }
  }
  size_t plen = 0;
  check(nc_inq_grpname_full(dgid, &plen, nullptr), "group path");
  std::string full(plen, '\0');
  check(nc_inq_grpname_full(dgid, &plen, &full[0]), "group path");
  // The root's path is already a slash, so it is dropped to avoid "//x".
  return (full == "/" ? "" : full) + "/" + d.name;
}

Variable Reader::read_variable(int gid, int varid, const std::map<std::string, int> &visible) {
  char name[NC_MAX_NAME + 1] = "";
  Variable v;
  int vndims = 0, vnatts = 0;
  int ids[NC_MAX_VAR_DIMS];
  check(nc_inq_var(gid, varid, name, &v.type, &vndims, ids, &vnatts), "variable");
  v.dimids.assign(ids, ids + vndims);
  // name is copied now because the attribute loop reuses the buffer.
  v.name = name;
  if (v.type > NC_MAX_ATOMIC_TYPE) type(v.type);  // may be defined above the group read
  for (int id : v.dimids) v.dim_names.push_back(shown_dim(gid, id, visible));
  v.atts.reserve(static_cast<size_t>(vnatts));
  for (int a = 0; a < vnatts; a++) {
    check(nc_inq_attname(gid, varid, a, name), v.name + ": attribute");
    v.atts.push_back({name, read_att(gid, varid, name)});
  }
  // For other formats the storage is not read and known is not set, so the writers leave it out.
  if (storage &&
      (file->facts.format == NC_FORMAT_NETCDF4 || file->facts.format == NC_FORMAT_NETCDF4_CLASSIC))
    read_storage(gid, varid, &v);
  return v;
}

// visible maps each dimension name to the id it means in this group. It is passed by value, so
// names a subgroup redefines do not leak back to its parent or siblings. Types come first, then
// dimensions, then variables, because read_variable looks both up.
void Reader::read_group(int gid, const std::string &gpath, std::map<std::string, int> visible,
                        Group *g) {
  char name[NC_MAX_NAME + 1] = "";
  g->path = gpath;
  if (gpath != "/") {
    check(nc_inq_grpname(gid, name), "group name");
    g->name = name;
  }
  const bool nc4 = file->facts.format == NC_FORMAT_NETCDF4;
  // User types and subgroups exist only in the full netCDF-4 format, not in its classic model.
  if (nc4) read_types(gid, g);

  int ndims = 0, nunlim = 0;
  check(nc_inq_dimids(gid, &ndims, nullptr, 0), "dimensions");
  std::vector<int> dimids(static_cast<size_t>(ndims));
  if (ndims > 0) check(nc_inq_dimids(gid, &ndims, dimids.data(), 0), "dimensions");
  check(nc_inq_unlimdims(gid, &nunlim, nullptr), "unlimited dimensions");
  std::vector<int> unlim(static_cast<size_t>(nunlim));
  if (nunlim > 0) check(nc_inq_unlimdims(gid, &nunlim, unlim.data()), "unlimited dimensions");
  for (int id : dimids) {
    Dimension d;
    d.id = id;
    check(nc_inq_dim(gid, id, name, &d.length), "dimension");
    d.name = name;
    for (int u : unlim) d.unlimited = d.unlimited || u == id;
    // Replaces an outer dimension of the same name, which is how the inner one hides it.
    visible[d.name] = id;
    file->dims[id] = d;
    g->dims.push_back(d);
  }

  int nvars = 0, natts = 0;
  check(nc_inq(gid, nullptr, &nvars, &natts, nullptr), "group");
  g->vars.reserve(static_cast<size_t>(nvars));
  g->atts.reserve(static_cast<size_t>(natts));
  for (int varid = 0; varid < nvars; varid++) g->vars.push_back(read_variable(gid, varid, visible));
  for (int a = 0; a < natts; a++) {
    check(nc_inq_attname(gid, NC_GLOBAL, a, name), "global attribute");
    g->atts.push_back({name, read_att(gid, NC_GLOBAL, name)});
  }

  if (!nc4) return;
  int ngrps = 0;
  check(nc_inq_grps(gid, &ngrps, nullptr), "groups");
  std::vector<int> grps(static_cast<size_t>(ngrps));
  if (ngrps > 0) check(nc_inq_grps(gid, &ngrps, grps.data()), "groups");
  for (int child : grps) {
    Group sub;
    check(nc_inq_grpname(child, name), "group name");
    read_group(child, (gpath == "/" ? "" : gpath) + "/" + name, visible, &sub);
    g->groups.push_back(std::move(sub));
  }
}

}  // namespace

const Type *File::user_type(nc_type id) const {
  auto found = types.find(id);
  return found == types.end() ? nullptr : &found->second;
}

// The format must be read first, as read_group and read_variable decide by it what to ask for.
void read_file(int ncid, int gid, const std::string &path, bool storage, File *out) {
  Reader r{ncid, path, out, storage};
  out->name = dataset_name(path);
  r.check(nc_inq_format(ncid, &out->facts.format), "format");
  FileFacts &ff = out->facts;
  nc_type t;
  size_t len = 0;
  if (storage && nc_inq_att(ncid, NC_GLOBAL, "_NCProperties", &t, &len) == NC_NOERR &&
      t == NC_CHAR) {
    ff.has_properties = true;
    ff.properties.assign(len, '\0');
    if (len > 0)
      r.check(nc_get_att_text(ncid, NC_GLOBAL, "_NCProperties", &ff.properties[0]),
              "_NCProperties");
  }
  // netCDF answers _IsNetcdf4 by visiting every dataset of the file.
  if (storage) {
    // The status only sets the flag: a file without the attribute is not an error.
    ff.has_superblock =
        nc_get_att_int(ncid, NC_GLOBAL, "_SuperblockVersion", &ff.superblock) == NC_NOERR;
    ff.has_isnetcdf4 = nc_get_att_int(ncid, NC_GLOBAL, "_IsNetcdf4", &ff.isnetcdf4) == NC_NOERR;
  }

  // Dimensions of the groups above gid are visible inside it.
  std::map<std::string, int> visible;
  std::vector<int> chain;
  // Each parent goes in front, so for /a/b the chain is /, /a. Going from the root down lets the
  // nearest group's dimension win in visible.
  for (int up = gid; nc_inq_grp_parent(up, &up) == NC_NOERR;) chain.insert(chain.begin(), up);
  char name[NC_MAX_NAME + 1];
  for (int g : chain) {
    int nd = 0;
    r.check(nc_inq_dimids(g, &nd, nullptr, 0), "dimensions");
    std::vector<int> ids(static_cast<size_t>(nd));
    if (nd > 0) r.check(nc_inq_dimids(g, &nd, ids.data(), 0), "dimensions");
    for (int id : ids) {
      Dimension d;
      d.id = id;
      r.check(nc_inq_dim(g, id, name, &d.length), "dimension");
      d.name = name;
      visible[d.name] = id;
      // Entered for lookup by id only; these dimensions are not added to the listed group's own.
      out->dims[id] = d;
    }
  }
  size_t plen = 0;
  r.check(nc_inq_grpname_full(gid, &plen, nullptr), "group path");
  std::string full(plen, '\0');
  r.check(nc_inq_grpname_full(gid, &plen, &full[0]), "group path");
  r.read_group(gid, full, visible, &out->root);
}

std::string type_name(const File &f, nc_type type) {
  static const char *const kNames[] = {"",      "byte",   "char",  "short",  "int",
                                       "float", "double", "ubyte", "ushort", "uint",
                                       "int64", "uint64", "string"};
  if (type >= NC_BYTE && type <= NC_STRING) return kNames[type];
  const Type *t = f.user_type(type);
  // An id missing from the map still gets a name, such as "type40".
  return t ? t->name : "type" + std::to_string(type);
}

std::string dataset_name(const std::string &path) {
  size_t slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  // Only the last extension goes: "/data/run.v2.nc" gives "run.v2". With dot > 0 a name such as
  // ".nc" is kept, as it would otherwise end up empty.
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base;
}

}  // namespace listing
}  // namespace bwcli
