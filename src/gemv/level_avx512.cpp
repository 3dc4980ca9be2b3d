// AVX-512 row kernels: 16 lanes as one 16-wide vector.
#include <immintrin.h>

#include <cstdint>
#include <climits>

#include "gemv/kernels.h"
#include "frame/target.h"

VOK_TARGET_BEGIN(VOK_TARGET_AVX512)
// GCC 12 reports the deliberately undefined pass-through operand of the
// 512-bit conversion intrinsics as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace vok::gemv {
namespace avx512 {
namespace {

#include "gemv/common.inc"

using V = __m512;

static inline V vzero() { return _mm512_setzero_ps(); }
static inline V vload(const float* p) { return _mm512_loadu_ps(p); }
static inline void vstore(float* p, V v) { _mm512_storeu_ps(p, v); }
// acc + w*x in the one instruction form whose NaN priority is w, x, acc; the
// asm keeps the compiler from swapping operands.
static inline V vfma(V acc, V w, V x) {
  __asm__("vfmadd231ps %[x], %[w], %[a]" : [a] "+v"(acc) : [w] "v"(w), [x] "v"(x));
  return acc;
}
static inline V vfma_part(V acc, V w, V x, unsigned t) {
  const __mmask16 k = static_cast<__mmask16>((1u << t) - 1u);
  __asm__("vfmadd231ps %[x], %[w], %[a]%{%[k]%}" : [a] "+v"(acc) : [w] "v"(w), [x] "v"(x), [k] "Yk"(k));
  return acc;
}
// Two vectors' products with four rows' weights in one statement (one asm per
// product leaves the register allocator copying accumulators around).
static inline void vfma_2x4(V& a0, V& a1, V& a2, V& a3, V& b0, V& b1, V& b2, V& b3, V w0, V w1,
                            V w2, V w3, V xa, V xb) {
  __asm__(
      "vfmadd231ps %[xa], %[w0], %[a0]\n\tvfmadd231ps %[xa], %[w1], %[a1]\n\t"
      "vfmadd231ps %[xa], %[w2], %[a2]\n\tvfmadd231ps %[xa], %[w3], %[a3]\n\t"
      "vfmadd231ps %[xb], %[w0], %[b0]\n\tvfmadd231ps %[xb], %[w1], %[b1]\n\t"
      "vfmadd231ps %[xb], %[w2], %[b2]\n\tvfmadd231ps %[xb], %[w3], %[b3]"
      : [a0] "+v"(a0), [a1] "+v"(a1), [a2] "+v"(a2), [a3] "+v"(a3), [b0] "+v"(b0), [b1] "+v"(b1),
        [b2] "+v"(b2), [b3] "+v"(b3)
      : [w0] "v"(w0), [w1] "v"(w1), [w2] "v"(w2), [w3] "v"(w3), [xa] "v"(xa), [xb] "v"(xb));
}
static inline V vwiden_bf16(const uint16_t* p) {
  const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(words), 16));
}

// ---- column-block decoders ----

// The 16 E2M1 values times the block's scale: one product per code, so each
// decoded weight is exactly value * scale. Index = code (low 4 bits used).
static inline __m512 e2m1_scaled(uint8_t e) {
  const __m512 values = _mm512_setr_ps(0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f, -0.0f,
                                       -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f);
  return _mm512_mul_ps(values, _mm512_set1_ps(E8M0.value[e]));
}

// 16 code bytes -> the low-nibble and high-nibble weights as two vectors
// (the permute reads only the low four bits of each index).
static inline void mx4_halves(const uint8_t* q, uint8_t e, __m512* lo, __m512* hi) {
  const __m512 table = e2m1_scaled(e);
  const __m512i idx = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
  *lo = _mm512_permutexvar_ps(idx, table);
  *hi = _mm512_permutexvar_ps(_mm512_srli_epi32(idx, 4), table);
}

static inline void decode_mx4_sep(const uint8_t* q, uint8_t e, float* out) {
  __m512 lo, hi;
  mx4_halves(q, e, &lo, &hi);
  // Weights 2i and 2i+1 are the low and high nibble of byte i.
  const __m512i first = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i second = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  _mm512_storeu_ps(out, _mm512_permutex2var_ps(lo, first, hi));
  _mm512_storeu_ps(out + 16, _mm512_permutex2var_ps(lo, second, hi));
}

