// vok-bench rows of the delta-rule step: one token of a layer with 16 key
// heads, 32 value heads, head dims 128 and kernel 4. The recurrent state and
// the convolution state rotate over copies totalling at least 1 GiB, as the
// layers of a model do between two tokens; a call reads and writes both once,
// so its bytes are twice their size (plus the token's inputs and output),
// against the update probe timed alongside (a pass that reads every word of
// a buffer and writes it back, bytes counted twice likewise).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "delta/kernels.h"
#include "frame/isa.h"
#include "vok_native.h"

namespace vokbench {
namespace {

struct DeltaLayer {
  uint64_t kh = 16, vh = 32, kd = 128, vd = 128, K = 4;
  uint64_t ch = 2 * kh * kd + vh * vd;
  std::vector<float> qkv, conv_state, conv_weight, conv_bias, out_gate, alpha, beta, a_log, dt_bias, state,
      norm_weight, out;

  explicit DeltaLayer(uint64_t seed) {
    Rng r{seed};
    auto fill = [&r](std::vector<float>& v, size_t n, float lo, float hi) {
      v.resize(n);
      for (float& x : v) x = r.uniform(lo, hi);
    };
    fill(qkv, ch, -2, 2);
    fill(conv_state, ch * K, -2, 2);
    fill(conv_weight, ch * K, -0.5f, 0.5f);
    fill(conv_bias, ch, -0.1f, 0.1f);
    fill(out_gate, vh * vd, -2, 2);
    fill(alpha, vh, -1, 1);
    fill(beta, vh, -1, 1);
    // Decay close to 1 (about 0.998 a token): over the timed calls no part of
    // the state decays into subnormal numbers, which would time the
    // processor's slow path instead of the kernel.
    fill(a_log, vh, -6.5f, -5.5f);
    fill(dt_bias, vh, -0.5f, 0.5f);
    fill(state, vh * kd * vd, -0.5f, 0.5f);
    fill(norm_weight, vd, 0.5f, 1.5f);
    out.assign(vh * vd, 0.0f);
  }

  int32_t step(float* st, float* cst, uint64_t threads) {
    return vok_delta_step(qkv.data(), cst, conv_weight.data(), conv_bias.data(), ch, K, 1e-6f, out_gate.data(),
                          alpha.data(), beta.data(), a_log.data(), dt_bias.data(), st, kh, vh, kd, vd,
                          norm_weight.data(), out.data(), threads);
  }
  int32_t step(uint64_t threads) { return step(state.data(), conv_state.data(), threads); }
  vok::delta::DeltaDims dims() const { return {ch, K, vh, kd, vd, vh / kh, kh * kd, vh}; }
  vok::delta::DeltaBufs bufs() {
    return {qkv.data(),   conv_state.data(), conv_weight.data(), conv_bias.data(), out_gate.data(),
            alpha.data(), beta.data(),       a_log.data(),       dt_bias.data(),   state.data(),
            norm_weight.data(), out.data(), 1e-6f};
  }
};

bool same_layer(const DeltaLayer& a, const DeltaLayer& b) {
  return same_bits(a.qkv.data(), b.qkv.data(), a.qkv.size() * 4) &&
         same_bits(a.conv_state.data(), b.conv_state.data(), a.conv_state.size() * 4) &&
         same_bits(a.state.data(), b.state.data(), a.state.size() * 4) &&
         same_bits(a.out.data(), b.out.data(), a.out.size() * 4);
}

// Two tokens through the export at 1 and 2 threads and through the
// per-key-head task with either form this processor may run: all must agree.
bool identical() {
  std::vector<DeltaLayer> runs;
  for (uint64_t t : {1, 2}) {
    DeltaLayer L(7);
    if (L.step(t) != 0 || L.step(t) != 0) return false;
    runs.push_back(std::move(L));
  }
  for (const vok::delta::DeltaForm& form : vok::delta::kForms) {
    if (!vok::level_runs(form.needs)) continue;
    DeltaLayer L(7);
    for (int tok = 0; tok < 2; ++tok) {
      const vok::delta::DeltaDims d = L.dims();
      const vok::delta::DeltaBufs b = L.bufs();
      for (uint64_t h = 0; h < L.kh; ++h) vok::delta::key_head_task(b, d, 0, h, form);
    }
    runs.push_back(std::move(L));
  }
  for (size_t i = 1; i < runs.size(); ++i)
    if (!same_layer(runs[0], runs[i])) return false;
  return true;
}

}  // namespace

void delta_rows(Context& ctx) {
  const std::string name = "kh16 vh32 kd128 vd128 K4";
  if (!ctx.wanted("delta", name)) return;
  const bool same = identical();
  DeltaLayer L(11);
  const uint64_t sb = L.state.size() * 4, cb = L.conv_state.size() * 4;
  std::vector<uint8_t> blob(sb + cb);
  std::memcpy(blob.data(), L.state.data(), sb);
  std::memcpy(blob.data() + sb, L.conv_state.data(), cb);
  Copies copies(blob.data(), blob.size(), ctx.opt.huge_operands);
  // Every token gets fresh projections, cycling through a few, copied in
  // before the timed call as the host writes them for every token: fed its
  // own activations again, qkv would shrink into subnormal numbers and time
  // the processor's slow path instead of the kernel.
  std::vector<std::vector<float>> tokens;
  for (uint64_t t = 0; t < 8; ++t) tokens.push_back(DeltaLayer(100 + t).qkv);
  for (uint64_t threads : ctx.threads()) {
    int32_t status = 0;
    uint64_t tok = 0;
    const Timing tm = ctx.measure(
        threads, copies.count(),
        [&](uint64_t i) {
          status |= L.step(copies.as<float>(i), reinterpret_cast<float*>(copies.at(i) + sb), threads);
        },
        [&](uint64_t) {
          const std::vector<float>& src = tokens[tok++ % tokens.size()];
          std::memcpy(L.qkv.data(), src.data(), src.size() * sizeof(float));
        },
        21, Context::ProbeKind::Update);
    Row row("delta", name, threads, tm);
    row.ref_name = "update probe";
    row.bytes = 2.0 * (sb + cb) + 4.0 * (L.ch + 2 * L.vh * L.vd);
    row.identical = same && status == 0;
    char note[96];
    std::snprintf(note, sizeof note, "state %.0f KiB read and written; %llu copies", (sb + cb) / 1024.0,
                  static_cast<unsigned long long>(copies.count()));
    row.note = note;
    ctx.add(row);
  }
}

}  // namespace vokbench
