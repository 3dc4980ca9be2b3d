// AVX2 row kernels: 16 lanes as two 8-wide vectors (lanes 0-7, 8-15).
#include <immintrin.h>

#include <cstdint>

#include "frame/target.h"
#include "gemv/kernels.h"
#include "frame/target.h"

VOK_TARGET_BEGIN(VOK_TARGET_AVX2)

namespace vok::gemv {
namespace avx2 {
namespace {

#include "gemv/common.inc"

struct V {
  __m256 a, b;
};

static inline V vzero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
static inline V vload(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
static inline void vstore(float* p, const V& v) {
  _mm256_storeu_ps(p, v.a);
  _mm256_storeu_ps(p + 8, v.b);
}
// acc + w*x in the one instruction form whose NaN priority is w, x, acc; the
// asm keeps the compiler from swapping operands. With GCC x may stay in
// memory (the instruction's third operand), so a tile whose sums and
// weights take every register needs none for x. (clang always takes the
// memory form when offered it, storing x to the stack first.)
#if defined(__clang__)
#define VOK_FMA_X "x"
#else
#define VOK_FMA_X "xm"
#endif
static inline __m256 fma8(__m256 acc, __m256 w, __m256 x) {
  __asm__("vfmadd231ps %[x], %[w], %[a]" : [a] "+x"(acc) : [w] "x"(w), [x] VOK_FMA_X(x));
  return acc;
}
static inline V vfma(const V& acc, const V& w, const V& x) {
  return {fma8(acc.a, w.a, x.a), fma8(acc.b, w.b, x.b)};
}
static inline V vfma_part(const V& acc, const V& w, const V& x, unsigned t) {
  const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i tv = _mm256_set1_epi32(static_cast<int>(t));
  const __m256 ma = _mm256_castsi256_ps(_mm256_cmpgt_epi32(tv, idx));
  const __m256 mb = _mm256_castsi256_ps(_mm256_cmpgt_epi32(tv, _mm256_add_epi32(idx, _mm256_set1_epi32(8))));
  return {_mm256_blendv_ps(acc.a, fma8(acc.a, w.a, x.a), ma),
          _mm256_blendv_ps(acc.b, fma8(acc.b, w.b, x.b), mb)};
}

// a + b with a as the first source, whose NaN the instruction passes on
// first (the left operand of the tree's additions).
static inline __m256 add8_ordered(__m256 a, __m256 b) {
  __m256 d;
  __asm__("vaddps %[b], %[a], %[d]" : [d] "=x"(d) : [a] "x"(a), [b] "x"(b));
  return d;
}
// Lane 0 of the tree of eight lanes: neighbours, pairs of pairs, halves.
static inline __m256 tree8(__m256 v) {
  __m256 a = add8_ordered(v, _mm256_permute_ps(v, 0xB1));
  a = add8_ordered(a, _mm256_permute_ps(a, 0x4E));
  return add8_ordered(a, _mm256_permute2f128_ps(a, a, 1));
}
// The tree of common.inc: lanes 0-7, lanes 8-15, then their sum.
static inline float reduce_lanes(const V& v) {
  return _mm256_cvtss_f32(add8_ordered(tree8(v.a), tree8(v.b)));
}

// 8 bf16 words (in a 128-bit register) -> 8 f32.
static inline __m256 widen8(__m128i words) {
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(words), 16));
}
static inline V vwiden_bf16(const uint16_t* p) {
  return {widen8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
          widen8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)))};
}

// In calls of more than two vectors bf16 weights come in slot order: each word goes
// to the top of its 32-bit element by one unpack with zero, where column
// order takes a widening and a shift per 8 weights, both on the pipes the
// multiply-adds share. The first register then holds columns 0-3 and 8-11,
// the second 4-7 and 12-15; x goes into that order by swapping the
// registers' upper and lower halves, which is its own inverse.
constexpr bool kBf16SlotOrder = true;
// Their x blocks take 16 KiB, half the first-level cache, which the
// weights streaming past share (4096x4096 at eight vectors: 15% faster from
// the last-level cache, 6% from memory, than with 32 KiB).
constexpr uint64_t kBf16SlotBlockFloats = 4096;
// Register half h of the 16 bf16 weights at p in slot order.
template <int h>
static inline __m256 widen_bf16_slot_half(const uint16_t* p) {
  const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i z = _mm256_setzero_si256();
  return _mm256_castsi256_ps(h == 0 ? _mm256_unpacklo_epi16(z, w) : _mm256_unpackhi_epi16(z, w));
}
static inline V vwiden_bf16_slots(const uint16_t* p) {
  return {widen_bf16_slot_half<0>(p), widen_bf16_slot_half<1>(p)};
}
static inline V vslots_bf16(const V& x) {
  return {_mm256_permute2f128_ps(x.a, x.b, 0x20), _mm256_permute2f128_ps(x.a, x.b, 0x31)};
}

