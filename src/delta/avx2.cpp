// AVX2 forms of the convolution and the head update: the same f32 operations
// in the same order as the portable forms, eight lanes at a time, multiplies
// and adds issued separately (never fused), so the bits agree with them.
// Run by the AVX2 and the AVX-512 levels alike.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "delta/kernels.h"
#include "frame/target.h"

VOK_TARGET_BEGIN(VOK_TARGET_AVX2)

namespace vok::delta {
namespace avx2 {
namespace {

namespace kb = bits;

inline __m256 splat(uint32_t bits) { return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(bits))); }
inline float f32(uint32_t u) { return __builtin_bit_cast(float, u); }

// Lane-wise exp_approx: clamp, round t*log2(e) to k with the 1.5*2^23 trick,
// reduce by ln 2 in two parts, degree-7 polynomial, scale by 2^(k-h) * 2^h.
inline __m256 exp_approx8(__m256 t) {
  t = _mm256_max_ps(t, splat(kb::kExpLo));
  t = _mm256_min_ps(t, splat(kb::kExpHi));
  const __m256 magic = splat(kb::kRoundMagic);
  const __m256 n = _mm256_add_ps(_mm256_mul_ps(t, splat(kb::kLog2e)), magic);
  const __m256 kf = _mm256_sub_ps(n, magic);
  const __m256i k = _mm256_sub_epi32(_mm256_castps_si256(n), _mm256_set1_epi32(static_cast<int>(kb::kRoundMagic)));
  __m256 r = _mm256_add_ps(t, _mm256_mul_ps(kf, splat(kb::kLn2HiNeg)));
  r = _mm256_add_ps(r, _mm256_mul_ps(kf, splat(kb::kLn2LoNeg)));
  const __m256 one = splat(kb::kOne);
  __m256 p = _mm256_add_ps(splat(kb::kC6), _mm256_mul_ps(r, splat(kb::kC7)));
  p = _mm256_add_ps(splat(kb::kC5), _mm256_mul_ps(r, p));
  p = _mm256_add_ps(splat(kb::kC4), _mm256_mul_ps(r, p));
  p = _mm256_add_ps(splat(kb::kC3), _mm256_mul_ps(r, p));
  p = _mm256_add_ps(splat(kb::kHalf), _mm256_mul_ps(r, p));
  p = _mm256_add_ps(one, _mm256_mul_ps(r, p));
  p = _mm256_add_ps(one, _mm256_mul_ps(r, p));
  const __m256i h = _mm256_srai_epi32(k, 1);
  const __m256i bias = _mm256_set1_epi32(static_cast<int>(kb::kOne));
  const __m256 ph = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_slli_epi32(h, 23), bias));
  const __m256 pkh = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_slli_epi32(_mm256_sub_epi32(k, h), 23), bias));
  return _mm256_mul_ps(pkh, _mm256_mul_ps(ph, p));
}

// Lane-wise silu: x / (exp_approx(-x) + 1), and exactly 0 below -88 (NaN
// compares false and keeps the quotient, which is NaN).
inline __m256 silu8(__m256 x) {
  const __m256 neg = _mm256_xor_ps(x, splat(0x80000000u));
  const __m256 q = _mm256_div_ps(x, _mm256_add_ps(exp_approx8(neg), splat(kb::kOne)));
  const __m256 below = _mm256_cmp_ps(x, splat(kb::kSiluFloor), _CMP_LT_OQ);
  return _mm256_andnot_ps(below, q);
}

// Mask of the first n lanes (n in 0..8).
inline __m256i first_lanes(uint64_t n) {
  const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), idx);
}

// silu of n < 8 values through one padded vector (lanes are independent).
inline void silu_tail(const float* x, float* y, uint64_t n) {
  const __m256i m = first_lanes(n);
  _mm256_maskstore_ps(y, m, silu8(_mm256_maskload_ps(x, m)));
}

// Eight running sums of squares, element i in lane i mod 8; masked-off lanes
// of the tail load as +0 and add +0, which leaves every sum unchanged.
inline float sum_sq8(const float* x, uint64_t n) {
  __m256 s = _mm256_setzero_ps();
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    s = _mm256_add_ps(s, _mm256_mul_ps(v, v));
  }
  if (i < n) {
    const __m256 v = _mm256_maskload_ps(x + i, first_lanes(n - i));
    s = _mm256_add_ps(s, _mm256_mul_ps(v, v));
  }
  alignas(32) float l[8];
  _mm256_store_ps(l, s);
  return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

