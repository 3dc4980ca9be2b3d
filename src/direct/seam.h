// Test seam of direct reading: the system calls whose failures cannot be
// provoked on demand (a file system refusing direct I/O, a failing disk, a
// signal in the middle of a read, an exhausted allocator). Each hook is a
// plain function pointer that defaults to the C library's own function;
// tests swap them for fault injectors and put the defaults back.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace vok::direct::seam {

using OpenFn = int (*)(const char* path, int flags, mode_t mode);
using PreadFn = ssize_t (*)(int fd, void* buf, std::size_t len, off64_t pos);
using AlignFn = int (*)(void** out, std::size_t alignment, std::size_t bytes);

// Opening a path (the direct open, its retry without O_DIRECT).
extern std::atomic<OpenFn> open_fn;
// Every positional read: the probe at open time and every piece read.
extern std::atomic<PreadFn> pread_fn;
// Aligned allocations: the probe buffer and the per-thread bounce buffers.
extern std::atomic<AlignFn> memalign_fn;

// The C library defaults, for tests that wrap them.
int default_open(const char* path, int flags, mode_t mode);
ssize_t default_pread(int fd, void* buf, std::size_t len, off64_t pos);
int default_memalign(void** out, std::size_t alignment, std::size_t bytes);

}  // namespace vok::direct::seam
