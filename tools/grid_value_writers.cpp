// The value writers of grid value, and the sampling of a batch they write.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "float_text.h"
#include "grid_value.h"

namespace bwcli {

void BatchSampler::prepare(size_t n, BatchValues *out) const {
  const size_t nv = samplers_.size();
  out->n = n;
  out->value.resize(n * nv);
  out->status.resize(n * nv);
  out->exact = exact_;
  if (std::any_of(exact_.begin(), exact_.end(), [](unsigned char e) { return e != 0; }))
    out->ivalue.resize(n * nv);
}

void BatchSampler::sample(size_t n, const double *lat, const double *lon, BatchValues *out) {
  prepare(n, out);
  std::lock_guard<std::mutex> lock(turn_);
  for (size_t v = 0; v < samplers_.size(); v++)
    samplers_[v]->sample(method_, n, lat, lon, out->value.data() + v * n,
                         out->status.data() + v * n, ivalue(out, v, n));
}

bool BatchSampler::sample_held(size_t n, const double *lat, const double *lon,
                               BatchValues *out) const {
  prepare(n, out);
  for (size_t v = 0; v < samplers_.size(); v++)
    if (!samplers_[v]->sample_held(method_, n, lat, lon, out->value.data() + v * n,
                                   out->status.data() + v * n, ivalue(out, v, n)))
      return false;
  return true;
}

char *OutBuf::room(size_t n) {
  if (cap_ - used_ < n) {
    // A quarter more than asked for: the next batch, a little larger, then
    // fits in the pages already touched.
    const size_t cap = std::max(2 * cap_, used_ + n + (used_ + n) / 4);
    std::unique_ptr<char[]> p(new char[cap]);
    if (used_ > 0) std::memcpy(p.get(), p_.get(), used_);
    p_ = std::move(p);
    cap_ = cap;
  }
  return p_.get() + used_;
}

namespace {

// The double that the stored integer of an exact column rounds to.
double exact_of(const BatchValues &v, size_t i) {
  const long long iv = v.ivalue[i];
  return v.exact[i / v.n] == 2 ? static_cast<double>(static_cast<unsigned long long>(iv))
                               : static_cast<double>(iv);
}

// The values of a float column as floats (0 for NaN and what is beyond a
// float's range) with their shortest decimals and the words of the common
// texts, a run at a time.
struct FloatRun {
  static constexpr size_t kRun = 256;
  float f[kRun];
  uint32_t sig[kRun];
  int32_t exp[kRun];
  uint64_t head[kRun], tail[kRun];
  uint8_t point[kRun], len[kRun];
  size_t first = 0, end = 0;
  // The place of value i (of the n at value) in the run, the run made anew
  // from i when i is past it.
  size_t at(const double *value, size_t n, size_t i) {
    if (i >= end) {
      first = i;
      end = std::min(n, i + kRun);
      for (size_t k = first; k < end; k++) {
        const double x = value[k];
        f[k - first] = std::fabs(x) <= 3.4028234663852886e38 ? static_cast<float>(x) : 0.0f;
      }
      FloatWords words{head, tail, point, len};
      float_decimals(f, end - first, sig, exp, &words);
    }
    return i - first;
  }
};

class TextWriter : public ValueWriter {
  static constexpr size_t kShortLine = 32;

 public:
  TextWriter(const ValueOptions &o, std::vector<ValueKind> kinds, std::string names)
      : nodata_(o.nodata), status_(o.status), kinds_(std::move(kinds)), names_(std::move(names)) {}

  void write(const Batch &b, const BatchValues &v, OutBuf &out) const override {
    const size_t n = v.n, nv = kinds_.size();
    const size_t per_value = std::max(kMaxValueChars, nodata_.size()) + 9;
    const char *base = b.text.data();
    size_t rec = 0;
    // Room for the whole batch at once: the text, the most every line can
    // gain, and the bytes a short line's copy may write past its end.
    char *p = out.room(b.text.size() + b.lines.size() * (1 + nv * per_value) + names_.size() +
                       kShortLine);
    // The most common column, one float variable without statuses, written
    // inline (no call, no loop over the columns).
    const bool one_float = nv == 1 && kinds_[0] == ValueKind::Float && !status_ &&
                           (v.exact.empty() || v.exact[0] == 0);
    // Its values' shortest decimals, found for runs of them at once.
    FloatRun run;
    for (const Batch::Line &l : b.lines) {
      // A short line goes in one fixed-size copy (the bytes after it are
      // written over next), not a call for each line.
      if (l.len <= kShortLine && l.off + kShortLine <= b.text.size())
        std::memcpy(p, base + l.off, kShortLine);
      else
        std::memcpy(p, base + l.off, l.len);
      p += l.len;
      if (l.sep == 'h') {
        std::memcpy(p, names_.data(), names_.size());
        p += names_.size();
      } else if (l.sep && one_float) {
        *p++ = l.sep;
        const double x = v.value[rec];
        const size_t j = run.at(v.value.data(), n, rec++);
        if (std::isnan(x)) {
          std::memcpy(p, nodata_.data(), nodata_.size());
          p += nodata_.size();
        } else if (run.len[j] != 0) {
          // The common text, in its two words.
          *p = '-';
          p += std::signbit(run.f[j]) ? 1 : 0;
          std::memcpy(p, &run.head[j], 8);
          std::memcpy(p + run.point[j] + 1, &run.tail[j], 8);
          p += run.len[j];
        } else if (run.f[j] != 0) {
          p = float_text_of(p, run.f[j], run.sig[j], run.exp[j]);
        } else {
          p = float_value_text(p, x);  // zero, or beyond a float's range
        }
      } else if (l.sep) {
        p = put_values(p, l.sep, v, n, rec++);
      }
      *p++ = '\n';
    }
    out.commit(p);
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
      } else if (k < v.exact.size() && v.exact[k] != 0 && v.status[k * n + rec] == BW_OK &&
                 exact_of(v, k * n + rec) == x) {
        // The stored 64-bit integer, exactly (a blend in time has none).
        const long long iv = v.ivalue[k * n + rec];
        p = v.exact[k] == 2
                ? std::to_chars(p, p + kMaxValueChars, static_cast<unsigned long long>(iv)).ptr
                : std::to_chars(p, p + kMaxValueChars, iv).ptr;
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
  void write(const Batch &b, const BatchValues &v, OutBuf &out) const override {
    const size_t n = v.n, nv = n == 0 ? 0 : v.value.size() / n;
    char *p = out.room(n * (16 + 8 * nv));
    for (size_t i = 0; i < n; i++) {
      std::memcpy(p, b.text.data() + 16 * i, 16);
      p += 16;
      for (size_t k = 0; k < nv; k++) p = put_le(p, v.value[k * n + i]);
    }
    out.commit(p);
  }
};

}  // namespace

std::unique_ptr<ValueWriter> text_writer(const ValueOptions &o, std::vector<ValueKind> kinds,
                                         std::string header_names) {
  return std::make_unique<TextWriter>(o, std::move(kinds), std::move(header_names));
}

std::unique_ptr<ValueWriter> binary_writer() { return std::make_unique<BinaryWriter>(); }

}  // namespace bwcli
