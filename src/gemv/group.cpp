// Entries of the grouped calls (bf16, and MXFP4 in both layouts): the array
// checks, then every matrix's checks in index order into a task list, then the
// thread count, then one run_group. Nothing is written, and no worker is
// involved, before every matrix has passed.
#include <cstring>
#include <type_traits>

#include "frame/alloc.h"
#include "frame/isa.h"
#include "frame/status.h"
#include "gemv/gemv.h"
#include "gemv/group.h"
#include "gemv/kernels.h"
#include "gemv/placed_x.h"

namespace vok {

using gemv::Bf16;
using gemv::Mx4;
using gemv::Task;

namespace {

// The task list of one call, grown as matrices pass their checks. Its byte
// size for all `count` records is checked up front (a count whose size cannot
// be represented is an internal fault), but records are only allocated for
// matrices that have been read: a wrong, huge `count` then fails on the first
// bad matrix instead of reserving memory for records that will never exist.
// The caller's arrays hold `count` entries, so once all have been read the
// list is no larger than they are.
template <class W>
class TaskList {
  static_assert(std::is_trivially_copyable_v<Task<W>>);

 public:
  explicit TaskList(uint64_t count) : limit_(count) { (void)array_bytes(count, sizeof(Task<W>)); }

  void push(const Task<W>& t) {
    if (n_ == buf_.size()) grow();
    buf_[n_++] = t;
  }
  const Task<W>* data() const { return buf_.data(); }
  Task<W>* data() { return buf_.data(); }

 private:
  static constexpr uint64_t kFirst = 16;

  void grow() {
    uint64_t cap = buf_.size() == 0 ? kFirst : 2 * buf_.size();
    if (cap > limit_) cap = limit_;
    Buffer<Task<W>> bigger(cap, false);
    if (n_ != 0) std::memcpy(bigger.data(), buf_.data(), n_ * sizeof(Task<W>));
    buf_ = std::move(bigger);
  }

  Buffer<Task<W>> buf_;
  uint64_t n_ = 0;
  const uint64_t limit_;
};

// The x of bf16 tasks of one and two vectors onto the boundary of the
// level's loads where it is off it (gemv/placed_x.h): one copy per run of
// consecutive tasks that share an x, as projections of one vector do. A task
// whose copy finds no room keeps its x.
void place_xs(Isa level, Task<Bf16>* t, uint64_t n, gemv::PlacedX& placed) {
  using gemv::PlacedX;
  auto shares = [&](uint64_t i) {
    return i > 0 && t[i].x == t[i - 1].x && t[i].batch * t[i].cols == t[i - 1].batch * t[i - 1].cols;
  };
  uint64_t floats = 0;  // stops once past the cap, where reserve() refuses
  for (uint64_t i = 0; i < n && floats <= gemv::kPlacedXMaxBytes / 4; ++i)
    if (PlacedX::wanted(level, t[i].x, t[i].batch, t[i].cols) && !shares(i))
      floats += PlacedX::room(t[i].batch * t[i].cols);
  if (floats == 0 || !placed.reserve(floats)) return;
  const float* src = nullptr;
  const float* copy = nullptr;
  uint64_t len = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t m = t[i].batch * t[i].cols;
    if (!PlacedX::wanted(level, t[i].x, t[i].batch, t[i].cols)) continue;
    if (t[i].x != src || m != len) {
      src = t[i].x;
      len = m;
      copy = placed.place(src, m);
    }
    t[i].x = copy;
  }
}

// The common road of the grouped calls after their array checks.
// check(i, &task) makes matrix i's own checks in their fixed order and fills
// its task on success; the first failing matrix decides the status.
template <class W, class Check>
int32_t group_call(uint64_t count, uint64_t threads, Check&& check) {
  if (count == 0) return ERR_INVALID;
  TaskList<W> tasks(count);
  uint64_t total_rows = 0;
  for (uint64_t i = 0; i < count; ++i) {
    Task<W> t;
    if (int32_t s = check(i, &t); s != OK) return s;
    if (__builtin_add_overflow(total_rows, t.rows, &total_rows)) return ERR_INVALID;
    tasks.push(t);
  }
  const Isa level = isa();
  uint64_t resolved = 0;
  if (int32_t s = gemv::resolve_gemv_threads(threads, &resolved); s != OK) return s;
  gemv::PlacedX placed;
  if constexpr (std::is_same_v<W, Bf16>) place_xs(level, tasks.data(), count, placed);
  gemv::run_group(gemv::select<W>(level), tasks.data(), count, total_rows, resolved);
  return OK;
}

}  // namespace

int32_t gemv_bf16_group(uint64_t count, const uint16_t* const* weights, const uint64_t* rows,
                        const uint64_t* cols, const float* const* x, const uint64_t* batch,
                        float* const* y, uint64_t threads) {
  if (weights == nullptr || rows == nullptr || cols == nullptr || x == nullptr ||
      batch == nullptr || y == nullptr)
    return ERR_NULL;
  return group_call<Bf16>(count, threads, [&](uint64_t i, Task<Bf16>* t) -> int32_t {
    if (weights[i] == nullptr || x[i] == nullptr || y[i] == nullptr) return ERR_NULL;
    const uint64_t r = rows[i], c = cols[i], b = batch[i];
    if (r == 0 || c == 0 || b == 0) return ERR_INVALID;
    if (!product_ok(r, c) || !product_ok(b, c)) return ERR_INVALID;
    if (!aligned(weights[i], 2) || !aligned(x[i], 4) || !aligned(y[i], 4)) return ERR_INVALID;
    if (!product_ok(b, r)) return ERR_INVALID;
    *t = Task<Bf16>{Bf16{weights[i]}, x[i], y[i], r, c, b};
    return OK;
  });
}

int32_t gemv_mxfp4_group_core(uint64_t count, const uint8_t* const* weights,
                              const uint8_t* const* scales, const uint64_t* rows,
                              const uint64_t* cols, const float* const* x, const uint64_t* batch,
                              float* const* y, uint64_t threads, gemv::Mx4Layout layout) {
  // The block layout's scale array is never read.
  const bool separate = layout == gemv::Mx4Layout::Separate;
  if (weights == nullptr || rows == nullptr || cols == nullptr || x == nullptr ||
      batch == nullptr || y == nullptr || (separate && scales == nullptr))
    return ERR_NULL;
  return group_call<Mx4>(count, threads, [&](uint64_t i, Task<Mx4>* t) -> int32_t {
    if (weights[i] == nullptr || x[i] == nullptr || (separate && scales[i] == nullptr) ||
        y[i] == nullptr)
      return ERR_NULL;
    const uint64_t r = rows[i], c = cols[i], b = batch[i];
    if (c % 32 != 0 || r == 0 || c == 0 || b == 0) return ERR_INVALID;
    if (!product_ok(r, c) || !product_ok(b, c)) return ERR_INVALID;
    if (!aligned(x[i], 4) || !aligned(y[i], 4)) return ERR_INVALID;
    if (!product_ok(b, r)) return ERR_INVALID;
    *t = Task<Mx4>{Mx4{weights[i], separate ? scales[i] : nullptr, layout}, x[i], y[i], r, c, b};
    return OK;
  });
}

}  // namespace vok
