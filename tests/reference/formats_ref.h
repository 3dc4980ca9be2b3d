// Plain decoders and encoders of the weight formats, written from their
// definitions with no shortcuts, for checking libvok_formats.
#pragma once

#include <cstdint>
#include <vector>

namespace ref {

// f32 bit pattern -> bf16 word by picking the nearer of the two neighbouring
// bf16 values (ties to the even word); NaN -> its upper half made quiet.
uint16_t bf16_round(uint32_t f32_bits);

// P12 decoded to bf16 words, from the arrays as stored.
std::vector<uint16_t> p12_decode(const std::vector<uint8_t>& lo, const std::vector<uint8_t>& codes,
                                 const uint8_t hi_table[16], const std::vector<int32_t>& esc_pos,
                                 const std::vector<uint8_t>& esc_hi, uint64_t n);

// MXFP4 element value (E2M1 times the block scale, one f32 multiplication).
float mxfp4_value(uint8_t code, uint8_t scale_byte);

// Decoders of the two layouts into n = blocks*32 floats.
std::vector<float> mxfp4_decode(const uint8_t* weights, const uint8_t* scales, uint64_t n);
std::vector<float> mxfp4_ggml_decode(const uint8_t* blocks, uint64_t n);

// Quantizes one block of 32 finite floats: scale byte by log2 of the largest
// magnitude, each code the nearest of the 16 E2M1 values by brute force.
void mxfp4_quantize_block(const float* x, uint8_t* scale, uint8_t codes[32]);

}  // namespace ref
