#include "formats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "common.h"

namespace gen {

uint16_t f32_to_bf16(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  if ((u & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((u >> 16) | 0x40);
  u += 0x7FFFu + ((u >> 16) & 1u);
  return static_cast<uint16_t>(u >> 16);
}

float bf16_to_f32(uint16_t w) {
  uint32_t u = uint32_t{w} << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

std::vector<uint16_t> to_bf16(const float* w, uint64_t n) {
  std::vector<uint16_t> out(n);
  for (uint64_t i = 0; i < n; ++i) out[i] = f32_to_bf16(w[i]);
  return out;
}

P12 to_p12(const uint16_t* w, uint64_t n) {
  if (n > uint64_t{INT32_MAX} + 1) {
    throw Failure("a matrix of " + std::to_string(n) +
                  " weights is too large for P12 (escape positions are 32-bit)");
  }
  // The table holds the 16 most frequent high bytes; equal counts go to the
  // smaller byte so the encoding does not depend on anything but the data.
  std::array<uint64_t, 256> count{};
  for (uint64_t i = 0; i < n; ++i) count[w[i] >> 8] += 1;
  std::array<int, 256> order;
  for (int b = 0; b < 256; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return count[a] > count[b]; });
  std::array<int, 256> code_of;
  code_of.fill(-1);
  P12 p;
  p.hi_table.resize(16);
  for (int j = 0; j < 16; ++j) {
    p.hi_table[j] = static_cast<uint8_t>(order[j]);
    code_of[order[j]] = j;
  }
  p.lo.resize(n);
  p.codes.assign((n + 1) / 2, 0);
  for (uint64_t k = 0; k < n; ++k) {
    p.lo[k] = static_cast<uint8_t>(w[k] & 0xFF);
    int hi = w[k] >> 8;
    int code = code_of[hi];
    if (code < 0) {  // escape; its code nibble is ignored and left 0
      p.esc_pos.push_back(static_cast<int32_t>(k));
      p.esc_hi.push_back(static_cast<uint8_t>(hi));
      code = 0;
    }
    p.codes[k / 2] |= static_cast<uint8_t>(code << (k % 2 ? 4 : 0));
  }
  return p;
}

uint8_t e2m1_code(float v) {
  // Magnitudes of codes 0..7: 0, 0.5, 1, 1.5, 2, 3, 4, 6. The boundaries are
  // the midpoints; at a midpoint the even code (even mantissa bit) wins.
  uint8_t sign = std::signbit(v) ? 8 : 0;
  float a = std::fabs(v);
  if (std::isnan(a)) return 0;
  // Upper bound of each code's interval; a midpoint belongs to the even
  // code: 0.25 -> 0, 0.75 and 1.25 -> 2, 1.75 and 2.5 -> 4, 3.5 and 5 -> 6.
  struct Bound {
    float limit;
    bool inclusive;
  };
  static const Bound kBounds[7] = {{0.25f, true}, {0.75f, false}, {1.25f, true}, {1.75f, false},
                                   {2.5f, true},  {3.5f, false},  {5.0f, true}};
  uint8_t code = 7;  // beyond 5: saturate at 6
  for (uint8_t c = 0; c < 7; ++c) {
    if (a < kBounds[c].limit || (kBounds[c].inclusive && a == kBounds[c].limit)) {
      code = c;
      break;
    }
  }
  return static_cast<uint8_t>(sign | code);
}

uint8_t e8m0_scale(float amax) {
  if (!(amax > 0)) return 0;
  if (std::isinf(amax)) return 254;
  int e;
  std::frexp(amax, &e);  // amax = m * 2^e with m in [0.5, 1): floor(log2(amax)) = e - 1
  int biased = (e - 1) - 2 + 127;
  return static_cast<uint8_t>(std::clamp(biased, 0, 254));
}

Mxfp4 to_mxfp4(const float* w, uint64_t n) {
  Mxfp4 m;
  m.codes.assign(n / 2, 0);
  m.scales.resize(n / 32);
  for (uint64_t b = 0; b < n / 32; ++b) {
    const float* blk = w + 32 * b;
    float amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(blk[i]));
    uint8_t e = e8m0_scale(amax);
    m.scales[b] = e;
    if (e == 0 && amax == 0) continue;  // zero block: byte 0, all codes 0
    // Dividing by a power of two is exact; double keeps 2^-127 in range.
    double scale = std::ldexp(1.0, int{e} - 127);
    for (int i = 0; i < 32; ++i) {
      uint8_t code = e2m1_code(static_cast<float>(blk[i] / scale));
      m.codes[16 * b + i / 2] |= static_cast<uint8_t>(code << (i % 2 ? 4 : 0));
    }
  }
  return m;
}

}  // namespace gen
