// MXFP4 row GEMV in both layouts: every kernel variant and both exports at
// every thread count against the plain reference, bit for bit; the same
// matrix in both layouts gives the same y; argument checks.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "reference/gemv_cases.h"
#include "reference/gemv_ref.h"
#include "support.h"
#include "vok_native.h"

namespace {

using vok::gemv::Mx4;
using vok::gemv::Mx4Layout;

struct Shape {
  uint64_t rows, cols, batch;
};

// cols 32 (one block), 544 (column blocks of 512 and 32), 2880; row groups
// with 0-3 single rows; vector groups of 8 and the rest.
const Shape kShapes[] = {{1, 32, 1},   {3, 32, 9},  {4, 544, 8},   {5, 544, 2},  {6, 2880, 9},
                         {9, 64, 1},   {2, 1024, 3}, {7, 512, 8},  {13, 96, 4},  {1, 2880, 2},
                         // Register tiles of 8, 4, 3, 2 and 1 rows, groups of 32
                         // rows, and column blocks crossed by one decode unit.
                         {40, 160, 1}, {17, 4128, 1}, {33, 2080, 2}, {13, 1056, 4},
                         {29, 544, 1}, {13, 1056, 2},
                         {11, 1312, 3}, {35, 544, 8}, {34, 544, 17},
                         // The same for the one-pass limits and column blocks
                         // of the wider tiles (slot-order weights go in
                         // blocks from three vectors on).
                         {5, 16416, 1}, {33, 8224, 2}, {11, 2720, 3}, {11, 5408, 3},
                         {13, 2080, 4}, {13, 4128, 4}, {35, 1056, 8},
                         // Groups of 64 rows, one and a bit, in column blocks.
                         {70, 1056, 8}, {67, 544, 2},
                         // Vector tiles split evenly (five as three and two,
                         // six as three and three, seven as four and three).
                         {7, 1312, 5}, {5, 2080, 6}, {6, 2720, 7}};

// Scale bytes at every edge of the E8M0 range: the subnormal 2^-127, 2^-126,
// 1, the two largest finite scales, and infinity.
const uint8_t kScaleEdges[] = {0, 1, 127, 253, 254, 255};

using Matrix = vt::Mx4Matrix;

Matrix make(uint64_t rows, uint64_t cols, bool specials, uint64_t seed) {
  return vt::make_mx4(rows, cols, specials, seed, 2);
}

std::vector<float> inputs(uint64_t n, bool specials, uint64_t seed) {
  return specials ? vt::random_floats(n, seed, true) : vt::small_ints(n, seed);
}

TEST(GemvMxfp4, MatchesReferenceInBothLayoutsAtEveryLevelAndThreadCount) {
  uint64_t seed = 3;
  for (bool specials : {false, true}) {
    for (const Shape& s : kShapes) {
      const Matrix m = make(s.rows, s.cols, specials, seed += 11);
      const std::vector<float> x = inputs(s.batch * s.cols, specials, seed + 1);
      const uint64_t n = s.rows * s.cols;
      const std::vector<float> w = vref::decode_mx4(m.codes(), m.scales(), n);
      ASSERT_TRUE(vt::same_bits(w.data(), vref::decode_mx4_ggml(m.blocks(), n).data(), n, "layouts"));
      const std::vector<float> expected = vref::gemv(w, s.rows, s.cols, x.data(), s.batch);
      const std::string what = std::to_string(s.rows) + "x" + std::to_string(s.cols) + " batch " +
                               std::to_string(s.batch) + (specials ? " specials" : " ints");
      vref::check_variants(Mx4{m.codes(), m.scales(), Mx4Layout::Separate}, s.rows, s.cols, x.data(), s.batch,
                           expected, what + " separate");
      vref::check_variants(Mx4{m.blocks(), nullptr, Mx4Layout::Ggml}, s.rows, s.cols, x.data(), s.batch,
                           expected, what + " ggml");
      vref::check_export(
          [&](float* y, uint64_t t) {
            return vok_gemv_mxfp4_rows(m.codes(), m.scales(), s.rows, s.cols, x.data(), s.batch, y, t);
          },
          expected, what + " separate");
      vref::check_export(
          [&](float* y, uint64_t t) {
            return vok_gemv_mxfp4_ggml_rows(m.blocks(), s.rows, s.cols, x.data(), s.batch, y, t);
          },
          expected, what + " ggml");
    }
  }
}

// Every code at every scale edge: the decoded weights have the bit patterns
// of the format (-0 for code 8, 2^-128 for code 1 at scale byte 0, infinity
// or NaN at 254/255), and the kernels read them back through a one-hot input.
TEST(GemvMxfp4, EveryCodeAtEveryScaleEdge) {
  EXPECT_EQ(vt::bits(vref::e2m1(8) * vref::e8m0(127)), 0x80000000u);
  EXPECT_EQ(vt::bits(vref::e2m1(1) * vref::e8m0(0)), 0x00200000u);
  EXPECT_EQ(vt::bits(vref::e8m0(0)), 0x00400000u);
  EXPECT_EQ(vt::bits(vref::e8m0(255)), 0x7F800000u);
  EXPECT_EQ(vt::bits(vref::e2m1(15) * vref::e8m0(1)), 0x81C00000u);  // -6 * 2^-126 = -1.5 * 2^-124
  EXPECT_TRUE(std::isinf(vref::e2m1(4) * vref::e8m0(254)));
  EXPECT_FALSE(std::isinf(vref::e2m1(3) * vref::e8m0(254)));
  EXPECT_TRUE(std::isnan(vref::e2m1(8) * vref::e8m0(255)));

  // Row r: scale kScaleEdges[r], weight (r, c) has code c % 16.
  const uint64_t rows = 6, cols = 32;
  std::vector<uint8_t> codes(rows * cols / 2), scales(rows);
  for (uint64_t i = 0; i < codes.size(); ++i)
    codes[i] = static_cast<uint8_t>(((2 * i) % 16) | (((2 * i + 1) % 16) << 4));
  for (uint64_t r = 0; r < rows; ++r) scales[r] = kScaleEdges[r];
  const std::vector<float> w = vref::decode_mx4(codes.data(), scales.data(), rows * cols);
  for (uint64_t c = 0; c < 16; ++c) {
    std::vector<float> x(cols, 0.0f);
    x[c] = 1.0f;
    const std::vector<float> expected = vref::gemv(w, rows, cols, x.data(), 1);
    vref::check_variants(Mx4{codes.data(), scales.data(), Mx4Layout::Separate}, rows, cols, x.data(), 1, expected,
                         "one-hot column " + std::to_string(c));
    // Finite scales: the output is the weight itself (+0 for -0).
    for (uint64_t r = 0; r < 3; ++r) EXPECT_EQ(expected[r], vref::e2m1(c) * vref::e8m0(kScaleEdges[r])) << r;
  }
}

// Every scale byte with every code at several columns of a block, in both
// layouts: the vector decoders may hold the scaled values of each scale in a
// table, so each of the 256 scales must be read back as the format says.
TEST(GemvMxfp4, EveryScaleByteInBothLayouts) {
  const uint64_t rows = 256, cols = 64;
  std::vector<uint8_t> codes(rows * cols / 2), scales(rows * cols / 32), blocks(rows * cols / 32 * 17);
  auto code = [](uint64_t k) { return static_cast<uint8_t>((k * 7 + k / 64) % 16); };
  for (uint64_t k = 0; k < rows * cols; k += 2) codes[k / 2] = static_cast<uint8_t>(code(k) | (code(k + 1) << 4));
  for (uint64_t b = 0; b < scales.size(); ++b) {
    // Row r's two blocks take scale bytes r and 255 - r.
    scales[b] = static_cast<uint8_t>(b % 2 == 0 ? b / 2 : 255 - b / 2);
    uint8_t* blk = &blocks[b * 17];
    blk[0] = scales[b];
    for (uint64_t i = 0; i < 16; ++i) blk[1 + i] = static_cast<uint8_t>(code(32 * b + i) | (code(32 * b + 16 + i) << 4));
  }
  const std::vector<float> w = vref::decode_mx4(codes.data(), scales.data(), rows * cols);
  ASSERT_TRUE(vt::same_bits(w.data(), vref::decode_mx4_ggml(blocks.data(), rows * cols).data(), rows * cols,
                            "layouts"));
  const std::vector<float> x = vt::small_ints(2 * cols, 29);
  const std::vector<float> expected = vref::gemv(w, rows, cols, x.data(), 2);
  vref::check_variants(Mx4{codes.data(), scales.data(), Mx4Layout::Separate}, rows, cols, x.data(), 2, expected,
                       "every scale, separate");
  vref::check_variants(Mx4{blocks.data(), nullptr, Mx4Layout::Ggml}, rows, cols, x.data(), 2, expected,
                       "every scale, ggml");
}

TEST(GemvMxfp4, ArgumentChecksLeaveYUntouched) {
  alignas(8) static uint8_t q[64 * 17] = {};
  alignas(8) static uint8_t sc[64] = {};
  alignas(8) static float x[64 + 2] = {};
  const float* xp = x;
  const float* x2 = reinterpret_cast<const float*>(reinterpret_cast<const char*>(x) + 2);
  const uint64_t big = uint64_t{1} << 61;
  using vref::ArgCase;
  auto sep = [&](const uint8_t* w, const uint8_t* s, uint64_t rows, uint64_t cols, const float* xx,
                 uint64_t batch, float* y, uint64_t t) {
    return vok_gemv_mxfp4_rows(w, s, rows, cols, xx, batch, y, t);
  };
  auto ggml = [&](const uint8_t* w, const uint8_t*, uint64_t rows, uint64_t cols, const float* xx,
                  uint64_t batch, float* y, uint64_t t) {
    return vok_gemv_mxfp4_ggml_rows(w, rows, cols, xx, batch, y, t);
  };
  for (int layout = 0; layout < 2; ++layout) {
    auto call = [&](auto&&... a) { return layout == 0 ? sep(a...) : ggml(a...); };
    const std::string l = layout == 0 ? "separate: " : "ggml: ";
    std::vector<ArgCase> cases = {
        {"null weights", -1, [&](float* y) { return call(nullptr, sc, 2, 32, xp, 1, y, 1); }},
        {"null x", -1, [&](float* y) { return call(q, sc, 2, 32, nullptr, 1, y, 1); }},
        {"null y", -1, [&](float*) { return call(q, sc, 2, 32, xp, 1, nullptr, 1); }},
        {"null before bad cols", -1, [&](float* y) { return call(nullptr, sc, 2, 48, xp, 1, y, 1); }},
        {"cols 48", -6, [&](float* y) { return call(q, sc, 2, 48, xp, 1, y, 1); }},
        {"cols 0", -6, [&](float* y) { return call(q, sc, 2, 0, xp, 1, y, 1); }},
        {"rows 0", -6, [&](float* y) { return call(q, sc, 0, 32, xp, 1, y, 1); }},
        {"batch 0", -6, [&](float* y) { return call(q, sc, 2, 32, xp, 0, y, 1); }},
        {"rows*cols at the limit", -6, [&](float* y) { return call(q, sc, big / 32, 32, xp, 1, y, 1); }},
        {"batch*cols at the limit", -6, [&](float* y) { return call(q, sc, 1, 32, xp, big / 32, y, 1); }},
        {"batch*rows at the limit", -6, [&](float* y) { return call(q, sc, big / 2, 32, xp, 2, y, 1); }},
        {"x at 2 mod 4", -6, [&](float* y) { return call(q, sc, 2, 32, x2, 1, y, 1); }},
        {"y at 2 mod 4", -6, [&](float* y) {
           return call(q, sc, 2, 32, xp, 1, reinterpret_cast<float*>(reinterpret_cast<char*>(y) + 2), 1); }},
        {"threads 1025", -6, [&](float* y) { return call(q, sc, 2, 32, xp, 1, y, 1025); }},
    };
    SCOPED_TRACE(l);
    vref::check_arg_table(cases, 2);
  }
  // Only the separate layout has scales; a null one is a null pointer.
  vref::check_arg_table({{"separate: null scales", -1,
                          [&](float* y) { return vok_gemv_mxfp4_rows(q, nullptr, 2, 32, xp, 1, y, 1); }}},
                        2);
}

}  // namespace
