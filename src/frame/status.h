// Status values, size checks and thread-count resolution shared by every export.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vok {

enum Status : int32_t {
  OK = 0,
  ERR_NULL = -1,
  ERR_INVALID = -6,
  ERR_INTERNAL = -7,
  ERR_IO = -8,
  ERR_RANGE = -9,
};

// Largest element count (exclusive) of any checked size product: at four
// bytes an element every buffer stays below 2^63 bytes.
constexpr uint64_t kElementLimit = uint64_t{1} << 61;

// Largest accepted thread count of the compute exports.
constexpr uint64_t kMaxThreads = 1024;

// a*b into *out; false when the product overflows 64 bits or is not below
// kElementLimit.
inline bool mul_checked(uint64_t a, uint64_t b, uint64_t* out) {
  uint64_t p;
  if (__builtin_mul_overflow(a, b, &p) || p >= kElementLimit) return false;
  *out = p;
  return true;
}

// The same check when only validity matters.
inline bool product_ok(uint64_t a, uint64_t b) {
  uint64_t p;
  return mul_checked(a, b, &p);
}

inline bool aligned(const void* p, std::size_t alignment) {
  return (reinterpret_cast<std::uintptr_t>(p) & (alignment - 1)) == 0;
}

// Resolves the thread-count argument of a compute export: 0 becomes the size
// of the pool the caller runs in (at least 1), 1..kMaxThreads stay, larger
// values fail with ERR_INVALID.
int32_t resolve_threads(uint64_t requested, uint64_t* resolved);

// Rows per chunk of a parallel matrix job: about four chunks per requested
// thread, never fewer than four rows (one row group of the kernels).
inline uint64_t chunk_rows(uint64_t rows, uint64_t threads) {
  uint64_t per = threads * 4;
  uint64_t c = rows / per + (rows % per != 0);
  return c < 4 ? 4 : c;
}

}  // namespace vok
