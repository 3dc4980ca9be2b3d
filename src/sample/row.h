// Internals of token sampling: the per-row choice and the scans it is built
// from. The scans are one body (scans.inc) compiled per instruction-set level,
// all with the same results; which level runs is chosen by the processor's
// features alone (sampling does not follow the library's instruction-set
// level), and tests call every level's scans directly.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "frame/isa.h"

namespace vok::sample {

// Number of bins of each radix pass: 11 + 11 + 10 bits of a 32-bit key.
constexpr uint32_t kBins = 2048;

// Order-preserving key of an f32: unsigned comparison of keys orders like the
// values, -inf lowest and +inf highest among numbers; a NaN with a clear sign
// bit keys above +inf, one with the sign bit set below -inf.
static inline uint32_t order_key(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// Constants of the fixed-point exponential of the top-p weights.
constexpr float kExpLog2e = 1.44269502f;
constexpr float kExpLn2Hi = -0.693145751953125f;
constexpr float kExpLn2Lo = -1.42860677e-6f;
constexpr float kExpC2 = 0.5f;
constexpr float kExpC3 = 0.166666672f;
constexpr float kExpC4 = 4.16666679e-2f;
constexpr float kExpC5 = 8.33333377e-3f;
constexpr float kExpC6 = 1.38888904e-3f;  // bits 0x3AB60B62
constexpr float kExpC7 = 1.98412701e-4f;
constexpr float kWeightScale = 1073741824.0f;  // 2^30: the weight of the maximum
// Values more than this far below the row maximum have no weight and are never drawn.
constexpr float kWindow = -21.0f;
// Above every Gumbel noise -logf(-logf(u)) of a draw (at most about 16.64,
// at u = 1 - 2^-24): a value whose s + 17 lies below a score reached by
// another candidate cannot be chosen.
constexpr float kGumbelBound = 17.0f;

// f32 -> u64 by truncation: negative or NaN gives 0, too large the largest value.
static inline uint64_t to_u64_sat(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

// Fixed-point weight 2^30 * exp(d) for d in [-21, 0], every step rounded on its
// own (the scans' lane form reaches the same values, see scans.inc).
static inline uint64_t fixed_weight(float d) {
  float kf = std::roundf(d * kExpLog2e);
  int32_t k = static_cast<int32_t>(kf);
  float r = (d + kf * kExpLn2Hi) + kf * kExpLn2Lo;
  float p = kExpC7;
  p = kExpC6 + r * p;
  p = kExpC5 + r * p;
  p = kExpC4 + r * p;
  p = kExpC3 + r * p;
  p = kExpC2 + r * p;
  p = 1.0f + r * p;
  p = 1.0f + r * p;
  int32_t e = k + 127;
  e = e < 1 ? 1 : (e > 254 ? 254 : e);
  uint32_t eb = static_cast<uint32_t>(e) << 23;
  float pow2;
  std::memcpy(&pow2, &eb, 4);
  return to_u64_sat((pow2 * p) * kWeightScale);
}

// The counter hash of the draw: multipliers and the shift that leaves 23 bits.
constexpr uint64_t kDrawMul0 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kDrawMul1 = 0xBF58476D1CE4E5B9ull;
constexpr uint64_t kDrawMul2 = 0x94D049BB133111EBull;
constexpr int kDrawShift = 41;

// The 23 random bits of the draw at index i under `seed`.
static inline uint32_t draw_bits(uint64_t i, uint64_t seed) {
  uint64_t y = (i * kDrawMul0) ^ seed;
  y ^= y >> 32;
  y *= kDrawMul1;
  y ^= y >> 29;
  y *= kDrawMul2;
  return static_cast<uint32_t>(y >> kDrawShift);
}

// Upper bounds of the Gumbel noise -logf(-logf(u)) over each run of 2^12
// consecutive draw bits, indexed by bits >> kNoiseShift.
constexpr int kNoiseShift = 12;
constexpr uint32_t kNoiseRuns = 1u << (23 - kNoiseShift);
const float* noise_bounds();

// The scans of one level. x holds n logits, s[i] = x[i] * inv_t. Index
// outputs (out, list) must have room for n values: the vector levels store
// whole vectors past the count, never past n.
struct Scans {
  const char* name;
  // Greedy choice: first index of the largest x[i]; NaN never wins; 0 when
  // no value exceeds -inf.
  uint64_t (*argmax)(const float* x, uint64_t n);
  // Largest s[i] ignoring NaN (-inf when there is none). When `hist` is not
  // null, also adds 1 to hist[key(s[i]) >> 21] for every i.
  float (*max_hist)(const float* x, uint64_t n, float inv_t, uint32_t* hist);
  // Fixed-point weights w[i] of s[i] - m for every i with s[i] - m >= -21 (m
  // is the row maximum): adds w[i] to hist[key(s[i]) >> 21] where that bin is
  // at least lo_bin, and returns the sum of all w[i] (wrapping).
  uint64_t (*weight_hist)(const float* x, uint64_t n, float inv_t, float m, uint32_t lo_bin,
                          uint64_t* hist);
  // Writes, in increasing order, every i with key(s[i]) >= lo; returns the count.
  uint64_t (*gather)(const float* x, uint64_t n, float inv_t, uint32_t lo, uint32_t* out);
  // Writes, in increasing order, every i with neither s[i] + 17 < floor nor
  // -21 > s[i] - m (NaN values stay); returns the count.
  uint64_t (*contenders)(const float* x, uint64_t n, float inv_t, float floor, float m,
                         uint32_t* out);
  // For the listed i whose key(s[i]) >> 21 is `bin`, writes the keys and the
  // weights of s[i] - m (0 below the window), in list order; returns their
  // count. keys and weights need room for count + 8 values.
  uint64_t (*bin_weights)(const float* x, float inv_t, float m, const uint32_t* list,
                          uint64_t count, uint32_t bin, uint32_t* keys, uint32_t* weights);
  // Keeps, in place and in order, the listed i whose s[i] + bounds[draw bits
  // of i >> kNoiseShift] is not below floor; returns the new count.
  uint64_t (*shortlist)(const float* x, float inv_t, uint64_t seed, const float* bounds,
                        float floor, uint32_t* list, uint64_t count);
};

// The scans of each level, defined by the level units.
extern const Scans SCANS_AVX512;
extern const Scans SCANS_AVX2;
extern const Scans SCANS_SCALAR;

struct ScanLevel {
  Isa level;
  const Scans* scans;
};

// The one list of (level, scans) pairs, highest level first: the library
// runs the first level this processor runs, tests run every such level.
inline constexpr ScanLevel SCAN_LEVELS[] = {
    {Isa::Avx512, &SCANS_AVX512}, {Isa::Avx2, &SCANS_AVX2}, {Isa::Scalar, &SCANS_SCALAR}};

// The scans of the levels this processor runs, best first, and their count.
const Scans* const* scan_forms(int* count);
// The scans the library uses: the best level this processor runs.
const Scans& best_scans();

// Shared parameters of one call.
struct Params {
  uint64_t vocab;
  uint32_t top_k;
  float inv_t;  // 0: greedy
  float top_p;
};

// Token chosen for one row of logits with the row's seed.
uint32_t pick_row(const Params& p, const float* x, uint64_t seed, const Scans& scans);

// The whole entry with explicit scans (tests compare every level's scans).
int32_t sample_pick_with(const Scans& scans, const float* logits, uint64_t rows, uint64_t vocab,
                         const uint64_t* seeds, uint32_t top_k, uint32_t* tokens,
                         float temperature, float top_p, uint64_t threads);

}  // namespace vok::sample
