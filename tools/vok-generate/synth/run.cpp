// A measured run: decode steps interleaved with passes of the read probe,
// the per-token figures against the roofline, and the command line of
// vok-generate --synthetic.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include "internal.h"

namespace synth {
namespace {

using Clock = std::chrono::steady_clock;

// Takes the vector by value because the sort reorders it; the caller's samples keep their order.
// An even count averages the two middle values: for 1, 2, 4, 9 that is v[1] and v[2], giving 3. An
// empty vector gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

Report measure(Model& model, Probe& probe, uint64_t steps, uint64_t threads,
               const Sampling& sampling) {
  if (steps == 0) throw Error("a measured run needs at least one timed step");
  if (model.position() + steps + 1 > model.capacity()) {
    throw Error("the caches hold " + std::to_string(model.capacity()) + " positions, not " +
                std::to_string(model.position() + steps + 1));
  }
  const uint64_t cpus = std::max(1u, std::thread::hardware_concurrency());
  Report r;
  r.arch = model.shape().name;
  r.layers = model.shape().layers;
  r.threads = threads;
  r.readers = threads ? std::min(threads, cpus) : cpus;
  r.context = model.position();
  r.steps = steps;

  // Warm-up: the first calls start the library's worker pools.
  uint32_t token = static_cast<uint32_t>(1 % model.shape().vocab);
  probe.sample(r.readers);
  token = model.step(token, threads, sampling);
  r.tokens.push_back(token);

  Timings total;
  std::vector<double> step_s, bw, step_bytes;
  for (uint64_t i = 0; i < steps; ++i) {
    // The pass streams 1 GiB through the caches, so the step after it reads
    // its weights and cache from memory, as every step of a model far
    // larger than the caches does.
    bw.push_back(probe.sample(r.readers));
    const TokenBytes b = model.next_token_bytes();
    step_bytes.push_back(b.total());
    r.bytes.weights += b.weights;
    r.bytes.cache += b.cache;
    r.bytes.states += b.states;
    Timings t;
    const auto t0 = Clock::now();
    token = model.step(token, threads, sampling, &t);
    step_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    r.tokens.push_back(token);
    for (int e = 0; e < kExports; ++e) {
      total.seconds[e] += t.seconds[e];
      total.bytes[e] += t.bytes[e];
      total.calls[e] += t.calls[e];
    }
  }
  bw.push_back(probe.sample(r.readers));

  const double n = static_cast<double>(steps);
  r.bytes.weights /= n;
  r.bytes.cache /= n;
  r.bytes.states /= n;
  r.step_median_s = median(step_s);
  for (double s : step_s) r.step_mean_s += s / n;
  r.tokens_per_s = r.step_median_s > 0 ? 1.0 / r.step_median_s : 0.0;
  r.probe_bytes_per_s = median(bw);
  r.probe_samples = bw.size();
  r.roofline_tokens_per_s = r.probe_bytes_per_s / r.bytes.total();
  // The host's bandwidth moves within a second, so each step is measured
  // against the passes on either side of it rather than the run's median.
  std::vector<double> fraction;
  for (uint64_t i = 0; i < steps; ++i) {
    const double probe_bw = 0.5 * (bw[i] + bw[i + 1]);
    if (probe_bw > 0 && step_s[i] > 0) fraction.push_back(step_bytes[i] / probe_bw / step_s[i]);
  }
  r.percent = 100.0 * median(fraction);
  double in_exports = 0;
  for (int e = 0; e < kExports; ++e) {
    if (!total.calls[e]) continue;
    ExportRow row;
    row.which = static_cast<Export>(e);
    row.calls = static_cast<double>(total.calls[e]) / n;
    row.seconds = total.seconds[e] / n;
    row.bytes = total.bytes[e] / n;
    in_exports += row.seconds;
    r.exports.push_back(row);
  }
  r.host_seconds = std::max(0.0, r.step_mean_s - in_exports);
  return r;
}

void print_report(const Report& r, std::FILE* out) {
  std::fprintf(out,
               "vok-generate: %" PRIu64 " timed steps (after 1 warm-up) at context %" PRIu64
               ", %" PRIu64 " thread%s%s\n",
               r.steps, r.context, r.threads, r.threads == 1 ? "" : "s",
               r.threads == 0 ? " (the library's default pool)" : "");
  std::fprintf(out, "  one token reads %s: weights %s, key/value cache %s, states %s\n",
               human_bytes(r.bytes.total()).c_str(), human_bytes(r.bytes.weights).c_str(),
               human_bytes(r.bytes.cache).c_str(), human_bytes(r.bytes.states).c_str());
  std::fprintf(out,
               "  read probe %.2f GB/s (median of %" PRIu64 " passes over 1 GiB, %" PRIu64
               " reader%s, one before each step and one after the last)\n",
               r.probe_bytes_per_s / 1e9, r.probe_samples, r.readers, r.readers == 1 ? "" : "s");
  std::fprintf(out,
               "  %.3f tokens/s (median step %.2f ms, mean %.2f ms); roofline %.3f tokens/s\n",
               r.tokens_per_s, r.step_median_s * 1e3, r.step_mean_s * 1e3,
               r.roofline_tokens_per_s);
  std::fprintf(out, "  %-26s %11s %10s %7s %11s %8s\n", "per token", "calls", "ms", "share",
               "MB read", "GB/s");
  const double step = r.step_mean_s > 0 ? r.step_mean_s : 1;
  for (const ExportRow& e : r.exports) {
    std::fprintf(out, "  %-26s %11.1f %10.3f %6.1f%% %11.2f %8.2f\n", export_name(e.which),
                 e.calls, e.seconds * 1e3, 100.0 * e.seconds / step, e.bytes / 1e6,
                 e.seconds > 0 ? e.bytes / e.seconds / 1e9 : 0.0);
  }
  std::fprintf(out, "  %-26s %11s %10.3f %6.1f%%\n", "host code", "", r.host_seconds * 1e3,
               100.0 * r.host_seconds / step);
  std::fprintf(out,
               "  percent of the roofline: the median over the steps of each step's bytes over the mean\n"
               "  of the probe passes just before and after it, over the step's time\n");
  std::fprintf(out, "roofline: %.1f%%\n", r.percent);
}

// Returns the first problem found as text and does not throw, so a caller can print it with its
// usage. Empty weights pass, since run_cli then picks the default for the architecture.
std::string check_cli(const CliOptions& o) {
  Arch a;
  if (!parse_arch(o.arch, &a)) {
    return "--synthetic takes dense-8b, moe-20b or hybrid-delta, not '" + o.arch + "'";
  }
  const bool moe = shape_of(a).moe();
  if (!o.weights.empty()) {
    const bool ok = moe ? (o.weights == "mxfp4" || o.weights == "mxfp4-ggml")
                        : (o.weights == "bf16" || o.weights == "p12");
    if (!ok) {
      return std::string("--synthetic ") + o.arch + " takes --weights " +
             (moe ? "mxfp4 or mxfp4-ggml (the layout of its experts)" : "bf16 or p12") +
             ", not '" + o.weights + "'";
    }
  }
  if (o.kv != "f32" && o.kv != "bf16") return "--kv takes f32 or bf16, not '" + o.kv + "'";
  if (o.tokens == 0) return "a synthetic run needs at least one token (-n)";
  return "";
}

int run_cli(const CliOptions& o) {
  try {
    const std::string problem = check_cli(o);
    if (!problem.empty()) throw Error(problem);
    Arch arch;
    // The result can be ignored because check_cli has already accepted this name.
    parse_arch(o.arch, &arch);
    Setup st;
    st.shape = shape_of(arch);
    const bool moe = st.shape.moe();
    // The last branch can only mean mxfp4-ggml, as check_cli has turned away every other spelling.
    st.weights = o.weights.empty()        ? (moe ? Format::Mxfp4 : Format::Bf16)
                 : o.weights == "bf16"    ? Format::Bf16
                 : o.weights == "p12"     ? Format::P12
                 : o.weights == "mxfp4"   ? Format::Mxfp4
                                          : Format::Mxfp4Ggml;
    st.cache = o.kv == "bf16" ? CacheType::Bf16 : CacheType::F32;
    st.context = o.context;
    // Checked before the sum below, which therefore cannot wrap in 64 bits.
    if (o.context > (uint64_t{1} << 40) || o.tokens > (uint64_t{1} << 40))
      throw Error("--context and -n are limited to 2^40 positions");
    st.capacity = o.context + o.tokens + 1;  // the warm-up step included
    const Memory mem = memory_now();
    // Counted in both the fit search and the final check, because the probe buffer is resident
    // together with the model.
    const uint64_t probe_bytes = detail::mapped_size(Probe::kDefaultBytes);
    std::string note;
    if (o.layers) {
      st.shape.layers = o.layers;
    } else if (arch == Arch::HybridDelta) {
      // The real depth does not fit in most machines: take the most layers
      // (whole groups of three delta layers and one attention layer) that do.
      const uint64_t fit = layers_that_fit(st, probe_bytes, mem);
      // A fit of 0 leaves the depth alone, and require_fits below then reports the shortage.
      if (fit != 0 && fit < st.shape.real_layers) {
        // Copied before the depth is cut, so the note gives the size of the uncut model.
        Setup full = st;
        const Footprint f = footprint(full);
        st.shape.layers = fit;
        note = "hybrid-delta: the real " + std::to_string(st.shape.real_layers) + " layers need " +
               human_bytes(static_cast<double>(f.resident() + probe_bytes)) + "; running " +
               std::to_string(fit) + " layers, the most that fit in the memory available";
      }
    }
    // Runs once the depth is settled and before Model allocates, so an oversized setup ends in a
    // message and not in exhausted memory.
    require_fits(st, probe_bytes, mem);
    const Shape& s = st.shape;
    const Footprint fp = footprint(st);

    uint64_t attention = 0;
    // Adds 1 for each attention layer: with attention_every 4 and 8 layers, layers 3 and 7 count,
    // giving 2.
    for (uint64_t l = 0; l < s.layers; ++l) attention += s.is_attention(l);
    std::fprintf(stderr, "vok-generate: synthetic %s, %" PRIu64 " layers%s, weights %s, cache %s\n",
                 s.name.c_str(), s.layers, s.layers == s.real_layers ? " (the real depth)" : "",
                 format_name(st.weights), cache_name(st.cache));
    if (!note.empty()) std::fprintf(stderr, "vok-generate: %s\n", note.c_str());
    std::fprintf(stderr, "  hidden %" PRIu64 ", vocabulary %" PRIu64, s.hidden, s.vocab);
    if (attention) {
      std::fprintf(stderr, "; %" PRIu64 " attention layers: %" PRIu64 " query / %" PRIu64
                   " key-value heads of %" PRIu64,
                   attention, s.heads, s.kv_heads, s.head_dim);
    }
    if (attention < s.layers) {
      std::fprintf(stderr, "; %" PRIu64 " delta layers: %" PRIu64 " key / %" PRIu64
                   " value heads, dims %" PRIu64 "/%" PRIu64 ", kernel %" PRIu64,
                   s.layers - attention, s.key_heads, s.value_heads, s.key_dim, s.value_dim,
                   s.conv_kernel);
    }
    if (moe) {
      std::fprintf(stderr, "; %" PRIu64 " of %" PRIu64 " experts of width %" PRIu64 "%s\n",
                   s.active, s.experts, s.expert_ffn, s.shared_expert ? " and a shared one" : "");
    } else {
      std::fprintf(stderr, "; feed-forward %" PRIu64 "\n", s.ffn);
    }
    std::fprintf(stderr,
                 "  resident %s: weights %s, key/value cache %s (%" PRIu64
                 " positions), states %s, read probe %s; %s available\n",
                 human_bytes(static_cast<double>(fp.resident() + probe_bytes)).c_str(),
                 human_bytes(static_cast<double>(fp.weights)).c_str(),
                 human_bytes(static_cast<double>(fp.cache)).c_str(), st.capacity,
                 human_bytes(static_cast<double>(fp.states)).c_str(),
                 human_bytes(static_cast<double>(probe_bytes)).c_str(),
                 human_bytes(static_cast<double>(mem.available)).c_str());

    Model model(st);
    std::fprintf(stderr, "  built in %.1f s\n", model.build_seconds());
    Probe probe;
    const Report r = measure(model, probe, o.tokens, o.threads, o.sampling);
    // Only token ids go to stdout, so they can be piped on their own. The flush puts them ahead of
    // the report when both streams share a terminal.
    for (uint32_t t : r.tokens) std::printf("%u\n", t);
    std::fflush(stdout);
    print_report(r, stderr);
    return 0;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "vok-generate: error: %s\n", e.what());
    return 1;
  }
}

}  // namespace synth
