/* Element conversion for the chunk reader: a run of elements of a decoded
 * chunk, byte-shuffled or not, in the file's byte order or swapped, becomes
 * values of the memory type exactly as netCDF converts them. Internal. */
#ifndef BRINDLEWICK_CONVERT_H
#define BRINDLEWICK_CONVERT_H

#include <netcdf.h>
#include <stddef.h>

namespace bw {

// Converts elements k .. k + n - 1 of a decoded chunk of total elements
// into n values of the memory type at dst.
using Convert = void (*)(const unsigned char *chunk, size_t total, size_t k, size_t n, void *dst);

// The four forms of one conversion; all null when the reader leaves the
// conversion to netCDF (it converts only where nothing can be lost, so that
// no range error is possible).
struct Converters {
  Convert form[4] = {nullptr, nullptr, nullptr, nullptr};
  bool known() const { return form[0] != nullptr; }
  Convert get(bool shuffled, bool swapped) const {
    return form[(shuffled ? 2 : 0) + (swapped ? 1 : 0)];
  }
};

// The converters from the file type src to the memory type dst.
Converters pick_converters(nc_type src, nc_type dst);

// The longest run a conversion goes through its stack buffer in.
constexpr size_t kRunElems = 1024;

// Gathers elements k .. k + n - 1 of a byte-shuffled chunk of total
// elements of size bytes (byte j of element i at j * total + i) into out,
// as they were before shuffling. The SSE2 kernel takes 4-byte elements; the
// scalar form is its twin, for any size.
void unshuffle_run(const unsigned char *chunk, size_t total, size_t k, size_t n, size_t size,
                   unsigned char *out);
void unshuffle_run_scalar(const unsigned char *chunk, size_t total, size_t k, size_t n, size_t size,
                          unsigned char *out);

// Puts from[i] into byte b of element i of the m elements of size bytes at
// to, leaving their other bytes as they are (the SSE2 kernel for 4-byte
// elements, and its scalar twin).
void scatter_plane(const unsigned char *from, size_t m, unsigned char *to, size_t size, size_t b);
void scatter_plane_scalar(const unsigned char *from, size_t m, unsigned char *to, size_t size,
                          size_t b);

}  // namespace bw

#endif
