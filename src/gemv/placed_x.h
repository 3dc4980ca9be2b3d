// x of the bf16 calls of one and two vectors on a boundary of the level's
// vector loads. Those tiles read x where the caller put it, one vector load
// per 8 or 16 floats, and a load that crosses a cache line costs two: a row
// 16 bytes off a 32-byte boundary (as the C library's heap gives small
// arrays) splits half of them, 2-5% of a 4096x4096 product from memory and
// 5-14% from the second-level cache at this machine's AVX2 level. Such an x
// is copied once per call. Tiles of more vectors copy x into blocks of their
// own, and the scalar level loads it a float at a time, so neither needs it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frame/isa.h"
#include "frame/status.h"

namespace vok::gemv {

// The most bytes of x copied per call; a longer x is read where it lies.
inline constexpr uint64_t kPlacedXMaxBytes = uint64_t{1} << 20;

// Bytes of the boundary the level's loads want, 0 where no copy pays.
inline uint64_t placed_x_boundary(Isa level, uint64_t batch) {
  if (batch > 2) return 0;
  return level == Isa::Avx512 ? 64 : level == Isa::Avx2 ? 32 : 0;
}

// Owns the copies of one call. place() hands out x itself or a copy of its
// batch * cols floats; it never fails (without memory x is read where it
// lies). All copies of a call come from one allocation, made by reserve().
class PlacedX {
 public:
  PlacedX() = default;
  PlacedX(const PlacedX&) = delete;
  PlacedX& operator=(const PlacedX&) = delete;
  ~PlacedX() { std::free(mem_); }

  // Whether x of batch * cols floats is to be copied at `level`.
  static bool wanted(Isa level, const float* x, uint64_t batch, uint64_t cols) {
    const uint64_t boundary = placed_x_boundary(level, batch);
    return boundary != 0 && !aligned(x, boundary) && batch * cols <= kPlacedXMaxBytes / 4;
  }
  // Room for `floats` floats of copies in all (each copy rounded up to a
  // whole line); false, and no copies, when that is more than the cap or
  // there is no memory.
  bool reserve(uint64_t floats) {
    if (floats == 0 || floats > kPlacedXMaxBytes / 4) return false;
    mem_ = std::malloc(floats * 4 + 64);
    if (mem_ == nullptr) return false;
    next_ = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(mem_) + 63) & ~uintptr_t{63});
    left_ = floats;
    return true;
  }
  // Floats one copy of n takes in reserve().
  static uint64_t room(uint64_t n) { return (n + 15) / 16 * 16; }
  // A copy of x[0 .. n) from the reserved room, or x when there is none.
  const float* place(const float* x, uint64_t n) {
    if (room(n) > left_) return x;
    float* c = next_;
    std::memcpy(c, x, n * 4);
    next_ += room(n);
    left_ -= room(n);
    return c;
  }

 private:
  void* mem_ = nullptr;
  float* next_ = nullptr;
  uint64_t left_ = 0;
};

}  // namespace vok::gemv
