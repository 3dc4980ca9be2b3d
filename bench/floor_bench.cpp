// The bf16 kernel at batch 4 and 8 against its own floor: a bare loop with
// the same instructions per tile (one widened weight vector per row, one x
// load per vector, one multiply-add per row and vector) over data that stays
// in the first- and second-level caches, with no blocking, prefetching or
// reduction. The two run in turns inside every iteration, so a neighbour that
// slows the core slows both, and the `ratio` counter (kernel multiply-adds
// per ns over the loop's) says how much of the core's rate for this tile the
// kernel's blocking leaves. The same for the separate-layout MXFP4 kernel at
// batch 1 and 2, whose loop also decodes every block as the kernel does (a
// scale table load, two broadcasts, two shifts, two permutes): there the
// floor is the decoder's, not the multiply-adds'. And the P12 kernel at
// batch 4 and 8 against a loop that also decodes every 32 columns of a row
// as its 32-column decoder does. The AVX-512 loops are written for 16
// lanes; the AVX2 ones (the `_avx2` benchmarks) for two 8-lane halves, with
// the instructions of that level's kernel: bf16 at batch 4 and 8 in slot
// order, one register half at a time with x in a register, and MXFP4 at
// batch 1 and 2 with the byte-shuffle decoder.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "frame/isa.h"
#include "frame/target.h"
#include "gemv/kernels.h"

namespace vok::floor_bench {

VOK_TARGET_BEGIN(VOK_TARGET_AVX512)
namespace avx512 {

// A loop's accumulators: all zero at the start, and stored to `out` at the
// end (vector t, row i at out + 16 * (t * R + i)) so nothing is left out.
template <int T, int R>
__attribute__((always_inline)) inline void zero_tile(__m512 (&acc)[T][R]) {
#pragma GCC unroll 16
  for (int t = 0; t < T; ++t)
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i) acc[t][i] = _mm512_setzero_ps();
}
template <int T, int R>
__attribute__((always_inline)) inline void store_tile(const __m512 (&acc)[T][R], float* out) {
#pragma GCC unroll 16
  for (int t = 0; t < T; ++t)
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i) _mm512_storeu_ps(out + 16 * (t * R + i), acc[t][i]);
}

// a += w * x as one multiply-add instruction, so the compiler cannot merge,
// reorder or drop any of them.
__attribute__((always_inline)) inline void fma_into(__m512& a, __m512 w, __m512 x) {
  __asm__("vfmadd231ps %[x], %[w], %[a]" : [a] "+v"(a) : [w] "v"(w), [x] "v"(x));
}

// R rows by T vectors over `cols` columns, `reps` times: weights of row i at
// w + i * cols (bf16), x of vector t at x + t * cols. The accumulators go to
// `out` so nothing is left out.
template <int R, int T>
__attribute__((noinline)) void tile_loop(const uint16_t* w, const float* x, uint64_t cols, uint64_t reps,
                                         float* out) {
  __m512 acc[T][R];
  zero_tile(acc);
  for (uint64_t r = 0; r < reps; ++r) {
    for (uint64_t c = 0; c < cols; c += 16) {
      __m512 xv[T];
#pragma GCC unroll 16
      for (int t = 0; t < T; ++t) xv[t] = _mm512_loadu_ps(x + t * cols + c);
#pragma GCC unroll 16
      for (int i = 0; i < R; ++i) {
        const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i * cols + c));
        const __m512 wv = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(words), 16));
#pragma GCC unroll 16
        for (int t = 0; t < T; ++t)
          fma_into(acc[t][i], wv, xv[t]);
      }
    }
  }
  store_tile(acc, out);
}

