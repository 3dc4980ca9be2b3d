// MXFP4 quantization (blocks of 32 E2M1 codes sharing one E8M0 power-of-two
// scale), decoding, and conversion between the separate and ggml layouts.
#include <cmath>
#include <cstring>

#include "common.h"

namespace vok::fmt {
namespace {

constexpr uint64_t kBlock = 32;
constexpr uint64_t kGgmlBlockBytes = 17;

// Magnitudes of E2M1 codes 0..7; codes 8..15 are their negatives.
constexpr float kE2m1Magnitude[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};

// Nearest E2M1 magnitude code of a >= 0, ties to the even code, saturated at
// 6. The thresholds are the midpoints between neighbours; at a midpoint the
// comparison sends a to whichever neighbour has an even code.
inline uint8_t e2m1_code(double a) {
  if (a <= 0.25) return 0;
  if (a < 0.75) return 1;
  if (a <= 1.25) return 2;
  if (a < 1.75) return 3;
  if (a <= 2.5) return 4;
  if (a < 3.5) return 5;
  if (a <= 5.0) return 6;
  return 7;
}

// Scale byte and codes of one block of 32 finite floats. The shared
// exponent puts amax into [4, 8) once divided by the scale, the top binade
// of E2M1 (largest value 6). Division by the power of two is done in double,
// where it is exact for every f32 input and every scale byte.
void quantize_block(const float* x, uint8_t* scale, uint8_t* code) {
  float amax = 0.0f;
  for (uint64_t i = 0; i < kBlock; ++i) {
    float a = std::fabs(x[i]);
    if (a > amax) amax = a;
  }
  int shift = -127;  // scale byte 0 for an all-zero block
  if (amax > 0.0f) {
    int ex;
    std::frexp(static_cast<double>(amax), &ex);  // amax = m * 2^ex, m in [0.5, 1)
    int e = (ex - 1) - 2 + 127;
    if (e < 0) e = 0;
    if (e > 254) e = 254;
    shift = e - 127;
  }
  *scale = static_cast<uint8_t>(shift + 127);
  for (uint64_t i = 0; i < kBlock; ++i) {
    double q = std::ldexp(static_cast<double>(x[i]), -shift);
    uint8_t c = e2m1_code(std::fabs(q));
    code[i] = static_cast<uint8_t>(c | (std::signbit(x[i]) ? 8 : 0));
  }
}

// f32 of scale byte e: 2^(e-127); byte 0 is the subnormal 2^-127 and 255 is
// +infinity, as the compute library reads them.
inline float scale_value(uint8_t e) {
  uint32_t b = e == 0 ? 0x00400000u : uint32_t{e} << 23;
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

inline float code_value(uint8_t c) { return (c & 8) ? -kE2m1Magnitude[c & 7] : kE2m1Magnitude[c & 7]; }

// Blocks of a rows x cols matrix, cols a multiple of 32.
int32_t check_blocks(uint64_t rows, uint64_t cols, uint64_t* blocks) {
  uint64_t n;
  if (!matrix_size(rows, cols, &n) || cols % kBlock != 0) return ERR_INVALID;
  *blocks = n / kBlock;
  return OK;
}

int32_t check_source(const float* src, uint64_t rows, uint64_t cols, uint64_t* blocks) {
  if (int32_t s = check_blocks(rows, cols, blocks); s != OK) return s;
  if (!aligned(src, 4)) return ERR_INVALID;
  for (uint64_t k = 0, n = *blocks * kBlock; k < n; ++k)
    if (!std::isfinite(src[k])) return ERR_INVALID;
  return OK;
}

}  // namespace
}  // namespace vok::fmt

extern "C" {

int32_t vok_fmt_f32_to_mxfp4(const float* src, uint64_t rows, uint64_t cols, uint8_t* weights,
                             uint8_t* scales) {
  using namespace vok;
  return fmt::guarded(__func__, [&]() -> int32_t {
    if (!src || !weights || !scales) return ERR_NULL;
    uint64_t blocks;
    if (int32_t s = fmt::check_source(src, rows, cols, &blocks); s != OK) return s;
    uint8_t code[fmt::kBlock];
    for (uint64_t b = 0; b < blocks; ++b) {
      fmt::quantize_block(src + b * fmt::kBlock, scales + b, code);
      uint8_t* out = weights + b * (fmt::kBlock / 2);
      for (uint64_t i = 0; i < fmt::kBlock / 2; ++i)
        out[i] = static_cast<uint8_t>(code[2 * i] | (code[2 * i + 1] << 4));
    }
    return OK;
  });
}

int32_t vok_fmt_f32_to_mxfp4_ggml(const float* src, uint64_t rows, uint64_t cols,
                                  uint8_t* blocks) {
  using namespace vok;
  return fmt::guarded(__func__, [&]() -> int32_t {
    if (!src || !blocks) return ERR_NULL;
    uint64_t count;
    if (int32_t s = fmt::check_source(src, rows, cols, &count); s != OK) return s;
    uint8_t code[fmt::kBlock];
    for (uint64_t b = 0; b < count; ++b) {
      uint8_t* out = blocks + b * fmt::kGgmlBlockBytes;
      fmt::quantize_block(src + b * fmt::kBlock, out, code);
      for (uint64_t i = 0; i < fmt::kBlock / 2; ++i)
        out[1 + i] = static_cast<uint8_t>(code[i] | (code[16 + i] << 4));
    }
    return OK;
  });
}

int32_t vok_fmt_mxfp4_to_f32(const uint8_t* weights, const uint8_t* scales, uint64_t rows,
                             uint64_t cols, float* dst) {
  using namespace vok;
  return fmt::guarded(__func__, [&]() -> int32_t {
    if (!weights || !scales || !dst) return ERR_NULL;
    uint64_t blocks;
    if (int32_t s = fmt::check_blocks(rows, cols, &blocks); s != OK) return s;
    if (!aligned(dst, 4)) return ERR_INVALID;
    for (uint64_t b = 0; b < blocks; ++b) {
      const float scale = fmt::scale_value(scales[b]);
      for (uint64_t i = 0; i < fmt::kBlock; ++i) {
        const uint64_t k = b * fmt::kBlock + i;
        const uint8_t c = (weights[k >> 1] >> ((k & 1) * 4)) & 0xF;
        dst[k] = fmt::code_value(c) * scale;
      }
    }
    return OK;
  });
}

int32_t vok_fmt_mxfp4_to_ggml(const uint8_t* weights, const uint8_t* scales, uint64_t rows,
                              uint64_t cols, uint8_t* blocks) {
  using namespace vok;
  return fmt::guarded(__func__, [&]() -> int32_t {
    if (!weights || !scales || !blocks) return ERR_NULL;
    uint64_t count;
    if (int32_t s = fmt::check_blocks(rows, cols, &count); s != OK) return s;
    for (uint64_t b = 0; b < count; ++b) {
      const uint8_t* in = weights + b * 16;  // byte i: weights 2i (low), 2i+1 (high)
      uint8_t* out = blocks + b * fmt::kGgmlBlockBytes;
      out[0] = scales[b];
      for (int i = 0; i < 16; ++i) {
        const int lo_w = i, hi_w = 16 + i;  // ggml byte 1+i: weights i (low), 16+i (high)
        const uint8_t lo = (in[lo_w >> 1] >> ((lo_w & 1) * 4)) & 0xF;
        const uint8_t hi = (in[hi_w >> 1] >> ((hi_w & 1) * 4)) & 0xF;
        out[1 + i] = static_cast<uint8_t>(lo | (hi << 4));
      }
    }
    return OK;
  });
}

int32_t vok_fmt_mxfp4_from_ggml(const uint8_t* blocks, uint64_t rows, uint64_t cols,
                                uint8_t* weights, uint8_t* scales) {
  using namespace vok;
  return fmt::guarded(__func__, [&]() -> int32_t {
    if (!blocks || !weights || !scales) return ERR_NULL;
    uint64_t count;
    if (int32_t s = fmt::check_blocks(rows, cols, &count); s != OK) return s;
    for (uint64_t b = 0; b < count; ++b) {
      const uint8_t* in = blocks + b * fmt::kGgmlBlockBytes;
      uint8_t code[fmt::kBlock];
      for (int i = 0; i < 16; ++i) {
        code[i] = in[1 + i] & 0xF;
        code[16 + i] = in[1 + i] >> 4;
      }
      scales[b] = in[0];
      uint8_t* out = weights + b * 16;
      for (int i = 0; i < 16; ++i)
        out[i] = static_cast<uint8_t>(code[2 * i] | (code[2 * i + 1] << 4));
    }
    return OK;
  });
}

}  // extern "C"
