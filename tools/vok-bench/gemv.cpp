// vok-bench rows of the row matrix-vector kernels: bf16, MXFP4 (both
// layouts) and P12 at model-sized shapes, every batch and thread count asked
// for. A row's bytes are the weight bytes plus the vectors in and out; its
// FMAs are rows x cols x batch. "same" compares every level's kernel and the
// export at 1 and 2 threads once per shape (at batch 1 and 8), and for P12
// also the bf16 kernel on the matrix it was encoded from.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench.h"
#include "frame/isa.h"
#include "gemv/kernels.h"
#include "vok_formats.h"
#include "vok_native.h"

namespace vokbench {
namespace {

std::vector<float> inputs(uint64_t n, uint64_t seed) {
  Rng r{seed};
  std::vector<float> x(n);
  for (float& v : x) v = r.uniform(-1.0f, 1.0f);
  return x;
}

// The arrays of one weight matrix packed into one blob, each at a 64-byte
// boundary, so that copies of the blob rotate every array together.
struct Blob {
  std::vector<uint8_t> bytes;
  uint64_t add(const void* p, uint64_t n) {
    const uint64_t at = (bytes.size() + 63) & ~uint64_t{63};
    bytes.resize(at + n);
    if (n != 0) std::memcpy(bytes.data() + at, p, n);
    return at;
  }
};

// One matrix in some weight kind: its blob, the weight bytes one call reads,
// the export call on a blob copy, and the kernel descriptor for the
// per-level check.
struct Matrix {
  Matrix(std::string fam, std::string shp, uint64_t r, uint64_t c)
      : family(std::move(fam)), shape(std::move(shp)), rows(r), cols(c) {}
  std::string family, shape;
  uint64_t rows = 0, cols = 0;
  Blob blob;
  double weight_bytes = 0;
  std::function<int32_t(const uint8_t*, const float*, uint64_t, float*, uint64_t)> call;
  // Every level's kernel on the original blob into y (all rows); false when
  // a level is not checked.
  std::function<void(const uint8_t*, const float*, uint64_t, float*, const std::function<void()>&)> levels;
};

// Whether every level's kernel and the export at 1 and 2 threads agree, at
// batch 1 and 8; `extra` may compare further (P12 against bf16).
bool identical(const Matrix& m, const std::function<bool(const float*, uint64_t, const float*)>& extra) {
  bool same = true;
  for (uint64_t batch : {1, 8}) {
    const std::vector<float> x = inputs(batch * m.cols, 100 + batch);
    std::vector<float> first, y(batch * m.rows);
    auto check = [&] {
      if (first.empty()) first = y;
      else same = same && same_bits(first.data(), y.data(), y.size() * 4);
    };
    m.levels(m.blob.bytes.data(), x.data(), batch, y.data(), check);
    for (uint64_t t : {1, 2}) {
      same = same && m.call(m.blob.bytes.data(), x.data(), batch, y.data(), t) == 0;
      check();
    }
    if (extra) same = same && extra(x.data(), batch, first.data());
  }
  return same;
}

template <class W>
void run_levels(const W& w, uint64_t rows, uint64_t cols, const float* x, uint64_t batch, float* y,
                const std::function<void()>& check) {
  for (const auto& v : vok::gemv::Variants<W>::list) {
    if (!vok::level_runs(v.level)) continue;
    v.fn(w, cols, x, batch, y, rows, 0, rows);
    check();
  }
}

void time_matrix(Context& ctx, Matrix& m, int same, const std::string& note) {
  const std::vector<uint64_t> batches = ctx.batches({1, 2, 4, 8});
  ctx.progress(m.family + "/" + m.shape + ": copies");
  Copies copies(m.blob.bytes.data(), m.blob.bytes.size(), ctx.opt.huge_operands);
  for (uint64_t threads : ctx.threads())
    for (uint64_t batch : batches) {
      const std::string name = m.shape + " b" + std::to_string(batch);
      if (!ctx.wanted(m.family, name)) continue;
      const std::vector<float> x = inputs(batch * m.cols, batch);
      std::vector<float> y(batch * m.rows);
      int32_t status = 0;
      const auto call = [&](uint64_t i) { status |= m.call(copies.at(i), x.data(), batch, y.data(), threads); };
      const Timing t = ctx.measure(threads, copies.count(), call, {}, 21, Context::ProbeKind::Read, true);
      Row row(m.family, name, threads, t);
      row.bytes = m.weight_bytes + 4.0 * batch * (m.rows + m.cols);
      row.fmas = static_cast<double>(m.rows) * m.cols * batch;
      row.identical = status == 0 ? same : 0;
      row.note = note;
      ctx.add(row);
    }
}

std::string shape_name(uint64_t rows, uint64_t cols) {
  return std::to_string(rows) + "x" + std::to_string(cols);
}

// Whether any row of this matrix is selected, before its weights are built.
// rows x cols bf16 weights drawn from normal(0, 0.02), rounded to nearest even.
std::vector<uint16_t> normal_bf16(uint64_t rows, uint64_t cols, uint64_t seed) {
  Rng r{seed};
  std::vector<float> f(rows * cols);
  for (float& v : f) v = r.normal(0.02f);
  return to_bf16(f);
}

bool family_wanted(const Context& ctx, const std::string& family, const std::string& shape) {
  for (uint64_t b : ctx.batches({1, 2, 4, 8}))
    if (ctx.wanted(family, shape + " b" + std::to_string(b))) return true;
  return false;
}

}  // namespace

void gemv_bf16(Context& ctx) {
  for (const auto& shape : ctx.shapes({{4096, 4096}, {14336, 4096}})) {
    const uint64_t rows = shape.first, cols = shape.second;
    Matrix m("bf16", shape_name(rows, cols), rows, cols);
    if (!family_wanted(ctx, m.family, m.shape)) continue;
    ctx.progress("bf16/" + m.shape + ": building weights");
    const std::vector<uint16_t> w = normal_bf16(rows, cols, rows);
    m.blob.add(w.data(), 2 * w.size());
    m.weight_bytes = 2.0 * rows * cols;
    m.call = [rows, cols](const uint8_t* b, const float* x, uint64_t batch, float* y, uint64_t t) {
      return vok_gemv_bf16_rows(reinterpret_cast<const uint16_t*>(b), rows, cols, x, batch, y, t);
    };
    m.levels = [rows, cols](const uint8_t* b, const float* x, uint64_t batch, float* y,
                            const std::function<void()>& check) {
      run_levels(vok::gemv::Bf16{reinterpret_cast<const uint16_t*>(b)}, rows, cols, x, batch, y, check);
    };
    time_matrix(ctx, m, identical(m, {}), "");
  }
}

// MXFP4 with random codes and scales near 1, the same matrix in both layouts.
void gemv_mxfp4(Context& ctx) {
  for (const auto& shape : ctx.shapes({{4096, 4096}, {2880, 2880}, {5760, 2880}})) {
    const uint64_t rows = shape.first, cols = shape.second;
    if (cols % 32 != 0) {
      std::fprintf(stderr, "vok-bench: mxfp4 %s skipped: columns not a multiple of 32\n",
                   shape_name(rows, cols).c_str());
      continue;
    }
    const uint64_t nb = rows * cols / 32;
    std::vector<uint8_t> codes, scales, ggml;
    for (int layout = 0; layout < 2; ++layout) {
      Matrix m("mxfp4", shape_name(rows, cols) + (layout ? " ggml" : ""), rows, cols);
      if (!family_wanted(ctx, m.family, m.shape)) continue;
      if (codes.empty()) {
        ctx.progress("mxfp4/" + shape_name(rows, cols) + ": building weights");
        Rng r{rows + cols};
        codes.resize(rows * cols / 2);
        scales.resize(nb);
        for (uint8_t& b : codes) b = static_cast<uint8_t>(r.next());
        for (uint8_t& e : scales) e = static_cast<uint8_t>(118 + r.next() % 8);
        ggml.resize(nb * 17);
        if (vok_fmt_mxfp4_to_ggml(codes.data(), scales.data(), rows, cols, ggml.data()) != 0)
          throw std::runtime_error("mxfp4 layout conversion failed");
      }
      if (layout == 0) {
        const uint64_t sc = (m.blob.add(codes.data(), codes.size()), m.blob.add(scales.data(), nb));
        m.weight_bytes = static_cast<double>(codes.size() + nb);
        m.call = [rows, cols, sc](const uint8_t* b, const float* x, uint64_t batch, float* y, uint64_t t) {
          return vok_gemv_mxfp4_rows(b, b + sc, rows, cols, x, batch, y, t);
        };
        m.levels = [rows, cols, sc](const uint8_t* b, const float* x, uint64_t batch, float* y,
                                    const std::function<void()>& check) {
          run_levels(vok::gemv::Mx4{b, b + sc, vok::gemv::Mx4Layout::Separate}, rows, cols, x, batch, y, check);
        };
      } else {
        m.blob.add(ggml.data(), ggml.size());
        m.weight_bytes = static_cast<double>(ggml.size());
        m.call = [rows, cols](const uint8_t* b, const float* x, uint64_t batch, float* y, uint64_t t) {
          return vok_gemv_mxfp4_ggml_rows(b, rows, cols, x, batch, y, t);
        };
        m.levels = [rows, cols](const uint8_t* b, const float* x, uint64_t batch, float* y,
                                const std::function<void()>& check) {
          run_levels(vok::gemv::Mx4{b, nullptr, vok::gemv::Mx4Layout::Ggml}, rows, cols, x, batch, y, check);
        };
      }
      time_matrix(ctx, m, identical(m, {}), "");
    }
  }
}

// P12 encoded from bf16 weights drawn from normal(0, 0.02).
void gemv_p12(Context& ctx) {
  for (const auto& shape : ctx.shapes({{4096, 4096}, {14336, 4096}})) {
    const uint64_t rows = shape.first, cols = shape.second;
    Matrix m("p12", shape_name(rows, cols), rows, cols);
    if (!family_wanted(ctx, m.family, m.shape)) continue;
    if (rows * cols > VOK_P12_MAX_ELEMENTS) {
      std::fprintf(stderr, "vok-bench: p12 %s skipped: too many weights for P12\n", m.shape.c_str());
      continue;
    }
    ctx.progress("p12/" + m.shape + ": building weights");
    const std::vector<uint16_t> w = normal_bf16(rows, cols, rows * 3);
    uint64_t lo_n = 0, codes_n = 0, esc_n = 0;
    if (vok_fmt_p12_sizes(w.data(), rows, cols, &lo_n, &codes_n, &esc_n) != 0)
      throw std::runtime_error("p12 sizes failed");
    std::vector<uint8_t> lo(lo_n), codes(codes_n), esc_hi(esc_n), table(16);
    std::vector<int32_t> esc_pos(esc_n);
    uint64_t got = 0;
    if (vok_fmt_p12_encode(w.data(), rows, cols, lo.data(), codes.data(), table.data(), esc_pos.data(),
                           esc_hi.data(), esc_n, &got) != 0)
      throw std::runtime_error("p12 encoding failed");
    const uint64_t o_codes = (m.blob.add(lo.data(), lo_n), m.blob.add(codes.data(), codes_n));
    const uint64_t o_pos = m.blob.add(esc_pos.data(), 4 * esc_n);
    const uint64_t o_hi = m.blob.add(esc_hi.data(), esc_n);
    const uint64_t o_table = m.blob.add(table.data(), 16);
    m.weight_bytes = static_cast<double>(lo_n + codes_n + 5 * esc_n);
    auto desc = [=](const uint8_t* b) {
      return vok::gemv::P12{b, b + o_codes, b + o_table, reinterpret_cast<const int32_t*>(b + o_pos),
                            b + o_hi, esc_n};
    };
    m.call = [=](const uint8_t* b, const float* x, uint64_t batch, float* y, uint64_t t) {
      const vok::gemv::P12 d = desc(b);
      return vok_gemv_p12_rows(d.lo, d.codes, d.hi_table, d.esc_pos, d.esc_hi, esc_n, rows, cols, x, batch,
                               y, t);
    };
    m.levels = [=](const uint8_t* b, const float* x, uint64_t batch, float* y,
                   const std::function<void()>& check) { run_levels(desc(b), rows, cols, x, batch, y, check); };
    // The P12 result must also be the bf16 kernel's result on the matrix it
    // was encoded from.
    auto same_as_bf16 = [&](const float* x, uint64_t batch, const float* yp) {
      std::vector<float> yb(batch * rows);
      return vok_gemv_bf16_rows(w.data(), rows, cols, x, batch, yb.data(), 1) == 0 &&
             same_bits(yp, yb.data(), yb.size() * 4);
    };
    char note[64];
    std::snprintf(note, sizeof note, "escapes %.4f%%", 100.0 * esc_n / (rows * cols));
    time_matrix(ctx, m, identical(m, same_as_bf16), note);
  }
}

}  // namespace vokbench
