/*
 * Converts weight matrices to the packed formats by calling libvok_formats, with check turning a
 * refusal into a Failure. to_p12 asks for the buffer sizes first and then encodes, while the other
 * conversions size their output from the element count. These calls do not pass through
 * Stats::call, so they get no row in the timing table.
 */
#include "formats.h"

#include <string>

#include "common.h"
#include "vok_formats.h"

namespace gen {
namespace {

// A refusal of libvok_formats becomes a Failure naming the matrix and the call.
void check(int32_t status, const char* call, const char* what) {
  if (status == 0) return;
  throw Failure(std::string(what) + ": " + call + " failed with status " +
                std::to_string(status) + " (" + Stats::status_text(status) + ")");
}

}  // namespace

void round_to_bf16(const float* src, uint64_t n, uint16_t* dst) {
  // An empty vector's data() may be null, so the library is not called for zero weights.
  if (n == 0) return;
  check(vok_fmt_f32_to_bf16(src, n, dst), "vok_fmt_f32_to_bf16", "bf16 rounding");
}

std::vector<uint16_t> to_bf16(const float* w, uint64_t n) {
  std::vector<uint16_t> out(n);
  round_to_bf16(w, n, out.data());
  return out;
}

P12 to_p12(const uint16_t* w, uint64_t rows, uint64_t cols, const char* what) {
  const uint64_t n = rows * cols;
  if (n > VOK_P12_MAX_ELEMENTS) {
    throw Failure(std::string(what) + ": a matrix of " + std::to_string(n) +
                  " weights is too large for P12 (at most " +
                  std::to_string(VOK_P12_MAX_ELEMENTS) + ": escape positions are 32-bit)");
  }
  uint64_t lo_bytes = 0, code_bytes = 0, esc = 0;
  check(vok_fmt_p12_sizes(w, rows, cols, &lo_bytes, &code_bytes, &esc), "vok_fmt_p12_sizes", what);
  P12 p;
  p.lo.resize(lo_bytes);
  p.codes.resize(code_bytes);
  p.hi_table.resize(16);
  p.esc_pos.resize(esc);
  p.esc_hi.resize(esc);
  uint64_t written = 0;
  // Without escapes both vectors are empty, and null is passed explicitly with a count of 0.
  check(vok_fmt_p12_encode(w, rows, cols, p.lo.data(), p.codes.data(), p.hi_table.data(),
                           esc ? p.esc_pos.data() : nullptr, esc ? p.esc_hi.data() : nullptr, esc,
                           &written),
        "vok_fmt_p12_encode", what);
  return p;
}

Mxfp4 to_mxfp4(const float* w, uint64_t rows, uint64_t cols, const char* what) {
  Mxfp4 m;
  // Two codes share a byte and 32 weights share a scale: a 4 x 64 matrix takes 128 code bytes and
  // 8 scale bytes.
  m.codes.resize(rows * cols / 2);
  m.scales.resize(rows * cols / 32);
  check(vok_fmt_f32_to_mxfp4(w, rows, cols, m.codes.data(), m.scales.data()),
        "vok_fmt_f32_to_mxfp4", what);
  return m;
}

}  // namespace gen
