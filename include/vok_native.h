/* vok_native: CPU kernels for transformer decoding on x86-64 Linux.
 *
 * The library runs the work that dominates one decoding step of a
 * transformer language model: matrix-vector products over bf16, MXFP4 and P12
 * weights, single-token attention over a key/value cache, the recurrent step
 * of a gated delta-rule layer, token sampling, and direct (unbuffered) reads
 * of large weight files. It holds no model state: every call receives
 * caller-owned buffers, checks its arguments, computes, writes its outputs
 * and returns a status. The library keeps no pointer after a call returns.
 *
 * Fifteen functions do that work. Two more, `vok_native_version` and
 * `vok_native_isa`, are queries added beyond the fifteen kernels.
 *
 * This header is the reference of every function; `docs/api.md` is rendered
 * from it.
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

/* == Conventions shared by every function == */

/* Status. Every function but `vok_open` returns a signed 32-bit status;
 * `vok_open` returns a 64-bit handle (1 or greater) or one of these values:
 *
 *      0  VOK_OK            success: every output fully written
 *     -1  VOK_ERR_NULL      a required pointer is null         outputs untouched
 *     -6  VOK_ERR_INVALID   invalid argument (each function    outputs untouched
 *                           lists its cases)
 *     -7  VOK_ERR_INTERNAL  internal fault caught inside the   outputs unspecified
 *                           library (a diagnostic goes to
 *                           standard error)
 *     -8  VOK_ERR_IO        a file could not be opened or read destination unspecified
 *     -9  VOK_ERR_RANGE     byte range beyond the end of file  destination unspecified
 *
 * The values -2 to -5 are never returned. Arguments are checked before
 * anything is written and before any worker thread is involved: null
 * pointers first (a call with a null pointer and a bad size returns -1),
 * then sizes, the element limit and alignment, then the thread count. After
 * -1 or -6 the call may simply be retried with corrected arguments. Running
 * out of memory is not a status: the library writes "memory allocation of N
 * bytes failed" to standard error and ends the process. No exception ever
 * leaves the library.
 */
#define VOK_OK 0
#define VOK_ERR_NULL (-1)
#define VOK_ERR_INVALID (-6)
#define VOK_ERR_INTERNAL (-7)
#define VOK_ERR_IO (-8)
#define VOK_ERR_RANGE (-9)

/* Sizes are element counts, unsigned 64-bit, never byte counts, except
 * where a function says bytes (the direct reads). Where a function checks a
 * product of two sizes, the product must not overflow 64 bits and must be
 * below 2^61 (the element limit), else -6.
 *
 * Arrays are dense and row-major (C order), with no padding. In this header
 * `float a[R][C]` names an array of R*C floats whose element (r, c) is
 * `a[r*C + c]`; every index formula counts elements of the array's own type,
 * never bytes. The library never checks an array's length: the caller
 * guarantees that every array holds the elements its shape asks for, and the
 * library reads and writes exactly those.
 *
 * Element types:
 *
 * - `float`: IEEE-754 binary32 (f32).
 * - bf16: a `uint16_t` holding the upper 16 bits of an f32; it widens
 *   exactly, by a 16-bit left shift (NaNs, infinities, signed zeros and
 *   subnormals carry over). `vok_fmt_f32_to_bf16` in `vok_formats.h`
 *   rounds f32 to bf16.
 * - packed weights and file data: `uint8_t` bytes.
 *
 * Alignment: arrays of `float`, `int32_t` and `uint32_t` must be 4-byte
 * aligned, bf16 (`uint16_t`) arrays 2-byte aligned, `uint64_t` arrays 8-byte
 * aligned; byte arrays need no alignment. A misaligned typed array gives -6.
 * Memory from malloc, new or a numpy array of the right type is always
 * aligned enough.
 *
 * Outputs must not overlap inputs, nor each other. The library does not
 * check this. An output that overlaps an input (for example `y == x` in a
 * matrix-vector product) gives unspecified results that may change with the
 * thread count, because parallel pieces of the call read the input while
 * others already write the output. The only arrays that are both read and
 * written are those a function says it updates in place (the delta step's
 * `qkv`, `conv_state` and `state`); they must not overlap any other argument.
 * The caller keeps every buffer valid and unchanged until the call returns.
 */