static inline void decode_mx4_ggml(const uint8_t* q, uint8_t e, float* out) {
  __m512 lo, hi;
  mx4_halves(q, e, &lo, &hi);
  _mm512_storeu_ps(out, lo);
  _mm512_storeu_ps(out + 16, hi);
}

// bf16 and P12 blocks decode as on the AVX2 level, 16 weights per step
// stored as two 256-bit halves (measured a little faster here than 512-bit
// forms of the same steps).
namespace ymm {
#include "gemv/decode_vec.inc"
}  // namespace ymm
using ymm::decode_bf16_run;
using ymm::decode_p12_run;

constexpr int kUnroll4 = 2;
constexpr int kUnroll1 = 4;
constexpr int kVecTile = 4;
constexpr bool kMx4Direct = true;
constexpr bool kP12Direct = true;

// ---- MXFP4, one vector: weights decoded straight into registers ----
//
// The codes reach the dword slots without a shuffle: a broadcast load puts
// the same code bytes in every 64-bit (separate layout) or 128-bit (ggml)
// lane, and a per-slot shift brings one code to each slot's low four bits,
// the only bits the table permute reads. Slot s of every 16 weights then holds
// column sigma(s) of those 16 columns, a fixed permutation. The accumulators
// and x use the same slot order, so every lane still sees exactly its own
// columns in increasing order; lanes are put back in order before the tree.
//
// Separate layout, 8 code bytes per 16 weights: even slots see bytes 0-3
// (weights 0-7), odd slots bytes 4-7 (weights 8-15); slot 2L+p shifts by 4L.
// ggml, 16 bytes per 32 weights: slot 4m+t sees bytes 4t..4t+3 and shifts by
// 8m (low nibble of byte 4t+m, weight 4t+m), or by 8m+4 for weight 16+4t+m.

// Distance, in 32-weight blocks, that each row's code stream is prefetched.
constexpr uint64_t kMx4PrefetchBlocks = 16;

template <int R, bool kGgml>
static void mx4_direct(const Mx4& d, uint64_t cols, const float* xv, float* yv, uint64_t r0) {
  alignas(64) static constexpr int32_t kSigmaSep[16] = {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};
  alignas(64) static constexpr int32_t kSigmaGgml[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  const int32_t* sigma_of = kGgml ? kSigmaGgml : kSigmaSep;
  const __m512i sigma = _mm512_load_si512(sigma_of);
  const __m512i shift0 =
      kGgml ? _mm512_setr_epi32(0, 0, 0, 0, 8, 8, 8, 8, 16, 16, 16, 16, 24, 24, 24, 24)
            : _mm512_setr_epi32(0, 0, 4, 4, 8, 8, 12, 12, 16, 16, 20, 20, 24, 24, 28, 28);
  const __m512i shift1 = kGgml ? _mm512_add_epi32(shift0, _mm512_set1_epi32(4)) : shift0;
  const uint64_t nb = cols / 32;
  const uint8_t* q[R];
  const uint8_t* sc[R];
  V acc[R];
  for (int i = 0; i < R; ++i) {
    const uint64_t b0 = (r0 + i) * cols / 32;
    q[i] = kGgml ? d.weights + b0 * 17 : d.weights + b0 * 16;
    sc[i] = kGgml ? nullptr : d.scales + b0;
    acc[i] = vzero();
  }
  constexpr uint64_t kStride = kGgml ? 17 : 16;
  for (uint64_t b = 0; b < nb; ++b) {
    if ((b & 3) == 0) {
      for (int i = 0; i < R; ++i) {
        __builtin_prefetch(q[i] + (b + kMx4PrefetchBlocks) * kStride);
        if (!kGgml && (b & 63) == 0) __builtin_prefetch(sc[i] + b + 64);
      }
    }
    const V x0 = _mm512_permutexvar_ps(sigma, vload(xv + 32 * b));
    const V x1 = _mm512_permutexvar_ps(sigma, vload(xv + 32 * b + 16));
    for (int i = 0; i < R; ++i) {
      __m512i c0, c1;
      uint8_t e;
      if (kGgml) {
        const uint8_t* blk = q[i] + 17 * b;
        e = blk[0];
        const __m512i bytes =
            _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 1)));
        c0 = _mm512_srlv_epi32(bytes, shift0);
        c1 = _mm512_srlv_epi32(bytes, shift1);
      } else {
        const uint8_t* blk = q[i] + 16 * b;
        e = sc[i][b];
        long long h0, h1;
        __builtin_memcpy(&h0, blk, 8);
        __builtin_memcpy(&h1, blk + 8, 8);
        c0 = _mm512_srlv_epi32(_mm512_set1_epi64(h0), shift0);
        c1 = _mm512_srlv_epi32(_mm512_set1_epi64(h1), shift1);
      }
      const __m512 table = e2m1_scaled(e);
      acc[i] = vfma(acc[i], _mm512_permutexvar_ps(c0, table), x0);
      acc[i] = vfma(acc[i], _mm512_permutexvar_ps(c1, table), x1);
    }
  }
  for (int i = 0; i < R; ++i) {
    alignas(64) float slots[16], lanes[16];
    vstore(slots, acc[i]);
    for (int s = 0; s < 16; ++s) lanes[sigma_of[s]] = slots[s];
    yv[r0 + i] = tree16(lanes);
  }
}

