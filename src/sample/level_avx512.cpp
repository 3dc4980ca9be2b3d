// AVX-512 scans of sampling: the scans' body over sixteen lanes in 512-bit
// vectors, with mask registers as lane masks (and over the AVX2 lanes where
// sixteen do not pay).
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "frame/target.h"
#include "sample/row.h"

// The ordinary headers are included above this line and stay outside the target region. The two
// .inc bodies come in below it, inside an unnamed namespace, so this level gets its own copy of
// them.
VOK_TARGET_BEGIN(VOK_TARGET_AVX512)
// GCC 12 reports its own intrinsic headers' undefined pass-through operands.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace vok::sample {
namespace avx512 {
namespace {

#include "sample/scans.inc"

#include "sample/lane8.inc"

// Lane type handed to Set as its template argument. Floats, keys and indices use sixteen 32-bit
// lanes; 64-bit work needs two Q vectors of eight lanes, lanes 0 to 7 first, which is why kHalves
// is 2.
struct V16 {
  static constexpr unsigned N = 16;
  static constexpr uint64_t kBlock = 512;
  static constexpr unsigned kHalves = 2;
  static constexpr unsigned kFull = 0xFFFF;
  using F = __m512;
  using I = __m512i;
  using M = __mmask16;
  using Q = __m512i;

