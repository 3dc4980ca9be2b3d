// Placeholder entries until direct reading lands; they report an internal fault.
#include "direct/direct.h"
#include "frame/status.h"

namespace vok {
int64_t open_handle(const uint16_t*) { return ERR_INTERNAL; }
int32_t close_handle(int64_t) { return ERR_INTERNAL; }
int32_t read_at(int64_t, uint64_t, uint64_t, void*, uint64_t, uint64_t) { return ERR_INTERNAL; }
int32_t read_direct(const uint16_t*, uint64_t, uint64_t, void*, uint64_t, uint64_t) { return ERR_INTERNAL; }
}  // namespace vok
