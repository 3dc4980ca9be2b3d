// Entry of the bf16 row call: argument checks in their fixed order, then
// the level's kernel through run_one. Nothing is written before every check
// has passed.
#include "gemv/gemv.h"

#include "frame/status.h"
#include "gemv/kernels.h"
#include "gemv/placed_x.h"

namespace vok {

using gemv::Bf16;

namespace {

// Element-limit checks shared by the row calls.
bool sizes_ok(uint64_t rows, uint64_t cols, uint64_t batch) {
  return product_ok(rows, cols) && product_ok(batch, cols) && product_ok(batch, rows);
}

}  // namespace

int32_t gemv_bf16_rows(const uint16_t* weights, uint64_t rows, uint64_t cols, const float* x,
                       uint64_t batch, float* y, uint64_t threads) {
  if (weights == nullptr || x == nullptr || y == nullptr) return ERR_NULL;
  if (rows == 0 || cols == 0 || batch == 0) return ERR_INVALID;
  if (!sizes_ok(rows, cols, batch)) return ERR_INVALID;
  if (!aligned(weights, 2) || !aligned(x, 4) || !aligned(y, 4)) return ERR_INVALID;
  const Isa level = isa();
  uint64_t t = 0;
  if (int32_t s = gemv::resolve_gemv_threads(threads, &t); s != OK) return s;
  gemv::PlacedX placed;
  if (gemv::PlacedX::wanted(level, x, batch, cols) &&
      placed.reserve(gemv::PlacedX::room(batch * cols)))
    x = placed.place(x, batch * cols);
  gemv::run_one(gemv::select<Bf16>(level), Bf16{weights}, cols, x, batch, y, rows, t);
  return OK;
}

}  // namespace vok