// Shifts every window of channels [first, end) one place toward its start as
// one move of the whole range: the element that slides from channel c+1 into
// the last slot of channel c is overwritten by the new input right after.
// Blocks of 32 go upward, each loaded before it is stored, so the overlap of
// source and destination is safe.
inline void shift_windows(float* w, uint64_t len) {
  uint64_t i = 0;
  for (; i + 33 <= len; i += 32) {
    const __m256 a = _mm256_loadu_ps(w + i + 1);
    const __m256 b = _mm256_loadu_ps(w + i + 9);
    const __m256 c = _mm256_loadu_ps(w + i + 17);
    const __m256 d = _mm256_loadu_ps(w + i + 25);
    _mm256_storeu_ps(w + i, a);
    _mm256_storeu_ps(w + i + 8, b);
    _mm256_storeu_ps(w + i + 16, c);
    _mm256_storeu_ps(w + i + 24, d);
  }
  for (; i + 1 < len; ++i) w[i] = w[i + 1];
}

// Kernel width 4: eight channels are 32 consecutive taps. The windows are
// moved on in registers (each 128-bit lane holds one channel's four taps:
// rotated one place, the new input in the last slot) and stored once, instead
// of shifted in memory and then patched by one scalar store per channel,
// which left every vector load of the convolution waiting on two stores it
// could not take its data from. The products are formed in place and
// transposed to one vector per tap with the channels in lane order
// 0,2,4,6,1,3,5,7, summed tap by tap onto the bias, and put back in channel
// order after silu.
inline void conv8_k4(const float* w, float* win, const float* bias, float* y) {
  const __m256 x = _mm256_loadu_ps(y);
  __m256 a[4];
  for (int m = 0; m < 4; ++m) {
    const __m256 rot = _mm256_permute_ps(_mm256_loadu_ps(win + 8 * m), 0x39);
    const __m256 in = _mm256_permutevar8x32_ps(
        x, _mm256_setr_epi32(2 * m, 2 * m, 2 * m, 2 * m, 2 * m + 1, 2 * m + 1, 2 * m + 1, 2 * m + 1));
    const __m256 moved = _mm256_blend_ps(rot, in, 0x88);
    _mm256_storeu_ps(win + 8 * m, moved);
    a[m] = _mm256_mul_ps(_mm256_loadu_ps(w + 8 * m), moved);
  }
  const __m256 t0 = _mm256_unpacklo_ps(a[0], a[1]);
  const __m256 t1 = _mm256_unpacklo_ps(a[2], a[3]);
  const __m256 t2 = _mm256_unpackhi_ps(a[0], a[1]);
  const __m256 t3 = _mm256_unpackhi_ps(a[2], a[3]);
  const __m256 p0 = _mm256_shuffle_ps(t0, t1, 0x44);
  const __m256 p1 = _mm256_shuffle_ps(t0, t1, 0xEE);
  const __m256 p2 = _mm256_shuffle_ps(t2, t3, 0x44);
  const __m256 p3 = _mm256_shuffle_ps(t2, t3, 0xEE);
  __m256 acc = _mm256_setzero_ps();
  if (bias)
    acc = _mm256_permutevar8x32_ps(_mm256_loadu_ps(bias), _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
  acc = _mm256_add_ps(acc, p0);
  acc = _mm256_add_ps(acc, p1);
  acc = _mm256_add_ps(acc, p2);
  acc = _mm256_add_ps(acc, p3);
  const __m256 s = silu8(acc);
  _mm256_storeu_ps(y, _mm256_permutevar8x32_ps(s, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

// Requests the lines of [next, end) a few per step, spread over the work
// of a pass so that the requests in flight stay within what the core tracks.
struct Ahead {
  uintptr_t next = 0, end = 0;
  uint64_t per_step = 0;
  inline void step() {
    for (uint64_t i = 0; i < per_step && next < end; ++i, next += 64)
      _mm_prefetch(reinterpret_cast<const char*>(next), _MM_HINT_T0);
  }
  inline void rest() {
    for (; next < end; next += 64) _mm_prefetch(reinterpret_cast<const char*>(next), _MM_HINT_T0);
  }
};

// One strip of W vectors (8W columns) of the decayed read over `rows` rows:
// kv += (S * g) * k_hat[d], the W sums held in registers across the rows
// (W independent add chains hide the add latency), taken from and put back
// into kv so that bands of rows continue the same sums.
template <int W>
inline void read_strip(const float* s, const float* kh, uint64_t rows, uint64_t VD, __m256 vg,
                       float* kv, Ahead& ahead) {
  __m256 acc[W];
#pragma GCC unroll 8
  for (int u = 0; u < W; ++u) acc[u] = _mm256_load_ps(kv + 8 * u);
  for (uint64_t i = 0; i < rows; ++i, s += VD) {
    ahead.step();
    const __m256 vk = _mm256_broadcast_ss(kh + i);
#pragma GCC unroll 8
    for (int u = 0; u < W; ++u) {
      const __m256 gs = _mm256_mul_ps(_mm256_loadu_ps(s + 8 * u), vg);
      acc[u] = _mm256_add_ps(acc[u], _mm256_mul_ps(gs, vk));
    }
  }
#pragma GCC unroll 8
  for (int u = 0; u < W; ++u) _mm256_store_ps(kv + 8 * u, acc[u]);
}

// One strip of the update over `rows` rows: ns = delta * k_hat[d] + S * g,
// stored, and o += ns * q_hat[d] with the W sums in registers, taken from
// and put back into o.
template <int W>
inline void update_strip(float* s, const float* kh, const float* qh, uint64_t rows, uint64_t VD,
                         __m256 vg, const float* delta, float* o, Ahead& ahead) {
  __m256 acc[W];
#pragma GCC unroll 8
  for (int u = 0; u < W; ++u) acc[u] = _mm256_load_ps(o + 8 * u);
  for (uint64_t i = 0; i < rows; ++i, s += VD) {
    ahead.step();
    const __m256 vk = _mm256_broadcast_ss(kh + i), vq = _mm256_broadcast_ss(qh + i);
#pragma GCC unroll 8
    for (int u = 0; u < W; ++u) {
      const __m256 ns = _mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(delta + 8 * u), vk),
                                      _mm256_mul_ps(_mm256_loadu_ps(s + 8 * u), vg));
      _mm256_storeu_ps(s + 8 * u, ns);
      acc[u] = _mm256_add_ps(acc[u], _mm256_mul_ps(ns, vq));
    }
  }
#pragma GCC unroll 8
  for (int u = 0; u < W; ++u) _mm256_store_ps(o + 8 * u, acc[u]);
}

// Rows per band: the passes over a state matrix go band by band, every
// column strip of a band before the next band, so that a band's lines are
// read close together in time.
constexpr uint64_t kBand = 16;

// Vector strips per row of VD columns (64, 32 and 8 wide).
inline uint64_t vector_strips(uint64_t VD) { return VD / 64 + VD % 64 / 32 + VD % 32 / 8; }

// Points `ahead` at the lines of the `bytes` bytes from `p`, spread over
// `steps` steps, after requesting whatever it had left. With no steps to
// spread over (rows narrower than one vector strip) they are requested now.
inline void aim(Ahead& ahead, const void* p, uint64_t bytes, uint64_t steps) {
  ahead.rest();
  ahead.next = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
  ahead.end = reinterpret_cast<uintptr_t>(p) + bytes;
  const uint64_t lines = (ahead.end - ahead.next + 63) / 64;
  ahead.per_step = steps ? (lines + steps - 1) / steps : lines;
  if (steps == 0) ahead.rest();
}

// kv = (g S)^T k_hat over rows [d0, d0 + rows) of S, continuing the sums in
// kv: column strips of 64, 32 and 8, then single columns, each sum adding its
// rows in increasing d.
inline void read_band(const float* S, const float* kh, uint64_t d0, uint64_t rows, uint64_t VD,
                      float g, float* kv, Ahead& ahead) {
  const __m256 vg = _mm256_set1_ps(g);
  const float* s = S + d0 * VD;
  uint64_t l0 = 0;
  for (; l0 + 64 <= VD; l0 += 64) read_strip<8>(s + l0, kh + d0, rows, VD, vg, kv + l0, ahead);
  for (; l0 + 32 <= VD; l0 += 32) read_strip<4>(s + l0, kh + d0, rows, VD, vg, kv + l0, ahead);
  for (; l0 + 8 <= VD; l0 += 8) read_strip<1>(s + l0, kh + d0, rows, VD, vg, kv + l0, ahead);
  for (; l0 < VD; ++l0) {
    float acc = kv[l0];
    for (uint64_t i = 0; i < rows; ++i) {
      const float gs = s[i * VD + l0] * g;
      acc = acc + gs * kh[d0 + i];
    }
    kv[l0] = acc;
  }
}

// S = delta k_hat^T + g S over rows [d0, d0 + rows), and o += S^T q_hat
// from the new rows, continuing the sums in o.
inline void update_band(float* S, const float* kh, const float* qh, uint64_t d0, uint64_t rows,
                        uint64_t VD, float g, const float* delta, float* o, Ahead& ahead) {
  const __m256 vg = _mm256_set1_ps(g);
  float* s = S + d0 * VD;
  uint64_t l0 = 0;
  for (; l0 + 64 <= VD; l0 += 64)
    update_strip<8>(s + l0, kh + d0, qh + d0, rows, VD, vg, delta + l0, o + l0, ahead);
  for (; l0 + 32 <= VD; l0 += 32)
    update_strip<4>(s + l0, kh + d0, qh + d0, rows, VD, vg, delta + l0, o + l0, ahead);
  for (; l0 + 8 <= VD; l0 += 8)
    update_strip<1>(s + l0, kh + d0, qh + d0, rows, VD, vg, delta + l0, o + l0, ahead);
  for (; l0 < VD; ++l0) {
    float acc = o[l0];
    for (uint64_t i = 0; i < rows; ++i) {
      const float ns = delta[l0] * kh[d0 + i] + s[i * VD + l0] * g;
      s[i * VD + l0] = ns;
      acc = acc + ns * qh[d0 + i];
    }
    o[l0] = acc;
  }
}

}  // namespace
}  // namespace avx2

