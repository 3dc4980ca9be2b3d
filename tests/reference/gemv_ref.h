// Plain reference arithmetic of the matrix-vector kernels: decode every
// weight to f32 on its own, then per (row, vector) 16 lanes fed in column
// order by one fused multiply-add each and summed by the fixed tree.
#pragma once

#include <cstdint>
#include <vector>

namespace vref {

// One product onto a lane: fmaf, with a NaN operand passed on made quiet,
// multiplicands (w, then x) before the addend.
float fma_lane(float w, float x, float acc);
// a + b with a NaN operand passed on made quiet, left before right.
float add(float a, float b);

// y (batch x rows) from decoded weights (rows x cols, row-major).
std::vector<float> gemv(const std::vector<float>& w, uint64_t rows, uint64_t cols,
                        const float* x, uint64_t batch);

std::vector<float> decode_bf16(const uint16_t* w, uint64_t n);
float e2m1(unsigned code);
float e8m0(uint8_t e);
// Separate layout (codes rows*cols/2 bytes, scales rows*cols/32 bytes).
std::vector<float> decode_mx4(const uint8_t* codes, const uint8_t* scales, uint64_t n);
// ggml layout: n/32 blocks of 17 bytes.
std::vector<float> decode_mx4_ggml(const uint8_t* blocks, uint64_t n);
std::vector<float> decode_p12(const uint8_t* lo, const uint8_t* codes, const uint8_t* hi_table,
                              const int32_t* esc_pos, const uint8_t* esc_hi, uint64_t esc_count,
                              uint64_t n);

}  // namespace vref
