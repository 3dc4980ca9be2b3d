// Wake-up latency of the worker pools: the cost of one small parallel call,
// which dominates the many small matrix-vector calls of a decode step.
#include <benchmark/benchmark.h>

#include <atomic>

#include "frame/pool.h"

namespace {

void BM_EmptyLoop(benchmark::State& state) {
  const uint64_t threads = static_cast<uint64_t>(state.range(0));
  const uint64_t items = static_cast<uint64_t>(state.range(1));
  std::atomic<uint64_t> sink{0};
  for (auto _ : state) {
    vok::run_items(items, threads, [&](uint64_t i) { sink.fetch_add(i, std::memory_order_relaxed); });
  }
  benchmark::DoNotOptimize(sink.load());
}
// threads 2 runs in the default pool (this machine has two CPUs); 3 and 4
// hand the loop to a pool of their own.
BENCHMARK(BM_EmptyLoop)->Args({2, 2})->Args({2, 16})->Args({3, 12})->Args({4, 16})->UseRealTime();

}  // namespace
