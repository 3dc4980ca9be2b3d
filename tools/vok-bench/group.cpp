// vok-bench rows of the grouped matrix-vector calls: four MXFP4 experts of
// 5760x2880 and the three bf16 projections of a layer (4096, 1024 and 1024
// rows of 4096 columns), one vector each, 2 threads, timed as one grouped call
// and as the same matrices called one by one. Bytes are the weight bytes of
// all matrices. The timings alternate between the two forms so that drift of
// this shared machine hits both alike; the note of the grouped row is the
// median over pairs of (separate time / grouped time).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench.h"
#include "frame/isa.h"
#include "frame/pool.h"
#include "gemv/group.h"
#include "gemv/kernels.h"
#include "vok_native.h"

namespace {

using namespace vokbench;
using vok::Isa;

constexpr uint64_t kThreads = 2;

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// One group of matrices: `tasks` (y filled in here) and the two call forms.
template <class W>
struct Case {
  std::string name;
  std::vector<vok::gemv::Task<W>> tasks;
  std::vector<std::vector<float>> y;
  double bytes = 0;
  std::function<int32_t(uint64_t)> grouped;   // (threads)
  std::function<int32_t(uint64_t)> separate;  // (threads)
};

// Whether every level's kernel through run_group at 1 and 2 threads, and the
// grouped export at 1 and 2 threads, give the bits of the separate calls.
template <class W>
std::string identical(Case<W>& c) {
  if (c.separate(1) != 0) return "NO";
  const std::vector<std::vector<float>> ref = c.y;
  bool same = true;
  auto check = [&] {
    for (size_t i = 0; i < ref.size(); ++i)
      same = same && same_bits(ref[i].data(), c.y[i].data(), ref[i].size());
    for (auto& y : c.y) std::fill(y.begin(), y.end(), -1.0f);
  };
  uint64_t total = 0;
  for (const auto& t : c.tasks) total += t.rows;
  for (const auto& v : vok::gemv::Variants<W>::list) {
    if (!vok::level_runs(v.level)) continue;
    for (uint64_t t : {1, 2}) {
      vok::gemv::run_group(v.fn, c.tasks.data(), c.tasks.size(), total, t);
      check();
    }
  }
  for (uint64_t t : {1, 2}) {
    if (c.grouped(t) != 0) return "NO";
    check();
  }
  return same ? "yes" : "NO";
}

bool wanted(const Context& ctx, const std::string& name) {
  return ctx.wanted("group", name + " grouped") || ctx.wanted("group", name + " separate");
}

template <class W>
void time_case(Context& ctx, Case<W>& c) {
  const bool want_g = ctx.wanted("group", c.name + " grouped");
  const bool want_s = ctx.wanted("group", c.name + " separate");
  if (!want_g && !want_s) return;
  const std::string ident = identical(c);
  // Pairs of one grouped and one separate run, the order alternating from
  // pair to pair, after a warm-up of both: a load change on this shared
  // machine then hits both forms of a pair alike.
  using Clock = std::chrono::steady_clock;
  auto seconds = [](const std::function<int32_t(uint64_t)>& f) {
    const auto t0 = Clock::now();
    f(kThreads);
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  for (int w = 0; w < 3; ++w) {
    seconds(c.grouped);
    seconds(c.separate);
  }
  const double one = seconds(c.grouped) + seconds(c.separate);
  const double budget = ctx.quick ? 1.0 : 4.0;
  const int pairs = std::clamp(static_cast<int>(budget / one), 21, 2001);
  ctx.progress("group " + c.name + ": " + std::to_string(pairs) + " pairs");
  std::vector<double> tg, ts, ratio;
  for (int p = 0; p < pairs; ++p) {
    double g, s;
    if (p % 2 == 0) {
      g = seconds(c.grouped);
      s = seconds(c.separate);
    } else {
      s = seconds(c.separate);
      g = seconds(c.grouped);
    }
    tg.push_back(g);
    ts.push_back(s);
    ratio.push_back(s / g);
  }
  char note[96];
  std::snprintf(note, sizeof note, "speed-up %.3fx over separate calls (median of %d pairs)",
                median(ratio), pairs);
  Row g;
  g.family = "group";
  g.name = c.name + " grouped";
  g.threads = kThreads;
  g.median_s = median(tg);
  g.bytes = c.bytes;
  g.identical = ident;
  g.note = note;
  Row s = g;
  s.name = c.name + " separate";
  s.median_s = median(ts);
  s.note = std::to_string(c.tasks.size()) + " calls";
  if (want_g) ctx.add(g);
  if (want_s) ctx.add(s);
}

void mxfp4_experts(Context& ctx) {
  const uint64_t n = 4, rows = 5760, cols = 2880;
  Case<vok::gemv::Mx4> c;
  c.name = "mxfp4 4x 5760x2880 b1";
  if (!wanted(ctx, c.name)) return;
  ctx.progress("group " + c.name + ": building weights");
  std::vector<std::vector<uint8_t>> codes(n), scales(n);
  std::vector<std::vector<float>> x(n);
  Rng r{42};
  for (uint64_t i = 0; i < n; ++i) {
    codes[i].resize(rows * cols / 2);
    scales[i].resize(rows * cols / 32);
    for (uint8_t& b : codes[i]) b = static_cast<uint8_t>(r.next());
    for (uint8_t& e : scales[i]) e = static_cast<uint8_t>(118 + r.next() % 8);
    x[i].resize(cols);
    for (float& v : x[i]) v = r.uniform(-1.0f, 1.0f);
    c.y.emplace_back(rows);
    c.bytes += static_cast<double>(codes[i].size() + scales[i].size());
  }
  std::vector<const uint8_t*> cp, sp;
  std::vector<const float*> xp;
  std::vector<float*> yp;
  for (uint64_t i = 0; i < n; ++i) {
    cp.push_back(codes[i].data());
    sp.push_back(scales[i].data());
    xp.push_back(x[i].data());
    yp.push_back(c.y[i].data());
    c.tasks.push_back({vok::gemv::Mx4{cp[i], sp[i], 0}, xp[i], yp[i], rows, cols, 1});
  }
  const std::vector<uint64_t> rv(n, rows), cv(n, cols), bv(n, 1);
  c.grouped = [&](uint64_t t) {
    return vok_gemv_mxfp4_group(n, cp.data(), sp.data(), rv.data(), cv.data(), xp.data(), bv.data(),
                                yp.data(), t);
  };
  c.separate = [&](uint64_t t) {
    int32_t s = 0;
    for (uint64_t i = 0; i < n; ++i)
      s |= vok_gemv_mxfp4_rows(cp[i], sp[i], rows, cols, xp[i], 1, yp[i], t);
    return s;
  };
  time_case(ctx, c);
}

void bf16_projections(Context& ctx) {
  const std::vector<uint64_t> rv = {4096, 1024, 1024};
  const uint64_t n = rv.size(), cols = 4096;
  Case<vok::gemv::Bf16> c;
  c.name = "bf16 4096+1024+1024x4096 b1";
  if (!wanted(ctx, c.name)) return;
  ctx.progress("group " + c.name + ": building weights");
  std::vector<std::vector<uint16_t>> w(n);
  Rng r{7};
  // One input vector (the layer's hidden state) feeds all three projections.
  std::vector<float> x(cols);
  for (float& v : x) v = r.uniform(-1.0f, 1.0f);
  for (uint64_t i = 0; i < n; ++i) {
    w[i].resize(rv[i] * cols);
    for (uint16_t& v : w[i]) v = static_cast<uint16_t>(0x3C00 + r.next() % 0x300 + (r.next() % 2 ? 0x8000 : 0));
    c.y.emplace_back(rv[i]);
    c.bytes += 2.0 * static_cast<double>(w[i].size());
  }
  std::vector<const uint16_t*> wp;
  std::vector<const float*> xp(n, x.data());
  std::vector<float*> yp;
  for (uint64_t i = 0; i < n; ++i) {
    wp.push_back(w[i].data());
    yp.push_back(c.y[i].data());
    c.tasks.push_back({vok::gemv::Bf16{wp[i]}, x.data(), yp[i], rv[i], cols, 1});
  }
  const std::vector<uint64_t> cv(n, cols), bv(n, 1);
  c.grouped = [&](uint64_t t) {
    return vok_gemv_bf16_group(n, wp.data(), rv.data(), cv.data(), xp.data(), bv.data(), yp.data(), t);
  };
  c.separate = [&](uint64_t t) {
    int32_t s = 0;
    for (uint64_t i = 0; i < n; ++i) s |= vok_gemv_bf16_rows(wp[i], rv[i], cols, x.data(), 1, yp[i], t);
    return s;
  };
  time_case(ctx, c);
}

void group_family(Context& ctx) {
  mxfp4_experts(ctx);
  bf16_projections(ctx);
}

VOK_BENCH_FAMILY("group", 13, group_family);

}  // namespace
