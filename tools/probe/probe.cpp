// The read and FMA probes: loops that do nothing but the one thing they
// measure, per instruction-set level, and the threads that run them.
#include "probe.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "frame/target.h"

namespace vokprobe {

VOK_TARGET_BEGIN(VOK_TARGET_AVX512)
// GCC 12 reports the deliberately undefined pass-through operand of the
// 512-bit reduction intrinsics as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace avx512 {
namespace {
// Eight independent sums of 64-byte loads, issued in address order: the
// order of the loads decides how far ahead the hardware prefetcher runs, and
// a compiler left to itself may interleave them otherwise (measured here: one
// thread reads a third less when it does), so the loop body is written out.
uint64_t read_sum(const uint8_t* p, uint64_t n) {
  __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  for (uint64_t i = 0; i + 512 <= n; i += 512) {
    __asm__("vpaddq (%8), %0, %0\n\t"
            "vpaddq 64(%8), %1, %1\n\t"
            "vpaddq 128(%8), %2, %2\n\t"
            "vpaddq 192(%8), %3, %3\n\t"
            "vpaddq 256(%8), %4, %4\n\t"
            "vpaddq 320(%8), %5, %5\n\t"
            "vpaddq 384(%8), %6, %6\n\t"
            "vpaddq 448(%8), %7, %7"
            : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3), "+v"(a4), "+v"(a5), "+v"(a6), "+v"(a7)
            : "r"(p + i)
            : "memory");
  }
  a0 = _mm512_add_epi64(_mm512_add_epi64(_mm512_add_epi64(a0, a1), _mm512_add_epi64(a2, a3)),
                        _mm512_add_epi64(_mm512_add_epi64(a4, a5), _mm512_add_epi64(a6, a7)));
  return static_cast<uint64_t>(_mm512_reduce_add_epi64(a0));
}

float fma_chains(long iters) {
  __m512 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm512_set1_ps(0.001f * i);
  const __m512 m = _mm512_set1_ps(0.9999f), c = _mm512_set1_ps(0.0001f);
  for (long k = 0; k < iters; ++k)
    for (int i = 0; i < 12; ++i) a[i] = _mm512_fmadd_ps(a[i], m, c);
  __m512 s = a[0];
  for (int i = 1; i < 12; ++i) s = _mm512_add_ps(s, a[i]);
  return _mm512_reduce_add_ps(s);
}
}  // namespace
}  // namespace avx512
#pragma GCC diagnostic pop
VOK_TARGET_END

VOK_TARGET_BEGIN(VOK_TARGET_AVX2)
namespace avx2 {
namespace {
uint64_t read_sum(const uint8_t* p, uint64_t n) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  for (uint64_t i = 0; i + 256 <= n; i += 256) {
    __asm__("vpaddq (%8), %0, %0\n\t"
            "vpaddq 32(%8), %1, %1\n\t"
            "vpaddq 64(%8), %2, %2\n\t"
            "vpaddq 96(%8), %3, %3\n\t"
            "vpaddq 128(%8), %4, %4\n\t"
            "vpaddq 160(%8), %5, %5\n\t"
            "vpaddq 192(%8), %6, %6\n\t"
            "vpaddq 224(%8), %7, %7"
            : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5), "+x"(a6), "+x"(a7)
            : "r"(p + i)
            : "memory");
  }
  a0 = _mm256_add_epi64(_mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3)),
                        _mm256_add_epi64(_mm256_add_epi64(a4, a5), _mm256_add_epi64(a6, a7)));
  uint64_t t[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(t), a0);
  return t[0] + t[1] + t[2] + t[3];
}

float fma_chains(long iters) {
  __m256 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(0.001f * i);
  const __m256 m = _mm256_set1_ps(0.9999f), c = _mm256_set1_ps(0.0001f);
  for (long k = 0; k < iters; ++k)
    for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], m, c);
  __m256 s = a[0];
  for (int i = 1; i < 12; ++i) s = _mm256_add_ps(s, a[i]);
  return _mm_cvtss_f32(_mm256_castps256_ps128(s));
}

