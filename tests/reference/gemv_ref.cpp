/*
 * Turns each stored weight format into a flat row of floats, then multiplies that matrix by a
 * batch of vectors. The decoders and gemv meet only in that row-major vector, so one arithmetic
 * path serves every format. NaN operands are picked by explicit tests, which fixes their payload
 * bits for bitwise comparison.
 */
#include "reference/gemv_ref.h"

#include <cmath>
#include <cstring>
#include <map>

namespace vref {
namespace {
// Sets the top mantissa bit and keeps sign and payload. Callers test for NaN first, because this
// would alter an ordinary number.
float quiet(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  u |= 0x00400000u;
  std::memcpy(&f, &u, 4);
  return f;
}
float from_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
}  // namespace

// The order of the tests decides whose payload survives when several operands are NaN. A NaN born
// here, as from infinity times zero, comes from fmaf itself.
float fma_lane(float w, float x, float acc) {
  if (std::isnan(w)) return quiet(w);
  if (std::isnan(x)) return quiet(x);
  if (std::isnan(acc)) return quiet(acc);
  return std::fmaf(w, x, acc);
}

float add(float a, float b) {
  if (std::isnan(a)) return quiet(a);
  if (std::isnan(b)) return quiet(b);
  return a + b;
}

std::vector<float> gemv(const std::vector<float>& w, uint64_t rows, uint64_t cols,
                        const float* x, uint64_t batch) {
  std::vector<float> y(batch * rows);
  for (uint64_t b = 0; b < batch; ++b) {
    for (uint64_t r = 0; r < rows; ++r) {
      float p[16];
      for (float& l : p) l = 0.0f;
      // Leftover columns stay in their lanes: with 20 columns, lanes 0 to 3 get two products and
      // the others one.
      for (uint64_t c = 0; c < cols; ++c) p[c % 16] = fma_lane(w[r * cols + c], x[b * cols + c], p[c % 16]);
      y[b * rows + r] = add(add(add(add(p[0], p[1]), add(p[2], p[3])), add(add(p[4], p[5]), add(p[6], p[7]))),
                            add(add(add(p[8], p[9]), add(p[10], p[11])), add(add(p[12], p[13]), add(p[14], p[15]))));
    }
  }
  return y;
}

std::vector<float> decode_bf16(const uint16_t* w, uint64_t n) {
  std::vector<float> out(n);
  for (uint64_t k = 0; k < n; ++k) out[k] = from_bits(uint32_t{w[k]} << 16);
  return out;
}

float e2m1(unsigned code) {
  static const float mag[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  // Bit 3 is the sign, so code 8 yields -0.0, distinct from code 0 in a bitwise comparison.
  return (code & 8) ? -mag[code & 7] : mag[code & 7];
}

// Byte 0 gives the subnormal 2^-127, not zero. Byte 255 gives infinity, which a zero code turns
// into NaN when multiplied.
float e8m0(uint8_t e) { return e == 255 ? INFINITY : std::ldexp(1.0f, int{e} - 127); }

std::vector<float> decode_mx4(const uint8_t* codes, const uint8_t* scales, uint64_t n) {
  std::vector<float> out(n);
  for (uint64_t k = 0; k < n; ++k) {
    const unsigned code = (k % 2 == 0) ? (codes[k / 2] & 15) : (codes[k / 2] >> 4);
    out[k] = e2m1(code) * e8m0(scales[k / 32]);
  }
  return out;
}

std::vector<float> decode_mx4_ggml(const uint8_t* blocks, uint64_t n) {
  std::vector<float> out(n);
  for (uint64_t k = 0; k < n; ++k) {
    const uint8_t* blk = blocks + (k / 32) * 17;
    const unsigned i = k % 32;
    const unsigned code = i < 16 ? (blk[1 + i] & 15) : (blk[1 + i - 16] >> 4);
    out[k] = e2m1(code) * e8m0(blk[0]);
  }
  return out;
}

std::vector<float> decode_p12(const uint8_t* lo, const uint8_t* codes, const uint8_t* hi_table,
                              const int32_t* esc_pos, const uint8_t* esc_hi, uint64_t esc_count,
                              uint64_t n) {
  std::map<uint64_t, uint8_t> esc;
  // Assignment lets a later duplicate position replace an earlier one.
  for (uint64_t j = 0; j < esc_count; ++j) esc[static_cast<uint64_t>(esc_pos[j])] = esc_hi[j];
  std::vector<float> out(n);
  for (uint64_t k = 0; k < n; ++k) {
    const unsigned code = (k % 2 == 0) ? (codes[k / 2] & 15) : (codes[k / 2] >> 4);
    auto it = esc.find(k);
    const uint32_t hi = it != esc.end() ? it->second : hi_table[code];
    // The two bytes form the upper half of the float: hi 0x3F with lo 0x80 gives 0x3F800000, which
    // is 1.0.
    out[k] = from_bits((hi << 24) | (uint32_t{lo[k]} << 16));
  }
  return out;
}

}  // namespace vref