// R rows by T vectors of separate-layout MXFP4 over `cols` columns, `reps`
// times: codes of row i at q + i * cols / 2, scale bytes at e + i * cols /
// 32, `table` 256 x 16 floats (one row of scaled values per scale byte).
template <int R, int T>
__attribute__((noinline)) void mx4_loop(const uint8_t* q, const uint8_t* e, const float* table, const float* x,
                                        uint64_t cols, uint64_t reps, float* out) {
  const __m512i shift = _mm512_setr_epi32(0, 0, 4, 4, 8, 8, 12, 12, 16, 16, 20, 20, 24, 24, 28, 28);
  __m512 acc[T][R];
  zero_tile(acc);
  for (uint64_t r = 0; r < reps; ++r) {
    for (uint64_t c = 0; c < cols; c += 32) {
      __m512 xv[T][2];
#pragma GCC unroll 16
      for (int t = 0; t < T; ++t) {
        xv[t][0] = _mm512_loadu_ps(x + t * cols + c);
        xv[t][1] = _mm512_loadu_ps(x + t * cols + c + 16);
      }
#pragma GCC unroll 16
      for (int i = 0; i < R; ++i) {
        const uint64_t b = (i * cols + c) / 32;
        const __m512 tab = _mm512_load_ps(table + 16 * e[b]);
        long long h0, h1;
        __builtin_memcpy(&h0, q + 16 * b, 8);
        __builtin_memcpy(&h1, q + 16 * b + 8, 8);
        const __m512 wa = _mm512_permutexvar_ps(_mm512_srlv_epi32(_mm512_set1_epi64(h0), shift), tab);
        const __m512 wb = _mm512_permutexvar_ps(_mm512_srlv_epi32(_mm512_set1_epi64(h1), shift), tab);
#pragma GCC unroll 16
        for (int t = 0; t < T; ++t) {
          fma_into(acc[t][i], wa, xv[t][0]);
          fma_into(acc[t][i], wb, xv[t][1]);
        }
      }
    }
  }
  store_tile(acc, out);
}

// R rows by T vectors of P12 over `cols` columns (even, so every row starts
// in a low nibble), `reps` times: low bytes of row i at lo + i * cols, its
// codes at codes + i * cols / 2, and no escapes. Each 32 columns of a row
// are decoded as the kernel's 32-column decoder does (one word permute, two
// masks and a shift, a byte shuffle for the high bytes, three unpacks).
template <int R, int T>
__attribute__((noinline)) void p12_loop(const uint8_t* lo, const uint8_t* codes, const uint8_t* hi_table,
                                        const float* x, uint64_t cols, uint64_t reps, float* out) {
  const __m512i table = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hi_table)));
  const __m512i gather = _mm512_set_epi16(0, 0, 39, 35, 15, 14, 7, 6, 0, 0, 38, 34, 13, 12, 5, 4,  //
                                          0, 0, 37, 33, 11, 10, 3, 2, 0, 0, 36, 32, 9, 8, 1, 0);
  const __m512i nib = _mm512_set1_epi8(0x0F);
  __m512 acc[T][R];
  zero_tile(acc);
  for (uint64_t r = 0; r < reps; ++r) {
    for (uint64_t c = 0; c < cols; c += 32) {
      // All rows decoded first, then each x load feeds every row, as in the
      // kernel's tiles that hold too many lane vectors to keep x in
      // registers.
      __m512 w[R][2];
#pragma GCC unroll 16
      for (int i = 0; i < R; ++i) {
        const uint8_t* row_lo = lo + i * cols;
        const uint8_t* row_codes = codes + i * cols / 2;
        const __m512i low = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row_lo + c)));
        const __m512i code =
            _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row_codes + c / 2)));
        const __m512i m = _mm512_permutex2var_epi16(low, gather, code);
        const __m512i idx =
            _mm512_unpackhi_epi8(_mm512_and_si512(m, nib), _mm512_and_si512(_mm512_srli_epi16(m, 4), nib));
        const __m512i words = _mm512_unpacklo_epi8(m, _mm512_shuffle_epi8(table, idx));
        w[i][0] = _mm512_castsi512_ps(_mm512_unpacklo_epi16(_mm512_setzero_si512(), words));
        w[i][1] = _mm512_castsi512_ps(_mm512_unpackhi_epi16(_mm512_setzero_si512(), words));
      }
#pragma GCC unroll 16
      for (int h = 0; h < 2; ++h)
