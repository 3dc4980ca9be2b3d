// Slot kernel with 512-bit vectors: one __m512 holds the sixteen lane
// accumulators of a score; the score reduction adds the lanes one after the
// other in lane order 0 .. 15.
#include <immintrin.h>
#include <math.h>

#include <cstdint>

#include "attn/columns.h"
#include "attn/expf.h"
#include "attn/kernel.h"
#include "frame/target.h"

VOK_TARGET_BEGIN(VOK_TARGET_AVX512)
// GCC 12 warns about the deliberately undefined upper lanes inside its own
// set1/setzero intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vok::attn {
namespace avx512 {
namespace {

using V = __m512;
constexpr uint64_t kLanes = 16;

static VOK_ATTN_INLINE V vzero() { return _mm512_setzero_ps(); }
static VOK_ATTN_INLINE V vset1(float x) { return _mm512_set1_ps(x); }
static VOK_ATTN_INLINE V vload(const float* p) { return _mm512_loadu_ps(p); }
// Word l of the sixteen into the upper half of lane l, zeros below: one
// permute (a zero extension and a shift took 5% longer per call).
static VOK_ATTN_INLINE V vload(const uint16_t* p) {
  const __m512i to_upper = _mm512_set_epi16(15, 0, 14, 0, 13, 0, 12, 0, 11, 0, 10, 0, 9, 0, 8, 0,
                                            7, 0, 6, 0, 5, 0, 4, 0, 3, 0, 2, 0, 1, 0, 0, 0);
  const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_castsi512_ps(
      _mm512_maskz_permutexvar_epi16(0xAAAAAAAAu, to_upper, _mm512_castsi256_si512(w)));
}
static VOK_ATTN_INLINE void vstore(float* p, V v) { _mm512_storeu_ps(p, v); }
static VOK_ATTN_INLINE V vfma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
static VOK_ATTN_INLINE V vmul(V a, V b) { return _mm512_mul_ps(a, b); }
static VOK_ATTN_INLINE float fma1(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}
static VOK_ATTN_INLINE void prefetch(const void* p) {
  _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
}

constexpr uint64_t kTileP = 4;
constexpr uint64_t kFoldP = 4;
constexpr uint64_t kFoldHeads = 4;
constexpr bool kFoldWholeUnit = false;
constexpr bool kValuesWithKeys = false;
// Each cache stream requested 4 KiB ahead (eight f32 rows of d128, one
// unit): with 8 KiB an f32 cache from memory took 5-10% longer with one
// thread and 7-15% with two; bf16 the same within the noise.
constexpr uint64_t kAheadBytes = 4096;

// Chunk i of result c is chunk c of input i (128-bit chunks).
static VOK_ATTN_INLINE void transpose_chunks(V a, V b, V c, V d, V* x) {
  const V t0 = _mm512_shuffle_f32x4(a, b, 0x44), t1 = _mm512_shuffle_f32x4(a, b, 0xEE);
  const V t2 = _mm512_shuffle_f32x4(c, d, 0x44), t3 = _mm512_shuffle_f32x4(c, d, 0xEE);
  x[0] = _mm512_shuffle_f32x4(t0, t2, 0x88);
  x[1] = _mm512_shuffle_f32x4(t0, t2, 0xDD);
  x[2] = _mm512_shuffle_f32x4(t1, t3, 0x88);
  x[3] = _mm512_shuffle_f32x4(t1, t3, 0xDD);
}

// The sixteen lane-ordered sums side by side: after the transposes lane t of
// x[e][c] holds lane 4c + e of acc[t], so adding the x in the order of that
// lane index is every accumulator's sum in lane order.
static VOK_ATTN_INLINE void reduce_tile(const V* acc, float* out) {
  V u[4][4];
  for (int i = 0; i < 4; ++i) {
    const V* a = acc + 4 * i;
    const V t0 = _mm512_unpacklo_ps(a[0], a[1]), t1 = _mm512_unpackhi_ps(a[0], a[1]);
    const V t2 = _mm512_unpacklo_ps(a[2], a[3]), t3 = _mm512_unpackhi_ps(a[2], a[3]);
    u[i][0] = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    u[i][1] = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    u[i][2] = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    u[i][3] = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  }
  V x[4][4];  // x[e][c]: element 4c + e of every accumulator
  for (int e = 0; e < 4; ++e) transpose_chunks(u[0][e], u[1][e], u[2][e], u[3][e], x[e]);
  V r = x[0][0];
  r = _mm512_add_ps(r, x[1][0]);
  r = _mm512_add_ps(r, x[2][0]);
  r = _mm512_add_ps(r, x[3][0]);
  for (int c = 1; c < 4; ++c)
    for (int e = 0; e < 4; ++e) r = _mm512_add_ps(r, x[e][c]);
  _mm512_store_ps(out, r);
}

// expf of eight floats in double lanes (see attn/expf.h); lanes of the
// special range come out as garbage and are replaced by the caller.
static VOK_ATTN_INLINE __m256 exp8(__m256 x) {
  const __m512d xd = _mm512_cvtps_pd(x);
  const __m512d inv = _mm512_set1_pd(kExpInvLn2N), shift = _mm512_set1_pd(kExpShift);
  __m512d kd = _mm512_fmadd_pd(inv, xd, shift);
  const __m512i ki = _mm512_castpd_si512(kd);
  kd = _mm512_sub_pd(kd, shift);
  const __m512d r = _mm512_fmsub_pd(inv, xd, kd);
  const __m512i* tab = reinterpret_cast<const __m512i*>(kExpTable);
  const __m512i lo = _mm512_permutex2var_epi64(_mm512_loadu_si512(tab), ki,
                                               _mm512_loadu_si512(tab + 1));
  const __m512i hi = _mm512_permutex2var_epi64(_mm512_loadu_si512(tab + 2), ki,
                                               _mm512_loadu_si512(tab + 3));
  const __m512i t = _mm512_mask_blend_epi64(_mm512_test_epi64_mask(ki, _mm512_set1_epi64(16)),
                                            lo, hi);
  const __m512d s = _mm512_castsi512_pd(_mm512_add_epi64(t, _mm512_slli_epi64(ki, 47)));
  const __m512d z = _mm512_fmadd_pd(_mm512_set1_pd(kExpC0), r, _mm512_set1_pd(kExpC1));
  const __m512d r2 = _mm512_mul_pd(r, r);
  __m512d y = _mm512_fmadd_pd(_mm512_set1_pd(kExpC2), r, _mm512_set1_pd(1.0));
  y = _mm512_fmadd_pd(z, r2, y);
  return _mm512_cvtpd_ps(_mm512_mul_pd(y, s));
}

// expf of the sixteen lanes of x, in registers: the lanes of the special
// range go through memory only when there are any.
static VOK_ATTN_INLINE __m512 exp16_reg(__m512 x) {
  const __m256 lo = exp8(_mm512_castps512_ps256(x));
  const __m256 hi = exp8(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)));
  __m512 e = _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(lo)), _mm256_castps_pd(hi), 1));
  const __m512i top = _mm512_and_si512(_mm512_srli_epi32(_mm512_castps_si512(x), 20),
                                       _mm512_set1_epi32(0x7ff));
  const __mmask16 special = _mm512_cmpge_epu32_mask(top, _mm512_set1_epi32(kExpSpecialTop));
  if (__builtin_expect(special != 0, 0)) {
    alignas(64) float in[16], out[16];
    _mm512_store_ps(in, x);
    _mm512_store_ps(out, e);
    expf_special_lanes(in, out, special);
    e = _mm512_load_ps(out);
  }
  return e;
}

