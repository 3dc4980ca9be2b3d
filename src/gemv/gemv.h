// Entry points of the matrix-vector subsystem (argument checks and dispatch).
#pragma once

#include <cstdint>

#include "gemv/kernels.h"

namespace vok {

// Vectors lie one after another: vector v starts at x[v*cols] and its result for row r lands in
// y[v*rows + r]. On any error y is left untouched.
int32_t gemv_bf16_rows(const uint16_t* weights, uint64_t rows, uint64_t cols, const float* x,
                       uint64_t batch, float* y, uint64_t threads);

// Null arrays are reported before a zero count (ERR_INVALID); after that the first failing matrix
// in index order decides the status.
int32_t gemv_bf16_group(uint64_t count, const uint16_t* const* weights, const uint64_t* rows,
                        const uint64_t* cols, const float* const* x, const uint64_t* batch,
                        float* const* y, uint64_t threads);

// Separate: codes in `weights` and scales in `scales`; Ggml: 17-byte blocks
// in `weights`, `scales` unused.
int32_t gemv_mxfp4_core(const uint8_t* weights, const uint8_t* scales, uint64_t rows,
                        uint64_t cols, const float* x, uint64_t batch, float* y, uint64_t threads,
                        gemv::Mx4Layout layout);

// Each cols[i] must be a multiple of 32; `scales` may be null for Ggml.
int32_t gemv_mxfp4_group_core(uint64_t count, const uint8_t* const* weights,
                              const uint8_t* const* scales, const uint64_t* rows,
                              const uint64_t* cols, const float* const* x, const uint64_t* batch,
                              float* const* y, uint64_t threads, gemv::Mx4Layout layout);

// Weight k's code is a nibble of codes[k / 2], low when k is even: k = 5 takes the high nibble of
// codes[2].
int32_t gemv_p12_rows(const uint8_t* lo, const uint8_t* codes, const uint8_t* hi_table,
                      const int32_t* esc_pos, const uint8_t* esc_hi, uint64_t esc_count,
                      uint64_t rows, uint64_t cols, const float* x, uint64_t batch, float* y,
                      uint64_t threads);

}  // namespace vok
