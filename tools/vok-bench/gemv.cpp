// vok-bench rows of the matrix-vector kernels: bf16, MXFP4 and P12 row GEMV
// at model-sized shapes, batch 1/4/8 and 1/2 threads. Bytes are the weight
// bytes one call must read; "identical" compares every level's kernel and the
// export at 1 and 2 threads once per shape.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench.h"
#include "frame/isa.h"
#include "gemv/kernels.h"
#include "vok_native.h"

namespace {

using namespace vokbench;
using vok::Isa;

uint16_t to_bf16(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return static_cast<uint16_t>((u + 0x7FFF + ((u >> 16) & 1)) >> 16);  // round to nearest even
}

std::vector<float> inputs(uint64_t n, uint64_t seed) {
  Rng r{seed};
  std::vector<float> x(n);
  for (float& v : x) v = static_cast<float>(r.uniform() * 2.0 - 1.0);
  return x;
}

// Every supported level's kernel over all rows, and the export at 1 and 2
// threads, must agree bit for bit.
template <class W>
std::string identical(const W& w, uint64_t rows, uint64_t cols, const float* x, uint64_t batch,
                      const std::function<int32_t(float*, uint64_t)>& call) {
  std::vector<float> first, y(batch * rows);
  bool same = true;
  for (const auto& v : vok::gemv::Variants<W>::list) {
    if (!vok::level_runs(v.level)) continue;
    v.fn(w, cols, x, batch, y.data(), rows, 0, rows);
    if (first.empty()) first = y;
    else same = same && same_bits(first.data(), y.data(), y.size());
  }
  for (uint64_t t : {1, 2}) {
    if (call(y.data(), t) != 0) return "NO";
    same = same && same_bits(first.data(), y.data(), y.size());
  }
  return same ? "yes" : "NO";
}

// Times call(y, threads) for each batch and thread count; batch 1 is the
// reference of the cost ratio in the note of the larger batches.
void time_rows(Context& ctx, const std::string& family, const std::string& shape, double bytes,
               const std::vector<uint64_t>& batches, const std::string& ident, const std::string& note,
               const std::function<int32_t(const float*, uint64_t, float*, uint64_t)>& call,
               uint64_t rows, uint64_t cols) {
  for (uint64_t threads : {1, 2}) {
    double t1 = 0;
    for (uint64_t batch : batches) {
      const std::string name = shape + " b" + std::to_string(batch);
      if (!ctx.wanted(family, name)) continue;
      const std::vector<float> x = inputs(batch * cols, batch);
      std::vector<float> y(batch * rows);
      Row row;
      row.family = family;
      row.name = name;
      row.threads = threads;
      row.bytes = bytes;
      row.median_s = Context::time_median([&] { call(x.data(), batch, y.data(), threads); });
      row.identical = ident;
      row.note = note;
      if (batch == 1) t1 = row.median_s;
      else if (t1 > 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2fx batch 1", row.median_s / t1);
        row.note += (row.note.empty() ? "" : ", ") + std::string(buf);
      }
      ctx.add(row);
    }
  }
}

void bf16_family(Context& ctx) {
  const uint64_t shapes[][2] = {{4096, 4096}, {14336, 4096}};
  for (const auto& s : shapes) {
    const uint64_t rows = s[0], cols = s[1];
    const std::string shape = std::to_string(rows) + "x" + std::to_string(cols);
    if (!ctx.wanted("bf16", shape)) continue;
    ctx.progress("bf16 " + shape + ": building weights");
    Rng r{rows};
    std::vector<uint16_t> w(rows * cols);
    for (uint16_t& v : w) v = to_bf16(static_cast<float>(r.uniform() * 0.1 - 0.05));
    const std::vector<float> x8 = inputs(8 * cols, 8);
    auto call = [&](const float* x, uint64_t batch, float* y, uint64_t t) {
      return vok_gemv_bf16_rows(w.data(), rows, cols, x, batch, y, t);
    };
    const std::string ident = identical(vok::gemv::Bf16{w.data()}, rows, cols, x8.data(), 8,
                                        [&](float* y, uint64_t t) { return call(x8.data(), 8, y, t); });
    time_rows(ctx, "bf16", shape, 2.0 * rows * cols, {1, 4, 8}, ident, "", call, rows, cols);
  }
}

VOK_BENCH_FAMILY("bf16", 10, bf16_family);

// MXFP4 with random codes and scales near 1; the separate layout on every
// shape, the ggml layout on the largest. Bytes: codes plus scales.
void mxfp4_family(Context& ctx) {
  const uint64_t shapes[][2] = {{2880, 2880}, {5760, 2880}, {16384, 8192}};
  for (const auto& s : shapes) {
    const uint64_t rows = s[0], cols = s[1];
    const std::string shape = std::to_string(rows) + "x" + std::to_string(cols);
    const bool big = rows * cols >= (uint64_t{1} << 27);
    for (int layout = 0; layout < (big ? 2 : 1); ++layout) {
      const std::string name = shape + (layout ? " ggml" : "");
      if (!ctx.wanted("mxfp4", name)) continue;
      ctx.progress("mxfp4 " + name + ": building weights");
      Rng r{rows + layout};
      const uint64_t nb = rows * cols / 32;
      std::vector<uint8_t> codes, scales;
      if (layout == 0) {
        codes.resize(rows * cols / 2);
        scales.resize(nb);
        for (uint8_t& b : codes) b = static_cast<uint8_t>(r.next());
        for (uint8_t& e : scales) e = static_cast<uint8_t>(118 + r.next() % 8);
      } else {
        codes.resize(nb * 17);
        for (uint64_t b = 0; b < nb; ++b) {
          codes[b * 17] = static_cast<uint8_t>(118 + r.next() % 8);
          for (int i = 1; i < 17; ++i) codes[b * 17 + i] = static_cast<uint8_t>(r.next());
        }
      }
      const vok::gemv::Mx4 w{codes.data(), layout == 0 ? scales.data() : nullptr, static_cast<uint8_t>(layout)};
      auto call = [&](const float* x, uint64_t batch, float* y, uint64_t t) {
        return layout == 0 ? vok_gemv_mxfp4_rows(codes.data(), scales.data(), rows, cols, x, batch, y, t)
                           : vok_gemv_mxfp4_ggml_rows(codes.data(), rows, cols, x, batch, y, t);
      };
      const std::vector<float> x8 = inputs(8 * cols, 8);
      const std::string ident = identical(w, rows, cols, x8.data(), 8,
                                          [&](float* y, uint64_t t) { return call(x8.data(), 8, y, t); });
      time_rows(ctx, "mxfp4", name, static_cast<double>(codes.size() + scales.size()), {1, 8}, ident,
                "", call, rows, cols);
    }
  }
}

VOK_BENCH_FAMILY("mxfp4", 11, mxfp4_family);

// P12 encoded from bf16 weights drawn from normal(0, 0.02): the table holds
// the 16 most frequent high bytes, every other weight is an escape. Bytes:
// low bytes, codes and the escape list.
struct P12Matrix {
  std::vector<uint8_t> lo, codes, esc_hi;
  uint8_t table[16] = {};
  std::vector<int32_t> esc_pos;
};

P12Matrix encode_p12(const std::vector<uint16_t>& w) {
  uint64_t freq[256] = {};
  for (uint16_t v : w) ++freq[v >> 8];
  int code_of[256];
  for (int& c : code_of) c = -1;
  P12Matrix m;
  for (int j = 0; j < 16; ++j) {
    int best = 0;
    for (int h = 1; h < 256; ++h)
      if (code_of[h] < 0 && (code_of[best] >= 0 || freq[h] > freq[best])) best = h;
    code_of[best] = j;
    m.table[j] = static_cast<uint8_t>(best);
  }
  m.lo.resize(w.size());
  m.codes.assign((w.size() + 1) / 2, 0);
  for (uint64_t k = 0; k < w.size(); ++k) {
    const int hi = w[k] >> 8;
    m.lo[k] = static_cast<uint8_t>(w[k]);
    int code = code_of[hi];
    if (code < 0) {
      m.esc_pos.push_back(static_cast<int32_t>(k));
      m.esc_hi.push_back(static_cast<uint8_t>(hi));
      code = 0;
    }
    m.codes[k / 2] |= static_cast<uint8_t>(code << (4 * (k % 2)));
  }
  return m;
}

void p12_family(Context& ctx) {
  const uint64_t shapes[][2] = {{4096, 4096}, {14336, 4096}};
  for (const auto& s : shapes) {
    const uint64_t rows = s[0], cols = s[1];
    const std::string shape = std::to_string(rows) + "x" + std::to_string(cols);
    if (!ctx.wanted("p12", shape)) continue;
    ctx.progress("p12 " + shape + ": building weights");
    Rng r{rows * 3};
    std::vector<uint16_t> w(rows * cols);
    for (uint16_t& v : w) v = to_bf16(r.normal(0.02f));
    const P12Matrix m = encode_p12(w);
    const uint64_t ne = m.esc_pos.size();
    const vok::gemv::P12 d{m.lo.data(), m.codes.data(), m.table, m.esc_pos.data(), m.esc_hi.data(), ne};
    auto call = [&](const float* x, uint64_t batch, float* y, uint64_t t) {
      return vok_gemv_p12_rows(d.lo, d.codes, d.hi_table, d.esc_pos, d.esc_hi, ne, rows, cols, x, batch, y, t);
    };
    const std::vector<float> x8 = inputs(8 * cols, 8);
    std::string ident = identical(d, rows, cols, x8.data(), 8,
                                  [&](float* y, uint64_t t) { return call(x8.data(), 8, y, t); });
    // The P12 result must also be the bf16 kernel's result.
    std::vector<float> yp(8 * rows), yb(8 * rows);
    call(x8.data(), 8, yp.data(), 1);
    vok_gemv_bf16_rows(w.data(), rows, cols, x8.data(), 8, yb.data(), 1);
    if (!same_bits(yp.data(), yb.data(), yp.size())) ident = "NO";
    char note[64];
    std::snprintf(note, sizeof note, "escapes %.4f%%", 100.0 * ne / (rows * cols));
    const double bytes = static_cast<double>(m.lo.size() + m.codes.size() + 5 * ne);
    time_rows(ctx, "p12", shape, bytes, {1, 8}, ident, note, call, rows, cols);
  }
}

VOK_BENCH_FAMILY("p12", 12, p12_family);

}  // namespace
