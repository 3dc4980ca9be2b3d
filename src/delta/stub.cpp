// Placeholder entry until the kernels land; it reports an internal fault.
#include "delta/delta.h"
#include "frame/status.h"

namespace vok {
int32_t delta_step(float*, float*, const float*, const float*, uint64_t, uint64_t, float, const float*, const float*, const float*, const float*, const float*, float*, uint64_t, uint64_t, uint64_t, uint64_t, const float*, float*, uint64_t) { return ERR_INTERNAL; }
}  // namespace vok
