// Entry points of decode attention.
#pragma once

#include <cstdint>

namespace vok {

// Strides count elements between key/value heads, at least seq_len * head_dim. n_heads must be a
// multiple of n_kv_heads; out receives n_heads rows.
int32_t attn_decode_f32(const float* query, const float* keys, const float* values,
                        uint64_t seq_len, uint64_t n_heads, uint64_t n_kv_heads,
                        uint64_t head_dim, uint64_t key_stride, uint64_t value_stride,
                        float scale, float* out, uint64_t threads);

// Same contract, but each cache word is the upper half of a float.
int32_t attn_decode_bf16(const float* query, const uint16_t* keys, const uint16_t* values,
                         uint64_t seq_len, uint64_t n_heads, uint64_t n_kv_heads,
                         uint64_t head_dim, uint64_t key_stride, uint64_t value_stride,
                         float scale, float* out, uint64_t threads);

}  // namespace vok