#pragma GCC unroll 16
        for (int t = 0; t < T; ++t) {
          const __m512 xv = _mm512_loadu_ps(x + t * cols + c + 16 * h);
#pragma GCC unroll 16
          for (int i = 0; i < R; ++i)
            fma_into(acc[t][i], w[i][h], xv);
        }
    }
  }
  store_tile(acc, out);
}

}  // namespace avx512
VOK_TARGET_END

VOK_TARGET_BEGIN(VOK_TARGET_AVX2)
namespace avx2 {

__attribute__((always_inline)) inline void fma_into(__m256& a, __m256 w, __m256 x) {
  __asm__("vfmadd231ps %[x], %[w], %[a]" : [a] "+x"(a) : [w] "x"(w), [x] "x"(x));
}
// The same with x read from memory by the multiply-add, as the kernel's
// MXFP4 tiles of one and two vectors do in GCC builds.
__attribute__((always_inline)) inline void fma_from(__m256& a, __m256 w, const float* x) {
  __asm__("vfmadd231ps %[x], %[w], %[a]"
          : [a] "+x"(a)
          : [w] "x"(w), [x] "m"(*reinterpret_cast<const __m256*>(x)));
}

// The accumulators of a loop (two halves per row and vector) to `out`.
template <int T, int R>
__attribute__((always_inline)) inline void store_tile(const __m256 (&acc)[T][R][2], float* out) {
#pragma GCC unroll 16
  for (int t = 0; t < T; ++t)
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i) {
      _mm256_storeu_ps(out + 16 * (t * R + i), acc[t][i][0]);
      _mm256_storeu_ps(out + 16 * (t * R + i) + 8, acc[t][i][1]);
    }
}

// R rows by T vectors of bf16 over `cols` columns, `reps` times (weights of
// row i at w + i * cols, x of vector t at x + t * cols): per 16 columns, the
// lower half of every row's weights by an unpack with zero, each vector's
// lower half of x loaded once for all rows, then the upper halves.
template <int R, int T>
__attribute__((noinline)) void tile_loop(const uint16_t* w, const float* x, uint64_t cols, uint64_t reps,
                                         float* out) {
  __m256 acc[T][R][2] = {};
  const __m256i z = _mm256_setzero_si256();
  for (uint64_t r = 0; r < reps; ++r) {
    for (uint64_t c = 0; c < cols; c += 16) {
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        __m256 wv[R];
#pragma GCC unroll 16
        for (int i = 0; i < R; ++i) {
          const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i * cols + c));
          wv[i] = _mm256_castsi256_ps(h == 0 ? _mm256_unpacklo_epi16(z, words) : _mm256_unpackhi_epi16(z, words));
        }
#pragma GCC unroll 16
        for (int t = 0; t < T; ++t) {
          const __m256 xv = _mm256_loadu_ps(x + t * cols + c + 8 * h);
#pragma GCC unroll 16
          for (int i = 0; i < R; ++i) fma_into(acc[t][i][h], wv[i], xv);
        }
      }
    }
  }
  store_tile(acc, out);
}

