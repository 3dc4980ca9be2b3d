// Target regions: code between VOK_TARGET_BEGIN(features) and VOK_TARGET_END
// is compiled for the named instruction-set features, whatever the flags of
// the unit. Both GCC and clang accept the pair, so every level's kernels are
// written once for both compilers. Only kernels of the level the processor
// was found to run (frame/isa.h) may be called.
//
// Keep a region inside its own namespace (vok::avx512, vok::avx2, ...) and
// include no header with inline functions or templates inside it: the linker
// may otherwise keep the vector copy of a shared inline symbol and call it
// from portable code.
#pragma once

#define VOK_PRAGMA(x) _Pragma(#x)

#if defined(__clang__)
#define VOK_TARGET_BEGIN(features) \
  VOK_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define VOK_TARGET_END VOK_PRAGMA(clang attribute pop)
#elif defined(__GNUC__)
#define VOK_TARGET_BEGIN(features) VOK_PRAGMA(GCC push_options) VOK_PRAGMA(GCC target(features))
#define VOK_TARGET_END VOK_PRAGMA(GCC pop_options)
#else
#error "vok_native needs GCC or clang"
#endif

// The feature sets of the two vector levels: exactly what the level choice
// (frame/isa.cpp) checks for, so no unit can use an instruction the chosen
// level does not guarantee.
#define VOK_TARGET_AVX2 "avx2,fma"
#define VOK_TARGET_AVX512 "avx512f,avx512bw,avx512vl,avx2,fma,f16c"
