// Slow and obvious on purpose: every sum is written out in the order it is
// defined, one rounding at a time.
#include "reference/attn_ref.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vref {

// One thread keeps the whole sequence in one slot. More threads aim for about two slots per thread
// over all kv heads, with both divisions rounded up and slots never shorter than 64. For 8
// threads, 4 kv heads and seq_len 1000, target is 19 / 4 = 4, giving 4 slots of 250. With seq_len
// 100 the length 25 is raised to 64, leaving 2 slots.
Split attn_split(uint64_t seq_len, uint64_t n_kv_heads, uint64_t threads) {
  uint64_t slot_len = seq_len;
  if (threads >= 2) {
    uint64_t target = (2 * threads + n_kv_heads - 1) / n_kv_heads;
    if (target < 1) target = 1;
    slot_len = (seq_len + target - 1) / target;
    if (slot_len < 64) slot_len = 64;
  }
  return {slot_len, (seq_len + slot_len - 1) / slot_len};
}

float attn_score(vok::Isa level, const float* q, const float* k, uint64_t n) {
  const uint64_t nb = n / 16;
  float r = 0.0f;
  if (level == vok::Isa::Avx512) {
    float lane[16] = {};
    for (uint64_t b = 0; b < nb; ++b)
      for (int l = 0; l < 16; ++l) lane[l] = std::fmaf(k[16 * b + l], q[16 * b + l], lane[l]);
    r = lane[0];
    for (int l = 1; l < 16; ++l) r = r + lane[l];
  } else if (level == vok::Isa::Avx2) {
    // Two accumulators of eight lanes take alternate halves of each 16-element block. They are
    // joined lane by lane before the pairwise tree, and another grouping would round differently.
    float lo[8] = {}, hi[8] = {};
    for (uint64_t b = 0; b < nb; ++b)
      for (int l = 0; l < 8; ++l) {
        lo[l] = std::fmaf(k[16 * b + l], q[16 * b + l], lo[l]);
        hi[l] = std::fmaf(k[16 * b + 8 + l], q[16 * b + 8 + l], hi[l]);
      }
    float s[8];
    for (int l = 0; l < 8; ++l) s[l] = lo[l] + hi[l];
    r = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  } else {
    for (uint64_t d = 0; d < n; ++d) r = std::fmaf(k[d], q[d], r);
    return r;
  }
  // The tail is fused onto the already reduced sum, not into the lanes. With n = 20, elements 16
  // to 19 are chained onto r after the tree.
  for (uint64_t d = 16 * nb; d < n; ++d) r = std::fmaf(k[d], q[d], r);
  return r;
}

void attn_range(vok::Isa level, const float* query, const float* keys, const float* values,
                uint64_t hd, uint64_t group, uint64_t key_stride, uint64_t value_stride,
                float scale, uint64_t g, uint64_t start, uint64_t end, float* record) {
  float* acc = record;
  float* mx = record + group * hd;
  float* sm = mx + group;
  for (uint64_t p = start; p < end; ++p) {
    const float* k = keys + g * key_stride + p * hd;
    const float* v = values + g * value_stride + p * hd;
    std::vector<float> w(group);
    for (uint64_t j = 0; j < group; ++j) {
      float s = attn_score(level, query + (g * group + j) * hd, k, hd) * scale;
      // Sums are kept relative to the largest score so far, so no exponent is above zero. A new
      // maximum rescales the old sums: going from 1 to 3 multiplies them by e^-2. At the first
      // position mx is -INFINITY, so c is 0 and sm becomes 1. A NaN score fails the test and
      // leaves mx alone.
      if (s > mx[j]) {
        float c = expf(mx[j] - s);
        for (uint64_t d = 0; d < hd; ++d) acc[j * hd + d] = acc[j * hd + d] * c;
        sm[j] = sm[j] * c;
        sm[j] = sm[j] + 1.0f;
        mx[j] = s;
        w[j] = 1.0f;
      } else {
        w[j] = expf(s - mx[j]);
        sm[j] = w[j] + sm[j];
      }
    }
    // Values go in only after acc has been rescaled, since w[j] is relative to the updated
    // maximum.
    for (uint64_t j = 0; j < group; ++j)
      for (uint64_t d = 0; d < hd; ++d) acc[j * hd + d] = std::fmaf(v[d], w[j], acc[j * hd + d]);
  }
}

void attn_decode(vok::Isa level, const float* query, const float* keys, const float* values,
                 uint64_t seq_len, uint64_t n_heads, uint64_t n_kv_heads, uint64_t hd,
                 uint64_t key_stride, uint64_t value_stride, float scale, uint64_t threads,
                 float* out) {
  const uint64_t group = n_heads / n_kv_heads;
  const uint64_t rec = group * (hd + 2);
  const Split sp = attn_split(seq_len, n_kv_heads, threads);
  std::vector<float> part(n_kv_heads * sp.slots * rec, 0.0f);
  for (uint64_t g = 0; g < n_kv_heads; ++g)
    for (uint64_t s = 0; s < sp.slots; ++s) {
      float* r = &part[(g * sp.slots + s) * rec];
      // The zero fill suits the sums, but the maximum must start below any finite score.
      for (uint64_t j = 0; j < group; ++j) r[group * hd + j] = -INFINITY;
      uint64_t start = s * sp.slot_len, end = std::min(start + sp.slot_len, seq_len);
      attn_range(level, query, keys, values, hd, group, key_stride, value_stride, scale, g,
                 start, end, r);
    }
  for (uint64_t g = 0; g < n_kv_heads; ++g)
    for (uint64_t j = 0; j < group; ++j) {
      float* o = out + (g * group + j) * hd;
      std::vector<float> row(hd, 0.0f);
      float M = -INFINITY, S = 0.0f;
      for (uint64_t s = 0; s < sp.slots; ++s) {
        const float* r = &part[(g * sp.slots + s) * rec];
        float ms = r[group * hd + j], ss = r[group * hd + group + j];
        float Mn;
        if (M > ms) Mn = M;
        else if (std::isnan(ms)) Mn = M;
        else Mn = ms;
        // An infinite maximum marks a side with nothing to add yet. Weighting it 0 avoids
        // -INFINITY minus -INFINITY, which would be NaN, as on the first slot, where M is still
        // -INFINITY.
        float alpha = std::isfinite(M) ? expf(M - Mn) : 0.0f;
        float beta = std::isfinite(ms) ? expf(ms - Mn) : 0.0f;
        for (uint64_t d = 0; d < hd; ++d) {
          float x = r[j * hd + d] * beta;
          float y = row[d] * alpha;
          row[d] = x + y;
        }
        float x = ss * beta;
        float y = S * alpha;
        S = x + y;
        M = Mn;
      }
      // Row and S are both scaled by the same final maximum, so it cancels in this division and
      // leaves the softmax average.
      float inv = 1.0f / S;
      for (uint64_t d = 0; d < hd; ++d) o[d] = row[d] * inv;
    }
}

}  // namespace vref
