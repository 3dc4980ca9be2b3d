// Weight conversions done once at load time: f32 -> bf16, bf16 -> P12,
// f32 -> MXFP4 (separate layout). The library only decodes these formats.
#pragma once

#include <cstdint>
#include <vector>

namespace gen {

// Round to nearest, ties to even; a NaN stays a (quiet) NaN of the same sign.
uint16_t f32_to_bf16(float f);
float bf16_to_f32(uint16_t w);
std::vector<uint16_t> to_bf16(const float* w, uint64_t n);

// P12 holds each bf16 weight exactly: the low byte in `lo`, the high byte as
// a 4-bit index into the 16 most frequent high bytes (`hi_table`), and the
// weights whose high byte is not in the table as escapes (flat position and
// high byte, positions increasing).
struct P12 {
  std::vector<uint8_t> lo, codes, hi_table, esc_hi;
  std::vector<int32_t> esc_pos;
};
// Throws Failure when n does not fit the 32-bit escape positions.
P12 to_p12(const uint16_t* w, uint64_t n);

// MXFP4, separate layout: one E2M1 code per weight (two per byte, low nibble
// first) and one E8M0 scale byte per block of 32 weights. n is a multiple
// of 32.
struct Mxfp4 {
  std::vector<uint8_t> codes, scales;
};
Mxfp4 to_mxfp4(const float* w, uint64_t n);

// The E2M1 code nearest to v (ties to the even code, saturating at +-6).
uint8_t e2m1_code(float v);
// E8M0 scale byte of a block whose largest magnitude is amax:
// 2^(floor(log2(amax)) - 2), clamped to bytes 0..254; 0 for amax = 0.
uint8_t e8m0_scale(float amax);

}  // namespace gen
