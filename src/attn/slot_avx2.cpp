// Slot kernel with 256-bit vectors. Score order per head: two 8-lane
// accumulators (elements 0-7 and 8-15 of each 16-element block), added lane
// by lane, the eight sums reduced by a fixed pairwise tree, then the
// remaining elements by scalar fma onto the sum.
#include <immintrin.h>
#include <math.h>

#include <cstdint>

#include "attn/kernel.h"
#include "frame/target.h"

VOK_TARGET_BEGIN(VOK_TARGET_AVX2)
// GCC 12 warns about the deliberately undefined upper lanes inside its own
// set1/setzero intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vok::attn {
namespace {

inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
inline __m256 load8(const uint16_t* p) {
  __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(w), 16));
}
inline float widen1(float x) { return x; }
inline float widen1(uint16_t w) {
  return _mm_cvtss_f32(_mm_castsi128_ps(_mm_cvtsi32_si128(static_cast<int>(uint32_t{w} << 16))));
}
inline float fma1(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

// Tree sums of four 8-lane vectors at once: lane j of the result is
// ((S_j[0] + S_j[1]) + (S_j[2] + S_j[3])) + ((S_j[4] + S_j[5]) + (S_j[6] + S_j[7])).
// A 4x4 transpose inside each 128-bit lane puts element l of all four heads
// side by side.
inline __m128 reduce4(__m256 s0, __m256 s1, __m256 s2, __m256 s3) {
  __m256 t0 = _mm256_unpacklo_ps(s0, s1), t1 = _mm256_unpackhi_ps(s0, s1);
  __m256 t2 = _mm256_unpacklo_ps(s2, s3), t3 = _mm256_unpackhi_ps(s2, s3);
  __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  __m256 p01 = _mm256_add_ps(u0, u1);  // low half: S0+S1, high half: S4+S5
  __m256 p23 = _mm256_add_ps(u2, u3);  // low half: S2+S3, high half: S6+S7
  __m256 q = _mm256_add_ps(p01, p23);  // low: (S0+S1)+(S2+S3), high: (S4+S5)+(S6+S7)
  return _mm_add_ps(_mm256_castps256_ps128(q), _mm256_extractf128_ps(q, 1));
}

// Raw scores of N (4, 2 or 1) heads starting at q against key row k; each
// loaded piece of k serves all N heads. Unused lanes stay +0.
template <int N, class E>
inline void score_block(const float* q, uint64_t hd, const E* k, float* out) {
  const uint64_t nb = hd / 16;
  __m256 l0 = _mm256_setzero_ps(), l1 = l0, l2 = l0, l3 = l0;
  __m256 h0 = l0, h1 = l0, h2 = l0, h3 = l0;
  for (uint64_t b = 0; b < nb; ++b) {
    const uint64_t o = 16 * b;
    __m256 kl = load8(k + o), kh = load8(k + o + 8);
    l0 = _mm256_fmadd_ps(kl, _mm256_loadu_ps(q + o), l0);
    h0 = _mm256_fmadd_ps(kh, _mm256_loadu_ps(q + o + 8), h0);
    if (N > 1) {
      l1 = _mm256_fmadd_ps(kl, _mm256_loadu_ps(q + hd + o), l1);
      h1 = _mm256_fmadd_ps(kh, _mm256_loadu_ps(q + hd + o + 8), h1);
    }
    if (N > 2) {
      l2 = _mm256_fmadd_ps(kl, _mm256_loadu_ps(q + 2 * hd + o), l2);
      h2 = _mm256_fmadd_ps(kh, _mm256_loadu_ps(q + 2 * hd + o + 8), h2);
      l3 = _mm256_fmadd_ps(kl, _mm256_loadu_ps(q + 3 * hd + o), l3);
      h3 = _mm256_fmadd_ps(kh, _mm256_loadu_ps(q + 3 * hd + o + 8), h3);
    }
  }
  __m128 r = reduce4(_mm256_add_ps(l0, h0), _mm256_add_ps(l1, h1), _mm256_add_ps(l2, h2),
                     _mm256_add_ps(l3, h3));
  for (uint64_t d = 16 * nb; d < hd; ++d) {
    __m128 kd = _mm_set1_ps(widen1(k[d]));
    __m128 qd = _mm_set_ps(N > 2 ? q[3 * hd + d] : 0.0f, N > 2 ? q[2 * hd + d] : 0.0f,
                           N > 1 ? q[hd + d] : 0.0f, q[d]);
    r = _mm_fmadd_ps(kd, qd, r);
  }
  alignas(16) float tmp[4];
  _mm_store_ps(tmp, r);
  for (int j = 0; j < N; ++j) out[j] = tmp[j];
}

// Positions are taken in blocks of kBlock and heads in chunks of at most
// kChunk: first the scores of the block, then the online softmax position by
// position (its expf calls have independent arguments), then the value rows
// fold into the accumulators four positions at a time. Per element the
// operations are those of the one-position-at-a-time loop: a rescale
// multiplies by c before the position's fma, a position without rescale
// multiplies by 1, which changes no value.
constexpr uint64_t kBlock = 8;
constexpr uint64_t kChunk = kSoftmaxChunk;
// Positions ahead whose key and value lines are prefetched.
constexpr uint64_t kAhead = kBlock;

inline void prefetch_row(const void* p, uint64_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (uint64_t o = 0; o < bytes; o += 64) _mm_prefetch(c + o, _MM_HINT_T0);
}

// Value fold held in registers: four positions at a time, two heads at a
// time (what the sixteen 256-bit registers hold: eight weights, four value
// pieces, one accumulator). Each widened 8-element value piece is loaded
// once per pair of heads, and no widened copy goes through memory. Per
// accumulator element the operations are those of the one-position-at-a-time
// loop, in position order: multiply by c when the block rescaled, then the fma.
template <uint64_t NH, bool Rescale, class E>
inline void fold4(const E* v, uint64_t hd, uint64_t full, float* acc, const float (*w)[kChunk],
                  const float (*c)[kChunk], uint64_t j0) {
  __m256 wv[4][NH];
  for (uint64_t i = 0; i < 4; ++i)
    for (uint64_t h = 0; h < NH; ++h) wv[i][h] = _mm256_set1_ps(w[i][j0 + h]);
  for (uint64_t d = 0; d < full; d += 8) {
    __m256 x[4];
    for (uint64_t i = 0; i < 4; ++i) x[i] = load8(v + i * hd + d);
    for (uint64_t h = 0; h < NH; ++h) {
      float* row = acc + (j0 + h) * hd + d;
      __m256 a = _mm256_loadu_ps(row);
      for (uint64_t i = 0; i < 4; ++i) {
        if (Rescale) a = _mm256_mul_ps(a, _mm256_set1_ps(c[i][j0 + h]));
        a = _mm256_fmadd_ps(x[i], wv[i][h], a);
      }
      _mm256_storeu_ps(row, a);
    }
  }
}

template <bool Rescale, class E>
inline void values4(const E* v, uint64_t hd, uint64_t nh, float* acc, const float (*w)[kChunk],
                    const float (*c)[kChunk]) {
  const uint64_t full = hd / 16 * 16;
  uint64_t j = 0;
  for (; j + 2 <= nh; j += 2) fold4<2, Rescale>(v, hd, full, acc, w, c, j);
  if (j < nh) fold4<1, Rescale>(v, hd, full, acc, w, c, j);
  for (uint64_t d = full; d < hd; ++d)
    for (uint64_t h = 0; h < nh; ++h) {
      float a = acc[h * hd + d];
      for (uint64_t i = 0; i < 4; ++i) {
        if (Rescale) a = a * c[i][h];
        a = fma1(widen1(v[i * hd + d]), w[i][h], a);
      }
      acc[h * hd + d] = a;
    }
}

template <class E>
inline void values_block8(const E* v, uint64_t hd, uint64_t nh, float* acc, bool rescale,
                          const float (*w)[kChunk], const float (*c)[kChunk]) {
  for (uint64_t i = 0; i < kBlock; i += 4) {
    if (rescale)
      values4<true>(v + i * hd, hd, nh, acc, w + i, c + i);
    else
      values4<false>(v + i * hd, hd, nh, acc, w + i, c + i);
  }
}

template <class E>
void values_tail(const E* v, uint64_t hd, uint64_t np, uint64_t nh, float* acc,
                 const float (*w)[kChunk], const float (*c)[kChunk]) {
  for (uint64_t i = 0; i < np; ++i)
    for (uint64_t j = 0; j < nh; ++j) {
      float* row = acc + j * hd;
      const __m256 cv = _mm256_set1_ps(c[i][j]), wv = _mm256_set1_ps(w[i][j]);
      uint64_t d = 0;
      for (; d + 8 <= hd; d += 8)
        _mm256_storeu_ps(row + d, _mm256_fmadd_ps(load8(v + i * hd + d), wv,
                                                  _mm256_mul_ps(_mm256_loadu_ps(row + d), cv)));
      for (; d < hd; ++d) row[d] = fma1(widen1(v[i * hd + d]), w[i][j], row[d] * c[i][j]);
    }
}

template <class E>
void range(const DecodeArgs<E>& a, uint64_t kv_head, uint64_t start, uint64_t end, float* record,
           float*) {
  const uint64_t hd = a.head_dim, group = a.group;
  float* mx = record + group * hd;
  float* sm = mx + group;
  const E* kbase = a.keys + kv_head * a.key_stride;
  const E* vbase = a.values + kv_head * a.value_stride;
  float sc[kBlock][kChunk], w[kBlock][kChunk], c[kBlock][kChunk];
  for (uint64_t j0 = 0; j0 < group; j0 += kChunk) {
    const uint64_t nh = group - j0 < kChunk ? group - j0 : kChunk;
    const float* q = a.query + (kv_head * group + j0) * hd;
    float* acc = record + j0 * hd;
    for (uint64_t p0 = start; p0 < end; p0 += kBlock) {
      const uint64_t np = end - p0 < kBlock ? end - p0 : kBlock;
      const E* k = kbase + p0 * hd;
      const E* v = vbase + p0 * hd;
      for (uint64_t i = 0; i < np; ++i) {
        if (p0 + i + kAhead < end) {
          prefetch_row(k + (i + kAhead) * hd, hd * sizeof(E));
          prefetch_row(v + (i + kAhead) * hd, hd * sizeof(E));
        }
        uint64_t j = 0;
        for (; j + 4 <= nh; j += 4) score_block<4>(q + j * hd, hd, k + i * hd, &sc[i][j]);
        if (j + 2 <= nh) {
          score_block<2>(q + j * hd, hd, k + i * hd, &sc[i][j]);
          j += 2;
        }
        if (j < nh) score_block<1>(q + j * hd, hd, k + i * hd, &sc[i][j]);
      }
      const bool rescale = softmax_block(sc, np, nh, a.scale, mx + j0, sm + j0, w, c);
      if (np == kBlock)
        values_block8(v, hd, nh, acc, rescale, w, c);
      else
        values_tail(v, hd, np, nh, acc, w, c);
    }
  }
}

}  // namespace

void range_avx2(const DecodeArgs<float>& a, uint64_t kv_head, uint64_t start, uint64_t end,
                float* record, float* scratch) {
  range(a, kv_head, start, end, record, scratch);
}
void range_avx2(const DecodeArgs<uint16_t>& a, uint64_t kv_head, uint64_t start, uint64_t end,
                float* record, float* scratch) {
  range(a, kv_head, start, end, record, scratch);
}

}  // namespace vok::attn

#pragma GCC diagnostic pop
VOK_TARGET_END