// One-lane FMA instructions: the rate of the portable level's arithmetic
// when the processor has the instruction.
float fma_chains_1(long iters) {
  __m128 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm_set_ss(0.001f * i);
  const __m128 m = _mm_set_ss(0.9999f), c = _mm_set_ss(0.0001f);
  for (long k = 0; k < iters; ++k)
    for (int i = 0; i < 12; ++i) a[i] = _mm_fmadd_ss(a[i], m, c);
  __m128 s = a[0];
  for (int i = 1; i < 12; ++i) s = _mm_add_ss(s, a[i]);
  return _mm_cvtss_f32(s);
}
}  // namespace
}  // namespace avx2
VOK_TARGET_END

namespace {

using Clock = std::chrono::steady_clock;

enum class Level { Avx512, Avx2, Scalar };

// The processor's own widest level: the probes measure the machine, whatever
// level the library was told to use.
Level hardware_level() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Level::Avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Level::Avx2;
  return Level::Scalar;
}

uint64_t read_sum(const uint8_t* p, uint64_t n) {
  static const Level level = hardware_level();
  switch (level) {
    case Level::Avx512: return avx512::read_sum(p, n);
    case Level::Avx2: return avx2::read_sum(p, n);
    default: {
      uint64_t s = 0;
      for (uint64_t i = 0; i + 64 <= n; i += 64) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        s += v;
      }
      return s;
    }
  }
}

std::atomic<uint64_t> g_sink{0};

// Runs body(i) on `threads` threads (the caller is thread 0), all released
// together once every one has started; returns the seconds from the first
// start to the last end.
template <class Body>
double run_together(uint64_t threads, const Body& body) {
  threads = std::max<uint64_t>(threads, 1);
  std::vector<Clock::time_point> begin(threads), end(threads);
  std::atomic<uint64_t> ready{0};
  std::atomic<bool> go{false};
  auto one = [&](uint64_t i) {
    begin[i] = Clock::now();
    body(i);
    end[i] = Clock::now();
  };
  std::vector<std::thread> pool;
  try {
    for (uint64_t i = 1; i < threads; ++i)
      pool.emplace_back([&, i] {
        ready.fetch_add(1);
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        one(i);
      });
  } catch (...) {
    go.store(true, std::memory_order_release);
    for (std::thread& t : pool) t.join();
    throw;
  }
  while (ready.load() != threads - 1) std::this_thread::yield();
  go.store(true, std::memory_order_release);
  one(0);
  for (std::thread& t : pool) t.join();
  const auto first = *std::min_element(begin.begin(), begin.end());
  const auto last = *std::max_element(end.begin(), end.end());
  return std::chrono::duration<double>(last - first).count();
}

}  // namespace

double read_pass(const uint8_t* p, uint64_t bytes, uint64_t readers) {
  readers = std::max<uint64_t>(readers, 1);
  const uint64_t share = (bytes / readers) & ~uint64_t{511};
  const double s = run_together(readers, [&](uint64_t i) {
    g_sink.fetch_add(read_sum(p + i * share, share), std::memory_order_relaxed);
  });
  return s > 0 ? static_cast<double>(share * readers) / s : 0.0;
}

double fma_per_ns(int lanes, uint64_t threads) {
  const Level hw = hardware_level();
  if (lanes == 16 && hw != Level::Avx512) return 0;
  if (lanes != 16 && hw == Level::Scalar) return 0;
  const long iters = 12'000'000;
  double best = 0;
  for (int rep = 0; rep < 5; ++rep) {
    const double s = run_together(threads, [&](uint64_t) {
      const float v = lanes == 16  ? avx512::fma_chains(iters)
                      : lanes == 8 ? avx2::fma_chains(iters)
                                   : avx2::fma_chains_1(iters);
      g_sink.fetch_add(static_cast<uint64_t>(v), std::memory_order_relaxed);
    });
    if (s > 0) best = std::max(best, 12.0 * iters / (s * 1e9));
  }
  return best;
}

}  // namespace vokprobe
