// Pieces of vok_synth shared by its units: memory mappings, the layout of a
// model's buffers (one routine serves the size plan and the build), and the
// deterministic fill of weights and synthetic context.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "synth.h"

namespace synth::detail {

constexpr uint64_t kHugePage = uint64_t{2} << 20;

// Bytes a mapping of `bytes` holds once touched: whole 2 MiB pages from
// 2 MiB up (those mappings ask for huge pages), whole 4 KiB pages below.
uint64_t mapped_size(uint64_t bytes);

// Anonymous memory, 2 MiB aligned and in transparent huge pages where the
// system allows (streaming reads are faster there; the read probe uses the
// same kind of memory). Throws Error when the mapping is refused.
class Mapping {
 public:
  Mapping() = default;
  explicit Mapping(uint64_t bytes);
  ~Mapping();
  Mapping(Mapping&& o) noexcept;
  Mapping& operator=(Mapping&& o) noexcept;
  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  void release();
  uint8_t* base_ = nullptr;
  uint64_t length_ = 0;
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// Hands out consecutive 64-byte aligned pieces of one buffer; with a null
// base it only counts, which is how the size plan runs the same layout.
struct Carver {
  uint8_t* base = nullptr;
  uint64_t used = 0;
  template <class T>
  T* take(uint64_t count) {
    used = (used + 63) & ~uint64_t{63};
    T* p = base ? reinterpret_cast<T*>(base + used) : nullptr;
    used += count * sizeof(T);
    return p;
  }
};

// One deterministic fill. Values depend only on (seed, stream, element
// index), so any split among threads gives the same bytes.
struct Fill {
  enum Kind {
    Bf16Normal,   // bf16 words, normal with deviation `scale`
    P12Normal,    // the same weights encoded as P12 into `matrix`
    Mx4Codes,     // uniform random E2M1 code bytes
    Mx4Scales,    // scale bytes around `scale_byte` (one up or down)
    Mx4Blocks,    // ggml blocks holding the numbers Mx4Codes and Mx4Scales give
                  // the separate layout with the same streams
    Uniform,      // f32 uniform in [lo, hi)
    LogUniform,   // f32 log of a uniform in [lo, hi)
  };
  Kind kind = Uniform;
  void* dst = nullptr;
  uint64_t count = 0;  // elements (bytes for Mx4Codes and Mx4Scales, blocks for Mx4Blocks)
  uint64_t stream = 0;
  uint64_t stream2 = 0;  // Mx4Blocks: the stream of the scale bytes
  float lo = 0, hi = 0, scale = 0;
  uint8_t scale_byte = 127;
  Matrix* matrix = nullptr;  // P12Normal: the matrix whose arrays are written
};

// Escape lists of P12 matrices, owned by the model.
struct Escapes {
  std::vector<int32_t> pos;
  std::vector<uint8_t> hi;
};

// Runs fills on `threads` threads (0 = every CPU). P12 encodings go whole,
// largest first; the rest in pieces. Escape lists land in `escapes`.
void run_fills(const std::vector<Fill>& fills, uint64_t seed, unsigned threads,
               std::vector<std::unique_ptr<Escapes>>* escapes);

// Lays out the weights of layer l into `c`, setting the pointers of `layer`
// (null in a counting pass) and appending its fills.
struct Streams {
  uint64_t next = 1;
};
void lay_out_layer(const Setup& s, uint64_t l, Carver& c, Layer& layer, std::vector<Fill>& fills,
                   Streams& streams);
// Embedding table, final norm and classifier.
void lay_out_ends(const Setup& s, Carver& c, const uint16_t** embedding, const float** final_norm,
                  Matrix& classifier, std::vector<Fill>& fills, Streams& streams);
// Key/value cache of one attention layer, the first `context` positions filled.
void lay_out_cache(const Setup& s, uint64_t capacity, Carver& c, Layer& layer,
                   std::vector<Fill>& fills, Streams& streams);
// Recurrent state and convolution window of one delta layer.
void lay_out_state(const Setup& s, Carver& c, Layer& layer, std::vector<Fill>& fills,
                   Streams& streams);

// Bytes of escape lists a P12 matrix of n weights is planned for: an
// allowance well above what the generator's weights need.
uint64_t p12_escape_allowance(uint64_t n);
// Floats of the activations a step keeps (logits included).
uint64_t activation_floats(const Shape& s);
// Capacity of a setup: its own, or context + 64.
uint64_t capacity_of(const Setup& s);
// Format of the matrices outside the experts.
Format dense_format(const Setup& s);

// Counter-based generator: 64 random bits for (key, index).
inline uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
inline uint64_t stream_key(uint64_t seed, uint64_t stream) {
  return mix64(seed * 0x9E3779B97F4A7C15ull + mix64(stream + 0x632BE59BD9B4E019ull));
}
inline uint64_t bits_at(uint64_t key, uint64_t index) {
  return mix64(key + (index + 1) * 0x9E3779B97F4A7C15ull);
}

}  // namespace synth::detail