// ---- P12, one vector: weights decoded straight into registers ----
//
// Each 16 weights (even flat index k, so the codes start at a byte) are built
// in the slot order of the separate MXFP4 layout: slot 2L holds column L and
// slot 2L+1 column L+8. The 8 code bytes are broadcast to every 64-bit lane
// and shifted per slot as there; the permute reads the code's high byte,
// already in place, from a 16-entry dword table; a byte shuffle of the 16
// low bytes (broadcast to every 128-bit lane) writes each slot's low byte
// into bits 16-23. Escapes in the 16 columns replace the high byte afterwards.

static constexpr int32_t kSigmaP12[16] = {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};

// Replaces the high byte of the escaped weights among flat [k, k + n) of the
// slot-ordered `w`; `cur` is the row's next escape, advanced past them.
__attribute__((noinline)) static __m512i p12_escapes(const P12& d, __m512i w, uint64_t k, uint64_t n,
                                                     uint64_t* cur, int64_t* next) {
  alignas(64) uint8_t bytes[64];
  _mm512_store_si512(bytes, w);
  uint64_t c = *cur;
  const int64_t end = static_cast<int64_t>(k + n);
  while (c < d.esc_count && d.esc_pos[c] < end) {
    const uint64_t j = static_cast<uint64_t>(d.esc_pos[c]) - k;  // column within the 16
    const uint64_t slot = j < 8 ? 2 * j : 2 * (j - 8) + 1;
    bytes[4 * slot + 3] = d.esc_hi[c];
    ++c;
  }
  *cur = c;
  *next = c < d.esc_count ? d.esc_pos[c] : INT64_MAX;
  return _mm512_load_si512(bytes);
}

