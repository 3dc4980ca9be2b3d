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

#include <vector>

#include "vok_native.h"

namespace {

// A small matrix-vector call as a decode step makes dozens of: its cost at two
// threads is mostly the hand-over to the workers and back.
void BM_SmallGemv(benchmark::State& state) {
  const uint64_t threads = static_cast<uint64_t>(state.range(0));
  const uint64_t rows = 256, cols = 256;
  std::vector<uint16_t> w(rows * cols, 0x3f80);
  std::vector<float> x(cols, 1.0f), y(rows);
  for (auto _ : state) vok_gemv_bf16_rows(w.data(), rows, cols, x.data(), 1, y.data(), threads);
  benchmark::DoNotOptimize(y.data());
}
BENCHMARK(BM_SmallGemv)->Arg(1)->Arg(2)->Arg(3)->UseRealTime();

}  // namespace
