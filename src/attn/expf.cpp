// The agreement check of the vector exponential against the C library.
#include "attn/expf.h"

#include <math.h>

#include <cstring>

namespace vok::attn {

namespace {

uint32_t bits_of(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}
float float_of(uint32_t u) {
  float x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// Input i of the check: a walk over the bit patterns of [-104, 0] (every
// exponent, many mantissas), one over those of (0, 88], a fine grid of the
// attention arguments, then the edges of the special range. 2^15 inputs.
float check_input(uint64_t i) {
  constexpr float kEdges[] = {0.0f,    -0.0f,   88.0f,  -88.0f,  87.99999f, -87.99999f, 88.7f,
                              -104.0f, -103.9f, 1e-30f, -1e-30f, INFINITY,  -INFINITY,  NAN};
  constexpr uint64_t kEdgeCount = sizeof kEdges / sizeof kEdges[0];
  if (i < 20000) return float_of(0x80000000u + uint32_t(i * 56046u));
  i -= 20000;
  if (i < 6000) return float_of(uint32_t(i * 186471u));
  i -= 6000;
  if (i < kEdgeCount) return kEdges[i];
  i -= kEdgeCount;
  return float(i) * -0.0137329102f;
}

}  // namespace

bool vector_expf_agrees(ExpFn fn) {
  constexpr uint64_t kN = uint64_t{1} << 15, kPiece = 256;
  float in[kPiece], got[kPiece];
  for (uint64_t base = 0; base < kN; base += kPiece) {
    for (uint64_t i = 0; i < kPiece; ++i) in[i] = check_input(base + i);
    fn(in, got, kPiece);
    for (uint64_t i = 0; i < kPiece; ++i)
      if (bits_of(got[i]) != bits_of(expf(in[i]))) return false;
  }
  return true;
}

}  // namespace vok::attn
