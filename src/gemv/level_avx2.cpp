// AVX2 row kernels: 16 lanes as two 8-wide vectors (lanes 0-7, 8-15).
#include <immintrin.h>

#include <cstdint>

#include "gemv/kernels.h"
#include "frame/target.h"

VOK_TARGET_BEGIN(VOK_TARGET_AVX2)

namespace vok::gemv {
namespace avx2 {
namespace {

#include "gemv/common.inc"
#include "gemv/decode_vec.inc"

struct V {
  __m256 a, b;
};

static inline V vzero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
static inline V vload(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
static inline void vstore(float* p, V v) {
  _mm256_storeu_ps(p, v.a);
  _mm256_storeu_ps(p + 8, v.b);
}
// acc + w*x in the one instruction form whose NaN priority is w, x, acc; the
// asm keeps the compiler from swapping operands.
static inline __m256 fma8(__m256 acc, __m256 w, __m256 x) {
  __asm__("vfmadd231ps %[x], %[w], %[a]" : [a] "+x"(acc) : [w] "x"(w), [x] "x"(x));
  return acc;
}
static inline V vfma(V acc, V w, V x) { return {fma8(acc.a, w.a, x.a), fma8(acc.b, w.b, x.b)}; }
static inline V vfma_part(V acc, V w, V x, unsigned t) {
  const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i tv = _mm256_set1_epi32(static_cast<int>(t));
  const __m256 ma = _mm256_castsi256_ps(_mm256_cmpgt_epi32(tv, idx));
  const __m256 mb = _mm256_castsi256_ps(_mm256_cmpgt_epi32(tv, _mm256_add_epi32(idx, _mm256_set1_epi32(8))));
  return {_mm256_blendv_ps(acc.a, fma8(acc.a, w.a, x.a), ma),
          _mm256_blendv_ps(acc.b, fma8(acc.b, w.b, x.b), mb)};
}
static inline V vwiden_bf16(const uint16_t* p) {
  return {widen8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
          widen8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)))};
}

static inline void vfma_2x4(V& a0, V& a1, V& a2, V& a3, V& b0, V& b1, V& b2, V& b3, const V& w0,
                            const V& w1, const V& w2, const V& w3, const V& xa, const V& xb) {
  a0 = vfma(a0, w0, xa), a1 = vfma(a1, w1, xa), a2 = vfma(a2, w2, xa), a3 = vfma(a3, w3, xa);
  b0 = vfma(b0, w0, xb), b1 = vfma(b1, w1, xb), b2 = vfma(b2, w2, xb), b3 = vfma(b3, w3, xb);
}

constexpr int kUnroll4 = 1;
constexpr int kUnroll1 = 2;
constexpr int kVecTile = 1;
constexpr bool kMx4Direct = false;
constexpr bool kP12Direct = false;

#include "gemv/blocking.inc"

}  // namespace
}  // namespace avx2

void task_avx2(const Bf16& w, uint64_t cols, const float* x, uint64_t batch, float* y,
               uint64_t rows, uint64_t row_start, uint64_t row_end) {
  avx2::rows_kernel<avx2::Bf16Rows>(w, cols, x, batch, y, rows, row_start, row_end);
}
void task_mx4_avx2(const Mx4& w, uint64_t cols, const float* x, uint64_t batch, float* y,
                   uint64_t rows, uint64_t row_start, uint64_t row_end) {
  avx2::rows_kernel<avx2::Mx4Rows>(w, cols, x, batch, y, rows, row_start, row_end);
}
void task_p12_avx2(const P12& w, uint64_t cols, const float* x, uint64_t batch, float* y,
                   uint64_t rows, uint64_t row_start, uint64_t row_end) {
  avx2::rows_kernel<avx2::P12Rows>(w, cols, x, batch, y, rows, row_start, row_end);
}

}  // namespace vok::gemv

VOK_TARGET_END