/* Threads. The last argument of every compute function (matrix-vector
 * products, attention, delta step, sampling) is a thread count:
 *
 * - 0: the size of the pool the calling thread runs in. For a host thread
 *   this is the library's default pool, whose size is the number of CPUs in
 *   the process's affinity mask (`sched_getaffinity`) when the library first
 *   needs it, at least 1; it is not re-read later.
 * - 1: the whole call runs on the calling thread; no pool is involved.
 * - 2 to 1024: the work is cut into pieces that a pool of exactly that many
 *   worker threads runs while the calling thread waits (sampling excepted:
 *   it uses the pool the caller runs in, see `vok_sample_pick`).
 * - above 1024: -6, after every other check has passed.
 *
 * A call whose work is one unit (one matrix row, one key head of the delta
 * step, one key/value head and slot of attention, one row of logits) runs on
 * the calling thread whatever the count, except the grouped matrix-vector
 * calls. The direct reads have a rule of their own (`vok_read_at`).
 *
 * Worker pools are kept, never torn down. The library builds one pool per
 * distinct thread count, at the first call that asks for that count (a
 * count equal to the default pool's size uses the default pool), and every
 * pool lives, with its threads, until the process ends; idle threads sleep.
 * Pool threads are named `vok-gemv-N-I` (thread I of the pool of N), the
 * default pool's threads `vok-pool-N-I`. A pool with at least as many
 * threads as the CPUs that the thread whose call builds it may use pins its
 * thread I to the I-th of those CPUs (round robin), so that two of its
 * threads never share a CPU while another idles; a pool with CPUs to spare
 * leaves its threads to the scheduler. Every distinct count a process ever
 * passes therefore costs that many threads for the rest of its life. On a
 * 2-CPU machine a process that has called with every count from 1 to 128
 * has 8,256 threads (65 GiB of address space, nearly all of it reserved
 * stacks, and 70 MiB resident); one that has used the counts 1 to 8 has 36.
 * Use a few fixed counts: 0 everywhere, or 0 and one other. Each thread
 * that has served an unaligned direct read also keeps its bounce buffer
 * until it ends (`vok_read_at`).
 *
 * Every function may be called from any thread, concurrently, at any time;
 * there is no set-up or tear-down call. Concurrent calls share only the
 * instruction-set level, the pools and the table of open files, each guarded
 * inside the library; their outputs must not overlap.
 */

/* == Versions and the instruction-set level == */

/* The version of this header. The library's build reads these numbers, so
 * they are the one place the version is written. VOK_NATIVE_VERSION_STRING
 * is "MAJOR.MINOR.PATCH".
 */
#define VOK_NATIVE_VERSION_MAJOR 0
#define VOK_NATIVE_VERSION_MINOR 1
#define VOK_NATIVE_VERSION_PATCH 0
#define VOK_NATIVE_STRINGIFY_(x) #x
#define VOK_NATIVE_STRINGIFY(x) VOK_NATIVE_STRINGIFY_(x)
#define VOK_NATIVE_VERSION_STRING                     \
  VOK_NATIVE_STRINGIFY(VOK_NATIVE_VERSION_MAJOR)       \
  "." VOK_NATIVE_STRINGIFY(VOK_NATIVE_VERSION_MINOR) \
  "." VOK_NATIVE_STRINGIFY(VOK_NATIVE_VERSION_PATCH)

/* The version of the library that is loaded, "MAJOR.MINOR.PATCH": a static
 * string, never NULL, equal to the VOK_NATIVE_VERSION_STRING the library
 * was built with. Comparing it with the header's VOK_NATIVE_VERSION_STRING
 * tells whether a program runs with the library it was compiled for. An
 * addition beyond the fifteen kernels. Never fails.
 */
VOK_API const char* vok_native_version(void);

/* The instruction-set level the compute kernels use in this process:
 *
 *     0  AVX-512 (Foundation and Byte/Word, with AVX2 and FMA)
 *     1  AVX2 with FMA
 *     3  portable code (baseline x86-64)
 *
 * The level is chosen once per process, by the first call that needs it
 * (this one included): the highest level the processor and the operating
 * system support, lowered by the environment variable VOK_NATIVE_ISA when
 * it is exactly "avx2" or "scalar" (any other value is ignored; nothing
 * raises the level). Later changes of the variable have no effect. The
 * matrix-vector results do not depend on the level; attention rounds its
 * dot products in an order of its level; the delta step runs one form for
 * both vector levels; sampling and direct reads have one form. An addition
 * beyond the fifteen kernels. Never fails.
 */
VOK_API int32_t vok_native_isa(void);

/* == Matrix-vector products == */