// acc + w*x with x in a register.
static inline __m256 fma8_reg(__m256 acc, __m256 w, __m256 x) {
  __asm__("vfmadd231ps %[x], %[w], %[a]" : [a] "+x"(acc) : [w] "x"(w), [x] "x"(x));
  return acc;
}

// Register half h of 16 weights: bf16 words in slot order, or floats
// already decoded (staged MXFP4 and P12 weights, in their decoders' order),
// a load where bf16 takes an unpack.
template <int h>
static inline __m256 half_weights(const uint16_t* p) {
  return widen_bf16_slot_half<h>(p);
}
template <int h>
static inline __m256 half_weights(const float* p) {
  return _mm256_loadu_ps(p + 8 * h);
}

// 16 columns of R rows (weights from p[i]: bf16 words in slot order, or
// staged floats) into T vectors (x in the weights' order, at a stride of xs
// floats), one register half at a time: the half of every row's weights,
// then each vector's half of x loaded once for all rows. A tile of two rows
// by three vectors then needs its 12 sums, 2 weights, 1 slice of x and (for
// bf16) the zero: the 16 registers, where whole lane vectors leave no
// register for x: its loads would repeat for every row, one per
// multiply-add, more than the load ports serve.
template <int h, int R, int T, class E>
__attribute__((always_inline)) static inline void slots_half(const E* const (&p)[R], const float* x,
                                                             uint64_t xs, V (&acc)[T][R]) {
  __m256 w[R];
#pragma GCC unroll 16
  for (int i = 0; i < R; ++i) w[i] = half_weights<h>(p[i]);
#pragma GCC unroll 16
  for (int t = 0; t < T; ++t) {
    const __m256 xv = _mm256_loadu_ps(x + t * xs + 8 * h);
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i) {
      __m256& sum = h == 0 ? acc[t][i].a : acc[t][i].b;
      sum = fma8_reg(sum, w[i], xv);
    }
  }
}
template <int R, int T, class E>
__attribute__((always_inline)) static inline void vslots_unit(const E* const (&p)[R], const float* x,
                                                              uint64_t xs, V (&acc)[T][R]) {
  slots_half<0>(p, x, xs, acc);
  slots_half<1>(p, x, xs, acc);
}

static inline void nibbles(__m128i bytes, __m128i* lo, __m128i* hi) {
  const __m128i m = _mm_set1_epi8(0x0F);
  *lo = _mm_and_si128(bytes, m);
  *hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), m);
}

// ---- MXFP4 ----

// Every E2M1 value times every E8M0 scale, as the product in f32 with the
// sign set afterwards (setting the sign after the product gives the same
// bits as multiplying the signed value: products are sign-symmetric, and a
// NaN made by 0 * infinity already has its sign set). A magnitude has at
// most two significant bits and a scale is a power of two, so every product
// is exact or overflows to infinity, and its low 16 bits are zero: each
// weight is a bf16 pattern. Per scale byte the table keeps byte 2 of the 16
// values, then byte 3, for two byte shuffles.
struct Mx4Bytes {
  alignas(64) uint8_t entry[256][32];
};
static const Mx4Bytes& mx4_bytes() {
  static const Mx4Bytes t = [] {
    static const float kMag[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
    Mx4Bytes b{};
    for (unsigned e = 0; e < 256; ++e)
      for (unsigned c = 0; c < 16; ++c) {
        float scale = kE8m0.value[e];
        // The product is made at run time by the processor, as the decoder
        // of the other levels makes it (constant folding could give 0 *
        // infinity another NaN).
        __asm__("" : "+x"(scale));
        const uint32_t w = as_bits(kMag[c & 7] * scale) | (uint32_t{c >> 3} << 31);
        b.entry[e][c] = static_cast<uint8_t>(w >> 16);
        b.entry[e][16 + c] = static_cast<uint8_t>(w >> 24);
      }
    return b;
  }();
  return t;
}

using Mx4Table = const Mx4Bytes*;
static inline Mx4Table mx4_table() { return &mx4_bytes(); }

// MXFP4 weights of both layouts come in slot order: slot 4i + j of the 16
// holds column 4j + i (a 4x4 transpose, its own inverse). Putting x in that
// order takes six operations per 16 floats, so x is permuted once, into the
// block copy, and never at its loads.
constexpr bool kMx4SlotOrder = true;
constexpr bool kMx4GgmlSlotOrder = true;
constexpr bool kSlotsAtLoad = false;
static inline V vslots(const V& x) {
  const __m256i first = _mm256_setr_epi32(0, 4, 0, 4, 1, 5, 1, 5);
  const __m256i second = _mm256_setr_epi32(2, 6, 2, 6, 3, 7, 3, 7);
  return {_mm256_blend_ps(_mm256_permutevar8x32_ps(x.a, first), _mm256_permutevar8x32_ps(x.b, first), 0xCC),
          _mm256_blend_ps(_mm256_permutevar8x32_ps(x.a, second), _mm256_permutevar8x32_ps(x.b, second), 0xCC)};
}
static inline V vlanes(const V& a) { return vslots(a); }

// The 32 nibbles of the 16 bytes at p, one per byte: the low nibbles in
// lane 0 and the high ones in lane 1.
static inline __m256i lane_nibbles(const uint8_t* p) {
  const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_and_si256(_mm256_srlv_epi32(bytes, _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4)),
                          _mm256_set1_epi8(0x0F));
}

