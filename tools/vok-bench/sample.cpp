// vok-bench rows of the "sample" family: one token per row of model-sized
// logits, greedy and under the usual cuts, the logits rotating over copies
// totalling at least 1 GiB. The note gives the cost of a row in passes over
// its logits at the probe's bandwidth (100 / percent of the roofline).
//
// Any thread count other than 1 makes the export spread the rows over the
// pool the caller runs in, here the default pool: those rows are measured
// once, at that pool's size, and the probe alongside reads with as many
// threads.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "frame/pool.h"
#include "sample/row.h"
#include "vok_native.h"

namespace vokbench {
namespace {

// Logits shaped like a language model's: a broad bulk (sd 3) and a few dozen
// tokens well above it.
std::vector<float> make_logits(uint64_t rows, uint64_t vocab) {
  std::vector<float> x(rows * vocab);
  Rng r{0x5EED};
  auto uni = [&] { return r.uniform(0.0f, 1.0f); };
  for (auto& v : x) v = (uni() + uni() + uni() + uni() - 2.0f) * 3.0f * 1.732f;
  for (uint64_t row = 0; row < rows; ++row)
    for (int j = 0; j < 40; ++j) x[row * vocab + r.next() % vocab] = 10.0f + 8.0f * uni();
  return x;
}

struct Mode {
  const char* name;
  float temperature;
  uint32_t top_k;
  float top_p;
};

}  // namespace

void sample_rows(Context& ctx) {
  const Mode modes[] = {{"greedy", 0.0f, 0, 1.0f}, {"t0.8 k40 p0.95", 0.8f, 40, 0.95f}, {"t1 p0.9", 1.0f, 0, 0.9f}};
  for (uint64_t vocab : {151936ull, 201088ull})
    for (uint64_t rows : {1ull, 8ull}) {
      const std::string shape = std::to_string(vocab) + "x" + std::to_string(rows);
      bool any = false;
      for (const Mode& m : modes) any = any || ctx.wanted("sample", shape + " " + m.name);
      if (!any) continue;
      const std::vector<float> x = make_logits(rows, vocab);
      Copies copies(x.data(), x.size() * 4, ctx.opt.huge_operands);
      std::vector<uint64_t> seeds(rows);
      for (uint64_t r = 0; r < rows; ++r) seeds[r] = 1000 + r * 7;
      // The thread counts that run: 1, and the default pool's size for any
      // other count asked for.
      std::vector<uint64_t> counts;
      for (uint64_t t : ctx.threads()) {
        const uint64_t runs = t == 1 ? 1 : vok::default_pool_size();
        if (std::find(counts.begin(), counts.end(), runs) == counts.end()) counts.push_back(runs);
      }
      for (const Mode& m : modes)
        for (uint64_t threads : counts) {
          if (rows == 1 && threads > 1) continue;
          const std::string name = shape + " " + m.name;
          if (!ctx.wanted("sample", name)) continue;
          std::vector<uint32_t> out(rows), other(rows);
          auto pick = [&](const float* logits, uint32_t* dst, uint64_t t) {
            return vok_sample_pick(logits, rows, vocab, seeds.data(), m.top_k, dst, m.temperature, m.top_p, t);
          };
          // Same tokens from every scan form and from 1, 2 and the default threads.
          bool same = pick(x.data(), out.data(), threads) == 0;
          int nf = 0;
          const vok::sample::Scans* const* forms = vok::sample::scan_forms(&nf);
          for (int f = 0; f < nf; ++f) {
            vok::sample::sample_pick_with(*forms[f], x.data(), rows, vocab, seeds.data(), m.top_k, other.data(),
                                          m.temperature, m.top_p, 1);
            same = same && other == out;
          }
          for (uint64_t t : {0ull, 1ull, 2ull}) same = same && pick(x.data(), other.data(), t) == 0 && other == out;
          int32_t status = 0;
          const Timing tm = ctx.measure(threads, copies.count(), [&](uint64_t i) {
            status |= pick(copies.as<float>(i), other.data(), threads);
          }, {}, 201);
          Row row("sample", name, threads, tm);
          row.bytes = static_cast<double>(rows * vocab * 4);
          row.identical = same && status == 0 && other == out;
          char note[64];
          std::snprintf(note, sizeof note, "%.2f passes over the logits", row.median_s * row.ref_bw / row.bytes);
          row.note = note;
          ctx.add(row);
        }
    }
}

}  // namespace vokbench
