// Slot kernel with 256-bit vectors: sixteen lanes as two __m256 (elements
// 0-7 and 8-15 of each 16-element block); the score reduction adds the two
// halves lane by lane and the eight sums by a fixed pairwise tree.
#include <immintrin.h>
#include <math.h>

#include <cstdint>

#include "attn/columns.h"
#include "attn/expf.h"
#include "attn/kernel.h"
#include "frame/target.h"

VOK_TARGET_BEGIN(VOK_TARGET_AVX2)
// GCC 12 warns about the deliberately undefined upper lanes inside its own
// set1/setzero intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vok::attn {
namespace avx2 {
namespace {

struct V {
  __m256 lo, hi;
};
constexpr uint64_t kLanes = 16;

static VOK_ATTN_INLINE __m256 widen8(const uint16_t* p) {
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(w), 16));
}
static VOK_ATTN_INLINE V vzero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
static VOK_ATTN_INLINE V vset1(float x) { return {_mm256_set1_ps(x), _mm256_set1_ps(x)}; }
static VOK_ATTN_INLINE V vload(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
static VOK_ATTN_INLINE V vload(const uint16_t* p) { return {widen8(p), widen8(p + 8)}; }
static VOK_ATTN_INLINE void vstore(float* p, V v) {
  _mm256_storeu_ps(p, v.lo);
  _mm256_storeu_ps(p + 8, v.hi);
}
static VOK_ATTN_INLINE V vfma(V a, V b, V c) {
  return {_mm256_fmadd_ps(a.lo, b.lo, c.lo), _mm256_fmadd_ps(a.hi, b.hi, c.hi)};
}
static VOK_ATTN_INLINE V vmul(V a, V b) { return {_mm256_mul_ps(a.lo, b.lo), _mm256_mul_ps(a.hi, b.hi)}; }
static VOK_ATTN_INLINE float fma1(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}
static VOK_ATTN_INLINE void prefetch(const void* p) {
  _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
}

// Sixteen 256-bit registers: one position per score tile (eight for four
// heads' accumulators); four heads' accumulator pieces per value step, in
// registers over the whole unit.
constexpr uint64_t kTileP = 1;
constexpr uint64_t kFoldP = 2;
constexpr uint64_t kFoldHeads = 4;
constexpr bool kFoldWholeUnit = true;
// The value rows requested with the keys: requests far ahead held this
// core's miss buffers the whole memory latency, and key and value rows from
// memory then took about as long as computing plus reading apart.
constexpr bool kValuesWithKeys = true;
constexpr uint64_t kAheadBytes = 0;  // nothing is requested ahead

// Tree sums of four heads' accumulators at once: lane j of the result is
// ((S[0] + S[1]) + (S[2] + S[3])) + ((S[4] + S[5]) + (S[6] + S[7])) with
// S = lo + hi of accumulator j. A 4x4 transpose inside each 128-bit lane puts
// element l of all four side by side.
static VOK_ATTN_INLINE void reduce_tile(const V* acc, float* out) {
  const __m256 s0 = _mm256_add_ps(acc[0].lo, acc[0].hi), s1 = _mm256_add_ps(acc[1].lo, acc[1].hi);
  const __m256 s2 = _mm256_add_ps(acc[2].lo, acc[2].hi), s3 = _mm256_add_ps(acc[3].lo, acc[3].hi);
  const __m256 t0 = _mm256_unpacklo_ps(s0, s1), t1 = _mm256_unpackhi_ps(s0, s1);
  const __m256 t2 = _mm256_unpacklo_ps(s2, s3), t3 = _mm256_unpackhi_ps(s2, s3);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 p01 = _mm256_add_ps(u0, u1);  // low half: S0+S1, high half: S4+S5
  const __m256 p23 = _mm256_add_ps(u2, u3);  // low half: S2+S3, high half: S6+S7
  const __m256 q = _mm256_add_ps(p01, p23);
  _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(q), _mm256_extractf128_ps(q, 1)));
}

