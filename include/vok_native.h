/* vok_native: CPU kernels for transformer decoding.
 *
 * Every function returns a status (vok_open returns a handle or a status):
 *    0  success, outputs fully written
 *   -1  a required pointer is null                      (outputs untouched)
 *   -6  invalid argument: zero or inconsistent size, size product that
 *       overflows or reaches 2^61 elements, misaligned typed buffer, thread
 *       count above 1024, unknown handle, byte range out of bounds
 *                                                       (outputs untouched)
 *   -7  internal fault caught at the library boundary   (outputs unspecified)
 *   -8  input/output failure                            (destination unspecified)
 *   -9  byte range extends beyond the end of the file   (destination unspecified)
 *
 * Sizes are element counts (unsigned 64-bit). The last argument of every
 * compute call is a thread count: 0 = the size of the pool the caller runs
 * in, 1..1024 used as given, above 1024 gives -6. Matrix-vector results are
 * bit-identical for every instruction-set level and thread count.
 * The environment variable VOK_NATIVE_ISA ("avx2" or "scalar") lowers the
 * instruction-set level chosen once per process.
 */
#ifndef VOK_NATIVE_H
#define VOK_NATIVE_H

#include <stdint.h>

#if defined(VOK_NATIVE_BUILDING)
#define VOK_API __attribute__((visibility("default")))
#else
#define VOK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define VOK_OK 0
#define VOK_ERR_NULL (-1)
#define VOK_ERR_INVALID (-6)
#define VOK_ERR_INTERNAL (-7)
#define VOK_ERR_IO (-8)
#define VOK_ERR_RANGE (-9)

/* y[b*rows + r] = sum_c W[r*cols + c] * x[b*cols + c] for a bf16 matrix.
 * weights 2-byte aligned, x and y 4-byte aligned. Status 0, -1, -6, -7. */
VOK_API int32_t vok_gemv_bf16_rows(const uint16_t* weights, uint64_t rows, uint64_t cols,
                                   const float* x, uint64_t batch, float* y, uint64_t threads);

/* vok_gemv_bf16_rows for `count` matrices in one parallel loop; arrays are
 * indexed by matrix. The first failing matrix decides the status; no output
 * is written on failure. Status 0, -1, -6, -7. */
VOK_API int32_t vok_gemv_bf16_group(uint64_t count, const uint16_t* const* weights,
                                    const uint64_t* rows, const uint64_t* cols,
                                    const float* const* x, const uint64_t* batch,
                                    float* const* y, uint64_t threads);

/* MXFP4 matrix, separate layout: rows*cols/2 code bytes (low nibble first),
 * rows*cols/32 E8M0 scale bytes. cols a multiple of 32. Status 0, -1, -6, -7. */
VOK_API int32_t vok_gemv_mxfp4_rows(const uint8_t* weights, const uint8_t* scales, uint64_t rows,
                                    uint64_t cols, const float* x, uint64_t batch, float* y,
                                    uint64_t threads);

/* MXFP4 matrix, ggml layout: rows*cols/32 blocks of 17 bytes (scale, then 16
 * bytes: weight i low nibble, weight 16+i high nibble). Status 0, -1, -6, -7. */
VOK_API int32_t vok_gemv_mxfp4_ggml_rows(const uint8_t* blocks, uint64_t rows, uint64_t cols,
                                         const float* x, uint64_t batch, float* y,
                                         uint64_t threads);

/* Several MXFP4 matrices (separate layout) in one call. Status 0, -1, -6, -7. */
VOK_API int32_t vok_gemv_mxfp4_group(uint64_t count, const uint8_t* const* weights,
                                     const uint8_t* const* scales, const uint64_t* rows,
                                     const uint64_t* cols, const float* const* x,
                                     const uint64_t* batch, float* const* y, uint64_t threads);

/* Several MXFP4 matrices (ggml layout) in one call. Status 0, -1, -6, -7. */
VOK_API int32_t vok_gemv_mxfp4_ggml_group(uint64_t count, const uint8_t* const* blocks,
                                          const uint64_t* rows, const uint64_t* cols,
                                          const float* const* x, const uint64_t* batch,
                                          float* const* y, uint64_t threads);