/* y = W x for a batch of f32 vectors, with the matrix W of rows x cols
 * weights in bf16, MXFP4 or P12. Every one of these calls shares:
 *
 *     W(r, c)   the weight of row r, column c; its flat index is k = r*cols + c
 *     x         float x[batch][cols]: element c of vector b is x[b*cols + c]
 *     y         float y[batch][rows]: row r of output vector b is y[b*rows + r];
 *               every element is written, none is read
 *
 * Each output is exact to the bit at every instruction-set level and thread
 * count: 16 partial sums start at +0; for c = 0, 1, ..., cols-1 in order,
 * p[c % 16] = fmaf(W(r, c), x[b*cols + c], p[c % 16]) (one rounding each);
 * then
 *
 *     y[b*rows + r] = (((p0+p1) + (p2+p3)) + ((p4+p5) + (p6+p7)))
 *                   + (((p8+p9) + (p10+p11)) + ((p12+p13) + (p14+p15)))
 *
 * NaNs and infinities in W or x reach only the outputs they feed. The unit
 * of work is a row: `rows` = 1 runs on the calling thread.
 */

/* y = W x with bf16 weights.
 *
 *     weights   uint16_t weights[rows][cols], bf16, 2-byte aligned:
 *               W(r, c) = weights[r*cols + c] widened
 *     x         float x[batch][cols], 4-byte aligned
 *     y         float y[batch][rows], 4-byte aligned, written
 *
 * -1: `weights`, `x` or `y` is null. -6: `rows`, `cols` or `batch` is 0;
 * rows*cols, batch*cols or batch*rows reaches 2^61; an array is misaligned;
 * `threads` is above 1024. Status 0, -1, -6, -7.
 */
VOK_API int32_t vok_gemv_bf16_rows(const uint16_t* weights, uint64_t rows, uint64_t cols,
                                   const float* x, uint64_t batch, float* y, uint64_t threads);

/* `count` bf16 products in one call, y_i = W_i x_i: the rows of all the
 * matrices are cut into pieces of one parallel loop, which costs one pool
 * hand-over for the lot (useful for the q, k and v projections of one input).
 * The arguments are parallel arrays indexed by matrix, 0 <= i < count; each
 * entry means what the argument of `vok_gemv_bf16_rows` means for matrix i:
 *
 *     rows, cols, batch   uint64_t rows[count], cols[count], batch[count]
 *     weights             weights[i]: uint16_t [rows[i]][cols[i]], bf16
 *     x                   x[i]: float [batch[i]][cols[i]]
 *     y                   y[i]: float [batch[i]][rows[i]], written
 *
 * Each y[i] equals, bit for bit, what `vok_gemv_bf16_rows` gives for matrix
 * i alone. The y[i] must overlap neither each other nor any input.
 *
 * -1: one of the six arrays is null, or weights[i], x[i] or y[i] is null.
 * -6: `count` is 0; for some matrix a size is 0, a product reaches 2^61, an
 * array is misaligned or the total row count overflows; `threads` is above
 * 1024. The matrices are checked in index order and the first failing one
 * decides the status; nothing is written, not even the outputs of matrices
 * checked before it. The calling thread runs the call alone only when
 * `threads` resolves to 1. Status 0, -1, -6, -7.
 */
VOK_API int32_t vok_gemv_bf16_group(uint64_t count, const uint16_t* const* weights,
                                    const uint64_t* rows, const uint64_t* cols,
                                    const float* const* x, const uint64_t* batch,
                                    float* const* y, uint64_t threads);

/* MXFP4 weights. Every weight is a 4-bit E2M1 code, and each block of 32
 * consecutive weights of a row (flat indices 32b to 32b+31, block b) shares
 * one E8M0 scale byte; `cols` must be a multiple of 32, so a block never
 * spans two rows, and row r holds blocks r*cols/32 to (r+1)*cols/32 - 1.
 * With n = rows*cols:
 *
 *     code  0    1    2    3    4    5    6    7
 *     value 0    0.5  1    1.5  2    3    4    6     (codes 8..15: the same
 *                                                     negated; 8 is -0)
 *     scale byte e   2^(e - 127); e = 0 gives 2^-127, e = 255 +infinity
 *     W(r, c)        value(code of weight k) * scale(block k/32), one f32
 *                    multiplication (infinite or NaN where it overflows)
 *
 * Separate layout (`vok_gemv_mxfp4_rows`, `vok_gemv_mxfp4_group`):
 *
 *     weights   uint8_t weights[n/2]: the code of weight k is in byte k/2,
 *               bits 0-3 (low nibble) for even k, bits 4-7 for odd k
 *     scales    uint8_t scales[n/32]: scales[b] is the scale byte of block b
 *
 * ggml block layout (`vok_gemv_mxfp4_ggml_rows`, `vok_gemv_mxfp4_ggml_group`):
 *
 *     blocks    uint8_t blocks[n/32][17]: block b is blocks[17*b .. 17*b+16];
 *               byte 0 is its scale, byte 1+i (i = 0..15) holds weight 32b+i
 *               in its low nibble and weight 32b+16+i in its high nibble
 *
 * The byte arrays need no alignment. `vok_fmt_f32_to_mxfp4` and
 * `vok_fmt_f32_to_mxfp4_ggml` in `vok_formats.h` write both layouts.
 */