// R rows by T vectors of separate-layout MXFP4, as mx4_loop of the AVX-512
// level but with the AVX2 kernel's decoder: the 16 code bytes in both
// register lanes, the high nibbles shifted down in the upper one, two byte
// shuffles into the scale byte's tables of the two bytes that make each
// weight's upper half, two unpacks, a shift and a mask each (`tables`: per
// scale byte, 16 bytes of the third byte of each value, then 16 of the
// fourth).
template <int R, int T>
__attribute__((noinline)) void mx4_loop(const uint8_t* q, const uint8_t* e, const uint8_t* tables, const float* x,
                                        uint64_t cols, uint64_t reps, float* out) {
  const __m256i shift = _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4);
  const __m256i nib = _mm256_set1_epi8(0x0F);
  const __m256i top = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
  __m256 acc[T][R][2] = {};
  for (uint64_t r = 0; r < reps; ++r) {
    // Four blocks per pass of the loop, as the kernel's steps of 128 columns.
#pragma GCC unroll 4
    for (uint64_t c = 0; c < cols; c += 32) {
#pragma GCC unroll 16
      for (int i = 0; i < R; ++i) {
        const uint64_t b = (i * cols + c) / 32;
        const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * b)));
        const __m256i codes = _mm256_and_si256(_mm256_srlv_epi32(bytes, shift), nib);
        const uint8_t* row = tables + 32 * e[b];
        const __m256i lo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(row)));
        const __m256i hi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(row + 16)));
        const __m256i l = _mm256_shuffle_epi8(lo, codes), h = _mm256_shuffle_epi8(hi, codes);
        const __m256i w0 = _mm256_unpacklo_epi8(l, h), w1 = _mm256_unpackhi_epi8(l, h);
        const __m256 wv[4] = {_mm256_castsi256_ps(_mm256_slli_epi32(w0, 16)),
                              _mm256_castsi256_ps(_mm256_and_si256(w0, top)),
                              _mm256_castsi256_ps(_mm256_slli_epi32(w1, 16)),
                              _mm256_castsi256_ps(_mm256_and_si256(w1, top))};
        // In the kernel's order: each 16 of the 32 columns for every vector
        // before the next 16.
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h)
#pragma GCC unroll 16
          for (int t = 0; t < T; ++t) {
            fma_from(acc[t][i][0], wv[2 * h], x + t * cols + c + 16 * h);
            fma_from(acc[t][i][1], wv[2 * h + 1], x + t * cols + c + 16 * h + 8);
          }
      }
    }
  }
  store_tile(acc, out);
}

}  // namespace avx2
VOK_TARGET_END

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the kernel call (rows x cols weights, `batch` vectors) and the loop in
// turns in every iteration and sets the counters from their multiply-adds per
// call. The loop is given the number of repetitions, of loop_fmas_per_rep
// multiply-adds each, that does about as many as one kernel call.
// Whether the level runs on this processor; the benchmark is skipped with
// a note when it does not.
bool runs_here(benchmark::State& st, Isa isa) {
  if (level_runs(isa)) return true;
  st.SkipWithError(isa == Isa::Avx512 ? "needs AVX-512" : "needs AVX2");
  return false;
}

template <class Kernel, class Loop>
void in_turns(benchmark::State& st, uint64_t rows, uint64_t cols, uint64_t batch, uint64_t loop_fmas_per_rep,
              Kernel kernel, Loop loop) {
  const double kernel_fmas = static_cast<double>(rows) * cols / 16 * batch;
  const uint64_t reps = static_cast<uint64_t>(kernel_fmas) / loop_fmas_per_rep;
  const double loop_fmas = static_cast<double>(reps * loop_fmas_per_rep);
  double kernel_s = 0, loop_s = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    kernel();
    kernel_s += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    loop(reps);
    loop_s += seconds_since(t0);
  }
  const double n = static_cast<double>(st.iterations());
  const double kernel_rate = kernel_fmas * n / kernel_s * 1e-9;
  const double loop_rate = loop_fmas * n / loop_s * 1e-9;
  st.counters["kernel_fma_per_ns"] = kernel_rate;
  st.counters["floor_fma_per_ns"] = loop_rate;
  st.counters["ratio"] = kernel_rate / loop_rate;
}

