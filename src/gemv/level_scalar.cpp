// Scalar row kernels: 16 lanes as a plain array, one correctly rounded fused
// multiply-add call per product. Compiled for the baseline processor.
#include <cmath>
#include <cstdint>

#include "gemv/kernels.h"

namespace vok::gemv {
namespace scalar {
namespace {

#include "gemv/common.inc"

struct V {
  float f[16];
};

static inline V vzero() {
  V v;
  for (int j = 0; j < 16; ++j) v.f[j] = 0.0f;
  return v;
}
static inline V vload(const float* p) {
  V v;
  for (int j = 0; j < 16; ++j) v.f[j] = p[j];
  return v;
}
static inline void vstore(float* p, const V& v) {
  for (int j = 0; j < 16; ++j) p[j] = v.f[j];
}
// One product onto one lane under the NaN rule of common.inc.
static inline float fma_lane(float w, float x, float acc) {
  if (__builtin_expect(is_nan(w) || is_nan(x) || is_nan(acc), 0)) {
    if (is_nan(w)) return quiet(w);
    if (is_nan(x)) return quiet(x);
    return quiet(acc);
  }
  return std::fmaf(w, x, acc);
}
static inline V vfma(V acc, const V& w, const V& x) {
  for (int j = 0; j < 16; ++j) acc.f[j] = fma_lane(w.f[j], x.f[j], acc.f[j]);
  return acc;
}
static inline V vfma_part(V acc, const V& w, const V& x, unsigned t) {
  for (unsigned j = 0; j < t; ++j) acc.f[j] = fma_lane(w.f[j], x.f[j], acc.f[j]);
  return acc;
}
static inline float reduce_lanes(const V& v) { return tree16(v.f); }
static inline V vwiden_bf16(const uint16_t* p) {
  V v;
  for (int j = 0; j < 16; ++j) v.f[j] = bf16_value(p[j]);
  return v;
}
// bf16 weights always come in column order here.
constexpr bool kBf16SlotOrder = false;
constexpr uint64_t kBf16SlotBlockFloats = 8192;
[[maybe_unused]] static inline V vwiden_bf16_slots(const uint16_t* p) { return vwiden_bf16(p); }
[[maybe_unused]] static inline V vslots_bf16(const V& x) { return x; }

// The weights come in column order at this level.
using Mx4Table = int;
static inline Mx4Table mx4_table() { return 0; }
constexpr bool kMx4SlotOrder = false;
constexpr bool kMx4GgmlSlotOrder = false;
constexpr bool kSlotsAtLoad = true;
[[maybe_unused]] static inline V vslots(const V& x) { return x; }
[[maybe_unused]] static inline V vlanes(const V& a) { return a; }

static inline void vmx4_separate(Mx4Table, const uint8_t* q, uint8_t e, V& a, V& b) {
  const float scale = e8m0_value(e);
  for (int i = 0; i < 8; ++i) {
    a.f[2 * i] = e2m1_value(q[i] & 15u) * scale;
    a.f[2 * i + 1] = e2m1_value(q[i] >> 4) * scale;
    b.f[2 * i] = e2m1_value(q[8 + i] & 15u) * scale;
    b.f[2 * i + 1] = e2m1_value(q[8 + i] >> 4) * scale;
  }
}
static inline void vmx4_ggml(Mx4Table, const uint8_t* blk, V& a, V& b) {
  const float scale = e8m0_value(blk[0]);
  for (int i = 0; i < 16; ++i) {
    a.f[i] = e2m1_value(blk[1 + i] & 15u) * scale;
    b.f[i] = e2m1_value(blk[1 + i] >> 4) * scale;
  }
}

using P12Table = const uint8_t*;
static inline P12Table p12_table(const uint8_t* hi) { return hi; }
template <bool kOdd>
static inline V vp12(P12Table table, const uint8_t* lo, const uint8_t* codes, uint64_t c) {
  V v;
  for (uint64_t j = 0; j < 16; ++j) {
    // Nibble n from the low nibble of codes[0]; a row that starts in a high
    // nibble is one nibble on.
    const uint64_t n = c + j + (kOdd ? 1 : 0);
    const unsigned code = (codes[n >> 1] >> ((n & 1) * 4)) & 15u;
    v.f[j] = as_float((uint32_t{table[code]} << 24) | (uint32_t{lo[c + j]} << 16));
  }
  return v;
}

// 32 weights go as two 16s at this level.
constexpr bool kP12Pair = false;
constexpr bool kP12SlotOrder = false;
[[maybe_unused]] static inline void vp12_pair(P12Table table, const uint8_t* lo, const uint8_t* codes, uint64_t c,
                                             V& a, V& b) {
  a = vp12<false>(table, lo, codes, c);
  b = vp12<false>(table, lo, codes, c + 16);
}

// The lanes live in memory at this level: any tile shape fits.
constexpr bool kCountLive = false;
constexpr bool kRowsInTurn = false;
constexpr int kRegs = 1 << 10;
constexpr uint64_t kTileVecs = 8;
static constexpr int tile_rows(uint64_t) { return 4; }
// MXFP4 and bf16 weights take the same tiles.
static constexpr int mx4_tile_rows(uint64_t n, bool) { return tile_rows(n); }
constexpr uint64_t kBf16TileVecs = kTileVecs;
static constexpr int bf16_tile_rows(uint64_t n) { return tile_rows(n); }
constexpr uint64_t kBf16Ahead = 1024;  // columns: 2 KiB of each row

constexpr bool kStagedDecode = false;  // the tiles hold a whole vector group

#include "gemv/blocking.inc"

}  // namespace
}  // namespace scalar

VOK_GEMV_LEVEL_KERNELS(scalar)

}  // namespace vok::gemv