/* P12 matrix: low bytes, 4-bit codes into hi_table, and a sorted escape list
 * of (flat position, high byte). The escape list is validated on every call.
 * Status 0, -1, -6, -7. */
VOK_API int32_t vok_gemv_p12_rows(const uint8_t* lo, const uint8_t* codes, const uint8_t* hi_table,
                                  const int32_t* esc_pos, const uint8_t* esc_hi,
                                  uint64_t esc_count, uint64_t rows, uint64_t cols, const float* x,
                                  uint64_t batch, float* y, uint64_t threads);

/* Single-token attention over an f32 key/value cache with grouped query
 * heads. The key of position p of kv head g is at keys[g*key_stride + p*head_dim].
 * scale must be finite. Status 0, -1, -6, -7. */
VOK_API int32_t vok_attn_decode_f32(const float* query, const float* keys, const float* values,
                                    uint64_t seq_len, uint64_t n_heads, uint64_t n_kv_heads,
                                    uint64_t head_dim, uint64_t key_stride, uint64_t value_stride,
                                    float scale, float* out, uint64_t threads);

/* As vok_attn_decode_f32 with a bf16 cache (2-byte aligned). Status 0, -1, -6, -7. */
VOK_API int32_t vok_attn_decode_bf16(const float* query, const uint16_t* keys,
                                     const uint16_t* values, uint64_t seq_len, uint64_t n_heads,
                                     uint64_t n_kv_heads, uint64_t head_dim, uint64_t key_stride,
                                     uint64_t value_stride, float scale, float* out,
                                     uint64_t threads);

/* One token of a gated delta-rule layer: short convolution with SiLU, then the
 * gated state update and RMS-normalised output of every value head. qkv,
 * conv_state and state are updated in place; conv_bias may be null.
 * key_dim and value_dim 1..256. Status 0, -1, -6, -7. */
VOK_API int32_t vok_delta_step(float* qkv, float* conv_state, const float* conv_weight,
                               const float* conv_bias, uint64_t channels, uint64_t kernel,
                               float eps, const float* out_gate, const float* alpha,
                               const float* beta, const float* a_log, const float* dt_bias,
                               float* state, uint64_t key_heads, uint64_t value_heads,
                               uint64_t key_dim, uint64_t value_dim, const float* norm_weight,
                               float* out, uint64_t threads);

/* One token per row of logits: greedy when temperature <= 0, else a seeded
 * Gumbel-max draw under temperature, top_k (0 = off) and top_p (>= 1 = off).
 * Status 0, -1, -6, -7. */
VOK_API int32_t vok_sample_pick(const float* logits, uint64_t rows, uint64_t vocab,
                                const uint64_t* seeds, uint32_t top_k, uint32_t* tokens,
                                float temperature, float top_p, uint64_t threads);

/* Opens a file (NUL-terminated UTF-16 path) for direct reading. Returns a
 * handle >= 1, or -1 (null path), -8 (cannot open), -7. */
VOK_API int64_t vok_open(const uint16_t* path);

/* Gives up a handle. Reads in progress finish first. Status 0, -6, -7. */
VOK_API int32_t vok_close(int64_t handle);

/* Reads len bytes at offset into dst through a handle, in pieces of
 * piece_bytes (0 = 16 MiB, rounded up to 4096, at most 256 MiB) with up to
 * `threads` readers (0 = 4, capped at 32). len 0 returns 0 at once.
 * When offset, len and dst are all multiples of 4096 the file is read
 * straight into dst; otherwise each piece goes through a per-thread bounce
 * buffer (kept between calls, in huge pages where the system allows) and
 * only the requested bytes are copied out. Direct reads are fastest into
 * huge-page memory: the device then gets long contiguous requests.
 * Status 0, -1, -6, -8, -9, -7. */
VOK_API int32_t vok_read_at(int64_t handle, uint64_t offset, uint64_t len, void* dst,
                            uint64_t piece_bytes, uint64_t threads);

/* Opens path, reads len bytes at offset with 4 readers, closes it.
 * Status 0, -1, -6, -8, -9, -7. */
VOK_API int32_t vok_read_direct(const uint16_t* path, uint64_t offset, uint64_t len, void* dst,
                                uint64_t piece_bytes);

#ifdef __cplusplus
}
#endif

#endif
