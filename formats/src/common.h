// Helpers shared by the weight-format functions: the catch-all boundary and
// the size checks (the same element limit as the compute library).
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>

#include "frame/status.h"
#include "vok_formats.h"

namespace vok::fmt {

// Runs body() and returns its status; an escaping exception becomes a
// diagnostic on stderr and ERR_INTERNAL, so nothing reaches the caller.
template <class F>
int32_t guarded(const char* where, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vok_formats: internal fault in %s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "vok_formats: internal fault in %s: unknown exception\n", where);
  }
  return ERR_INTERNAL;
}

// rows*cols into *n when both are positive and the product is below the
// element limit.
inline bool matrix_size(uint64_t rows, uint64_t cols, uint64_t* n) {
  return rows != 0 && cols != 0 && mul_checked(rows, cols, n);
}

}  // namespace vok::fmt