/* y = W x with MXFP4 weights in the separate layout.
 *
 *     weights   uint8_t weights[rows*cols/2], codes
 *     scales    uint8_t scales[rows*cols/32], scale bytes
 *     x         float x[batch][cols], 4-byte aligned
 *     y         float y[batch][rows], 4-byte aligned, written
 *
 * -1: `weights`, `scales`, `x` or `y` is null. -6: `cols` is not a multiple
 * of 32; `rows`, `cols` or `batch` is 0; rows*cols, batch*cols or
 * batch*rows reaches 2^61; `x` or `y` is misaligned; `threads` is above
 * 1024. Status 0, -1, -6, -7.
 */
VOK_API int32_t vok_gemv_mxfp4_rows(const uint8_t* weights, const uint8_t* scales, uint64_t rows,
                                    uint64_t cols, const float* x, uint64_t batch, float* y,
                                    uint64_t threads);

/* y = W x with MXFP4 weights in the ggml block layout; the same numbers as
 * the separate layout give the same y, bit for bit.
 *
 *     blocks    uint8_t blocks[rows*cols/32][17]
 *     x         float x[batch][cols], 4-byte aligned
 *     y         float y[batch][rows], 4-byte aligned, written
 *
 * -1: `blocks`, `x` or `y` is null. -6: `cols` is not a multiple of 32;
 * `rows`, `cols` or `batch` is 0; rows*cols, batch*cols or batch*rows
 * reaches 2^61; `x` or `y` is misaligned; `threads` is above 1024.
 * Status 0, -1, -6, -7.
 */
VOK_API int32_t vok_gemv_mxfp4_ggml_rows(const uint8_t* blocks, uint64_t rows, uint64_t cols,
                                         const float* x, uint64_t batch, float* y,
                                         uint64_t threads);

/* `count` MXFP4 products (separate layout) in one call, as
 * `vok_gemv_bf16_group` does for bf16: weights[i] and scales[i] hold matrix
 * i as `vok_gemv_mxfp4_rows` reads them, x[i] is float [batch[i]][cols[i]],
 * y[i] float [batch[i]][rows[i]]. Each y[i] equals the single-matrix result
 * bit for bit. -1: an array or an entry is null (scales and scales[i]
 * included). -6: `count` is 0, or matrix i breaks a rule of
 * `vok_gemv_mxfp4_rows`, or the total row count overflows; `threads` is
 * above 1024. The first failing matrix decides; nothing is written.
 * Status 0, -1, -6, -7.
 */
VOK_API int32_t vok_gemv_mxfp4_group(uint64_t count, const uint8_t* const* weights,
                                     const uint8_t* const* scales, const uint64_t* rows,
                                     const uint64_t* cols, const float* const* x,
                                     const uint64_t* batch, float* const* y, uint64_t threads);

/* `count` MXFP4 products in the ggml block layout in one call: blocks[i] is
 * uint8_t [rows[i]*cols[i]/32][17], x[i] is float [batch[i]][cols[i]], y[i]
 * float [batch[i]][rows[i]]; the checks, `threads` and the results are those
 * of `vok_gemv_mxfp4_group`. Status 0, -1, -6, -7.
 */
VOK_API int32_t vok_gemv_mxfp4_ggml_group(uint64_t count, const uint8_t* const* blocks,
                                          const uint64_t* rows, const uint64_t* cols,
                                          const float* const* x, const uint64_t* batch,
                                          float* const* y, uint64_t threads);

/* y = W x with P12 weights: every weight of a bf16 matrix kept exactly in 12
 * bits (its low byte, and a 4-bit code choosing its high byte from a table
 * of 16), plus a list of escapes for the weights whose high byte is not in
 * the table. Any `cols` is allowed. With n = rows*cols and k = r*cols + c:
 *
 *     lo         uint8_t lo[n]: lo[k] is the low byte of weight k
 *     codes      uint8_t codes[(n+1)/2]: the code of weight k is in byte k/2,
 *                low nibble for even k, high nibble for odd k (so with an
 *                odd `cols` every odd row starts in a high nibble)
 *     hi_table   uint8_t hi_table[16]: the high byte that each code stands for
 *     esc_pos    int32_t esc_pos[esc_count], 4-byte aligned: flat indices k of
 *                the escaped weights, strictly increasing, each in [0, n)
 *     esc_hi     uint8_t esc_hi[esc_count]: esc_hi[j] is the high byte of
 *                weight esc_pos[j]
 *     x          float x[batch][cols], 4-byte aligned
 *     y          float y[batch][rows], 4-byte aligned, written
 *
 *     bf16 word of weight k = (hi << 8) | lo[k], with
 *     hi = esc_hi[j] when k == esc_pos[j], else hi_table[code of weight k]
 *
 * The code of an escaped weight is ignored. With `esc_count` 0, `esc_pos`
 * and `esc_hi` are never read and may be null. The result is that of
 * `vok_gemv_bf16_rows` on the decoded bf16 matrix, bit for bit.
 * `vok_fmt_p12_encode` in `vok_formats.h` writes this form.
 *
 * -1: `lo`, `codes`, `hi_table`, `x` or `y` is null, or `esc_count` is not 0
 * and `esc_pos` or `esc_hi` is null. -6: `rows`, `cols` or `batch` is 0;
 * rows*cols, batch*cols or batch*rows reaches 2^61; `x` or `y` is
 * misaligned; `esc_count` exceeds n or `esc_pos` is misaligned; a position
 * is negative, not above the one before it, or not below n (the whole list
 * is checked on every call); `threads` is above 1024. Status 0, -1, -6, -7.
 */
