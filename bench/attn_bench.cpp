// Slot kernel hot loop: one key/value head, group 4, head_dim 128, for every
// entry of the range list whose level this processor runs, over caches of
// 256 positions (second-level cache), 1024 (last-level cache) and, for the
// vector levels, 65536 (64 MiB of f32 rows: memory), so the kernel's own
// rate and what memory costs it show apart. Bytes per second count the key
// and value bytes read.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "attn/kernel.h"
#include "frame/isa.h"

namespace {

template <class E>
void run(benchmark::State& st) {
  const vok::attn::RangeVariant<E>& var = vok::attn::kRanges<E>[st.range(1)];
  if (!vok::level_runs(var.level)) {
    st.SkipWithError("level not supported here");
    return;
  }
  st.SetLabel(var.name);
  const uint64_t group = 4, hd = 128, seq = static_cast<uint64_t>(st.range(0));
  std::vector<E> k(seq * hd), v(seq * hd);
  std::vector<float> q(group * hd), rec(group * (hd + 2));
  uint32_t s = 12345;
  auto next = [&] { s = s * 1664525u + 1013904223u; return static_cast<float>(s >> 8) / 16777216.0f - 0.5f; };
  for (uint64_t i = 0; i < seq * hd; ++i) {
    float a = next(), b = next();
    if constexpr (sizeof(E) == 4) { k[i] = a; v[i] = b; }
    else { k[i] = static_cast<uint16_t>(__builtin_bit_cast(uint32_t, a) >> 16);
           v[i] = static_cast<uint16_t>(__builtin_bit_cast(uint32_t, b) >> 16); }
  }
  for (float& x : q) x = next();
  vok::attn::DecodeArgs<E> a{q.data(), k.data(), v.data(), hd, group, seq * hd, seq * hd, 0.088f};
  for (auto _ : st) {
    for (uint64_t i = 0; i < rec.size(); ++i) rec[i] = i >= group * hd && i < group * hd + group ? -__builtin_inff() : 0.0f;
    var.fn(a, 0, 0, seq, rec.data());
    benchmark::DoNotOptimize(rec.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * 2 * seq * hd * sizeof(E)));
}

void BM_attn_slot_f32(benchmark::State& st) { run<float>(st); }
void BM_attn_slot_bf16(benchmark::State& st) { run<uint16_t>(st); }

// Second argument: index into the range list (0 avx512, 1 avx2, 2 scalar).
void slot_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"seq", "variant"});
  for (int64_t variant : {0, 1, 2})
    for (int64_t seq : {256, 1024, 65536})
      if (variant < 2 || seq == 1024) b->Args({seq, variant});
}
BENCHMARK(BM_attn_slot_f32)->Apply(slot_args);
BENCHMARK(BM_attn_slot_bf16)->Apply(slot_args);

}  // namespace
