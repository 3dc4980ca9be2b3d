// Entry point of the gated delta-rule step.
#pragma once

#include <cstdint>

namespace vok::delta {

// Overwrites qkv, conv_state, state and out, but only after every check passes; conv_bias alone
// may be null. channels must equal 2*key_heads*key_dim + value_heads*value_dim, e.g. 2*2*4 + 4*8 =
// 48.
int32_t step(float* qkv, float* conv_state, const float* conv_weight, const float* conv_bias,
             uint64_t channels, uint64_t kernel, float eps, const float* out_gate,
             const float* alpha, const float* beta, const float* a_log, const float* dt_bias,
             float* state, uint64_t key_heads, uint64_t value_heads, uint64_t key_dim,
             uint64_t value_dim, const float* norm_weight, float* out, uint64_t threads);

}  // namespace vok::delta
