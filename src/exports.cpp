// The fifteen C entry points: each runs its subsystem's entry inside the
// catch-all guard, so no exception ever reaches the host. Then the two
// queries beyond them, the version and the instruction-set level.
#include "vok_native.h"

#include "attn/attn.h"
#include "delta/delta.h"
#include "direct/direct.h"
#include "frame/guard.h"
#include "frame/isa.h"
#include "gemv/gemv.h"
#include "sample/sample.h"

using vok::ERR_INTERNAL;
using vok::guard;
using vok::gemv::Mx4Layout;

extern "C" {

// The C symbol and the C++ function are kept apart: this layer forwards its arguments without
// checking them, and the status the inner call returns goes back to the host unchanged. A new
// argument check therefore belongs in the inner function, and a new parameter has to be added to
// both signatures and to the forwarding call.
int32_t vok_gemv_bf16_rows(const uint16_t* weights, uint64_t rows, uint64_t cols, const float* x,
                           uint64_t batch, float* y, uint64_t threads) {
  // __func__ has to be taken here, outside the lambda, to carry the exported name; inside the
  // lambda it would name the call operator. The braces give the fallback the same type as the
  // return value.
  return guard(__func__, int32_t{ERR_INTERNAL},
               [&] { return vok::gemv_bf16_rows(weights, rows, cols, x, batch, y, threads); });
}

// The per-product arguments are arrays indexed alongside each other, while threads is a single
// value for the whole group.
int32_t vok_gemv_bf16_group(uint64_t count, const uint16_t* const* weights, const uint64_t* rows,
                            const uint64_t* cols, const float* const* x, const uint64_t* batch,
                            float* const* y, uint64_t threads) {
  return guard(__func__, int32_t{ERR_INTERNAL}, [&] {
    return vok::gemv_bf16_group(count, weights, rows, cols, x, batch, y, threads);
  });
}

int32_t vok_gemv_mxfp4_rows(const uint8_t* weights, const uint8_t* scales, uint64_t rows,
                            uint64_t cols, const float* x, uint64_t batch, float* y,
                            uint64_t threads) {
  return guard(__func__, int32_t{ERR_INTERNAL}, [&] {
    // Both layouts share this core, so the tag must agree with the pointers: Separate goes with a
    // real scales argument.
    return vok::gemv_mxfp4_core(weights, scales, rows, cols, x, batch, y, threads,
                                Mx4Layout::Separate);
  });
}

int32_t vok_gemv_mxfp4_ggml_rows(const uint8_t* blocks, uint64_t rows, uint64_t cols,
                                 const float* x, uint64_t batch, float* y, uint64_t threads) {
  return guard(__func__, int32_t{ERR_INTERNAL}, [&] {
    // This form has one blocks pointer and no scales argument, so null is passed on purpose and
    // the Ggml tag tells the core which layout it gets.
    return vok::gemv_mxfp4_core(blocks, nullptr, rows, cols, x, batch, y, threads,
                                Mx4Layout::Ggml);
  });
}

int32_t vok_gemv_mxfp4_group(uint64_t count, const uint8_t* const* weights,
                             const uint8_t* const* scales, const uint64_t* rows,
                             const uint64_t* cols, const float* const* x, const uint64_t* batch,
                             float* const* y, uint64_t threads) {
  return guard(__func__, int32_t{ERR_INTERNAL}, [&] {
    // As with the single product, only the tag and the scales argument differ between the two
    // group entries.
    return vok::gemv_mxfp4_group_core(count, weights, scales, rows, cols, x, batch, y, threads,
                                      Mx4Layout::Separate);
  });
}

int32_t vok_gemv_mxfp4_ggml_group(uint64_t count, const uint8_t* const* blocks,
                                  const uint64_t* rows, const uint64_t* cols,
                                  const float* const* x, const uint64_t* batch, float* const* y,
                                  uint64_t threads) {
  return guard(__func__, int32_t{ERR_INTERNAL}, [&] {
    return vok::gemv_mxfp4_group_core(count, blocks, nullptr, rows, cols, x, batch, y, threads,
                                      Mx4Layout::Ggml);
  });
}

// One esc_count covers both esc_pos and esc_hi, so the two arrays must be of equal length.
int32_t vok_gemv_p12_rows(const uint8_t* lo, const uint8_t* codes, const uint8_t* hi_table,
                          const int32_t* esc_pos, const uint8_t* esc_hi, uint64_t esc_count,
                          uint64_t rows, uint64_t cols, const float* x, uint64_t batch, float* y,
                          uint64_t threads) {
  return guard(__func__, int32_t{ERR_INTERNAL}, [&] {
    return vok::gemv_p12_rows(lo, codes, hi_table, esc_pos, esc_hi, esc_count, rows, cols, x,
                              batch, y, threads);
  });
}

int32_t vok_attn_decode_f32(const float* query, const float* keys, const float* values,
                            uint64_t seq_len, uint64_t n_heads, uint64_t n_kv_heads,
                            uint64_t head_dim, uint64_t key_stride, uint64_t value_stride,
                            float scale, float* out, uint64_t threads) {
  return guard(__func__, int32_t{ERR_INTERNAL}, [&] {
    return vok::attn_decode_f32(query, keys, values, seq_len, n_heads, n_kv_heads, head_dim,
                                key_stride, value_stride, scale, out, threads);
  });
}

// C linkage has no overloading, so the bf16 form needs its own name. Only keys and values change
// type; query and out stay f32.
int32_t vok_attn_decode_bf16(const float* query, const uint16_t* keys, const uint16_t* values,
                             uint64_t seq_len, uint64_t n_heads, uint64_t n_kv_heads,
                             uint64_t head_dim, uint64_t key_stride, uint64_t value_stride,
                             float scale, float* out, uint64_t threads) {
  return guard(__func__, int32_t{ERR_INTERNAL}, [&] {
    return vok::attn_decode_bf16(query, keys, values, seq_len, n_heads, n_kv_heads, head_dim,
                                 key_stride, value_stride, scale, out, threads);
  });
}

// qkv, conv_state and state are updated in place: the convolution shifts its window and overwrites
// qkv, and the head update replaces the old state. Running the same step twice therefore advances
// it twice.
int32_t vok_delta_step(float* qkv, float* conv_state, const float* conv_weight,
                       const float* conv_bias, uint64_t channels, uint64_t kernel, float eps,
                       const float* out_gate, const float* alpha, const float* beta,
                       const float* a_log, const float* dt_bias, float* state,
                       uint64_t key_heads, uint64_t value_heads, uint64_t key_dim,
                       uint64_t value_dim, const float* norm_weight, float* out,
                       uint64_t threads) {
  return guard(__func__, int32_t{ERR_INTERNAL}, [&] {
    return vok::delta::step(qkv, conv_state, conv_weight, conv_bias, channels, kernel, eps,
                            out_gate, alpha, beta, a_log, dt_bias, state, key_heads, value_heads,
                            key_dim, value_dim, norm_weight, out, threads);
  });
}

int32_t vok_sample_pick(const float* logits, uint64_t rows, uint64_t vocab, const uint64_t* seeds,
                        uint32_t top_k, uint32_t* tokens, float temperature, float top_p,
                        uint64_t threads) {
  return guard(__func__, int32_t{ERR_INTERNAL}, [&] {
    return vok::sample_pick(logits, rows, vocab, seeds, top_k, tokens, temperature, top_p,
                            threads);
  });
}

// Handle and error share one return value, hence the 64-bit fallback. Handles count up from 1, so
// 0 is never a valid one.
int64_t vok_open(const uint16_t* path) {
  return guard(__func__, int64_t{ERR_INTERNAL}, [&] { return vok::direct::open_handle(path); });
}

// Closing during a read is allowed: the handle leaves the table at once, but the descriptor stays
// open until the last reader drops its reference. A second close of the same handle gives
// ERR_INVALID.
int32_t vok_close(int64_t handle) {
  return guard(__func__, int32_t{ERR_INTERNAL}, [&] { return vok::direct::close_handle(handle); });
}

// Offset, len and dst need no alignment. For offset 5000 and len 3000 the plan reads the block
// from 4096 to 8192 into a bounce buffer and copies out bytes 5000 to 7999.
int32_t vok_read_at(int64_t handle, uint64_t offset, uint64_t len, void* dst,
                    uint64_t piece_bytes, uint64_t threads) {
  return guard(__func__, int32_t{ERR_INTERNAL},
               [&] { return vok::direct::read_at(handle, offset, len, dst, piece_bytes,
                                                  threads); });
}

int32_t vok_read_direct(const uint16_t* path, uint64_t offset, uint64_t len, void* dst,
                        uint64_t piece_bytes) {
  // The reader count is fixed at 4 because this signature has no threads argument; it is an upper
  // limit. With piece_bytes 0, an aligned 40 MiB range makes three pieces of at most 16 MiB, so
  // three readers.
  return guard(__func__, int32_t{ERR_INTERNAL},
               [&] { return vok::direct::read_direct(path, offset, len, dst, piece_bytes, 4); });
}

// Needs no guard, since returning a constant cannot throw.
const char* vok_native_version(void) { return VOK_NATIVE_VERSION_STRING; }

// Selection cannot fail; the guard only keeps the promise that nothing ever
// escapes, reporting the portable level should the once-flag itself throw.
int32_t vok_native_isa(void) {
  // The enum value is cast in both the fallback and the lambda, so the host sees a plain int32_t
  // either way.
  return guard(__func__, int32_t{static_cast<int32_t>(vok::Isa::Scalar)},
               [] { return static_cast<int32_t>(vok::isa()); });
}

}  // extern "C"
