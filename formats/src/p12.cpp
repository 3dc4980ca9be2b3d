// P12 encoding: 12 bits a weight (its low byte and a 4-bit code naming its
// high byte in a 16-entry table) plus a sorted list of escapes for the
// weights whose high byte is not in the table.
#include <cstring>

#include "common.h"

namespace vok::fmt {
namespace {

constexpr uint8_t kNoCode = 0xFF;

// What the encoder derives from the whole matrix before it writes anything.
struct P12Plan {
  uint8_t table[16];
  uint8_t code_of[256];  // code of each high byte, kNoCode when escaped
  uint64_t escapes;
};

// The table holds the 16 most frequent high bytes, most frequent first; equal
// counts go to the smaller byte. Bytes that never occur rank by value, so the
// table is fully defined even for a matrix with fewer than 16 distinct bytes.
void plan(const uint16_t* w, uint64_t n, P12Plan* p) {
  uint64_t count[256] = {};
  for (uint64_t k = 0; k < n; ++k) ++count[w[k] >> 8];
  bool taken[256] = {};
  std::memset(p->code_of, kNoCode, sizeof p->code_of);
  uint64_t covered = 0;
  for (int j = 0; j < 16; ++j) {
    int best = -1;
    for (int b = 0; b < 256; ++b) {
      if (taken[b]) continue;
      if (best < 0 || count[b] > count[best]) best = b;  // strict: ties keep the smaller byte
    }
    taken[best] = true;
    p->table[j] = static_cast<uint8_t>(best);
    p->code_of[best] = static_cast<uint8_t>(j);
    covered += count[best];
  }
  p->escapes = n - covered;
}

int32_t check(const uint16_t* weights, uint64_t rows, uint64_t cols, uint64_t* n) {
  if (!matrix_size(rows, cols, n) || *n > VOK_P12_MAX_ELEMENTS) return ERR_INVALID;
  if (!aligned(weights, 2)) return ERR_INVALID;
  return OK;
}

}  // namespace
}  // namespace vok::fmt

extern "C" {

int32_t vok_fmt_p12_sizes(const uint16_t* weights, uint64_t rows, uint64_t cols,
                          uint64_t* lo_bytes, uint64_t* codes_bytes, uint64_t* esc_count) {
  using namespace vok;
  return fmt::guarded(__func__, [&]() -> int32_t {
    if (!weights || !lo_bytes || !codes_bytes || !esc_count) return ERR_NULL;
    uint64_t n;
    if (int32_t s = fmt::check(weights, rows, cols, &n); s != OK) return s;
    if (!aligned(lo_bytes, 8) || !aligned(codes_bytes, 8) || !aligned(esc_count, 8)) return ERR_INVALID;
    fmt::P12Plan p;
    fmt::plan(weights, n, &p);
    *lo_bytes = n;
    *codes_bytes = n / 2 + (n & 1);
    *esc_count = p.escapes;
    return OK;
  });
}

int32_t vok_fmt_p12_encode(const uint16_t* weights, uint64_t rows, uint64_t cols, uint8_t* lo,
                           uint8_t* codes, uint8_t* hi_table, int32_t* esc_pos, uint8_t* esc_hi,
                           uint64_t esc_capacity, uint64_t* esc_count) {
  using namespace vok;
  return fmt::guarded(__func__, [&]() -> int32_t {
    if (!weights || !lo || !codes || !hi_table || !esc_count) return ERR_NULL;
    if (esc_capacity != 0 && (!esc_pos || !esc_hi)) return ERR_NULL;
    uint64_t n;
    if (int32_t s = fmt::check(weights, rows, cols, &n); s != OK) return s;
    if (esc_capacity != 0 && !aligned(esc_pos, 4)) return ERR_INVALID;
    if (!aligned(esc_count, 8)) return ERR_INVALID;
    fmt::P12Plan p;
    fmt::plan(weights, n, &p);
    if (p.escapes > esc_capacity) return ERR_INVALID;

    std::memcpy(hi_table, p.table, 16);
    uint64_t e = 0;
    for (uint64_t k = 0; k < n; ++k) {
      const uint16_t w = weights[k];
      lo[k] = static_cast<uint8_t>(w & 0xFF);
      uint8_t code = p.code_of[w >> 8];
      if (code == fmt::kNoCode) {
        // k < n <= 2^31 - 1, so every position fits the signed 32-bit list.
        esc_pos[e] = static_cast<int32_t>(k);
        esc_hi[e] = static_cast<uint8_t>(w >> 8);
        ++e;
        code = 0;
      }
      if (k & 1)
        codes[k >> 1] = static_cast<uint8_t>(codes[k >> 1] | (code << 4));
      else
        codes[k >> 1] = code;  // the high nibble is filled by weight k+1, or stays 0
    }
    *esc_count = e;
    return OK;
  });
}

}  // extern "C"