VOK_API int32_t vok_gemv_p12_rows(const uint8_t* lo, const uint8_t* codes, const uint8_t* hi_table,
                                  const int32_t* esc_pos, const uint8_t* esc_hi,
                                  uint64_t esc_count, uint64_t rows, uint64_t cols, const float* x,
                                  uint64_t batch, float* y, uint64_t threads);

/* == Attention == */

/* Attention of the newest token over a key/value cache of f32 entries, with
 * grouped query heads: n_heads query heads share n_kv_heads key/value heads.
 *
 *     group = n_heads / n_kv_heads        (n_kv_heads must divide n_heads)
 *     query head h reads key/value head g = h / group: heads 0 .. group-1
 *     read head 0, heads group .. 2*group-1 read head 1, and so on
 *
 *     query     float query[n_heads][head_dim], 4-byte aligned:
 *               q_h[d] = query[h*head_dim + d]
 *     keys      float, 4-byte aligned: K_g,p[d] = keys[g*key_stride + p*head_dim + d]
 *               is element d of the key of position p for key/value head g
 *     values    float, 4-byte aligned: V_g,p[d] = values[g*value_stride + p*head_dim + d]
 *     out       float out[n_heads][head_dim], 4-byte aligned, written:
 *               the output of query head h is out[h*head_dim + d]
 *
 * `key_stride` and `value_stride` are the element distances from one
 * key/value head's position 0 to the next head's, at least
 * seq_len*head_dim: a cache allocated for `capacity` positions per head has
 * a stride of capacity*head_dim, and only positions 0 to seq_len-1 are read
 * (so `keys` must hold (n_kv_heads-1)*key_stride + seq_len*head_dim
 * elements). Every position below `seq_len` is attended (no mask): write the
 * newest token's key and value at position seq_len-1 before the call.
 *
 *     s_p   = scale * sum_d q_h[d] * K_g,p[d]           for p = 0 .. seq_len-1
 *     out_h = sum_p exp(s_p - m) V_g,p / sum_p exp(s_p - m),   m = max_p s_p
 *
 * `scale` (usually 1/sqrt(head_dim)) must be finite. NaNs and infinities in
 * the query or the cache propagate, and so does a score that overflows to
 * infinity from finite operands (a scale far beyond 1/sqrt(head_dim)): the
 * head's output is then NaN, as the formula gives it in floats. Rounding: each dot product is a chain
 * of fused multiply-adds in an order fixed per instruction-set level, and
 * with a resolved thread count t >= 2 the sequence of each key/value head is
 * cut into about 2t/n_kv_heads slots of at least 64 positions whose online
 * softmax results are merged in slot order; the output can therefore differ
 * in the last bits between levels and between thread counts, never between
 * two calls with the same arguments, level and count. The unit of work is
 * one key/value head and slot. The call allocates and frees one scratch
 * buffer of n_kv_heads * slots * group * (head_dim + 2) floats.
 *
 * -1: `query`, `keys`, `values` or `out` is null. -6: `seq_len`, `n_heads`,
 * `n_kv_heads` or `head_dim` is 0; `n_kv_heads` does not divide `n_heads`;
 * `scale` is infinite or NaN; an array is misaligned; a stride is below
 * seq_len*head_dim; n_heads*head_dim, n_kv_heads*key_stride or
 * n_kv_heads*value_stride reaches 2^61; `threads` is above 1024.
 * Status 0, -1, -6, -7.
 */
VOK_API int32_t vok_attn_decode_f32(const float* query, const float* keys, const float* values,
                                    uint64_t seq_len, uint64_t n_heads, uint64_t n_kv_heads,
                                    uint64_t head_dim, uint64_t key_stride, uint64_t value_stride,
                                    float scale, float* out, uint64_t threads);

