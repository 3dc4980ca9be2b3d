/*
 * Prints fault and out-of-memory messages to stderr, and settles the thread count a compute call
 * will use.
 */
#include <cstdio>
#include <cstdlib>

#include "frame/alloc.h"
#include "frame/guard.h"
#include "frame/pool.h"
#include "frame/status.h"

namespace vok {

void report_fault(const char* where, const char* what) noexcept {
  std::fprintf(stderr, "vok_native: internal fault in %s: %s\n", where, what);
}

void out_of_memory(std::size_t bytes) noexcept {
  std::fprintf(stderr, "memory allocation of %zu bytes failed\n", bytes);
  std::fflush(stderr);
  std::abort();
}

int32_t resolve_threads(uint64_t requested, uint64_t* resolved) {
  if (requested == 0) {
    // Only a size is read, so resolving 0 starts no threads.
    uint64_t n = current_pool_size();
    *resolved = n < 1 ? 1 : n;
    return OK;
  }
  // 1024 passes; 1025 fails and leaves *resolved unwritten.
  if (requested > kMaxThreads) return ERR_INVALID;
  *resolved = requested;
  return OK;
}

}  // namespace vok