template <int R>
static void p12_direct(const P12& d, uint64_t cols, const float* xv, float* yv, uint64_t r0) {
  const __m512i sigma = _mm512_loadu_si512(kSigmaP12);
  const __m512i shift = _mm512_setr_epi32(0, 0, 4, 4, 8, 8, 12, 12, 16, 16, 20, 20, 24, 24, 28, 28);
  // Byte 2 of slot s takes low byte sigma(s) of the 128-bit lane.
  const __m512i lo_ctrl = _mm512_slli_epi32(sigma, 16);
  const __mmask64 lo_bytes = 0x4444444444444444ull;
  const __m512i table = _mm512_slli_epi32(
      _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d.hi_table))), 24);
  uint64_t kb[R], cur[R] = {};
  int64_t next[R];
  V acc[R];
  for (int i = 0; i < R; ++i) {
    kb[i] = (r0 + i) * cols;
    acc[i] = vzero();
    next[i] = INT64_MAX;
    if (d.esc_count != 0) {
      // First escape at or after the row's first flat index.
      const int64_t first = static_cast<int64_t>(kb[i]);
      uint64_t lo = 0, hi = d.esc_count;
      while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (static_cast<int64_t>(d.esc_pos[mid]) < first) lo = mid + 1;
        else hi = mid;
      }
      cur[i] = lo;
      if (lo < d.esc_count) next[i] = d.esc_pos[lo];
    }
  }
  const uint64_t full = cols & ~uint64_t{15};
  for (uint64_t c = 0; c < full; c += 16) {
    if ((c & 63) == 0) {
      for (int i = 0; i < R; ++i) {
        __builtin_prefetch(d.lo + kb[i] + c + 1024);
        __builtin_prefetch(d.codes + (kb[i] + c) / 2 + 512);
      }
    }
    const V xc = _mm512_permutexvar_ps(sigma, vload(xv + c));
    for (int i = 0; i < R; ++i) {
      const uint64_t k = kb[i] + c;
      long long h;
      __builtin_memcpy(&h, d.codes + k / 2, 8);
      const __m512i hi = _mm512_permutexvar_epi32(_mm512_srlv_epi32(_mm512_set1_epi64(h), shift), table);
      const __m512i lob = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d.lo + k)));
      __m512i w = _mm512_mask_shuffle_epi8(hi, lo_bytes, lob, lo_ctrl);
      if (next[i] < static_cast<int64_t>(k + 16)) w = p12_escapes(d, w, k, 16, &cur[i], &next[i]);
      acc[i] = vfma(acc[i], _mm512_castsi512_ps(w), xc);
    }
  }
  const unsigned t = static_cast<unsigned>(cols - full);
  if (t != 0) {
    // The last t columns, decoded one at a time into their slots; the other
    // slots are left untouched by a masked multiply-add.
    alignas(64) float xt[16] = {};
    unsigned mask = 0;
    for (int s = 0; s < 16; ++s) {
      const unsigned j = static_cast<unsigned>(kSigmaP12[s]);
      if (j < t) {
        xt[s] = xv[full + j];
        mask |= 1u << s;
      }
    }
    const V xc = vload(xt);
    const __mmask16 m = static_cast<__mmask16>(mask);
    for (int i = 0; i < R; ++i) {
      const uint64_t k = kb[i] + full;
      alignas(64) float wt[16] = {};
      for (int s = 0; s < 16; ++s) {
        const unsigned j = static_cast<unsigned>(kSigmaP12[s]);
        if (j < t) wt[s] = p12_value(d, k + j);
      }
      __m512i w = _mm512_load_si512(wt);
      if (next[i] < static_cast<int64_t>(k + t)) w = p12_escapes(d, w, k, t, &cur[i], &next[i]);
      __m512 a = acc[i];
      __asm__("vfmadd231ps %[x], %[w], %[a]%{%[k]%}"
              : [a] "+v"(a)
              : [w] "v"(_mm512_castsi512_ps(w)), [x] "v"(xc), [k] "Yk"(m));
      acc[i] = a;
    }
  }
  for (int i = 0; i < R; ++i) {
    alignas(64) float slots[16], lanes[16];
    vstore(slots, acc[i]);
    for (int s = 0; s < 16; ++s) lanes[kSigmaP12[s]] = slots[s];
    yv[r0 + i] = tree16(lanes);
  }
}

#include "gemv/blocking.inc"

}  // namespace
}  // namespace avx512

void task_avx512(const Bf16& w, uint64_t cols, const float* x, uint64_t batch, float* y,
                 uint64_t rows, uint64_t row_start, uint64_t row_end) {
  avx512::rows_kernel<avx512::Bf16Rows>(w, cols, x, batch, y, rows, row_start, row_end);
}
void task_mx4_avx512(const Mx4& w, uint64_t cols, const float* x, uint64_t batch, float* y,
                     uint64_t rows, uint64_t row_start, uint64_t row_end) {
  avx512::rows_kernel<avx512::Mx4Rows>(w, cols, x, batch, y, rows, row_start, row_end);
}
void task_p12_avx512(const P12& w, uint64_t cols, const float* x, uint64_t batch, float* y,
                     uint64_t rows, uint64_t row_start, uint64_t row_end) {
  avx512::rows_kernel<avx512::P12Rows>(w, cols, x, batch, y, rows, row_start, row_end);
}

}  // namespace vok::gemv

#pragma GCC diagnostic pop
VOK_TARGET_END
