/* vok_formats: preparing weights for vok_native.
 *
 * The compute library only reads its weight formats; this companion library
 * writes them: bf16 from f32, P12 from bf16, MXFP4 (separate and ggml
 * layouts) from f32, and conversions between the two MXFP4 layouts.
 * It is a separate shared object (libvok_formats.so) with its own header and
 * does not need libvok_native.so.
 *
 * Every function returns a status with the values of vok_native.h:
 *    0  success, outputs fully written
 *   -1  a required pointer is null                      (outputs untouched)
 *   -6  invalid argument: zero or inconsistent size, size product that
 *       overflows or reaches 2^61 elements, misaligned typed buffer, a value
 *       the format cannot hold, an output capacity that is too small
 *                                                       (outputs untouched)
 *   -7  internal fault caught at the library boundary   (outputs unspecified)
 * Checks run in that order: null pointers, then sizes, then alignment, then
 * the values. Sizes are element counts (unsigned 64-bit). Typed buffers must
 * be aligned to their element size (uint64 outputs: 8 bytes, f32 and int32:
 * 4 bytes, bf16: 2 bytes); byte arrays need no alignment. All functions are single-threaded, keep no
 * state and may be called concurrently from any thread.
 */
#ifndef VOK_FORMATS_H
#define VOK_FORMATS_H

#include <stdint.h>

#if defined(VOK_FORMATS_BUILDING)
#define VOK_FORMATS_API __attribute__((visibility("default")))
#else
#define VOK_FORMATS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef VOK_OK
#define VOK_OK 0
#define VOK_ERR_NULL (-1)
#define VOK_ERR_INVALID (-6)
#define VOK_ERR_INTERNAL (-7)
#endif

/* Largest element count of a P12 matrix: escape positions are signed 32-bit. */
#define VOK_P12_MAX_ELEMENTS 2147483647ull

/* dst[i] = src[i] rounded to bf16, to nearest with ties to even. Values too
 * large for bf16 become infinities of their sign; a NaN stays a NaN with its
 * sign and upper payload bits, and is made quiet (bit 6 of the bf16 word set),
 * so no NaN ever turns into an infinity. src 4-byte aligned, dst 2-byte
 * aligned, count >= 1. Status 0, -1, -6, -7. */
VOK_FORMATS_API int32_t vok_fmt_f32_to_bf16(const float* src, uint64_t count, uint16_t* dst);

/* dst[i] = src[i] widened exactly (16-bit left shift). Status 0, -1, -6, -7. */
VOK_FORMATS_API int32_t vok_fmt_bf16_to_f32(const uint16_t* src, uint64_t count, float* dst);

/* P12 encoding of a rows x cols bf16 matrix (row-major, n = rows*cols):
 *   lo        n bytes: the low byte of every weight;
 *   codes     (n+1)/2 bytes: 4-bit code of weight k in byte k/2, low nibble
 *             for even k; an escaped weight gets code 0;
 *   hi_table  16 bytes: the 16 most frequent high bytes of the matrix, most
 *             frequent first, ties broken by the smaller byte (bytes that do
 *             not occur fill the rest in increasing order);
 *   esc_pos   esc_count signed 32-bit flat indices, strictly increasing: the
 *             weights whose high byte is not in hi_table;
 *   esc_hi    esc_count bytes: their high bytes.
 * Every bf16 pattern, NaNs and infinities included, decodes back exactly.
 * n must be at most VOK_P12_MAX_ELEMENTS (-6 otherwise). */

/* Sizes of the P12 arrays of a matrix, before encoding it: lo_bytes = n,
 * codes_bytes = (n+1)/2, esc_count = number of escapes (esc_pos takes
 * 4*esc_count bytes, esc_hi esc_count bytes, hi_table always 16).
 * weights 2-byte aligned, the three outputs 8-byte aligned.
 * Status 0, -1, -6, -7. */
VOK_FORMATS_API int32_t vok_fmt_p12_sizes(const uint16_t* weights, uint64_t rows, uint64_t cols,
                                          uint64_t* lo_bytes, uint64_t* codes_bytes,
                                          uint64_t* esc_count);

/* Encodes into caller buffers of the sizes above. esc_capacity is the number
 * of entries esc_pos and esc_hi can hold; they may be null when esc_capacity
 * is 0. -6 (nothing written) when the matrix needs more escapes than
 * esc_capacity. On success *esc_count receives the number written.
 * weights 2-byte aligned, esc_pos 4-byte aligned, esc_count 8-byte aligned.
 * Status 0, -1, -6, -7. */
VOK_FORMATS_API int32_t vok_fmt_p12_encode(const uint16_t* weights, uint64_t rows, uint64_t cols,
                                           uint8_t* lo, uint8_t* codes, uint8_t* hi_table,
                                           int32_t* esc_pos, uint8_t* esc_hi,
                                           uint64_t esc_capacity, uint64_t* esc_count);

/* MXFP4 quantization of a rows x cols f32 matrix, cols a multiple of 32.
 * Each block of 32 consecutive weights of a row gets the shared scale
 * 2^(floor(log2(amax)) - 2), amax the largest magnitude in the block, stored
 * as an E8M0 byte (exponent + 127, clamped to 0..254). An all-zero block
 * gets scale byte 0. Each weight divided by the scale is rounded to the
 * nearest E2M1 value (0, 0.5, 1, 1.5, 2, 3, 4, 6), ties to the even code,
 * and saturated at +-6; the sign is kept, so -0.0 and negative values that
 * round to zero give code 8 (-0).
 * Non-finite input: the format cannot hold a NaN or an infinity next to
 * finite weights of its block, so any NaN or infinity in src gives -6 and
 * nothing is written.
 * Separate layout: weights rows*cols/2 bytes (weight k in byte k/2, low
 * nibble for even k), scales rows*cols/32 bytes. src 4-byte aligned.
 * Status 0, -1, -6, -7. */
VOK_FORMATS_API int32_t vok_fmt_f32_to_mxfp4(const float* src, uint64_t rows, uint64_t cols,
                                             uint8_t* weights, uint8_t* scales);

/* The same quantization written in the ggml layout: rows*cols/32 blocks of
 * 17 bytes (scale byte, then byte 1+i holds weight i in its low nibble and
 * weight 16+i in its high nibble). Status 0, -1, -6, -7. */
VOK_FORMATS_API int32_t vok_fmt_f32_to_mxfp4_ggml(const float* src, uint64_t rows, uint64_t cols,
                                                  uint8_t* blocks);

/* Decodes an MXFP4 matrix (separate layout) to f32: E2M1 value times
 * 2^(scale byte - 127), as the compute library does (scale byte 255 is
 * +infinity). Status 0, -1, -6, -7. */
VOK_FORMATS_API int32_t vok_fmt_mxfp4_to_f32(const uint8_t* weights, const uint8_t* scales,
                                             uint64_t rows, uint64_t cols, float* dst);

/* Lossless layout conversions of the same MXFP4 matrix, cols a multiple of
 * 32. Status 0, -1, -6, -7. */
VOK_FORMATS_API int32_t vok_fmt_mxfp4_to_ggml(const uint8_t* weights, const uint8_t* scales,
                                              uint64_t rows, uint64_t cols, uint8_t* blocks);
VOK_FORMATS_API int32_t vok_fmt_mxfp4_from_ggml(const uint8_t* blocks, uint64_t rows,
                                                uint64_t cols, uint8_t* weights, uint8_t* scales);

#ifdef __cplusplus
}
#endif

#endif
