// Scans of sampling, portable, AVX2 and (weights only) AVX-512. Every scan is
// exact: scaling is one rounded multiplication per value, the maximum is
// order-free up to the sign of a zero maximum (which the row code never
// depends on), counts and integer weights add without rounding, the weight
// arithmetic repeats the portable operations lane by lane, and the filters
// evaluate the same comparisons as the portable loops. Histograms are kept in
// several copies while scanning so that runs of values in one bin do not
// wait on each other's stores.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "frame/target.h"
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

uint64_t weight_hist(const float* x, uint64_t n, float inv_t, float m, uint32_t lo_bin,
                     uint64_t* hist) {
  uint64_t total = 0;
  for (uint64_t i = 0; i < n; ++i) {
    float s = x[i] * inv_t;
    float d = s - m;
    if (!(d >= WINDOW)) continue;
    uint64_t w = fixed_weight(d);
    total += w;
    uint32_t b = order_key(s) >> 21;
    if (b >= lo_bin) hist[b] += w;
  }
  return total;
}

uint64_t gather(const float* x, uint64_t n, float inv_t, uint32_t lo, uint32_t* out) {
  uint64_t c = 0;
  for (uint64_t i = 0; i < n; ++i)
    if (order_key(x[i] * inv_t) >= lo) out[c++] = static_cast<uint32_t>(i);
  return c;
}

uint64_t contenders(const float* x, uint64_t n, float inv_t, float floor, float m, uint32_t* out) {
  uint64_t c = 0;
  for (uint64_t i = 0; i < n; ++i) {
    float s = x[i] * inv_t;
    if (!(s + GUMBEL_BOUND < floor) && !(WINDOW > s - m)) out[c++] = static_cast<uint32_t>(i);
  }
  return c;
}

uint64_t bin_weights(const float* x, float inv_t, float m, const uint32_t* list, uint64_t count,
                     uint32_t bin, uint32_t* keys, uint32_t* weights) {
  uint64_t c = 0;
  for (uint64_t j = 0; j < count; ++j) {
    float s = x[list[j]] * inv_t;
    uint32_t k = order_key(s);
    if ((k >> 21) != bin) continue;
    float d = s - m;
    keys[c] = k;
    weights[c++] = d >= WINDOW ? static_cast<uint32_t>(fixed_weight(d)) : 0;
  }
  return c;
}

uint64_t shortlist(const float* x, float inv_t, uint64_t seed, const float* bounds, float floor,
                   uint32_t* list, uint64_t count) {
  uint64_t c = 0;
  for (uint64_t j = 0; j < count; ++j) {
    const uint32_t i = list[j];
    if (!(x[i] * inv_t + bounds[draw_bits(i, seed) >> NOISE_SHIFT] < floor)) list[c++] = i;
  }
  return c;
}

}  // namespace
}  // namespace portable

namespace {

// Lane orders that move the lanes of an 8-bit mask to the front, in order,
// four bits per lane.
struct PackTable {
  uint32_t order[256];
  constexpr PackTable() : order() {
    for (uint32_t m = 0; m < 256; ++m) {
      uint32_t v = 0, k = 0;
      for (uint32_t lane = 0; lane < 8; ++lane)
        if (m & (1u << lane)) v |= lane << (4 * k++);
      order[m] = v;
    }
  }
};
constexpr PackTable PACK;

// The vector weight histograms' common steps. add_groups adds the weights of
// the groups of eight marked in `live` (bit g: lanes 8g to 8g + 7 of the
// block) into two alternating histogram copies. weight_tail weighs values
// [i, n) as the portable scan does, folds both copies into `hist`, and
// returns the tail's total weight.
void add_groups(uint64_t live, const uint32_t* bin, const uint32_t* w, uint64_t (*h)[BINS]) {
  while (live) {
    const uint64_t j = static_cast<uint64_t>(__builtin_ctzll(live)) * 8;
    live &= live - 1;
    h[0][bin[j]] += w[j];
    h[1][bin[j + 1]] += w[j + 1];
    h[0][bin[j + 2]] += w[j + 2];
    h[1][bin[j + 3]] += w[j + 3];
    h[0][bin[j + 4]] += w[j + 4];
    h[1][bin[j + 5]] += w[j + 5];
    h[0][bin[j + 6]] += w[j + 6];
    h[1][bin[j + 7]] += w[j + 7];
  }
}

uint64_t weight_tail(const float* x, uint64_t i, uint64_t n, float inv_t, float m, uint32_t lo_bin,
                     uint64_t (*h)[BINS], uint64_t* hist) {
  const uint64_t sum = portable::weight_hist(x + i, n - i, inv_t, m, lo_bin, h[0]);
  for (uint32_t k = 0; k < BINS; ++k) hist[k] += h[0][k] + h[1][k];
  return sum;
}

}  // namespace

