// Slow and obvious: every step of the convolution and the head update as
// its own statement, one rounding each, in the order the kernels must keep.
#include "reference/delta_ref.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace ref {
namespace {

float from_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
uint32_t to_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// 2^m as the f32 whose bits are (m << 23) + 0x3F800000 in 32-bit arithmetic.
float P(int32_t m) { return from_bits(static_cast<uint32_t>(m) * 8388608u + 0x3F800000u); }

// Element i goes to lane i % 8, the tail included: with n = 10, elements 8 and 9 join lanes 0 and
// 1. The lanes are then added as a fixed tree.
float sum_sq8(const float* x, uint64_t n) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (uint64_t i = 0; i < n; ++i) {
    float sq = x[i] * x[i];
    s[i % 8] = s[i % 8] + sq;
  }
  float a = s[0] + s[1];
  float b = s[2] + s[3];
  float c = s[4] + s[5];
  float d = s[6] + s[7];
  return (a + b) + (c + d);
}

}  // namespace

float delta_exp_approx(float t) {
  // 1. clamp
  float hi = from_bits(0x42B16666u);
  float lo = from_bits(0xC2D00000u);
  // Both comparisons are false for NaN, so a NaN passes through the clamp.
  if (t < lo) t = lo;
  if (t > hi) t = hi;
  // 2.
  float log2e = from_bits(0x3FB8AA3Bu);
  float magic = 12582912.0f;
  float tl = t * log2e;
  // At 1.5 * 2^23 neighbouring floats are 1 apart, so this addition rounds tl to an integer, which
  // also lands in the low bits of n. For t = 1, tl is about 1.44, n is 12582913, and kf and k are
  // both 1. Folding n - magic back to tl would break this.
  float n = tl + magic;
  // 3.
  float kf = n - magic;
  int32_t k = static_cast<int32_t>(to_bits(n) - 0x4B400000u);
  // 4.
  float ln2_hi = from_bits(0xBF317200u);  // -0.693145751953125
  float ln2_lo = from_bits(0xB5BFBE8Eu);  // -1.42860677e-6
  // ln2 is subtracted in two parts. The high part has enough trailing zero bits for its product
  // with kf to be exact, so r keeps its low digits.
  float m1 = kf * ln2_hi;
  float r = t + m1;
  float m2 = kf * ln2_lo;
  r = r + m2;
  // 5.
  float c7 = from_bits(0x39500D01u);
  float c6 = from_bits(0x3AB60B61u);
  float c5 = from_bits(0x3C088889u);
  float c4 = from_bits(0x3D2AAAABu);
  float c3 = from_bits(0x3E2AAAABu);
  float p = r * c7;
  p = c6 + p;
  p = r * p;
  p = c5 + p;
  p = r * p;
  p = c4 + p;
  p = r * p;
  p = c3 + p;
  p = r * p;
  p = 0.5f + p;
  p = r * p;
  p = 1.0f + p;
  p = r * p;
  p = 1.0f + p;
  // 6.
  int32_t h = k >> 1;
  float inner = P(h) * p;
  return P(k - h) * inner;
}

float delta_silu(float x) {
  if (x < -88.0f) return 0.0f;
  float e = delta_exp_approx(-x);
  float den = e + 1.0f;
  return x / den;
}