// out[0..16) = expf(in[0..16)).
static VOK_ATTN_INLINE void exp16(const float* in, float* out) {
  _mm512_storeu_ps(out, exp16_reg(_mm512_loadu_ps(in)));
}

// The expf results of a full unit of four or eight heads (the usual
// groups): the arguments gathered into lane vectors and the results written
// back as rows of the narrow columns, in registers. Through a packed copy in
// memory, the loads of the copy and then those of the sums each spanned
// several smaller stores and waited until those had left the core (one key
// and value head in the second-level cache, d128: 2-8% less time, groups of
// four and eight, f32 and bf16).
template <class U>
static VOK_ATTN_INLINE bool narrow_exp(U& u) {
  if (u.np != 8 || (u.nh != 4 && u.nh != 8)) return false;
  if (u.nh == 8) {
    for (int i = 0; i < 8; i += 2) {
      const __m512d x = _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(_mm256_loadu_ps(u.arg[i]))),
                                           _mm256_castps_pd(_mm256_loadu_ps(u.arg[i + 1])), 1);
      const __m512 e = exp16_reg(_mm512_castpd_ps(x));
      _mm256_storeu_ps(u.e[i], _mm512_castps512_ps256(e));
      _mm256_storeu_ps(u.e[i + 1], _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(e), 1)));
    }
  } else {
    for (int i = 0; i < 8; i += 4) {
      __m512 x = _mm512_castps128_ps512(_mm_loadu_ps(u.arg[i]));
      x = _mm512_insertf32x4(x, _mm_loadu_ps(u.arg[i + 1]), 1);
      x = _mm512_insertf32x4(x, _mm_loadu_ps(u.arg[i + 2]), 2);
      x = _mm512_insertf32x4(x, _mm_loadu_ps(u.arg[i + 3]), 3);
      const __m512 e = exp16_reg(x);
      _mm256_storeu_ps(u.e[i], _mm256_zextps128_ps256(_mm512_castps512_ps128(e)));
      _mm256_storeu_ps(u.e[i + 1], _mm256_zextps128_ps256(_mm512_extractf32x4_ps(e, 1)));
      _mm256_storeu_ps(u.e[i + 2], _mm256_zextps128_ps256(_mm512_extractf32x4_ps(e, 2)));
      _mm256_storeu_ps(u.e[i + 3], _mm256_zextps128_ps256(_mm512_extractf32x4_ps(e, 3)));
    }
  }
  return true;
}
#define VOK_ATTN_NARROW_EXP 1

