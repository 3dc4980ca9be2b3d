// Row selection, rotation over operand copies and the measurement that
// takes a row's calls in slices, each after a pass of the read probe.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "bench.h"
#include "frame/isa.h"
#include "probe.h"
#include "vok_formats.h"

namespace vokbench {

namespace {
constexpr uint64_t kGiB = uint64_t{1} << 30;
}

// Rounds each copy up to whole 4 KiB pages, then divides the total by that stride, rounding up.
// 5000 bytes give a stride of 8192, so 1 GiB takes 131072 copies. The floor of 2 keeps consecutive
// calls on different copies even when one operand exceeds the total.
uint64_t copies_for(uint64_t bytes, uint64_t total) {
  const uint64_t stride = (std::max<uint64_t>(bytes, 1) + 4095) & ~uint64_t{4095};
  return std::max<uint64_t>(2, (total + stride - 1) / stride);
}

// The stride must use the same rounding as copies_for, or the total would miss its minimum. Zero
// bytes still get one page per copy.
Copies::Copies(const void* src, uint64_t bytes, bool huge, uint64_t min_total)
    : count_(copies_for(bytes, min_total)),
      stride_((std::max<uint64_t>(bytes, 1) + 4095) & ~uint64_t{4095}) {
  region_ = Region(count_ * stride_, huge);
  for (uint64_t i = 0; i < count_; ++i) std::memcpy(at(i), src, bytes);
}

Context::Context(Options o) : opt(std::move(o)) {}

std::vector<uint64_t> Context::batches(const std::vector<uint64_t>& dflt) const {
  return opt.batches.empty() ? dflt : opt.batches;
}

std::vector<std::pair<uint64_t, uint64_t>> Context::shapes(
    const std::vector<std::pair<uint64_t, uint64_t>>& dflt) const {
  return opt.shapes.empty() ? dflt : opt.shapes;
}

// An explicit --reps wins over --quick; measure may still raise the result to reach its minimum
// number of calls.
int Context::rounds() const { return opt.reps > 0 ? opt.reps : opt.quick ? 3 : 7; }

bool Context::wanted(const std::string& family, const std::string& name) const {
  return opt.filter.empty() || (family + "/" + name).find(opt.filter) != std::string::npos;
}

void Context::progress(const std::string& what) const {
  std::fprintf(stderr, "vok-bench: %s\n", what.c_str());
}

void Context::add(Row row) {
  progress(row.id() + " (" + std::to_string(row.threads) + " thr) done");
  rows.push_back(std::move(row));
}

// Mapped on first use and then kept, so a run that never probes doesn't pay for the buffer.
const Region& Context::probe_buffer() {
  if (probe_.data() == nullptr) {
    // Huge pages, as the reference probe uses: the probe shows what memory
    // can deliver, not what the page walker allows.
    probe_ = Region(opt.quick ? kGiB / 4 : kGiB, true);
  }
  return probe_;
}

Timing Context::measure(uint64_t threads, uint64_t copies, const std::function<void(uint64_t)>& call,
                        const std::function<void(uint64_t)>& prepare, uint64_t min_calls,
                        ProbeKind kind, bool with_fma) {
  // Warm-up: every copy once (first-touch costs, the pool's threads).
  for (uint64_t i = 0; i < copies; ++i) {
    if (prepare) prepare(i);
    call(i);
  }
  const uint64_t passes = std::max<uint64_t>(1, (min_calls + copies - 1) / copies);
  const int nrounds = std::max<int>(rounds(), static_cast<int>(passes));
  const uint64_t slices = std::min<uint64_t>(copies, kSlices);
  std::vector<double> tc, tp, fr;
  Timing t;
  uint64_t next = 0;
  for (int r = 0; r < nrounds; ++r) {
    if (with_fma) fr.push_back(vokprobe::fma_per_ns(fma_lanes(), threads, 1));
    for (uint64_t s = 0; s < slices; ++s) {
      const double bw = probe_sample(threads, kind, s, slices);
      tp.push_back(1.0 / bw);
      double sum = 0;
      const uint64_t n = (s + 1) * copies / slices - s * copies / slices;
      for (uint64_t i = 0; i < n; ++i, ++next) {
        if (prepare) prepare(next % copies);
        tc.push_back(seconds_of([&] { call(next % copies); }));
        sum += tc.back();
      }
      t.slices.push_back({bw, sum / static_cast<double>(n)});
    }
  }
  t.median_s = median(tc);
  t.probe_bw = 1.0 / median(tp);
  if (!fr.empty()) t.fma_rate = median(fr) * 1e9 * fma_lanes() * static_cast<double>(threads);
  t.calls = tc.size();
  return t;
}

double Context::probe_sample(uint64_t threads, ProbeKind kind, uint64_t part, uint64_t parts) {
  const Region& pb = probe_buffer();
  parts = std::max<uint64_t>(parts, 1);
  // Parts start at 2 MiB boundaries, so each keeps the buffer's large pages.
  const uint64_t share = pb.size() / parts & ~((uint64_t{2} << 20) - 1);
  uint8_t* p = parts == 1 ? pb.data() : pb.data() + (part % parts) * share;
  const uint64_t bytes = parts == 1 ? pb.size() : share;
  if (kind == ProbeKind::Update) return vokprobe::update_pass(p, bytes, threads);
  return vokprobe::read_pass(p, bytes, threads);
}

double Context::startup_read_bw(uint64_t threads) {
  for (const Cached& c : bw_)
    if (c.threads == threads) return c.value;
  // This pass only warms up; its figure is dropped.
  probe_sample(threads);
  std::vector<double> t;
  for (int i = 0; i < (opt.quick ? 5 : 15); ++i) t.push_back(1.0 / probe_sample(threads));
  const double bw = 1.0 / median(t);
  bw_.push_back({threads, bw});
  return bw;
}

// Must agree with the lane counts vokprobe::fma_per_ns accepts, since the result is passed
// straight to it.
int Context::fma_lanes() const {
  switch (vok::isa()) {
    case vok::Isa::Avx512: return 16;
    case vok::Isa::Avx2: return 8;
    default: return 1;
  }
}

double Context::fma_per_ns(uint64_t threads) {
  for (const Cached& c : fma_)
    if (c.threads == threads) return c.value;
  const double r = vokprobe::fma_per_ns(fma_lanes(), threads);
  fma_.push_back({threads, r});
  return r;
}

// At 2 instructions per ns, 16 lanes and 2 threads this gives 64e9 one-lane operations per second.
double Context::fma_rate(uint64_t threads) {
  return fma_per_ns(threads) * 1e9 * fma_lanes() * static_cast<double>(threads);
}

// Compares representations, not values: 0.0 and -0.0 differ, while NaNs with equal bits match.
bool same_bits(const void* a, const void* b, std::size_t bytes) {
  return std::memcmp(a, b, bytes) == 0;
}

// Takes its own copy because nth_element reorders it. An even count yields the upper middle value,
// not an average: of 4 values, the third smallest.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

double seconds_of(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<uint16_t> to_bf16(const std::vector<float>& f) {
  std::vector<uint16_t> w(f.size());
  if (!f.empty() && vok_fmt_f32_to_bf16(f.data(), f.size(), w.data()) != 0)
    throw std::runtime_error("bf16 conversion failed");
  return w;
}

}  // namespace vokbench
