// Worker pools: one pool per requested thread count, kept for the life of the
// process, plus the process-wide default pool sized by the CPUs the process
// may run on. Parallel loops hand out indices from an atomic counter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "frame/function_ref.h"

namespace vok {

class Pool;
using PoolRef = std::shared_ptr<Pool>;

// Thread count of the pool the caller runs in: its own pool for a worker (or
// the pool a job was handed to), the default pool for any other thread.
std::size_t current_pool_size();

// Size of the process-wide default pool: the CPUs in the affinity mask. Its
// workers are pinned as pool_for pins them.
std::size_t default_pool_size();

// The pool of exactly `threads` threads (1..1024), built and registered on
// first request with threads named "vok-gemv-{threads}-{i}", every one of
// them running when it is returned. When the requesting thread may use no
// more CPUs than `threads`, worker i is pinned to the i-th of those CPUs.
// Null when the pool cannot be built; a later request tries again.
PoolRef pool_for(uint64_t threads);

// The pool of exactly `threads` threads (1..1024) for the readers of span
// reads, named "vok-read-{threads}-{i}", registered like pool_for's but
// apart from them: a read that waits on a slow file never holds a thread
// that a compute call needs. Null when it cannot be built.
PoolRef reader_pool_for(uint64_t threads);

// Runs `job` in `pool` and returns when it is done: parallel loops the job
// starts run on the pool's threads. A worker of that pool runs it at once; any
// other caller waits (a worker of another pool keeps serving its own pool).
// An exception from the job or its loops is re-raised here.
void install(Pool& pool, FunctionRef<void()> job);

// Runs body(i) exactly once for every i in [0, n) on the pool the caller runs
// in and returns when all are done. The first exception ends the loop early
// (indices not yet started are skipped) and is re-raised in the caller.
void parallel_for(uint64_t n, FunctionRef<void(uint64_t)> body);

// Runs `job` (which starts a parallel loop) on the pool for `threads`: in the
// caller's own pool when its size equals `threads`, else on pool_for(threads),
// or in the caller's pool when that pool cannot be built.
void dispatch(uint64_t threads, FunctionRef<void()> job);

// Cuts rows [0, rows) into chunks of chunk_rows(rows, threads) and runs
// body(start, end) for each through dispatch.
void spread(uint64_t rows, uint64_t threads, FunctionRef<void(uint64_t, uint64_t)> body);

// dispatch + parallel_for over n items, the common shape of the attention,
// delta-rule and grouped jobs.
void run_items(uint64_t n, uint64_t threads, FunctionRef<void(uint64_t)> body);

namespace seam {
// Test hook: the next N thread starts of pool builds fail.
extern std::atomic<int> fail_thread_starts;
// Test hook: called by a worker, with its pool's queue mutex held, right
// before it drops its reference to a loop it worked on.
extern std::atomic<void (*)()> before_ticket_release;
// Test hook: called by every new worker thread before it counts as running.
extern std::atomic<void (*)()> before_worker_runs;
// Number of registered per-count pools.
std::size_t pool_count();
}  // namespace seam

}  // namespace vok
