// Entry point of token sampling.
#pragma once

#include <cstdint>

namespace vok {

int32_t sample_pick(const float* logits, uint64_t rows, uint64_t vocab, const uint64_t* seeds,
                    uint32_t top_k, uint32_t* tokens, float temperature, float top_p,
                    uint64_t threads);

}  // namespace vok