VOK_TARGET_BEGIN(VOK_TARGET_AVX2)
namespace avx2 {
namespace {

// Values per block of the histogram scans (a multiple of 16, at most 512).
constexpr uint64_t BLOCK = 256;

// Writes the lanes of `v` selected by `mask` to out[0 ..] in lane order and
// returns their count. All eight lanes are stored: out must have room for
// eight values.
inline uint64_t pack8(uint32_t* out, __m256i v, unsigned mask) {
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  __m256i order = _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int32_t>(PACK.order[mask])), shifts);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(v, order));
  return static_cast<uint64_t>(__builtin_popcount(mask));
}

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
  const uint64_t vec_end = n - n % 16;
  uint64_t i = 0;
  // max_ps(v, acc) returns acc when v is NaN: NaN lanes are skipped.
  if (!hist) {
    for (; i < vec_end; i += 16) {
      a = _mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), vt), a);
      b = _mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i + 8), vt), b);
    }
  } else {
    uint32_t h[4][BINS];
    std::memset(h, 0, sizeof h);
    // Bins go through a block buffer: reading lanes back right after their
    // vector store would stall on store forwarding.
    alignas(32) uint32_t bin[BLOCK];
    while (i < vec_end) {
      const uint64_t len = vec_end - i < BLOCK ? vec_end - i : BLOCK;
      for (uint64_t j = 0; j < len; j += 16) {
        __m256 s0 = _mm256_mul_ps(_mm256_loadu_ps(x + i + j), vt);
        __m256 s1 = _mm256_mul_ps(_mm256_loadu_ps(x + i + j + 8), vt);
        a = _mm256_max_ps(s0, a);
        b = _mm256_max_ps(s1, b);
        _mm256_store_si256(reinterpret_cast<__m256i*>(bin + j), _mm256_srli_epi32(keys8(s0), 21));
        _mm256_store_si256(reinterpret_cast<__m256i*>(bin + j + 8),
                           _mm256_srli_epi32(keys8(s1), 21));
      }
      for (uint64_t j = 0; j < len; j += 4) {
        ++h[0][bin[j]];
        ++h[1][bin[j + 1]];
        ++h[2][bin[j + 2]];
        ++h[3][bin[j + 3]];
      }
      i += len;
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

// Weights of eight differences d = s - m, as 32-bit integers, 0 where
// d < -21 or d is NaN. m is the row maximum, so every eligible d lies in
// [-21, 0]; the lanes repeat the portable operations under that bound:
// - y = d * log2(e) lies in [-30.3, 0], so roundf (halves away from zero) is
//   the truncation minus one where the exact fraction y - trunc(y) is at most
//   -1/2 (the sign of a zero k never reaches the weight);
// - k lies in [-30, 0], so the exponent k + 127 never meets its clamp;
// - 2^k * p stays a normal number, so scaling it by 2^30 is exact and folds
//   into the power of two: (2^k * p) * 2^30 = 2^(k + 30) * p, at most 2^30,
//   which the signed conversion truncates exactly.
inline __m256i weights8(__m256 d) {
  const __m256 eligible = _mm256_cmp_ps(d, _mm256_set1_ps(WINDOW), _CMP_GE_OQ);
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 y = _mm256_mul_ps(d, _mm256_set1_ps(EXP_LOG2E));
  __m256 t = _mm256_round_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  __m256 half_down = _mm256_cmp_ps(_mm256_sub_ps(y, t), _mm256_set1_ps(-0.5f), _CMP_LE_OQ);
  __m256 kf = _mm256_sub_ps(t, _mm256_and_ps(half_down, one));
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
  __m256i e = _mm256_add_epi32(_mm256_cvttps_epi32(kf), _mm256_set1_epi32(127 + 30));
  __m256 w = _mm256_mul_ps(_mm256_castsi256_ps(_mm256_slli_epi32(e, 23)), p);
  return _mm256_and_si256(_mm256_cvttps_epi32(w), _mm256_castps_si256(eligible));
}

uint64_t weight_hist(const float* x, uint64_t n, float inv_t, float m, uint32_t lo_bin,
                     uint64_t* hist) {
  const __m256 vt = _mm256_set1_ps(inv_t);
  const __m256 vm = _mm256_set1_ps(m);
  const __m256i vlo = _mm256_set1_epi32(static_cast<int32_t>(lo_bin));
  __m256i total = _mm256_setzero_si256();
  uint64_t h[2][BINS];
  std::memset(h, 0, sizeof h);
  alignas(32) uint32_t bin[BLOCK];
  alignas(32) uint32_t w[BLOCK];
  const uint64_t vec_end = n - n % 8;
  uint64_t i = 0;
  while (i < vec_end) {
    const uint64_t len = vec_end - i < BLOCK ? vec_end - i : BLOCK;
    // Weights and bins of the block; lanes without weight or below lo_bin
    // store weight 0.
    uint64_t live = 0;
    for (uint64_t j = 0; j < len; j += 8) {
      __m256 s = _mm256_mul_ps(_mm256_loadu_ps(x + i + j), vt);
      __m256i wv = weights8(_mm256_sub_ps(s, vm));
      total = _mm256_add_epi64(total, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(wv)));
      total = _mm256_add_epi64(total, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(wv, 1)));
      __m256i b = _mm256_srli_epi32(keys8(s), 21);
      wv = _mm256_and_si256(wv, _mm256_cmpeq_epi32(_mm256_max_epu32(b, vlo), b));
      _mm256_store_si256(reinterpret_cast<__m256i*>(w + j), wv);
      _mm256_store_si256(reinterpret_cast<__m256i*>(bin + j), b);
      live |= static_cast<uint64_t>(!_mm256_testz_si256(wv, wv)) << (j / 8);
    }
    // Groups of eight without weight to add are skipped.
    add_groups(live, bin, w, h);
    i += len;
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
  uint64_t sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  return sum + weight_tail(x, i, n, inv_t, m, lo_bin, h, hist);
}

uint64_t gather(const float* x, uint64_t n, float inv_t, uint32_t lo, uint32_t* out) {
  const __m256 vt = _mm256_set1_ps(inv_t);
  const __m256i vlo = _mm256_set1_epi32(static_cast<int32_t>(lo));
  const __m256i lane_ids = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  uint64_t c = 0;
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i k0 = keys8(_mm256_mul_ps(_mm256_loadu_ps(x + i), vt));
    __m256i k1 = keys8(_mm256_mul_ps(_mm256_loadu_ps(x + i + 8), vt));
    // key >= lo exactly when max(key, lo) == key (unsigned).
    __m256i g0 = _mm256_cmpeq_epi32(_mm256_max_epu32(k0, vlo), k0);
    __m256i g1 = _mm256_cmpeq_epi32(_mm256_max_epu32(k1, vlo), k1);
    unsigned h0 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(g0)));
    unsigned h1 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(g1)));
    if (h0 | h1) {
      // c <= i: the stored lanes stay below n.
      __m256i at = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(i)), lane_ids);
      c += pack8(out + c, at, h0);
      c += pack8(out + c, _mm256_add_epi32(at, _mm256_set1_epi32(8)), h1);
    }
  }
  for (; i < n; ++i)
    if (order_key(x[i] * inv_t) >= lo) out[c++] = static_cast<uint32_t>(i);
  return c;
}