/* `vok_attn_decode_f32` over a bf16 cache: `keys` and `values` are
 * `uint16_t` arrays of bf16 words, 2-byte aligned, with the same index
 * formulas (in elements); each entry is widened exactly before use. The
 * query and the output `out` stay f32. `seq_len`, `n_heads`, `n_kv_heads`,
 * `head_dim`, `key_stride`, `value_stride`, `scale` and `threads` mean what
 * they mean there, with the same checks. Status 0, -1, -6, -7.
 */
VOK_API int32_t vok_attn_decode_bf16(const float* query, const uint16_t* keys,
                                     const uint16_t* values, uint64_t seq_len, uint64_t n_heads,
                                     uint64_t n_kv_heads, uint64_t head_dim, uint64_t key_stride,
                                     uint64_t value_stride, float scale, float* out,
                                     uint64_t threads);

/* == Gated delta-rule step == */

/* One token of a gated delta-rule (linear attention) layer: a short causal
 * convolution with SiLU over the token's mixed projection, then, for every
 * value head, the gated update of the head's state matrix and its
 * RMS-normalised, gated output. `qkv`, `conv_state` and `state` are updated
 * in place; `out` is written. All arrays are float, 4-byte aligned.
 *
 * Sizes: KH = key_heads, VH = value_heads (a multiple of KH), KD = key_dim
 * and VD = value_dim (each 1 to 256), K = kernel, R = VH/KH value heads per
 * key head, and channels = 2*KH*KD + VH*VD.
 *
 *     qkv          float qkv[channels], read and written: the q of key head
 *                  h is qkv[h*KD + d], its k is qkv[KH*KD + h*KD + d], the v
 *                  of value head e is qkv[2*KH*KD + e*VD + l]; on return
 *                  every channel holds its activated convolution output
 *     conv_state   float conv_state[channels][K], read and written: the last
 *                  K inputs of channel c, oldest first, at conv_state[c*K + j]
 *                  (j = K-1 the newest, the current token's after the call);
 *                  zeros at the start of a sequence
 *     conv_weight  float conv_weight[channels][K]: tap j of channel c at
 *                  conv_weight[c*K + j]; tap K-1 meets the newest input
 *     conv_bias    float conv_bias[channels], or NULL for no bias
 *     out_gate     float out_gate[VH][VD]: gate input of value head e at
 *                  out_gate[e*VD + l]
 *     alpha        float alpha[VH]: the token's decay-gate input per value head
 *     beta         float beta[VH]: the token's write-strength input (a logit)
 *     a_log        float a_log[VH]: log of each head's decay rate A
 *     dt_bias      float dt_bias[VH]: each head's bias added to alpha
 *     state        float state[VH][KD][VD], read and written: the KD x VD
 *                  matrix S_e of value head e, row d = key dimension, value
 *                  dimension contiguous: S_e(d, l) = state[(e*KD + d)*VD + l]
 *     norm_weight  float norm_weight[VD], shared by all heads
 *     out          float out[VH][VD], written: out[e*VD + l]
 *     eps          epsilon of the RMS normalisation, 0 or positive
 *
 * Value head e reads the q and k of key head h = e / R: the value heads of
 * one key head are consecutive.
 *
 * Convolution, for every channel c: the window conv_state[c*K ..] moves one
 * place toward its start and takes qkv[c] as its newest element, then
 *
 *     qkv[c] = silu(conv_bias[c] + sum_j conv_weight[c*K + j] * window[j])
 *
 * (j increasing; no bias when `conv_bias` is NULL), silu(x) = x / (1 +
 * exp(-x)) with the exponential a fixed polynomial, and silu(x) = 0 for
 * x < -88.
 *
 * Head update, for value head e with q, k of key head h and v of head e,
 * all taken after the convolution:
 *
 *     q^   = q / sqrt(sum_d q[d]^2 + 1e-6) / sqrt(KD)
 *     k^   = k / sqrt(sum_d k[d]^2 + 1e-6)
 *     b    = 1 / (1 + exp(-beta[e]))                       write strength
 *     g    = exp(-exp(a_log[e]) * softplus(alpha[e] + dt_bias[e]))    decay
 *            softplus(x) = log(1 + exp(x)), or x when x > 20
 *     S_e(d, l) <- g*S_e(d, l) + k^[d] * b * (v[l] - sum_d' g*S_e(d', l) * k^[d'])
 *     o[l] = sum_d S_e(d, l) * q^[d]                       (with the new S_e)
 *     out[e*VD + l] = o[l] / sqrt(sum_l' o[l']^2 / VD + eps)
 *                     * norm_weight[l] * silu(out_gate[e*VD + l])
 *
 * In matrix form S <- g S + k^ (b (v - g S^T k^))^T and o = S^T q^. The
 * library divides by multiplying with reciprocals (1/sqrt(...), 1/sqrt(KD)
 * rounded to f32), rounds every step on its own (no fused multiply-adds) and
 * keeps one order of operations, so the results are the same to the bit at
 * every instruction-set level and thread count. With eps = 0 a head whose o is all zeros gives NaN. The
 * unit of work is a key head: `key_heads` = 1 runs on the calling thread.
 * A parallel call hands its threads runs of consecutive key heads (about two
 * runs per thread, none making a thread's share larger than one key head at
 * a time would), so that each thread reads its state matrices in address
 * order. Nothing is allocated.
 *
 * -1: any pointer but `conv_bias` is null. -6: `channels`, `kernel`,
 * `key_heads`, `value_heads`, `key_dim` or `value_dim` is 0; `key_dim` or
 * `value_dim` is above 256; an array (a non-null `conv_bias` included) is
 * misaligned; `value_heads` is not a multiple of `key_heads`; `eps` is
 * negative or NaN; `channels` is not 2*KH*KD + VH*VD (or that overflows);
 * channels*kernel or VH*VD*KD reaches 2^61; `threads` is above 1024.
 * Status 0, -1, -6, -7 (on -7 the buffers may be partly updated).
 */
