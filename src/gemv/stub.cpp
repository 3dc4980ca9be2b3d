// Placeholder entries until they land; they report an internal fault.
#include "frame/status.h"
#include "gemv/gemv.h"

namespace vok {
int32_t gemv_bf16_group(uint64_t, const uint16_t* const*, const uint64_t*, const uint64_t*, const float* const*, const uint64_t*, float* const*, uint64_t) { return ERR_INTERNAL; }
int32_t gemv_mxfp4_core(const uint8_t*, const uint8_t*, uint64_t, uint64_t, const float*, uint64_t, float*, uint64_t, uint8_t) { return ERR_INTERNAL; }
int32_t gemv_mxfp4_group_core(uint64_t, const uint8_t* const*, const uint8_t* const*, const uint64_t*, const uint64_t*, const float* const*, const uint64_t*, float* const*, uint64_t, uint8_t) { return ERR_INTERNAL; }
int32_t gemv_p12_rows(const uint8_t*, const uint8_t*, const uint8_t*, const int32_t*, const uint8_t*, uint64_t, uint64_t, uint64_t, const float*, uint64_t, float*, uint64_t) { return ERR_INTERNAL; }
}  // namespace vok
