// Deterministic random fill of weights and synthetic context, spread over
// threads. A full-size model holds 10 to 16 GB of weights, so the generator
// is one 64-bit hash per four bf16 weights (looked up in a table of normal
// values) or per eight MXFP4 code bytes; filling is as fast as the memory
// takes the writes.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "internal.h"
#include "vok_formats.h"

namespace synth::detail {
namespace {

constexpr uint64_t kTable = 65536;

// 65536 standard normal values (Box-Muller from a fixed generator), the
// same on every run and machine up to the last bit of the C library's
// log, sqrt, cos.
const std::vector<float>& standard_normals() {
  static const std::vector<float> table = [] {
    std::vector<float> t(kTable);
    const uint64_t key = stream_key(0x5EED, 0);
    for (uint64_t i = 0; i < kTable; i += 2) {
      const uint64_t r = bits_at(key, i);
      const double u1 = (static_cast<double>(r >> 40) + 0.5) / 16777216.0;
      const double u2 = static_cast<double>(r & 0xFFFFFF) / 16777216.0;
      const double rad = std::sqrt(-2.0 * std::log(u1)), ang = 6.283185307179586 * u2;
      t[i] = static_cast<float>(rad * std::cos(ang));
      t[i + 1] = static_cast<float>(rad * std::sin(ang));
    }
    return t;
  }();
  return table;
}

// bf16 words of deviation `scale`, rounded by libvok_formats; one table per
// distinct deviation, built on first use.
class Tables {
 public:
  const uint16_t* get(float scale) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tables_.find(scale);
    if (it != tables_.end()) return it->second.data();
    const std::vector<float>& z = standard_normals();
    std::vector<float> f(kTable);
    for (uint64_t i = 0; i < kTable; ++i) f[i] = z[i] * scale;
    std::vector<uint16_t> w(kTable);
    if (vok_fmt_f32_to_bf16(f.data(), kTable, w.data()) != 0)
      throw Error("vok_fmt_f32_to_bf16 refused the weight table");
    return tables_.emplace(scale, std::move(w)).first->second.data();
  }

 private:
  std::mutex mu_;
  std::map<float, std::vector<uint16_t>> tables_;
};

// Element range [begin, end) of one fill; begin is a multiple of 8.
void fill_range(const Fill& f, uint64_t seed, uint64_t key, uint64_t begin, uint64_t end,
                Tables& tables) {
  switch (f.kind) {
    case Fill::Bf16Normal: {
      const uint16_t* t = tables.get(f.scale);
      uint16_t* w = static_cast<uint16_t*>(f.dst);
      for (uint64_t i = begin; i < end; i += 4) {
        const uint64_t r = bits_at(key, i / 4);
        const uint64_t n = std::min<uint64_t>(4, end - i);
        for (uint64_t j = 0; j < n; ++j) w[i + j] = t[(r >> (16 * j)) & 0xFFFF];
      }
      break;
    }
    case Fill::Mx4Codes: {
      uint8_t* b = static_cast<uint8_t*>(f.dst);
      for (uint64_t i = begin; i < end; i += 8) {
        const uint64_t r = bits_at(key, i / 8);
        const uint64_t n = std::min<uint64_t>(8, end - i);
        for (uint64_t j = 0; j < n; ++j) b[i + j] = static_cast<uint8_t>(r >> (8 * j));
      }
      break;
    }
    case Fill::Mx4Scales: {
      uint8_t* b = static_cast<uint8_t*>(f.dst);
      for (uint64_t i = begin; i < end; i += 8) {
        const uint64_t r = bits_at(key, i / 8);
        const uint64_t n = std::min<uint64_t>(8, end - i);
        for (uint64_t j = 0; j < n; ++j)
          b[i + j] = static_cast<uint8_t>(f.scale_byte - 1 + ((r >> (8 * j)) & 0xFF) % 3);
      }
      break;
    }
    case Fill::Mx4Blocks: {
      // Block i: the scale byte Mx4Scales gives byte i, and the 32 codes
      // Mx4Codes gives bytes 16i..16i+15, regrouped: separate byte j holds
      // weights 2j and 2j+1, ggml byte 1+j weights j and 16+j.
      uint8_t* b = static_cast<uint8_t*>(f.dst);
      const uint64_t scale_key = stream_key(seed, f.stream2);
      for (uint64_t i = begin; i < end; ++i) {
        uint8_t* blk = b + 17 * i;
        const uint64_t rs = bits_at(scale_key, i / 8);
        blk[0] = static_cast<uint8_t>(f.scale_byte - 1 + ((rs >> (8 * (i % 8))) & 0xFF) % 3);
        const uint64_t r[2] = {bits_at(key, 2 * i), bits_at(key, 2 * i + 1)};
        uint8_t code[32];
        for (int j = 0; j < 16; ++j) {
          const uint8_t byte = static_cast<uint8_t>(r[j / 8] >> (8 * (j % 8)));
          code[2 * j] = byte & 15;
          code[2 * j + 1] = byte >> 4;
        }
        for (int j = 0; j < 16; ++j) blk[1 + j] = static_cast<uint8_t>(code[j] | (code[16 + j] << 4));
      }
      break;
    }
    case Fill::Uniform:
    case Fill::LogUniform: {
      float* x = static_cast<float*>(f.dst);
      for (uint64_t i = begin; i < end; ++i) {
        const uint64_t r = bits_at(key, i);
        const float u = static_cast<float>(r >> 40) * (1.0f / 16777216.0f);
        const float v = f.lo + (f.hi - f.lo) * u;
        x[i] = f.kind == Fill::Uniform ? v : std::log(v);
      }
      break;
    }
    case Fill::P12Normal:
      break;  // whole matrices only, in encode_p12
  }
}

// Draws the matrix's bf16 weights into `scratch`, then encodes them through
// libvok_formats into the matrix's arrays and a new escape list.
void encode_p12(const Fill& f, uint64_t seed, uint64_t key, std::vector<uint16_t>& scratch, Tables& tables,
                Escapes& esc) {
  Matrix& m = *f.matrix;
  if (f.count > VOK_P12_MAX_ELEMENTS) {
    throw Error("a " + std::to_string(m.rows) + "x" + std::to_string(m.cols) +
                " matrix has more weights than P12 can address");
  }
  scratch.resize(f.count);
  Fill b = f;
  b.kind = Fill::Bf16Normal;
  b.dst = scratch.data();
  fill_range(b, seed, key, 0, f.count, tables);
  uint64_t lo = 0, codes = 0, count = 0;
  if (vok_fmt_p12_sizes(scratch.data(), m.rows, m.cols, &lo, &codes, &count) != 0)
    throw Error("vok_fmt_p12_sizes refused a " + std::to_string(m.rows) + "x" +
                std::to_string(m.cols) + " matrix");
  esc.pos.resize(count);
  esc.hi.resize(count);
  uint64_t written = 0;
  if (vok_fmt_p12_encode(scratch.data(), m.rows, m.cols, const_cast<uint8_t*>(m.lo),
                         const_cast<uint8_t*>(m.codes), const_cast<uint8_t*>(m.hi_table),
                         count ? esc.pos.data() : nullptr, count ? esc.hi.data() : nullptr, count,
                         &written) != 0)
    throw Error("vok_fmt_p12_encode refused a " + std::to_string(m.rows) + "x" +
                std::to_string(m.cols) + " matrix");
  m.esc_pos = esc.pos.data();
  m.esc_hi = esc.hi.data();
  m.esc_count = written;
}

struct Piece {
  const Fill* fill;
  uint64_t begin, end;
  Escapes* escapes;  // P12 encodings
};

}  // namespace

