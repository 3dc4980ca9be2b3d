// vok-bench rows of the "sample" family: one token per row of model-sized
// logits, greedy and under the usual cuts. The note gives the cost of a row
// in passes over its logits at the measured read bandwidth (target: at most
// 6), i.e. 100 / percent of bandwidth.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "sample/row.h"
#include "vok_native.h"

namespace vokbench {
namespace {

// Logits shaped like a language model's: a broad bulk (sd 3) and a few dozen
// tokens well above it.
std::vector<float> make_logits(uint64_t rows, uint64_t vocab) {
  std::vector<float> x(rows * vocab);
  uint64_t s = 0x5EED;
  auto next = [&] {
    s += 0x9E3779B97F4A7C15ull;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  auto uni = [&] { return static_cast<float>((next() >> 40) * (1.0 / 16777216.0)); };
  for (auto& v : x) v = (uni() + uni() + uni() + uni() - 2.0f) * 3.0f * 1.732f;
  for (uint64_t r = 0; r < rows; ++r)
    for (int j = 0; j < 40; ++j) x[r * vocab + next() % vocab] = 10.0f + 8.0f * uni();
  return x;
}

struct Mode {
  const char* name;
  float temperature;
  uint32_t top_k;
  float top_p;
};

void sample_family(Context& ctx) {
  const Mode modes[] = {{"greedy", 0.0f, 0, 1.0f},
                        {"t0.8 k40 p0.95", 0.8f, 40, 0.95f},
                        {"t1 p0.9", 1.0f, 0, 0.9f}};
  for (uint64_t vocab : {151936ull, 201088ull})
    for (uint64_t rows : {1ull, 8ull}) {
      std::vector<float> x = make_logits(rows, vocab);
      std::vector<uint64_t> seeds(rows);
      for (uint64_t r = 0; r < rows; ++r) seeds[r] = 1000 + r * 7;
      for (const Mode& m : modes)
        for (uint64_t threads : {1ull, 2ull}) {
          if (rows == 1 && threads > 1) continue;
          std::string name = std::to_string(vocab) + "x" + std::to_string(rows) + " " + m.name;
          if (!ctx.wanted("sample", name)) continue;
          std::vector<uint32_t> out(rows), other(rows);
          auto call = [&] {
            vok_sample_pick(x.data(), rows, vocab, seeds.data(), m.top_k, out.data(),
                            m.temperature, m.top_p, threads);
          };
          Row row;
          row.family = "sample";
          row.name = name;
          row.threads = threads;
          row.median_s = Context::time_median(call, ctx.quick ? 0.15 : 0.5);
          row.bytes = static_cast<double>(rows * vocab * 4);
          // Same tokens from every scan form and from 1, 2 and the default threads.
          bool same = true;
          int nf = 0;
          const vok::sample::Scans* const* forms = vok::sample::scan_forms(&nf);
          for (int f = 0; f < nf; ++f) {
            vok::sample::sample_pick_with(*forms[f], x.data(), rows, vocab, seeds.data(), m.top_k,
                                          other.data(), m.temperature, m.top_p, 1);
            same = same && other == out;
          }
          for (uint64_t t : {0ull, 1ull, 2ull}) {
            vok_sample_pick(x.data(), rows, vocab, seeds.data(), m.top_k, other.data(),
                            m.temperature, m.top_p, t);
            same = same && other == out;
          }
          row.identical = same ? "yes" : "NO";
          double per_row = row.median_s / static_cast<double>(rows);
          double pass = static_cast<double>(vocab * 4) / ctx.read_bandwidth(threads);
          char note[64];
          std::snprintf(note, sizeof note, "%.2f passes", per_row / pass);
          row.note = note;
          ctx.add(row);
        }
    }
}

}  // namespace

VOK_BENCH_FAMILY("sample", 50, sample_family);

}  // namespace vokbench
