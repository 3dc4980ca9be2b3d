// Weight conversions done once at load time, all through libvok_formats:
// f32 -> bf16, bf16 -> P12, f32 -> MXFP4 (separate layout). The compute
// library only decodes these formats; the tool keeps no encoder of its own.
#pragma once

#include <cstdint>
#include <vector>

namespace gen {

// dst[i] = src[i] rounded to bf16 (nearest, ties to even; a NaN stays NaN).
void round_to_bf16(const float* src, uint64_t n, uint16_t* dst);
std::vector<uint16_t> to_bf16(const float* w, uint64_t n);

// P12 holds each bf16 weight exactly: the low byte in `lo`, the high byte as
// a 4-bit index into the 16 most frequent high bytes (`hi_table`), and the
// weights whose high byte is not in the table as escapes (flat position and
// high byte, positions increasing).
struct P12 {
  std::vector<uint8_t> lo, codes, hi_table, esc_hi;
  std::vector<int32_t> esc_pos;
};
// Throws Failure, naming `what`, when the matrix has more weights than the
// format's 32-bit escape positions can address.
P12 to_p12(const uint16_t* w, uint64_t rows, uint64_t cols, const char* what);

// MXFP4, separate layout: one E2M1 code per weight (two per byte, low nibble
// first) and one E8M0 scale byte per block of 32 weights. cols is a multiple
// of 32 and every weight is finite.
struct Mxfp4 {
  std::vector<uint8_t> codes, scales;
};
Mxfp4 to_mxfp4(const float* w, uint64_t rows, uint64_t cols, const char* what);

}  // namespace gen
