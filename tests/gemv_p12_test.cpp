// P12 row GEMV: every kernel variant and the export at every thread count
// against the plain reference, bit for bit; a P12 matrix gives exactly the
// bf16 kernel's result for the bf16 matrix it encodes; escape-list checks.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "reference/gemv_cases.h"
#include "reference/gemv_ref.h"
#include "support.h"
#include "vok_native.h"

namespace {

using vok::gemv::Bf16;
using vok::gemv::P12;

// One weight matrix in P12 form, built by encode and read by check_case. Each weight is a bf16
// value split in two: its low byte sits in lo, and its high byte comes either from the 16-entry
// table through a 4-bit code or, for an escaped position, from esc_hi.
struct Encoded {
  std::vector<uint8_t> lo, codes, table;
  // esc_pos and esc_hi run in parallel: esc_hi[i] is the high byte of the weight at flat index
  // esc_pos[i]. The index is 32-bit, so rows * cols must fit in int32_t.
  std::vector<int32_t> esc_pos;
  std::vector<uint8_t> esc_hi;
  // The returned P12 only borrows these vectors, so the Encoded must outlive it and must not be
  // resized meanwhile. An empty escape list gives null pointers with count 0, a form the export
  // accepts.
  P12 desc() const {
    return {lo.data(), codes.data(), table.data(), esc_pos.empty() ? nullptr : esc_pos.data(),
            esc_hi.empty() ? nullptr : esc_hi.data(), esc_pos.size()};
  }
};

// Table = the 16 most frequent high bytes, every other weight an escape;
// `forced` positions are escaped as well, with a code that points elsewhere,
// so the escape must win over the code.
Encoded encode(const std::vector<uint16_t>& w, const std::set<uint64_t>& forced) {
  std::map<uint8_t, uint64_t> freq;
  for (uint16_t v : w) ++freq[static_cast<uint8_t>(v >> 8)];
  std::vector<std::pair<uint64_t, uint8_t>> order;
  for (auto [hi, n] : freq) order.push_back({n, hi});
  // Sorting through reverse iterators leaves the pairs in descending order: highest count first,
  // and on equal counts the larger high byte first, so the table is deterministic.
  std::sort(order.rbegin(), order.rend());
  Encoded e;
  // With fewer than 16 distinct high bytes the tail keeps this filler. If 0xEE is itself a high
  // byte in use, its code may name a filler entry, which still decodes correctly.
  e.table.assign(16, 0xEE);
  for (size_t j = 0; j < order.size() && j < 16; ++j) e.table[j] = order[j].second;
  e.lo.resize(w.size());
  // Two codes share a byte, and an odd count rounds up, leaving the last high nibble 0. The zero
  // fill matters because the loop below ORs the nibbles in.
  e.codes.assign((w.size() + 1) / 2, 0);
  for (uint64_t k = 0; k < w.size(); ++k) {
    const uint8_t hi = static_cast<uint8_t>(w[k] >> 8);
    e.lo[k] = static_cast<uint8_t>(w[k]);
    // 16 is one past the last valid code and means that the high byte is not in the table.
    unsigned code = 16;
    for (unsigned j = 0; j < 16; ++j)
      if (e.table[j] == hi) code = j;
    if (code == 16 || forced.count(k)) {
      // k only grows, so the positions come out strictly increasing, as the export requires: equal
      // or decreasing pairs are rejected.
      e.esc_pos.push_back(static_cast<int32_t>(k));
      e.esc_hi.push_back(hi);
      // Moves the stored code off the right entry. A forced weight with code 3 stores 4, code 15
      // wraps to 0, and a weight missing from the table stores 17 % 16 = 1.
      code = (code + 1) % 16;
    }
    // Even k takes the low nibble and odd k the high one. Rows are not padded: with 17 columns,
    // row 1 starts at k = 17, the high nibble of byte 8.
    e.codes[k / 2] |= static_cast<uint8_t>((code & 15) << (4 * (k % 2)));
  }
  return e;
}

// x holds batch vectors of cols floats, and the result holds batch * rows floats.
struct Shape {
  uint64_t rows, cols, batch;
};

// Odd column counts (odd rows start in a high nibble), column blocks of 512
// with tails, tile edges of rows and vectors.
const Shape kShapes[] = {{1, 1, 1},  {2, 3, 2},   {5, 17, 9},  {6, 1000, 9}, {9, 33, 1},
                         {4, 513, 8}, {7, 31, 3},  {3, 512, 1}, {5, 1023, 2}, {8, 16, 8},
                         // Register tiles of 8, 4, 3, 2 and 1 rows, groups of 32
                         // rows, 128-column steps and the column blocks of 4096,
                         // 2048, 1024 and 512 columns, each crossed by one.
                         {40, 129, 1}, {17, 4097, 1}, {33, 2049, 2}, {13, 1025, 4},
                         {35, 513, 8}, {34, 1001, 17}, {16, 128, 3},
                         // The same for the one-pass limits and column blocks
                         // of the wider tiles.
                         {5, 16385, 1}, {33, 8193, 2}, {11, 5377, 3}, {13, 4097, 4},
                         {35, 1025, 8},
                         // Even widths, whose rows may decode 32 columns at a
                         // time, ending on a lone 16 (and a tail) in a pass or
                         // a column block.
                         {9, 1008, 1}, {6, 2000, 8}, {12, 4114, 2}, {5, 48, 3}, {7, 1552, 5},
                         // Vector tiles split evenly, odd and even widths.
                         {7, 1025, 7}, {5, 2082, 6}, {6, 1311, 6},
                         // Groups of 64 rows, one and a bit, in column blocks.
                         {70, 1025, 8}, {67, 2000, 5},
                         // A vector group decoded once (AVX2, five to eight
                         // vectors) whose rows end in 32-column units, a
                         // lone 16 and a tail.
                         {6, 2002, 6}};

// Forces escapes at the first and last column of each row and on both sides of the column steps at
// 128, 512, 1024, 2048 and 4096. The set drops repeats: with 129 columns a row yields 0, 127 and
// 128, the last found twice.
std::set<uint64_t> border_escapes(const Shape& s) {
  std::set<uint64_t> f;
  for (uint64_t r = 0; r < s.rows; ++r) {
    f.insert(r * s.cols);
    f.insert(r * s.cols + s.cols - 1);
    for (uint64_t c : {127, 128, 511, 512, 1023, 1024, 2047, 2048, 4095, 4096})
      if (c < s.cols) f.insert(r * s.cols + c);
  }
  return f;
}

std::vector<uint16_t> weights(uint64_t n, bool specials, uint64_t seed) {
  if (specials) return vt::random_bf16(n, seed, true);
  std::vector<float> f = vt::small_ints(n, seed);
  std::vector<uint16_t> w(n);
  // bf16 is the upper half of a 32-bit float, so 1.0f, 0x3F800000, becomes 0x3F80. Dropping the
  // lower half loses nothing for integers of up to 8 significant bits.
  for (uint64_t i = 0; i < n; ++i) w[i] = static_cast<uint16_t>(vt::bits(f[i]) >> 16);
  return w;
}

// Proves the encoding first, then computes one expected result from the decoded weights and holds
// the kernel variants, the export and the bf16 kernel to it. A failed ASSERT leaves only this
// function, so the calling test goes on to its next case.
void check_case(const Shape& s, const std::vector<uint16_t>& w, const Encoded& e,
                const std::vector<float>& x, const std::string& what) {
  const uint64_t n = s.rows * s.cols;
  const std::vector<float> dec = vref::decode_p12(e.lo.data(), e.codes.data(), e.table.data(),
                                                  e.esc_pos.data(), e.esc_hi.data(), e.esc_pos.size(), n);
  // The encoding is exact.
  ASSERT_TRUE(vt::same_bits(vref::decode_bf16(w.data(), n).data(), dec.data(), n, what + " decode"));
  const std::vector<float> expected = vref::gemv(dec, s.rows, s.cols, x.data(), s.batch);
  const P12 d = e.desc();
  vref::check_variants(d, s.rows, s.cols, x.data(), s.batch, expected, what);
  vref::check_export(
      [&](float* y, uint64_t t) {
        return vok_gemv_p12_rows(d.lo, d.codes, d.hi_table, d.esc_pos, d.esc_hi, d.esc_count, s.rows,
                                 s.cols, x.data(), s.batch, y, t);
      },
      expected, what);
  // The same as the bf16 kernel on the bf16 matrix.
  std::vector<float> yb(s.batch * s.rows);
  ASSERT_EQ(vok_gemv_bf16_rows(w.data(), s.rows, s.cols, x.data(), s.batch, yb.data(), 2), 0);
  EXPECT_TRUE(vt::same_bits(expected.data(), yb.data(), yb.size(), what + " vs bf16"));
}

TEST(GemvP12, MatchesReferenceAndBf16AtEveryLevelAndThreadCount) {
  uint64_t seed = 5;
  for (bool specials : {false, true}) {
    for (const Shape& s : kShapes) {
      // The seed advances by 13 per shape and x uses seed + 1, so weights and vectors never share
      // a seed: 18 and 19 first, then 31 and 32.
      const std::vector<uint16_t> w = weights(s.rows * s.cols, specials, seed += 13);
      const std::vector<float> x =
          specials ? vt::random_floats(s.batch * s.cols, seed + 1, true) : vt::small_ints(s.batch * s.cols, seed + 1);
      const std::string what = std::to_string(s.rows) + "x" + std::to_string(s.cols) + " batch " +
                               std::to_string(s.batch) + (specials ? " specials" : " ints");
      // The same weights and vectors run twice: first with only the escapes the table makes
      // necessary, then with the border positions added.
      check_case(s, w, encode(w, {}), x, what);
      check_case(s, w, encode(w, border_escapes(s)), x, what + " border escapes");
    }
  }
}

// Every weight an escape: the table is never used.
TEST(GemvP12, AllEscapes) {
  const Shape s{5, 600, 9};
  const std::vector<uint16_t> w = weights(s.rows * s.cols, true, 77);
  std::set<uint64_t> all;
  for (uint64_t k = 0; k < s.rows * s.cols; ++k) all.insert(k);
  // Forcing all 3000 positions lets the table be overwritten afterwards without changing any
  // weight, since each high byte now comes from esc_hi.
  Encoded e = encode(w, all);
  std::fill(e.table.begin(), e.table.end(), 0x7F);  // every code would be NaN or infinity
  ASSERT_EQ(e.esc_pos.size(), s.rows * s.cols);
  check_case(s, w, e, vt::random_floats(s.batch * s.cols, 78, true), "all escapes");
}

TEST(GemvP12, ArgumentChecksLeaveYUntouched) {
  // A 2 x 3 matrix; positions must lie in [0, 6).
  static const uint8_t lo[6] = {}, codes[3] = {}, table[16] = {};
  // The spare element keeps a read of three floats inside the array when x is shifted by 2 bytes:
  // 2 + 12 = 14 of 16 bytes. The alignment makes that shifted address exactly 2 mod 4.
  alignas(8) static float x[3 + 1] = {};
  alignas(8) static int32_t pos_store[8] = {};
  static const uint8_t hi[8] = {};
  const float* xp = x;
  auto call = [&](const uint8_t* l, const uint8_t* c, const uint8_t* t, const int32_t* p,
                  const uint8_t* h, uint64_t count, uint64_t rows, uint64_t cols, const float* xx,
                  uint64_t batch, float* y, uint64_t threads) {
    return vok_gemv_p12_rows(l, c, t, p, h, count, rows, cols, xx, batch, y, threads);
  };
  struct Esc {
    const char* name;
    std::vector<int32_t> pos;
  };
  using vref::ArgCase;
  // Null pointers must give -1 and bad sizes, alignment or escape lists -6. Null is tested first:
  // a null lo together with zero rows still expects -1.
  std::vector<ArgCase> cases = {
      {"null lo", -1, [&](float* y) { return call(nullptr, codes, table, nullptr, nullptr, 0, 2, 3, xp, 1, y, 1); }},
      {"null codes", -1, [&](float* y) { return call(lo, nullptr, table, nullptr, nullptr, 0, 2, 3, xp, 1, y, 1); }},
      {"null table", -1, [&](float* y) { return call(lo, codes, nullptr, nullptr, nullptr, 0, 2, 3, xp, 1, y, 1); }},
      {"null x", -1, [&](float* y) { return call(lo, codes, table, nullptr, nullptr, 0, 2, 3, nullptr, 1, y, 1); }},
      {"null y", -1, [&](float*) { return call(lo, codes, table, nullptr, nullptr, 0, 2, 3, xp, 1, nullptr, 1); }},
      {"escapes without esc_hi", -1, [&](float* y) { return call(lo, codes, table, pos_store, nullptr, 1, 2, 3, xp, 1, y, 1); }},
      {"escapes without esc_pos", -1, [&](float* y) { return call(lo, codes, table, nullptr, hi, 1, 2, 3, xp, 1, y, 1); }},
      {"null before zero rows", -1, [&](float* y) { return call(nullptr, codes, table, nullptr, nullptr, 0, 0, 3, xp, 1, y, 1); }},
      {"rows 0", -6, [&](float* y) { return call(lo, codes, table, nullptr, nullptr, 0, 0, 3, xp, 1, y, 1); }},
      {"cols 0", -6, [&](float* y) { return call(lo, codes, table, nullptr, nullptr, 0, 2, 0, xp, 1, y, 1); }},
      {"batch 0", -6, [&](float* y) { return call(lo, codes, table, nullptr, nullptr, 0, 2, 3, xp, 0, y, 1); }},
      {"rows*cols at the limit", -6, [&](float* y) {
         // The product is 2^61, which still fits in 64 bits, so a check for wraparound alone would
         // not reject it.
         return call(lo, codes, table, nullptr, nullptr, 0, uint64_t{1} << 60, 2, xp, 1, y, 1); }},
      {"batch*rows overflows", -6, [&](float* y) {
         // With one column rows * cols is just 2^40, but batch * rows is 2^80, which wraps to 0 in
         // 64 bits.
         return call(lo, codes, table, nullptr, nullptr, 0, uint64_t{1} << 40, 1, xp, uint64_t{1} << 40, y, 1); }},
      {"x at 2 mod 4", -6, [&](float* y) {
         return call(lo, codes, table, nullptr, nullptr, 0, 2, 3, reinterpret_cast<const float*>(reinterpret_cast<const char*>(xp) + 2), 1, y, 1); }},
      {"y at 2 mod 4", -6, [&](float* y) {
         return call(lo, codes, table, nullptr, nullptr, 0, 2, 3, xp, 1, reinterpret_cast<float*>(reinterpret_cast<char*>(y) + 2), 1); }},
      {"esc_count above rows*cols", -6, [&](float* y) { return call(lo, codes, table, pos_store, hi, 7, 2, 3, xp, 1, y, 1); }},
      {"esc_pos misaligned", -6, [&](float* y) {
         return call(lo, codes, table, reinterpret_cast<const int32_t*>(reinterpret_cast<const char*>(pos_store) + 2), hi, 1, 2, 3, xp, 1, y, 1); }},
      {"threads 1025", -6, [&](float* y) { return call(lo, codes, table, nullptr, nullptr, 0, 2, 3, xp, 1, y, 1025); }},
  };
  // Escape lists that fail the scan; each is checked on its own.
  const std::vector<Esc> bad = {{"equal positions", {1, 1}},      {"decreasing pair", {0, 4, 2}},
                                {"negative first", {-1, 2}},      {"position rows*cols", {0, 6}},
                                {"large negative", {0, INT32_MIN}}, {"last of many too large", {0, 1, 2, 3, 4, 5, 7}}};
  // The stored lambdas refer to elements of bad, so bad must stay alive and unchanged until
  // check_arg_table has run. The arrays they use, x included, are static and need no capture.
  for (const Esc& b : bad) {
    cases.push_back({b.name, -6, [&b, &call](float* y) {
                       return call(lo, codes, table, b.pos.data(), hi, b.pos.size(), 2, 3, x, 1, y, 1);
                     }});
  }
  vref::check_arg_table(cases, 2);

  // Accepted: no escapes with null pointers; every position once.
  std::vector<float> y(2, vref::kSentinel);
  EXPECT_EQ(call(lo, codes, table, nullptr, nullptr, 0, 2, 3, xp, 1, y.data(), 1), 0);
  const int32_t all[6] = {0, 1, 2, 3, 4, 5};
  // Six escapes for six weights is the largest count allowed, and 5 the largest position. One more
  // of either is rejected above.
  EXPECT_EQ(call(lo, codes, table, all, hi, 6, 2, 3, xp, 1, y.data(), 1), 0);
}

}  // namespace