using namespace avx2;

void conv_range_avx2(const DeltaBufs& b, const DeltaDims& d, uint64_t row, uint64_t first,
                     uint64_t end) {
  if (first >= end) return;
  const uint64_t K = d.kernel;
  const uint64_t n = end - first;
  float* qkv = b.qkv + row * d.channels + first;
  float* win = b.conv_state + (row * d.channels + first) * K;
  const float* w = b.conv_weight + first * K;
  const float* bias = b.conv_bias ? b.conv_bias + first : nullptr;

  uint64_t c = 0;
  if (K == 4) {
    // Blocks of eight channels move their windows themselves.
    for (; c + 8 <= n; c += 8) conv8_k4(w + c * 4, win + c * 4, bias ? bias + c : nullptr, qkv + c);
  }
  if (K > 1) shift_windows(win + c * K, (n - c) * K);
  for (uint64_t i = c; i < n; ++i) win[i * K + K - 1] = qkv[i];

  if (K == 1) {
    // The window is the input itself: acc = bias + w * x, channels in lanes.
    for (; c + 8 <= n; c += 8) {
      const __m256 acc0 = bias ? _mm256_loadu_ps(bias + c) : _mm256_setzero_ps();
      const __m256 acc = _mm256_add_ps(acc0, _mm256_mul_ps(_mm256_loadu_ps(w + c), _mm256_loadu_ps(win + c)));
      _mm256_storeu_ps(qkv + c, silu8(acc));
    }
  }
  // Any other width, and the channels left over: sums one channel at a time,
  // silu over up to eight of them at once.
  while (c < n) {
    const uint64_t m = n - c < 8 ? n - c : 8;
    float acc[8];
    for (uint64_t i = 0; i < m; ++i) {
      const float* wc = w + (c + i) * K;
      const float* xc = win + (c + i) * K;
      float a = bias ? bias[c + i] : 0.0f;
      for (uint64_t j = 0; j < K; ++j) a = a + wc[j] * xc[j];
      acc[i] = a;
    }
    if (m == 8)
      _mm256_storeu_ps(qkv + c, silu8(_mm256_loadu_ps(acc)));
    else
      silu_tail(acc, qkv + c, m);
    c += m;
  }
}

