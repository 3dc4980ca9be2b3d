// libvok_formats: bf16 rounding, P12 encoding, MXFP4 quantization and layout
// conversion, each checked against the plain decoders and encoders of
// tests/reference/formats_ref.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "reference/formats_ref.h"
#include "support.h"
#include "vok_formats.h"

namespace {

namespace fs = std::filesystem;
using vt::bits;
using vt::from_bits;

// ---------------------------------------------------------------- bf16

TEST(FormatsBf16, RoundingCases) {
  // Every row is checked twice, against the expected word written out here and against
  // ref::bf16_round. This also ties the reference down, which later tests rely on for random
  // input.
  struct Case {
    uint32_t in;
    uint16_t out;
    const char* what;
  };
  // The upper 16 bits are kept and the lower 16 compared with 0x8000, the tie. Adding one may
  // carry into the exponent: 0x7F7FFFFF has upper half 0x7F7F and lower half 0xFFFF, so it becomes
  // 0x7F80, infinity. NaNs need their own path: cutting 0x7F800001 to its upper half would leave
  // 0x7F80, so the quiet bit 0x0040 is set and the result is 0x7FC0.
  const Case cases[] = {
      {0x3F800000, 0x3F80, "exact 1.0"},
      {0x3F808000, 0x3F80, "tie, even stays"},
      {0x3F818000, 0x3F82, "tie, odd rounds up"},
      {0x3F808001, 0x3F81, "above the tie"},
      {0x3F807FFF, 0x3F80, "below the tie"},
      {0xBF818000, 0xBF82, "negative tie rounds away"},
      {0x7F7FFFFF, 0x7F80, "largest float overflows to infinity"},
      {0x7F7F7FFF, 0x7F7F, "largest bf16 stays"},
      {0x7F800000, 0x7F80, "+infinity"},
      {0xFF800000, 0xFF80, "-infinity"},
      {0x7FC00000, 0x7FC0, "quiet NaN"},
      {0x7F800001, 0x7FC0, "NaN with payload below bit 16 stays NaN"},
      {0xFF80FFFF, 0xFFC0, "negative NaN keeps sign, no carry to infinity"},
      {0x7F810000, 0x7FC1, "signalling NaN made quiet, payload kept"},
      {0x80000000, 0x8000, "-0"},
      {0x00008000, 0x0000, "subnormal tie to even zero"},
      {0x00018000, 0x0002, "subnormal tie to even up"},
      {0x807FFFFF, 0x8080, "largest negative subnormal rounds to normal"},
  };
  for (const Case& c : cases) {
    float in = from_bits(c.in);
    // A start value that no row expects, so a call that returns 0 without writing fails the
    // comparison.
    uint16_t out = 0xDEAD;
    ASSERT_EQ(vok_fmt_f32_to_bf16(&in, 1, &out), 0) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(out, ref::bf16_round(c.in)) << c.what;
  }
}

TEST(FormatsBf16, MatchesReferenceAndWidensBack) {
  // With the 2000 words added below there are 6099 inputs, an odd number, so a converter working
  // in even-sized groups also has a remainder to handle.
  std::vector<float> src = vt::random_floats(4099, 11, true);
  vt::Rng r(5);
  // Raw 32-bit patterns spread over all exponents and can include NaNs, infinities and subnormals.
  for (int i = 0; i < 2000; ++i) src.push_back(from_bits(static_cast<uint32_t>(r.next())));
  std::vector<uint16_t> dst(src.size());
  ASSERT_EQ(vok_fmt_f32_to_bf16(src.data(), src.size(), dst.data()), 0);
  // Results are compared as bit patterns, because a NaN compares unequal to itself and -0 equal to
  // +0.
  for (size_t i = 0; i < src.size(); ++i)
    ASSERT_EQ(dst[i], ref::bf16_round(bits(src[i]))) << "index " << i << " input " << std::hex
                                                    << bits(src[i]);
  std::vector<float> back(dst.size());
  ASSERT_EQ(vok_fmt_bf16_to_f32(dst.data(), dst.size(), back.data()), 0);
  // Widening is exact: the bf16 word becomes the upper half and the lower half is zero, so 0x3F80
  // gives 0x3F800000. NaN payloads have to survive too, hence the comparison of bits.
  for (size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(bits(back[i]), uint32_t{dst[i]} << 16);
}

TEST(FormatsBf16, ArgumentChecks) {
  // The arrays are aligned to 8 bytes so that a pointer is misaligned only where a byte offset is
  // added on purpose.
  alignas(8) float f[4] = {1, 2, 3, 4};
  alignas(8) uint16_t h[6] = {};
  const uint8_t* fb = reinterpret_cast<const uint8_t*>(f);
  uint8_t* hb = reinterpret_cast<uint8_t*>(h);
  struct Case {
    const float* src;
    uint64_t n;
    uint16_t* dst;
    int32_t status;
  };
  // The statuses expected here are -1 for a null pointer and -6 for a bad count or alignment. The
  // first row has both a null source and a zero count, and null must win. 2^61 floats would take
  // 2^63 bytes, one more than a signed 64-bit size can hold.
  const Case cases[] = {
      {nullptr, 0, h, -1},
      {f, 1, nullptr, -1},
      {f, 0, h, -6},
      {f, uint64_t{1} << 61, h, -6},
      {reinterpret_cast<const float*>(fb + 2), 1, h, -6},
      {f, 1, reinterpret_cast<uint16_t*>(hb + 1), -6},
  };
  for (const Case& c : cases) {
    // The whole array is refilled for each case, so a write by a refused call shows up in that
    // case and not in a later one.
    std::memset(h, 0x5A, sizeof h);
    EXPECT_EQ(vok_fmt_f32_to_bf16(c.src, c.n, c.dst), c.status);
    for (uint16_t w : h) EXPECT_EQ(w, 0x5A5A);
  }
  // The sevens are a marker: after the three refused calls the first element must still hold it.
  float out[2] = {7, 7};
  EXPECT_EQ(vok_fmt_bf16_to_f32(nullptr, 1, out), -1);
  EXPECT_EQ(vok_fmt_bf16_to_f32(h, 0, out), -6);
  EXPECT_EQ(vok_fmt_bf16_to_f32(reinterpret_cast<uint16_t*>(hb + 1), 1, out), -6);
  EXPECT_EQ(out[0], 7.0f);
}

// ---------------------------------------------------------------- P12

struct P12 {
  // lo has one byte per weight. codes has one 4-bit table index per weight, two to a byte with the
  // even-numbered weight in the lower half, so 35 weights take 35 and 18 bytes.
  std::vector<uint8_t> lo, codes;
  // The 16 most frequent high bytes, most frequent first, with equal counts ordered by the smaller
  // byte.
  uint8_t hi_table[16];
  // Index of each weight whose high byte is not in the table, in strictly increasing order. esc_hi
  // holds the true high byte at the same index.
  std::vector<int32_t> esc_pos;
  std::vector<uint8_t> esc_hi;
};

// Asks the library for the sizes, allocates exactly that much and then encodes. It uses EXPECT
// because the fatal ASSERT macros need a function returning void, so after a failure it carries on
// and still returns a P12.
P12 encode(const std::vector<uint16_t>& w, uint64_t rows, uint64_t cols) {
  P12 p;
  uint64_t lo_bytes = 0, code_bytes = 0, esc = 0;
  EXPECT_EQ(vok_fmt_p12_sizes(w.data(), rows, cols, &lo_bytes, &code_bytes, &esc), 0);
  EXPECT_EQ(lo_bytes, rows * cols);
  EXPECT_EQ(code_bytes, (rows * cols + 1) / 2);
  // The fill values expose entries the encoder did not write. A position left at -5, for example,
  // fails the range check in check_p12.
  p.lo.assign(lo_bytes, 0xEE);
  p.codes.assign(code_bytes, 0xEE);
  p.esc_pos.assign(esc, -5);
  p.esc_hi.assign(esc, 0xEE);
  uint64_t written = 99;
  // Without escapes both escape pointers are null and the capacity is 0, which the encoder has to
  // accept.
  EXPECT_EQ(vok_fmt_p12_encode(w.data(), rows, cols, p.lo.data(), p.codes.data(), p.hi_table,
                               esc ? p.esc_pos.data() : nullptr, esc ? p.esc_hi.data() : nullptr,
                               esc, &written),
            0);
  EXPECT_EQ(written, esc);
  return p;
}

// Checks what every P12 encoding must satisfy, then the round trip.
void check_p12(const std::vector<uint16_t>& w, uint64_t rows, uint64_t cols, const char* what) {
  // Adds the case name to every failure below, those raised inside encode included. A failed
  // ASSERT leaves only this function, so the calling test goes on.
  SCOPED_TRACE(what);
  const P12 p = encode(w, rows, cols);
  const uint64_t n = rows * cols;
  // Positions must lie in 0..n-1 and rise strictly, which also rules out duplicates.
  for (size_t j = 0; j < p.esc_pos.size(); ++j) {
    ASSERT_GE(p.esc_pos[j], 0);
    ASSERT_LT(uint64_t(p.esc_pos[j]), n);
    if (j) ASSERT_LT(p.esc_pos[j - 1], p.esc_pos[j]);
    // Only weights whose high byte is missing from the table are escaped.
    for (int t = 0; t < 16; ++t) ASSERT_NE(p.hi_table[t], p.esc_hi[j]);
  }
  // With an odd count the last byte holds a single code in its lower half, and the upper half must
  // be zero so that equal input gives equal bytes.
  if (n % 2) EXPECT_EQ(p.codes.back() >> 4, 0) << "unused last nibble";
  // Decoding uses the plain reference decoder, so the encoder is judged by an independent reading
  // of the layout. The comparison is of 16-bit words, so NaN payloads count as well.
  const std::vector<uint16_t> back = ref::p12_decode(p.lo, p.codes, p.hi_table, p.esc_pos,
                                                     p.esc_hi, n);
  for (uint64_t k = 0; k < n; ++k) ASSERT_EQ(back[k], w[k]) << "weight " << k;
}

TEST(FormatsP12, RoundTripIsExact) {
  struct Shape {
    uint64_t rows, cols;
  };
  // The first four shapes have odd counts (1, 17, 9 and 35) and so end in a half-used code byte;
  // 33 x 100 is even.
  for (Shape s : {Shape{1, 1}, Shape{1, 17}, Shape{3, 3}, Shape{5, 7}, Shape{33, 100}}) {
    const uint64_t n = s.rows * s.cols;
    check_p12(vt::random_bf16(n, n, true), s.rows, s.cols, "random weights with specials");
    // Uniform random words: almost every weight an escape, NaN and infinity
    // patterns with any payload among them.
    vt::Rng r(n + 1);
    std::vector<uint16_t> w(n);
    for (auto& x : w) x = static_cast<uint16_t>(r.next());
    check_p12(w, s.rows, s.cols, "random words");
  }
  // Every bf16 pattern once: all high bytes tie, so the table is 0x00..0x0F.
  std::vector<uint16_t> all(65536);
  // The multiplier is odd, so multiplication modulo 65536 is a permutation: each pattern occurs
  // once, but in scattered order. Each high byte then occurs 256 times.
  for (uint32_t i = 0; i < 65536; ++i) all[i] = static_cast<uint16_t>(i * 40503u);
  check_p12(all, 256, 256, "all patterns");
  P12 p = encode(all, 256, 256);
  // With all counts equal only the tie rule decides, and it prefers the smaller byte. The 16 table
  // entries cover 16 * 256 = 4096 weights, which leaves 61440 escapes.
  for (int j = 0; j < 16; ++j) EXPECT_EQ(p.hi_table[j], j);
  EXPECT_EQ(p.esc_pos.size(), 65536u - 16 * 256);
  // A single repeated weight: no escapes, the table's first entry is its high
  // byte and the unused entries follow in increasing order.
  std::vector<uint16_t> same(12, 0x7FC1);
  check_p12(same, 3, 4, "one value");
  p = encode(same, 3, 4);
  EXPECT_TRUE(p.esc_pos.empty());
  const uint8_t expect_table[16] = {0x7F, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  EXPECT_EQ(std::memcmp(p.hi_table, expect_table, 16), 0);
}

TEST(FormatsP12, TableRanksByCountThenByte) {
  // High byte b (for b in 0..19) occurs count[b] times; ties at 5 and 3.
  const int count[20] = {1, 9, 5, 5, 2, 8, 3, 3, 3, 7, 1, 6, 5, 4, 4, 2, 2, 10, 1, 1};
  std::vector<uint16_t> w;
  // Bytes are added from 19 down, so ties resolved by first appearance would give another table.
  // From i = 7 on, i * 37 passes 255 (7 * 37 = 259) and sets bit 8 too. The bytes with eight or
  // more weights, 1, 5 and 17, are odd and have that bit already, so the counts hold. Keep this in
  // mind when changing the counts.
  for (int b = 19; b >= 0; --b)
    for (int i = 0; i < count[b]; ++i) w.push_back(static_cast<uint16_t>((b << 8) | (i * 37)));
  // Byte 17 leads with 10 weights, then 1 with 9, 5 with 8, 9 with 7 and 11 with 6. Bytes 2, 3 and
  // 12 tie at 5 and appear in byte order, and the same rule orders the groups at 4, 3 and 2.
  const uint8_t expect[16] = {17, 1, 5, 9, 11, 2, 3, 12, 13, 14, 6, 7, 8, 4, 15, 16};
  check_p12(w, 1, w.size(), "ranked");
  P12 p = encode(w, 1, w.size());
  EXPECT_EQ(std::memcmp(p.hi_table, expect, 16), 0);
  // Escaped: bytes 0, 10, 18, 19, one weight each.
  EXPECT_EQ(p.esc_pos.size(), 4u);
}

TEST(FormatsP12, ArgumentChecks) {
  alignas(8) uint16_t w[40];
  // The table takes 16 of the 40 high bytes, each used once, so exactly 24 weights need an escape.
  // The capacities below are built around that number.
  for (int i = 0; i < 40; ++i) w[i] = static_cast<uint16_t>(i << 8);  // 40 distinct high bytes
  alignas(8) uint8_t lo[40], codes[20], table[16], esc_hi[24];
  // One element more than the 24 needed, so that the pointer moved by two bytes still has 24 whole
  // entries inside the array.
  alignas(8) int32_t esc_pos[25];
  uint64_t count = 77;
  // A 64-bit output one byte off its alignment.
  alignas(8) uint8_t count_store[16];
  uint64_t* count_odd = reinterpret_cast<uint64_t*>(count_store + 1);
  const uint8_t* wb = reinterpret_cast<const uint8_t*>(w);
  const uint16_t* odd = reinterpret_cast<const uint16_t*>(wb + 1);
  int32_t* esc_odd = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(esc_pos) + 2);
  struct Case {
    const uint16_t* w;
    uint64_t rows, cols;
    uint8_t *lo, *codes, *table;
    int32_t* pos;
    uint8_t* hi;
    uint64_t cap;
    uint64_t* count;
    int32_t status;
    const char* what;
  };
  // Most rows spoil one argument of a call that would otherwise succeed. Null escape arrays are an
  // error of their own (-1) when the capacity is 24, but with capacity 0 they are allowed and the
  // call fails for lack of room (-6). The element count must stay below 2^31, and 2^32 x 2^32
  // wraps to 0 in 64 bits.
  const Case cases[] = {
      {nullptr, 0, 5, lo, codes, table, esc_pos, esc_hi, 24, &count, -1, "null weights before size"},
      {w, 8, 5, nullptr, codes, table, esc_pos, esc_hi, 24, &count, -1, "null lo"},
      {w, 8, 5, lo, nullptr, table, esc_pos, esc_hi, 24, &count, -1, "null codes"},
      {w, 8, 5, lo, codes, nullptr, esc_pos, esc_hi, 24, &count, -1, "null table"},
      {w, 8, 5, lo, codes, table, nullptr, esc_hi, 24, &count, -1, "null esc_pos"},
      {w, 8, 5, lo, codes, table, esc_pos, nullptr, 24, &count, -1, "null esc_hi"},
      {w, 8, 5, lo, codes, table, esc_pos, esc_hi, 24, nullptr, -1, "null count"},
      {w, 0, 5, lo, codes, table, esc_pos, esc_hi, 24, &count, -6, "zero rows"},
      {w, 8, 0, lo, codes, table, esc_pos, esc_hi, 24, &count, -6, "zero cols"},
      {w, 65536, 32768, lo, codes, table, esc_pos, esc_hi, 24, &count, -6, "2^31 elements"},
      {w, 1, 2147483648ull, lo, codes, table, esc_pos, esc_hi, 24, &count, -6, "2^31 elements"},
      {w, uint64_t{1} << 32, uint64_t{1} << 32, lo, codes, table, esc_pos, esc_hi, 24, &count, -6,
       "overflow"},
      {odd, 8, 5, lo, codes, table, esc_pos, esc_hi, 24, &count, -6, "odd weights"},
      {w, 8, 5, lo, codes, table, esc_odd, esc_hi, 24, &count, -6, "misaligned esc_pos"},
      {w, 8, 5, lo, codes, table, esc_pos, esc_hi, 24, count_odd, -6, "misaligned count"},
      {w, 8, 5, lo, codes, table, esc_pos, esc_hi, 23, &count, -6, "24 escapes needed"},
      {w, 8, 5, lo, codes, table, nullptr, nullptr, 0, &count, -6, "no room for escapes"},
  };
  for (const Case& c : cases) {
    std::memset(lo, 0xA5, sizeof lo);
    std::memset(codes, 0xA5, sizeof codes);
    std::memset(table, 0xA5, sizeof table);
    std::memset(esc_hi, 0xA5, sizeof esc_hi);
    std::memset(esc_pos, 0xA5, sizeof esc_pos);
    count = 77;
    std::memset(count_store, 0xA5, sizeof count_store);
    // A refused call must leave the outputs as they were, even when only the escape capacity is
    // short by one. The encoder therefore has to know the number of escapes before it writes its
    // first byte.
    EXPECT_EQ(vok_fmt_p12_encode(c.w, c.rows, c.cols, c.lo, c.codes, c.table, c.pos, c.hi, c.cap,
                                 c.count),
              c.status)
        << c.what;
    for (uint8_t b : lo) ASSERT_EQ(b, 0xA5) << c.what;
    for (uint8_t b : codes) ASSERT_EQ(b, 0xA5) << c.what;
    for (uint8_t b : table) ASSERT_EQ(b, 0xA5) << c.what;
    for (uint8_t b : esc_hi) ASSERT_EQ(b, 0xA5) << c.what;
    EXPECT_EQ(count, 77u) << c.what;
    for (uint8_t b : count_store) ASSERT_EQ(b, 0xA5) << c.what;
  }
  // Exactly enough room succeeds.
  EXPECT_EQ(vok_fmt_p12_encode(w, 8, 5, lo, codes, table, esc_pos, esc_hi, 24, &count), 0);
  EXPECT_EQ(count, 24u);

  // Three ones: as long as the sum is 3 after the refused calls, the outputs are taken as
  // unwritten.
  uint64_t a = 1, b = 1, e = 1;
  EXPECT_EQ(vok_fmt_p12_sizes(nullptr, 1, 1, &a, &b, &e), -1);
  EXPECT_EQ(vok_fmt_p12_sizes(w, 1, 1, nullptr, &b, &e), -1);
  EXPECT_EQ(vok_fmt_p12_sizes(w, 1, 0, &a, &b, &e), -6);
  EXPECT_EQ(vok_fmt_p12_sizes(w, 2147483648ull, 1, &a, &b, &e), -6);
  EXPECT_EQ(vok_fmt_p12_sizes(odd, 1, 1, &a, &b, &e), -6);
  EXPECT_EQ(a + b + e, 3u);
  // Each output in turn is the misaligned one while the other two are valid. The sum checked after
  // the loop shows that those two were not written before the refusal.
  for (int k = 0; k < 3; ++k) {
    std::memset(count_store, 0xA5, sizeof count_store);
    uint64_t* out[3] = {&a, &b, &e};
    out[k] = count_odd;
    EXPECT_EQ(vok_fmt_p12_sizes(w, 8, 5, out[0], out[1], out[2]), -6) << "misaligned output " << k;
    for (uint8_t byte : count_store) ASSERT_EQ(byte, 0xA5) << "misaligned output " << k;
  }
  EXPECT_EQ(a + b + e, 3u);
  // The same weights and shape succeed with aligned outputs, so the refusals in the loop came from
  // the pointer alone.
  EXPECT_EQ(vok_fmt_p12_sizes(w, 8, 5, &a, &b, &e), 0);
  EXPECT_EQ(e, 24u);
}

// ------------------------------------------------------- vok-convert files

using vt::ToolRun;

// Runs vok-convert; `out` holds its standard output and error together.
ToolRun convert(const std::vector<std::string>& args) {
  ToolRun r = vt::run_tool(VOK_CONVERT_TOOL, args, "", 120);
  r.out += r.err;
  return r;
}

std::string slurp(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so a deleted input or victim also fails
  // the content comparisons below.
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The output may not be the input (by name or by link) nor a file that is
// not regular: the tool refuses it before writing, leaves everything as it
// was and no OUT.part behind; a missing input is named with the reason.
TEST(FormatsConvert, RefusesOutputsThatWouldDestroyData) {
  const fs::path dir = fs::temp_directory_path() / ("vok-convert-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path in = dir / "a.f32", victim = dir / "victim";
  std::string data(2 * 32 * 4, '\0');
  for (size_t i = 0; i < data.size(); i += 4) data[i + 3] = 0x3F;  // small positive floats
  std::ofstream(in, std::ios::binary) << data;
  std::ofstream(victim, std::ios::binary) << "keep me";
  struct Case {
    const char* what;
    std::function<fs::path()> make;  // the output path, with whatever it names
    std::string message;
  };
  const Case cases[] = {
      {"the input itself", [&] { return in; }, "is the input file"},
      {"a hard link to the input", [&] { fs::create_hard_link(in, dir / "hard"); return dir / "hard"; },
       "is the input file"},
      {"a symbolic link to the input", [&] { fs::create_symlink(in, dir / "soft"); return dir / "soft"; },
       "is the input file"},
      {"a FIFO", [&] { mkfifo((dir / "fifo").c_str(), 0600); return dir / "fifo"; }, "not a regular file"},
      {"a directory", [&] { fs::create_directory(dir / "folder"); return dir / "folder"; },
       "not a regular file"},
      {"OUT.part a symbolic link", [&] { fs::create_symlink(victim, dir / "x.bf16.part"); return dir / "x.bf16"; },
       "x.bf16.part: cannot create"},
      {"OUT.part a hard link to another file",
       [&] { fs::create_hard_link(victim, dir / "y.bf16.part"); return dir / "y.bf16"; },
       "y.bf16.part: cannot create: it exists"},
      // Another conversion to the same OUT writing it (or one that was
      // stopped): truncating it under that run would mix the two in OUT.
      {"OUT.part a regular file of its own",
       [&] { fs::copy_file(victim, dir / "z.bf16.part"); return dir / "z.bf16"; },
       "z.bf16.part: cannot create: it exists (another conversion to"},
  };
  for (const Case& c : cases) {
    const fs::path out = c.make();
    const fs::file_type type = fs::symlink_status(out).type();
    const ToolRun r = convert({"--from", "f32", "--to", "bf16", "--rows", "2", "--cols", "32", in, out});
    EXPECT_EQ(r.code, 1) << c.what << ": " << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.what << ": " << r.out;
    EXPECT_EQ(slurp(in), data) << c.what << ": the input changed";
    EXPECT_EQ(slurp(victim), "keep me") << c.what;
    EXPECT_EQ(fs::symlink_status(out).type(), type) << c.what << ": the output was replaced";
    // No OUT.part is left behind but the one the case made (and left alone).
    const fs::path part = out.string() + ".part";
    const bool part_made = fs::is_symlink(fs::symlink_status(part)) ||
                           (fs::exists(part) && (fs::equivalent(part, victim) || slurp(part) == "keep me"));
    EXPECT_TRUE(part_made || !fs::exists(fs::symlink_status(part))) << c.what;
    if (part_made && !fs::is_symlink(fs::symlink_status(part))) EXPECT_EQ(slurp(part), "keep me") << c.what;
  }
  // An empty OUT would write ".part" in the working directory.
  for (const std::vector<std::string>& files : {std::vector<std::string>{in, ""}, {"", dir / "e.bf16"}}) {
    const ToolRun r = convert({"--from", "f32", "--to", "bf16", "--rows", "2", "--cols", "32", files[0], files[1]});
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find("IN and OUT must not be empty"), std::string::npos) << r.out;
  }
  // Shapes the output format cannot hold are refused before the input is
  // read (a large input would be allocated and read first, or abort).
  const struct {
    std::vector<std::string> args;
    const char* message;
  } unholdable[] = {
      {{"--to", "p12", "--rows", "2", "--cols", "1073741824"}, "P12 holds at most"},
      {{"--to", "mxfp4", "--rows", "2", "--cols", "48"}, "multiple of 32, got 48"},
  };
  for (const auto& c : unholdable) {
    std::vector<std::string> args{"--from", "f32"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(in);
    args.push_back(dir / "u.out");
    const ToolRun r = convert(args);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("expected"), std::string::npos) << "read before the check: " << r.out;
    EXPECT_FALSE(fs::exists(dir / "u.out"));
  }
  // --version and --help into a full disk fail.
  for (const char* flag : {"--version", "--help"}) {
    const ToolRun r = vt::run_tool(VOK_CONVERT_TOOL, {flag}, "sh -c 'exec \"$@\" >/dev/full' sh", 60);
    EXPECT_EQ(r.code, 1) << flag << ": " << r.err;
    EXPECT_NE(r.err.find("cannot write to standard output"), std::string::npos) << r.err;
  }
  // Sizes: a digit must come first (strtoull would wrap " -2" to 2^64 - 2).
  for (const char* rows : {" -2", "-2", " 2", "+2", ""}) {
    const ToolRun r = convert({"--from", "f32", "--to", "bf16", "--rows", rows, "--cols", "32", in, dir / "s.bf16"});
    EXPECT_EQ(r.code, 2) << "'" << rows << "': " << r.out;
    EXPECT_NE(r.out.find("--rows needs a positive integer"), std::string::npos) << "'" << rows << "': " << r.out;
    EXPECT_FALSE(fs::exists(dir / "s.bf16")) << rows;
  }
  const ToolRun missing = convert({"--from", "f32", "--to", "bf16", "--rows", "2", "--cols", "32",
                                   dir / "missing.f32", dir / "m.bf16"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.out.find("missing.f32: cannot open: No such file or directory"), std::string::npos)
      << missing.out;
  // A sound output is written whole, without a partial file left.
  const ToolRun ok = convert({"--from", "f32", "--to", "bf16", "--rows", "2", "--cols", "32", in, dir / "b.bf16"});
  EXPECT_EQ(ok.code, 0) << ok.out;
  EXPECT_EQ(fs::file_size(dir / "b.bf16"), 2u * 32 * 2);
  EXPECT_FALSE(fs::exists(dir / "b.bf16.part"));
  fs::remove_all(dir);
}

// ---------------------------------------------------------------- MXFP4

struct Mx4 {
  // weights holds two 4-bit codes per byte, the even-numbered element in the lower half; bit 3 of
  // a code is the sign. scales has one exponent byte per 32 elements, where 127 stands for a
  // factor of 1. blocks is the ggml layout, 17 bytes per 32 elements: the scale and 16 bytes of
  // codes.
  std::vector<uint8_t> weights, scales, blocks;
};

// Quantizes the same input into both layouts. cols must be a multiple of 32, or the divisions
// below would size the buffers wrongly. For 7 x 96 they give 336 code bytes, 21 scales and 357
// block bytes.
Mx4 quantize(const std::vector<float>& x, uint64_t rows, uint64_t cols) {
  Mx4 m;
  m.weights.assign(rows * cols / 2, 0xEE);
  m.scales.assign(rows * cols / 32, 0xEE);
  m.blocks.assign(rows * cols / 32 * 17, 0xEE);
  EXPECT_EQ(vok_fmt_f32_to_mxfp4(x.data(), rows, cols, m.weights.data(), m.scales.data()), 0);
  EXPECT_EQ(vok_fmt_f32_to_mxfp4_ggml(x.data(), rows, cols, m.blocks.data()), 0);
  return m;
}

TEST(FormatsMxfp4, RepresentableValuesAreExact) {
  // Every block: E2M1 values times 2^s with s per block, nonzero somewhere,
  // signed zeros included; s spans the scales whose elements stay normal.
  const float e2m1[16] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6, -0.0f, -0.5f, -1, -1.5f, -2, -3, -4, -6};
  vt::Rng r(3);
  const uint64_t rows = 7, cols = 96;
  std::vector<float> x(rows * cols);
  for (uint64_t b = 0; b < rows * cols / 32; ++b) {
    const int s = static_cast<int>(r.next() % 200) - 100;
    // The block maximum may be less than 6 * 2^s, and the quantizer then picks a smaller scale,
    // but the values stay exact. With a maximum of 1.5 * 2^s the scale is 2^(s-2), and 1.5, 1 and
    // 0.5 become 6, 4 and 2.
    for (int i = 0; i < 32; ++i) x[b * 32 + i] = std::ldexp(e2m1[r.next() % 16], s);
    // Overwrites one element with a positive nonzero value (indices 1 to 7), so the block has a
    // maximum to take its scale from.
    x[b * 32 + r.next() % 32] = std::ldexp(e2m1[1 + r.next() % 7], s);
  }
  const Mx4 m = quantize(x, rows, cols);
  const std::vector<float> sep = ref::mxfp4_decode(m.weights.data(), m.scales.data(), x.size());
  const std::vector<float> ggml = ref::mxfp4_ggml_decode(m.blocks.data(), x.size());
  // Compared by bits, so a lost sign on -0.0 is a failure too.
  EXPECT_TRUE(vt::same_bits(x.data(), sep.data(), x.size(), "separate layout"));
  EXPECT_TRUE(vt::same_bits(x.data(), ggml.data(), x.size(), "ggml layout"));
  std::vector<float> lib(x.size());
  ASSERT_EQ(vok_fmt_mxfp4_to_f32(m.weights.data(), m.scales.data(), rows, cols, lib.data()), 0);
  EXPECT_TRUE(vt::same_bits(x.data(), lib.data(), x.size(), "library decoder"));
}

TEST(FormatsMxfp4, MatchesReferenceQuantizer) {
  // Random blocks at assorted magnitudes, ties and saturation included:
  // amax 7.5 saturates to 6, midpoints go to the even code.
  std::vector<float> x = vt::random_floats(32 * 40, 21, false);
  // The largest magnitude here is 7.5, which gives scale 1, so each element is rounded as its own
  // value.
  const float edge[32] = {7.5f, 0.25f, 0.75f, 1.25f, 1.75f, 2.5f, 3.5f, 5.0f, 5.5f, -0.25f,
                          -0.75f, -5.0f, 0.26f, 6.9f, -7.4f, 0.1f, 0, -0.0f, 2.4999f, 4.5f,
                          1, 2, 3, 4, 6, -6, 0.5f, 1.5f, -1.5f, 5.0001f, 4.9999f, 0.7499f};
  std::memcpy(x.data(), edge, sizeof edge);
  vt::Rng r(8);
  // Block 0 keeps the edge values unscaled; the others are shifted by 2^-140 to 2^109. Blocks 1 to
  // 3 are then overwritten below.
  for (uint64_t b = 1; b < 40; ++b) {
    const int s = static_cast<int>(r.next() % 250) - 140;
    for (int i = 0; i < 32; ++i) x[b * 32 + i] = std::ldexp(x[b * 32 + i], s);
  }
  // Clamped scales: a block of the tiniest subnormals and one of the largest floats.
  for (int i = 0; i < 32; ++i) x[32 + i] = from_bits(static_cast<uint32_t>(i % 3));
  for (int i = 0; i < 32; ++i) x[64 + i] = std::numeric_limits<float>::max() * (i % 2 ? -1 : 1);
  for (int i = 0; i < 32; ++i) x[96 + i] = 0.0f;  // all zero: scale byte 0
  const Mx4 m = quantize(x, 4, 320);
  // The scale byte is floor(log2(amax)) - 2 + 127. For 7.5 that is 2 - 2 + 127 = 127, and for the
  // largest float 127 - 2 + 127 = 252. The largest value in block 1 is 2^-148, which would give
  // -23 and is raised to 0.
  EXPECT_EQ(m.scales[0], 127);
  EXPECT_EQ(m.scales[1], 0);
  EXPECT_EQ(m.scales[2], 252);
  EXPECT_EQ(m.scales[3], 0);
  for (uint64_t b = 0; b < 40; ++b) {
    uint8_t scale, codes[32];
    ref::mxfp4_quantize_block(&x[b * 32], &scale, codes);
    ASSERT_EQ(m.scales[b], scale) << "block " << b;
    for (int i = 0; i < 32; ++i) {
      const uint64_t k = b * 32 + i;
      const uint8_t got = (k % 2 == 0) ? (m.weights[k / 2] & 15) : (m.weights[k / 2] >> 4);
      ASSERT_EQ(got, codes[i]) << "block " << b << " element " << i << " value " << x[k];
    }
  }
  // Codes written out by hand, which checks the reference as well. 0.75 lies midway between codes
  // 1 and 2 and takes 2; 2.5 lies between 4 and 5 and takes 4. -0.25 rounds to zero but keeps its
  // sign, hence 8.
  const uint8_t first_codes[16] = {7, 0, 2, 2, 4, 4, 6, 6, 7, 8, 10, 14, 1, 7, 15, 0};
  for (int i = 0; i < 16; ++i) {
    const uint8_t got = (i % 2 == 0) ? (m.weights[i / 2] & 15) : (m.weights[i / 2] >> 4);
    EXPECT_EQ(got, first_codes[i]) << "element " << i << " value " << edge[i];
  }
}

TEST(FormatsMxfp4, LayoutsConvertBothWaysLosslessly) {
  const uint64_t rows = 3, cols = 64, n = rows * cols;
  vt::Rng r(9);
  std::vector<uint8_t> w(n / 2), s(n / 32), blocks(n / 32 * 17);
  for (auto& b : w) b = static_cast<uint8_t>(r.next());
  for (auto& b : s) b = static_cast<uint8_t>(r.next());  // every byte, 0 and 255 included
  // There are only six scale bytes, too few for random draws to be sure of hitting both extremes.
  s[0] = 0;
  s[1] = 255;
  ASSERT_EQ(vok_fmt_mxfp4_to_ggml(w.data(), s.data(), rows, cols, blocks.data()), 0);
  // The decoded vectors are temporaries that live until same_bits has returned, so their data
  // pointers stay valid. Scale byte 255 is NaN in E8M0, which only a comparison of bits can match.
  EXPECT_TRUE(vt::same_bits(ref::mxfp4_decode(w.data(), s.data(), n).data(),
                            ref::mxfp4_ggml_decode(blocks.data(), n).data(), n, "same values"));
  std::vector<uint8_t> w2(n / 2), s2(n / 32);
  ASSERT_EQ(vok_fmt_mxfp4_from_ggml(blocks.data(), rows, cols, w2.data(), s2.data()), 0);
  // Conversion only rearranges bytes, so the originals must come back exactly, not just codes that
  // decode to the same values.
  EXPECT_EQ(w2, w);
  EXPECT_EQ(s2, s);
  // And from arbitrary ggml bytes back to themselves.
  for (auto& b : blocks) b = static_cast<uint8_t>(r.next());
  ASSERT_EQ(vok_fmt_mxfp4_from_ggml(blocks.data(), rows, cols, w2.data(), s2.data()), 0);
  std::vector<uint8_t> blocks2(blocks.size());
  ASSERT_EQ(vok_fmt_mxfp4_to_ggml(w2.data(), s2.data(), rows, cols, blocks2.data()), 0);
  EXPECT_EQ(blocks2, blocks);
  // The library decoder agrees with the plain one on every scale byte.
  std::vector<float> lib(n);
  ASSERT_EQ(vok_fmt_mxfp4_to_f32(w.data(), s.data(), rows, cols, lib.data()), 0);
  EXPECT_TRUE(vt::same_bits(ref::mxfp4_decode(w.data(), s.data(), n).data(), lib.data(), n));
  // Quantizing straight to ggml equals quantizing then converting.
  std::vector<float> x = vt::random_floats(n, 4);
  const Mx4 m = quantize(x, rows, cols);
  ASSERT_EQ(vok_fmt_mxfp4_to_ggml(m.weights.data(), m.scales.data(), rows, cols, blocks2.data()), 0);
  EXPECT_EQ(blocks2, m.blocks);
}

TEST(FormatsMxfp4, ArgumentChecksAndNonFiniteInput) {
  alignas(8) float x[64] = {};
  // Sized for 1 x 64 elements, which is two blocks: 32 code bytes, 2 scales and 2 * 17 = 34 ggml
  // bytes.
  alignas(8) uint8_t w[32], s[2], g[34];
  const float* odd = reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(x) + 2);
  struct Case {
    const float* x;
    uint64_t rows, cols;
    // Replaces the code array in the first call and the block array in the second with null.
    bool null_out;
    int32_t status;
    float poison;  // written into x[37] for the case, 0 = none
    const char* what;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // 2 x 16 makes 32 elements, as many as one block, yet it is refused: blocks lie within a row, so
  // cols itself must be a multiple of 32. 2^56 rows of 32 make 2^61 elements.
  const Case cases[] = {
      {nullptr, 0, 64, false, -1, 0, "null source before size"},
      {x, 1, 64, true, -1, 0, "null output"},
      {x, 0, 64, false, -6, 0, "zero rows"},
      {x, 1, 0, false, -6, 0, "zero cols"},
      {x, 2, 33, false, -6, 0, "cols not a multiple of 32"},
      {x, 2, 16, false, -6, 0, "cols below 32"},
      {x, uint64_t{1} << 56, 32, false, -6, 0, "element limit"},
      {odd, 1, 32, false, -6, 0, "misaligned source"},
      {x, 1, 64, false, -6, std::nanf(""), "NaN"},
      {x, 1, 64, false, -6, inf, "+infinity"},
      {x, 1, 64, false, -6, -inf, "-infinity"},
  };
  for (const Case& c : cases) {
    // Element 37 is in the second block. Since the bytes of the first block must also stay at
    // 0xA5, the quantizer has to check the whole input before it writes anything.
    x[37] = c.poison;
    std::memset(w, 0xA5, sizeof w);
    std::memset(s, 0xA5, sizeof s);
    std::memset(g, 0xA5, sizeof g);
    EXPECT_EQ(vok_fmt_f32_to_mxfp4(c.x, c.rows, c.cols, c.null_out ? nullptr : w, s), c.status)
        << c.what;
    EXPECT_EQ(vok_fmt_f32_to_mxfp4_ggml(c.x, c.rows, c.cols, c.null_out ? nullptr : g), c.status)
        << c.what;
    for (uint8_t b : w) ASSERT_EQ(b, 0xA5) << c.what;
    for (uint8_t b : s) ASSERT_EQ(b, 0xA5) << c.what;
    for (uint8_t b : g) ASSERT_EQ(b, 0xA5) << c.what;
  }
  // Removes the last infinity, so that the next call can fail only because of its null scale
  // pointer.
  x[37] = 0;
  EXPECT_EQ(vok_fmt_f32_to_mxfp4(x, 1, 64, w, nullptr), -1);
  EXPECT_EQ(vok_fmt_mxfp4_to_ggml(w, nullptr, 1, 64, g), -1);
  EXPECT_EQ(vok_fmt_mxfp4_to_ggml(w, s, 1, 48, g), -6);
  EXPECT_EQ(vok_fmt_mxfp4_from_ggml(nullptr, 1, 64, w, s), -1);
  EXPECT_EQ(vok_fmt_mxfp4_from_ggml(g, 0, 64, w, s), -6);
  float out[64];
  EXPECT_EQ(vok_fmt_mxfp4_to_f32(w, s, 1, 64, nullptr), -1);
  EXPECT_EQ(vok_fmt_mxfp4_to_f32(w, s, 1, 40, out), -6);
  // g has 34 bytes while 32 floats need 128, so this call depends on the misaligned pointer being
  // refused before any write.
  EXPECT_EQ(vok_fmt_mxfp4_to_f32(w, s, 1, 32, reinterpret_cast<float*>(g + 1)), -6);
}

}  // namespace

// ---------------------------------------------------------------- encoder cases
// Cases first written for vok-generate's own encoder, which the tool no
// longer has: it encodes through this library, so they hold it here.
namespace {

// Code of element k of a separate-layout code array.
uint8_t code_at(const std::vector<uint8_t>& codes, uint64_t k) {
  // Element 5, for example, is the upper half of byte 2.
  return (k % 2 == 0) ? (codes[k / 2] & 15) : (codes[k / 2] >> 4);
}

// Rounding acts on the magnitude bits and leaves the sign alone, so adding one to the upper half
// moves a negative number away from zero: 0xBF80 to 0xBF81 is -1.0 to -1.0078125.
TEST(FormatsEncoderCases, Bf16RoundsNegativesAndNaNsBySign) {
  const struct {
    uint32_t in;
    uint16_t out;
  } cases[] = {
      {0xBF80FFFF, 0xBF81},  // negative, above the tie: away from zero in magnitude
      {0xFF800001, 0xFFC0},  // signalling NaN with its payload below bit 16: quiet, sign kept
      {0xBF808000, 0xBF80},  // negative tie, even stays
  };
  for (auto c : cases) {
    const float in = from_bits(c.in);
    uint16_t out = 0;
    ASSERT_EQ(vok_fmt_f32_to_bf16(&in, 1, &out), 0);
    EXPECT_EQ(out, c.out) << std::hex << c.in;
  }
}

TEST(FormatsEncoderCases, E2m1CodeOfEveryBoundary) {
  // One block with 6 in it has scale 1 (byte 127), so each element's code is
  // that of its own value: midpoints go to the even code, beyond 5 saturates.
  const struct {
    float in;
    uint8_t code;
  } cases[] = {
      {0.0f, 0},  {-0.0f, 8}, {0.24f, 0}, {0.25f, 0}, {0.26f, 1}, {0.75f, 2},  {1.25f, 2},
      {1.26f, 3}, {1.75f, 4}, {2.5f, 4},  {2.51f, 5}, {3.5f, 6},  {4.9f, 6},   {5.0f, 6},
      {5.01f, 7}, {6.0f, 7},  {7.9f, 7},  {-0.5f, 9}, {-5.0f, 14}, {-7.9f, 15}, {-0.26f, 9},
  };
  const size_t n = sizeof cases / sizeof cases[0];
  // Element 31 is reserved for the 6 that fixes the scale, so at most 31 cases fit in the block.
  ASSERT_LE(n, 31u);
  std::vector<float> x(32, 0.0f);
  // Any maximum from 4 up to but not including 8 gives scale 1, so the 7.9 cases do not disturb
  // the others. A case of 8 or more would change the scale, and with it the code of every element.
  x[31] = 6.0f;
  for (size_t i = 0; i < n; ++i) x[i] = cases[i].in;
  const Mx4 m = quantize(x, 1, 32);
  ASSERT_EQ(m.scales[0], 127);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(code_at(m.weights, i), cases[i].code) << cases[i].in;
}

TEST(FormatsEncoderCases, E8m0ScaleOfTheLargestMagnitude) {
  // 2^(floor(log2(amax)) - 2) as a biased exponent, clamped to 0..254; one
  // block per case, amax the only nonzero element, saturating to code 7.
  const struct {
    // For 1.0 the byte is 0 - 2 + 127 = 125, and 1.99 shares it because the logarithm is rounded
    // down. 2^-124 gives exactly 1, while 2^-126 would give -1 and is clamped to 0.
    float amax;
    uint8_t scale;
  } cases[] = {
      {0.0f, 0},   {1.0f, 125}, {1.99f, 125}, {2.0f, 126},  {6.0f, 127},
      {std::ldexp(1.0f, -126), 0}, {std::ldexp(1.0f, -124), 1}, {3e38f, 252},
  };
  const size_t n = sizeof cases / sizeof cases[0];
  std::vector<float> x(32 * n, 0.0f);
  // The position moves on by one with each block, so the maximum is not always the first element
  // and falls in both halves of a code byte.
  for (size_t b = 0; b < n; ++b) x[32 * b + b % 32] = cases[b].amax;
  const Mx4 m = quantize(x, n, 32);
  for (size_t b = 0; b < n; ++b) {
    EXPECT_EQ(m.scales[b], cases[b].scale) << cases[b].amax;
    // The largest element is 4 to 8 times the scale: code 6 or the saturated 7.
    if (cases[b].amax > 0 && cases[b].scale > 0) {
      // Scale byte 0 is left out because clamping breaks the ratio: 2^-126 is only twice the scale
      // 2^-127, which corresponds to code 4.
      EXPECT_GE(code_at(m.weights, 32 * b + b % 32), 6) << cases[b].amax;
    }
  }
}

TEST(FormatsEncoderCases, Mxfp4BlockOfExactValuesAndAZeroBlock) {
  // Block 0: amax 6 -> scale 1, each code the element's own value, signs in
  // halves of 8; block 1: all zero -> scale byte 0 and every code 0.
  std::vector<float> w(64, 0.0f);
  const float vals[8] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
  // Multiplying 0 by -1 gives -0.0, so elements 16 to 23 start with the code 8 and not 0.
  for (int i = 0; i < 32; ++i) w[i] = (i % 16 < 8 ? 1 : -1) * vals[i % 8];
  const Mx4 m = quantize(w, 2, 32);
  EXPECT_EQ(m.scales[0], 127);
  EXPECT_EQ(m.scales[1], 0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(code_at(m.weights, i), (i % 16 < 8 ? 0 : 8) | (i % 8)) << i;
  // Bytes 16 to 31 hold elements 32 to 63, the codes of the zero block.
  for (int i = 16; i < 32; ++i) EXPECT_EQ(m.weights[i], 0) << i;
}

TEST(FormatsEncoderCases, P12OddCountWithManyEscapes) {
  // 1001 weights (the last code alone in its byte) over 40 distinct high
  // bytes: 24 of them must become escapes.
  std::vector<uint16_t> w;
  for (int i = 0; i < 1001; ++i) {
    // High bytes fall into 0x3C..0x63 or 0x80..0xA7, two ranges that do not overlap and together
    // far exceed the 16 table entries.
    const int hi = (i * 7) % 40 + (i % 3 == 0 ? 0x3C : 0x80);
    w.push_back(static_cast<uint16_t>((hi << 8) | ((i * 13) & 0xFF)));
  }
  // 7 * 143 = 1001 is odd, so check_p12 also tests the unused half of the last code byte.
  check_p12(w, 7, 143, "1001 weights over 40 high bytes");
  const P12 p = encode(w, 7, 143);
  EXPECT_GT(p.esc_pos.size(), 0u);
}

}  // namespace
