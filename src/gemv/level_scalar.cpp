// Portable row kernels: 16 lanes as a plain array, one correctly rounded
// fused multiply-add call per product. Compiled for the baseline processor.
#include <cmath>
#include <cstdint>

#include "gemv/kernels.h"

namespace vok::gemv {
namespace scalar {
namespace {

#include "gemv/common.inc"

struct V {
  float f[16];
};

static inline V vzero() {
  V v;
  for (int j = 0; j < 16; ++j) v.f[j] = 0.0f;
  return v;
}
static inline V vload(const float* p) {
  V v;
  for (int j = 0; j < 16; ++j) v.f[j] = p[j];
  return v;
}
static inline void vstore(float* p, const V& v) {
  for (int j = 0; j < 16; ++j) p[j] = v.f[j];
}
// One product onto one lane under the NaN rule of common.inc.
static inline float fma_lane(float w, float x, float acc) {
  if (__builtin_expect(is_nan(w) || is_nan(x) || is_nan(acc), 0)) {
    if (is_nan(w)) return quiet(w);
    if (is_nan(x)) return quiet(x);
    return quiet(acc);
  }
  return std::fmaf(w, x, acc);
}
static inline V vfma(V acc, const V& w, const V& x) {
  for (int j = 0; j < 16; ++j) acc.f[j] = fma_lane(w.f[j], x.f[j], acc.f[j]);
  return acc;
}
static inline V vfma_part(V acc, const V& w, const V& x, unsigned t) {
  for (unsigned j = 0; j < t; ++j) acc.f[j] = fma_lane(w.f[j], x.f[j], acc.f[j]);
  return acc;
}
static inline V vwiden_bf16(const uint16_t* p) {
  V v;
  for (int j = 0; j < 16; ++j) v.f[j] = bf16_value(p[j]);
  return v;
}

static inline void decode_bf16_run(const uint16_t* src, uint64_t n, float* out) {
  for (uint64_t j = 0; j < n; ++j) out[j] = bf16_value(src[j]);
}
static inline void decode_mx4_sep(const uint8_t* q, uint8_t e, float* out) {
  mx4_sep_block_scalar(q, e8m0_value(e), out);
}
static inline void decode_mx4_ggml(const uint8_t* q, uint8_t e, float* out) {
  mx4_ggml_block_scalar(q, e8m0_value(e), out);
}
static inline void decode_p12_run(const P12& d, uint64_t k0, uint64_t n, float* out) {
  for (uint64_t j = 0; j < n; ++j) out[j] = p12_value(d, k0 + j);
}

static inline void vfma_2x4(V& a0, V& a1, V& a2, V& a3, V& b0, V& b1, V& b2, V& b3, const V& w0,
                            const V& w1, const V& w2, const V& w3, const V& xa, const V& xb) {
  a0 = vfma(a0, w0, xa), a1 = vfma(a1, w1, xa), a2 = vfma(a2, w2, xa), a3 = vfma(a3, w3, xa);
  b0 = vfma(b0, w0, xb), b1 = vfma(b1, w1, xb), b2 = vfma(b2, w2, xb), b3 = vfma(b3, w3, xb);
}

constexpr int kUnroll4 = 1;
constexpr int kUnroll1 = 1;
constexpr int kVecTile = 1;
constexpr bool kMx4Direct = false;
constexpr bool kP12Direct = false;

#include "gemv/blocking.inc"

}  // namespace
}  // namespace scalar

void task_scalar(const Bf16& w, uint64_t cols, const float* x, uint64_t batch, float* y,
                 uint64_t rows, uint64_t row_start, uint64_t row_end) {
  scalar::rows_kernel<scalar::Bf16Rows>(w, cols, x, batch, y, rows, row_start, row_end);
}
void task_mx4_scalar(const Mx4& w, uint64_t cols, const float* x, uint64_t batch, float* y,
                     uint64_t rows, uint64_t row_start, uint64_t row_end) {
  scalar::rows_kernel<scalar::Mx4Rows>(w, cols, x, batch, y, rows, row_start, row_end);
}
void task_p12_scalar(const P12& w, uint64_t cols, const float* x, uint64_t batch, float* y,
                     uint64_t rows, uint64_t row_start, uint64_t row_end) {
  scalar::rows_kernel<scalar::P12Rows>(w, cols, x, batch, y, rows, row_start, row_end);
}

}  // namespace vok::gemv