uint64_t contenders(const float* x, uint64_t n, float inv_t, float floor, float m, uint32_t* out) {
  const __m256 vt = _mm256_set1_ps(inv_t);
  const __m256 vf = _mm256_set1_ps(floor);
  const __m256 vm = _mm256_set1_ps(m);
  const __m256 bound = _mm256_set1_ps(GUMBEL_BOUND);
  const __m256 window = _mm256_set1_ps(WINDOW);
  const __m256i lane_ids = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  uint64_t c = 0;
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 s = _mm256_mul_ps(_mm256_loadu_ps(x + i), vt);
    // Lanes to drop: s + 17 < floor, or -21 > s - m (both false for NaN).
    __m256 drop = _mm256_or_ps(_mm256_cmp_ps(_mm256_add_ps(s, bound), vf, _CMP_LT_OQ),
                               _mm256_cmp_ps(window, _mm256_sub_ps(s, vm), _CMP_GT_OQ));
    unsigned keep = ~static_cast<unsigned>(_mm256_movemask_ps(drop)) & 0xFFu;
    // c <= i: the eight stored lanes stay below n.
    c += pack8(out + c, _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(i)), lane_ids), keep);
  }
  for (; i < n; ++i) {
    float s = x[i] * inv_t;
    if (!(s + GUMBEL_BOUND < floor) && !(WINDOW > s - m)) out[c++] = static_cast<uint32_t>(i);
  }
  return c;
}

