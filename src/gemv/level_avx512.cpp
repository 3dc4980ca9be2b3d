// AVX-512 row kernels: 16 lanes as one 16-wide vector.
#include <immintrin.h>

#include <cstdint>

#include "frame/target.h"
#include "gemv/kernels.h"

VOK_TARGET_BEGIN(VOK_TARGET_AVX512)
// GCC 12 reports the deliberately undefined pass-through operand of the
// 512-bit conversion intrinsics as uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace vok::gemv {
namespace avx512 {
namespace {

#include "gemv/common.inc"

using V = __m512;

static inline V vzero() { return _mm512_setzero_ps(); }
static inline V vload(const float* p) { return _mm512_loadu_ps(p); }
static inline void vstore(float* p, V v) { _mm512_storeu_ps(p, v); }
// acc + w*x in the one instruction form whose NaN priority is w, x, acc; the
// asm keeps the compiler from swapping operands.
static inline V vfma(V acc, V w, V x) {
  __asm__("vfmadd231ps %[x], %[w], %[a]" : [a] "+v"(acc) : [w] "v"(w), [x] "v"(x));
  return acc;
}
static inline V vfma_part(V acc, V w, V x, unsigned t) {
  const __mmask16 k = static_cast<__mmask16>((1u << t) - 1u);
  __asm__("vfmadd231ps %[x], %[w], %[a]%{%[k]%}" : [a] "+v"(acc) : [w] "v"(w), [x] "v"(x), [k] "Yk"(k));
  return acc;
}
// a + b with a as the first source, whose NaN the instruction passes on
// first (the left operand of the tree's additions).
static inline V vadd_ordered(V a, V b) {
  V d;
  __asm__("vaddps %[b], %[a], %[d]" : [d] "=v"(d) : [a] "v"(a), [b] "v"(b));
  return d;
}
// The tree of common.inc: neighbours, then pairs of pairs, then 128-bit
// quarters, then halves, each sum with its lower half on the left.
static inline float reduce_lanes(V v) {
  V a = vadd_ordered(v, _mm512_permute_ps(v, 0xB1));
  a = vadd_ordered(a, _mm512_permute_ps(a, 0x4E));
  a = vadd_ordered(a, _mm512_shuffle_f32x4(a, a, 0xB1));
  a = vadd_ordered(a, _mm512_shuffle_f32x4(a, a, 0x4E));
  return _mm512_cvtss_f32(a);
}
static inline V vwiden_bf16(const uint16_t* p) {
  const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(words), 16));
}
// bf16 weights always come in column order here.
constexpr bool kBf16SlotOrder = false;
constexpr uint64_t kBf16SlotBlockFloats = 8192;
[[maybe_unused]] static inline V vwiden_bf16_slots(const uint16_t* p) { return vwiden_bf16(p); }
[[maybe_unused]] static inline V vslots_bf16(const V& x) { return x; }

// ---- MXFP4 ----

// The 16 E2M1 values times each of the 256 scales, one product per code, so
// each decoded weight is exactly value * scale: the decoders look the table
// of a block's scale up instead of multiplying on every block.
struct E2m1Scaled {
  alignas(64) float v[256][16];
};
static E2m1Scaled make_e2m1_scaled() {
  E2m1Scaled t;
  for (unsigned e = 0; e < 256; ++e)
    for (unsigned j = 0; j < 16; ++j) {
      // Multiplied by the processor, like every other level's weights: a
      // product folded at compile time could differ in the NaN it makes.
      float scale = e8m0_value(static_cast<uint8_t>(e));
      __asm__("" : "+v"(scale));
      t.v[e][j] = e2m1_value(j) * scale;
    }
  return t;
}
using Mx4Table = const E2m1Scaled*;
static inline Mx4Table mx4_table() {
  static const E2m1Scaled table = make_e2m1_scaled();
  return &table;
}

