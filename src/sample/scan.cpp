// Full-row scans of sampling, portable and AVX2. Every scan is exact: scaling
// is one rounded multiplication per value, the maximum is order-free (the
// sign of a zero maximum never reaches a result), counts and integer weights
// add without rounding, and the weight arithmetic repeats the portable
// operations lane by lane. Histograms are kept in several copies while
// scanning so that runs of values in one bin do not wait on each other's
// stores.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "sample/row.h"

namespace vok::sample {

namespace portable {
namespace {

uint64_t argmax(const float* x, uint64_t n) {
  float best = -INFINITY;
  uint64_t choice = 0;
  for (uint64_t i = 0; i < n; ++i)
    if (x[i] > best) {
      best = x[i];
      choice = i;
    }
  return choice;
}

float max_hist(const float* x, uint64_t n, float inv_t, uint32_t* hist) {
  float m = -INFINITY;
  if (!hist) {
    for (uint64_t i = 0; i < n; ++i) {
      float s = x[i] * inv_t;
      m = s > m ? s : m;
    }
    return m;
  }
  uint32_t h[4][BINS] = {};
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int j = 0; j < 4; ++j) {
      float s = x[i + j] * inv_t;
      m = s > m ? s : m;
      ++h[j][order_key(s) >> 21];
    }
  }
  for (; i < n; ++i) {
    float s = x[i] * inv_t;
    m = s > m ? s : m;
    ++h[0][order_key(s) >> 21];
  }
  for (uint32_t b = 0; b < BINS; ++b) hist[b] += h[0][b] + h[1][b] + h[2][b] + h[3][b];
  return m;
}

void weight_hist(const float* x, uint64_t n, float inv_t, float m, uint64_t* hist) {
  for (uint64_t i = 0; i < n; ++i) {
    float s = x[i] * inv_t;
    float d = s - m;
    if (d >= WINDOW) hist[order_key(s) >> 21] += fixed_weight(d);
  }
}

uint64_t gather(const float* x, uint64_t n, float inv_t, uint32_t lo, uint32_t* out) {
  uint64_t c = 0;
  for (uint64_t i = 0; i < n; ++i)
    if (order_key(x[i] * inv_t) >= lo) out[c++] = static_cast<uint32_t>(i);
  return c;
}

}  // namespace
}  // namespace portable

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
namespace {

// Order keys of eight values.
inline __m256i keys8(__m256 s) {
  __m256i b = _mm256_castps_si256(s);
  __m256i flip = _mm256_or_si256(_mm256_srai_epi32(b, 31), _mm256_set1_epi32(INT32_MIN));
  return _mm256_xor_si256(b, flip);
}

// Largest lane; the lanes are never NaN.
inline float hmax8(__m256 v) {
  __m128 a = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  a = _mm_max_ps(a, _mm_movehl_ps(a, a));
  a = _mm_max_ss(a, _mm_shuffle_ps(a, a, 1));
  return _mm_cvtss_f32(a);
}

uint64_t argmax(const float* x, uint64_t n) {
  // Blocks of 64: a block is looked at value by value only when its maximum
  // beats the best so far, which keeps "first index of the largest" exact.
  float best = -INFINITY;
  uint64_t choice = 0;
  uint64_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m256 a = _mm256_set1_ps(-INFINITY), b = a, c = a, d = a;
    for (int j = 0; j < 64; j += 32) {
      a = _mm256_max_ps(_mm256_loadu_ps(x + i + j), a);
      b = _mm256_max_ps(_mm256_loadu_ps(x + i + j + 8), b);
      c = _mm256_max_ps(_mm256_loadu_ps(x + i + j + 16), c);
      d = _mm256_max_ps(_mm256_loadu_ps(x + i + j + 24), d);
    }
    float bm = hmax8(_mm256_max_ps(_mm256_max_ps(a, b), _mm256_max_ps(c, d)));
    if (bm > best) {
      for (uint64_t j = i; j < i + 64; ++j)
        if (x[j] > best) {
          best = x[j];
          choice = j;
        }
    }
  }
  for (; i < n; ++i)
    if (x[i] > best) {
      best = x[i];
      choice = i;
    }
  return choice;
}

