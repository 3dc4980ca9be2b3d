// Entry of the P12 row call: checks in order, the whole escape list
// validated on every call, then the level's kernel through run_one.
#include "gemv/gemv.h"

#include "frame/status.h"
#include "gemv/kernels.h"

namespace vok {

using gemv::P12;

int32_t gemv_p12_rows(const uint8_t* lo, const uint8_t* codes, const uint8_t* hi_table,
                      const int32_t* esc_pos, const uint8_t* esc_hi, uint64_t esc_count,
                      uint64_t rows, uint64_t cols, const float* x, uint64_t batch, float* y,
                      uint64_t threads) {
  if (lo == nullptr || codes == nullptr || hi_table == nullptr || x == nullptr || y == nullptr)
    return ERR_NULL;
  if (esc_count != 0 && (esc_pos == nullptr || esc_hi == nullptr)) return ERR_NULL;
  if (rows == 0 || cols == 0 || batch == 0) return ERR_INVALID;
  if (!product_ok(rows, cols) || !product_ok(batch, cols) || !product_ok(batch, rows)) return ERR_INVALID;
  if (!aligned(x, 4) || !aligned(y, 4)) return ERR_INVALID;
  const uint64_t n = rows * cols;
  if (esc_count != 0) {
    if (esc_count > n || !aligned(esc_pos, 4)) return ERR_INVALID;
    // Strictly increasing and inside the matrix, read as signed values.
    int64_t prev = -1;
    for (uint64_t j = 0; j < esc_count; ++j) {
      const int64_t p = esc_pos[j];
      if (p <= prev || static_cast<uint64_t>(p) >= n) return ERR_INVALID;
      prev = p;
    }
  }
  const Isa level = isa();
  uint64_t t = 0;
  if (int32_t s = gemv::resolve_gemv_threads(threads, &t); s != OK) return s;
  const P12 w{lo, codes, hi_table, esc_pos, esc_hi, esc_count};
  gemv::run_one(gemv::select<P12>(level), w, cols, x, batch, y, rows, t);
  return OK;
}

}  // namespace vok
