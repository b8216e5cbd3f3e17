// The shortest decimals of many floats at once: Dragonbox's steps for a
// normal float, eight floats to an instruction with AVX-512, every case of
// a step computed for all of them and the float's own picked with masks.
// One float at a time Dragonbox takes a branch the digits decide (is the
// remainder below, at or above the interval's width) that the processor
// guesses wrong about every other float; here there is none. Zeros,
// subnormals, powers of two (whose interval is shorter below than above)
// and what is not finite are handed to Dragonbox one at a time.
#include <dragonbox/dragonbox.h>

#include <cstring>

#include "float_text.h"

#if defined(__x86_64__)
// GCC 12 warns of its own AVX-512 intrinsics' undefined starting values
// (_mm512_undefined_*) once they are inlined here.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

namespace bwcli {
namespace {

using Impl = jkj::dragonbox::detail::impl<float, jkj::dragonbox::default_float_traits<float>>;
using Cache = jkj::dragonbox::detail::cache_holder<jkj::dragonbox::ieee754_binary32>;

void one_decimal(float f, uint32_t *sig, int32_t *exp) {
  if (!(std::fabs(f) <= 3.4028234663852886e38f) || f == 0) {
    *sig = 0;
    *exp = 0;
    return;
  }
  const auto d = jkj::dragonbox::to_decimal(f, jkj::dragonbox::policy::sign::ignore);
  *sig = d.significand;
  *exp = d.exponent;
}

#if defined(__x86_64__)
#define BW_AVX512 __attribute__((target("avx512f,avx512dq")))

BW_AVX512 inline __m512i c64(long long v) { return _mm512_set1_epi64(v); }

// x's low 32 bits turned right by `by`.
BW_AVX512 inline __m512i rotr32(__m512i x, int by) {
  const __m512i low32 = c64(0xFFFFFFFFll);
  x = _mm512_and_si512(x, low32);
  return _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(x, static_cast<unsigned>(by)),
                                          _mm512_slli_epi64(x, static_cast<unsigned>(32 - by))),
                          low32);
}

// The parity and integer checks of two_f x cache at beta.
BW_AVX512 inline __mmask8 parity(__m512i two_f, __m512i cache, __m512i beta, __mmask8 *integer) {
  const __m512i p = _mm512_mullo_epi64(two_f, cache);
  *integer = _mm512_cmpeq_epi64_mask(
      _mm512_and_si512(_mm512_srlv_epi64(p, _mm512_sub_epi64(c64(32), beta)), c64(0xFFFFFFFFll)),
      _mm512_setzero_si512());
  return _mm512_test_epi64_mask(_mm512_srlv_epi64(p, _mm512_sub_epi64(c64(64), beta)), c64(1));
}

// The text of the common decimal sig 10^e (fixed form with a point, at most
// eight digits) in two words, as float_text_of lays it out; len 0 in the
// lanes of other forms and of the special lanes given.
BW_AVX512 void eight_words(__m512i sig, __m512i e, __mmask8 special, FloatWords *w) {
  __m512i digits = c64(1);
  long long ten = 10;
  for (int i = 1; i <= 8; i++, ten *= 10)
    digits = _mm512_mask_add_epi64(digits, _mm512_cmpge_epu64_mask(sig, c64(ten)), digits, c64(1));
  const __m512i k = _mm512_add_epi64(e, digits);  // digits before the point
  const __mmask8 common = static_cast<__mmask8>(~special) &
                          _mm512_cmple_epi64_mask(digits, c64(8)) &
                          _mm512_cmpge_epi64_mask(k, c64(1)) & _mm512_cmplt_epi64_mask(k, digits);
  // digit_word's steps in each lane.
  const __m512i hi = _mm512_srli_epi64(_mm512_mul_epu32(sig, c64(0xD1B71759ll)), 45);
  __m512i x = _mm512_or_si512(
      hi, _mm512_slli_epi64(_mm512_sub_epi64(sig, _mm512_mul_epu32(hi, c64(10000))), 32));
  __m512i h = _mm512_and_si512(_mm512_srli_epi64(_mm512_mullo_epi64(x, c64(10486)), 20),
                               c64(0x0000007F0000007Fll));
  x = _mm512_or_si512(h,
                      _mm512_slli_epi64(_mm512_sub_epi64(x, _mm512_mullo_epi64(h, c64(100))), 16));
  h = _mm512_and_si512(_mm512_srli_epi64(_mm512_mullo_epi64(x, c64(103)), 10),
                       c64(0x000F000F000F000Fll));
  x = _mm512_or_si512(
      _mm512_or_si512(h, _mm512_slli_epi64(_mm512_sub_epi64(x, _mm512_mullo_epi64(h, c64(10))), 8)),
      c64(0x3030303030303030ll));
  x = _mm512_srlv_epi64(x, _mm512_slli_epi64(_mm512_sub_epi64(c64(8), digits), 3));
  const __m512i at = _mm512_slli_epi64(k, 3);
  const __m512i low = _mm512_sub_epi64(_mm512_sllv_epi64(c64(1), at), c64(1));
  const __m512i head = _mm512_or_si512(_mm512_and_si512(x, low), _mm512_sllv_epi64(c64('.'), at));
  _mm512_storeu_si512(w->head, head);
  _mm512_storeu_si512(w->tail, _mm512_srlv_epi64(x, at));
  const __m128i point = _mm512_cvtepi64_epi8(k);
  const __m128i len = _mm512_cvtepi64_epi8(_mm512_maskz_add_epi64(common, digits, c64(1)));
  _mm_storel_epi64(reinterpret_cast<__m128i *>(w->point), point);
  _mm_storel_epi64(reinterpret_cast<__m128i *>(w->len), len);
}