// expf of four floats in double lanes (see attn/expf.h); lanes of the
// special range come out as garbage and are replaced by the caller.
static VOK_ATTN_INLINE __m128 exp4(__m128 x) {
  const __m256d xd = _mm256_cvtps_pd(x);
  const __m256d inv = _mm256_set1_pd(kExpInvLn2N), shift = _mm256_set1_pd(kExpShift);
  __m256d kd = _mm256_fmadd_pd(inv, xd, shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, shift);
  const __m256d r = _mm256_fmsub_pd(inv, xd, kd);
  const __m256i idx = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
  const __m256i t = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kExpTable), idx, 8);
  const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(t, _mm256_slli_epi64(ki, 47)));
  const __m256d z = _mm256_fmadd_pd(_mm256_set1_pd(kExpC0), r, _mm256_set1_pd(kExpC1));
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_fmadd_pd(_mm256_set1_pd(kExpC2), r, _mm256_set1_pd(1.0));
  y = _mm256_fmadd_pd(z, r2, y);
  return _mm256_cvtpd_ps(_mm256_mul_pd(y, s));
}

// out[0..16) = expf(in[0..16)).
static VOK_ATTN_INLINE void exp16(const float* in, float* out) {
  int special = 0;
  for (int h = 0; h < 16; h += 4) {
    const __m128 x = _mm_loadu_ps(in + h);
    _mm_storeu_ps(out + h, exp4(x));
    const __m128i top = _mm_and_si128(_mm_srli_epi32(_mm_castps_si128(x), 20),
                                      _mm_set1_epi32(0x7ff));
    // top < 0x800, so a signed comparison is exact.
    const __m128i sp = _mm_cmpgt_epi32(top, _mm_set1_epi32(kExpSpecialTop - 1));
    special |= _mm_movemask_ps(_mm_castsi128_ps(sp)) << h;
  }
  expf_special_lanes(in, out, special);
}

// The softmax steps over the sixteen columns of a unit as lane vectors: left
// to the compiler, those loops stay scalar at this level.
static VOK_ATTN_INLINE V vadd(V a, V b) { return {_mm256_add_ps(a.lo, b.lo), _mm256_add_ps(a.hi, b.hi)}; }
static VOK_ATTN_INLINE V vsub(V a, V b) { return {_mm256_sub_ps(a.lo, b.lo), _mm256_sub_ps(a.hi, b.hi)}; }
static VOK_ATTN_INLINE V vgreater(V a, V b) {
  return {_mm256_cmp_ps(a.lo, b.lo, _CMP_GT_OQ), _mm256_cmp_ps(a.hi, b.hi, _CMP_GT_OQ)};
}
static VOK_ATTN_INLINE V vmax_first(V a, V b) {
  return {_mm256_max_ps(a.lo, b.lo), _mm256_max_ps(a.hi, b.hi)};
}
static VOK_ATTN_INLINE V vselect(V m, V a, V b) {
  return {_mm256_blendv_ps(b.lo, a.lo, m.lo), _mm256_blendv_ps(b.hi, a.hi, m.hi)};
}
static VOK_ATTN_INLINE int32_t vany(V m) {
  return _mm256_movemask_ps(_mm256_or_ps(m.lo, m.hi)) != 0;
}
static VOK_ATTN_INLINE void vstore_mask(int32_t* p, V m) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_castps_si256(m.lo));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 8), _mm256_castps_si256(m.hi));
}
static VOK_ATTN_INLINE V vload_mask(const int32_t* p) {
  return {_mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))),
          _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8)))};
}
// The same on four columns, for units of up to four heads.
#define VOK_ATTN_NARROW_LOAD_SCORES(p) _mm_loadu_ps(p)
VOK_ATTN_NARROW_COLUMNS_STRUCT(__m128, 4, );
#undef VOK_ATTN_NARROW_LOAD_SCORES
#define VOK_ATTN_COLUMN_OPS 1
#define VOK_ATTN_NARROW_COLUMNS 1

#include "attn/slot.inc"

#undef VOK_ATTN_NARROW_COLUMNS
#undef VOK_ATTN_COLUMN_OPS

}  // namespace
}  // namespace avx2

VOK_ATTN_VECTOR_LEVEL_ENTRIES(avx2)

}  // namespace vok::attn

#pragma GCC diagnostic pop
VOK_TARGET_END
