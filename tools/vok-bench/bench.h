// vok-bench: families of benchmark rows register themselves here; main()
// measures the read bandwidth first and prints one table.
#pragma once

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vokbench {

struct Row {
  std::string family;      // "bf16", "attn", "sample", ...
  std::string name;        // shape and options
  uint64_t threads = 1;
  double median_s = 0;     // median seconds per call
  double bytes = 0;        // bytes one call must move (for GB/s)
  double ref_bw = 0;       // bytes/s the percent column is relative to (0: read bandwidth for `threads`)
  std::string identical;   // "yes", "NO", or "-" where not checked
  std::string note;        // extra figure (ratio, escape fraction, ...)
};

class Context {
 public:
  // Median read bandwidth (bytes/s) with `threads` readers over a working set
  // of `bytes` (default: far beyond the caches); measured once and cached.
  double read_bandwidth(uint64_t threads, uint64_t bytes = 0);
  // True when this row is selected by --filter.
  bool wanted(const std::string& family, const std::string& name) const;
  // Prints a progress line on stderr.
  void progress(const std::string& what) const;
  void add(Row row);

  // Median of `reps` timings of fn(), after one warm-up call; reps adapts so
  // that the whole measurement takes about `budget_s` seconds.
  static double time_median(const std::function<void()>& fn, double budget_s = 0.6,
                            int min_reps = 5, int max_reps = 400);

  std::string filter;
  bool quick = false;
  std::vector<Row> rows;

 private:
  struct Bw { uint64_t threads, bytes; double bw; };
  std::vector<Bw> bw_cache_;
};

using Family = void (*)(Context&);
struct Registrar {
  Registrar(const char* name, int order, Family f);
};

#define VOK_BENCH_FAMILY(name, order, fn) \
  static ::vokbench::Registrar vok_bench_registrar_##fn(name, order, fn)

// Sums `n` bytes (whole 64-byte lines) with 256-bit loads: as many loads in
// flight as a streaming kernel has, with no arithmetic worth the name.
uint64_t read_range(const uint8_t* p, std::size_t n);
// One pass of the read probe over `bytes` of `buf` with `threads` readers
// (through the library's pools); returns the bytes actually read.
uint64_t probe_pass(const uint8_t* buf, uint64_t bytes, uint64_t threads,
                    std::atomic<uint64_t>& sink);

// Deterministic generator (splitmix64) for benchmark inputs.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1), 53 bits.
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  // Uniform in [lo, hi), 24 bits.
  float uniform(float lo, float hi) {
    return lo + (hi - lo) * static_cast<float>((next() >> 40) * (1.0 / 16777216.0));
  }
  // Normal(0, sigma), Box-Muller.
  float normal(float sigma) {
    const double u = uniform() + 1e-300, v = uniform();
    return static_cast<float>(sigma * std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v));
  }
};

// Bit-identity helpers for the "identical" column.
bool same_bits(const float* a, const float* b, std::size_t n);

}  // namespace vokbench
