// Fuzzes the seven matrix-vector exports: argument checks and the kernels on
// small honest shapes.
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "vok_native.h"

namespace {

using fz::Expect;

// Builds matrices of a chosen storage kind with inputs and outputs, then passes them to a
// single-matrix export or, for three of the kinds, a group export. Matrix owns the buffers and
// keeps separate argument pointers and sizes, which spoil() may falsify while recording the
// expected status. The order is construct, spoil, collect arguments, call, then compare the status
// and, on refusal, verify that no output changed.
enum Kind { BF16, MX4, MX4_GGML, P12 };

// One matrix of one kind, honest unless spoiled.
struct Matrix {
  Kind kind;
  uint64_t rows, cols, batch;
  std::vector<uint16_t> w16;      // bf16
  std::vector<uint8_t> codes;     // mxfp4 codes / ggml blocks / p12 codes
  std::vector<uint8_t> scales;    // mxfp4 scales
  std::vector<uint8_t> lo;        // p12
  uint8_t hi_table[16];
  std::vector<int32_t> esc_pos;
  std::vector<uint8_t> esc_hi;
  std::vector<float> x;
  fz::Out y;
  fz::Misalignable<float> bent{1};  // storage for a misaligned x or y
  // The pointers from here on are what the call receives. They point into this object's own
  // vectors, so a copied Matrix would still refer to the source's storage.
  const void* wp = nullptr;
  const uint8_t* sp = nullptr;
  const float* xp = nullptr;
  float* yp = nullptr;
  const int32_t* ep = nullptr;
  const uint8_t* ehp = nullptr;
  uint64_t esc_count = 0;
  bool y_bent = false;

  // Members initialise in declaration order, so rows and batch are already set when y is sized
  // from them.
  Matrix(FuzzedDataProvider& p, Kind k)
      : kind(k),
        rows(p.ConsumeIntegralInRange<uint64_t>(1, 24)),
        cols(k == MX4 || k == MX4_GGML ? 32 * p.ConsumeIntegralInRange<uint64_t>(1, 3)
                                       : p.ConsumeIntegralInRange<uint64_t>(1, 80)),
        batch(p.ConsumeIntegralInRange<uint64_t>(1, 9)),
        y(batch * rows) {
    const uint64_t n = rows * cols;
    switch (kind) {
      case BF16: w16.resize(n); fz::fill_words(p, w16.data(), n); wp = w16.data(); break;
      case MX4:
        // Two codes share a byte and 32 share a scale: 2 x 64 weights take 64 code bytes and 4
        // scales.
        codes.resize(n / 2); scales.resize(n / 32);
        fz::fill_bytes(p, codes.data(), codes.size()); fz::fill_bytes(p, scales.data(), scales.size());
        wp = codes.data(); sp = scales.data(); break;
      case MX4_GGML:
        // A block is 17 bytes for 32 weights, so 128 weights take 68 bytes.
        codes.resize(n / 32 * 17); fz::fill_bytes(p, codes.data(), codes.size()); wp = codes.data(); break;
      case P12: {
        // Rounded up because an odd count leaves half a byte over: 5 weights need 3 code bytes.
        lo.resize(n); codes.resize((n + 1) / 2);
        fz::fill_bytes(p, lo.data(), n); fz::fill_bytes(p, codes.data(), codes.size());
        fz::fill_bytes(p, hi_table, 16);
        // Walking k upwards makes the positions strictly increasing and below n, which the escape
        // list must satisfy.
        for (uint64_t k = 0; k < n; ++k)
          if (p.ConsumeIntegralInRange<int>(0, 7) == 0) esc_pos.push_back(static_cast<int32_t>(k));
        esc_hi.resize(esc_pos.size());
        fz::fill_bytes(p, esc_hi.data(), esc_hi.size());
        esc_count = esc_pos.size();
        // With no escapes both list pointers are null and the count is 0, a combination the call
        // must accept.
        wp = lo.data(); ep = esc_pos.empty() ? nullptr : esc_pos.data();
        ehp = esc_hi.empty() ? nullptr : esc_hi.data();
        break;
      }
    }
    x.resize(batch * cols);
    fz::fill_floats(p, x.data(), x.size());
    xp = x.data();
    yp = y.data();
  }

