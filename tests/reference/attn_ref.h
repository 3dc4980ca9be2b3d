// Plain reference of decode attention: slot split, the slot kernel in the
// score summation order of each instruction-set level, and the slot merge.
// Caches are given as floats (bf16 caches widened beforehand, which is exact).
#pragma once

#include <cstdint>

#include "frame/isa.h"

namespace vref {

struct Split {
  uint64_t slot_len, slots;
};
// Slot split for `threads` resolved threads.
Split attn_split(uint64_t seq_len, uint64_t n_kv_heads, uint64_t threads);

// Raw score of one head in the order of `level`.
float attn_score(vok::Isa level, const float* q, const float* k, uint64_t head_dim);

// Positions [start, end) of kv_head into a record of group * (head_dim + 2)
// floats (acc rows, max, sum), exactly as the kernel of `level` does.
void attn_range(vok::Isa level, const float* query, const float* keys, const float* values,
                uint64_t head_dim, uint64_t group, uint64_t key_stride, uint64_t value_stride,
                float scale, uint64_t kv_head, uint64_t start, uint64_t end, float* record);

// The whole call for `threads` resolved threads: split, records, merge.
void attn_decode(vok::Isa level, const float* query, const float* keys, const float* values,
                 uint64_t seq_len, uint64_t n_heads, uint64_t n_kv_heads, uint64_t head_dim,
                 uint64_t key_stride, uint64_t value_stride, float scale, uint64_t threads,
                 float* out);

}  // namespace vref
