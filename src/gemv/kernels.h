// Row kernels of the matrix-vector subsystem: weight descriptors, the kernel
// entry points of every instruction-set level, the one list of (kernel, level)
// pairs that dispatch and tests both expand, and `run_one`, the one-matrix job.
//
// Every kernel computes, for rows [row_start, row_end) and every vector v below
// `batch`, y[v*rows + r] = the 16-lane fused multiply-add dot product of row r
// with x[v*cols ...] followed by the fixed pairwise tree; `rows` is only the
// stride of y. Results are bit-identical across kernels, levels and row splits.
#pragma once

#include <cstdint>

#include "frame/isa.h"
#include "frame/pool.h"
#include "frame/status.h"

namespace vok::gemv {

// bf16 rows: rows*cols 16-bit words, row-major.
struct Bf16 {
  const uint16_t* weights;
};

// MXFP4 rows: layout 0 = packed codes in `weights` plus one E8M0 byte per 32
// weights in `scales`; layout non-zero = 17-byte ggml blocks in `weights`
// (scale byte first), `scales` unused. cols must be a multiple of 32.
struct Mx4 {
  const uint8_t* weights;
  const uint8_t* scales;
  uint8_t layout;
};

// P12 rows: low byte per weight, 4-bit code per weight selecting the high
// byte from `hi_table`, and a strictly increasing escape list of flat
// positions whose high byte is `esc_hi` instead. esc_pos/esc_hi are never read
// when esc_count is 0. The list must have been validated by the caller.
struct P12 {
  const uint8_t* lo;
  const uint8_t* codes;
  const uint8_t* hi_table;
  const int32_t* esc_pos;
  const uint8_t* esc_hi;
  uint64_t esc_count;
};

template <class W>
using Kernel = void (*)(const W& w, uint64_t cols, const float* x, uint64_t batch, float* y,
                        uint64_t rows, uint64_t row_start, uint64_t row_end);

#define VOK_GEMV_KERNEL_DECL(name, W)                                                        \
  void name(const W& w, uint64_t cols, const float* x, uint64_t batch, float* y, uint64_t rows, \
            uint64_t row_start, uint64_t row_end)

VOK_GEMV_KERNEL_DECL(task_scalar, Bf16);
VOK_GEMV_KERNEL_DECL(task_avx2, Bf16);
VOK_GEMV_KERNEL_DECL(task_avx512, Bf16);
VOK_GEMV_KERNEL_DECL(task_mx4_scalar, Mx4);
VOK_GEMV_KERNEL_DECL(task_mx4_avx2, Mx4);
VOK_GEMV_KERNEL_DECL(task_mx4_avx512, Mx4);
VOK_GEMV_KERNEL_DECL(task_p12_scalar, P12);
VOK_GEMV_KERNEL_DECL(task_p12_avx2, P12);
VOK_GEMV_KERNEL_DECL(task_p12_avx512, P12);

#undef VOK_GEMV_KERNEL_DECL

template <class W>
struct Variant {
  Isa level;
  const char* name;
  Kernel<W> fn;
};

// The (kernel, level) pairs of each weight kind, highest level first.
template <class W>
struct Variants;
template <>
struct Variants<Bf16> {
  static constexpr Variant<Bf16> list[3] = {{Isa::Avx512, "task_avx512", &task_avx512},
                                            {Isa::Avx2, "task_avx2", &task_avx2},
                                            {Isa::Scalar, "task_scalar", &task_scalar}};
};
template <>
struct Variants<Mx4> {
  static constexpr Variant<Mx4> list[3] = {{Isa::Avx512, "task_mx4_avx512", &task_mx4_avx512},
                                           {Isa::Avx2, "task_mx4_avx2", &task_mx4_avx2},
                                           {Isa::Scalar, "task_mx4_scalar", &task_mx4_scalar}};
};
template <>
struct Variants<P12> {
  static constexpr Variant<P12> list[3] = {{Isa::Avx512, "task_p12_avx512", &task_p12_avx512},
                                           {Isa::Avx2, "task_p12_avx2", &task_p12_avx2},
                                           {Isa::Scalar, "task_p12_scalar", &task_p12_scalar}};
};

// Kernel for a level: 0 -> AVX-512, 1 -> AVX2, any other value -> portable.
template <class W>
Kernel<W> select(Isa level) {
  const auto& l = Variants<W>::list;
  if (level == Isa::Avx512) return l[0].fn;
  if (level == Isa::Avx2) return l[1].fn;
  return l[2].fn;
}

// Thread-count step of the matrix-vector entries: the size of the pool the
// caller runs in is read on every call that passed its checks (a read only:
// the default pool is built by the first loop that runs in it), then the
// count is resolved: 0 becomes that size (at least 1), above 1024 fails with
// ERR_INVALID.
inline int32_t resolve_gemv_threads(uint64_t requested, uint64_t* resolved) {
  (void)current_pool_size();
  return resolve_threads(requested, resolved);
}

// The one-matrix job: the whole matrix on the calling thread when fewer than
// two threads are asked for or there is a single row, else row chunks of
// chunk_rows(rows, threads) spread over the pool for `threads`. `threads` is
// the resolved count (at least 1).
template <class W>
void run_one(Kernel<W> kernel, const W& w, uint64_t cols, const float* x, uint64_t batch,
             float* y, uint64_t rows, uint64_t threads) {
  if (threads < 2 || rows == 1) {
    kernel(w, cols, x, batch, y, rows, 0, rows);
    return;
  }
  spread(rows, threads,
         [&](uint64_t start, uint64_t end) { kernel(w, cols, x, batch, y, rows, start, end); });
}

}  // namespace vok::gemv