  static F fload(const float* p) { return _mm512_loadu_ps(p); }
  static F fsplat(float v) { return _mm512_set1_ps(v); }
  static F fmul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F fadd(F a, F b) { return _mm512_add_ps(a, b); }
  static F fsub(F a, F b) { return _mm512_sub_ps(a, b); }
  // The operand order matters: the instruction returns its second operand when either one is NaN,
  // so a NaN in v leaves acc as it was. Swapped, a NaN in the row would replace the running
  // maximum.
  static F fmax(F v, F acc) { return _mm512_max_ps(v, acc); }
  // Folds the upper half onto the lower until one lane is left: 16, 8, 4, 2, 1.
  static float fhmax(F v) {
    // The detour through doubles is there because the 256-bit extract of float lanes needs
    // AVX-512DQ, while this one needs only the foundation set.
    const __m256 h = _mm256_max_ps(_mm512_castps512_ps256(v),
                                   _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
    __m128 a = _mm_max_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    a = _mm_max_ps(a, _mm_movehl_ps(a, a));
    a = _mm_max_ss(a, _mm_shuffle_ps(a, a, 1));
    return _mm_cvtss_f32(a);
  }
  static F ftrunc(F v) { return _mm512_roundscale_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
  static F fselect(M m, F a) { return _mm512_maskz_mov_ps(m, a); }
  // These four comparisons are ordered, so a lane with NaN on either side gives a 0 bit. A scan
  // that must keep NaN values has to test for the values to drop and invert the mask.
  static M fge(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
  static M fle(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
  static M flt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  static M fgt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  static I icast(F v) { return _mm512_castps_si512(v); }
  static F fcast(I v) { return _mm512_castsi512_ps(v); }
  static I cvtt(F v) { return _mm512_cvttps_epi32(v); }
  static I iload(const uint32_t* p) { return _mm512_loadu_si512(p); }
  // Aligned store: p must lie on a 64-byte boundary or the instruction faults. iload has no such
  // requirement.
  static void istore(uint32_t* p, I v) { _mm512_store_si512(p, v); }
  static I isplat(uint32_t v) { return _mm512_set1_epi32(static_cast<int32_t>(v)); }
  static I iota(uint64_t start) {
    return _mm512_add_epi32(isplat(static_cast<uint32_t>(start)),
                            _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  }
  static I iadd(I a, I b) { return _mm512_add_epi32(a, b); }
  static I ior(I a, I b) { return _mm512_or_si512(a, b); }
  static I ixor(I a, I b) { return _mm512_xor_si512(a, b); }
  template <int S>
  static I isrl(I v) {
    return _mm512_srli_epi32(v, S);
  }
  template <int S>
  static I isll(I v) {
    return _mm512_slli_epi32(v, S);
  }
  template <int S>
  static I isra(I v) {
    return _mm512_srai_epi32(v, S);
  }
  // Unsigned, because order keys use all 32 bits: +0 has key 0x80000000 and must rank above -0
  // with key 0x7FFFFFFF, which a signed comparison would reverse.
  static M ige(I a, I b) { return _mm512_cmpge_epu32_mask(a, b); }
  static M ieq(I a, I b) { return _mm512_cmpeq_epi32_mask(a, b); }
  static I izero_unless(M m, I v) { return _mm512_maskz_mov_epi32(m, v); }
  static M mor(M a, M b) { return static_cast<M>(a | b); }
  static unsigned bits(M m) { return m; }
  // Bit 0 tells whether any of lanes 0 to 7 is nonzero, bit 1 the same for lanes 8 to 15. With
  // only lane 9 set, nz is 0x200 and the result is 2.
  static unsigned group_bits(I v) {
    const unsigned nz = _mm512_test_epi32_mask(v, v);
    return static_cast<unsigned>((nz & 0xFFu) != 0) | (static_cast<unsigned>((nz >> 8) != 0) << 1);
  }
  // Moves the kept lanes to the front in order and returns their number. All sixteen values are
  // stored whatever the count, so out needs room for 16: keep = 0b1010 writes lanes 1 and 3, then
  // fourteen zeros, and returns 2.
  static uint64_t pack(uint32_t* out, I v, unsigned keep) {
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi32(static_cast<M>(keep), v));
    return static_cast<uint64_t>(__builtin_popcount(keep));
  }
  static F fgather(const float* base, I idx) { return _mm512_i32gather_ps(idx, base, 4); }
  static Q widen(I v, unsigned half) {
    return _mm512_cvtepu32_epi64(half == 0 ? _mm512_castsi512_si256(v)
                                           : _mm512_extracti64x4_epi64(v, 1));
  }
  static Q qsplat(uint64_t v) { return _mm512_set1_epi64(static_cast<int64_t>(v)); }
  static Q qxor(Q a, Q b) { return _mm512_xor_si512(a, b); }
  template <int S>
  static Q qsrl(Q v) {
    return _mm512_srli_epi64(v, S);
  }
  // Low 64 bits of a * c in each lane.
  static Q qmul(Q a, uint64_t c) {
    const __m512i cl = qsplat(c & 0xFFFFFFFFu);
    const __m512i ch = qsplat(c >> 32);
    const __m512i cross = _mm512_add_epi64(_mm512_mul_epu32(_mm512_srli_epi64(a, 32), cl),
                                           _mm512_mul_epu32(a, ch));
    return _mm512_add_epi64(_mm512_mul_epu32(a, cl), _mm512_slli_epi64(cross, 32));
  }
  static Q qadd(Q a, Q b) { return _mm512_add_epi64(a, b); }
  static uint64_t qsum(Q v) { return static_cast<uint64_t>(_mm512_reduce_add_epi64(v)); }
  // q must point to two vectors in the order widen yields them, so that result lane j belongs to
  // input lane j. Each gather takes eight 64-bit indices and returns eight floats.
  static F lookup(const float* table, const Q* q) {
    const __m256 lo = _mm512_i64gather_ps(q[0], table, 4);
    const __m256 hi = _mm512_i64gather_ps(q[1], table, 4);
    return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(lo)),
                                               _mm256_castps_pd(hi), 1));
  }
};

}  // namespace
}  // namespace avx512

// Sixteen lanes for every scan but the greedy choice. argmax does nothing
// but stream the row: with 512-bit loads it ran about 1.3 times faster on a
// row in the core's own cache, but about 1.6 times slower when two threads
// streamed rows from the last-level cache, so it keeps 256-bit loads.
const Scans SCANS_AVX512 = {"avx512",
                            &avx512::Set<avx512::V8>::argmax,
                            &avx512::Set<avx512::V16>::max_hist,
                            &avx512::Set<avx512::V16>::weight_hist,
                            &avx512::Set<avx512::V16>::gather,
                            &avx512::Set<avx512::V16>::contenders,
                            &avx512::Set<avx512::V16>::bin_weights,
                            &avx512::Set<avx512::V16>::shortlist};

}  // namespace vok::sample

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
VOK_TARGET_END
