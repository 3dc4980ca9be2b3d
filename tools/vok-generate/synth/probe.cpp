// The read-bandwidth probe a run's roofline is measured against: plain
// 256-bit loads over a buffer far beyond the caches, in huge pages. Each
// reader walks its part as groups of 4 neighbouring 32 KiB rows read side by
// side, prefetching 1 KiB ahead in each row, the way the matrix kernels
// stream their row groups. Of the patterns tried on the development machine
// (one sequential stream per thread, 4 or 8 distant streams, 512-bit loads,
// with and without prefetch) this one read the most, and a sequential stream
// read 10% to 40% less than the bf16 kernel did on the same buffer, which let
// a decode step exceed its own limit.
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

constexpr uint64_t kRows = 4;
constexpr uint64_t kRowBytes = 32768;
constexpr uint64_t kGroup = kRows * kRowBytes;  // a reader's part is whole groups
constexpr uint64_t kAhead = 1024;

__attribute__((target("avx2"))) uint64_t read_avx2(const uint8_t* p, uint64_t n) {
  __m256i a[2 * kRows];
  for (__m256i& x : a) x = _mm256_setzero_si256();
  for (uint64_t g = 0; g + kGroup <= n; g += kGroup) {
    for (uint64_t c = 0; c < kRowBytes; c += 128) {
      for (uint64_t r = 0; r < kRows; ++r) {
        const uint8_t* q = p + g + r * kRowBytes + c;
        _mm_prefetch(reinterpret_cast<const char*>(q + kAhead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(q + kAhead + 64), _MM_HINT_T0);
        const __m256i* v = reinterpret_cast<const __m256i*>(q);
        a[2 * r] = _mm256_add_epi64(a[2 * r], _mm256_load_si256(v));
        a[2 * r + 1] = _mm256_add_epi64(a[2 * r + 1], _mm256_load_si256(v + 1));
        a[2 * r] = _mm256_add_epi64(a[2 * r], _mm256_load_si256(v + 2));
        a[2 * r + 1] = _mm256_add_epi64(a[2 * r + 1], _mm256_load_si256(v + 3));
      }
    }
  }
  __m256i s = a[0];
  for (uint64_t i = 1; i < 2 * kRows; ++i) s = _mm256_add_epi64(s, a[i]);
  uint64_t t[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(t), s);
  return t[0] + t[1] + t[2] + t[3];
}

uint64_t read_plain(const uint8_t* p, uint64_t n) {
  uint64_t a[kRows] = {};
  for (uint64_t g = 0; g + kGroup <= n; g += kGroup) {
    for (uint64_t c = 0; c < kRowBytes; c += 64) {
      for (uint64_t r = 0; r < kRows; ++r) {
        for (int j = 0; j < 8; ++j) {
          uint64_t w;
          std::memcpy(&w, p + g + r * kRowBytes + c + 8 * j, 8);
          a[r] += w;
        }
      }
    }
  }
  return a[0] + a[1] + a[2] + a[3];
}

using Reader = uint64_t (*)(const uint8_t*, uint64_t);

Reader pick_reader() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? read_avx2 : read_plain;
}

std::atomic<uint64_t> g_sink{0};

}  // namespace

Probe::Probe(uint64_t bytes) {
  bytes_ = std::max<uint64_t>(bytes / kGroup * kGroup, kGroup);
  mapping_ = std::make_unique<detail::Mapping>(bytes_);
  data_ = mapping_->data();
  std::memset(data_, 1, bytes_);  // every page faulted in before the first pass
}

Probe::~Probe() = default;

double Probe::sample(uint64_t readers) {
  static const Reader read = pick_reader();
  readers = std::max<uint64_t>(1, readers);
  // Each reader takes one contiguous part of whole row groups.
  const uint64_t part = bytes_ / readers / kGroup * kGroup;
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
