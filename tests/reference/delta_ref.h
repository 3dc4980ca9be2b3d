// Plain reference of the delta-rule step: the convolution and head update
// written out step by step, one f32 operation at a time, for one token.
#pragma once

#include <cstdint>

namespace ref {

float delta_exp_approx(float t);
float delta_silu(float x);

// One token on the caller's buffers, in place, with the argument meanings of
// vok_delta_step (sizes assumed valid). Key heads run one after another.
void delta_step(float* qkv, float* conv_state, const float* conv_weight, const float* conv_bias,
                uint64_t channels, uint64_t kernel, float eps, const float* out_gate,
                const float* alpha, const float* beta, const float* a_log, const float* dt_bias,
                float* state, uint64_t key_heads, uint64_t value_heads, uint64_t key_dim,
                uint64_t value_dim, const float* norm_weight, float* out);

}  // namespace ref
