// AVX-512 row kernels: 16 lanes as one 16-wide vector.
#include <immintrin.h>

#include <cstdint>

#include "gemv/kernels.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx2,fma")
// GCC 12 reports the deliberately undefined pass-through operand of the
// 512-bit conversion intrinsics as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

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
#pragma GCC pop_options