float max_hist(const float* x, uint64_t n, float inv_t, uint32_t* hist) {
  const __m256 vt = _mm256_set1_ps(inv_t);
  __m256 a = _mm256_set1_ps(-INFINITY), b = a;
  uint64_t i = 0;
  // max_ps(v, acc) returns acc when v is NaN: NaN lanes are skipped.
  if (!hist) {
    for (; i + 16 <= n; i += 16) {
      a = _mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), vt), a);
      b = _mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i + 8), vt), b);
    }
  } else {
    uint32_t h[4][BINS];
    std::memset(h, 0, sizeof h);
    alignas(32) uint32_t bin[16];
    for (; i + 16 <= n; i += 16) {
      __m256 s0 = _mm256_mul_ps(_mm256_loadu_ps(x + i), vt);
      __m256 s1 = _mm256_mul_ps(_mm256_loadu_ps(x + i + 8), vt);
      a = _mm256_max_ps(s0, a);
      b = _mm256_max_ps(s1, b);
      _mm256_store_si256(reinterpret_cast<__m256i*>(bin), _mm256_srli_epi32(keys8(s0), 21));
      _mm256_store_si256(reinterpret_cast<__m256i*>(bin + 8), _mm256_srli_epi32(keys8(s1), 21));
      for (int j = 0; j < 16; j += 4) {
        ++h[0][bin[j]];
        ++h[1][bin[j + 1]];
        ++h[2][bin[j + 2]];
        ++h[3][bin[j + 3]];
      }
    }
    for (uint64_t k = i; k < n; ++k) ++h[0][order_key(x[k] * inv_t) >> 21];
    for (uint32_t k = 0; k < BINS; k += 8) {
      __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hist + k));
      for (int c = 0; c < 4; ++c)
        s = _mm256_add_epi32(s, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h[c] + k)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(hist + k), s);
    }
  }
  float m = hmax8(_mm256_max_ps(a, b));
  for (; i < n; ++i) {
    float s = x[i] * inv_t;
    m = s > m ? s : m;
  }
  return m;
}

// Weights of eight differences d = s - m, as 32-bit integers (at most 2^30),
// 0 where d < -21 or d is NaN.
inline __m256i weights8(__m256 d) {
  const __m256 eligible = _mm256_cmp_ps(d, _mm256_set1_ps(WINDOW), _CMP_GE_OQ);
  // roundf (halves away from zero): truncate, then step away from zero when
  // the exact fraction reaches one half.
  __m256 y = _mm256_mul_ps(d, _mm256_set1_ps(EXP_LOG2E));
  __m256 t = _mm256_round_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  __m256 f = _mm256_sub_ps(y, t);
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 kf = _mm256_blendv_ps(t, _mm256_sub_ps(t, one),
                               _mm256_cmp_ps(f, _mm256_set1_ps(-0.5f), _CMP_LE_OQ));
  kf = _mm256_blendv_ps(kf, _mm256_add_ps(kf, one),
                        _mm256_cmp_ps(f, _mm256_set1_ps(0.5f), _CMP_GE_OQ));
  __m256i k = _mm256_cvttps_epi32(kf);
  __m256 r = _mm256_add_ps(_mm256_add_ps(d, _mm256_mul_ps(kf, _mm256_set1_ps(EXP_LN2_HI))),
                           _mm256_mul_ps(kf, _mm256_set1_ps(EXP_LN2_LO)));
  __m256 p = _mm256_set1_ps(EXP_C7);
  p = _mm256_add_ps(_mm256_set1_ps(EXP_C6), _mm256_mul_ps(r, p));
  p = _mm256_add_ps(_mm256_set1_ps(EXP_C5), _mm256_mul_ps(r, p));
  p = _mm256_add_ps(_mm256_set1_ps(EXP_C4), _mm256_mul_ps(r, p));
  p = _mm256_add_ps(_mm256_set1_ps(EXP_C3), _mm256_mul_ps(r, p));
  p = _mm256_add_ps(_mm256_set1_ps(EXP_C2), _mm256_mul_ps(r, p));
  p = _mm256_add_ps(one, _mm256_mul_ps(r, p));
  p = _mm256_add_ps(one, _mm256_mul_ps(r, p));
  __m256i e = _mm256_add_epi32(k, _mm256_set1_epi32(127));
  e = _mm256_min_epi32(_mm256_max_epi32(e, _mm256_set1_epi32(1)), _mm256_set1_epi32(254));
  __m256 pow2 = _mm256_castsi256_ps(_mm256_slli_epi32(e, 23));
  __m256 w = _mm256_mul_ps(_mm256_mul_ps(pow2, p), _mm256_set1_ps(WEIGHT_SCALE));
  // Eligible weights lie in [0, 2^30]: the signed conversion truncates them
  // exactly.
  return _mm256_and_si256(_mm256_cvttps_epi32(w), _mm256_castps_si256(eligible));
}

