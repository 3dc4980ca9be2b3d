// The machine's two limits: the read probe (as many loads in flight as the
// processor takes, nothing else) and the fused multiply-add probe (enough
// independent chains to hide the latency), plus the memory they run over.
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>

#include "bench.h"
#include "frame/isa.h"
#include "frame/pool.h"
#include "frame/target.h"

namespace vokbench {

namespace {

constexpr uint64_t kHuge = uint64_t{2} << 20;

// The widest level this processor runs, whatever VOK_NATIVE_ISA says: the
// probes measure the machine, not the library's choice.
vok::Isa hardware_level() {
  return vok::level_runs(vok::Isa::Avx512) ? vok::Isa::Avx512
         : vok::level_runs(vok::Isa::Avx2) ? vok::Isa::Avx2
                                           : vok::Isa::Scalar;
}

}  // namespace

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

uint64_t read_sum(const uint8_t* p, uint64_t n) {
  switch (hardware_level()) {
    case vok::Isa::Avx512: return avx512::read_sum(p, n);
    case vok::Isa::Avx2: return avx2::read_sum(p, n);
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

}  // namespace

uint64_t probe_pass(const uint8_t* p, uint64_t bytes, uint64_t threads) {
  const uint64_t share = (bytes / threads) & ~uint64_t{511};
  if (threads < 2) {
    g_sink.fetch_add(read_sum(p, share), std::memory_order_relaxed);
    return share;
  }
  vok::run_items(threads, threads, [&](uint64_t i) {
    g_sink.fetch_add(read_sum(p + i * share, share), std::memory_order_relaxed);
  });
  return share * threads;
}

double fma_probe(int lanes, uint64_t threads) {
  const vok::Isa hw = hardware_level();
  if (lanes == 16 && hw != vok::Isa::Avx512) return 0;
  if (lanes != 16 && hw == vok::Isa::Scalar) return 0;
  const long iters = 12'000'000;
  auto one = [&] {
    return lanes == 16 ? avx512::fma_chains(iters)
                       : lanes == 8 ? avx2::fma_chains(iters) : avx2::fma_chains_1(iters);
  };
  double best = 0;
  for (int rep = 0; rep < 5; ++rep) {
    const double t = seconds_of([&] {
      if (threads < 2) {
        g_sink.fetch_add(static_cast<uint64_t>(one()), std::memory_order_relaxed);
        return;
      }
      vok::run_items(threads, threads, [&](uint64_t) {
        g_sink.fetch_add(static_cast<uint64_t>(one()), std::memory_order_relaxed);
      });
    });
    best = std::max(best, 12.0 * iters / (t * 1e9));
  }
  return best;
}

Region::Region(uint64_t bytes, bool huge) : n_(bytes) {
  mapped_ = (std::max<uint64_t>(bytes, 1) + (huge ? kHuge : 0) + 4095) & ~uint64_t{4095};
  void* m = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  base_ = static_cast<uint8_t*>(m);
  if (huge) {
    p_ = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base_) + kHuge - 1) & ~(kHuge - 1));
    ::madvise(p_, (bytes + kHuge - 1) & ~(kHuge - 1), MADV_HUGEPAGE);
  } else {
    // Ordinary pages, as a host's heap gives them, even where the system
    // would make huge pages of a large mapping by itself.
    p_ = base_;
    ::madvise(p_, mapped_, MADV_NOHUGEPAGE);
  }
  std::memset(p_, 1, bytes);
}

Region::Region(Region&& o) noexcept : base_(o.base_), p_(o.p_), n_(o.n_), mapped_(o.mapped_) {
  o.base_ = o.p_ = nullptr;
  o.n_ = o.mapped_ = 0;
}

Region& Region::operator=(Region&& o) noexcept {
  if (this != &o) {
    if (base_ != nullptr) ::munmap(base_, mapped_);
    base_ = o.base_, p_ = o.p_, n_ = o.n_, mapped_ = o.mapped_;
    o.base_ = o.p_ = nullptr;
    o.n_ = o.mapped_ = 0;
  }
  return *this;
}

Region::~Region() {
  if (base_ != nullptr) ::munmap(base_, mapped_);
}

}  // namespace vokbench