VOK_API int32_t vok_delta_step(float* qkv, float* conv_state, const float* conv_weight,
                               const float* conv_bias, uint64_t channels, uint64_t kernel,
                               float eps, const float* out_gate, const float* alpha,
                               const float* beta, const float* a_log, const float* dt_bias,
                               float* state, uint64_t key_heads, uint64_t value_heads,
                               uint64_t key_dim, uint64_t value_dim, const float* norm_weight,
                               float* out, uint64_t threads);

/* == Sampling == */

/* Chooses one token per row of logits.
 *
 *     logits   float logits[rows][vocab], 4-byte aligned: logit i of row r
 *              is logits[r*vocab + i]
 *     seeds    uint64_t seeds[rows], 8-byte aligned: the seed of row r
 *     tokens   uint32_t tokens[rows], 4-byte aligned, written: the index
 *              chosen for row r
 *
 * `temperature` <= 0 (-0 included) chooses greedily: the first index of the
 * row's largest logit (a NaN never wins; a row of only -infinity and NaN
 * gives 0); `top_k`, `top_p` and the seed are not used.
 *
 * `temperature` > 0 draws: with s_i = logits_i * (1/temperature), the
 * candidates are the `top_k` largest s_i (0, or `top_k` >= vocab, keeps all;
 * values tied with the k-th largest are all kept), then, among those, the
 * largest values down to the first at which the softmax mass summed from
 * the top reaches `top_p` (>= 1 keeps all; <= 0 keeps only the values equal
 * to the maximum; the mass is summed in 30-bit fixed point); a value more
 * than 21 below the largest s is never chosen. The token is the candidate
 * with the largest s_i - log(-log(u_i)), u_i in (0, 1) a hash of the row's
 * seed and i (Gumbel-max): a draw from the softmax of the candidates. When
 * that scaling overflows although the logits are finite (a temperature so
 * small that 1/temperature, or the largest logit times it, is infinite), the
 * token is the index of the largest logit with the largest -log(-log(u_i)),
 * the first of them on a tie: in exact arithmetic every smaller logit is then
 * more than 21 below the largest s_i and never chosen, whatever the cuts.
 * (The scaled values themselves would all be infinite and tie, and the draw
 * would go to index 0.)
 *
 * The choice is a function of the row's logits, the parameters and its seed
 * only: the same inputs give the same token at any thread count and in any
 * order of rows. Give each decoding step a new seed (for example a hash of
 * a run seed and the position). The unit of work is a row: the rows run in
 * parallel in the pool the caller runs in when `threads` is not 1 and
 * `rows` is above 1 (the count only chooses between the calling thread and
 * that pool; no pool is built for it).
 *
 * -1: `logits`, `seeds` or `tokens` is null. -6: `rows` or `vocab` is 0;
 * rows*vocab reaches 2^61; `vocab` is 2^32 or more; `temperature` or
 * `top_p` is infinite or NaN; an array is misaligned; `threads` is above
 * 1024. Status 0, -1, -6, -7.
 */
VOK_API int32_t vok_sample_pick(const float* logits, uint64_t rows, uint64_t vocab,
                                const uint64_t* seeds, uint32_t top_k, uint32_t* tokens,
                                float temperature, float top_p, uint64_t threads);

/* == Direct file reading == */

