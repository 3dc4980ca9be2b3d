// Micro-benchmarks of token sampling over model-sized rows of logits.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sample/row.h"
#include "vok_native.h"

namespace {

// Fills n logits from a fixed starting state, so each run and each scan form sees the same
// numbers.
std::vector<float> bench_logits(uint64_t n) {
  std::vector<float> x(n);
  uint64_t s = 42;
  for (auto& v : x) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The shift leaves the top 24 bits, which a float holds exactly, so u lies in [0, 1) and v in
    // [-10, 10).
    float u = static_cast<float>(s >> 40) * (1.0f / 16777216.0f);
    v = (u - 0.5f) * 20.0f;
  }
  // Lifts 40 spread entries above that background to 12..16, each height eight times, so the
  // maximum is tied. The index runs over the whole buffer, not per row: with 8 rows of 201088, j =
  // 0..25 land in row 0 and 26..39 in row 1.
  for (uint64_t j = 0; j < 40; ++j) x[(j * 7919) % n] = 12.0f + static_cast<float>(j % 5);
  return x;
}

// Parameters of a mode: 0 greedy, 1 t0.8 k40 p0.95, 2 t1 p0.9.
struct Mode {
  float temperature;
  uint32_t top_k;
  float top_p;
};
// Any value other than 0 or 1 gets the last set.
Mode mode_of(int64_t mode) {
  if (mode == 0) return {0.0f, 0, 1.0f};
  if (mode == 1) return {0.8f, 40, 0.95f};
  return {1.0f, 0, 0.9f};
}

// Arguments: vocabulary, rows, mode, threads.
void BM_SamplePick(benchmark::State& state) {
  const uint64_t vocab = static_cast<uint64_t>(state.range(0));
  const uint64_t rows = static_cast<uint64_t>(state.range(1));
  const uint64_t threads = static_cast<uint64_t>(state.range(3));
  std::vector<float> x = bench_logits(vocab * rows);
  std::vector<uint64_t> seeds(rows, 17);
  std::vector<uint32_t> out(rows);
  const auto [temperature, top_k, top_p] = mode_of(state.range(2));
  for (auto _ : state) {
    vok_sample_pick(x.data(), rows, vocab, seeds.data(), top_k, out.data(), temperature, top_p,
                    threads);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rows * vocab * 4));
}

// Wall time, because the main thread's CPU time would miss work done on other threads.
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

// One row through each scan form this processor runs (index into the list of
// forms, best first). Arguments: vocabulary, mode, form.
void BM_SampleForm(benchmark::State& state) {
  const uint64_t vocab = static_cast<uint64_t>(state.range(0));
  int count = 0;
  const vok::sample::Scans* const* forms = vok::sample::scan_forms(&count);
  // The count depends on the processor, while the indices 0..2 are registered unconditionally;
  // this check must come before forms is indexed.
  if (state.range(2) >= count) {
    state.SkipWithError("form not supported here");
    return;
  }
  const vok::sample::Scans& form = *forms[state.range(2)];
  state.SetLabel(form.name);
  std::vector<float> x = bench_logits(vocab);
  const auto [temperature, top_k, top_p] = mode_of(state.range(1));
  uint64_t seed = 17;
  uint32_t out = 0;
  for (auto _ : state) {
    // One row on one thread, so the timings of the forms differ by their scans.
    vok::sample::sample_pick_with(form, x.data(), 1, vocab, &seed, top_k, &out, temperature,
                                  top_p, 1);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * vocab * 4));
}

BENCHMARK(BM_SampleForm)
    ->ArgNames({"vocab", "mode", "form"})
    ->ArgsProduct({{151936}, {0, 1, 2}, {0, 1, 2}})
    ->UseRealTime();

}  // namespace
