// Shared helpers of the test suites: bit-exact comparison, fixtures, and the
// list of instruction-set levels this processor can run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/isa.h"

namespace vt {

// One run of a command-line tool.
struct ToolRun {
  int code = -1;    // exit status; -1 when it did not exit (killed after the timeout)
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `tool` with `args` (each quoted for the shell), `env` (e.g.
// "env VOK_NATIVE_ISA=avx2") in front; a run that hangs is killed after
// `timeout_s` seconds and fails its test instead of blocking it.
ToolRun run_tool(const std::string& tool, const std::vector<std::string>& args,
                 const std::string& env = "", int timeout_s = 300);

inline uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
inline float from_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline float bf16_to_f32(uint16_t w) { return from_bits(uint32_t{w} << 16); }

// Bit-for-bit equality of two float arrays; on failure names the first
// differing index and both values in hex. `what` describes the case.
::testing::AssertionResult same_bits(const float* expected, const float* actual, size_t n,
                                     const std::string& what = "");

// Deterministic generator (splitmix64) for fixtures.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed) {}
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi).
  float uniform(float lo, float hi) {
    return lo + (hi - lo) * static_cast<float>((next() >> 40) * (1.0 / 16777216.0));
  }
};

// Random floats in [-1, 1); with `specials`, about one in 16 is NaN, an
// infinity, a signed zero or a subnormal.
std::vector<float> random_floats(size_t n, uint64_t seed, bool specials = false);
// The same as bf16 words (upper halves).
std::vector<uint16_t> random_bf16(size_t n, uint64_t seed, bool specials = false);
// Small integers (exact in any summation order): catch indexing faults.
std::vector<float> small_ints(size_t n, uint64_t seed, int range = 4);

// An MXFP4 matrix in the separate layout (codes, scales) and the same numbers
// in 17-byte blocks (scale byte, then byte i holding code i in its low and
// code 16 + i in its high nibble). Every array starts at an odd address: the
// layouts need no alignment.
struct Mx4Matrix {
  std::vector<uint8_t> code_store, scale_store, block_store;
  const uint8_t* codes() const { return code_store.data() + 1; }
  const uint8_t* scales() const { return scale_store.data() + 1; }
  const uint8_t* blocks() const { return block_store.data() + 1; }
};
// Random codes. Scales 1/2, 1 and 2 keep small-integer products exact; with
// `specials`, every `edge_every`-th block takes the next edge of the scale
// range (2^-127, 2^-126, 1, the two largest finite scales, infinity) and the
// others random scales around 1.
Mx4Matrix make_mx4(uint64_t rows, uint64_t cols, bool specials, uint64_t seed, uint64_t edge_every);

// Levels this processor supports, highest first (the kernels of the other
// levels must never run here).
std::vector<vok::Isa> supported_levels();
const char* level_name(vok::Isa level);

// Thread counts every parallel export is tested with.
inline const std::vector<uint64_t> kThreadCounts = {0, 1, 2, 3, 7, 8, 64};

}  // namespace vt
