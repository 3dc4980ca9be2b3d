// Slot kernel with 512-bit vectors. Score order per head: sixteen lane
// accumulators over the full 16-element blocks, lanes added one after the
// other in lane order, then the remaining elements by scalar fma onto the sum.
#include <immintrin.h>
#include <math.h>

#include <cstdint>

#include "attn/kernel.h"
#include "frame/target.h"

VOK_TARGET_BEGIN(VOK_TARGET_AVX512)
// GCC 12 warns about the deliberately undefined upper lanes inside its own
// set1/setzero intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vok::attn {
namespace {

// Positions per block and heads per chunk of the blocked loop (see range).
constexpr uint64_t kBlock = 8;
constexpr uint64_t kChunk = kSoftmaxChunk;
// Key and value lines are prefetched one request per line as the current
// line is consumed; without it the kernel spends much of its time waiting on
// memory. kNear positions ahead into L1 (hint T0), so that the loads of the
// current block find their lines. For f32 rows (eight lines per row) also
// kAhead positions ahead into L2 (hint T1): that keeps enough lines in
// flight for the memory latency, which requests into L1 cannot (each holds
// one of the core's few L1 miss buffers until its line arrives). bf16 rows
// are half as long, so the processor's own stream prefetcher already runs
// twice as many positions ahead, and the far requests measured slower there.
constexpr uint64_t kAhead = 2 * kBlock;
constexpr uint64_t kNear = kBlock / 2;

// `far` is the line kAhead positions ahead (rows of hd elements); the line
// at the same offset kNear positions ahead goes to L1.
template <class E>
inline void prefetch_line(const E* far, uint64_t hd) {
  if (sizeof(E) == 4) _mm_prefetch(reinterpret_cast<const char*>(far), _MM_HINT_T1);
  _mm_prefetch(reinterpret_cast<const char*>(far - (kAhead - kNear) * hd), _MM_HINT_T0);
}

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

// Transposes 128-bit chunks: chunk i of result c is chunk c of input i.
inline void transpose_chunks(__m512 a, __m512 b, __m512 c, __m512 d, __m512* x) {
  __m512 t0 = _mm512_shuffle_f32x4(a, b, 0x44), t1 = _mm512_shuffle_f32x4(a, b, 0xEE);
  __m512 t2 = _mm512_shuffle_f32x4(c, d, 0x44), t3 = _mm512_shuffle_f32x4(c, d, 0xEE);
  x[0] = _mm512_shuffle_f32x4(t0, t2, 0x88);
  x[1] = _mm512_shuffle_f32x4(t0, t2, 0xDD);
  x[2] = _mm512_shuffle_f32x4(t1, t3, 0x88);
  x[3] = _mm512_shuffle_f32x4(t1, t3, 0xDD);
}

// Raw scores of N (4, 2 or 1) heads against four consecutive key rows (k,
// row stride hd) into out[i][col + 0..N). Each loaded piece of a query row serves
// four positions and each piece of a key row N heads. The sixteen lane-ordered
// sums run side by side: after the transposes, lane 4i + j of x[l] holds lane
// l of the accumulator of (position i, head j), so adding x[0] ... x[15] one
// after the other is each pair's sum in lane order.
template <int N, class E>
inline void score_block4(const float* q, uint64_t hd, const E* k, float (*out)[kChunk],
                         uint64_t col, const E* pf) {
  const uint64_t nb = hd / 16;
  __m512 a[4][4];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) a[i][j] = _mm512_setzero_ps();
  for (uint64_t b = 0; b < nb; ++b) {
    __m512 kv[4];
    for (int i = 0; i < 4; ++i) kv[i] = load16(k + i * hd + 16 * b);
    if (pf && (16 * b * sizeof(E)) % 64 == 0)
      for (int i = 0; i < 4; ++i) prefetch_line(pf + i * hd + 16 * b, hd);
    for (int j = 0; j < N; ++j) {
      const __m512 qv = _mm512_loadu_ps(q + j * hd + 16 * b);
      for (int i = 0; i < 4; ++i) a[i][j] = _mm512_fmadd_ps(kv[i], qv, a[i][j]);
    }
  }
  // u[i][e]: chunk c lane j = lane 4c + e of a[i][j].
  __m512 u[4][4];
  for (int i = 0; i < 4; ++i) {
    __m512 t0 = _mm512_unpacklo_ps(a[i][0], a[i][1]), t1 = _mm512_unpackhi_ps(a[i][0], a[i][1]);
    __m512 t2 = _mm512_unpacklo_ps(a[i][2], a[i][3]), t3 = _mm512_unpackhi_ps(a[i][2], a[i][3]);
    u[i][0] = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    u[i][1] = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    u[i][2] = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    u[i][3] = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  }
  __m512 x[4][4];  // x[e][c]: element l = 4c + e of every (position, head)
  for (int e = 0; e < 4; ++e) transpose_chunks(u[0][e], u[1][e], u[2][e], u[3][e], x[e]);
  __m512 r = x[0][0];
  r = _mm512_add_ps(r, x[1][0]);
  r = _mm512_add_ps(r, x[2][0]);
  r = _mm512_add_ps(r, x[3][0]);
  for (int c = 1; c < 4; ++c)
    for (int e = 0; e < 4; ++e) r = _mm512_add_ps(r, x[e][c]);
  if (16 * nb < hd) {
    alignas(64) float kt[16], qt[16];
    for (uint64_t d = 16 * nb; d < hd; ++d) {
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          kt[4 * i + j] = widen1(k[i * hd + d]);
          qt[4 * i + j] = j < N ? q[j * hd + d] : 0.0f;
        }
      r = _mm512_fmadd_ps(_mm512_load_ps(kt), _mm512_load_ps(qt), r);
    }
  }
  alignas(64) float tmp[16];
  _mm512_store_ps(tmp, r);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < N; ++j) out[i][col + j] = tmp[4 * i + j];
}