  // Spoils at most one thing and records what the checks must say.
  void spoil(FuzzedDataProvider& p, Expect& e) {
    // Values 13 to 15 change nothing, and cases 10 to 12 also do nothing where the kind or an
    // empty escape list rules them out; e then stays clear.
    switch (p.ConsumeIntegralInRange<int>(0, 15)) {
      case 0: wp = nullptr; e.null = true; break;
      case 1: xp = nullptr; e.null = true; break;
      case 2: yp = nullptr; e.null = true; break;
      case 3: rows = 0; e.invalid = true; break;
      case 4: cols = 0; e.invalid = true; break;
      case 5: batch = 0; e.invalid = true; break;
      case 6: rows = fz::huge(p); e.invalid = true; break;
      case 7: batch = fz::huge(p); e.invalid = true; break;
      case 8:
        bent = fz::Misalignable<float>(x.size());
        xp = bent.shifted(p.ConsumeIntegralInRange<size_t>(1, 3)); e.invalid = true; break;
      case 9:
        bent = fz::Misalignable<float>(y.v.size());
        // The sentinel in y cannot reveal writes through the bent pointer, so this storage gets
        // its own fill byte, which untouched() checks when y_bent is set.
        std::memset(bent.raw.data(), 0xAB, bent.raw.size());
        yp = bent.shifted(p.ConsumeIntegralInRange<size_t>(1, 3)); y_bent = true; e.invalid = true; break;
      case 10:
        if (kind == BF16) { wp = reinterpret_cast<const uint8_t*>(wp) + 1; e.invalid = true; }
        else if (kind == MX4) { sp = nullptr; e.null = true; }
        else if (kind == MX4_GGML) { cols += 16; e.invalid = true; }
        else if (!esc_pos.empty()) { ehp = nullptr; e.null = true; }
        break;
      case 11:
        if (kind == P12 && esc_pos.size() >= 2) {
          // Positions 3, 9 become 3, 3 or 3, 2, covering both a duplicate and a descent.
          esc_pos[1] = esc_pos[0] - p.ConsumeIntegralInRange<int32_t>(0, 1); e.invalid = true;  // not increasing
        } else if (kind == P12 && !esc_pos.empty()) {
          // A lone escape cannot be out of order, so it is moved just outside the valid range
          // instead: -1 or rows * cols.
          esc_pos.back() = p.ConsumeBool() ? -1 : static_cast<int32_t>(rows * cols); e.invalid = true;
        }
        break;
      case 12:
        // More escapes than weights is impossible. The lists are shorter than this count, so the
        // refusal must come before they are read.
        if (kind == P12 && !esc_pos.empty()) { esc_count = rows * cols + 1; e.invalid = true; }
        else if (kind == MX4) { cols = 48; e.invalid = true; }
        break;
      default: break;
    }
  }

  bool untouched() const {
    if (!y.untouched()) return false;
    if (y_bent)
      for (uint8_t b : bent.raw)
        if (b != 0xAB) return false;
    return true;
  }

