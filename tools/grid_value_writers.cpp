// The value writers of grid value, and the sampling of a batch they write.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "grid_value.h"

namespace bwcli {

const BatchValues &BatchSampler::sample(const Batch &b) {
  const size_t n = b.lat.size(), nv = samplers_.size();
  values_.n = n;
  values_.value.resize(n * nv);
  values_.status.resize(n * nv);
  for (size_t v = 0; v < nv; v++)
    samplers_[v]->sample(method_, n, b.lat.data(), b.lon.data(), values_.value.data() + v * n,
                         values_.status.data() + v * n);
  return values_;
}

namespace {

class TextWriter : public ValueWriter {
 public:
  TextWriter(const ValueOptions &o, std::vector<ValueKind> kinds, std::string names)
      : nodata_(o.nodata), status_(o.status), kinds_(std::move(kinds)), names_(std::move(names)) {}

  void write(const Batch &b, const BatchValues &v, Output &out) override {
    const size_t n = v.n, nv = kinds_.size();
    const size_t per_value = std::max(kMaxValueChars, nodata_.size()) + 9;
    const char *base = b.text.data();
    size_t rec = 0;
    for (const Batch::Line &l : b.lines) {
      char *p = out.room(l.len + 1 + nv * per_value + names_.size());
      std::memcpy(p, base + l.off, l.len);
      p += l.len;
      if (l.sep == 'h') {
        std::memcpy(p, names_.data(), names_.size());
        p += names_.size();
      } else if (l.sep) {
        p = put_values(p, l.sep, v, n, rec++);
      }
      *p++ = '\n';
      out.commit(p);
    }
  }

 private:
  char *put_values(char *p, char sep, const BatchValues &v, size_t n, size_t rec) const {
    const size_t nv = kinds_.size();
    for (size_t k = 0; k < nv; k++) {
      *p++ = sep;
      double x = v.value[k * n + rec];
      if (std::isnan(x)) {
        std::memcpy(p, nodata_.data(), nodata_.size());
        p += nodata_.size();
      } else {
        p = format_value(p, x, kinds_[k]);
      }
    }
    if (status_)
      for (size_t k = 0; k < nv; k++) {
        static const char *const kWords[] = {"ok", "fill", "outside"};
        const char *w = kWords[v.status[k * n + rec]];
        *p++ = sep;
        size_t wl = std::strlen(w);
        std::memcpy(p, w, wl);
        p += wl;
      }
    return p;
  }

  std::string nodata_;
  bool status_;
  std::vector<ValueKind> kinds_;
  std::string names_;
};

class BinaryWriter : public ValueWriter {
 public:
  void write(const Batch &b, const BatchValues &v, Output &out) override {
    const size_t n = v.n, nv = n == 0 ? 0 : v.value.size() / n;
    for (size_t i = 0; i < n; i++) {
      char *p = out.room(16 + 8 * nv);
      std::memcpy(p, b.text.data() + 16 * i, 16);
      p += 16;
      for (size_t k = 0; k < nv; k++) p = put_le(p, v.value[k * n + i]);
      out.commit(p);
    }
  }
};

}  // namespace

std::unique_ptr<ValueWriter> text_writer(const ValueOptions &o, std::vector<ValueKind> kinds,
                                         std::string header_names) {
  return std::make_unique<TextWriter>(o, std::move(kinds), std::move(header_names));
}

std::unique_ptr<ValueWriter> binary_writer() { return std::make_unique<BinaryWriter>(); }

}  // namespace bwcli