// Positions are taken in blocks of kBlock and heads in chunks of at most
// kChunk. Within a block the scores of all positions come first (independent
// work that overlaps well), then the online softmax runs position by
// position, then the value rows are folded into the accumulators four
// positions at a time, each widened value piece serving all heads. Per element the
// operations are exactly those of the one-position-at-a-time loop: a rescale
// multiplies by c before the position's fma, and a position without rescale
// multiplies by 1, which changes no value.

// Value fold held in registers: four positions at a time, for NH heads of
// the chunk at once. Each widened 16-element piece of a value row is loaded
// once and serves every head, and the weights stay in registers, so the
// loop issues few loads per fused multiply-add. Per accumulator element the
// operations are those of the one-position-at-a-time loop, in position
// order: multiply by c when the block rescaled, then the fma.
template <uint64_t NH, bool Rescale, class E>
inline void fold4(const E* v, uint64_t hd, uint64_t full, float* acc, const float (*w)[kChunk],
                  const float (*c)[kChunk], uint64_t j0, const E* pf) {
  __m512 wv[4][NH];
  for (uint64_t i = 0; i < 4; ++i)
    for (uint64_t h = 0; h < NH; ++h) wv[i][h] = _mm512_set1_ps(w[i][j0 + h]);
  for (uint64_t d = 0; d < full; d += 16) {
    if (pf && (d * sizeof(E)) % 64 == 0)
      for (uint64_t i = 0; i < 4; ++i)
        prefetch_line(pf + i * hd + d, hd);
    __m512 x[4];
    for (uint64_t i = 0; i < 4; ++i) x[i] = load16(v + i * hd + d);
    for (uint64_t h = 0; h < NH; ++h) {
      float* row = acc + (j0 + h) * hd + d;
      __m512 a = _mm512_loadu_ps(row);
      for (uint64_t i = 0; i < 4; ++i) {
        if (Rescale) a = _mm512_mul_ps(a, _mm512_set1_ps(c[i][j0 + h]));
        a = _mm512_fmadd_ps(x[i], wv[i][h], a);
      }
      _mm512_storeu_ps(row, a);
    }
  }
}

template <bool Rescale, class E>
inline void values4(const E* v, uint64_t hd, uint64_t nh, float* acc, const float (*w)[kChunk],
                    const float (*c)[kChunk], const E* pf) {
  const uint64_t full = hd / 16 * 16;
  uint64_t j = 0;
  for (; j + 4 <= nh; j += 4) fold4<4, Rescale>(v, hd, full, acc, w, c, j, j == 0 ? pf : nullptr);
  if (j + 2 <= nh) {
    fold4<2, Rescale>(v, hd, full, acc, w, c, j, j == 0 ? pf : nullptr);
    j += 2;
  }
  if (j < nh) fold4<1, Rescale>(v, hd, full, acc, w, c, j, j == 0 ? pf : nullptr);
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
                          const float (*w)[kChunk], const float (*c)[kChunk], const E* pf) {
  for (uint64_t i = 0; i < kBlock; i += 4) {
    const E* pfi = pf ? pf + i * hd : nullptr;
    if (rescale)
      values4<true>(v + i * hd, hd, nh, acc, w + i, c + i, pfi);
    else
      values4<false>(v + i * hd, hd, nh, acc, w + i, c + i, pfi);
  }
}

template <class E>
void values_tail(const E* v, uint64_t hd, uint64_t np, uint64_t nh, float* acc,
                 const float (*w)[kChunk], const float (*c)[kChunk]) {
  for (uint64_t i = 0; i < np; ++i)
    for (uint64_t j = 0; j < nh; ++j) {
      float* row = acc + j * hd;
      const __m512 cv = _mm512_set1_ps(c[i][j]), wv = _mm512_set1_ps(w[i][j]);
      uint64_t d = 0;
      for (; d + 16 <= hd; d += 16)
        _mm512_storeu_ps(row + d, _mm512_fmadd_ps(load16(v + i * hd + d), wv,
                                                  _mm512_mul_ps(_mm512_loadu_ps(row + d), cv)));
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
      uint64_t i = 0;
      for (; i + 4 <= np; i += 4) {
        const E* pk = p0 + i + 4 + kAhead <= end ? k + (i + kAhead) * hd : nullptr;
        uint64_t j = 0;
        for (; j + 4 <= nh; j += 4) score_block4<4>(q + j * hd, hd, k + i * hd, &sc[i], j, j == 0 ? pk : nullptr);
        if (j + 2 <= nh) {
          score_block4<2>(q + j * hd, hd, k + i * hd, &sc[i], j, j == 0 ? pk : nullptr);
          j += 2;
        }
        if (j < nh) score_block4<1>(q + j * hd, hd, k + i * hd, &sc[i], j, j == 0 ? pk : nullptr);
      }
      for (; i < np; ++i) {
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
        values_block8(v, hd, nh, acc, rescale, w, c,
                      p0 + kBlock + kAhead <= end ? v + kAhead * hd : nullptr);
      else
        values_tail(v, hd, np, nh, acc, w, c);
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
VOK_TARGET_END
