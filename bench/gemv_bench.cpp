// Micro-benchmarks of the row kernels, called directly per level on a matrix
// that stays in the second-level cache (the arithmetic, not memory, is
// measured) and on one that does not. Bytes per second are weight bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/isa.h"
#include "gemv/kernels.h"

namespace {

using vok::Isa;
using namespace vok::gemv;

std::vector<uint8_t> bytes(uint64_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t s = seed;
  for (auto& b : v) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    b = static_cast<uint8_t>(s >> 56);
  }
  return v;
}

// args: level index into the variant list, rows, batch (cols fixed at 4096).
template <class W>
void run(benchmark::State& st, const W& w, double weight_bytes, uint64_t rows, uint64_t cols) {
  const auto& v = Variants<W>::list[st.range(0)];
  if (!vok::level_runs(v.level)) {
    st.SkipWithError("level not supported");
    return;
  }
  const uint64_t batch = static_cast<uint64_t>(st.range(2));
  std::vector<float> x(batch * cols, 0.25f), y(batch * rows);
  for (auto _ : st) {
    v.fn(w, cols, x.data(), batch, y.data(), rows, 0, rows);
    benchmark::DoNotOptimize(y.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * weight_bytes));
  st.SetLabel(v.name);
}

void BM_bf16(benchmark::State& st) {
  const uint64_t rows = st.range(1), cols = 4096;
  std::vector<uint8_t> raw = bytes(rows * cols * 2, 1);
  std::vector<uint16_t> w(rows * cols);
  for (uint64_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(0x3C00 | (raw[2 * i] & 0xFF));
  run(st, Bf16{w.data()}, 2.0 * rows * cols, rows, cols);
}

// The same weight bytes in rows of 512 columns: eight vectors' x slices fit
// in the first-level cache.
void BM_bf16_narrow(benchmark::State& st) {
  const uint64_t rows = st.range(1) * 8, cols = 512;
  std::vector<uint8_t> raw = bytes(rows * cols * 2, 1);
  std::vector<uint16_t> w(rows * cols);
  for (uint64_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(0x3C00 | (raw[2 * i] & 0xFF));
  run(st, Bf16{w.data()}, 2.0 * rows * cols, rows, cols);
}

void BM_mx4(benchmark::State& st) {
  const uint64_t rows = st.range(1), cols = 4096;
  std::vector<uint8_t> q = bytes(rows * cols / 2, 2), s(rows * cols / 32, 120);
  run(st, Mx4{q.data(), s.data(), Mx4Layout::Separate}, rows * cols / 2.0 + rows * cols / 32.0, rows, cols);
}

void BM_mx4_ggml(benchmark::State& st) {
  const uint64_t rows = st.range(1), cols = 4096;
  std::vector<uint8_t> q = bytes(rows * cols / 32 * 17, 2);
  for (uint64_t b = 0; b < rows * cols / 32; ++b) q[b * 17] = 120;
  run(st, Mx4{q.data(), nullptr, Mx4Layout::Ggml}, rows * cols / 32 * 17.0, rows, cols);
}

void BM_p12(benchmark::State& st) {
  const uint64_t rows = st.range(1), cols = 4096;
  std::vector<uint8_t> lo = bytes(rows * cols, 3), codes = bytes(rows * cols / 2, 4);
  uint8_t table[16];
  for (int j = 0; j < 16; ++j) table[j] = static_cast<uint8_t>(0x3C + (j & 7) - (j & 8) * 0);
  run(st, P12{lo.data(), codes.data(), table, nullptr, nullptr, 0}, rows * cols * 1.5, rows, cols);
}

// Levels 0..2 (AVX-512, AVX2, scalar); 16 rows (second-level cache), 256 rows
// (2-4 MiB, last-level cache) and 4096 rows (memory); batch 1, 2, 4 and 8.
void args(benchmark::internal::Benchmark* b) {
  for (int64_t level : {0, 1, 2})
    for (int64_t rows : {16, 256, 4096})
      for (int64_t batch : {1, 2, 4, 8}) b->Args({level, rows, batch});
}

BENCHMARK(BM_bf16)->Apply(args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bf16_narrow)->Apply(args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_mx4)->Apply(args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_mx4_ggml)->Apply(args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_p12)->Apply(args)->Unit(benchmark::kMicrosecond);

}  // namespace