// 32 weights as the upper halves of 16-bit words, two per 32-bit element of
// w0 and w1 -> the first of each pair by a shift, the second by a mask.
static inline void split_pairs(__m256i w0, __m256i w1, V& a, V& b) {
  const __m256i top = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
  a = {_mm256_castsi256_ps(_mm256_slli_epi32(w0, 16)), _mm256_castsi256_ps(_mm256_and_si256(w0, top))};
  b = {_mm256_castsi256_ps(_mm256_slli_epi32(w1, 16)), _mm256_castsi256_ps(_mm256_and_si256(w1, top))};
}

// 32 codes, one per byte, at scale byte e -> 32 weights in slot order. The
// codes of lane 0 are those of the even columns, bytes 0-7 for columns 0, 2,
// .., 14 and bytes 8-15 for 16, .., 30, and those of lane 1 the odd columns
// likewise. The two table bytes of each weight are interleaved into 16-bit
// words, two weights per 32-bit element: a shift gives the first and a mask
// the second, where column order would take two more unpacks per 16
// weights, on the pipes the multiply-adds use. The result: columns 0, 4, 8,
// 12 in the low lane of a's first register and 1, 5, 9, 13 in its high lane,
// 2, 6, 10, 14 and 3, 7, 11, 15 in its second; b likewise for 16-31.
static inline void mx4_lookup(Mx4Table t, uint8_t e, __m256i codes, V& a, V& b) {
  const uint8_t* row = t->entry[e];
  const __m256i lo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(row)));
  const __m256i hi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(row + 16)));
  const __m256i l = _mm256_shuffle_epi8(lo, codes), h = _mm256_shuffle_epi8(hi, codes);
  split_pairs(_mm256_unpacklo_epi8(l, h), _mm256_unpackhi_epi8(l, h), a, b);
}

// Separate layout: byte i holds columns 2i (low nibble) and 2i+1, so lane 0
// takes the low nibbles of the 16 bytes and lane 1 the high ones (4096x4096
// from memory, one thread: 9-12% faster than column order at one vector, 5%
// at two; two threads 11% and 15%).
static inline void vmx4_separate(Mx4Table t, const uint8_t* q, uint8_t e, V& a, V& b) {
  mx4_lookup(t, e, lane_nibbles(q), a, b);
}

// Ggml layout: byte 1+i holds columns i (low nibble) and 16+i. Lane 0 takes
// the even bytes twice and lane 1 the odd ones, the second time shifted
// down one nibble (one thread: 8% faster than column order at one vector,
// 11% at two, 2% slower at four and eight).
static inline void vmx4_ggml(Mx4Table t, const uint8_t* blk, V& a, V& b) {
  const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 1)));
  const __m256i twice = _mm256_shuffle_epi8(
      bytes, _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 0, 2, 4, 6, 8, 10, 12, 14,  //
                              1, 3, 5, 7, 9, 11, 13, 15, 1, 3, 5, 7, 9, 11, 13, 15));
  const __m256i codes = _mm256_and_si256(_mm256_srlv_epi64(twice, _mm256_setr_epi64x(0, 4, 0, 4)),
                                         _mm256_set1_epi8(0x0F));
  mx4_lookup(t, blk[0], codes, a, b);
}

// ---- P12 ----

// The 16-entry high-byte table in both 128-bit lanes.
using P12Table = __m256i;
static inline P12Table p12_table(const uint8_t* hi) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)));
}

// 16 P12 weights from flat index k: the 16 codes are read as 8 bytes (shifted
// down one nibble when k is odd), split into nibbles, looked up with one byte
// shuffle and interleaved with the 16 low bytes into 16-bit upper halves.
template <bool kOdd>
static inline V vp12(const P12Table& table, const uint8_t* lo, const uint8_t* codes, uint64_t c) {
  uint64_t c8;
  __builtin_memcpy(&c8, codes + c / 2, 8);
  if constexpr (kOdd) c8 = (c8 >> 4) | (uint64_t{codes[c / 2 + 8]} << 60);
  __m128i nlo, nhi;
  nibbles(_mm_cvtsi64_si128(static_cast<long long>(c8)), &nlo, &nhi);
  const __m128i top = _mm_shuffle_epi8(_mm256_castsi256_si128(table), _mm_unpacklo_epi8(nlo, nhi));
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo + c));
  return {widen8(_mm_unpacklo_epi8(low, top)), widen8(_mm_unpackhi_epi8(low, top))};
}

