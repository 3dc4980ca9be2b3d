// f32 <-> bf16 conversion.
#include <cstring>

#include "common.h"

namespace vok::fmt {
namespace {

// Round to nearest, ties to even, on the bit pattern: adding 0x7FFF plus the
// lowest kept bit carries into the kept half exactly when the dropped half is
// above one half, or equal to it with an odd kept half. Overflow of the
// largest finite values carries into the exponent and gives infinity, as
// rounding should. NaNs are handled apart: the carry could turn a NaN whose
// payload lies in the dropped half into an infinity.
inline uint16_t to_bf16(uint32_t b) {
  if ((b & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((b >> 16) | 0x0040u);
  return static_cast<uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
}

}  // namespace
}  // namespace vok::fmt

extern "C" {

int32_t vok_fmt_f32_to_bf16(const float* src, uint64_t count, uint16_t* dst) {
  return vok::fmt::guarded(__func__, [&]() -> int32_t {
    if (!src || !dst) return vok::ERR_NULL;
    if (count == 0 || count >= vok::kElementLimit) return vok::ERR_INVALID;
    if (!vok::aligned(src, 4) || !vok::aligned(dst, 2)) return vok::ERR_INVALID;
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t b;
      std::memcpy(&b, src + i, 4);
      dst[i] = vok::fmt::to_bf16(b);
    }
    return vok::OK;
  });
}

int32_t vok_fmt_bf16_to_f32(const uint16_t* src, uint64_t count, float* dst) {
  return vok::fmt::guarded(__func__, [&]() -> int32_t {
    if (!src || !dst) return vok::ERR_NULL;
    if (count == 0 || count >= vok::kElementLimit) return vok::ERR_INVALID;
    if (!vok::aligned(src, 2) || !vok::aligned(dst, 4)) return vok::ERR_INVALID;
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t b = uint32_t{src[i]} << 16;
      std::memcpy(dst + i, &b, 4);
    }
    return vok::OK;
  });
}

}  // extern "C"
