// The read-bandwidth probe a run's roofline is measured against: plain wide
// loads over a buffer far beyond the caches, in huge pages, with 8
// independent sums per thread so that loads stay in flight. It is meant to
// agree with the machine's reference read probe; with as many readers as
// decode threads it is the limit a memory-bound step can reach.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "internal.h"

namespace synth {
namespace {

using Clock = std::chrono::steady_clock;

// Wide loads need the matching instruction set; each reader is compiled for
// its own and chosen by what the processor reports.
__attribute__((target("avx512f"))) uint64_t read_avx512(const uint8_t* p, uint64_t n) {
  __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0,
          a7 = a0;
  for (uint64_t i = 0; i + 512 <= n; i += 512) {
    a0 = _mm512_add_epi64(a0, _mm512_load_si512(p + i));
    a1 = _mm512_add_epi64(a1, _mm512_load_si512(p + i + 64));
    a2 = _mm512_add_epi64(a2, _mm512_load_si512(p + i + 128));
    a3 = _mm512_add_epi64(a3, _mm512_load_si512(p + i + 192));
    a4 = _mm512_add_epi64(a4, _mm512_load_si512(p + i + 256));
    a5 = _mm512_add_epi64(a5, _mm512_load_si512(p + i + 320));
    a6 = _mm512_add_epi64(a6, _mm512_load_si512(p + i + 384));
    a7 = _mm512_add_epi64(a7, _mm512_load_si512(p + i + 448));
  }
  a0 = _mm512_add_epi64(_mm512_add_epi64(_mm512_add_epi64(a0, a1), _mm512_add_epi64(a2, a3)),
                        _mm512_add_epi64(_mm512_add_epi64(a4, a5), _mm512_add_epi64(a6, a7)));
  uint64_t t[8];
  _mm512_storeu_si512(t, a0);
  return t[0] + t[1] + t[2] + t[3] + t[4] + t[5] + t[6] + t[7];
}

__attribute__((target("avx2"))) uint64_t read_avx2(const uint8_t* p, uint64_t n) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0,
          a7 = a0;
  for (uint64_t i = 0; i + 256 <= n; i += 256) {
    a0 = _mm256_add_epi64(a0, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    a1 = _mm256_add_epi64(a1, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    a2 = _mm256_add_epi64(a2, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    a3 = _mm256_add_epi64(a3, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
    a4 = _mm256_add_epi64(a4, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 128)));
    a5 = _mm256_add_epi64(a5, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 160)));
    a6 = _mm256_add_epi64(a6, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 192)));
    a7 = _mm256_add_epi64(a7, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 224)));
  }
  a0 = _mm256_add_epi64(_mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3)),
                        _mm256_add_epi64(_mm256_add_epi64(a4, a5), _mm256_add_epi64(a6, a7)));
  uint64_t t[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(t), a0);
  return t[0] + t[1] + t[2] + t[3];
}

uint64_t read_plain(const uint8_t* p, uint64_t n) {
  uint64_t a[8] = {};
  for (uint64_t i = 0; i + 64 <= n; i += 64) {
    for (int j = 0; j < 8; ++j) {
      uint64_t w;
      std::memcpy(&w, p + i + 8 * j, 8);
      a[j] += w;
    }
  }
  return a[0] + a[1] + a[2] + a[3] + a[4] + a[5] + a[6] + a[7];
}

using Reader = uint64_t (*)(const uint8_t*, uint64_t);

Reader pick_reader() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return read_avx512;
  if (__builtin_cpu_supports("avx2")) return read_avx2;
  return read_plain;
}

std::atomic<uint64_t> g_sink{0};

}  // namespace

Probe::Probe(uint64_t bytes) {
  bytes_ = std::max<uint64_t>(bytes / 4096 * 4096, 4096);
  mapping_ = std::make_unique<detail::Mapping>(bytes_);
  data_ = mapping_->data();
  std::memset(data_, 1, bytes_);  // every page faulted in before the first pass
}

Probe::~Probe() = default;

double Probe::sample(uint64_t readers) {
  static const Reader read = pick_reader();
  readers = std::max<uint64_t>(1, readers);
  // Each reader takes one contiguous part, whole 4 KiB pages.
  const uint64_t part = bytes_ / readers / 4096 * 4096;
  if (part == 0) readers = 1;
  const uint64_t each = part ? part : bytes_;
  std::vector<Clock::time_point> begin(readers), end(readers);
  std::atomic<uint64_t> ready{0};
  std::atomic<bool> go{false};
  auto body = [&](uint64_t r) {
    begin[r] = Clock::now();
    g_sink.fetch_add(read(data_ + r * each, each), std::memory_order_relaxed);
    end[r] = Clock::now();
  };
  std::vector<std::thread> threads;
  try {
    for (uint64_t r = 1; r < readers; ++r) {
      threads.emplace_back([&, r] {
        ready.fetch_add(1);
        while (!go.load(std::memory_order_acquire)) _mm_pause();
        body(r);
      });
    }
  } catch (...) {
    // A reader that cannot start: let the started ones finish, then report.
    go.store(true, std::memory_order_release);
    for (std::thread& t : threads) t.join();
    throw;
  }
  // This thread is reader 0; the others start together with it.
  while (ready.load() != readers - 1) std::this_thread::yield();
  go.store(true, std::memory_order_release);
  body(0);
  for (std::thread& t : threads) t.join();
  const auto first = *std::min_element(begin.begin(), begin.end());
  const auto last = *std::max_element(end.begin(), end.end());
  const double s = std::chrono::duration<double>(last - first).count();
  return s > 0 ? static_cast<double>(each * readers) / s : 0.0;
}

}  // namespace synth