// Separate-layout weights in slot order: slot 2L+p holds column 8p+L of
// the 16. The 8 code bytes of 16 weights are broadcast to every 64-bit lane
// and each dword shifted by 4L, so nibble L of its half reaches the low four
// bits, the only bits the table permute reads.
constexpr bool kMx4SlotOrder = true;
constexpr bool kMx4GgmlSlotOrder = false;
constexpr bool kSlotsAtLoad = true;  // one permute per 16 floats
static inline V vslots(V x) {
  return _mm512_permutexvar_ps(_mm512_setr_epi32(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15), x);
}
static inline V vlanes(V a) {
  return _mm512_permutexvar_ps(_mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15), a);
}

static inline void vmx4_separate(Mx4Table t, const uint8_t* q, uint8_t e, V& a, V& b) {
  const __m512 table = _mm512_load_ps(t->v[e]);
  const __m512i shift = _mm512_setr_epi32(0, 0, 4, 4, 8, 8, 12, 12, 16, 16, 20, 20, 24, 24, 28, 28);
  long long h0, h1;
  __builtin_memcpy(&h0, q, 8);
  __builtin_memcpy(&h1, q + 8, 8);
  a = _mm512_permutexvar_ps(_mm512_srlv_epi32(_mm512_set1_epi64(h0), shift), table);
  b = _mm512_permutexvar_ps(_mm512_srlv_epi32(_mm512_set1_epi64(h1), shift), table);
}

// ggml blocks in column order: byte i of the 16 in dword i, its low nibble
// weight i and its high nibble weight 16+i.
static inline void vmx4_ggml(Mx4Table t, const uint8_t* blk, V& a, V& b) {
  const __m512 table = _mm512_load_ps(t->v[blk[0]]);
  const __m512i idx = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 1)));
  a = _mm512_permutexvar_ps(idx, table);
  b = _mm512_permutexvar_ps(_mm512_srli_epi32(idx, 4), table);
}

// ---- P12 ----

// The 16-entry table in two forms: hi_table[j] << 24 in dword j, for the
// decoder of rows that start in a high nibble, and hi_table in every 128-bit
// lane, for the byte lookup of the 32-column decoder.
struct P12Table {
  __m512i dw;
  __m512i bytes;
};
static inline P12Table p12_table(const uint8_t* hi) {
  const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
  return {_mm512_slli_epi32(_mm512_cvtepu8_epi32(t), 24), _mm512_broadcast_i32x4(t)};
}

// The 16 codes from flat index k are read as one 64-bit word (shifted down a
// nibble when k is odd) broadcast to every 64-bit lane; a byte shuffle puts
// code byte s/2 in dword s and a per-dword shift brings nibble s to the low
// four bits, the only bits the table permute reads. The 16 low bytes,
// broadcast to every 128-bit lane, are shuffled into byte 2 of each dword.
template <bool kOdd>
static inline V vp12(const P12Table& table, const uint8_t* lo, const uint8_t* codes, uint64_t c) {
  uint64_t c8;
  __builtin_memcpy(&c8, codes + c / 2, 8);
  if constexpr (kOdd) c8 = (c8 >> 4) | (uint64_t{codes[c / 2 + 8]} << 60);
  const __m512i half_byte = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  const __m512i nibble_shift = _mm512_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4);
  const __m512i idx = _mm512_srlv_epi32(
      _mm512_shuffle_epi8(_mm512_set1_epi64(static_cast<long long>(c8)), half_byte), nibble_shift);
  const __m512i hi = _mm512_permutexvar_epi32(idx, table.dw);
  const __m512i low = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo + c)));
  const __m512i low_ctrl = _mm512_setr_epi32(0 << 16, 1 << 16, 2 << 16, 3 << 16, 4 << 16, 5 << 16, 6 << 16,
                                             7 << 16, 8 << 16, 9 << 16, 10 << 16, 11 << 16, 12 << 16,
                                             13 << 16, 14 << 16, 15 << 16);
  return _mm512_castsi512_ps(_mm512_mask_shuffle_epi8(hi, 0x4444444444444444ull, low, low_ctrl));
}