uint64_t bin_weights(const float* x, float inv_t, float m, const uint32_t* list, uint64_t count,
                     uint32_t bin, uint32_t* keys, uint32_t* weights) {
  const __m256 vt = _mm256_set1_ps(inv_t);
  const __m256 vm = _mm256_set1_ps(m);
  const __m256i vbin = _mm256_set1_epi32(static_cast<int32_t>(bin));
  uint64_t c = 0;
  uint64_t j = 0;
  for (; j + 8 <= count; j += 8) {
    __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(list + j));
    __m256 s = _mm256_mul_ps(_mm256_i32gather_ps(x, idx, 4), vt);
    __m256i k = keys8(s);
    unsigned in = static_cast<unsigned>(_mm256_movemask_ps(
        _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_srli_epi32(k, 21), vbin))));
    if (!in) continue;
    __m256i w = weights8(_mm256_sub_ps(s, vm));
    pack8(keys + c, k, in);
    c += pack8(weights + c, w, in);
  }
  return c + portable::bin_weights(x, inv_t, m, list + j, count - j, bin, keys + c, weights + c);
}

// Low 64 bits of a * c in each lane.
inline __m256i mul64(__m256i a, uint64_t c) {
  const __m256i cl = _mm256_set1_epi64x(static_cast<int64_t>(c & 0xFFFFFFFFu));
  const __m256i ch = _mm256_set1_epi64x(static_cast<int64_t>(c >> 32));
  __m256i lo = _mm256_mul_epu32(a, cl);
  __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), cl),
                                   _mm256_mul_epu32(a, ch));
  return _mm256_add_epi64(lo, _mm256_slli_epi64(cross, 32));
}

// Noise bounds of four indices: the draw bits' run, looked up in `bounds`.
inline __m128 bounds4(__m256i i, __m256i seed, const float* bounds) {
  __m256i y = _mm256_xor_si256(mul64(i, 0x9E3779B97F4A7C15ull), seed);
  y = _mm256_xor_si256(y, _mm256_srli_epi64(y, 32));
  y = mul64(y, 0xBF58476D1CE4E5B9ull);
  y = _mm256_xor_si256(y, _mm256_srli_epi64(y, 29));
  y = mul64(y, 0x94D049BB133111EBull);
  return _mm256_i64gather_ps(bounds, _mm256_srli_epi64(y, 41 + NOISE_SHIFT), 4);
}

