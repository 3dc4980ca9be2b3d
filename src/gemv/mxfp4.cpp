// Entry of the MXFP4 row calls (both layouts): checks in order, then the
// level's kernel through run_one.
#include "gemv/gemv.h"

#include "frame/status.h"
#include "gemv/kernels.h"

namespace vok {

using gemv::Mx4;

// Null pointers are reported before bad shapes or alignment, and y is not written until every
// check has passed.
int32_t gemv_mxfp4_core(const uint8_t* weights, const uint8_t* scales, uint64_t rows,
                        uint64_t cols, const float* x, uint64_t batch, float* y, uint64_t threads,
                        gemv::Mx4Layout layout) {
  const bool separate = layout == gemv::Mx4Layout::Separate;
  // Only the separate layout reads scales; otherwise the pointer may be null and is dropped below.
  if (weights == nullptr || y == nullptr || x == nullptr || (separate && scales == nullptr))
    return ERR_NULL;
  // One scale byte covers 32 four-bit codes, so a row must hold whole blocks: 64 columns pass, 48
  // do not.
  if (cols % 32 != 0 || rows == 0 || cols == 0 || batch == 0) return ERR_INVALID;
  if (!product_ok(rows, cols) || !product_ok(batch, cols) || !product_ok(batch, rows)) return ERR_INVALID;
  if (!aligned(x, 4) || !aligned(y, 4)) return ERR_INVALID;
  const Isa level = isa();
  uint64_t t = 0;
  if (int32_t s = gemv::resolve_gemv_threads(threads, &t); s != OK) return s;
  const Mx4 w{weights, separate ? scales : nullptr, layout};
  gemv::run_one(gemv::select<Mx4>(level), w, cols, x, batch, y, rows, t);
  return OK;
}

}  // namespace vok
