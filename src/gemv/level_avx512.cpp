// AVX-512 row kernels: 16 lanes as one 16-wide vector.
#include <immintrin.h>

#include <cstdint>

#include "frame/target.h"
#include "gemv/kernels.h"

VOK_TARGET_BEGIN(VOK_TARGET_AVX512)
// GCC 12 reports the deliberately undefined pass-through operand of the
// 512-bit conversion intrinsics as uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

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
// a + b with a as the first source, whose NaN the instruction passes on
// first (the left operand of the tree's additions).
static inline V vadd_ordered(V a, V b) {
  V d;
  __asm__("vaddps %[b], %[a], %[d]" : [d] "=v"(d) : [a] "v"(a), [b] "v"(b));
  return d;
}
// The tree of common.inc: neighbours, then pairs of pairs, then 128-bit
// quarters, then halves, each sum with its lower half on the left.
static inline float reduce_lanes(V v) {
  V a = vadd_ordered(v, _mm512_permute_ps(v, 0xB1));
  a = vadd_ordered(a, _mm512_permute_ps(a, 0x4E));
  a = vadd_ordered(a, _mm512_shuffle_f32x4(a, a, 0xB1));
  a = vadd_ordered(a, _mm512_shuffle_f32x4(a, a, 0x4E));
  return _mm512_cvtss_f32(a);
}
static inline V vwiden_bf16(const uint16_t* p) {
  const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(words), 16));
}

// ---- MXFP4 ----

// The 16 E2M1 values times the block's scale: one product per code, so each
// decoded weight is exactly value * scale. Index = code.
static inline __m512 e2m1_scaled(uint8_t e) {
  const __m512 values = _mm512_setr_ps(0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f, -0.0f,
                                       -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f);
  return _mm512_mul_ps(values, _mm512_set1_ps(kE8m0.value[e]));
}

// Byte i of the 16 code bytes at q in dword i; the table permute reads only
// the low four bits of an index, so the low nibble needs no mask.
static inline __m512i code_bytes(const uint8_t* q) {
  return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
}

static inline void vmx4_separate(const uint8_t* q, uint8_t e, V& a, V& b) {
  const __m512 table = e2m1_scaled(e);
  const __m512i idx = code_bytes(q);
  const __m512 even = _mm512_permutexvar_ps(idx, table);
  const __m512 odd = _mm512_permutexvar_ps(_mm512_srli_epi32(idx, 4), table);
  // Weights 2i and 2i+1 are the low and high nibble of byte i.
  const __m512i first = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i second = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  a = _mm512_permutex2var_ps(even, first, odd);
  b = _mm512_permutex2var_ps(even, second, odd);
}

static inline void vmx4_ggml(const uint8_t* blk, V& a, V& b) {
  const __m512 table = e2m1_scaled(blk[0]);
  const __m512i idx = code_bytes(blk + 1);
  a = _mm512_permutexvar_ps(idx, table);
  b = _mm512_permutexvar_ps(_mm512_srli_epi32(idx, 4), table);
}

// ---- P12 ----

// hi_table[j] << 24 in dword j.
using P12Table = __m512i;
static inline P12Table p12_table(const uint8_t* hi) {
  return _mm512_slli_epi32(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hi))), 24);
}

// The 16 codes from flat index k are read as one 64-bit word (shifted down a
// nibble when k is odd) broadcast to every 64-bit lane; a byte shuffle puts
// code byte s/2 in dword s and a per-dword shift brings nibble s to the low
// four bits, the only bits the table permute reads. The 16 low bytes,
// broadcast to every 128-bit lane, are shuffled into byte 2 of each dword.
template <bool kOdd>
static inline V vp12(const P12Table& table, const uint8_t* lo, const uint8_t* codes, uint64_t k) {
  uint64_t c8;
  __builtin_memcpy(&c8, codes + k / 2, 8);
  if constexpr (kOdd) c8 = (c8 >> 4) | (uint64_t{codes[k / 2 + 8]} << 60);
  const __m512i half_byte = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  const __m512i nibble_shift = _mm512_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4);
  const __m512i idx = _mm512_srlv_epi32(
      _mm512_shuffle_epi8(_mm512_set1_epi64(static_cast<long long>(c8)), half_byte), nibble_shift);
  const __m512i hi = _mm512_permutexvar_epi32(idx, table);
  const __m512i low = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo + k)));
  const __m512i low_ctrl = _mm512_setr_epi32(0 << 16, 1 << 16, 2 << 16, 3 << 16, 4 << 16, 5 << 16, 6 << 16,
                                             7 << 16, 8 << 16, 9 << 16, 10 << 16, 11 << 16, 12 << 16,
                                             13 << 16, 14 << 16, 15 << 16);
  return _mm512_castsi512_ps(_mm512_mask_shuffle_epi8(hi, 0x4444444444444444ull, low, low_ctrl));
}

// ---- tile shapes ----

constexpr int kRegs = 28;
constexpr uint64_t kTileVecs = 8;
// Eight rows keep eight multiply-add chains and eight memory streams going
// when one or two vectors give little arithmetic per weight; with more
// vectors the tile keeps up to 16 lane vectors and reuses each decoded
// weight vector for all of them.
static constexpr int tile_rows(uint64_t n) { return n <= 2 ? 8 : n <= 4 ? 4 : 2; }

#include "gemv/blocking.inc"

}  // namespace
}  // namespace avx512

VOK_GEMV_LEVEL_KERNELS(avx512)

}  // namespace vok::gemv

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
VOK_TARGET_END
