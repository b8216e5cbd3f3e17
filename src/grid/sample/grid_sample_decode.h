/* CF decoding of one stored value (the sampling path). Internal. */
#ifndef BRINDLEWICK_GRID_SAMPLE_DECODE_H
#define BRINDLEWICK_GRID_SAMPLE_DECODE_H

#include <cmath>
#include <limits>
#include <vector>

#include "grid_sample_handle.h"

namespace bw {
namespace sample {

template <typename S>
bool representable(double v) {
  if (std::numeric_limits<S>::is_integer) {
    return v == std::floor(v) && v >= static_cast<double>(std::numeric_limits<S>::lowest()) &&
           v <= static_cast<double>(std::numeric_limits<S>::max());
  }
  return std::isnan(v) || std::fabs(v) <= static_cast<double>(std::numeric_limits<S>::max()) ||
         std::isinf(v);
}

/* The decoded double of a stored value of type S (NaN without data). The
 * no-data values are compared as the stored type holds them, widened to
 * double, so that a float variable with a double _FillValue still matches
 * its cells. */
template <typename S>
struct Decoder {
  const Decoding &d;
  bool fill_ok;
  double fill;
  std::vector<double> missing;
  explicit Decoder(const Decoding &dec) : d(dec), fill_ok(false), fill(0) {
    if (d.has_fill && representable<S>(d.fill)) {
      fill_ok = true;
      fill = static_cast<double>(static_cast<S>(d.fill));
    }
    for (double m : d.missing)
      if (representable<S>(m)) missing.push_back(static_cast<double>(static_cast<S>(m)));
  }
  double operator()(S s) const {
    const double x = static_cast<double>(s);
    if (std::isnan(x)) return kNaN;
    if (fill_ok && x == fill) return kNaN;
    for (double m : missing)
      if (x == m) return kNaN;
    if (d.raw) return x;
    if ((d.has_min && x < d.vmin) || (d.has_max && x > d.vmax)) return kNaN;
    if (d.has_scale && d.has_offset) return x * d.scale + d.offset;
    if (d.has_scale) return x * d.scale;
    if (d.has_offset) return x + d.offset;
    return x;
  }
};

// A cell's value as a double: decoded already (float and double cells), or
// decoded now from the stored 64-bit integer.
template <typename E>
struct CellValue {
  explicit CellValue(const Decoding &) {}
  double operator()(E e) const { return static_cast<double>(e); }
};
template <>
struct CellValue<long long> : Decoder<long long> {
  using Decoder<long long>::Decoder;
};
template <>
struct CellValue<unsigned long long> : Decoder<unsigned long long> {
  using Decoder<unsigned long long>::Decoder;
};

}  // namespace sample
}  // namespace bw

#endif
