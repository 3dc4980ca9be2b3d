// Slot kernel with 512-bit vectors. Score order per head: sixteen lane
// accumulators over the full 16-element blocks, lanes added one after the
// other in lane order, then the remaining elements by scalar fma onto the sum.
#include <immintrin.h>
#include <math.h>

#include <cstdint>

#include "attn/kernel.h"

#pragma GCC push_options
// GCC 12 warns about the deliberately undefined upper lanes inside its own
// set1/setzero intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC target("avx512f,avx512bw,avx512vl,avx2,fma")

namespace vok::attn {
namespace {

inline __m512 load16(const float* p) { return _mm512_loadu_ps(p); }
inline __m512 load16(const uint16_t* p) {
  __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(w), 16));
}
inline float widen1(float x) { return x; }
inline float widen1(uint16_t w) {
  return _mm_cvtss_f32(_mm_castsi128_ps(_mm_cvtsi32_si128(static_cast<int>(uint32_t{w} << 16))));
}
inline float fma1(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

// Lane-ordered sums of four accumulators at once: lane j of the result is
// (...((A_j[0] + A_j[1]) + A_j[2]) + ...) + A_j[15]. A 4x4 transpose inside
// each 128-bit lane puts element l of all four heads side by side.
inline __m128 reduce4(__m512 a0, __m512 a1, __m512 a2, __m512 a3) {
  __m512 t0 = _mm512_unpacklo_ps(a0, a1), t1 = _mm512_unpackhi_ps(a0, a1);
  __m512 t2 = _mm512_unpacklo_ps(a2, a3), t3 = _mm512_unpackhi_ps(a2, a3);
  __m512 u0 = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  __m512 u1 = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  __m512 u2 = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  __m512 u3 = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  __m128 r = _mm512_castps512_ps128(u0);
  r = _mm_add_ps(r, _mm512_castps512_ps128(u1));
  r = _mm_add_ps(r, _mm512_castps512_ps128(u2));
  r = _mm_add_ps(r, _mm512_castps512_ps128(u3));
  r = _mm_add_ps(r, _mm512_extractf32x4_ps(u0, 1));
  r = _mm_add_ps(r, _mm512_extractf32x4_ps(u1, 1));
  r = _mm_add_ps(r, _mm512_extractf32x4_ps(u2, 1));
  r = _mm_add_ps(r, _mm512_extractf32x4_ps(u3, 1));
  r = _mm_add_ps(r, _mm512_extractf32x4_ps(u0, 2));
  r = _mm_add_ps(r, _mm512_extractf32x4_ps(u1, 2));
  r = _mm_add_ps(r, _mm512_extractf32x4_ps(u2, 2));
  r = _mm_add_ps(r, _mm512_extractf32x4_ps(u3, 2));
  r = _mm_add_ps(r, _mm512_extractf32x4_ps(u0, 3));
  r = _mm_add_ps(r, _mm512_extractf32x4_ps(u1, 3));
  r = _mm_add_ps(r, _mm512_extractf32x4_ps(u2, 3));
  r = _mm_add_ps(r, _mm512_extractf32x4_ps(u3, 3));
  return r;
}

// Raw scores of N (4, 2 or 1) heads starting at q against key row k; each
// loaded piece of k serves all N heads. Unused lanes stay +0.
template <int N, class E>
inline void score_block(const float* q, uint64_t hd, const E* k, float* out) {
  const uint64_t nb = hd / 16;
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (uint64_t b = 0; b < nb; ++b) {
    __m512 kv = load16(k + 16 * b);
    a0 = _mm512_fmadd_ps(kv, _mm512_loadu_ps(q + 16 * b), a0);
    if (N > 1) a1 = _mm512_fmadd_ps(kv, _mm512_loadu_ps(q + hd + 16 * b), a1);
    if (N > 2) {
      a2 = _mm512_fmadd_ps(kv, _mm512_loadu_ps(q + 2 * hd + 16 * b), a2);
      a3 = _mm512_fmadd_ps(kv, _mm512_loadu_ps(q + 3 * hd + 16 * b), a3);
    }
  }
  __m128 r = reduce4(a0, a1, a2, a3);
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

inline void scale_row(float* row, uint64_t hd, float c) {
  const __m512 cv = _mm512_set1_ps(c);
  uint64_t d = 0;
  for (; d + 16 <= hd; d += 16) _mm512_storeu_ps(row + d, _mm512_mul_ps(_mm512_loadu_ps(row + d), cv));
  for (; d < hd; ++d) row[d] = row[d] * c;
}

template <class E>
void range(const DecodeArgs<E>& a, uint64_t kv_head, uint64_t start, uint64_t end, float* record,
           float* scratch) {
  const uint64_t hd = a.head_dim, group = a.group;
  float* acc = record;
  float* mx = record + group * hd;
  float* sm = mx + group;
  float* scores = scratch;
  float* weights = scratch + group;
  const float* q = a.query + kv_head * group * hd;
  const E* kbase = a.keys + kv_head * a.key_stride;
  const E* vbase = a.values + kv_head * a.value_stride;
  for (uint64_t p = start; p < end; ++p) {
    const E* k = kbase + p * hd;
    const E* v = vbase + p * hd;
    uint64_t j = 0;
    for (; j + 4 <= group; j += 4) score_block<4>(q + j * hd, hd, k, scores + j);
    if (j + 2 <= group) {
      score_block<2>(q + j * hd, hd, k, scores + j);
      j += 2;
    }
    if (j < group) score_block<1>(q + j * hd, hd, k, scores + j);

    for (j = 0; j < group; ++j) {
      float s = scores[j] * a.scale;
      float m = mx[j];
      if (s > m) {
        float c = expf(m - s);
        scale_row(acc + j * hd, hd, c);
        float t = sm[j] * c;
        sm[j] = t + 1.0f;
        mx[j] = s;
        weights[j] = 1.0f;
      } else {
        float w = expf(s - m);
        sm[j] = w + sm[j];
        weights[j] = w;
      }
    }

    uint64_t d = 0;
    for (; d + 16 <= hd; d += 16) {
      const __m512 vv = load16(v + d);
      for (j = 0; j < group; ++j) {
        float* row = acc + j * hd + d;
        _mm512_storeu_ps(row, _mm512_fmadd_ps(vv, _mm512_set1_ps(weights[j]), _mm512_loadu_ps(row)));
      }
    }
    for (; d < hd; ++d) {
      const float vd = widen1(v[d]);
      for (j = 0; j < group; ++j) acc[j * hd + d] = fma1(vd, weights[j], acc[j * hd + d]);
    }
  }
}

}  // namespace

void range_avx512(const DecodeArgs<float>& a, uint64_t kv_head, uint64_t start, uint64_t end,
                  float* record, float* scratch) {
  range(a, kv_head, start, end, record, scratch);
}
void range_avx512(const DecodeArgs<uint16_t>& a, uint64_t kv_head, uint64_t start, uint64_t end,
                  float* record, float* scratch) {
  range(a, kv_head, start, end, record, scratch);
}

}  // namespace vok::attn

#pragma GCC diagnostic pop
#pragma GCC pop_options
