#include "grid_sample_decode.h"

#include <cstring>
#include <type_traits>

#include "worker_pool.h"

namespace bw {
namespace sample {

namespace {

// Decodes n stored values of type S, read into the front of buf, into
// elements of type E in place (sizeof(S) <= sizeof(E)).
template <typename S, typename E>
void decode_in_place(const Decoding &dec, void *buf, size_t n) {
  static_assert(sizeof(S) <= sizeof(E), "stored values must fit their decoded slots");
  const Decoder<S> decode(dec);
  unsigned char *bytes = static_cast<unsigned char *>(buf);
  if (sizeof(S) == sizeof(E)) {
    // Each value decodes onto its own bytes: slices of the block on the
    // pool's threads. A float or double grid with at most a fill value takes
    // one comparison per value.
    const bool plain = std::is_same<S, E>::value && decode.missing.empty() && !dec.has_scale &&
                       !dec.has_offset && (dec.raw || (!dec.has_min && !dec.has_max));
    bw::parallel_for(n, bw::default_threads(), size_t{1} << 18, [&](size_t begin, size_t end) {
      if (plain) {
        if (!decode.fill_ok) return;
        E *v = reinterpret_cast<E *>(bytes);
        const E fill = static_cast<E>(decode.fill);
        const E nan = std::numeric_limits<E>::quiet_NaN();
        for (size_t i = begin; i < end; i++) v[i] = v[i] == fill ? nan : v[i];
        return;
      }
      for (size_t i = begin; i < end; i++) {
        S s;
        std::memcpy(&s, bytes + i * sizeof(S), sizeof(S));
        const E e = static_cast<E>(decode(s));
        std::memcpy(bytes + i * sizeof(E), &e, sizeof(E));
      }
    });
    return;
  }
  // Widening: walking from the end, every write lands on bytes whose stored
  // value has already been read.
  for (size_t i = n; i-- > 0;) {
    S s;
    std::memcpy(&s, bytes + i * sizeof(S), sizeof(S));
    const E e = static_cast<E>(decode(s));
    std::memcpy(bytes + i * sizeof(E), &e, sizeof(E));
  }
}

template <typename E>
void decode_small(nc_type type, const Decoding &dec, void *buf, size_t n) {
  switch (type) {
    case NC_BYTE:
      return decode_in_place<signed char, E>(dec, buf, n);
    case NC_UBYTE:
      return decode_in_place<unsigned char, E>(dec, buf, n);
    case NC_SHORT:
      return decode_in_place<short, E>(dec, buf, n);
    case NC_USHORT:
      return decode_in_place<unsigned short, E>(dec, buf, n);
    default:
      return decode_in_place<float, E>(dec, buf, n);
  }
}

void decode_wide(nc_type type, const Decoding &dec, void *buf, size_t n) {
  switch (type) {
    case NC_INT:
      return decode_in_place<int, double>(dec, buf, n);
    case NC_UINT:
      return decode_in_place<unsigned int, double>(dec, buf, n);
    case NC_INT64:
      return decode_in_place<long long, double>(dec, buf, n);
    case NC_UINT64:
      return decode_in_place<unsigned long long, double>(dec, buf, n);
    case NC_DOUBLE:
      return decode_in_place<double, double>(dec, buf, n);
    default:
      return decode_small<double>(type, dec, buf, n);
  }
}

// An attribute the decoding uses: numbers of the expected count (0: any
// count) into *out; false when absent. With raw, one that cannot be read is
// passed over; otherwise it is refused with its name.
bool decoding_att(const bw_grid &g, const char *name, size_t count, std::vector<double> *out) {
  nc_type type = NC_NAT;
  size_t len = 0;
  if (!att_type(g.ncid, g.varid, name, &type, &len)) return false;
  std::string why;
  if (!numeric(type))
    why = type == NC_CHAR || type == NC_STRING ? "is text, not a number" : "is not a number";
  else if (len == 0)
    why = "has no value";
  else if (count != 0 && len != count)
    why = "has " + std::to_string(len) + " values, not " + (count == 1 ? "one" : "two");
  else if (!att_numbers(g.ncid, g.varid, name, out))
    why = "cannot be read";
  if (why.empty()) return true;
  if (g.dec.raw) return false;
  fail(BW_EATTR,
       g.where() + ": attribute " + name + " " + why + " (the raw option reads the stored values)");
}

}  // namespace

template <>
void decode_block<float>(const bw_grid &g, void *buf, size_t n) {
  decode_small<float>(g.type, g.dec, buf, n);
}
template <>
void decode_block<double>(const bw_grid &g, void *buf, size_t n) {
  decode_wide(g.type, g.dec, buf, n);
}
template <>
void decode_block<long long>(const bw_grid &, void *, size_t) {}
template <>
void decode_block<unsigned long long>(const bw_grid &, void *, size_t) {}

void read_decoding(bw_grid *g, int raw) {
  Decoding &d = g->dec;
  d.raw = raw != 0;
  std::vector<double> v;
  if (decoding_att(*g, "_FillValue", 1, &v)) {
    d.has_fill = true;
    d.fill = v[0];
  }
  if (decoding_att(*g, "missing_value", 0, &v)) d.missing = v;
  // Raw reading ignores the ranges and the packing; bw_grid_get_info still
  // shows those it can read.
  if (decoding_att(*g, "valid_range", 2, &v)) {
    d.has_min = d.has_max = true;
    d.vmin = v[0];
    d.vmax = v[1];
  }
  if (decoding_att(*g, "valid_min", 1, &v)) {
    d.has_min = true;
    d.vmin = v[0];
  }
  if (decoding_att(*g, "valid_max", 1, &v)) {
    d.has_max = true;
    d.vmax = v[0];
  }
  if (decoding_att(*g, "scale_factor", 1, &v)) {
    d.has_scale = true;
    d.scale = v[0];
  }
  if (decoding_att(*g, "add_offset", 1, &v)) {
    d.has_offset = true;
    d.offset = v[0];
  }
  const bool packed = !d.raw && (d.has_scale || d.has_offset);
  // Small stored types and floats decode exactly into floats when no
  // packing applies: half the memory of doubles. 64-bit integers without
  // packing keep their stored values, so that nearest answers are exact.
  const nc_type t = g->type;
  if (!packed &&
      (t == NC_FLOAT || t == NC_BYTE || t == NC_UBYTE || t == NC_SHORT || t == NC_USHORT))
    g->cells = Cells::kFloat;
  else if (!packed && t == NC_INT64)
    g->cells = Cells::kInt64;
  else if (!packed && t == NC_UINT64)
    g->cells = Cells::kUInt64;
  else
    g->cells = Cells::kDouble;
}

}  // namespace sample
}  // namespace bw