// Eight floats' shortest decimals (and with w, their words), their lanes
// of special ones left to the caller (the mask returned).
BW_AVX512 __mmask8 eight(const float *f, uint32_t *sig, int32_t *exp, FloatWords *w) {
  const __m512i bits =
      _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(f)));
  const __m512i low32 = c64(0xFFFFFFFFll);
  const __m512i ebits = _mm512_and_si512(_mm512_srli_epi64(bits, 23), c64(0xFF));
  const __m512i sbits = _mm512_and_si512(bits, c64(0x7FFFFF));
  const __mmask8 special = _mm512_cmpeq_epi64_mask(ebits, _mm512_setzero_si512()) |
                           _mm512_cmpeq_epi64_mask(ebits, c64(0xFF)) |
                           _mm512_cmpeq_epi64_mask(sbits, _mm512_setzero_si512());
  // 2 fc with the hidden bit, and e: the float is fc 2^e.
  const __m512i two_fc = _mm512_or_si512(_mm512_slli_epi64(sbits, 1), c64(1ll << 24));
  const __m512i e = _mm512_sub_epi64(ebits, c64(150));
  // Endpoints of the interval are included when the significand is even.
  const __mmask8 closed =
      _mm512_cmpeq_epi64_mask(_mm512_and_si512(sbits, c64(1)), _mm512_setzero_si512());
  // minus_k = floor(e log10 2) - kappa; beta = e + floor(k log2 10).
  const __m512i minus_k =
      _mm512_sub_epi64(_mm512_srai_epi64(_mm512_mullo_epi64(e, c64(315653)), 20), c64(Impl::kappa));
  const __m512i k = _mm512_sub_epi64(_mm512_setzero_si512(), minus_k);
  const __m512i beta =
      _mm512_add_epi64(e, _mm512_srai_epi64(_mm512_mullo_epi64(k, c64(1741647)), 19));
  // Special lanes look up an entry in the table (their answers are dropped).
  const __m512i index = _mm512_mask_blend_epi64(special, _mm512_sub_epi64(k, c64(Cache::min_k)),
                                                _mm512_setzero_si512());
  const __m512i cache =
      _mm512_i64gather_epi64(index, reinterpret_cast<const long long *>(Cache::cache), 8);
  const __m512i deltai =
      _mm512_and_si512(_mm512_srlv_epi64(cache, _mm512_sub_epi64(c64(63), beta)), low32);
  // zi: the upper 64 of the 96 bits of ((2 fc + 1) << beta) x cache, then
  // its upper 32.
  const __m512i u = _mm512_sllv_epi64(_mm512_or_si512(two_fc, c64(1)), beta);
  const __m512i r64 = _mm512_add_epi64(_mm512_mul_epu32(u, _mm512_srli_epi64(cache, 32)),
                                       _mm512_srli_epi64(_mm512_mul_epu32(u, cache), 32));
  const __m512i zi = _mm512_srli_epi64(r64, 32);
  const __mmask8 z_integer =
      _mm512_cmpeq_epi64_mask(_mm512_and_si512(r64, low32), _mm512_setzero_si512());
  __m512i s = _mm512_srli_epi64(_mm512_mul_epu32(zi, c64(1374389535)), 37);  // zi / 100
  __m512i r = _mm512_sub_epi64(zi, _mm512_mul_epu32(s, c64(100)));
  const __mmask8 lt = _mm512_cmplt_epu64_mask(r, deltai), gt = _mm512_cmpgt_epu64_mask(r, deltai);
  const __mmask8 eq = static_cast<__mmask8>(~(lt | gt));
  // Below the width: the right endpoint is left out when the interval is
  // open and z is an integer ending in 00.
  const __mmask8 exclude = lt & _mm512_cmpeq_epi64_mask(r, _mm512_setzero_si512()) & z_integer &
                           static_cast<__mmask8>(~closed);
  // At the width: the fractional parts decide.
  __mmask8 l_integer;
  const __mmask8 l_parity = parity(_mm512_sub_epi64(two_fc, c64(1)), cache, beta, &l_integer);
  const __mmask8 plain = static_cast<__mmask8>(~closed) |
                         _mm512_cmplt_epi64_mask(e, c64(Impl::case_fc_pm_half_lower_threshold)) |
                         _mm512_cmpgt_epi64_mask(e, c64(Impl::divisibility_check_by_5_threshold));
  const __mmask8 eq_small =
      eq & static_cast<__mmask8>(~l_parity) & (plain | static_cast<__mmask8>(~l_integer));
  const __mmask8 small = gt | exclude | eq_small;

  // The larger divisor: its trailing zeros removed.
  __m512i n = s, zeros = _mm512_setzero_si512();
  for (int i = 0; i < 4; i++) {
    const __m512i q = rotr32(_mm512_mul_epu32(n, c64(0xC28F5C29ll)), 2);  // inverse of 25
    const __mmask8 ok = _mm512_cmple_epu64_mask(q, c64(0xFFFFFFFFll / 100));
    n = _mm512_mask_blend_epi64(ok, n, q);
    zeros = _mm512_mask_add_epi64(zeros, ok, zeros, c64(2));
  }
  {
    const __m512i q = rotr32(_mm512_mul_epu32(n, c64(0xCCCCCCCDll)), 1);  // inverse of 5
    const __mmask8 ok = _mm512_cmple_epu64_mask(q, c64(0xFFFFFFFFll / 10));
    n = _mm512_mask_blend_epi64(ok, n, q);
    zeros = _mm512_mask_or_epi64(zeros, ok, zeros, c64(1));
  }
  const __m512i big_exp = _mm512_add_epi64(_mm512_add_epi64(minus_k, c64(Impl::kappa + 1)), zeros);

  // The smaller divisor.
  s = _mm512_mask_sub_epi64(s, exclude, s, c64(1));
  r = _mm512_mask_blend_epi64(exclude, r, c64(100));
  __m512i ss = _mm512_mul_epu32(s, c64(10));
  const __m512i dist = _mm512_add_epi64(_mm512_sub_epi64(r, _mm512_srli_epi64(deltai, 1)), c64(5));
  const __mmask8 approx_parity = _mm512_test_epi64_mask(_mm512_xor_si512(dist, c64(5)), c64(1));
  const __m512i dm = _mm512_and_si512(_mm512_mul_epu32(dist, c64(6554)), low32);
  const __mmask8 divisible = _mm512_cmplt_epu64_mask(_mm512_and_si512(dm, c64(0xFFFF)), c64(6554));
  ss = _mm512_add_epi64(ss, _mm512_srli_epi64(dm, 16));
  __mmask8 y_integer;
  const __mmask8 y_parity = parity(two_fc, cache, beta, &y_integer);
  const __mmask8 odd = _mm512_test_epi64_mask(ss, c64(1));
  const __mmask8 down = divisible & ((y_parity ^ approx_parity) | (odd & y_integer));
  ss = _mm512_mask_sub_epi64(ss, down, ss, c64(1));
  const __m512i small_exp = _mm512_add_epi64(minus_k, c64(Impl::kappa));

  const __m512i out_sig = _mm512_mask_blend_epi64(small, n, ss);
  const __m512i out_exp = _mm512_mask_blend_epi64(small, big_exp, small_exp);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(sig), _mm512_cvtepi64_epi32(out_sig));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(exp), _mm512_cvtepi64_epi32(out_exp));
  if (w != nullptr) eight_words(out_sig, out_exp, special, w);
  return special;
}

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return yes;
}
#endif

}  // namespace

void float_decimals(const float *f, size_t n, uint32_t *sig, int32_t *exp, FloatWords *words) {
  size_t i = 0;
#if defined(__x86_64__)
  if (has_avx512())
    for (; i + 8 <= n; i += 8) {
      FloatWords at{};
      if (words != nullptr)
        at = {words->head + i, words->tail + i, words->point + i, words->len + i};
      const unsigned special = eight(f + i, sig + i, exp + i, words != nullptr ? &at : nullptr);
      for (unsigned m = special; m != 0; m &= m - 1) {
        const unsigned j = static_cast<unsigned>(__builtin_ctz(m));
        one_decimal(f[i + j], sig + i + j, exp + i + j);
      }
    }
#endif
  for (; i < n; i++) {
    one_decimal(f[i], sig + i, exp + i);
    if (words != nullptr) words->len[i] = 0;
  }
}

}  // namespace bwcli
