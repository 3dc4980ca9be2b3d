// vok-bench: measures this machine's memory read bandwidth, then runs every
// kernel family at model-sized shapes and prints one table.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench.h"
#include "frame/alloc.h"
#include "frame/pool.h"

namespace vokbench {
namespace {

struct Entry { std::string name; int order; Family f; };
std::vector<Entry>& families() {
  static std::vector<Entry> v;
  return v;
}

}  // namespace

__attribute__((target("avx2"))) uint64_t read_range(const uint8_t* p, std::size_t n) {
  __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
  for (std::size_t i = 0; i + 64 <= n; i += 64) {
    a = _mm256_add_epi64(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    b = _mm256_add_epi64(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
  }
  a = _mm256_add_epi64(a, b);
  uint64_t out[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a);
  return out[0] + out[1] + out[2] + out[3];
}

uint64_t probe_pass(const uint8_t* buf, uint64_t bytes, uint64_t threads,
                    std::atomic<uint64_t>& sink) {
  if (threads < 2) {
    sink.fetch_add(read_range(buf, bytes), std::memory_order_relaxed);
    return bytes;
  }
  const uint64_t pieces = threads * 16;
  const uint64_t piece = (bytes / pieces) & ~uint64_t{63};
  vok::run_items(pieces, threads, [&](uint64_t i) {
    sink.fetch_add(read_range(buf + i * piece, piece), std::memory_order_relaxed);
  });
  return pieces * piece;
}

Registrar::Registrar(const char* name, int order, Family f) {
  families().push_back({name, order, f});
}

bool same_bits(const float* a, const float* b, std::size_t n) {
  return std::memcmp(a, b, n * sizeof(float)) == 0;
}

double Context::time_median(const std::function<void()>& fn, double budget_s, int min_reps,
                            int max_reps) {
  using Clock = std::chrono::steady_clock;
  fn();
  auto t0 = Clock::now();
  fn();
  double one = std::chrono::duration<double>(Clock::now() - t0).count();
  int reps = one > 0 ? static_cast<int>(budget_s / one) : max_reps;
  reps = std::clamp(reps, min_reps, max_reps);
  std::vector<double> t(reps);
  for (int i = 0; i < reps; ++i) {
    auto s = Clock::now();
    fn();
    t[i] = std::chrono::duration<double>(Clock::now() - s).count();
  }
  std::nth_element(t.begin(), t.begin() + reps / 2, t.end());
  return t[reps / 2];
}

double Context::read_bandwidth(uint64_t threads, uint64_t bytes) {
  if (bytes == 0) bytes = quick ? (uint64_t{256} << 20) : (uint64_t{1} << 30);
  for (const Bw& b : bw_cache_)
    if (b.threads == threads && b.bytes == bytes) return b.bw;
  progress("memory probe: " + std::to_string(threads) + " thread(s), " +
           std::to_string(bytes >> 10) + " KiB");
  vok::Buffer<uint8_t> buf(bytes, false);
  std::memset(buf.data(), 1, bytes);
  std::atomic<uint64_t> sink{0};
  uint64_t moved = 0;
  auto run = [&] { moved = probe_pass(buf.data(), bytes, threads, sink); };
  double budget = bytes < (uint64_t{64} << 20) ? 0.3 : 1.5;
  double t = time_median(run, budget, 5, 2000);
  double bw = moved / t;
  bw_cache_.push_back({threads, bytes, bw});
  return bw;
}

bool Context::wanted(const std::string& family, const std::string& name) const {
  if (filter.empty()) return true;
  std::string full = family + "/" + name;
  return full.find(filter) != std::string::npos;
}

void Context::progress(const std::string& what) const {
  std::fprintf(stderr, "vok-bench: %s\n", what.c_str());
}

void Context::add(Row row) {
  progress(row.family + " " + row.name + " done");
  rows.push_back(std::move(row));
}

}  // namespace vokbench

int main(int argc, char** argv) {
  using namespace vokbench;
  Context ctx;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json") json = true;
    else if (a == "--quick") ctx.quick = true;
    else if (a == "--filter" && i + 1 < argc) ctx.filter = argv[++i];
    else if (a.rfind("--filter=", 0) == 0) ctx.filter = a.substr(9);
    else {
      std::fprintf(stderr,
                   "usage: vok-bench [--filter TEXT] [--quick] [--json]\n"
                   "  --filter TEXT  run only rows whose \"family/name\" contains TEXT\n"
                   "  --quick        smaller probe buffers and shorter timings\n"
                   "  --json         print the rows as JSON\n");
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  auto& fams = families();
  std::stable_sort(fams.begin(), fams.end(), [](const Entry& a, const Entry& b) { return a.order < b.order; });

  double bw1 = ctx.read_bandwidth(1);
  double bw2 = ctx.read_bandwidth(2);
  for (const Entry& e : fams) e.f(ctx);

  if (json) {
    std::printf("{\"read_bandwidth_gbs\": {\"1\": %.3f, \"2\": %.3f}, \"rows\": [\n", bw1 / 1e9, bw2 / 1e9);
    for (size_t i = 0; i < ctx.rows.size(); ++i) {
      const Row& r = ctx.rows[i];
      double ref = r.ref_bw > 0 ? r.ref_bw : ctx.read_bandwidth(r.threads);
      double gbs = r.bytes / r.median_s / 1e9;
      std::printf("  {\"family\": \"%s\", \"name\": \"%s\", \"threads\": %" PRIu64
                  ", \"median_us\": %.3f, \"gbs\": %.3f, \"percent_of_read_bw\": %.1f, "
                  "\"identical\": \"%s\", \"note\": \"%s\"}%s\n",
                  r.family.c_str(), r.name.c_str(), r.threads, r.median_s * 1e6, gbs,
                  100.0 * r.bytes / r.median_s / ref, r.identical.c_str(), r.note.c_str(),
                  i + 1 < ctx.rows.size() ? "," : "");
    }
    std::printf("]}\n");
    return 0;
  }
  std::printf("read bandwidth (memory probe): 1 thread %.2f GB/s, 2 threads %.2f GB/s\n\n", bw1 / 1e9,
              bw2 / 1e9);
  std::printf("%-8s %-44s %4s %12s %9s %7s %9s  %s\n", "family", "case", "thr", "median us",
              "GB/s", "%bw", "identical", "note");
  for (const Row& r : ctx.rows) {
    double ref = r.ref_bw > 0 ? r.ref_bw : ctx.read_bandwidth(r.threads);
    double gbs = r.bytes / r.median_s / 1e9;
    std::printf("%-8s %-44s %4" PRIu64 " %12.2f %9.2f %6.1f%% %9s  %s\n", r.family.c_str(),
                r.name.c_str(), r.threads, r.median_s * 1e6, gbs, 100.0 * r.bytes / r.median_s / ref,
                r.identical.c_str(), r.note.c_str());
  }
  return 0;
}
