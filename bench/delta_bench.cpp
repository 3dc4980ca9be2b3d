// Micro-benchmarks of the delta-rule step: the whole export at the model
// shape, and one value head's update in each form. Bytes are state bytes
// moved (read twice, written once).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "delta/kernels.h"
#include "frame/isa.h"
#include "vok_native.h"

namespace {

constexpr uint64_t KH = 16, VH = 32, KD = 128, VD = 128, K = 4;
constexpr uint64_t CH = 2 * KH * KD + VH * VD;

std::vector<float> filled(size_t n, uint64_t seed, float lo, float hi) {
  std::vector<float> v(n);
  for (float& x : v) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    x = lo + (hi - lo) * static_cast<float>((seed >> 40) * (1.0 / 16777216.0));
  }
  return v;
}

// Random layer with a decay of about 0.998 a token. Each token gets fresh
// projections (a copy of 32 KiB, as the host writes them): left to itself,
// qkv would be fed its own activations and shrink into subnormal numbers.
// The same inputs again and again would also let parts of the state shrink,
// so the loops restore the state now and then.
struct Buffers {
  std::vector<float> qkv = filled(CH, 1, -2, 2), conv_state = filled(CH * K, 2, -2, 2),
                     conv_weight = filled(CH * K, 3, -0.5f, 0.5f), conv_bias = filled(CH, 4, -0.1f, 0.1f),
                     out_gate = filled(VH * VD, 5, -2, 2), alpha = filled(VH, 6, -1, 1),
                     beta = filled(VH, 7, -1, 1), a_log = filled(VH, 8, -6.5f, -5.5f),
                     dt_bias = filled(VH, 9, -0.5f, 0.5f), state = filled(VH * KD * VD, 10, -0.5f, 0.5f),
                     norm_weight = filled(VD, 11, 0.5f, 1.5f), out = std::vector<float>(VH * VD, 0.0f);
  const std::vector<float> state0 = state;
  const std::vector<float> qkv0 = qkv;
  vok::delta::DeltaDims dims() const { return {CH, K, VH, KD, VD, VH / KH, KH * KD, VH}; }
  vok::delta::DeltaBufs bufs() {
    return {qkv.data(),    conv_state.data(), conv_weight.data(), conv_bias.data(),
            out_gate.data(), alpha.data(),    beta.data(),        a_log.data(),
            dt_bias.data(), state.data(),     norm_weight.data(), out.data(), 1e-6f};
  }
};

void BM_DeltaStep(benchmark::State& st) {
  Buffers b;
  const uint64_t threads = static_cast<uint64_t>(st.range(0));
  uint64_t n = 0;
  for (auto _ : st) {
    if (++n % 256 == 0) std::memcpy(b.state.data(), b.state0.data(), b.state.size() * 4);
    std::memcpy(b.qkv.data(), b.qkv0.data(), CH * 4);
    int32_t rc = vok_delta_step(b.qkv.data(), b.conv_state.data(), b.conv_weight.data(),
                                b.conv_bias.data(), CH, K, 1e-6f, b.out_gate.data(),
                                b.alpha.data(), b.beta.data(), b.a_log.data(), b.dt_bias.data(),
                                b.state.data(), KH, VH, KD, VD, b.norm_weight.data(),
                                b.out.data(), threads);
    benchmark::DoNotOptimize(rc);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 3 * VH * KD * VD * 4);
}
BENCHMARK(BM_DeltaStep)->Arg(1)->Arg(2)->UseRealTime();

void BM_DeltaHead(benchmark::State& st) {
  const vok::delta::DeltaForm& f = vok::delta::kForms[st.range(0)];
  if (!vok::level_runs(f.needs)) {
    st.SkipWithError("level not supported here");
    return;
  }
  st.SetLabel(f.name);
  Buffers b;
  const vok::delta::DeltaDims d = b.dims();
  const vok::delta::DeltaBufs bufs = b.bufs();
  uint64_t n = 0;
  for (auto _ : st) {
    if (++n % 1024 == 0) std::memcpy(b.state.data(), b.state0.data(), KD * VD * 4);
    f.head(bufs, d, 0, 0);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 3 * KD * VD * 4);
}
BENCHMARK(BM_DeltaHead)->Arg(0)->Arg(1);

}  // namespace
