// The read and FMA probes: loops that do nothing but the one thing they
// measure, per instruction-set level, and the threads that run them.
#include "probe.h"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "frame/target.h"

namespace vokprobe {

// The probes' loops, written once over the vector type V of a level and
// compiled in that level's target region.
//
// read_sum: eight independent sums of vector loads, issued in address order.
// The order of the loads decides how far ahead the hardware prefetcher runs,
// and a compiler left to itself may interleave them otherwise (measured here:
// one thread reads a third less when it does), so the turn is written out in
// assembly, the operand size giving the displacement step.
//
// fma_chains: twelve independent chains of a = a * m + c, enough to hide the
// latency of the fused multiply-add.
#define VOK_PROBE_LOOPS(V, VF, ZERO, ADD, SET1, FMADD, ADDF)                              \
  [[maybe_unused]] uint64_t read_sum(const uint8_t* p, uint64_t n) {                      \
    V a0 = ZERO(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;        \
    for (uint64_t i = 0; i + 8 * sizeof(V) <= n; i += 8 * sizeof(V)) {                    \
      __asm__("vpaddq (%8), %0, %0\n\tvpaddq %c9(%8), %1, %1\n\t"                       \
              "vpaddq 2*%c9(%8), %2, %2\n\tvpaddq 3*%c9(%8), %3, %3\n\t"                \
              "vpaddq 4*%c9(%8), %4, %4\n\tvpaddq 5*%c9(%8), %5, %5\n\t"                \
              "vpaddq 6*%c9(%8), %6, %6\n\tvpaddq 7*%c9(%8), %7, %7"                     \
              : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3), "+v"(a4), "+v"(a5), "+v"(a6),     \
                "+v"(a7)                                                                  \
              : "r"(p + i), "i"(sizeof(V))                                                \
              : "memory");                                                                \
    }                                                                                     \
    a0 = ADD(ADD(ADD(a0, a1), ADD(a2, a3)), ADD(ADD(a4, a5), ADD(a6, a7)));               \
    uint64_t t[sizeof(V) / 8];                                                            \
    __builtin_memcpy(t, &a0, sizeof(V));                                                  \
    uint64_t s = 0;                                                                       \
    for (uint64_t w : t) s += w;                                                          \
    return s;                                                                             \
  }                                                                                       \
  float fma_chains(long iters) {                                                          \
    VF a[12];                                                                             \
    for (int i = 0; i < 12; ++i) a[i] = SET1(0.001f * i);                                 \
    const VF m = SET1(0.9999f), c = SET1(0.0001f);                                        \
    for (long k = 0; k < iters; ++k)                                                      \
      for (int i = 0; i < 12; ++i) a[i] = FMADD(a[i], m, c);                              \
    VF s = a[0];                                                                          \
    for (int i = 1; i < 12; ++i) s = ADDF(s, a[i]);                                       \
    float f[sizeof(VF) / 4];                                                              \
    __builtin_memcpy(f, &s, sizeof(VF));                                                  \
    return f[0];                                                                          \
  }

// update: every 64-bit word plus one, in vectors of the level's width
// (W: a vector of 64-bit words that may sit at any address and alias any
// object), four vectors a turn: four loads, four adds, four stores. Copying
// through a local array instead was seen compiled into stack round trips
// that stalled on store forwarding and ran at a third of memory's speed.
#define VOK_PROBE_UPDATE(W)                                             \
  [[maybe_unused]] void update(uint8_t* p, uint64_t n) {                \
    const W one = W{} + 1;                                              \
    for (uint64_t i = 0; i + 4 * sizeof(W) <= n; i += 4 * sizeof(W)) {  \
      W* v = reinterpret_cast<W*>(p + i);                               \
      const W a = v[0] + one, b = v[1] + one, c = v[2] + one, d = v[3] + one; \
      v[0] = a;                                                         \
      v[1] = b;                                                         \
      v[2] = c;                                                         \
      v[3] = d;                                                         \
    }                                                                   \
  }

typedef uint64_t u64x8 __attribute__((vector_size(64), aligned(1), may_alias));
typedef uint64_t u64x4 __attribute__((vector_size(32), aligned(1), may_alias));

VOK_TARGET_BEGIN(VOK_TARGET_AVX512)
namespace avx512 {
namespace {
VOK_PROBE_UPDATE(u64x8)
VOK_PROBE_LOOPS(__m512i, __m512, _mm512_setzero_si512, _mm512_add_epi64, _mm512_set1_ps, _mm512_fmadd_ps,
                _mm512_add_ps)
}  // namespace
}  // namespace avx512
VOK_TARGET_END

VOK_TARGET_BEGIN(VOK_TARGET_AVX2)
namespace avx2 {
namespace {
VOK_PROBE_UPDATE(u64x4)
VOK_PROBE_LOOPS(__m256i, __m256, _mm256_setzero_si256, _mm256_add_epi64, _mm256_set1_ps, _mm256_fmadd_ps,
                _mm256_add_ps)
// One-lane FMA instructions: the rate of the portable level's arithmetic
// when the processor has the instruction.
namespace one {
VOK_PROBE_LOOPS(__m256i, __m128, _mm256_setzero_si256, _mm256_add_epi64, _mm_set_ss, _mm_fmadd_ss, _mm_add_ss)
}  // namespace one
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

void update(uint8_t* p, uint64_t n) {
  static const Level level = hardware_level();
  switch (level) {
    case Level::Avx512: return avx512::update(p, n);
    case Level::Avx2: return avx2::update(p, n);
    default:
      for (uint64_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        ++v;
        std::memcpy(p + i, &v, 8);
      }
  }
}

std::atomic<uint64_t> g_sink{0};

// The CPUs a pass's threads run on: the caller's current CPU first, then the
// other CPUs of the process's mask in order, so that no two probe threads
// share a CPU. Left to the scheduler, a thread started right after a burst of
// work elsewhere in the process (a kernel row's pool) was seen placed on the
// caller's own CPU and running there for milliseconds, so a two-thread pass
// read what one thread reads. Empty when the mask cannot be read.
std::vector<int> probe_cpus(uint64_t threads) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<int> cpus;
  const int here = sched_getcpu();
  if (here >= 0 && here < CPU_SETSIZE && CPU_ISSET(here, &set)) cpus.push_back(here);
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < threads; ++c)
    if (CPU_ISSET(c, &set) && c != here) cpus.push_back(c);
  if (cpus.size() < threads) return {};  // more threads than CPUs: let them share
  return cpus;
}

void pin_to(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// Pins the calling thread to one CPU while the object lives, then gives the
// thread its old mask back.
class CallerPin {
 public:
  explicit CallerPin(int cpu) {
    CPU_ZERO(&saved_);
    ok_ = cpu >= 0 && pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_) == 0;
    if (ok_) pin_to(cpu);
  }
  ~CallerPin() {
    if (ok_) pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
  }
  CallerPin(const CallerPin&) = delete;
  CallerPin& operator=(const CallerPin&) = delete;

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

// Runs body(i) on `threads` threads (the caller is thread 0), each on a CPU
// of its own, all released together once every one has started; returns the
// seconds from the first start to the last end.
template <class Body>
double run_together(uint64_t threads, const Body& body) {
  threads = std::max<uint64_t>(threads, 1);
  const std::vector<int> cpus = threads > 1 ? probe_cpus(threads) : std::vector<int>{};
  CallerPin caller(cpus.empty() ? -1 : cpus[0]);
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
        if (!cpus.empty()) pin_to(cpus[i]);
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

double update_pass(uint8_t* p, uint64_t bytes, uint64_t threads) {
  threads = std::max<uint64_t>(threads, 1);
  const uint64_t share = (bytes / threads) & ~uint64_t{511};
  const double s = run_together(threads, [&](uint64_t i) { update(p + i * share, share); });
  return s > 0 ? 2.0 * static_cast<double>(share * threads) / s : 0.0;
}

double fma_per_ns(int lanes, uint64_t threads, int reps) {
  const Level hw = hardware_level();
  if (lanes == 16 && hw != Level::Avx512) return 0;
  if (lanes != 16 && hw == Level::Scalar) return 0;
  const long iters = 12'000'000;
  double best = 0;
  for (int rep = 0; rep < reps; ++rep) {
    const double s = run_together(threads, [&](uint64_t) {
      const float v = lanes == 16  ? avx512::fma_chains(iters)
                      : lanes == 8 ? avx2::fma_chains(iters)
                                   : avx2::one::fma_chains(iters);
      g_sink.fetch_add(static_cast<uint64_t>(v), std::memory_order_relaxed);
    });
    if (s > 0) best = std::max(best, 12.0 * iters / (s * 1e9));
  }
  return best;
}

}  // namespace vokprobe
