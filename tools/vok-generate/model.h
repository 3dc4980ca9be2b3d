// The transformer: weights converted once to the chosen format, the key/value
// cache, and the forward pass of one token.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checkpoint.h"
#include "formats.h"

namespace gen {

enum class WeightFormat { Bf16, P12, Mxfp4 };
enum class CacheType { F32, Bf16 };

const char* name(WeightFormat f);
const char* name(CacheType c);

// One weight matrix (rows outputs by cols inputs) in the format it runs in.
struct Matrix {
  WeightFormat format = WeightFormat::Bf16;
  uint64_t rows = 0, cols = 0;
  std::vector<uint16_t> bf16;
  P12 p12;
  Mxfp4 mx;
};

struct Layer {
  std::vector<float> rms_att, rms_ffn;
  Matrix wq, wk, wv, wo, w1, w2, w3;
};

class Model {
 public:
  // Converts the weights (`format`; under MXFP4, matrices whose column count
  // is not a multiple of 32 stay bf16 and are listed on stderr) and
  // allocates a cache for `positions` positions.
  Model(const Checkpoint& ck, WeightFormat format, CacheType cache, uint64_t positions,
        uint64_t threads);

  // Runs token at position pos (pos < positions, every earlier position
  // already run). Returns the logits, or null when want_logits is false.
  const float* forward(uint32_t token, uint64_t pos, bool want_logits);

  const Config& config() const { return cfg_; }

 private:
  // ys[i] = ms[i] x for matrices that share the input x: one grouped call
  // when the format has one, else one rows call per matrix.
  void apply(std::initializer_list<const Matrix*> ms, const float* x,
             std::initializer_list<float*> ys);
  void attention(uint64_t layer, uint64_t pos);

  Config cfg_;
  CacheType cache_type_;
  uint64_t positions_, threads_;
  std::vector<float> embedding_, rms_final_;
  std::vector<Layer> layers_;
  Matrix classifier_;
  // Caches, [layer][kv head][position][head_size]; one of the two pairs is used.
  std::vector<float> key_f32_, value_f32_;
  std::vector<uint16_t> key_bf16_, value_bf16_;
  // Activations of one token.
  std::vector<float> x_, xb_, xb2_, q_, k_, v_, att_, hb_, hb2_, logits_;
};

}  // namespace gen