// The softmax steps over the columns of a unit as lane vectors, and over
// eight columns for units of up to eight heads (the usual groups of four and
// eight): left to the compiler, those loops ran over all sixteen columns and
// loaded whole rows that the score tiles had stored four floats at a time.
static VOK_ATTN_INLINE V vadd(V a, V b) { return _mm512_add_ps(a, b); }
static VOK_ATTN_INLINE V vsub(V a, V b) { return _mm512_sub_ps(a, b); }
static VOK_ATTN_INLINE V vgreater(V a, V b) {
  return _mm512_castsi512_ps(
      _mm512_maskz_mov_epi32(_mm512_cmp_ps_mask(a, b, _CMP_GT_OQ), _mm512_set1_epi32(-1)));
}
static VOK_ATTN_INLINE V vmax_first(V a, V b) { return _mm512_max_ps(a, b); }
static VOK_ATTN_INLINE __mmask16 lanes_of(V m) {
  return _mm512_test_epi32_mask(_mm512_castps_si512(m), _mm512_castps_si512(m));
}
static VOK_ATTN_INLINE V vselect(V m, V a, V b) { return _mm512_mask_blend_ps(lanes_of(m), b, a); }
static VOK_ATTN_INLINE int32_t vany(V m) { return lanes_of(m) != 0; }
static VOK_ATTN_INLINE void vstore_mask(int32_t* p, V m) { _mm512_storeu_ps(p, m); }
static VOK_ATTN_INLINE V vload_mask(const int32_t* p) { return _mm512_loadu_ps(p); }
// Units of up to eight heads read their raw scores as two rows of four, as
// score tiles of four heads stored them (one 32-byte load of two such stores
// waits for both to leave the core: a group of eight, d64, 4% of a call).
#define VOK_ATTN_NARROW_LOAD_SCORES(p) _mm256_loadu2_m128((p) + 4, (p))
VOK_ATTN_NARROW_COLUMNS_STRUCT(__m256, 8, 256);
#undef VOK_ATTN_NARROW_LOAD_SCORES
#define VOK_ATTN_COLUMN_OPS 1
#define VOK_ATTN_NARROW_COLUMNS 1

#include "attn/slot.inc"

#undef VOK_ATTN_NARROW_COLUMNS
#undef VOK_ATTN_COLUMN_OPS
#undef VOK_ATTN_NARROW_EXP

}  // namespace
}  // namespace avx512

VOK_ATTN_VECTOR_LEVEL_ENTRIES(avx512)

}  // namespace vok::attn

#pragma GCC diagnostic pop
VOK_TARGET_END
