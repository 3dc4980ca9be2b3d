// vok-bench rows of the delta-rule step: one token of a layer with 16 key
// heads, 32 value heads, head dims 128 and kernel 4. The state is read twice
// and written once per token, so a call moves 3 x state bytes; the percent
// column is against the read bandwidth of a working set of the state's size.
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "delta/kernels.h"
#include "frame/isa.h"
#include "vok_native.h"

namespace {

struct DeltaLayer {
  uint64_t kh = 16, vh = 32, kd = 128, vd = 128, K = 4;
  uint64_t ch = 2 * kh * kd + vh * vd;
  std::vector<float> qkv, conv_state, conv_weight, conv_bias, out_gate, alpha, beta, a_log,
      dt_bias, state, norm_weight, out;

  explicit DeltaLayer(uint64_t seed) {
    uint64_t s = seed;
    auto fill = [&s](std::vector<float>& v, size_t n, float lo, float hi) {
      v.resize(n);
      for (float& x : v) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        x = lo + (hi - lo) * static_cast<float>((s >> 40) * (1.0 / 16777216.0));
      }
    };
    fill(qkv, ch, -2, 2);
    fill(conv_state, ch * K, -2, 2);
    fill(conv_weight, ch * K, -0.5f, 0.5f);
    fill(conv_bias, ch, -0.1f, 0.1f);
    fill(out_gate, vh * vd, -2, 2);
    fill(alpha, vh, -1, 1);
    fill(beta, vh, -1, 1);
    // Decay close to 1 (about 0.998 a token): over the few thousand timed
    // calls no part of the state decays into subnormal numbers, which would
    // time the processor's slow path instead of the kernel.
    fill(a_log, vh, -6.5f, -5.5f);
    fill(dt_bias, vh, -0.5f, 0.5f);
    fill(state, vh * kd * vd, -0.5f, 0.5f);
    fill(norm_weight, vd, 0.5f, 1.5f);
    out.assign(vh * vd, 0.0f);
  }

  vok::DeltaDims dims() const { return {ch, K, vh, kd, vd, vh / kh, kh * kd}; }
  vok::DeltaBufs bufs() {
    return {qkv.data(),     conv_state.data(), conv_weight.data(), conv_bias.data(),
            out_gate.data(), alpha.data(),     beta.data(),        a_log.data(),
            dt_bias.data(),  state.data(),     norm_weight.data(), out.data(),
            1e-6f};
  }
  int32_t step(uint64_t threads) {
    return vok_delta_step(qkv.data(), conv_state.data(), conv_weight.data(), conv_bias.data(),
                          ch, K, 1e-6f, out_gate.data(), alpha.data(), beta.data(),
                          a_log.data(), dt_bias.data(), state.data(), kh, vh, kd, vd,
                          norm_weight.data(), out.data(), threads);
  }
  double state_bytes() const { return static_cast<double>(state.size()) * sizeof(float); }
};

bool same_layer(const DeltaLayer& a, const DeltaLayer& b) {
  return vokbench::same_bits(a.qkv.data(), b.qkv.data(), a.qkv.size()) &&
         vokbench::same_bits(a.conv_state.data(), b.conv_state.data(), a.conv_state.size()) &&
         vokbench::same_bits(a.state.data(), b.state.data(), a.state.size()) &&
         vokbench::same_bits(a.out.data(), b.out.data(), a.out.size());
}

// Two tokens through the export at 1 and 2 threads and through the
// per-key-head task with either form this processor may run: all must agree.
std::string identical() {
  std::vector<DeltaLayer> runs;
  for (uint64_t t : {1, 2}) {
    DeltaLayer L(7);
    if (L.step(t) != 0 || L.step(t) != 0) return "NO";
    runs.push_back(std::move(L));
  }
  const bool avx2_ok = vok::isa() != vok::Isa::Scalar;
  for (bool avx2 : {false, true}) {
    if (avx2 && !avx2_ok) continue;
    DeltaLayer L(7);
    for (int tok = 0; tok < 2; ++tok) {
      const vok::DeltaDims d = L.dims();
      const vok::DeltaBufs b = L.bufs();
      for (uint64_t h = 0; h < L.kh; ++h) vok::key_head_task(b, d, 0, h, avx2);
    }
    runs.push_back(std::move(L));
  }
  for (size_t i = 1; i < runs.size(); ++i)
    if (!same_layer(runs[0], runs[i])) return "NO";
  return "yes";
}

void delta_rows(vokbench::Context& ctx) {
  const std::string name = "kh16 vh32 kd128 vd128 K4";
  if (!ctx.wanted("delta", name)) return;
  const std::string same = identical();
  for (uint64_t threads : {1, 2}) {
    DeltaLayer L(11);
    const double sb = L.state_bytes();
    vokbench::Row row;
    row.family = "delta";
    row.name = name;
    row.threads = threads;
    // Every token gets fresh projections, cycling through a few (the copy of
    // 32 KiB is part of the timing, as the host writes them for every token):
    // fed its own activations again, qkv would shrink into subnormal numbers
    // and time the processor's slow path instead of the kernel.
    std::vector<std::vector<float>> tokens;
    for (uint64_t t = 0; t < 8; ++t) tokens.push_back(DeltaLayer(100 + t).qkv);
    uint64_t next = 0;
    row.median_s = vokbench::Context::time_median(
        [&] {
          const std::vector<float>& src = tokens[next++ % tokens.size()];
          std::memcpy(L.qkv.data(), src.data(), src.size() * sizeof(float));
          L.step(threads);
        },
        ctx.quick ? 0.2 : 0.6, 5, 2000);
    row.bytes = 3 * sb;
    row.ref_bw = ctx.read_bandwidth(threads, static_cast<uint64_t>(sb));
    row.identical = same;
    char note[96];
    std::snprintf(note, sizeof note, "%.1f us/token; probe %.1f GB/s at %.0f KiB",
                  row.median_s * 1e6, row.ref_bw / 1e9, sb / 1024);
    row.note = note;
    ctx.add(row);
  }
}

}  // namespace

VOK_BENCH_FAMILY("delta", 60, delta_rows);