// 32 P12 weights from even column c of a row that starts in a low nibble:
// columns c..c+15 in a, c+16..c+31 in b. On this processor the cross-lane
// permutes and byte shuffles share the two pipes of the multiply-adds, while
// in-lane unpacks, shifts and logic run beside them, so the decoder makes do
// with one permute and one shuffle for 32 weights. The permute gathers, in
// 128-bit lane L, the low bytes of columns 4L..4L+3 and 16+4L..16+4L+3
// (bytes 0-7) and their two code words (bytes 8-11); the nibbles of those
// codes are looked up in the table, and the low and high bytes interleaved
// into bf16 words and widened in place, which leaves every column in its own
// lane.
constexpr bool kP12Pair = true;
constexpr bool kP12SlotOrder = false;
static inline void vp12_pair(const P12Table& table, const uint8_t* lo, const uint8_t* codes, uint64_t c, V& a,
                             V& b) {
  const __m512i low = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + c)));
  const __m512i code = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + c / 2)));
  const __m512i gather = _mm512_set_epi16(0, 0, 39, 35, 15, 14, 7, 6, 0, 0, 38, 34, 13, 12, 5, 4,  //
                                          0, 0, 37, 33, 11, 10, 3, 2, 0, 0, 36, 32, 9, 8, 1, 0);
  const __m512i m = _mm512_permutex2var_epi16(low, gather, code);
  const __m512i nib = _mm512_set1_epi8(0x0F);
  const __m512i idx = _mm512_unpackhi_epi8(_mm512_and_si512(m, nib), _mm512_and_si512(_mm512_srli_epi16(m, 4), nib));
  const __m512i words = _mm512_unpacklo_epi8(m, _mm512_shuffle_epi8(table.bytes, idx));
  a = _mm512_castsi512_ps(_mm512_unpacklo_epi16(_mm512_setzero_si512(), words));
  b = _mm512_castsi512_ps(_mm512_unpackhi_epi16(_mm512_setzero_si512(), words));
}

// ---- tile shapes ----

constexpr bool kCountLive = true;
constexpr bool kRowsInTurn = false;
constexpr int kRegs = 30;
constexpr uint64_t kTileVecs = 8;
// Four rows for up to four vectors: with one or two vectors the weights
// stream from memory, and four row streams per thread read them 3-14%
// faster than eight (bf16 and P12; MXFP4 the same). With more vectors the
// tile keeps up to 24 lane vectors, three rows, and reuses each decoded
// weight vector for all of them: each x load then feeds three multiply-adds
// where two rows gave it two (4096x4096 from memory, one thread, both
// forms called in turns in one process: P12 15%, 26% and 2-8% faster at
// five, six and eight vectors, MXFP4 2%, 17% and 9%, its ggml layout 8% at
// eight; two threads at eight 1-7%. In vok-bench runs made in turns MXFP4
// took 5-22% less time at six and eight vectors, P12 13-15% at five and
// 2-4% more at eight, within that benchmark's spread).
static constexpr int tile_rows(uint64_t n) { return n <= 4 ? 4 : 3; }
// MXFP4 takes eight rows at two vectors, and in the ggml layout at one
// vector too (4096x4096 from memory, one thread: 5-14% faster at two
// vectors, ggml 13-14% at one; two threads ggml 18% at two). Each row's
// multiply-adds form one chain per vector, one step per 16 columns, so
// four rows of one vector keep only four chains in flight behind a decoder
// of seven operations per 32 weights. The separate layout at one vector
// stays at four rows: its rows take two pointers each (codes and scales),
// and with eight it ran 3% slower to 3% faster.
static constexpr int mx4_tile_rows(uint64_t n, bool ggml) {
  return n == 2 || (n == 1 && ggml) ? 8 : tile_rows(n);
}
// bf16 weights take the same tiles, but two rows for more than four
// vectors: with three, 4096x4096 at eight vectors ran 5% slower.
constexpr uint64_t kBf16TileVecs = kTileVecs;
static constexpr int bf16_tile_rows(uint64_t n) { return n <= 4 ? 4 : 2; }
constexpr uint64_t kBf16Ahead = 1024;  // columns: 2 KiB of each row

constexpr bool kStagedDecode = false;  // the tiles hold a whole vector group

#include "gemv/blocking.inc"

}  // namespace
}  // namespace avx512

VOK_GEMV_LEVEL_KERNELS(avx512)

}  // namespace vok::gemv

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
VOK_TARGET_END
