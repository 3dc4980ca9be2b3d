/*
 * Runs command-line tools as child processes, compares float arrays bit by bit, and builds seeded
 * random inputs for tests. Each generator starts its own Rng from the seed, so equal arguments
 * give equal data and nothing carries over between calls. The bf16 words are derived from the
 * float generator's output, while the MXFP4 builder writes one set of numbers in two layouts. The
 * only state kept between calls is the counter that names the error files.
 */
#include "support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

namespace vt {

namespace {
// Single quotes make the shell take everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}
}  // namespace

ToolRun run_tool(const std::string& tool, const std::vector<std::string>& args, const std::string& env,
                 int timeout_s) {
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path err_file =
      std::filesystem::temp_directory_path() /
      ("vok-tool-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + ".err");
  // The prefix stays unquoted so that the shell splits it into words; a value with spaces must
  // arrive already quoted.
  std::string cmd = env.empty() ? "" : env + " ";
  cmd += "timeout -s KILL " + std::to_string(timeout_s) + " " + shell_quote(tool);
  for (const std::string& a : args) cmd += " " + shell_quote(a);
  // popen carries one stream only; with stderr in a file, reading stdout to its end cannot stall
  // on a full error pipe.
  cmd += " 2>" + shell_quote(err_file.string());
  ToolRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    r.err = "popen failed";
    return r;
  }
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream e(err_file, std::ios::binary);
  r.err.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
  std::error_code ec;
  std::filesystem::remove(err_file, ec);
  return r;
}

::testing::AssertionResult same_bits(const float* expected, const float* actual, size_t n,
                                     const std::string& what) {
  for (size_t i = 0; i < n; ++i) {
    // Comparing patterns tells 0.0 from -0.0 and lets identical NaNs match, neither of which ==
    // would do.
    if (bits(expected[i]) != bits(actual[i])) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "first difference at index %zu: expected 0x%08x (%g), got 0x%08x (%g)",
                    i, bits(expected[i]), expected[i], bits(actual[i]), actual[i]);
      return ::testing::AssertionFailure() << what << ": " << buf;
    }
  }
  return ::testing::AssertionSuccess();
}

namespace {
float special(Rng& r) {
  switch (r.next() % 8) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return std::numeric_limits<float>::infinity();
    case 2: return -std::numeric_limits<float>::infinity();
    case 3: return 0.0f;
    case 4: return -0.0f;
    // The sum runs from 1 to 0x7FFFFF, which covers the positive subnormals and excludes zero.
    case 5: return from_bits(0x00000001u + static_cast<uint32_t>(r.next() % 0x7FFFFF));
    case 6: return from_bits(0x80000001u + static_cast<uint32_t>(r.next() % 0x7FFFFF));
    default: return from_bits(0x00400000u);
  }
}
}  // namespace

std::vector<float> random_floats(size_t n, uint64_t seed, bool specials) {
  Rng r(seed);
  std::vector<float> v(n);
  // Without specials the % 16 draw is skipped, so the flag changes the whole sequence for a seed.
  for (auto& f : v) f = (specials && r.next() % 16 == 0) ? special(r) : r.uniform(-1.0f, 1.0f);
  return v;
}

std::vector<uint16_t> random_bf16(size_t n, uint64_t seed, bool specials) {
  std::vector<float> f = random_floats(n, seed, specials);
  std::vector<uint16_t> w(n);
  for (size_t i = 0; i < n; ++i) {
    // Truncates instead of rounding: 0x3F7FFFFF gives 0x3F7F, not 0x3F80.
    uint16_t h = static_cast<uint16_t>(bits(f[i]) >> 16);
    // Keep subnormal and NaN patterns recognisable after truncation.
    if (std::isnan(f[i])) h = static_cast<uint16_t>((bits(f[i]) >> 16) | 0x0040);
    w[i] = h;
  }
  return w;
}

std::vector<float> small_ints(size_t n, uint64_t seed, int range) {
  Rng r(seed);
  std::vector<float> v(n);
  // With range 4, % 9 gives 0 to 8 and the shift gives -4 to 4, both ends included.
  for (auto& f : v) f = static_cast<float>(static_cast<int>(r.next() % (2 * range + 1)) - range);
  return v;
}

std::vector<vok::Isa> supported_levels() {
  std::vector<vok::Isa> out;
  for (vok::Isa level : {vok::Isa::Avx512, vok::Isa::Avx2, vok::Isa::Scalar})
    if (vok::level_runs(level)) out.push_back(level);
  return out;
}

const char* level_name(vok::Isa level) {
  switch (level) {
    case vok::Isa::Avx512: return "avx512";
    case vok::Isa::Avx2: return "avx2";
    default: return "scalar";
  }
}

Mx4Matrix make_mx4(uint64_t rows, uint64_t cols, bool specials, uint64_t seed, uint64_t edge_every) {
  static const uint8_t kEdges[] = {0, 1, 127, 253, 254, 255};
  Rng r(seed);
  // The element count should be a multiple of 32, since a remainder would get codes but no scale
  // or block.
  const uint64_t n = rows * cols, nb = n / 32;
  Mx4Matrix m;
  m.code_store.resize(n / 2 + 1);
  m.scale_store.resize(nb + 1);
  m.block_store.resize(nb * 17 + 1);
  for (uint64_t i = 0; i < n / 2; ++i) m.code_store[1 + i] = static_cast<uint8_t>(r.next());
  for (uint64_t b = 0; b < nb; ++b) {
    // The exponent bias is 127, so 126, 127 and 128 stand for 1/2, 1 and 2.
    uint8_t e = static_cast<uint8_t>(126 + r.next() % 3);
    // Needs a nonzero edge_every. With 4, blocks 0, 4 and 8 take scale bytes 0, 1 and 127, and the
    // cycle restarts at block 24.
    if (specials)
      e = b % edge_every == 0 ? kEdges[(b / edge_every) % 6] : static_cast<uint8_t>(100 + r.next() % 55);
    m.scale_store[1 + b] = e;
    uint8_t* blk = &m.block_store[1 + b * 17];
    blk[0] = e;
    auto code = [&](uint64_t j) {
      const uint64_t k = 32 * b + j;
      const uint8_t byte = m.code_store[1 + k / 2];
      return static_cast<uint8_t>(k % 2 == 0 ? byte & 15 : byte >> 4);
    };
    // Neighbouring codes share a byte in the separate layout, but here codes 16 apart do: the
    // first block's byte 1 combines codes 0 and 16, read from code bytes 0 and 8.
    for (uint64_t i = 0; i < 16; ++i) blk[1 + i] = static_cast<uint8_t>(code(i) | (code(16 + i) << 4));
  }
  return m;
}

}  // namespace vt