void run_fills(const std::vector<Fill>& fills, uint64_t seed, unsigned threads,
               std::vector<std::unique_ptr<Escapes>>* escapes) {
  // Pieces of about 4 MiB of output keep every thread busy to the end.
  constexpr uint64_t kPieceBytes = uint64_t{4} << 20;
  std::vector<Piece> pieces, whole;
  for (const Fill& f : fills) {
    if (!f.count) continue;
    if (f.kind == Fill::P12Normal) {
      escapes->push_back(std::make_unique<Escapes>());
      whole.push_back({&f, 0, f.count, escapes->back().get()});
      continue;
    }
    const uint64_t unit = f.kind == Fill::Bf16Normal   ? 2
                          : f.kind == Fill::Mx4Blocks ? 17
                          : f.kind == Fill::Uniform || f.kind == Fill::LogUniform ? 4
                                                                                  : 1;
    const uint64_t step = std::max<uint64_t>(8, kPieceBytes / unit / 8 * 8);
    for (uint64_t b = 0; b < f.count; b += step)
      pieces.push_back({&f, b, std::min(f.count, b + step), nullptr});
  }
  std::stable_sort(whole.begin(), whole.end(),
                   [](const Piece& a, const Piece& b) { return a.fill->count > b.fill->count; });
  pieces.insert(pieces.begin(), whole.begin(), whole.end());

  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<uint64_t>(threads, std::max<size_t>(pieces.size(), 1)));
  Tables tables;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mu;
  auto worker = [&] {
    std::vector<uint16_t> scratch;
    try {
      for (size_t i; !failed.load() && (i = next.fetch_add(1)) < pieces.size();) {
        const Piece& p = pieces[i];
        const uint64_t key = stream_key(seed, p.fill->stream);
        if (p.fill->kind == Fill::P12Normal)
          encode_p12(*p.fill, seed, key, scratch, tables, *p.escapes);
        else
          fill_range(*p.fill, seed, key, p.begin, p.end, tables);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mu);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  } catch (...) {
    // No more threads: the ones started and this one finish the pieces.
  }
  worker();
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace synth::detail
