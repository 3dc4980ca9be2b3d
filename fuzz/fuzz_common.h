// Shared pieces of the fuzz targets. Every target builds an honest call over
// exact-size buffers (so the sanitizers see any read or write outside them),
// then may spoil it in one way that the checks must catch; the expected
// status follows from what was spoiled. Outputs are filled with a sentinel and
// must keep it whenever the call fails its checks.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#define FUZZ_CHECK(cond)                                                     \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                          \
    }                                                                        \
  } while (0)

namespace fz {

constexpr uint32_t SENTINEL = 0x7FC0BEEFu;  // a NaN pattern no kernel produces by chance

// What the checks of the call should answer.
struct Expect {
  bool null = false;     // a required pointer was nulled
  bool invalid = false;  // a size, alignment or scalar was spoiled
  int32_t status() const { return null ? -1 : invalid ? -6 : 0; }
};

// Thread counts that are cheap to honour (pools are kept per count, so the
// fuzzer must not ask for hundreds of distinct counts), or must be refused.
inline uint64_t thread_count(FuzzedDataProvider& p, Expect& e) {
  static const uint64_t good[] = {0, 1, 2, 3, 4, 8};
  static const uint64_t bad[] = {1025, 4096, ~uint64_t{0}, uint64_t{1} << 63};
  if (p.ConsumeIntegralInRange<int>(0, 15) == 0) {
    e.invalid = true;
    return bad[p.ConsumeIntegralInRange<size_t>(0, 3)];
  }
  return good[p.ConsumeIntegralInRange<size_t>(0, 5)];
}

// A size at or above 2^61: any product with a positive size fails the checks.
inline uint64_t huge(FuzzedDataProvider& p) {
  return (uint64_t{1} << 61) + p.ConsumeIntegralInRange<uint64_t>(0, ~uint64_t{0} >> 3);
}

// Floats straight from the input bytes: every bit pattern, NaNs included.
inline void fill_floats(FuzzedDataProvider& p, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = p.ConsumeIntegral<uint32_t>();
    std::memcpy(dst + i, &u, 4);
  }
}
inline void fill_words(FuzzedDataProvider& p, uint16_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = p.ConsumeIntegral<uint16_t>();
}
inline void fill_bytes(FuzzedDataProvider& p, uint8_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = p.ConsumeIntegral<uint8_t>();
}

// An output array: exact size, sentinel-filled.
struct Out {
  std::vector<uint32_t> v;
  explicit Out(size_t n) : v(n, SENTINEL) {}
  float* data() { return reinterpret_cast<float*>(v.data()); }
  bool untouched() const {
    for (uint32_t u : v)
      if (u != SENTINEL) return false;
    return true;
  }
};

// A typed buffer that may be handed out one to three bytes off its
// alignment (the call must then refuse it).
template <class T>
struct Misalignable {
  std::vector<uint8_t> raw;
  size_t off = 0;
  explicit Misalignable(size_t n) : raw(n * sizeof(T) + 8) {
    size_t a = reinterpret_cast<uintptr_t>(raw.data()) % alignof(T);
    off = a == 0 ? 0 : alignof(T) - a;
  }
  T* data() { return reinterpret_cast<T*>(raw.data() + off); }
  // The same storage `by` bytes further on (by < alignof(T) misaligns it).
  T* shifted(size_t by) { return reinterpret_cast<T*>(raw.data() + off + by); }
};

}  // namespace fz
