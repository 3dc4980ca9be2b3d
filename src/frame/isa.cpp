/*
 * Turns CPUID and XCR0 words into one of three kernel levels. read_cpu_features gathers the words,
 * choose_isa decides from them and the override, and isa() keeps the first answer, so later
 * changes to VOK_NATIVE_ISA have no effect. level_runs asks choose_isa too, which keeps both on
 * the same feature tests.
 */
#include "frame/isa.h"

#include <cpuid.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vok {
namespace {

bool bit(uint64_t word, int n) { return (word >> n) & 1; }

}  // namespace

Isa choose_isa(const CpuFeatures& f, const char* env) {
  const bool os_xsave = bit(f.leaf1_ecx, 26) && bit(f.leaf1_ecx, 27);
  // XCR0 bits 1 and 2 say that the OS saves the SSE and AVX registers; having the instructions
  // alone is not enough.
  const bool avx_state = os_xsave && bit(f.xcr0, 1) && bit(f.xcr0, 2);
  const uint32_t leaf7 = f.max_leaf >= 7 ? f.leaf7_ebx : 0;
  const bool avx2_level = avx_state && bit(leaf7, 5) && bit(f.leaf1_ecx, 12);
  // AVX-512 F, BW and VL (leaf 7 EBX bits 16, 30, 31): the AVX-512 units are
  // compiled for all three (frame/target.h), so each must be present.
  const bool avx512_level = avx2_level && bit(f.xcr0, 5) && bit(f.xcr0, 6) && bit(f.xcr0, 7) &&
                            bit(f.leaf1_ecx, 29) && bit(leaf7, 16) && bit(leaf7, 30) && bit(leaf7, 31);
  const Isa automatic = avx512_level ? Isa::Avx512 : avx2_level ? Isa::Avx2 : Isa::Scalar;
  if (env != nullptr) {
    // The override can lower the level but not raise it: "avx2" without AVX2 support gives Scalar,
    // and an unknown value falls through to the automatic choice.
    if (std::strcmp(env, "avx2") == 0) return avx2_level ? Isa::Avx2 : Isa::Scalar;
    if (std::strcmp(env, "scalar") == 0) return Isa::Scalar;
  }
  return automatic;
}

CpuFeatures read_cpu_features() {
  CpuFeatures f;
  unsigned a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return f;
  f.max_leaf = a;
  if (f.max_leaf >= 1) {
    __cpuid(1, a, b, c, d);
    f.leaf1_ecx = c;
  }
  if (f.max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    f.leaf7_ebx = b;
  }
  // XGETBV is only defined when the OS has enabled XSAVE.
  if (((f.leaf1_ecx >> 27) & 1) != 0) {
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    f.xcr0 = (uint64_t{hi} << 32) | lo;
  }
  return f;
}

bool level_runs(Isa level, const CpuFeatures& f) {
  switch (level) {
    case Isa::Avx512: return choose_isa(f, nullptr) == Isa::Avx512;
    // Passing "avx2" caps the choice, so an AVX-512 processor also answers true here.
    case Isa::Avx2: return choose_isa(f, "avx2") == Isa::Avx2;
    default: return true;
  }
}

bool level_runs(Isa level) {
  static const CpuFeatures features = read_cpu_features();
  return level_runs(level, features);
}

namespace {
std::once_flag CACHED_ONCE;
Isa CACHED = Isa::Scalar;
}  // namespace

Isa isa() {
  std::call_once(CACHED_ONCE, [] { CACHED = choose_isa(read_cpu_features(), std::getenv("VOK_NATIVE_ISA")); });
  return CACHED;
}

}  // namespace vok