// 32 weights of a row that starts in a low nibble, in the slot order of the
// separate MXFP4 layout: lane 0 takes the codes of the even columns (low
// nibbles) and lane 1 those of the odd ones, and the low bytes are sorted
// the same way (even bytes, then odd, per lane, then the 64-bit pieces
// swapped across lanes). The interleaved bytes then hold two weights per
// 32-bit element, split by a shift and a mask: five byte shuffles and
// permutes per 32 weights where two 16-column decodes in column order take
// twelve (4096x4096 from memory, one thread: 24-26% less time at one vector,
// 22-23% at two, 7% at eight). A lone last 16 columns of such a row is
// decoded in column order (vp12) and then put in slot order; rows that start
// in a high nibble (odd column counts) keep column order throughout.
constexpr bool kP12Pair = true;
constexpr bool kP12SlotOrder = true;
static inline void vp12_pair(const P12Table& table, const uint8_t* lo, const uint8_t* codes, uint64_t c, V& a,
                             V& b) {
  const __m256i top = _mm256_shuffle_epi8(table, lane_nibbles(codes + c / 2));
  const __m256i sorted = _mm256_shuffle_epi8(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + c)),
      _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,  //
                       0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
  const __m256i low = _mm256_permute4x64_epi64(sorted, _MM_SHUFFLE(3, 1, 2, 0));
  split_pairs(_mm256_unpacklo_epi8(low, top), _mm256_unpackhi_epi8(low, top), a, b);
}

// ---- tile shapes: sixteen 256-bit registers, two per lane vector ----

constexpr bool kCountLive = false;
// Tiles of one or two vectors (two rows): row by row, each row decoded just
// before its multiply-adds with x as their memory operand, is faster from
// memory with GCC than decoding all rows first (4096x4096, one thread:
// MXFP4 4-7% and its ggml layout 8-10% at two vectors, P12 8% at two; P12
// at one vector 8-14% when it took four rows, whose eight lane vectors of
// weights spilled, and the same within 2% with two rows). clang loads x
// into registers first and was 5% slower that way (P12, one vector).
#if defined(__clang__)
constexpr bool kRowsInTurn = false;
#else
constexpr bool kRowsInTurn = true;
#endif
constexpr int kRegs = 7;
constexpr uint64_t kTileVecs = 4;
// Two rows at one vector as at two: P12's two streams a row (low bytes and
// codes) make eight with four rows, and two rows read 4096x4096 from memory
// 11-14% faster at one vector (one thread; two threads 4-14%, clang 7%,
// an odd column count 8%), 11% in the last-level cache.
static constexpr int tile_rows(uint64_t n) { return n <= 2 ? 2 : 1; }
// bf16 weights need no decoder registers: tiles of two rows by up to three
// vectors. In column order (calls of one or two vectors) x is the
// multiply-add's memory operand; with three vectors that took 12 registers
// of sums and 4 of widened weights, and each x load fed two rows instead of
// one: 4096x4096 from memory, one thread, 15-21% faster than one row by four
// vectors at 3 and 8 vectors, 5% at 4. Calls of more than two vectors now
// go in slot order through vslots_unit, x in a register. (MXFP4 and
// P12 with such tiles spill their decoders' registers and ran 15-36%
// slower.)
//
// At one vector, two row streams per thread with each prefetched 1 KiB
// ahead read 4096x4096 from memory 13% faster than four streams 2 KiB ahead
// (one and two threads; at two and eight vectors no change).
constexpr uint64_t kBf16TileVecs = 3;
static constexpr int bf16_tile_rows(uint64_t) { return 2; }
constexpr uint64_t kBf16Ahead = 512;
// The MXFP4 decoder keeps its shuffle controls, masks and two tables live:
// with more than two rows the accumulators would go to memory.
static constexpr int mx4_tile_rows(uint64_t n, bool) { return tile_rows(n); }
// MXFP4 and P12 tiles hold up to four vectors beside their decoders, so
// a group of more vectors would decode every weight twice: such groups
// decode each pair of rows once into floats (group_staged) and take every
// vector over them in the tiles of bf16.
constexpr bool kStagedDecode = true;

#include "gemv/blocking.inc"

}  // namespace
}  // namespace avx2

VOK_GEMV_LEVEL_KERNELS(avx2)

#undef VOK_FMA_X

}  // namespace vok::gemv

VOK_TARGET_END
