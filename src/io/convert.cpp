/*
 * Turns runs of decoded chunk bytes into values of the memory type. pick_converters maps the file
 * type to a C type, and widen_from either returns four instantiations of convert_run or an empty
 * set when the conversion could lose something. Shuffled runs pass through unshuffle_run first,
 * which gives 4-byte elements to the SSE2 kernel where there is one and the remainder to the
 * scalar loop. scatter_plane splits its work the same way, but fills a single byte position of
 * each element. Nothing here keeps state between calls.
 */
#include "convert.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "convert_sse2.h"

namespace bw {

void unshuffle_run_scalar(const unsigned char *chunk, size_t total, size_t k, size_t n, size_t size,
                          unsigned char *out) {
  for (size_t i = 0; i < n; i++)
    for (size_t j = 0; j < size; j++) out[i * size + j] = chunk[j * total + k + i];
}

void unshuffle_run(const unsigned char *chunk, size_t total, size_t k, size_t n, size_t size,
                   unsigned char *out) {
  size_t i = 0;
#if defined(__SSE2__)
  if (size == 4) i = unshuffle4_sse2(chunk + k, total, n, out);
#endif
  // The kernel stops at a multiple of 16 and the scalar loop resumes there: for n = 20 it does
  // elements 16 to 19, writing from out + 64. total stays unchanged because it is the distance
  // between byte planes, not a count of what is left.
  unshuffle_run_scalar(chunk, total, k + i, n - i, size, out + i * size);
}

void scatter_plane_scalar(const unsigned char *from, size_t m, unsigned char *to, size_t size,
                          size_t b) {
  for (size_t i = 0; i < m; i++) to[i * size + b] = from[i];
}

void scatter_plane(const unsigned char *from, size_t m, unsigned char *to, size_t size, size_t b) {
  size_t i = 0;
#if defined(__SSE2__)
  if (size == 4) i = scatter_plane4_sse2(from, m, to, b);
#endif
  scatter_plane_scalar(from + i, m - i, to + i * size, size, b);
}

namespace {

template <typename S, bool Swapped>
inline S load(const unsigned char *chunk, size_t k) {
  // Assembled in a byte array and copied with memcpy, so the chunk needs no alignment for S and no
  // aliasing rule is broken.
  unsigned char b[sizeof(S)];
  for (size_t j = 0; j < sizeof(S); j++)
    b[Swapped ? sizeof(S) - 1 - j : j] = chunk[k * sizeof(S) + j];
  S v;
  std::memcpy(&v, b, sizeof(S));
  return v;
}

template <typename S, typename D, bool Shuffled, bool Swapped>
void convert_run(const unsigned char *chunk, size_t total, size_t k, size_t n, void *dst) {
  D *out = static_cast<D *>(dst);
  if (Shuffled) {
    // Unshuffled a piece at a time (straight into out when nothing else is
    // to be done), then converted as an unshuffled run.
    if (!Swapped && std::is_same<S, D>::value) {
      unshuffle_run(chunk, total, k, n, sizeof(S), reinterpret_cast<unsigned char *>(out));
      return;
    }
    unsigned char piece[kRunElems * sizeof(S)];
    // A run of 2500 goes in pieces of 1024, 1024 and 452. Each piece is a small unshuffled chunk
    // of its own, hence total m and k = 0 in the inner call, which takes the unshuffled path and
    // recurses no further. Swapping is left to that call, as unshuffling keeps the file's byte
    // order.
    for (size_t done = 0; done < n; done += kRunElems) {
      const size_t m = std::min(kRunElems, n - done);
      unshuffle_run(chunk, total, k + done, m, sizeof(S), piece);
      convert_run<S, D, false, Swapped>(piece, m, 0, m, out + done);
    }
    return;
  }
  if (!Swapped && std::is_same<S, D>::value) {
    std::memcpy(out, chunk + k * sizeof(S), n * sizeof(S));
    return;
  }
  for (size_t i = 0; i < n; i++) out[i] = static_cast<D>(load<S, Swapped>(chunk, k + i));
}

template <typename S, typename D>
Converters converters_for() {
  Converters c;
  // The order must match the index in Converters::get: 2 for shuffled plus 1 for swapped.
  c.form[0] = convert_run<S, D, false, false>;
  c.form[1] = convert_run<S, D, false, true>;
  c.form[2] = convert_run<S, D, true, false>;
  c.form[3] = convert_run<S, D, true, true>;
  return c;
}

// Only conversions that lose nothing: their value is the C conversion
// netCDF makes, and no range error is possible.
template <typename S>
Converters widen_from(nc_type src, nc_type dst) {
  const bool src_signed = src == NC_BYTE || src == NC_SHORT || src == NC_INT || src == NC_INT64;
  const bool src_float = src == NC_FLOAT || src == NC_DOUBLE;
  const size_t src_size = sizeof(S);
  if (src == dst) return converters_for<S, S>();
  switch (dst) {
    case NC_DOUBLE:
      // A double has a 53-bit significand, so it holds every 32-bit integer exactly but not every
      // 64-bit one.
      if (src_float || src_size <= 4) return converters_for<S, double>();
      break;
    case NC_FLOAT:
      // A float has a 24-bit significand: 16-bit integers fit, 32-bit ones may not.
      if (!src_float && src_size <= 2) return converters_for<S, float>();
      break;
    case NC_SHORT:
      // A strictly wider signed type holds signed and unsigned sources alike, such as 255 from an
      // unsigned byte.
      if (!src_float && src_size < 2) return converters_for<S, short>();
      break;
    case NC_INT:
      if (!src_float && src_size < 4) return converters_for<S, int>();
      break;
    case NC_INT64:
      if (!src_float && src_size < 8) return converters_for<S, long long>();
      break;
    case NC_USHORT:
      // Signed sources are refused for unsigned targets, as a negative value would be out of
      // range.
      if (!src_float && !src_signed && src_size < 2) return converters_for<S, unsigned short>();
      break;
    case NC_UINT:
      if (!src_float && !src_signed && src_size < 4) return converters_for<S, unsigned int>();
      break;
    case NC_UINT64:
      if (!src_float && !src_signed && src_size < 8) return converters_for<S, unsigned long long>();
      break;
    default:
      break;
  }
  return Converters{};
}

}  // namespace

// The C type given to widen_from has to agree with src, because that function takes the size from
// the type but the signedness from src.
Converters pick_converters(nc_type src, nc_type dst) {
  switch (src) {
    case NC_BYTE:
      return widen_from<signed char>(src, dst);
    case NC_UBYTE:
      return widen_from<unsigned char>(src, dst);
    case NC_SHORT:
      return widen_from<short>(src, dst);
    case NC_USHORT:
      return widen_from<unsigned short>(src, dst);
    case NC_INT:
      return widen_from<int>(src, dst);
    case NC_UINT:
      return widen_from<unsigned int>(src, dst);
    case NC_INT64:
      return widen_from<long long>(src, dst);
    case NC_UINT64:
      return widen_from<unsigned long long>(src, dst);
    case NC_FLOAT:
      return widen_from<float>(src, dst);
    case NC_DOUBLE:
      return widen_from<double>(src, dst);
    default:
      return Converters{};
  }
}

}  // namespace bw