void head_step_avx2(const DeltaBufs& b, const DeltaDims& d, uint64_t row, uint64_t e) {
  const uint64_t KD = d.key_dim, VD = d.value_dim;
  const auto [q, k, v, S, gate, out, head] = head_view(b, d, row, e);

  alignas(32) float qh[kMaxDim], kh[kMaxDim], kv[kMaxDim],
      delta[kMaxDim], o[kMaxDim];
  std::memset(qh, 0, sizeof qh);
  std::memset(kh, 0, sizeof kh);
  std::memset(kv, 0, sizeof kv);
  std::memset(delta, 0, sizeof delta);
  std::memset(o, 0, sizeof o);

  const float rq = 1.0f / sqrtf(sum_sq8(q, KD) + f32(kb::kNormEps));
  const float rk = 1.0f / sqrtf(sum_sq8(k, KD) + f32(kb::kNormEps));
  const float qs = static_cast<float>(1.0 / sqrt(static_cast<double>(KD)));
  {
    const __m256 vrq = _mm256_set1_ps(rq), vrk = _mm256_set1_ps(rk), vqs = _mm256_set1_ps(qs);
    uint64_t i = 0;
    for (; i + 8 <= KD; i += 8) {
      _mm256_store_ps(qh + i, _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(q + i), vrq), vqs));
      _mm256_store_ps(kh + i, _mm256_mul_ps(_mm256_loadu_ps(k + i), vrk));
    }
    for (; i < KD; ++i) {
      qh[i] = (q[i] * rq) * qs;
      kh[i] = k[i] * rk;
    }
  }

  const Gates gates = head_gates(b, head, e);
  const float beta = gates.beta;
  const float g = gates.g;

  // Decayed read kv = (g S)^T k_hat, band by band; each kv[l] adds its terms
  // in the order d = 0, 1, 2, ... starting from +0.
  //
  // The state matrices of a run are requested as one stream up to half a
  // matrix ahead of the reads: the update of the matrix before this one
  // requested this one's first half, the read pass requests its second half,
  // and the update requests the first half of the next matrix of the run.
  // Spread over both passes, the requests keep memory busy while the update
  // works in the cache; requested only during the updates, every read pass
  // waited. The first matrix of a run had only its first lines requested (by
  // its task), so its read pass requests the rest of it.
  const uint64_t bytes = KD * VD * sizeof(float);
  const uint64_t half = (bytes / 2) & ~uint64_t{63};
  const uint64_t run = d.run_heads ? d.run_heads : d.value_heads;
  const uint64_t from = e % run == 0 ? first_state_bytes(bytes) : half;
  // Steps of a pass: every row of every vector strip takes one.
  const uint64_t steps = KD * vector_strips(VD);
  Ahead ahead;
  aim(ahead, reinterpret_cast<const char*>(S) + from, bytes - from, steps);
  for (uint64_t d0 = 0; d0 < KD; d0 += kBand) {
    const uint64_t rows = KD - d0 < kBand ? KD - d0 : kBand;
    read_band(S, kh, d0, rows, VD, g, kv, ahead);
  }

  {
    const __m256 vb = _mm256_set1_ps(beta);
    uint64_t l = 0;
    for (; l + 8 <= VD; l += 8)
      _mm256_store_ps(delta + l, _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(v + l), _mm256_load_ps(kv + l)), vb));
    for (; l < VD; ++l) delta[l] = (v[l] - kv[l]) * beta;
  }

  // New state S = delta k_hat^T + g S and o = S^T q_hat from it, band by
  // band, rows in increasing d, while the first half of the run's next
  // matrix is requested. Past the run's end the next matrix belongs to
  // another task, likely on another thread at that moment.
  if ((e + 1) % run != 0 && e + 1 < d.value_heads) aim(ahead, S + KD * VD, half, steps);
  for (uint64_t d0 = 0; d0 < KD; d0 += kBand) {
    const uint64_t rows = KD - d0 < kBand ? KD - d0 : kBand;
    update_band(S, kh, qh, d0, rows, VD, g, delta, o, ahead);
  }
  ahead.rest();

  // Gated RMS normalisation; o is zero beyond VD, so the padded sum is exact.
  const float r = 1.0f / sqrtf(sum_sq8(o, VD) / static_cast<float>(VD) + b.eps);
  const __m256 vr = _mm256_set1_ps(r);
  uint64_t l = 0;
  for (; l + 8 <= VD; l += 8) {
    const __m256 y = _mm256_mul_ps(_mm256_mul_ps(_mm256_load_ps(o + l), vr), _mm256_loadu_ps(b.norm_weight + l));
    _mm256_storeu_ps(out + l, _mm256_mul_ps(y, silu8(_mm256_loadu_ps(gate + l))));
  }
  if (l < VD) {
    float sg[8];
    silu_tail(gate + l, sg, VD - l);
    for (uint64_t i = 0; l + i < VD; ++i) out[l + i] = ((o[l + i] * r) * b.norm_weight[l + i]) * sg[i];
  }
}

}  // namespace vok::delta

VOK_TARGET_END
