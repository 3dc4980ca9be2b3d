// Placeholder entry until sampling lands; it reports an internal fault.
#include "frame/status.h"
#include "sample/sample.h"

namespace vok {
int32_t sample_pick(const float*, uint64_t, uint64_t, const uint64_t*, uint32_t, uint32_t*, float, float, uint64_t) { return ERR_INTERNAL; }
}  // namespace vok