uint64_t shortlist(const float* x, float inv_t, uint64_t seed, const float* bounds, float floor,
                   uint32_t* list, uint64_t count) {
  const __m256 vt = _mm256_set1_ps(inv_t);
  const __m256 vf = _mm256_set1_ps(floor);
  const __m256i vseed = _mm256_set1_epi64x(static_cast<int64_t>(seed));
  uint64_t c = 0;
  uint64_t j = 0;
  for (; j + 8 <= count; j += 8) {
    __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(list + j));
    __m256 s = _mm256_mul_ps(_mm256_i32gather_ps(x, idx, 4), vt);
    __m128 b0 = bounds4(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(idx)), vseed, bounds);
    __m128 b1 = bounds4(_mm256_cvtepu32_epi64(_mm256_extracti128_si256(idx, 1)), vseed, bounds);
    __m256 drop = _mm256_cmp_ps(_mm256_add_ps(s, _mm256_set_m128(b1, b0)), vf, _CMP_LT_OQ);
    unsigned keep = ~static_cast<unsigned>(_mm256_movemask_ps(drop)) & 0xFFu;
    // c <= j: the eight stored lanes overwrite only entries already read.
    c += pack8(list + c, idx, keep);
  }
  for (; j < count; ++j) {
    const uint32_t i = list[j];
    if (!(x[i] * inv_t + bounds[draw_bits(i, seed) >> NOISE_SHIFT] < floor)) list[c++] = i;
  }
  return c;
}

}  // namespace
}  // namespace avx2
VOK_TARGET_END

