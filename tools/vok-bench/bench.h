// vok-bench: the limits of this machine (read bandwidth, fused multiply-add
// rate) and the rows of every kernel family, each measured against a read
// probe timed alongside its own calls.
//
// How a row is measured. A decode step reads a model's weights, caches and
// states once per token, so they never sit in cache: every memory-bound row
// calls its kernel on copies of its operands totalling at least 1 GiB, one
// copy after the other. The host's bandwidth moves two- or threefold within
// a second, so each pass over the copies goes in slices, each slice of calls
// right after a pass of the read probe over as large a share of its own
// 1 GiB buffer, and the row's percent is the median over its slices of the
// roofline time against the slice's probe over the slice's mean call. The
// roofline time of a call is max(bytes / probe bandwidth, fused multiply-adds
// / FMA rate of the level in use).
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vokbench {

struct Options {
  std::string filter;                  // substring of "family/case" as printed
  bool quick = false;                  // smaller probe buffer, fewer rounds
  bool json = false;
  std::vector<uint64_t> threads{1, 2};
  std::vector<uint64_t> batches;       // empty: each family's own list
  std::vector<std::pair<uint64_t, uint64_t>> shapes;  // rows x cols; empty: defaults
  int reps = 0;                        // rounds of probe + calls; 0: default
  std::string plot;                    // SVG file to write, empty: none
  bool huge_operands = false;          // operand copies in huge pages
  // Whole decode steps of synthetic models (--model): off unless asked for.
  std::vector<std::string> models;     // architecture names
  std::vector<uint64_t> contexts{4096, 32768};
  uint64_t layers = 0;                 // 0: the real depth, or the most that fit
  uint64_t tokens = 8;                 // timed steps per row
  std::string weights, kv;             // "" = the architecture's default
};

// A slice of a measurement: the probe over a part of its buffer, then the
// calls over the same share of the operand copies.
struct Slice {
  double probe_bw = 0;  // bytes/s of the probe pass just before the calls
  double call_s = 0;    // mean seconds of the slice's calls
};

struct Timing {
  double median_s = 0;   // median seconds of one call
  double probe_bw = 0;   // median bytes/s of the probe passes alongside
  double fma_rate = 0;   // median one-lane FMAs/s of the FMA probe alongside (0: not run)
  uint64_t calls = 0;
  std::vector<Slice> slices;
};

struct Row {
  Row() = default;
  // A row measured by Context::measure.
  Row(std::string fam, std::string nm, uint64_t thr, const Timing& t)
      : family(std::move(fam)),
        name(std::move(nm)),
        threads(thr),
        median_s(t.median_s),
        ref_bw(t.probe_bw),
        ref_fma(t.fma_rate),
        slices(t.slices) {}
  std::string family;      // "bf16", "attn", "sample", ...
  std::string name;        // shape and options
  uint64_t threads = 1;
  double median_s = 0;     // median seconds per call
  double bytes = 0;        // bytes one call must move (memory roofline, GB/s)
  double fmas = 0;         // one-lane fused multiply-adds one call must do (0: none counted)
  double ref_bw = 0;       // bytes/s of the probe (or baseline) measured alongside
  double ref_fma = 0;      // one-lane FMAs/s of the FMA probe alongside (0: not run)
  std::string ref_name = "probe";  // what ref_bw is
  bool baseline = false;   // ref_bw is a baseline to compare with (pread), not a limit
  int identical = -1;      // 1 same bits everywhere, 0 a difference, -1 not checked
  std::string note;        // extra figure (ratio, escape fraction, ...)
  std::vector<Slice> slices;  // probe and calls in turns (rows of Context::measure)
  double given_fraction = -1;  // roofline over time as the row measured it itself (model rows)

  std::string id() const { return family + "/" + name; }
  double gbs() const { return bytes / median_s / 1e9; }
  // Roofline time of one call: the FMA rate measured alongside when the row
  // has one, otherwise fma_rate (one-lane FMAs per second, from start-up).
  double roofline_s(double fma_rate) const {
    double t = ref_bw > 0 ? bytes / ref_bw : 0;
    const double rate = ref_fma > 0 ? ref_fma : fma_rate;
    if (fmas > 0 && rate > 0) t = std::max(t, fmas / rate);
    return t;
  }
  // Roofline time over call time: the row's own figure where it has one
  // (the model rows, each step against the probe passes around it); where
  // the row was measured in slices, the median over the slices of each
  // one's calls against the probe pass just before them, so that the figure
  // follows the bandwidth the host left at that moment; otherwise the
  // roofline over the median call.
  double roof_fraction(double fma_rate) const {
    if (given_fraction >= 0) return given_fraction;
    if (slices.empty()) return median_s > 0 ? roofline_s(fma_rate) / median_s : 0;
    const double rate = ref_fma > 0 ? ref_fma : fma_rate;
    std::vector<double> f;
    for (const Slice& s : slices) {
      double t = s.probe_bw > 0 ? bytes / s.probe_bw : 0;
      if (fmas > 0 && rate > 0) t = std::max(t, fmas / rate);
      if (s.call_s > 0) f.push_back(t / s.call_s);
    }
    if (f.empty()) return 0;
    std::nth_element(f.begin(), f.begin() + f.size() / 2, f.end());
    return f[f.size() / 2];
  }
};

// Memory for benchmark operands and probe buffers: page-aligned, faulted in,
// optionally advised to use 2 MiB pages.
class Region {
 public:
  Region() = default;
  Region(uint64_t bytes, bool huge);
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  Region(Region&& o) noexcept;
  Region& operator=(Region&& o) noexcept;
  ~Region();
  uint8_t* data() const { return p_; }
  uint64_t size() const { return n_; }

 private:
  uint8_t* base_ = nullptr;  // the mapping
  uint8_t* p_ = nullptr;     // the region within it
  uint64_t n_ = 0;
  uint64_t mapped_ = 0;
};

// `count` copies of an operand of `bytes` bytes, one after the other with a
// 4 KiB-aligned stride, at least 1 GiB in all (or `min_total`).
class Copies {
 public:
  Copies(const void* src, uint64_t bytes, bool huge, uint64_t min_total = uint64_t{1} << 30);
  uint64_t count() const { return count_; }
  uint64_t stride() const { return stride_; }
  uint8_t* at(uint64_t i) const { return region_.data() + (i % count_) * stride_; }
  template <class T>
  T* as(uint64_t i) const { return reinterpret_cast<T*>(at(i)); }

 private:
  Region region_;
  uint64_t count_ = 0, stride_ = 0;
};

// Number of copies of `bytes` bytes that total at least `total` bytes (>= 2).
uint64_t copies_for(uint64_t bytes, uint64_t total = uint64_t{1} << 30);

class Context {
 public:
  explicit Context(Options o);

  const Options opt;

  // Rows are measured at these thread counts (--threads).
  const std::vector<uint64_t>& threads() const { return opt.threads; }
  // Batches of a matrix-vector family: --batch or the family's default.
  std::vector<uint64_t> batches(const std::vector<uint64_t>& dflt) const;
  // Shapes of a matrix-vector family: --shape or the family's default.
  std::vector<std::pair<uint64_t, uint64_t>> shapes(
      const std::vector<std::pair<uint64_t, uint64_t>>& dflt) const;
  int rounds() const;

  // True when this row is selected by --filter ("family/case" contains it).
  bool wanted(const std::string& family, const std::string& name) const;
  void progress(const std::string& what) const;
  void add(Row row);
  std::vector<Row> rows;

  // Rounds of passes of call(i) over i = 0 .. copies-1, at least `min_calls`
  // calls in all; each pass goes in up to kSlices slices of the copies, each
  // slice after a pass of the read probe (with `threads` readers) over the
  // same share of the probe's 1 GiB buffer, the next share every time.
  // prepare(i), when given, runs before call(i), untimed.
  // kind: the probe timed alongside, Read for operands that are only read,
  // Update for state updated in place (read and written back). with_fma:
  // every round also runs one pass of the FMA probe, for rows that can be
  // bound by arithmetic (the host's load changes the FMA rate as much as
  // the bandwidth).
  enum class ProbeKind { Read, Update };
  Timing measure(uint64_t threads, uint64_t copies, const std::function<void(uint64_t)>& call,
                 const std::function<void(uint64_t)>& prepare = {}, uint64_t min_calls = 21,
                 ProbeKind kind = ProbeKind::Read, bool with_fma = false);

  // Slices per pass of a measurement. The bandwidth this host leaves a
  // process changes two- or threefold within a second, in runs of a few
  // probe passes of 1 GiB (30-50 ms each); a probe over an eighth of that
  // right before calls over an eighth of the copies sees about what they see.
  static constexpr uint64_t kSlices = 8;

  // One pass of the read (or update) probe with `threads` threads over the
  // probe buffer, or over its part `part` of `parts`: bytes/s, an updated
  // byte counting twice.
  double probe_sample(uint64_t threads, ProbeKind kind = ProbeKind::Read, uint64_t part = 0, uint64_t parts = 1);

  // Start-up figures for the header (the rows use their own probe).
  double startup_read_bw(uint64_t threads);
  // One-lane fused multiply-adds per second with `threads` threads at the
  // level in use (16 lanes for AVX-512, 8 for AVX2, 1 for the portable level).
  double fma_rate(uint64_t threads);
  // Vector FMA instructions per ns per thread of the level in use.
  double fma_per_ns(uint64_t threads);
  int fma_lanes() const;

 private:
  struct Cached { uint64_t threads; double value; };
  std::vector<Cached> bw_, fma_;
  Region probe_;
  const Region& probe_buffer();
};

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

bool same_bits(const void* a, const void* b, std::size_t bytes);
double median(std::vector<double> v);
double seconds_of(const std::function<void()>& fn);
// f32 values rounded to bf16 by the formats library (nearest even).
std::vector<uint16_t> to_bf16(const std::vector<float>& f);

// The families, in the order they run.
void gemv_bf16(Context&);
void gemv_mxfp4(Context&);
void gemv_p12(Context&);
void gemv_group(Context&);
void attn_rows(Context&);
void sample_rows(Context&);
void delta_rows(Context&);
void direct_rows(Context&);
void model_rows(Context&);
// Why the --model / --weights options cannot run together ("" when they can),
// checked before anything is measured.
std::string model_options_error(const Options& o);

struct Family {
  const char* name;
  void (*run)(Context&);
};
inline constexpr Family kFamilies[] = {
    {"bf16", gemv_bf16}, {"mxfp4", gemv_mxfp4}, {"p12", gemv_p12},     {"group", gemv_group},
    {"attn", attn_rows}, {"sample", sample_rows}, {"delta", delta_rows}, {"direct", direct_rows},
    {"model", model_rows},
};

// Writes the rows as an SVG chart: per family, achieved GB/s beside the
// probe's and the roofline's. False when the file cannot be written.
bool write_plot(const std::string& path, const std::vector<Row>& rows, Context& ctx);

}  // namespace vokbench
