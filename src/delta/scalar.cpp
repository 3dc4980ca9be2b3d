// Scalar forms of the convolution and the head update. Every step is one
// f32 operation in one fixed order (the unit is built without
// contraction, so no multiply and add ever fuse); the AVX2 forms repeat the
// same operations lane by lane and give the same bits.
#include <cmath>
#include <cstring>

#include "delta/kernels.h"

namespace vok::delta {
namespace {

namespace kb = bits;

inline float f32(uint32_t u) { return __builtin_bit_cast(float, u); }
inline uint32_t u32(float f) { return __builtin_bit_cast(uint32_t, f); }

// 2^m for m in [-126, 127], built in the exponent field.
inline float pow2i(int32_t m) { return f32((static_cast<uint32_t>(m) << 23) + kb::kOne); }

// Polynomial exponential of SiLU. The result is split as 2^(k-h) * (2^h * p)
// so both factors stay normal over the whole clamped range (k in [-150, 128]).
float exp_approx(float t) {
  t = t < f32(kb::kExpLo) ? f32(kb::kExpLo) : t;
  t = t > f32(kb::kExpHi) ? f32(kb::kExpHi) : t;
  const float magic = f32(kb::kRoundMagic);
  const float n = t * f32(kb::kLog2e) + magic;  // rounds t*log2(e) to an integer k
  const float kf = n - magic;
  const int32_t k = static_cast<int32_t>(u32(n) - kb::kRoundMagic);
  float r = t + kf * f32(kb::kLn2HiNeg);
  r = r + kf * f32(kb::kLn2LoNeg);
  float p = f32(kb::kC6) + r * f32(kb::kC7);
  p = f32(kb::kC5) + r * p;
  p = f32(kb::kC4) + r * p;
  p = f32(kb::kC3) + r * p;
  p = f32(kb::kHalf) + r * p;
  p = 1.0f + r * p;
  p = 1.0f + r * p;
  const int32_t h = k >> 1;  // arithmetic shift: floor(k / 2)
  return pow2i(k - h) * (pow2i(h) * p);
}

float silu(float x) {
  if (x < f32(kb::kSiluFloor)) return 0.0f;  // also -inf; NaN goes on to the formula
  return x / (exp_approx(-x) + 1.0f);
}

// Squares summed into eight running sums by index mod 8, then one fixed tree.
float sum_sq8(const float* x, uint64_t n) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (uint64_t i = 0; i < n; ++i) s[i % 8] = s[i % 8] + x[i] * x[i];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

}  // namespace

Gates head_gates(const DeltaBufs& b, uint64_t head, uint64_t e) {
  Gates out;
  out.beta = 1.0f / (expf(-b.beta[head]) + 1.0f);
  const float a = expf(b.a_log[e]);
  const float x = b.alpha[head] + b.dt_bias[e];
  const float sp = x > f32(kb::kSoftplusLinear) ? x : log1pf(expf(x));
  out.g = expf((-a) * sp);
  return out;
}

HeadView head_view(const DeltaBufs& b, const DeltaDims& d, uint64_t row, uint64_t e) {
  const uint64_t KD = d.key_dim, VD = d.value_dim;
  const uint64_t h = e / d.heads_per_key;
  const float* qkv = b.qkv + row * d.channels;
  const uint64_t head = row * d.value_heads + e;
  return HeadView{qkv + h * KD,           qkv + d.key_span + h * KD, qkv + 2 * d.key_span + e * VD,
                  b.state + head * KD * VD, b.out_gate + head * VD,  b.out + head * VD,
                  head};
}

void conv_range_scalar(const DeltaBufs& b, const DeltaDims& d, uint64_t row, uint64_t first,
                       uint64_t end) {
  const uint64_t K = d.kernel;
  float* qkv = b.qkv + row * d.channels;
  float* win_all = b.conv_state + row * d.channels * K;
  for (uint64_t c = first; c < end; ++c) {
    float* win = win_all + c * K;
    const float* w = b.conv_weight + c * K;
    for (uint64_t j = 0; j + 1 < K; ++j) win[j] = win[j + 1];  // oldest input first
    win[K - 1] = qkv[c];
    float acc = b.conv_bias ? b.conv_bias[c] : 0.0f;
    for (uint64_t j = 0; j < K; ++j) acc = acc + w[j] * win[j];
    qkv[c] = silu(acc);
  }
}

void head_step_scalar(const DeltaBufs& b, const DeltaDims& d, uint64_t row, uint64_t e) {
  const uint64_t KD = d.key_dim, VD = d.value_dim;
  const auto [q, k, v, S, gate, out, head] = head_view(b, d, row, e);

  float qh[kMaxDim], kh[kMaxDim], kv[kMaxDim], delta[kMaxDim],
      o[kMaxDim];
  std::memset(qh, 0, sizeof qh);
  std::memset(kh, 0, sizeof kh);
  std::memset(kv, 0, sizeof kv);
  std::memset(delta, 0, sizeof delta);
  std::memset(o, 0, sizeof o);

  const float rq = 1.0f / std::sqrt(sum_sq8(q, KD) + f32(kb::kNormEps));
  const float rk = 1.0f / std::sqrt(sum_sq8(k, KD) + f32(kb::kNormEps));
  const float qs = static_cast<float>(1.0 / std::sqrt(static_cast<double>(KD)));
  for (uint64_t i = 0; i < KD; ++i) {
    qh[i] = (q[i] * rq) * qs;
    kh[i] = k[i] * rk;
  }

  const Gates gates = head_gates(b, head, e);
  const float beta = gates.beta;
  const float g = gates.g;

  // Decayed read of the old state: kv = (g S)^T k_hat, rows in memory order.
  for (uint64_t i = 0; i < KD; ++i) {
    const float* s = S + i * VD;
    const float kd = kh[i];
    for (uint64_t l = 0; l < VD; ++l) kv[l] = kv[l] + (s[l] * g) * kd;
  }
  for (uint64_t l = 0; l < VD; ++l) delta[l] = (v[l] - kv[l]) * beta;
  // New state row by row, and the output read from it with q_hat.
  for (uint64_t i = 0; i < KD; ++i) {
    float* s = S + i * VD;
    const float kd = kh[i], qd = qh[i];
    for (uint64_t l = 0; l < VD; ++l) {
      const float ns = delta[l] * kd + s[l] * g;
      s[l] = ns;
      o[l] = o[l] + ns * qd;
    }
  }

  const float r = 1.0f / std::sqrt(sum_sq8(o, VD) / static_cast<float>(VD) + b.eps);
  for (uint64_t l = 0; l < VD; ++l) out[l] = ((o[l] * r) * b.norm_weight[l]) * silu(gate[l]);
}

}  // namespace vok::delta
