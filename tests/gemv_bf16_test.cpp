// bf16 row GEMV: every kernel variant and the export at every thread count
// against the plain lane-contract reference, bit for bit; argument checks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "reference/gemv_cases.h"
#include "reference/gemv_ref.h"
#include "support.h"
#include "frame/pool.h"
#include "vok_native.h"

namespace {

using vok::gemv::Bf16;

struct Shape {
  uint64_t rows, cols, batch;
};

// Tile edges of rows (groups of 4), columns (steps of 16, blocks of 512) and
// vectors (groups of 8).
const Shape kShapes[] = {
    {1, 1, 1},    {3, 3, 2},     {4, 4, 1},     {5, 5, 3},    {6, 15, 8},    {7, 16, 9},
    {9, 17, 1},   {4, 31, 8},    {5, 32, 2},    {6, 33, 9},   {3, 511, 1},   {5, 512, 8},
    {6, 513, 9},  {6, 1000, 9},  {17, 1000, 1}, {33, 5, 16},  {16, 64, 1},   {15, 1024, 4},
    {31, 100, 7}, {1, 1000, 9},  {2, 513, 1},
    // Register tiles of 8, 4, 2 and 1 rows, groups of rows, 128-column
    // steps, and the column blocks of 4096, 2048, 1280, 1024, 768, 640 and
    // 512 columns that tiles of 1 to 8 vectors use, each crossed by one.
    {40, 129, 1}, {17, 4097, 1}, {33, 2049, 2}, {11, 1281, 3}, {13, 1025, 4}, {9, 769, 5},
    {7, 641, 6},  {6, 513, 7},   {35, 513, 8},  {34, 1000, 17}, {12, 127, 10}, {65, 257, 2},
    // The same for the one-pass limits and column blocks of the wider tiles:
    // one pass up to 16384, 8192, 5376 and 4096 columns for 1 to 4 vectors,
    // then blocks of 8192, 4096, 2688 and 2048; blocks of 1536, 1280, 1152
    // and 1024 columns for 5 to 8 vectors.
    {5, 16385, 1}, {33, 8193, 2}, {11, 5377, 3}, {13, 4097, 4}, {9, 1537, 5}, {7, 1281, 6},
    {6, 1153, 7},  {35, 1025, 8},
    // Groups of 64 rows, one and a bit, in column blocks.
    {70, 1025, 8}, {67, 1537, 5},
    // 16 KiB blocks (4096, 2048 and 1280 columns for 1 to 3 vectors) of the
    // tiles for more than two vectors, crossed also by the last group of
    // one or two vectors of a batch of nine or ten.
    {5, 4097, 9}, {7, 2049, 10}, {9, 1281, 3}, {9, 2561, 3},
    // At AVX2 (three vectors per tile): row groups of 32 whose passes share
    // the next group's requests, one and a bit, over eight passes (three
    // vector groups), and a batch of more passes than share (seven vector
    // groups) in groups of 64.
    {37, 1281, 20}, {70, 1281, 49},
};

struct Fixture {
  std::vector<uint16_t> w;
  std::vector<float> x;
};

// Small integers: exact in any order, so a mismatch is an indexing fault.
// Random floats with NaN, infinities, signed zeros and subnormals: a mismatch
// is an order or rounding fault.
Fixture make(const Shape& s, bool specials, uint64_t seed) {
  Fixture f;
  if (specials) {
    f.w = vt::random_bf16(s.rows * s.cols, seed, true);
    f.x = vt::random_floats(s.batch * s.cols, seed + 1, true);
  } else {
    std::vector<float> wf = vt::small_ints(s.rows * s.cols, seed);
    f.w.resize(wf.size());
    for (size_t i = 0; i < wf.size(); ++i) f.w[i] = static_cast<uint16_t>(vt::bits(wf[i]) >> 16);
    f.x = vt::small_ints(s.batch * s.cols, seed + 1);
  }
  return f;
}

std::string describe(const Shape& s, bool specials) {
  return std::to_string(s.rows) + "x" + std::to_string(s.cols) + " batch " +
         std::to_string(s.batch) + (specials ? " specials" : " ints");
}

TEST(GemvBf16, MatchesReferenceAtEveryLevelAndThreadCount) {
  uint64_t seed = 1;
  for (bool specials : {false, true}) {
    for (const Shape& s : kShapes) {
      const Fixture f = make(s, specials, seed += 7);
      const std::vector<float> expected =
          vref::gemv(vref::decode_bf16(f.w.data(), f.w.size()), s.rows, s.cols, f.x.data(), s.batch);
      const std::string what = describe(s, specials);
      vref::check_variants(Bf16{f.w.data()}, s.rows, s.cols, f.x.data(), s.batch, expected, what);
      vref::check_export(
          [&](float* y, uint64_t t) {
            return vok_gemv_bf16_rows(f.w.data(), s.rows, s.cols, f.x.data(), s.batch, y, t);
          },
          expected, what);
    }
  }
}

// x anywhere off a line (one and two vectors read it where it lies, or from
// a copy on a line) gives the reference bits; three vectors copy it into
// blocks anyway.
TEST(GemvBf16, XAtEveryOffsetFromALine) {
  for (const Shape& s : {Shape{37, 1000, 1}, Shape{9, 4097, 2}, Shape{6, 513, 3}}) {
    const Fixture f = make(s, false, s.cols);  // exact sums: a wrong x shows
    const std::vector<float> expected =
        vref::gemv(vref::decode_bf16(f.w.data(), f.w.size()), s.rows, s.cols, f.x.data(), s.batch);
    std::vector<float> room(f.x.size() + 32);
    float* line = room.data() + (16 - reinterpret_cast<uintptr_t>(room.data()) / 4 % 16) % 16;
    for (uint64_t off = 0; off < 16; ++off) {
      std::copy(f.x.begin(), f.x.end(), line + off);
      vref::check_export(
          [&](float* y, uint64_t t) {
            return vok_gemv_bf16_rows(f.w.data(), s.rows, s.cols, line + off, s.batch, y, t);
          },
          expected, describe(s, false) + " x " + std::to_string(off) + " floats off a line");
    }
  }
}

// A batch of nine is a group of eight and a group of one; each vector's result
// equals a call with that vector alone.
TEST(GemvBf16, BatchEqualsSeparateCalls) {
  const Shape s{6, 1000, 9};
  const Fixture f = make(s, true, 99);
  std::vector<float> all(s.batch * s.rows);
  ASSERT_EQ(vok_gemv_bf16_rows(f.w.data(), s.rows, s.cols, f.x.data(), s.batch, all.data(), 1), 0);
  for (uint64_t b = 0; b < s.batch; ++b) {
    std::vector<float> one(s.rows);
    ASSERT_EQ(vok_gemv_bf16_rows(f.w.data(), s.rows, s.cols, f.x.data() + b * s.cols, 1, one.data(), 2), 0);
    EXPECT_TRUE(vt::same_bits(all.data() + b * s.rows, one.data(), s.rows, "vector " + std::to_string(b)));
  }
}

// A NaN weight poisons only its own row; an infinite input every row that
// multiplies it by a non-zero weight.
TEST(GemvBf16, SpecialValuesStayInTheirOutputs) {
  const uint64_t rows = 5, cols = 40;
  std::vector<uint16_t> w(rows * cols, 0x3F80);  // 1.0
  w[2 * cols + 7] = 0x7FC0;                      // NaN in row 2
  std::vector<float> x(cols, 1.0f);
  std::vector<float> y(rows);
  ASSERT_EQ(vok_gemv_bf16_rows(w.data(), rows, cols, x.data(), 1, y.data(), 0), 0);
  for (uint64_t r = 0; r < rows; ++r) EXPECT_EQ(std::isnan(y[r]), r == 2) << r;
}

// A single row runs on the calling thread whatever the thread count: no
// pool is built for the requested count (5 is used by no other test).
TEST(GemvBf16, OneRowNeverBuildsAPool) {
  const uint64_t cols = 64;
  std::vector<uint16_t> w(cols, 0x3F80);
  std::vector<uint8_t> codes(cols / 2, 0x22), scales(cols / 32, 127), lo(cols, 0);
  const uint8_t table[16] = {0x3F};
  std::vector<float> x(cols, 1.0f), y(1, vref::kSentinel);
  const std::size_t before = vok::seam::pool_count();
  ASSERT_EQ(vok_gemv_bf16_rows(w.data(), 1, cols, x.data(), 1, y.data(), 5), 0);
  EXPECT_EQ(y[0], 64.0f);
  ASSERT_EQ(vok_gemv_mxfp4_rows(codes.data(), scales.data(), 1, cols, x.data(), 1, y.data(), 5), 0);
  EXPECT_EQ(y[0], 64.0f);
  ASSERT_EQ(vok_gemv_p12_rows(lo.data(), codes.data(), table, nullptr, nullptr, 0, 1, cols, x.data(), 1, y.data(), 5), 0);
  EXPECT_EQ(y[0], 0.0f);  // code 2 selects high byte 0x00
  EXPECT_EQ(vok::seam::pool_count(), before);
}

TEST(GemvBf16, ArgumentChecksLeaveYUntouched) {
  alignas(8) static uint16_t w[64 + 2] = {};
  alignas(8) static float x[32 + 2] = {};
  const uint16_t* wp = w;
  const float* xp = x;
  const uint64_t big = uint64_t{1} << 61;
  using vref::ArgCase;
  const std::vector<ArgCase> cases = {
      {"null weights", -1, [&](float* y) { return vok_gemv_bf16_rows(nullptr, 2, 4, xp, 1, y, 1); }},
      {"null x", -1, [&](float* y) { return vok_gemv_bf16_rows(wp, 2, 4, nullptr, 1, y, 1); }},
      {"null y", -1, [&](float*) { return vok_gemv_bf16_rows(wp, 2, 4, xp, 1, nullptr, 1); }},
      {"null before zero size", -1, [&](float* y) { return vok_gemv_bf16_rows(nullptr, 0, 4, xp, 1, y, 1); }},
      {"rows 0", -6, [&](float* y) { return vok_gemv_bf16_rows(wp, 0, 4, xp, 1, y, 1); }},
      {"cols 0", -6, [&](float* y) { return vok_gemv_bf16_rows(wp, 2, 0, xp, 1, y, 1); }},
      {"batch 0", -6, [&](float* y) { return vok_gemv_bf16_rows(wp, 2, 4, xp, 0, y, 1); }},
      {"rows*cols at the limit", -6, [&](float* y) { return vok_gemv_bf16_rows(wp, big / 4, 4, xp, 1, y, 1); }},
      {"rows*cols overflows", -6, [&](float* y) { return vok_gemv_bf16_rows(wp, uint64_t{1} << 33, uint64_t{1} << 31, xp, 1, y, 1); }},
      {"batch*cols at the limit", -6, [&](float* y) { return vok_gemv_bf16_rows(wp, 1, 4, xp, big / 4, y, 1); }},
      {"batch*rows at the limit", -6, [&](float* y) { return vok_gemv_bf16_rows(wp, 4, 1, xp, big / 4, y, 1); }},
      {"odd weights", -6, [&](float* y) {
         return vok_gemv_bf16_rows(reinterpret_cast<const uint16_t*>(reinterpret_cast<const char*>(wp) + 1), 2, 4, xp, 1, y, 1); }},
      {"x at 2 mod 4", -6, [&](float* y) {
         return vok_gemv_bf16_rows(wp, 2, 4, reinterpret_cast<const float*>(reinterpret_cast<const char*>(xp) + 2), 1, y, 1); }},
      {"y at 2 mod 4", -6, [&](float* y) {
         return vok_gemv_bf16_rows(wp, 2, 4, xp, 1, reinterpret_cast<float*>(reinterpret_cast<char*>(y) + 2), 1); }},
      {"threads 1025", -6, [&](float* y) { return vok_gemv_bf16_rows(wp, 2, 4, xp, 1, y, 1025); }},
  };
  vref::check_arg_table(cases, 2);
  // 1024 threads is accepted (one row runs on the calling thread, so no pool
  // of that size is built).
  std::vector<float> y(1, vref::kSentinel);
  EXPECT_EQ(vok_gemv_bf16_rows(wp, 1, 4, xp, 1, y.data(), 1024), 0);
  EXPECT_EQ(y[0], 0.0f);
}

}  // namespace