  int32_t call(uint64_t threads) {
    switch (kind) {
      case BF16:
        return vok_gemv_bf16_rows(static_cast<const uint16_t*>(wp), rows, cols, xp, batch, yp, threads);
      case MX4:
        return vok_gemv_mxfp4_rows(static_cast<const uint8_t*>(wp), sp, rows, cols, xp, batch, yp, threads);
      case MX4_GGML:
        return vok_gemv_mxfp4_ggml_rows(static_cast<const uint8_t*>(wp), rows, cols, xp, batch, yp, threads);
      case P12:
        return vok_gemv_p12_rows(static_cast<const uint8_t*>(wp), codes.data(), hi_table, ep, ehp,
                                 esc_count, rows, cols, xp, batch, yp, threads);
    }
    return 0;
  }
};

void one_matrix(FuzzedDataProvider& p, Kind kind) {
  Expect e;
  Matrix m(p, kind);
  if (p.ConsumeBool()) m.spoil(p, e);
  // Drawn after spoil(), so both faults can coincide; status() then reports the null first.
  uint64_t threads = fz::thread_count(p, e);
  int32_t s = m.call(threads);
  FUZZ_CHECK(s == e.status());
  if (s != 0) FUZZ_CHECK(m.untouched());
  else FUZZ_CHECK(!m.y.v.empty());
}

// Passes one to three matrices of the same kind in a single call, with at most one of them
// spoiled. P12 must not be passed in: the last branch treats whatever is neither BF16 nor MX4 as
// ggml blocks.
void group(FuzzedDataProvider& p, Kind kind) {
  const size_t count = p.ConsumeIntegralInRange<size_t>(1, 3);
  std::vector<Matrix*> ms;
  for (size_t i = 0; i < count; ++i) ms.push_back(new Matrix(p, kind));
  Expect e;
  if (p.ConsumeBool()) ms[p.ConsumeIntegralInRange<size_t>(0, count - 1)]->spoil(p, e);
  std::vector<const void*> w(count);
  std::vector<const uint8_t*> sc(count);
  std::vector<uint64_t> rows(count), cols(count), batch(count);
  std::vector<const float*> x(count);
  std::vector<float*> y(count);
  // Copied only after spoil(), so the arrays carry the falsified pointers and sizes.
  for (size_t i = 0; i < count; ++i) {
    w[i] = ms[i]->wp; sc[i] = ms[i]->sp; rows[i] = ms[i]->rows; cols[i] = ms[i]->cols;
    batch[i] = ms[i]->batch; x[i] = ms[i]->xp; y[i] = ms[i]->yp;
  }
  uint64_t n = count;
  const void* const* wa = w.data();
  const uint64_t* ra = rows.data();
  switch (p.ConsumeIntegralInRange<int>(0, 12)) {
    case 0: wa = nullptr; e.null = true; break;
    case 1: ra = nullptr; e.null = true; break;
    // Expect is reset because a null inside a spoiled matrix no longer counts: with n at 0 the
    // answer is -6, not -1.
    case 2: n = 0; e = Expect{}; e.invalid = true; break;  // no matrix is looked at
    default: break;
  }
  uint64_t threads = fz::thread_count(p, e);
  int32_t s;
  if (kind == BF16)
    s = vok_gemv_bf16_group(n, reinterpret_cast<const uint16_t* const*>(wa), ra, cols.data(), x.data(),
                            batch.data(), y.data(), threads);
  else if (kind == MX4)
    s = vok_gemv_mxfp4_group(n, reinterpret_cast<const uint8_t* const*>(wa), sc.data(), ra, cols.data(),
                             x.data(), batch.data(), y.data(), threads);
  else
    s = vok_gemv_mxfp4_ggml_group(n, reinterpret_cast<const uint8_t* const*>(wa), ra, cols.data(), x.data(),
                                  batch.data(), y.data(), threads);
  FUZZ_CHECK(s == e.status());
  // Refusal is all or nothing: matrices listed before the bad one must keep their outputs
  // untouched too.
  if (s != 0)
    for (Matrix* m : ms) FUZZ_CHECK(m->untouched());
  for (Matrix* m : ms) delete m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  // Seven values map to the four single-matrix calls and the three group calls, so the
  // default-free switch covers the whole range.
  switch (p.ConsumeIntegralInRange<int>(0, 6)) {
    case 0: one_matrix(p, BF16); break;
    case 1: one_matrix(p, MX4); break;
    case 2: one_matrix(p, MX4_GGML); break;
    case 3: one_matrix(p, P12); break;
    case 4: group(p, BF16); break;
    case 5: group(p, MX4); break;
    case 6: group(p, MX4_GGML); break;
  }
  return 0;
}