VOK_TARGET_BEGIN(VOK_TARGET_AVX512)
// GCC 12 reports its own intrinsic headers' undefined pass-through operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
namespace avx512 {
namespace {

constexpr uint64_t BLOCK = 256;

// Sixteen lanes of the AVX2 weights8, with the same bounds and operations.
inline __m512i weights16(__m512 d) {
  const __mmask16 eligible = _mm512_cmp_ps_mask(d, _mm512_set1_ps(WINDOW), _CMP_GE_OQ);
  const __m512 one = _mm512_set1_ps(1.0f);
  __m512 y = _mm512_mul_ps(d, _mm512_set1_ps(EXP_LOG2E));
  __m512 t = _mm512_roundscale_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  __mmask16 half_down = _mm512_cmp_ps_mask(_mm512_sub_ps(y, t), _mm512_set1_ps(-0.5f), _CMP_LE_OQ);
  __m512 kf = _mm512_mask_sub_ps(t, half_down, t, one);
  __m512 r = _mm512_add_ps(_mm512_add_ps(d, _mm512_mul_ps(kf, _mm512_set1_ps(EXP_LN2_HI))),
                           _mm512_mul_ps(kf, _mm512_set1_ps(EXP_LN2_LO)));
  __m512 p = _mm512_set1_ps(EXP_C7);
  p = _mm512_add_ps(_mm512_set1_ps(EXP_C6), _mm512_mul_ps(r, p));
  p = _mm512_add_ps(_mm512_set1_ps(EXP_C5), _mm512_mul_ps(r, p));
  p = _mm512_add_ps(_mm512_set1_ps(EXP_C4), _mm512_mul_ps(r, p));
  p = _mm512_add_ps(_mm512_set1_ps(EXP_C3), _mm512_mul_ps(r, p));
  p = _mm512_add_ps(_mm512_set1_ps(EXP_C2), _mm512_mul_ps(r, p));
  p = _mm512_add_ps(one, _mm512_mul_ps(r, p));
  p = _mm512_add_ps(one, _mm512_mul_ps(r, p));
  __m512i e = _mm512_add_epi32(_mm512_cvttps_epi32(kf), _mm512_set1_epi32(127 + 30));
  __m512 w = _mm512_mul_ps(_mm512_castsi512_ps(_mm512_slli_epi32(e, 23)), p);
  return _mm512_maskz_cvttps_epi32(eligible, w);
}

uint64_t weight_hist(const float* x, uint64_t n, float inv_t, float m, uint32_t lo_bin,
                     uint64_t* hist) {
  const __m512 vt = _mm512_set1_ps(inv_t);
  const __m512 vm = _mm512_set1_ps(m);
  const __m512i sign = _mm512_set1_epi32(INT32_MIN);
  const __m512i vlo = _mm512_set1_epi32(static_cast<int32_t>(lo_bin));
  __m512i total = _mm512_setzero_si512();
  uint64_t h[2][BINS];
  std::memset(h, 0, sizeof h);
  alignas(64) uint32_t bin[BLOCK];
  alignas(64) uint32_t w[BLOCK];
  const uint64_t vec_end = n - n % 16;
  uint64_t i = 0;
  while (i < vec_end) {
    const uint64_t len = vec_end - i < BLOCK ? vec_end - i : BLOCK;
    uint64_t live = 0;  // one bit per group of eight with weight to add
    for (uint64_t j = 0; j < len; j += 16) {
      __m512 s = _mm512_mul_ps(_mm512_loadu_ps(x + i + j), vt);
      __m512i wv = weights16(_mm512_sub_ps(s, vm));
      total = _mm512_add_epi64(total, _mm512_cvtepu32_epi64(_mm512_castsi512_si256(wv)));
      total = _mm512_add_epi64(total, _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(wv, 1)));
      __m512i b = _mm512_castps_si512(s);
      b = _mm512_srli_epi32(_mm512_xor_si512(b, _mm512_or_si512(_mm512_srai_epi32(b, 31), sign)), 21);
      wv = _mm512_maskz_mov_epi32(_mm512_cmpge_epu32_mask(b, vlo), wv);
      _mm512_store_si512(w + j, wv);
      _mm512_store_si512(bin + j, b);
      unsigned nz = _mm512_test_epi32_mask(wv, wv);
      live |= static_cast<uint64_t>((nz & 0xFFu) != 0) << (j / 8);
      live |= static_cast<uint64_t>((nz >> 8) != 0) << (j / 8 + 1);
    }
    add_groups(live, bin, w, h);
    i += len;
  }
  uint64_t sum = _mm512_reduce_add_epi64(total);
  return sum + weight_tail(x, i, n, inv_t, m, lo_bin, h, hist);
}

}  // namespace
}  // namespace avx512
#pragma GCC diagnostic pop
VOK_TARGET_END

namespace {

const Scans PORTABLE = {"portable",          portable::argmax, portable::max_hist,
                        portable::weight_hist, portable::gather, portable::contenders,
                        portable::bin_weights, portable::shortlist};
const Scans AVX2 = {"avx2",          avx2::argmax, avx2::max_hist, avx2::weight_hist,
                    avx2::gather,    avx2::contenders, avx2::bin_weights, avx2::shortlist};

// The AVX2 scans with the AVX-512 weights, the one scan whose arithmetic
// gains from wider vectors.
const Scans AVX512 = {"avx512",      avx2::argmax, avx2::max_hist, avx512::weight_hist,
                      avx2::gather,  avx2::contenders, avx2::bin_weights, avx2::shortlist};

struct Forms {
  const Scans* list[3];
  int count = 0;
  Forms() {
    // libgcc's feature test includes the operating system's register-state support.
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && __builtin_cpu_supports("avx512f")) list[count++] = &AVX512;
    if (avx2) list[count++] = &AVX2;
    list[count++] = &PORTABLE;
  }
};

}  // namespace

const Scans* const* scan_forms(int* count) {
  static const Forms forms;
  *count = forms.count;
  return forms.list;
}

const Scans& best_scans() {
  int n;
  return *scan_forms(&n)[0];
}

}  // namespace vok::sample
