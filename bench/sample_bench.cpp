// Micro-benchmarks of token sampling over model-sized rows of logits.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "vok_native.h"

namespace {

std::vector<float> bench_logits(uint64_t n) {
  std::vector<float> x(n);
  uint64_t s = 42;
  for (auto& v : x) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    float u = static_cast<float>(s >> 40) * (1.0f / 16777216.0f);
    v = (u - 0.5f) * 20.0f;
  }
  for (uint64_t j = 0; j < 40; ++j) x[(j * 7919) % n] = 12.0f + static_cast<float>(j % 5);
  return x;
}

// Arguments: vocabulary, rows, mode (0 greedy, 1 t0.8 k40 p0.95, 2 t1 p0.9), threads.
void BM_SamplePick(benchmark::State& state) {
  const uint64_t vocab = static_cast<uint64_t>(state.range(0));
  const uint64_t rows = static_cast<uint64_t>(state.range(1));
  const int mode = static_cast<int>(state.range(2));
  const uint64_t threads = static_cast<uint64_t>(state.range(3));
  std::vector<float> x = bench_logits(vocab * rows);
  std::vector<uint64_t> seeds(rows, 17);
  std::vector<uint32_t> out(rows);
  const float temperature = mode == 0 ? 0.0f : (mode == 1 ? 0.8f : 1.0f);
  const uint32_t top_k = mode == 1 ? 40 : 0;
  const float top_p = mode == 1 ? 0.95f : (mode == 2 ? 0.9f : 1.0f);
  for (auto _ : state) {
    vok_sample_pick(x.data(), rows, vocab, seeds.data(), top_k, out.data(), temperature, top_p,
                    threads);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rows * vocab * 4));
}

BENCHMARK(BM_SamplePick)
    ->ArgNames({"vocab", "rows", "mode", "threads"})
    ->Args({151936, 1, 0, 1})
    ->Args({151936, 1, 1, 1})
    ->Args({151936, 1, 2, 1})
    ->Args({201088, 1, 1, 1})
    ->Args({201088, 8, 1, 1})
    ->Args({201088, 8, 1, 2})
    ->Args({201088, 8, 2, 2})
    ->UseRealTime();

}  // namespace
