// Plain reference of token sampling: the arithmetic of one row written out
// step by step, with sorting where the library uses radix selection.
#pragma once

#include <cstdint>

namespace ref {

// Order key of an f32 (unsigned comparison of keys orders like the values).
uint32_t sample_key(float v);

// Fixed-point weight 2^30 * exp(d) of a top-p candidate, d in [-21, 0].
uint64_t sample_weight(float d);

// Uniform number of the draw for index i under `seed`, strictly in (0, 1).
float sample_uniform(uint64_t i, uint64_t seed);

// Token chosen for one row of `vocab` logits.
uint32_t sample_row(const float* x, uint64_t vocab, uint64_t seed, uint32_t top_k,
                    float temperature, float top_p);

}  // namespace ref
