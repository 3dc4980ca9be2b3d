// Placeholder entries until the kernels land; they report an internal fault.
#include "attn/attn.h"
#include "frame/status.h"

namespace vok {
int32_t attn_decode_f32(const float*, const float*, const float*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, float, float*, uint64_t) { return ERR_INTERNAL; }
int32_t attn_decode_bf16(const float*, const uint16_t*, const uint16_t*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, float, float*, uint64_t) { return ERR_INTERNAL; }
}  // namespace vok
