// Reference of token sampling, as slow and obvious as possible.
//
// Thresholds: the top-k threshold is the key of the top_k-th largest value
// (keys sorted in decreasing order); the top-p threshold is the key at which
// the weight summed over the candidates in decreasing key order first reaches
// the target, or 0 when it never does. Both are what three-pass radix
// selection yields: each pass picks the bin in which the running total from
// the top first reaches what is left to find, which is the bin holding that
// very value; a bin adds to the total only through positive weights, and a
// first pass that runs out of bins (target above the total weight) leaves all
// bits 0, as the sorted walk does when it runs out of values.
#include "reference/sample_ref.h"

#include <math.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace ref {

uint32_t sample_key(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  if (b & 0x80000000u) return ~b;
  return b | 0x80000000u;
}

namespace {

float f32_of_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Truncation to unsigned 64-bit: negative or NaN -> 0, too large -> maximum.
uint64_t saturating_u64(float v) {
  if (v != v || v <= 0.0f) return 0;
  if (v >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

}  // namespace

uint64_t sample_weight(float x) {
  float kf = roundf(x * 1.44269502f);
  int32_t k = static_cast<int32_t>(kf);
  float r = (x + kf * -0.693145751953125f) + kf * -1.42860677e-6f;
  float c6 = f32_of_bits(0x3AB60B62u);
  float p = 1.0f + r * (1.0f + r * (0.5f + r * (0.166666672f + r * (4.16666679e-2f +
                  r * (8.33333377e-3f + r * (c6 + r * 1.98412701e-4f))))));
  int32_t e = k + 127;
  if (e < 1) e = 1;
  if (e > 254) e = 254;
  float scale = f32_of_bits(static_cast<uint32_t>(e) << 23);
  return saturating_u64((scale * p) * 1073741824.0f);
}

float sample_uniform(uint64_t i, uint64_t seed) {
  uint64_t z = i * 0x9E3779B97F4A7C15ull;
  uint64_t y = z ^ seed;
  y = y ^ (y >> 32);
  y = y * 0xBF58476D1CE4E5B9ull;
  y = y ^ (y >> 29);
  y = y * 0x94D049BB133111EBull;
  return (static_cast<float>(y >> 41) + 0.5f) * (1.0f / 8388608.0f);
}

uint32_t sample_row(const float* x, uint64_t vocab, uint64_t seed, uint32_t top_k,
                    float temperature, float top_p) {
  if (!(temperature > 0.0f)) {
    float best = -INFINITY;
    uint64_t choice = 0;
    for (uint64_t i = 0; i < vocab; ++i) {
      if (x[i] > best) {
        choice = i;
        best = x[i];
      }
    }
    return static_cast<uint32_t>(choice);
  }
  float inv_t = 1.0f / temperature;
  std::vector<float> s(vocab);
  for (uint64_t i = 0; i < vocab; ++i) s[i] = x[i] * inv_t;
  float m = -INFINITY;
  for (uint64_t i = 0; i < vocab; ++i)
    if (s[i] > m) m = s[i];
  // Finite logits whose scaling overflowed: only the largest logit can win
  // in exact arithmetic, each of its indices by its noise alone.
  float xm = -INFINITY;
  for (uint64_t i = 0; i < vocab; ++i)
    if (x[i] > xm) xm = x[i];
  if (std::isinf(m) && std::isfinite(xm)) {
    float best = -INFINITY;
    uint64_t choice = 0;
    for (uint64_t i = 0; i < vocab; ++i) {
      if (x[i] != xm) continue;
      float score = 0.0f - logf(-logf(sample_uniform(i, seed)));
      if (score > best) {
        choice = i;
        best = score;
      }
    }
    return static_cast<uint32_t>(choice);
  }

  uint32_t tk = 0;
  if (top_k != 0 && top_k < vocab) {
    std::vector<uint32_t> keys(vocab);
    for (uint64_t i = 0; i < vocab; ++i) keys[i] = sample_key(s[i]);
    std::sort(keys.begin(), keys.end(), [](uint32_t a, uint32_t b) { return a > b; });
    tk = keys[top_k - 1];
  }

  uint32_t tp = 0;
  if (top_p < 1.0f) {
    std::vector<uint64_t> w(vocab, 0);
    uint64_t W = 0;
    std::vector<uint64_t> candidates;
    for (uint64_t i = 0; i < vocab; ++i) {
      if (sample_key(s[i]) < tk) continue;
      candidates.push_back(i);
      float d = s[i] - m;
      if (d >= -21.0f) w[i] = sample_weight(d);
      W += w[i];
    }
    uint64_t T = saturating_u64(top_p * static_cast<float>(W));
    if (T == 0) T = 1;
    std::stable_sort(candidates.begin(), candidates.end(), [&](uint64_t a, uint64_t b) {
      return sample_key(s[a]) > sample_key(s[b]);
    });
    uint64_t sum = 0;
    for (uint64_t i : candidates) {
      sum += w[i];
      if (sum >= T) {
        tp = sample_key(s[i]);
        break;
      }
    }
  }

  uint32_t t = tk > tp ? tk : tp;
  float best = -INFINITY;
  uint64_t choice = 0;
  for (uint64_t i = 0; i < vocab; ++i) {
    if (-21.0f > s[i] - m || sample_key(s[i]) < t) continue;
    float u = sample_uniform(i, seed);
    float score = s[i] - logf(-logf(u));
    if (score > best) {
      choice = i;
      best = score;
    }
  }
  return static_cast<uint32_t>(choice);
}

}  // namespace ref