void weight_hist(const float* x, uint64_t n, float inv_t, float m, uint64_t* hist) {
  const __m256 vt = _mm256_set1_ps(inv_t);
  const __m256 vm = _mm256_set1_ps(m);
  uint64_t h[2][BINS];
  std::memset(h, 0, sizeof h);
  alignas(32) uint32_t bin[8];
  alignas(32) uint32_t w[8];
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 s = _mm256_mul_ps(_mm256_loadu_ps(x + i), vt);
    __m256i wv = weights8(_mm256_sub_ps(s, vm));
    unsigned live = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(wv, _mm256_setzero_si256()))));
    if (!live) continue;
    _mm256_store_si256(reinterpret_cast<__m256i*>(bin), _mm256_srli_epi32(keys8(s), 21));
    _mm256_store_si256(reinterpret_cast<__m256i*>(w), wv);
    if (live == 0xFF) {
      for (int j = 0; j < 8; j += 2) {
        h[0][bin[j]] += w[j];
        h[1][bin[j + 1]] += w[j + 1];
      }
    } else {
      while (live) {
        int j = __builtin_ctz(live);
        live &= live - 1;
        h[j & 1][bin[j]] += w[j];
      }
    }
  }
  for (; i < n; ++i) {
    float s = x[i] * inv_t;
    float d = s - m;
    if (d >= WINDOW) h[0][order_key(s) >> 21] += fixed_weight(d);
  }
  for (uint32_t k = 0; k < BINS; ++k) hist[k] += h[0][k] + h[1][k];
}

uint64_t gather(const float* x, uint64_t n, float inv_t, uint32_t lo, uint32_t* out) {
  const __m256 vt = _mm256_set1_ps(inv_t);
  const __m256i vlo = _mm256_set1_epi32(static_cast<int32_t>(lo));
  uint64_t c = 0;
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i k0 = keys8(_mm256_mul_ps(_mm256_loadu_ps(x + i), vt));
    __m256i k1 = keys8(_mm256_mul_ps(_mm256_loadu_ps(x + i + 8), vt));
    // key >= lo exactly when max(key, lo) == key (unsigned).
    __m256i g0 = _mm256_cmpeq_epi32(_mm256_max_epu32(k0, vlo), k0);
    __m256i g1 = _mm256_cmpeq_epi32(_mm256_max_epu32(k1, vlo), k1);
    unsigned hit = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(g0))) |
                   (static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(g1))) << 8);
    while (hit) {
      out[c++] = static_cast<uint32_t>(i + __builtin_ctz(hit));
      hit &= hit - 1;
    }
  }
  for (; i < n; ++i)
    if (order_key(x[i] * inv_t) >= lo) out[c++] = static_cast<uint32_t>(i);
  return c;
}

}  // namespace
}  // namespace avx2
#pragma GCC pop_options

namespace {

const Scans PORTABLE = {"portable", portable::argmax, portable::max_hist, portable::weight_hist,
                        portable::gather};
const Scans AVX2 = {"avx2", avx2::argmax, avx2::max_hist, avx2::weight_hist, avx2::gather};

bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

}  // namespace

const Scans* const* scan_forms(int* count) {
  static const Scans* const with_avx2[] = {&AVX2, &PORTABLE};
  static const Scans* const without[] = {&PORTABLE};
  static const bool avx2_ok = has_avx2();
  *count = avx2_ok ? 2 : 1;
  return avx2_ok ? with_avx2 : without;
}

const Scans& best_scans() {
  int n;
  return *scan_forms(&n)[0];
}

}  // namespace vok::sample