// Stage 1 overwrites qkv with its convolved, activated values, and stage 2 reads queries, keys and
// values from that result, so the stages can't be interleaved per head.
void delta_step(float* qkv, float* conv_state, const float* conv_weight, const float* conv_bias,
                uint64_t channels, uint64_t kernel, float eps, const float* out_gate,
                const float* alpha, const float* beta, const float* a_log, const float* dt_bias,
                float* state, uint64_t key_heads, uint64_t value_heads, uint64_t key_dim,
                uint64_t value_dim, const float* norm_weight, float* out) {
  const uint64_t key_span = key_heads * key_dim;
  // value_heads should be a multiple of key_heads. With 8 and 4, value heads 0 and 1 both read key
  // head 0.
  const uint64_t heads_per_key = value_heads / key_heads;

  // Stage 1 for every channel (channels are independent, so the order of the
  // channels does not matter to the result).
  for (uint64_t c = 0; c < channels; ++c) {
    float* window = conv_state + c * kernel;
    // The window moves in place, oldest entry first, so each value is copied before it is
    // overwritten. A kernel of 1 shifts nothing.
    for (uint64_t j = 0; j + 1 < kernel; ++j) window[j] = window[j + 1];
    window[kernel - 1] = qkv[c];
    float acc = conv_bias ? conv_bias[c] : 0.0f;
    for (uint64_t j = 0; j < kernel; ++j) {
      float prod = conv_weight[c * kernel + j] * window[j];
      acc = acc + prod;
    }
    qkv[c] = delta_silu(acc);
  }

  // Stage 2 for every value head.
  for (uint64_t e = 0; e < value_heads; ++e) {
    uint64_t h = e / heads_per_key;
    const float* q = qkv + h * key_dim;
    const float* k = qkv + key_span + h * key_dim;
    const float* v = qkv + 2 * key_span + e * value_dim;
    float* S = state + e * key_dim * value_dim;
    std::vector<float> qhat(key_dim), khat(key_dim), kv(value_dim), delta(value_dim),
        o(value_dim);

    // 1.
    float tiny = from_bits(0x358637BDu);
    // The small addend keeps the root above zero, so an all-zero query gives a zero qhat instead
    // of NaN.
    float rq = 1.0f / std::sqrt(sum_sq8(q, key_dim) + tiny);
    float rk = 1.0f / std::sqrt(sum_sq8(k, key_dim) + tiny);
    // 2.
    double qs_d = 1.0 / std::sqrt(static_cast<double>(key_dim));
    float qs = static_cast<float>(qs_d);
    // 3.
    for (uint64_t d = 0; d < key_dim; ++d) {
      float t = q[d] * rq;
      qhat[d] = t * qs;
      khat[d] = k[d] * rk;
    }
    // 4.
    float b = expf(-beta[e]);
    float bt = 1.0f / (b + 1.0f);
    float a = expf(a_log[e]);
    float x = alpha[e] + dt_bias[e];
    float sp;
    // Above 20, log1p(e^x) differs from x by less than f32 can show, and the shortcut keeps expf
    // from overflowing.
    if (x > 20.0f)
      sp = x;
    else
      sp = log1pf(expf(x));
    float na = -a;
    float g = expf(na * sp);
    // 5.
    for (uint64_t l = 0; l < value_dim; ++l) kv[l] = 0.0f;
    // This reads the decayed state without storing it. Step 7 applies the same g again, so storing
    // the decay here would apply it twice.
    for (uint64_t d = 0; d < key_dim; ++d)
      for (uint64_t l = 0; l < value_dim; ++l) {
        float sg = S[d * value_dim + l] * g;
        float t = sg * khat[d];
        kv[l] = kv[l] + t;
      }
    // 6.
    for (uint64_t l = 0; l < value_dim; ++l) {
      float diff = v[l] - kv[l];
      delta[l] = diff * bt;
    }
    // 7.
    for (uint64_t l = 0; l < value_dim; ++l) o[l] = 0.0f;
    for (uint64_t d = 0; d < key_dim; ++d)
      for (uint64_t l = 0; l < value_dim; ++l) {
        float upd = delta[l] * khat[d];
        float sg = S[d * value_dim + l] * g;
        float ns = upd + sg;
        // The new state is written before it is read through qhat, so the output already includes
        // this token's correction.
        S[d * value_dim + l] = ns;
        float t = ns * qhat[d];
        o[l] = o[l] + t;
      }
    // 8.
    float ms = sum_sq8(o.data(), value_dim) / static_cast<float>(value_dim);
    float r = 1.0f / std::sqrt(ms + eps);
    for (uint64_t l = 0; l < value_dim; ++l) {
      float y = o[l] * r;
      y = y * norm_weight[l];
      out[e * value_dim + l] = y * delta_silu(out_gate[e * value_dim + l]);
    }
  }
}

}  // namespace ref
