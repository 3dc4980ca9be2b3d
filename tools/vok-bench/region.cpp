// Memory for benchmark operands and probe buffers.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>

#include "bench.h"

namespace vokbench {

namespace {
constexpr uint64_t kHuge = uint64_t{2} << 20;
}  // namespace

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