/* Opens a file for direct reading and returns a handle for `vok_read_at`.
 *
 *     path   uint16_t path[]: the file name as UTF-16 code units in host
 *            byte order, ended by a 0 unit after at most 2^20 units; it is
 *            converted to UTF-8 for the system
 *
 * The file is opened read-only, close-on-exec and non-blocking with
 * O_DIRECT, or without O_DIRECT where the file system refuses direct I/O.
 * Opening never blocks: only a regular file or a block device is accepted,
 * anything else (a FIFO, a socket, a character device, a directory) gives
 * -8 before a handle is issued. Its size is read once, here (a block
 * device's own size, where fstat reports 0 for one): a file that grows later
 * keeps the old size for this handle's range checks.
 *
 * `vok_open` takes a shared advisory lock on the file (flock with LOCK_SH |
 * LOCK_NB) for as long as the descriptor stays open, that is until
 * `vok_close` and the end of every read through the handle. The lock never
 * makes `vok_open` wait or fail, and other readers share it; but a program
 * that asks for an exclusive flock on the same file (some tools that
 * rewrite files do) waits, or fails with LOCK_NB, until the handle is
 * closed. Writers that take no lock are not stopped.
 *
 * Returns a handle of 1 or more (handles count up from 1 and are never
 * reused in the process), or -1 (`path` null), -8 (the file cannot be
 * opened or its size read: missing, no permission, not a regular file or
 * block device, a path without its 0 within 2^20 + 1 units or not valid
 * UTF-16), -7, as 64-bit values.
 */
VOK_API int64_t vok_open(const uint16_t* path);

/* Gives up a handle. Reads already running through it finish normally; the
 * descriptor, and with it the advisory lock, is released when the last of
 * them ends. Returns 0, -6 (the handle is not open: never returned by
 * `vok_open`, or already closed), -7.
 */
VOK_API int32_t vok_close(int64_t handle);

/* Reads `len` bytes of the file behind `handle`, starting at byte `offset`,
 * into `dst`.
 *
 *     dst           uint8_t dst[len], any alignment
 *     piece_bytes   the range is read in pieces of this many bytes: 0 means
 *                   16 MiB, other values are rounded up to a multiple of 4096
 *                   and capped at 256 MiB
 *     threads       readers: 0 means 4, larger values are capped at 32 (no
 *                   -6), and never more readers than pieces
 *
 * Reads of several pieces run on reader pools of their own, never on the
 * compute pools, so a slow disk does not hold up matrix or attention calls:
 * the pieces go to a pool of readers - 1 threads named `vok-read-N-I` (at
 * most readers - 1 of them read at once while the caller waits), built at
 * the first read that asks for that count and kept for the life of the
 * process, like the compute pools.
 *
 * When `offset`, `len` and the address `dst` are all multiples of 4096 the
 * file is read straight into `dst`. Otherwise each piece is read into a
 * bounce buffer of the reading thread, min(range rounded out to 4096,
 * piece size) bytes, and only the requested bytes are copied out. Each
 * thread keeps its bounce buffer, at its largest size so far, until the
 * thread ends, and the library's reader threads do not end: unaligned
 * reads with large pieces keep up to `threads` buffers of `piece_bytes`
 * each alive for the life of the process. Aligned reads need none. Direct
 * reads are fastest into memory backed by huge pages.
 *
 * `len` = 0 returns 0 at once, whatever the other arguments. -1: `dst` is
 * null. -6: offset + len overflows or exceeds 0xFFFFFFFFFFFFF000; the
 * handle is not open. -9: offset + len is beyond the size recorded by
 * `vok_open` (checked before reading), or the file ended early. -8: a read
 * failed (or a bounce buffer could not be allocated). Status 0, -1, -6, -8,
 * -9, -7; after -7, -8 or -9 `dst` may be partly written.
 */
VOK_API int32_t vok_read_at(int64_t handle, uint64_t offset, uint64_t len, void* dst,
                            uint64_t piece_bytes, uint64_t threads);

/* Opens `path` (as `vok_open` does, without the advisory lock), reads `len`
 * bytes at `offset` into `dst` as `vok_read_at` does with 4 readers and the
 * same `piece_bytes` rule, and closes the file. `len` = 0 returns 0 at once. -1: `path` or `dst` is
 * null. -6: the range as for `vok_read_at`. -8: the file cannot be opened
 * or read. -9: the range ends beyond the end of the file. Status 0, -1, -6,
 * -8, -9, -7.
 */
VOK_API int32_t vok_read_direct(const uint16_t* path, uint64_t offset, uint64_t len, void* dst,
                                uint64_t piece_bytes);

#ifdef __cplusplus
}
#endif

#endif
