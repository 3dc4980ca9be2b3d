// Slot kernel for the baseline processor: one lane, so the score is a single
// accumulator over all elements in increasing order; every product is one
// correctly rounded fused multiply-add call.
#include <math.h>

#include <cmath>
#include <cstdint>

#include "attn/kernel.h"

namespace vok::attn {
namespace scalar {
namespace {

using V = float;
constexpr uint64_t kLanes = 1;

static VOK_ATTN_INLINE V vzero() { return 0.0f; }
static VOK_ATTN_INLINE V vset1(float x) { return x; }
static VOK_ATTN_INLINE V vload(const float* p) { return *p; }
static VOK_ATTN_INLINE V vload(const uint16_t* p) { return __builtin_bit_cast(float, uint32_t{*p} << 16); }
static VOK_ATTN_INLINE void vstore(float* p, V v) { *p = v; }
static VOK_ATTN_INLINE V vfma(V a, V b, V c) { return std::fmaf(a, b, c); }
static VOK_ATTN_INLINE V vmul(V a, V b) { return a * b; }
static VOK_ATTN_INLINE float fma1(float a, float b, float c) { return std::fmaf(a, b, c); }
static VOK_ATTN_INLINE void prefetch(const void* p) { __builtin_prefetch(p); }

constexpr uint64_t kTileP = 4;
constexpr uint64_t kFoldP = 4;
constexpr uint64_t kFoldHeads = 4;
constexpr bool kFoldWholeUnit = false;
constexpr bool kValuesWithKeys = false;
constexpr uint64_t kAheadBytes = 4096;

static VOK_ATTN_INLINE void reduce_tile(const V* acc, float* out) {
  for (uint64_t t = 0; t < kTileP * 4; ++t) out[t] = acc[t];
}

// The scalar level always calls expf itself; this only completes the set of
// helpers the slot body names.
static VOK_ATTN_INLINE void exp16(const float* in, float* out) {
  for (int l = 0; l < 16; ++l) out[l] = expf(in[l]);
}

#include "attn/slot.inc"

}  // namespace
}  // namespace scalar

VOK_ATTN_RANGE_ENTRIES(scalar, false)

}  // namespace vok::attn
