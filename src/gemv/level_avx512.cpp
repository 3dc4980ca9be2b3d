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
#include "gemv/decode_vec.inc"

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
