// vok-bench rows of whole decode steps (--model): the synthetic models of
// vok-generate --synthetic, built once per architecture and context, then
// timed at each thread count through the same code (synth::measure: one
// read-probe pass before every step, so each step reads its weights and
// caches from memory). A row's bytes are what one token reads (weights of the
// active experts, cache, states read and written); its time is the median
// step; "same" says whether every thread count produced the same tokens.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "synth.h"

namespace vokbench {
namespace {

synth::Format format_of(const std::string& name, bool moe) {
  if (name.empty()) return moe ? synth::Format::Mxfp4 : synth::Format::Bf16;
  if (name == "bf16") return synth::Format::Bf16;
  if (name == "p12") return synth::Format::P12;
  if (name == "mxfp4") return synth::Format::Mxfp4;
  if (name == "mxfp4-ggml") return synth::Format::Mxfp4Ggml;
  throw synth::Error("--weights: unknown format '" + name + "'");
}

// "bf16 rows 61%, attn f32 22%, ..." : the largest shares of the step.
std::string breakdown(const synth::Report& r) {
  std::vector<synth::ExportRow> rows = r.exports;
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.seconds > b.seconds; });
  // The export times are means per step, so their shares are of the mean
  // step (the median would let them add up to more than the whole).
  const double step = r.step_mean_s > 0 ? r.step_mean_s : 1;
  std::string s;
  for (size_t i = 0; i < rows.size() && i < 3; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%s %.0f%%", i ? ", " : "", synth::export_name(rows[i].which),
                  100.0 * rows[i].seconds / step);
    s += buf;
  }
  return s;
}

}  // namespace

std::string model_options_error(const Options& o) {
  if (o.weights.empty()) return "";
  if (o.models.empty()) return "--weights applies to the model rows: name them with --model";
  for (const std::string& name : o.models) {
    synth::Arch arch;
    synth::Setup st;
    st.capacity = 1;
    if (!synth::parse_arch(name, &arch)) return "--model: unknown architecture '" + name + "'";
    st.shape = synth::shape_of(arch);
    try {
      st.weights = format_of(o.weights, st.shape.moe());
    } catch (const synth::Error& e) {
      return std::string(e.what()) + " (bf16, p12, mxfp4 or mxfp4-ggml)";
    }
    try {
      synth::validate(st);  // whether the architecture takes the format
    } catch (const synth::Error& e) {
      return std::string("--weights ") + o.weights + ": " + e.what();
    }
  }
  return "";
}

void model_rows(Context& ctx) {
  const Options& o = ctx.opt;
  if (o.models.empty()) return;
  const synth::Sampling sampling;  // temperature 0.8, top-k 40, top-p 0.95
  for (const std::string& name : o.models) {
    synth::Arch arch;
    synth::parse_arch(name, &arch);
    for (uint64_t context : o.contexts) {
      synth::Setup st;
      st.shape = synth::shape_of(arch);
      st.weights = format_of(o.weights, st.shape.moe());
      st.cache = o.kv == "bf16" ? synth::CacheType::Bf16 : synth::CacheType::F32;
      st.context = context;
      // Every thread count runs its warm-up and timed steps from the same
      // start (rewind), so the caches need room for one round.
      st.capacity = context + o.tokens + 1;
      synth::validate(st);
      const uint64_t probe_bytes = synth::Probe::kDefaultBytes;
      const synth::Memory mem = synth::memory_now();
      std::string depth;
      if (o.layers != 0) {
        st.shape.layers = o.layers;
      } else {
        const uint64_t fit = synth::layers_that_fit(st, probe_bytes, mem);
        if (fit == 0) {
          std::fprintf(stderr, "vok-bench: %s at context %llu does not fit in memory; skipped\n", name.c_str(),
                       static_cast<unsigned long long>(context));
          continue;
        }
        st.shape.layers = std::min(fit, st.shape.real_layers);
      }
      depth = std::to_string(st.shape.layers) + "/" + std::to_string(st.shape.real_layers) + " layers";
      const std::string row_name = name + " " + synth::format_name(st.weights) + " kv " +
                                   synth::cache_name(st.cache) + " ctx " + std::to_string(context);
      if (!ctx.wanted("model", row_name)) continue;
      synth::require_fits(st, probe_bytes, mem);
      ctx.progress("model/" + row_name + ": building " + depth);
      synth::Model model(st);
      synth::Probe probe;
      std::vector<uint32_t> first;
      for (uint64_t threads : ctx.threads()) {
        model.rewind();
        const synth::Report r = synth::measure(model, probe, o.tokens, threads, sampling);
        if (first.empty()) first = r.tokens;
        Row row;
        row.family = "model";
        row.name = row_name;
        row.threads = threads;
        row.median_s = r.step_median_s;
        row.bytes = r.bytes.total();
        row.ref_bw = r.probe_bytes_per_s;
        row.given_fraction = r.percent / 100.0;  // exactly vok-generate's figure
        row.identical = r.tokens == first;
        char note[192];
        std::snprintf(note, sizeof note, "%.2f tokens/s (roofline %.2f), %s; %s", r.tokens_per_s,
                      r.roofline_tokens_per_s, depth.c_str(), breakdown(r).c_str());
        row.note = note;
        ctx.add(row);
      }
    }
  }
}

}  // namespace vokbench