// The kernel call of a bf16 floor benchmark (256 rows x 4096 columns, 2 MiB
// of weights, last-level cache) at `isa` in turns with `loop(w, x, reps,
// out)`, a tile of `tile_fmas` (R x T) lane vectors at 1024 columns (its x
// slices stay in the first-level cache as the kernel's blocks do).
template <class Loop>
void bf16_floor(benchmark::State& st, Isa isa, uint64_t tile_fmas, Loop loop) {
  const uint64_t batch = static_cast<uint64_t>(st.range(0));
  const uint64_t rows = 256, cols = 4096, loop_cols = 1024;
  std::vector<uint16_t> w(rows * cols);
  for (uint64_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(0x3C00 | (i * 2654435761u >> 24 & 0xFF));
  std::vector<float> x(batch * cols, 0.25f), y(batch * rows), out(16 * 16);
  const auto& v = gemv::Variants<gemv::Bf16>::list[gemv::variant_index<gemv::Bf16>(isa)];
  in_turns(
      st, rows, cols, batch, loop_cols / 16 * tile_fmas,
      [&] {
        v.fn(gemv::Bf16{w.data()}, cols, x.data(), batch, y.data(), rows, 0, rows);
        benchmark::DoNotOptimize(y.data());
      },
      [&](uint64_t reps) {
        loop(w.data(), x.data(), loop_cols, reps, out.data());
        benchmark::DoNotOptimize(out.data());
      });
}

// The kernel call of a separate-layout MXFP4 floor benchmark (256 rows x
// 4096 columns, 544 KiB of codes and scales) at `isa` in turns with
// `loop(q, e, x, cols, reps, out)`, one tile of `tile_rows` rows over all
// 4096 columns (first-level cache).
template <class Loop>
void mx4_floor(benchmark::State& st, Isa isa, uint64_t tile_rows, Loop loop) {
  const uint64_t batch = static_cast<uint64_t>(st.range(0));
  const uint64_t rows = 256, cols = 4096;
  std::vector<uint8_t> q(rows * cols / 2), e(rows * cols / 32, 120);
  for (uint64_t i = 0; i < q.size(); ++i) q[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  std::vector<float> x(batch * cols, 0.25f), y(batch * rows), out(16 * 16);
  const auto& v = gemv::Variants<gemv::Mx4>::list[gemv::variant_index<gemv::Mx4>(isa)];
  in_turns(
      st, rows, cols, batch, tile_rows * cols / 16 * batch,
      [&] {
        v.fn(gemv::Mx4{q.data(), e.data(), gemv::Mx4Layout::Separate}, cols, x.data(), batch, y.data(), rows, 0,
             rows);
        benchmark::DoNotOptimize(y.data());
      },
      [&](uint64_t reps) {
        loop(q.data(), e.data(), x.data(), cols, reps, out.data());
        benchmark::DoNotOptimize(out.data());
      });
}

// args: batch (4 or 8); the loop runs the tile the kernel uses for that
// batch (its x slices, 16-32 KiB).
void BM_bf16_floor(benchmark::State& st) {
  if (!runs_here(st, Isa::Avx512)) return;
  const bool eight = st.range(0) == 8;
  bf16_floor(st, Isa::Avx512, 16, [eight](const uint16_t* w, const float* x, uint64_t cols, uint64_t reps, float* out) {
    if (eight) avx512::tile_loop<2, 8>(w, x, cols, reps, out);
    else avx512::tile_loop<4, 4>(w, x, cols, reps, out);
  });
}

BENCHMARK(BM_bf16_floor)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);

// args: batch (1 or 2); the kernel goes in tiles of four rows at one vector
// and eight at two, the loop runs one such tile (8.5 or 17 KiB).
void BM_mx4_floor(benchmark::State& st) {
  if (!runs_here(st, Isa::Avx512)) return;
  std::vector<float> table(256 * 16 + 16);
  float* tab = table.data() + (16 - reinterpret_cast<uintptr_t>(table.data()) / 4 % 16) % 16;  // 64-byte aligned
  for (uint64_t i = 0; i < 256 * 16; ++i) tab[i] = static_cast<float>(i % 16) * 0.125f;
  const bool two = st.range(0) == 2;
  mx4_floor(st, Isa::Avx512, two ? 8 : 4,
            [two, tab](const uint8_t* q, const uint8_t* e, const float* x, uint64_t cols, uint64_t reps, float* out) {
              if (two) avx512::mx4_loop<8, 2>(q, e, tab, x, cols, reps, out);
              else avx512::mx4_loop<4, 1>(q, e, tab, x, cols, reps, out);
            });
}

BENCHMARK(BM_mx4_floor)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// args: batch (4 or 8); the kernel runs on 256 rows x 4096 columns of P12
// without escapes (1.5 MiB of low bytes and codes, last-level cache) in its
// tiles for that batch, the loop on one such tile at 1024 columns (first-level
// cache), as for bf16.
void BM_p12_floor(benchmark::State& st) {
  if (!runs_here(st, Isa::Avx512)) return;
  const uint64_t batch = static_cast<uint64_t>(st.range(0));
  const uint64_t rows = 256, cols = 4096, loop_cols = 1024;
  std::vector<uint8_t> lo(rows * cols), codes(rows * cols / 2);
  for (uint64_t i = 0; i < lo.size(); ++i) lo[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  for (uint64_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 40503u >> 8);
  const uint8_t hi_table[16] = {0x3C, 0x3D, 0x3E, 0x3F, 0xBC, 0xBD, 0xBE, 0xBF,
                                0x3B, 0x3A, 0x39, 0x38, 0xBB, 0xBA, 0xB9, 0xB8};
  std::vector<float> x(batch * cols, 0.25f), y(batch * rows), out(24 * 16);
  const auto& v = gemv::Variants<gemv::P12>::list[gemv::variant_index<gemv::P12>(Isa::Avx512)];
  const uint64_t loop_fmas_per_rep = loop_cols / 16 * (batch == 8 ? 24 : 16);  // R x T of the tile
  in_turns(
      st, rows, cols, batch, loop_fmas_per_rep,
      [&] {
        v.fn(gemv::P12{lo.data(), codes.data(), hi_table, nullptr, nullptr, 0}, cols, x.data(), batch, y.data(),
             rows, 0, rows);
        benchmark::DoNotOptimize(y.data());
      },
      [&](uint64_t reps) {
        if (batch == 8) avx512::p12_loop<3, 8>(lo.data(), codes.data(), hi_table, x.data(), loop_cols, reps, out.data());
        else avx512::p12_loop<4, 4>(lo.data(), codes.data(), hi_table, x.data(), loop_cols, reps, out.data());
        benchmark::DoNotOptimize(out.data());
      });
}

BENCHMARK(BM_p12_floor)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);

// The AVX2 kernel against its own floor. args: batch (4: tiles of two
// vectors; 8: three, three and two, where the loop takes the tile of
// three).
void BM_bf16_floor_avx2(benchmark::State& st) {
  if (!runs_here(st, Isa::Avx2)) return;
  const bool eight = st.range(0) == 8;
  bf16_floor(st, Isa::Avx2, eight ? 6 : 4,
             [eight](const uint16_t* w, const float* x, uint64_t cols, uint64_t reps, float* out) {
               if (eight) avx2::tile_loop<2, 3>(w, x, cols, reps, out);
               else avx2::tile_loop<2, 2>(w, x, cols, reps, out);
             });
}

BENCHMARK(BM_bf16_floor_avx2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);

// The AVX2 kernel against its decoder's floor. args: batch (1 or 2; the
// kernel's tiles are two rows then), the loop on one two-row tile.
void BM_mx4_floor_avx2(benchmark::State& st) {
  if (!runs_here(st, Isa::Avx2)) return;
  std::vector<uint8_t> tables(256 * 32 + 16);
  uint8_t* tab = tables.data() + (16 - reinterpret_cast<uintptr_t>(tables.data()) % 16) % 16;  // 16-byte aligned
  for (uint64_t i = 0; i < 256 * 32; ++i) tab[i] = static_cast<uint8_t>(0x38 + i % 16);
  const bool two = st.range(0) == 2;
  mx4_floor(st, Isa::Avx2, 2,
            [two, tab](const uint8_t* q, const uint8_t* e, const float* x, uint64_t cols, uint64_t reps, float* out) {
              if (two) avx2::mx4_loop<2, 2>(q, e, tab, x, cols, reps, out);
              else avx2::mx4_loop<2, 1>(q, e, tab, x, cols, reps, out);
            });
}

BENCHMARK(BM_mx4_floor_avx2)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vok::floor_bench
