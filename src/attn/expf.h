// The single-precision exponential of the attention kernels, in vector form.
//
// The C library this library is built against (glibc 2.27 and later) computes
// expf(x) for |x| < 88 in double precision, with every step correctly rounded:
//   kd = fma(N / ln 2, x, 1.5 * 2^52)     (ki = the bits of kd; N = 32)
//   kd = kd - 1.5 * 2^52                   (k = round(x * N / ln 2))
//   r  = fma(N / ln 2, x, -kd)
//   s  = the double with bits kTable[ki % N] + (ki << 47)   (2^(k / N))
//   y  = fma(fma(C0, r, C1), r * r, fma(C2, r, 1)) * s
//   expf(x) = (float) y
// and treats |x| >= 88, infinities and NaN apart. The vector levels run the
// same double operations lane by lane and hand every lane of that special
// range to expf itself, so they return the C library's bits. Because a
// different C library could compute expf differently, a process uses the
// vector form only after `vector_expf_agrees` has found it equal to expf on a
// fixed set of inputs; otherwise the kernels call expf.
#pragma once

#include <math.h>

#include <cstdint>

namespace vok::attn {

inline constexpr uint64_t kExpTable[32] = {
    0x3ff0000000000000ull, 0x3fefd9b0d3158574ull, 0x3fefb5586cf9890full, 0x3fef9301d0125b51ull,
    0x3fef72b83c7d517bull, 0x3fef54873168b9aaull, 0x3fef387a6e756238ull, 0x3fef1e9df51fdee1ull,
    0x3fef06fe0a31b715ull, 0x3feef1a7373aa9cbull, 0x3feedea64c123422ull, 0x3feece086061892dull,
    0x3feebfdad5362a27ull, 0x3feeb42b569d4f82ull, 0x3feeab07dd485429ull, 0x3feea47eb03a5585ull,
    0x3feea09e667f3bcdull, 0x3fee9f75e8ec5f74ull, 0x3feea11473eb0187ull, 0x3feea589994cce13ull,
    0x3feeace5422aa0dbull, 0x3feeb737b0cdc5e5ull, 0x3feec49182a3f090ull, 0x3feed503b23e255dull,
    0x3feee89f995ad3adull, 0x3feeff76f2fb5e47ull, 0x3fef199bdd85529cull, 0x3fef3720dcef9069ull,
    0x3fef5818dcfba487ull, 0x3fef7c97337b9b5full, 0x3fefa4afa2a490daull, 0x3fefd0765b6e4540ull,
};
inline constexpr double kExpInvLn2N = 0x1.71547652b82fep+5;  // 32 / ln 2
inline constexpr double kExpShift = 0x1.8p+52;
inline constexpr double kExpC0 = 0x1.c6af84b912394p-20;
inline constexpr double kExpC1 = 0x1.ebfce50fac4f3p-13;
inline constexpr double kExpC2 = 0x1.62e42ff0c52d6p-6;
// Lanes whose bits, shifted right by 20 and without the sign, reach this
// (|x| >= 88, infinities, NaN) go to expf.
inline constexpr uint32_t kExpSpecialTop = 0x42b;

// out[i] = expf(in[i]) for i < n, sixteen at a time (n a multiple of 16).
// Callable only when the processor runs the level.
using ExpFn = void (*)(const float* in, float* out, uint64_t n);
void expf_avx512(const float* in, float* out, uint64_t n);
void expf_avx2(const float* in, float* out, uint64_t n);

// out[l] = expf(in[l]) for every lane l set in `special` (lanes of the
// special range, which the vector form leaves to the C library).
inline void expf_special_lanes(const float* in, float* out, uint32_t special) {
  while (special) {
    const int l = __builtin_ctz(special);
    out[l] = expf(in[l]);
    special &= special - 1;
  }
}

// Whether fn returns expf's bits on 2^15 fixed inputs that reach every
// exponent of the ordinary range, every table entry, the special range and a
// fine grid of the attention arguments (x <= 0). Uses 2 KiB of stack.
bool vector_expf_agrees(ExpFn fn);

}  // namespace vok::attn
