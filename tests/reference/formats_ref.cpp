/*
 * Converts weights between stored bits and numbers: f32 to bf16 by comparing distances, P12 to
 * bf16 words, and MXFP4 in both directions. The two MXFP4 decoders differ only in where they find
 * the code and scale byte, then share mxfp4_value. The quantizer searches the same E2M1 table that
 * the decoders index.
 */
#include "reference/formats_ref.h"

#include <cmath>
#include <cstring>

namespace ref {
namespace {
float f(uint32_t b) {
  float x;
  std::memcpy(&x, &b, 4);
  return x;
}
const double E2M1[16] = {0, 0.5, 1, 1.5, 2, 3, 4, 6, -0.0, -0.5, -1, -1.5, -2, -3, -4, -6};
}  // namespace

uint16_t bf16_round(uint32_t b) {
  // Setting 0x40 keeps a NaN from becoming infinity when its payload is only in the lower half:
  // 0x7F800001 gives 0x7FC0, not 0x7F80.
  if (std::isnan(f(b))) return static_cast<uint16_t>((b >> 16) | 0x40);
  const uint16_t down = static_cast<uint16_t>(b >> 16);
  if ((b & 0xFFFF) == 0) return down;
  const uint16_t up = static_cast<uint16_t>(down + 1);  // next magnitude (may be infinity)
  const double x = f(b), xd = f(uint32_t{down} << 16);
  // The bf16 just past the largest finite one is 2^128 in exact arithmetic.
  const double xu = (up & 0x7FFF) == 0x7F80 ? std::copysign(std::ldexp(1.0, 128), x)
                                            : double(f(uint32_t{up} << 16));
  const double dd = std::fabs(x - xd), du = std::fabs(xu - x);
  if (dd < du) return down;
  if (du < dd) return up;
  // 0x3F818000 lies midway between 0x3F81 and 0x3F82 and goes to the even 0x3F82.
  return (down & 1) ? up : down;
}

std::vector<uint16_t> p12_decode(const std::vector<uint8_t>& lo, const std::vector<uint8_t>& codes,
                                 const uint8_t hi_table[16], const std::vector<int32_t>& esc_pos,
                                 const std::vector<uint8_t>& esc_hi, uint64_t n) {
  std::vector<uint16_t> w(n);
  for (uint64_t k = 0; k < n; ++k) {
    uint8_t code = (k % 2 == 0) ? (codes[k / 2] & 0x0F) : (codes[k / 2] >> 4);
    w[k] = static_cast<uint16_t>((hi_table[code] << 8) | lo[k]);
  }
  // Escapes run after the table pass and replace only the high byte. If a position repeats, the
  // last entry wins.
  for (size_t j = 0; j < esc_pos.size(); ++j)
    w[esc_pos[j]] = static_cast<uint16_t>((esc_hi[j] << 8) | lo[esc_pos[j]]);
  return w;
}

float mxfp4_value(uint8_t code, uint8_t scale_byte) {
  // Shifting a zero byte would give 0.0, so 2^-127 is supplied as a subnormal.
  const float scale = scale_byte == 0 ? f(0x00400000u) : f(uint32_t{scale_byte} << 23);
  return static_cast<float>(E2M1[code & 15]) * scale;
}

std::vector<float> mxfp4_decode(const uint8_t* weights, const uint8_t* scales, uint64_t n) {
  std::vector<float> out(n);
  for (uint64_t k = 0; k < n; ++k) {
    uint8_t code = (k % 2 == 0) ? (weights[k / 2] & 0x0F) : (weights[k / 2] >> 4);
    out[k] = mxfp4_value(code, scales[k / 32]);
  }
  return out;
}

std::vector<float> mxfp4_ggml_decode(const uint8_t* blocks, uint64_t n) {
  std::vector<float> out(n);
  for (uint64_t k = 0; k < n; ++k) {
    const uint8_t* b = blocks + (k / 32) * 17;
    uint64_t i = k % 32;
    // Low nibbles hold elements 0 to 15 and high nibbles 16 to 31. For k = 50, i is 18, the high
    // nibble of b[3] in block 1.
    uint8_t code = i < 16 ? (b[1 + i] & 0x0F) : (b[1 + i - 16] >> 4);
    out[k] = mxfp4_value(code, b[0]);
  }
  return out;
}

void mxfp4_quantize_block(const float* x, uint8_t* scale, uint8_t codes[32]) {
  double amax = 0;
  for (int i = 0; i < 32; ++i) amax = std::fmax(amax, std::fabs(double(x[i])));
  // Unless clamped, this puts the largest magnitude in [4, 8) scale units. For amax = 10, e is 128
  // and s is 2, so v is 5, a tie between 4 and 6 that the even code for 4 wins.
  int e = amax == 0 ? 0 : static_cast<int>(std::floor(std::log2(amax))) - 2 + 127;
  if (e < 0) e = 0;
  if (e > 254) e = 254;
  *scale = static_cast<uint8_t>(e);
  const double s = std::ldexp(1.0, e - 127);
  for (int i = 0; i < 32; ++i) {
    const double v = x[i] / s;
    int best = -1;
    double best_d = 0;
    for (int c = 0; c < 16; ++c) {
      if (std::signbit(E2M1[c]) != std::signbit(v)) continue;  // keep the sign, -0 included
      const double d = std::fabs(v - E2M1[c]);
      if (best < 0 || d < best_d || (d == best_d && c % 2 == 0)) {
        best = c;
        best_d = d;
      }
    }
    codes[i] = static_cast<uint8_t>(best);
  }
}

}  // namespace ref
