// bw_grid_get_attributes: the data variable's attributes, read once under
// the library's lock and kept in the handle.
#include <netcdf.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "grid_sample.h"
#include "grid_sample_handle.h"

namespace {

// Entry i of each vector belongs to attribute i. The list holds bare pointers into the other
// vectors, so none of them may be changed once it is filled.
struct Attributes {
  std::vector<std::string> names, texts;
  std::vector<std::vector<std::string>> strings;
  std::vector<std::vector<const char *>> string_ptrs;
  std::vector<std::vector<double>> values;
  std::vector<bw_grid_attribute> list;
};

// The range also leaves out NC_STRING and user-defined types, which lie above NC_UINT64.
bool is_number(nc_type t) { return t >= NC_BYTE && t <= NC_UINT64 && t != NC_CHAR; }

// Reads every attribute of the data variable; false on a netCDF failure.
bool read_all(const bw_grid &g, Attributes *a) {
  bw::sample::Lock lock;
  int natts = 0;
  if (nc_inq_varnatts(g.ncid, g.varid, &natts) != NC_NOERR) return false;
  const size_t n = static_cast<size_t>(natts);
  // All vectors get their final size up front, so the references and pointers taken into them
  // later stay valid.
  a->names.resize(n);
  a->texts.resize(n);
  a->strings.resize(n);
  a->string_ptrs.resize(n);
  a->values.resize(n);
  a->list.resize(n);
  for (size_t i = 0; i < n; i++) {
    char name[NC_MAX_NAME + 1] = {0};
    nc_type type = NC_NAT;
    size_t len = 0;
    if (nc_inq_attname(g.ncid, g.varid, static_cast<int>(i), name) != NC_NOERR ||
        nc_inq_att(g.ncid, g.varid, name, &type, &len) != NC_NOERR)
      return false;
    a->names[i] = name;
    bw_grid_attribute &out = a->list[i];
    out.nc_type = type;
    out.len = len;
    if (type == NC_CHAR) {
      // netCDF does not store a terminator with text; the string keeps one past its len
      // characters, so c_str can be handed out.
      a->texts[i].resize(len);
      if (len > 0 && nc_get_att_text(g.ncid, g.varid, name, &a->texts[i][0]) != NC_NOERR)
        return false;
    } else if (type == NC_STRING) {
      std::vector<char *> raw(len, nullptr);
      if (len > 0 && nc_get_att_string(g.ncid, g.varid, name, raw.data()) != NC_NOERR) return false;
      for (char *s : raw) a->strings[i].emplace_back(s != nullptr ? s : "");
      // The strings were allocated by netCDF and go back to it once copied; a null one has become
      // an empty string.
      if (len > 0) nc_free_string(len, raw.data());
    } else if (is_number(type)) {
      // Integers are converted too, so 64-bit values beyond 2^53 may be rounded.
      a->values[i].resize(len);
      if (len > 0 && nc_get_att_double(g.ncid, g.varid, name, a->values[i].data()) != NC_NOERR)
        return false;
    }
  }
  // Pointers are taken in a second pass, when the contents are final. An attribute of another type
  // keeps its name, type and length, with all three value pointers null.
  for (size_t i = 0; i < n; i++) {
    bw_grid_attribute &out = a->list[i];
    out.name = a->names[i].c_str();
    out.text = out.nc_type == NC_CHAR ? a->texts[i].c_str() : nullptr;
    for (const std::string &s : a->strings[i]) a->string_ptrs[i].push_back(s.c_str());
    out.strings = out.nc_type == NC_STRING ? a->string_ptrs[i].data() : nullptr;
    out.values = is_number(out.nc_type) ? a->values[i].data() : nullptr;
  }
  return true;
}

}  // namespace

// The returned array belongs to the handle and must not be freed by the caller.
int bw_grid_get_attributes(bw_grid *g, size_t *n, const bw_grid_attribute **atts) {
  if (g == nullptr || n == nullptr || atts == nullptr) return BW_EARG;
  try {
    if (!g->attributes) {
      auto a = std::make_shared<Attributes>();
      if (!read_all(*g, a.get())) {
        g->message = g->where() + ": its attributes cannot be read";
        return BW_ENETCDF;
      }
      // Stored only after a complete read, so a failed one leaves the handle without attributes
      // and the next call tries again.
      g->attributes = a;
    }
    const Attributes &a = *static_cast<const Attributes *>(g->attributes.get());
    *n = a.list.size();
    *atts = a.list.empty() ? nullptr : a.list.data();
    return 0;
  } catch (const std::bad_alloc &) {
    g->message = g->where() + ": out of memory";
    return BW_ENOMEM;
  } catch (...) {
    g->message = g->where() + ": its attributes cannot be read";
    return BW_EINTERNAL;
  }
}
