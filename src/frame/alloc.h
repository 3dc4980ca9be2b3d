// Per-call heap buffers. Running out of memory is not a status: the process
// ends with a message, as the library promises its hosts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace vok {

[[noreturn]] void out_of_memory(std::size_t bytes) noexcept;

// Byte size of n elements of `size` bytes; a count whose byte size cannot be
// represented is an internal fault (std::length_error, caught as -7).
inline std::size_t array_bytes(std::size_t n, std::size_t size) {
  std::size_t b;
  if (__builtin_mul_overflow(n, size, &b) || b > (SIZE_MAX >> 1))
    throw std::length_error("array size not representable");
  return b;
}

// An owned array of trivially copyable T, optionally zero-filled.
template <class T>
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t n, bool zero = true) : n_(n) {
    std::size_t bytes = array_bytes(n, sizeof(T));
    if (bytes == 0) bytes = 1;
    p_ = static_cast<T*>(zero ? std::calloc(1, bytes) : std::malloc(bytes));
    if (!p_) out_of_memory(bytes);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr; o.n_ = 0; }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) { std::free(p_); p_ = o.p_; n_ = o.n_; o.p_ = nullptr; o.n_ = 0; }
    return *this;
  }
  ~Buffer() { std::free(p_); }

  T* data() { return p_; }
  const T* data() const { return p_; }
  std::size_t size() const { return n_; }
  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }

 private:
  T* p_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace vok
