// vok-bench rows of the grouped matrix-vector calls: four MXFP4 experts of
// 5760x2880 and the three bf16 projections of a layer (4096, 1024 and 1024
// rows of 4096 columns), one vector each, timed as one grouped call and as
// the same matrices called one by one. Both forms rotate over copies of all
// the matrices (>= 1 GiB) and alternate call by call, so drift of this shared
// machine hits both alike; the note of the grouped row is the median over
// pairs of (separate time / grouped time).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench.h"
#include "frame/isa.h"
#include "gemv/group.h"
#include "gemv/kernels.h"
#include "vok_native.h"

namespace vokbench {
namespace {

// One group of matrices stored in one blob: offsets of each matrix's arrays,
// the outputs, and the two call forms on a blob copy.
struct Case {
  std::string name;
  std::vector<uint8_t> blob;
  // One entry per matrix; its size is also the number of calls named in the note of the separate
  // row.
  std::vector<uint64_t> rows;
  uint64_t cols = 0;
  // One output vector per matrix, written by every call form and kept outside the blob, so the
  // outputs stay in place while the operands rotate.
  std::vector<std::vector<float>> y;
  // Totals over the whole group, the same for one grouped call and for one full set of separate
  // calls.
  double bytes = 0, fmas = 0;
  // Both forms return 0 on success. They refer to locals of the function that fills the Case, so
  // they must not be called after it returns.
  std::function<int32_t(const uint8_t*, uint64_t)> grouped;   // (blob, threads)
  std::function<int32_t(const uint8_t*, uint64_t)> separate;  // (blob, threads)
  // run_group over every level's kernel at `threads`; calls check() after each.
  std::function<void(const uint8_t*, uint64_t, const std::function<void()>&)> levels;
};

// Returns an offset, not a pointer, because a later resize may move the bytes and the same offset
// must work on each copy of the blob. With 100 bytes stored, the next array starts at (100 + 63) &
// ~63 = 128.
uint64_t append(std::vector<uint8_t>& blob, const void* p, uint64_t n) {
  const uint64_t at = (blob.size() + 63) & ~uint64_t{63};
  blob.resize(at + n);
  std::memcpy(blob.data() + at, p, n);
  return at;
}

// Whether every level's kernel through run_group and the grouped export, at
// 1 and 2 threads, give the bits of the separate calls.
bool identical(Case& c) {
  if (c.separate(c.blob.data(), 1) != 0) return false;
  // A deep copy, since the runs below write into c.y again.
  const std::vector<std::vector<float>> ref = c.y;
  bool same = true;
  auto check = [&] {
    for (size_t i = 0; i < ref.size(); ++i)
      same = same && same_bits(ref[i].data(), c.y[i].data(), ref[i].size() * 4);
    // Overwriting the outputs after a comparison makes the next run produce its own results, as
    // leftovers would otherwise match. The fill works in place, so the output pointers in the task
    // lists built by `levels` stay valid.
    for (auto& y : c.y) std::fill(y.begin(), y.end(), -1.0f);
  };
  for (uint64_t t : {1, 2}) {
    c.levels(c.blob.data(), t, check);
    same = same && c.grouped(c.blob.data(), t) == 0;
    check();
  }
  return same;
}

// Checks the results once on the original blob, then times both forms on the copies for each
// thread count from 2 up.
void time_case(Context& ctx, Case& c) {
  const bool want_g = ctx.wanted("group", c.name + " grouped");
  const bool want_s = ctx.wanted("group", c.name + " separate");
  if (!want_g && !want_s) return;
  const bool same = identical(c);
  Copies copies(c.blob.data(), c.blob.size(), ctx.opt.huge_operands);
  for (uint64_t threads : ctx.threads()) {
    if (threads < 2) continue;  // grouping only changes how work is shared
    ctx.progress("group/" + c.name + ": " + std::to_string(copies.count()) + " copies");
    uint64_t next = 0;
    int32_t status = 0;
    auto timed = [&](const std::function<int32_t(const uint8_t*, uint64_t)>& f) {
      const uint8_t* b = copies.at(next++);
      return seconds_of([&] { status |= f(b, threads); });
    };
    // Warm-up: one call per copy, alternating the forms, with the times dropped. A failure here
    // still reaches `status` and so the rows.
    for (uint64_t i = 0; i < copies.count(); ++i) timed(i % 2 ? c.grouped : c.separate);
    std::vector<double> tg, ts, ratio, tp;
    // A pair takes two copies, hence half the copy count. The rounds are raised until more than 60
    // pairs run: 16 copies give 8 pairs per round and 60 / 8 + 1 = 8 rounds, so 64 pairs, unless
    // ctx.rounds() is larger.
    const uint64_t pairs_per_round = std::max<uint64_t>(copies.count() / 2, 1);
    const int rounds = std::max(ctx.rounds(), static_cast<int>(60 / pairs_per_round) + 1);
    for (int r = 0; r < rounds; ++r) {
      // Kept as reciprocals, so the median is taken over these and inverted back for ref_bw.
      tp.push_back(1.0 / ctx.probe_sample(threads));
      for (uint64_t p = 0; p < pairs_per_round; ++p) {
        double g, s;
        // The form that goes first changes from pair to pair and from round to round, so neither
        // gains from its position. With two pairs per round, round 0 runs grouped, separate,
        // separate, grouped and round 1 the reverse of each pair.
        if ((p + r) % 2 == 0) {
          g = timed(c.grouped);
          s = timed(c.separate);
        } else {
          s = timed(c.separate);
          g = timed(c.grouped);
        }
        tg.push_back(g);
        ts.push_back(s);
        // Above 1 when grouping is faster. The note takes the median of these ratios, which can
        // differ from the quotient of the two rows' medians.
        ratio.push_back(s / g);
      }
    }
    char note[96];
    std::snprintf(note, sizeof note, "speed-up %.3fx over separate calls (median of %zu pairs)",
                  median(ratio), ratio.size());
    Row g;
    g.family = "group";
    g.name = c.name + " grouped";
    g.threads = threads;
    g.median_s = median(tg);
    g.ref_bw = 1.0 / median(tp);
    g.bytes = c.bytes;
    g.fmas = c.fmas;
    g.identical = same && status == 0;
    g.note = note;
    // Copied only after the shared fields are set: threads, probe, bytes, FMAs and the check
    // result are the same for both rows.
    Row s = g;
    s.name = c.name + " separate";
    s.median_s = median(ts);
    s.note = std::to_string(c.rows.size()) + " calls";
    // The filter acts only here; both forms had to be timed in any case, since the ratio needs
    // pairs.
    if (want_g) ctx.add(g);
    if (want_s) ctx.add(s);
  }
}

void mxfp4_experts(Context& ctx) {
  const uint64_t n = 4, rows = 5760, cols = 2880;
  Case c;
  c.name = "mxfp4 4x 5760x2880 b1";
  // Tested before the weights are built, to spare that work. The suffixes must match the row names
  // used in time_case.
  if (!ctx.wanted("group", c.name + " grouped") && !ctx.wanted("group", c.name + " separate")) return;
  ctx.progress("group/" + c.name + ": building weights");
  c.rows.assign(n, rows);
  c.cols = cols;
  Rng r{42};
  std::vector<uint64_t> oc(n), os(n), ox(n);
  // Two codes per byte and one scale per 32 columns: 8,294,400 and 518,400 bytes for each
  // 5760x2880 matrix.
  std::vector<uint8_t> codes(rows * cols / 2), scales(rows * cols / 32);
  std::vector<float> x(cols);
  for (uint64_t i = 0; i < n; ++i) {
    for (uint8_t& b : codes) b = static_cast<uint8_t>(r.next());
    for (uint8_t& e : scales) e = static_cast<uint8_t>(118 + r.next() % 8);
    for (float& v : x) v = r.uniform(-1.0f, 1.0f);
    // append copies the bytes, so the scratch vectors can be refilled for the next matrix. Unlike
    // the bf16 case, each matrix gets its own input vector.
    oc[i] = append(c.blob, codes.data(), codes.size());
    os[i] = append(c.blob, scales.data(), scales.size());
    ox[i] = append(c.blob, x.data(), 4 * cols);
    c.y.emplace_back(rows);
    c.bytes += static_cast<double>(codes.size() + scales.size()) + 4.0 * (rows + cols);
    c.fmas += static_cast<double>(rows) * cols;
  }
  struct Ptrs {
    std::vector<const uint8_t*> cp, sp;
    std::vector<const float*> xp;
    std::vector<float*> yp;
  };
  // Turns the stored offsets into pointers for whichever blob copy is passed in; the output
  // pointers are the same for each copy.
  auto ptrs = [&, oc, os, ox](const uint8_t* b) {
    Ptrs p;
    for (uint64_t i = 0; i < n; ++i) {
      p.cp.push_back(b + oc[i]);
      p.sp.push_back(b + os[i]);
      p.xp.push_back(reinterpret_cast<const float*>(b + ox[i]));
      p.yp.push_back(c.y[i].data());
    }
    return p;
  };
  const std::vector<uint64_t> rv(n, rows), cv(n, cols), bv(n, 1);
  c.grouped = [&, ptrs](const uint8_t* b, uint64_t t) {
    const Ptrs p = ptrs(b);
    return vok_gemv_mxfp4_group(n, p.cp.data(), p.sp.data(), rv.data(), cv.data(), p.xp.data(), bv.data(),
                                p.yp.data(), t);
  };
  c.separate = [&, ptrs](const uint8_t* b, uint64_t t) {
    const Ptrs p = ptrs(b);
    int32_t s = 0;
    // OR keeps the result nonzero if any single call fails, while the remaining calls still run.
    for (uint64_t i = 0; i < n; ++i) s |= vok_gemv_mxfp4_rows(p.cp[i], p.sp[i], rows, cols, p.xp[i], 1, p.yp[i], t);
    return s;
  };
  c.levels = [&, ptrs](const uint8_t* b, uint64_t t, const std::function<void()>& check) {
    const Ptrs p = ptrs(b);
    std::vector<vok::gemv::Task<vok::gemv::Mx4>> tasks;
    for (uint64_t i = 0; i < n; ++i)
      tasks.push_back({vok::gemv::Mx4{p.cp[i], p.sp[i], 0}, p.xp[i], p.yp[i], rows, cols, 1});
    for (const auto& v : vok::gemv::Variants<vok::gemv::Mx4>::list) {
      if (!vok::level_runs(v.level)) continue;
      // n * rows is the row total over all tasks, here 4 x 5760 = 23,040.
      vok::gemv::run_group(v.fn, tasks.data(), tasks.size(), n * rows, t);
      check();
    }
  };
  time_case(ctx, c);
}

void bf16_projections(Context& ctx) {
  const std::vector<uint64_t> rv = {4096, 1024, 1024};
  const uint64_t n = rv.size(), cols = 4096;
  Case c;
  c.name = "bf16 4096+1024+1024x4096 b1";
  if (!ctx.wanted("group", c.name + " grouped") && !ctx.wanted("group", c.name + " separate")) return;
  ctx.progress("group/" + c.name + ": building weights");
  c.rows = rv;
  c.cols = cols;
  Rng r{7};
  // One input vector (the layer's hidden state) feeds all three projections.
  std::vector<float> x(cols);
  for (float& v : x) v = r.uniform(-1.0f, 1.0f);
  // Stored once per blob, ahead of the weights, and read by all three projections.
  const uint64_t ox = append(c.blob, x.data(), 4 * cols);
  std::vector<uint64_t> ow(n);
  uint64_t total = 0;
  for (uint64_t i = 0; i < n; ++i) {
    std::vector<float> f(rv[i] * cols);
    for (float& v : f) v = r.normal(0.02f);
    const std::vector<uint16_t> w = to_bf16(f);
    ow[i] = append(c.blob, w.data(), 2 * w.size());
    c.y.emplace_back(rv[i]);
    c.bytes += 2.0 * static_cast<double>(w.size()) + 4.0 * rv[i];
    c.fmas += static_cast<double>(rv[i]) * cols;
    total += rv[i];
  }
  // The shared input is counted once, outside the loop: 50,331,648 weight bytes + 24,576 output
  // bytes + 16,384 input bytes = 50,372,608.
  c.bytes += 4.0 * cols;
  auto wptrs = [ow, n](const uint8_t* b) {
    std::vector<const uint16_t*> wp;
    for (uint64_t i = 0; i < n; ++i) wp.push_back(reinterpret_cast<const uint16_t*>(b + ow[i]));
    return wp;
  };
  const std::vector<uint64_t> cv(n, cols), bv(n, 1);
  auto yptrs = [&c] {
    std::vector<float*> yp;
    for (auto& y : c.y) yp.push_back(y.data());
    return yp;
  };
  c.grouped = [&, wptrs, yptrs, ox](const uint8_t* b, uint64_t t) {
    const std::vector<const uint16_t*> wp = wptrs(b);
    // The group call takes one input pointer per matrix, so the shared vector's address is
    // repeated n times.
    const std::vector<const float*> xp(n, reinterpret_cast<const float*>(b + ox));
    std::vector<float*> yp = yptrs();
    return vok_gemv_bf16_group(n, wp.data(), rv.data(), cv.data(), xp.data(), bv.data(), yp.data(), t);
  };
  c.separate = [&, wptrs, ox](const uint8_t* b, uint64_t t) {
    const std::vector<const uint16_t*> wp = wptrs(b);
    const float* xv = reinterpret_cast<const float*>(b + ox);
    int32_t s = 0;
    for (uint64_t i = 0; i < n; ++i) s |= vok_gemv_bf16_rows(wp[i], rv[i], cols, xv, 1, c.y[i].data(), t);
    return s;
  };
  c.levels = [&, wptrs, ox, total](const uint8_t* b, uint64_t t, const std::function<void()>& check) {
    const std::vector<const uint16_t*> wp = wptrs(b);
    const float* xv = reinterpret_cast<const float*>(b + ox);
    std::vector<vok::gemv::Task<vok::gemv::Bf16>> tasks;
    for (uint64_t i = 0; i < n; ++i) tasks.push_back({vok::gemv::Bf16{wp[i]}, xv, c.y[i].data(), rv[i], cols, 1});
    for (const auto& v : vok::gemv::Variants<vok::gemv::Bf16>::list) {
      if (!vok::level_runs(v.level)) continue;
      vok::gemv::run_group(v.fn, tasks.data(), tasks.size(), total, t);
      check();
    }
  };
  time_case(ctx, c);
}

}  // namespace

// Each case is a local of its function, so the first one's weights and copies are freed before the
// second is built.
void gemv_group(Context& ctx) {
  mxfp4_experts(ctx);
  bf16_projections(ctx);
}

}  // namespace vokbench
