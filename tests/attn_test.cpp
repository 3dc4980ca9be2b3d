// Decode attention: every kernel level against the plain reference of its
// summation order, the exports at every thread count against the reference
// with the same slot split, the split itself, and the argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "attn/expf.h"
#include "attn/kernel.h"
#include "frame/isa.h"
#include "frame/pool.h"
#include "reference/attn_ref.h"
#include "support.h"
#include "vok_native.h"

namespace {

using vok::Isa;
using vok::attn::DecodeArgs;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> widen(const std::vector<uint16_t>& w) {
  std::vector<float> f(w.size());
  for (size_t i = 0; i < w.size(); ++i) f[i] = vt::bf16_to_f32(w[i]);
  return f;
}

// Equal bits, or NaN on both sides: which NaN payload survives an operation
// with two NaN operands is not something the kernels promise.
::testing::AssertionResult same_or_nan(const float* e, const float* a, size_t n,
                                       const std::string& what) {
  for (size_t i = 0; i < n; ++i)
    if (vt::bits(e[i]) != vt::bits(a[i]) && !(std::isnan(e[i]) && std::isnan(a[i])))
      return vt::same_bits(e + i, a + i, 1, what + " at " + std::to_string(i));
  return ::testing::AssertionSuccess();
}

uint64_t resolved(uint64_t threads) {
  if (threads != 0) return threads;
  uint64_t n = vok::current_pool_size();
  return n < 1 ? 1 : n;
}

// A cache of n_kv heads, seq positions of hd elements, with `pad` elements
// after each head's rows. The padding holds NaN so that a read past the
// sequence shows in the result.
struct Cache {
  std::vector<float> f;
  std::vector<uint16_t> w;
  uint64_t stride;
};
Cache make_cache(uint64_t n_kv, uint64_t seq, uint64_t hd, uint64_t pad, uint64_t seed,
                 bool specials, bool ints) {
  Cache c;
  c.stride = seq * hd + pad;
  std::vector<float> src = ints ? vt::small_ints(n_kv * c.stride, seed)
                                : vt::random_floats(n_kv * c.stride, seed, specials);
  c.w.resize(src.size());
  for (size_t i = 0; i < src.size(); ++i) c.w[i] = static_cast<uint16_t>(vt::bits(src[i]) >> 16);
  if (!ints && !specials) {
    std::vector<uint16_t> b = vt::random_bf16(src.size(), seed, specials);
    c.w = b;
  }
  for (uint64_t g = 0; g < n_kv; ++g)
    for (uint64_t i = seq * hd; i < c.stride; ++i) {
      src[g * c.stride + i] = kNaN;
      c.w[g * c.stride + i] = 0x7fc0;
    }
  c.f = src;
  return c;
}

std::vector<float> fresh_record(uint64_t group, uint64_t hd) {
  std::vector<float> r(group * (hd + 2), 0.0f);
  for (uint64_t j = 0; j < group; ++j) r[group * hd + j] = -kInf;
  return r;
}

// The range function of `level`, taken from the list that dispatch uses.
template <class E>
void call_range(Isa level, const DecodeArgs<E>& a, uint64_t g, uint64_t start, uint64_t end,
                float* record) {
  vok::attn::select_range<E>(static_cast<uint8_t>(level))(a, g, start, end, record);
}

// The vector exponential of each level returns the C library's bits: every
// 61st bit pattern of all 2^32 (every exponent, sign and table entry, NaN
// payloads, infinities, the overflow and underflow edges), and the agreement
// check turns down a function that differs in a single last bit.
TEST(AttnExp, VectorLevelsReturnTheCLibraryBits) {
  const std::pair<Isa, vok::attn::ExpFn> fns[] = {{Isa::Avx512, &vok::attn::expf_avx512},
                                                   {Isa::Avx2, &vok::attn::expf_avx2}};
  constexpr uint64_t kStride = 61, kBatch = 1 << 16;
  std::vector<float> in(kBatch), got(kBatch);
  for (Isa level : vt::supported_levels())
    for (const auto& [fl, fn] : fns) {
      if (fl != level) continue;
      SCOPED_TRACE(vt::level_name(level));
      EXPECT_TRUE(vok::attn::vector_expf_agrees(fn));
      uint64_t bad = 0, first = 0;
      for (uint64_t base = 0; base < (uint64_t{1} << 32); base += kBatch * kStride) {
        uint64_t n = 0;
        for (; n < kBatch && base + n * kStride < (uint64_t{1} << 32); ++n) {
          const uint32_t u = uint32_t(base + n * kStride);
          std::memcpy(&in[n], &u, 4);
        }
        for (uint64_t i = n; i < kBatch; ++i) in[i] = 0.0f;
        fn(in.data(), got.data(), kBatch);
        for (uint64_t i = 0; i < n; ++i) {
          const float want = expf(in[i]);
          if (std::memcmp(&want, &got[i], 4) != 0 && bad++ == 0) first = base + i * kStride;
        }
      }
      EXPECT_EQ(bad, 0u) << "first differing input bits " << std::hex << first;
    }
  // One wrong last bit at one input of the check (on a vector level).
  static vok::attn::ExpFn inner = nullptr;
  for (Isa level : vt::supported_levels())
    for (const auto& [fl, fn] : fns)
      if (fl == level && !inner) inner = fn;
  if (inner) {
    auto off_by_one = +[](const float* in, float* out, uint64_t n) {
      inner(in, out, n);
      for (uint64_t i = 0; i < n; ++i)
        if (in[i] == -88.0f) {
          uint32_t u;
          std::memcpy(&u, &out[i], 4);
          ++u;
          std::memcpy(&out[i], &u, 4);
          break;
        }
    };
    EXPECT_FALSE(vok::attn::vector_expf_agrees(off_by_one));
  }
}

TEST(AttnSplit, WorkedTable) {
  struct Case { uint64_t t, n_kv, seq, slot_len, slots; };
  for (Case c : {Case{1, 8, 1000, 1000, 1}, Case{8, 8, 1000, 500, 2}, Case{8, 2, 100, 64, 2},
                 Case{4, 1, 50, 64, 1}, Case{16, 40, 5000, 5000, 1}, Case{0, 3, 77, 77, 1},
                 Case{2, 1, 4096, 1024, 4}, Case{3, 8, 65, 65, 1}, Case{64, 2, 300, 64, 5}}) {
    vok::attn::SlotSplit s = vok::attn::split_slots(c.seq, c.n_kv, c.t);
    EXPECT_EQ(s.slot_len, c.slot_len) << c.t << " threads, " << c.n_kv << " kv heads, " << c.seq;
    EXPECT_EQ(s.slots, c.slots) << c.t << " threads, " << c.n_kv << " kv heads, " << c.seq;
  }
  // The reference split agrees everywhere on a grid.
  for (uint64_t t : {1, 2, 3, 7, 8, 64, 1024})
    for (uint64_t kv : {1, 2, 3, 8, 40})
      for (uint64_t seq : {1, 63, 64, 65, 129, 1000, 32768}) {
        vok::attn::SlotSplit s = vok::attn::split_slots(seq, kv, t);
        vref::Split r = vref::attn_split(seq, kv, t);
        EXPECT_EQ(s.slot_len, r.slot_len);
        EXPECT_EQ(s.slots, r.slots);
        EXPECT_LT((s.slots - 1) * s.slot_len, seq) << "empty last slot";
      }
}

// Each level's range kernel, called directly, against the reference of that
// level's order: every head-block shape, every tail length (160 also spans
// more than one pass of the value update), the head dims with bodies of
// their own (64, 128, 256), both caches,
// moderate and wide score spreads (frequent rescaling, weights underflowing).
TEST(AttnKernel, RangeMatchesReferenceAtEachLevel) {
  const uint64_t seq = 23, start = 3, end = 21;
  for (Isa level : vt::supported_levels())
    for (uint64_t hd : {1, 15, 16, 17, 33, 48, 64, 128, 160, 256})
      for (uint64_t group : {1, 2, 3, 4, 5, 8, 32, 33})
        for (float scale : {0.7f, 40.0f}) {
          const uint64_t n_kv = 2, g = 1;
          Cache k = make_cache(n_kv, seq, hd, 5, hd * 100 + group, false, false);
          Cache v = make_cache(n_kv, seq, hd, 3, hd * 100 + group + 7, false, false);
          std::vector<float> q = vt::random_floats(n_kv * group * hd, hd + group);
          std::string what = std::string(vt::level_name(level)) + " hd " + std::to_string(hd) +
                             " group " + std::to_string(group) + " scale " + std::to_string(scale);
          for (bool bf16 : {false, true}) {
            const std::vector<float> kf = bf16 ? widen(k.w) : k.f, vf = bf16 ? widen(v.w) : v.f;
            std::vector<float> want = fresh_record(group, hd), got = want;
            vref::attn_range(level, q.data(), kf.data(), vf.data(), hd, group, k.stride, v.stride,
                             scale, g, start, end, want.data());
            if (bf16) {
              DecodeArgs<uint16_t> a{q.data(), k.w.data(), v.w.data(), hd, group, k.stride, v.stride, scale};
              call_range(level, a, g, start, end, got.data());
            } else {
              DecodeArgs<float> a{q.data(), k.f.data(), v.f.data(), hd, group, k.stride, v.stride, scale};
              call_range(level, a, g, start, end, got.data());
            }
            EXPECT_TRUE(vt::same_bits(want.data(), got.data(), want.size(),
                                      what + (bf16 ? " bf16" : " f32")));
          }
        }
}

// run_slot picks the level from the byte it is given (any byte other than 0
// and 1 is scalar), maps the item to its slot, and handles groups of more
// than one head chunk.
TEST(AttnKernel, RunSlotMapsItemsAndLevels) {
  const uint64_t seq = 150, hd = 17, slot_len = 64, slots = 3, n_kv = 2;
  std::vector<uint8_t> bytes;
  for (Isa level : vt::supported_levels()) bytes.push_back(static_cast<uint8_t>(level));
  bytes.push_back(2);
  bytes.push_back(0xff);
  for (uint64_t group : {4, 33})
    for (uint8_t byte : bytes) {
      Isa level = byte == 0 ? Isa::Avx512 : byte == 1 ? Isa::Avx2 : Isa::Scalar;
      Cache k = make_cache(n_kv, seq, hd, 0, 11, false, false);
      Cache v = make_cache(n_kv, seq, hd, 0, 12, false, false);
      std::vector<float> q = vt::random_floats(n_kv * group * hd, 13);
      DecodeArgs<float> a{q.data(), k.f.data(), v.f.data(), hd, group, k.stride, v.stride, 3.0f};
      for (uint64_t item = 0; item < n_kv * slots; ++item) {
        const uint64_t g = item / slots, s = item % slots;
        std::vector<float> want = fresh_record(group, hd), got = want;
        vref::attn_range(level, q.data(), k.f.data(), v.f.data(), hd, group, k.stride, v.stride,
                         3.0f, g, s * slot_len, std::min((s + 1) * slot_len, seq), want.data());
        vok::attn::run_slot(a, byte, item, slots, slot_len, seq, got.data());
        EXPECT_TRUE(vt::same_bits(want.data(), got.data(), want.size(),
                                  "byte " + std::to_string(byte) + " item " + std::to_string(item) +
                                      " group " + std::to_string(group)));
      }
    }
}

// One position: the accumulator row is the (widened) value row, with -0 turned
// into +0 and NaN patterns kept; max is the score, sum is 1. An empty range
// leaves the record untouched.
TEST(AttnKernel, SinglePositionAndEmptyRange) {
  const uint64_t hd = 20, group = 3;
  std::vector<uint16_t> vw(hd);
  for (uint64_t d = 0; d < hd; ++d) vw[d] = static_cast<uint16_t>(0x3f80 + d);
  vw[0] = 0x8000;   // -0
  vw[3] = 0x7fc5;   // NaN with payload
  vw[16] = 0xffc1;  // negative NaN (in the scalar tail of the vector kernels)
  vw[17] = 0x8000;
  std::vector<float> vf = widen(vw);
  std::vector<float> kf = vt::small_ints(hd, 3);
  std::vector<uint16_t> kw(hd);
  for (uint64_t d = 0; d < hd; ++d) kw[d] = static_cast<uint16_t>(vt::bits(kf[d]) >> 16);
  std::vector<float> q = vt::small_ints(group * hd, 4);
  for (Isa level : vt::supported_levels())
    for (bool bf16 : {false, true}) {
      std::vector<float> got = fresh_record(group, hd);
      if (bf16) {
        DecodeArgs<uint16_t> a{q.data(), kw.data(), vw.data(), hd, group, hd, hd, 0.5f};
        call_range(level, a, 0, 0, 1, got.data());
      } else {
        DecodeArgs<float> a{q.data(), kf.data(), vf.data(), hd, group, hd, hd, 0.5f};
        call_range(level, a, 0, 0, 1, got.data());
      }
      for (uint64_t j = 0; j < group; ++j) {
        std::vector<float> row = vf;
        row[0] = 0.0f;
        row[17] = 0.0f;
        EXPECT_TRUE(vt::same_bits(row.data(), got.data() + j * hd, hd, "acc row"));
        float s = 0;
        for (uint64_t d = 0; d < hd; ++d) s += q[j * hd + d] * kf[d];
        EXPECT_EQ(got[group * hd + j], s * 0.5f);
        EXPECT_EQ(got[group * hd + group + j], 1.0f);
      }
      std::vector<float> before = got;
      DecodeArgs<float> a{q.data(), kf.data(), vf.data(), hd, group, hd, hd, 0.5f};
      call_range(level, a, 0, 1, 1, got.data());
      EXPECT_TRUE(vt::same_bits(before.data(), got.data(), got.size(), "empty range"));
    }
}

struct Shape {
  uint64_t seq, n_heads, n_kv, hd, kpad, vpad;
};

// Runs one export call and the reference with the same split at the process
// level; `specials` puts NaN, infinities, signed zeros and subnormals into
// the query and caches.
void check_export(const Shape& s, bool bf16, uint64_t threads, float scale, bool specials,
                  bool ints = false) {
  Cache k = make_cache(s.n_kv, s.seq, s.hd, s.kpad, s.seq * 31 + s.hd, specials, ints);
  Cache v = make_cache(s.n_kv, s.seq, s.hd, s.vpad, s.seq * 37 + s.hd, specials, ints);
  std::vector<float> q = ints ? vt::small_ints(s.n_heads * s.hd, 5)
                              : vt::random_floats(s.n_heads * s.hd, s.n_heads, specials);
  std::vector<float> want(s.n_heads * s.hd), got(s.n_heads * s.hd, 1234.5f);
  const std::vector<float> kf = bf16 ? widen(k.w) : k.f, vf = bf16 ? widen(v.w) : v.f;
  vref::attn_decode(vok::isa(), q.data(), kf.data(), vf.data(), s.seq, s.n_heads, s.n_kv, s.hd,
                    k.stride, v.stride, scale, resolved(threads), want.data());
  int32_t st = bf16 ? vok_attn_decode_bf16(q.data(), k.w.data(), v.w.data(), s.seq, s.n_heads,
                                           s.n_kv, s.hd, k.stride, v.stride, scale, got.data(),
                                           threads)
                    : vok_attn_decode_f32(q.data(), k.f.data(), v.f.data(), s.seq, s.n_heads,
                                          s.n_kv, s.hd, k.stride, v.stride, scale, got.data(),
                                          threads);
  std::string what = std::string(bf16 ? "bf16" : "f32") + " seq " + std::to_string(s.seq) +
                     " heads " + std::to_string(s.n_heads) + "/" + std::to_string(s.n_kv) +
                     " hd " + std::to_string(s.hd) + " threads " + std::to_string(threads) +
                     " scale " + std::to_string(scale);
  ASSERT_EQ(st, 0) << what;
  if (specials)
    EXPECT_TRUE(same_or_nan(want.data(), got.data(), want.size(), what));
  else
    EXPECT_TRUE(vt::same_bits(want.data(), got.data(), want.size(), what));
}

const Shape kShapes[] = {
    {1, 1, 1, 1, 0, 0},        // smallest call
    {300, 8, 2, 128, 0, 0},    // packed, group 4, several slots per head
    {257, 15, 5, 17, 7, 1},    // padded strides, group 3, vector tail
    {130, 33, 1, 16, 0, 16},   // one shared key/value head, three head chunks
    {70, 4, 4, 33, 3, 0},      // group 1
    {64, 10, 2, 15, 0, 2},     // group 5, below one vector block
};

TEST(AttnExport, MatchesReferenceAtEveryThreadCount) {
  for (const Shape& s : kShapes)
    for (uint64_t t : vt::kThreadCounts)
      for (bool bf16 : {false, true}) check_export(s, bf16, t, 0.9f, false);
}

TEST(AttnExport, WideScoresScaleZeroAndSpecials) {
  const Shape s = {300, 8, 2, 128, 0, 0}, small = {257, 15, 5, 17, 7, 1};
  // A group of eight, d64: units of four and eight heads take their expf
  // results in registers at the AVX-512 level.
  const Shape eight = {300, 16, 2, 64, 0, 0};
  for (uint64_t t : {1, 2, 7})
    for (bool bf16 : {false, true}) {
      check_export(s, bf16, t, 25.0f, false);   // weights spanning many orders, rescales
      check_export(s, bf16, t, 0.0f, false);
      check_export(small, bf16, t, 1.0f, true);
      check_export(s, bf16, t, 0.3f, true);
      check_export(eight, bf16, t, 25.0f, false);
      check_export(eight, bf16, t, 0.3f, true);
    }
}

// Scale 0 weighs every position 1: with small integer values and a power of
// two positions the output is exactly the mean of the value rows.
TEST(AttnExport, ScaleZeroGivesTheMean) {
  const uint64_t seq = 128, n_kv = 2, group = 3, hd = 20;
  Cache k = make_cache(n_kv, seq, hd, 0, 1, false, false);
  Cache v = make_cache(n_kv, seq, hd, 0, 2, false, true);
  std::vector<float> q = vt::random_floats(n_kv * group * hd, 3);
  for (uint64_t t : {1, 2, 8}) {
    std::vector<float> out(n_kv * group * hd);
    ASSERT_EQ(vok_attn_decode_f32(q.data(), k.f.data(), v.f.data(), seq, n_kv * group, n_kv, hd,
                                  k.stride, v.stride, 0.0f, out.data(), t), 0);
    for (uint64_t h = 0; h < n_kv * group; ++h)
      for (uint64_t d = 0; d < hd; ++d) {
        double m = 0;
        for (uint64_t p = 0; p < seq; ++p) m += v.f[(h / group) * v.stride + p * hd + d];
        EXPECT_EQ(out[h * hd + d], static_cast<float>(m / seq)) << "head " << h << " d " << d;
      }
  }
}

// A NaN key element makes that position's scores NaN for the whole group,
// which spreads into every output row of that key/value head only; an
// infinite value element makes its column infinite or NaN.
TEST(AttnExport, NaNPropagatesWithinItsGroup) {
  const uint64_t seq = 200, n_kv = 3, group = 2, hd = 16;
  Cache k = make_cache(n_kv, seq, hd, 0, 1, false, false);
  Cache v = make_cache(n_kv, seq, hd, 0, 2, false, false);
  k.f[1 * k.stride + 150 * hd + 4] = kNaN;
  k.w[1 * k.stride + 150 * hd + 4] = 0x7fc0;
  v.f[2 * v.stride + 10 * hd + 7] = kInf;
  v.w[2 * v.stride + 10 * hd + 7] = 0x7f80;
  std::vector<float> q = vt::random_floats(n_kv * group * hd, 3);
  for (uint64_t t : {1, 3})
    for (bool bf16 : {false, true}) {
      std::vector<float> out(n_kv * group * hd);
      int32_t st = bf16 ? vok_attn_decode_bf16(q.data(), k.w.data(), v.w.data(), seq, n_kv * group,
                                               n_kv, hd, k.stride, v.stride, 1.0f, out.data(), t)
                        : vok_attn_decode_f32(q.data(), k.f.data(), v.f.data(), seq, n_kv * group,
                                              n_kv, hd, k.stride, v.stride, 1.0f, out.data(), t);
      ASSERT_EQ(st, 0);
      for (uint64_t h = 0; h < n_kv * group; ++h)
        for (uint64_t d = 0; d < hd; ++d) {
          float o = out[h * hd + d];
          if (h / group == 1) EXPECT_TRUE(std::isnan(o)) << h << " " << d;
          else if (h / group == 2 && d == 7) EXPECT_TRUE(std::isinf(o)) << h << " " << d;
          else EXPECT_TRUE(std::isfinite(o)) << h << " " << d;
        }
    }
}

// Checks in order, one table: each case edits a valid call; the output must
// keep its sentinel whenever the call fails.
TEST(AttnExport, ArgumentChecks) {
  struct Args {
    const float* q; const void* k; const void* v;
    uint64_t seq, n_heads, n_kv, hd, ks, vs;
    float scale; float* out; uint64_t threads;
  };
  alignas(64) static float qbuf[64], kbuf[512], vbuf[512], obuf[64];
  const char* kb = reinterpret_cast<const char*>(kbuf);
  const Args base{qbuf, kbuf, vbuf, 10, 4, 2, 8, 80, 80, 1.0f, obuf, 1};
  struct Case {
    const char* name;
    int types;  // 1 f32, 2 bf16, 3 both
    int32_t want;
    void (*edit)(Args&);
  };
  static const char* kbs;
  kbs = kb;
  const Case cases[] = {
      {"null query", 3, -1, [](Args& a) { a.q = nullptr; }},
      {"null keys", 3, -1, [](Args& a) { a.k = nullptr; }},
      {"null values", 3, -1, [](Args& a) { a.v = nullptr; }},
      {"null out", 3, -1, [](Args& a) { a.out = nullptr; }},
      {"null out before size errors", 3, -1, [](Args& a) { a.out = nullptr; a.seq = 0; a.threads = 5000; }},
      {"seq_len 0", 3, -6, [](Args& a) { a.seq = 0; }},
      {"n_heads 0", 3, -6, [](Args& a) { a.n_heads = 0; }},
      {"n_kv_heads 0", 3, -6, [](Args& a) { a.n_kv = 0; }},
      {"head_dim 0", 3, -6, [](Args& a) { a.hd = 0; }},
      {"heads 6 over 4", 3, -6, [](Args& a) { a.n_heads = 6; a.n_kv = 4; a.ks = a.vs = 80; }},
      {"scale +inf", 3, -6, [](Args& a) { a.scale = kInf; }},
      {"scale -inf", 3, -6, [](Args& a) { a.scale = -kInf; }},
      {"scale NaN", 3, -6, [](Args& a) { a.scale = kNaN; }},
      {"query misaligned", 3, -6, [](Args& a) { a.q = reinterpret_cast<const float*>(reinterpret_cast<const char*>(qbuf) + 2); }},
      {"out misaligned", 3, -6, [](Args& a) { a.out = reinterpret_cast<float*>(reinterpret_cast<char*>(obuf) + 1); }},
      {"keys 2 mod 4", 1, -6, [](Args& a) { a.k = kbs + 2; }},
      {"values 2 mod 4", 1, -6, [](Args& a) { a.v = reinterpret_cast<const char*>(vbuf) + 2; }},
      {"keys odd", 2, -6, [](Args& a) { a.k = kbs + 1; }},
      {"values odd", 2, -6, [](Args& a) { a.v = reinterpret_cast<const char*>(vbuf) + 3; }},
      {"keys 2 mod 4 bf16", 2, 0, [](Args& a) { a.k = kbs + 2; }},
      {"seq_len x head_dim overflows", 3, -6, [](Args& a) { a.seq = uint64_t{1} << 40; a.hd = uint64_t{1} << 30; }},
      {"key_stride short by one", 3, -6, [](Args& a) { a.ks = 79; }},
      {"value_stride short by one", 3, -6, [](Args& a) { a.vs = 79; }},
      {"n_heads x head_dim at limit", 3, -6, [](Args& a) { a.n_heads = uint64_t{1} << 58; a.n_kv = 1; a.hd = 8; a.ks = a.vs = 80; }},
      {"n_kv x key_stride at limit", 3, -6, [](Args& a) { a.ks = uint64_t{1} << 60; }},
      {"n_kv x value_stride overflows", 3, -6, [](Args& a) { a.vs = ~uint64_t{0}; }},
      {"threads 1025", 3, -6, [](Args& a) { a.threads = 1025; }},
      {"threads 1024 (one item)", 3, 0, [](Args& a) { a.threads = 1024; a.n_kv = 1; a.n_heads = 2; }},
      {"packed strides", 3, 0, [](Args&) {}},
  };
  for (const Case& c : cases)
    for (int type : {1, 2}) {
      if (!(c.types & type)) continue;
      Args a = base;
      c.edit(a);
      for (float& f : obuf) f = -3.5f;
      int32_t st = type == 1
          ? vok_attn_decode_f32(a.q, static_cast<const float*>(a.k), static_cast<const float*>(a.v),
                                a.seq, a.n_heads, a.n_kv, a.hd, a.ks, a.vs, a.scale, a.out, a.threads)
          : vok_attn_decode_bf16(a.q, static_cast<const uint16_t*>(a.k),
                                 static_cast<const uint16_t*>(a.v), a.seq, a.n_heads, a.n_kv, a.hd,
                                 a.ks, a.vs, a.scale, a.out, a.threads);
      EXPECT_EQ(st, c.want) << c.name << (type == 1 ? " f32" : " bf16");
      if (c.want != 0)
        for (float f : obuf) ASSERT_EQ(f, -3.5f) << c.name << ": output written";
    }
}

}  // namespace
