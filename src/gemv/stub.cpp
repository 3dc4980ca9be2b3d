// Placeholder entries of the grouped calls until they land; they report an
// internal fault.
#include "frame/status.h"
#include "gemv/gemv.h"

namespace vok {
int32_t gemv_bf16_group(uint64_t, const uint16_t* const*, const uint64_t*, const uint64_t*, const float* const*, const uint64_t*, float* const*, uint64_t) { return ERR_INTERNAL; }
int32_t gemv_mxfp4_group_core(uint64_t, const uint8_t* const*, const uint8_t* const*, const uint64_t*, const uint64_t*, const float* const*, const uint64_t*, float* const*, uint64_t, uint8_t) { return ERR_INTERNAL; }
}  // namespace vok
