// Grouped matrix-vector calls: one list of matrix jobs (`Task`), cut into work
// items of one common row count and run as a single parallel loop, so that the
// rows of every matrix share one pool dispatch.
#pragma once

#include <algorithm>
#include <cstdint>

#include "frame/alloc.h"
#include "frame/pool.h"
#include "frame/status.h"
#include "gemv/kernels.h"

namespace vok::gemv {

// One matrix of a grouped call: y = W·x for `batch` vectors, with the layouts
// of the row calls (x is batch x cols, y is batch x rows, vector after vector).
template <class W>
struct Task {
  W weights;
  const float* x;
  float* y;
  uint64_t rows;
  uint64_t cols;
  uint64_t batch;
};

// Rows [first, min(rows, first + chunk)) of task `task`.
struct Item {
  uint64_t task;
  uint64_t first;
};

// The work items of `count` tasks cut into pieces of `chunk` rows (chunk >= 1):
// for each task in list order, (n, 0), (n, chunk), (n, 2*chunk), ... for every
// first row below its row count. No item spans two tasks.
template <class W>
Buffer<Item> work_items(const Task<W>* tasks, uint64_t count, uint64_t chunk) {
  uint64_t n = 0;
  for (uint64_t t = 0; t < count; ++t)
    n += tasks[t].rows / chunk + (tasks[t].rows % chunk != 0);
  Buffer<Item> items(n, false);
  uint64_t k = 0;
  for (uint64_t t = 0; t < count; ++t)
    for (uint64_t first = 0; first < tasks[t].rows; first += chunk) items[k++] = Item{t, first};
  return items;
}

// Puts the items in the order the loop hands them out: the costliest first
// (rows x cols x batch, list order among equals), so that whole items go
// before the shorter last items of the tasks. The loop then ends on its
// cheapest pieces, and the threads run out of work at nearly the same time
// instead of one waiting for another's last whole item.
template <class W>
void order_for_claiming(const Task<W>* tasks, Item* items, uint64_t n, uint64_t chunk) {
  auto cost = [&](const Item& it) {
    const Task<W>& t = tasks[it.task];
    const uint64_t left = t.rows - it.first;
    return static_cast<unsigned __int128>(left < chunk ? left : chunk) * t.cols * t.batch;
  };
  // (task, first) increases along the list, so it breaks ties in list order.
  std::sort(items, items + n, [&](const Item& a, const Item& b) {
    const unsigned __int128 ca = cost(a), cb = cost(b);
    if (ca != cb) return ca > cb;
    return a.task != b.task ? a.task < b.task : a.first < b.first;
  });
}

// Runs every task to completion with `kernel`. `threads` is the resolved count
// (at least 1) and `total_rows` the sum of the tasks' rows. Below two threads
// the tasks run in list order on the calling thread over all their rows, even
// a group of one row; otherwise every work item of
// chunk_rows(total_rows, threads) rows is one index of a single parallel loop,
// run through dispatch. Each item writes only its own rows of its own y, so the
// items need no synchronisation, and the bits do not depend on the split.
template <class W>
void run_group(Kernel<W> kernel, const Task<W>* tasks, uint64_t count, uint64_t total_rows,
               uint64_t threads) {
  if (threads < 2) {
    for (uint64_t t = 0; t < count; ++t) {
      const Task<W>& k = tasks[t];
      kernel(k.weights, k.cols, k.x, k.batch, k.y, k.rows, 0, k.rows);
    }
    return;
  }
  const uint64_t chunk = chunk_rows(total_rows, threads);
  Buffer<Item> items = work_items(tasks, count, chunk);
  order_for_claiming(tasks, items.data(), items.size(), chunk);
  run_items(items.size(), threads, [&](uint64_t i) {
    const Item it = items[i];
    const Task<W>& k = tasks[it.task];
    const uint64_t end = k.rows - it.first > chunk ? it.first + chunk : k.rows;
    kernel(k.weights, k.cols, k.x, k.batch, k.y, k.rows, it.first, end);
  });
}

}  // namespace vok::gemv
