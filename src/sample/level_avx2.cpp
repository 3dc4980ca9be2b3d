// AVX2 scans of sampling: the scans' body over eight lanes in 256-bit vectors.
#include <immintrin.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "frame/target.h"
#include "sample/row.h"

VOK_TARGET_BEGIN(VOK_TARGET_AVX2)

namespace vok::sample {
namespace avx2 {
namespace {

#include "sample/scans.inc"

// Lane orders that move the lanes of an 8-bit mask to the front, in order,
// four bits per lane.
struct PackTable {
  uint32_t order[256];
  constexpr PackTable() : order() {
    for (uint32_t m = 0; m < 256; ++m) {
      uint32_t v = 0, k = 0;
      for (uint32_t lane = 0; lane < 8; ++lane)
        if (m & (1u << lane)) v |= lane << (4 * k++);
      order[m] = v;
    }
  }
};
constexpr PackTable PACK;

// Eight lanes; masks are all-ones lanes.
struct V8 {
  static constexpr unsigned N = 8;
  static constexpr uint64_t BLOCK = 256;
  static constexpr unsigned HALVES = 2;
  static constexpr unsigned FULL = 0xFF;
  using F = __m256;
  using I = __m256i;
  using M = __m256i;
  using Q = __m256i;

  static F fload(const float* p) { return _mm256_loadu_ps(p); }
  static F fsplat(float v) { return _mm256_set1_ps(v); }
  static F fmul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F fadd(F a, F b) { return _mm256_add_ps(a, b); }
  static F fsub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F fmax(F v, F acc) { return _mm256_max_ps(v, acc); }
  static float fhmax(F v) {
    __m128 a = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    a = _mm_max_ps(a, _mm_movehl_ps(a, a));
    a = _mm_max_ss(a, _mm_shuffle_ps(a, a, 1));
    return _mm_cvtss_f32(a);
  }
  static F ftrunc(F v) { return _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
  static F fselect(M m, F a) { return _mm256_and_ps(_mm256_castsi256_ps(m), a); }
  static M fge(F a, F b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_GE_OQ)); }
  static M fle(F a, F b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_LE_OQ)); }
  static M flt(F a, F b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_LT_OQ)); }
  static M fgt(F a, F b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_GT_OQ)); }
  static I icast(F v) { return _mm256_castps_si256(v); }
  static F fcast(I v) { return _mm256_castsi256_ps(v); }
  static I cvtt(F v) { return _mm256_cvttps_epi32(v); }
  static I iload(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void istore(uint32_t* p, I v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
  static I isplat(uint32_t v) { return _mm256_set1_epi32(static_cast<int32_t>(v)); }
  static I iota(uint64_t start) {
    return _mm256_add_epi32(isplat(static_cast<uint32_t>(start)),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static I iadd(I a, I b) { return _mm256_add_epi32(a, b); }
  static I ior(I a, I b) { return _mm256_or_si256(a, b); }
  static I ixor(I a, I b) { return _mm256_xor_si256(a, b); }
  template <int S>
  static I isrl(I v) {
    return _mm256_srli_epi32(v, S);
  }
  template <int S>
  static I isll(I v) {
    return _mm256_slli_epi32(v, S);
  }
  template <int S>
  static I isra(I v) {
    return _mm256_srai_epi32(v, S);
  }
  // a >= b (unsigned) exactly when max(a, b) == a.
  static M ige(I a, I b) { return _mm256_cmpeq_epi32(_mm256_max_epu32(a, b), a); }
  static M ieq(I a, I b) { return _mm256_cmpeq_epi32(a, b); }
  static I izero_unless(M m, I v) { return _mm256_and_si256(m, v); }
  static M mor(M a, M b) { return _mm256_or_si256(a, b); }
  static unsigned bits(M m) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m)));
  }
  static unsigned group_bits(I v) { return !_mm256_testz_si256(v, v); }
  static uint64_t pack(uint32_t* out, I v, unsigned keep) {
    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    const __m256i order =
        _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int32_t>(PACK.order[keep])), shifts);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(v, order));
    return static_cast<uint64_t>(__builtin_popcount(keep));
  }
  static F fgather(const float* base, I idx) { return _mm256_i32gather_ps(base, idx, 4); }
  static Q widen(I v, unsigned half) {
    return _mm256_cvtepu32_epi64(half == 0 ? _mm256_castsi256_si128(v)
                                           : _mm256_extracti128_si256(v, 1));
  }
  static Q qsplat(uint64_t v) { return _mm256_set1_epi64x(static_cast<int64_t>(v)); }
  static Q qxor(Q a, Q b) { return _mm256_xor_si256(a, b); }
  template <int S>
  static Q qsrl(Q v) {
    return _mm256_srli_epi64(v, S);
  }
  // Low 64 bits of a * c in each lane.
  static Q qmul(Q a, uint64_t c) {
    const __m256i cl = qsplat(c & 0xFFFFFFFFu);
    const __m256i ch = qsplat(c >> 32);
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), cl),
                                           _mm256_mul_epu32(a, ch));
    return _mm256_add_epi64(_mm256_mul_epu32(a, cl), _mm256_slli_epi64(cross, 32));
  }
  static Q qadd(Q a, Q b) { return _mm256_add_epi64(a, b); }
  static uint64_t qsum(Q v) {
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  }
  static F lookup(const float* table, const Q* q) {
    return _mm256_set_m128(_mm256_i64gather_ps(table, q[1], 4), _mm256_i64gather_ps(table, q[0], 4));
  }
};

using Wide = V8;

}  // namespace
}  // namespace avx2

const Scans SCANS_AVX2 = avx2::Set<avx2::Wide>::scans("avx2");

}  // namespace vok::sample

VOK_TARGET_END
