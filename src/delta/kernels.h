// Records shared by the delta-rule step's entry and its kernels, and the two
// forms (scalar and AVX2) of the convolution and of the head update.
#pragma once

#include <cstdint>

#include "frame/isa.h"

namespace vok::delta {

// Sizes of one call; every task reads them, none writes.
struct DeltaDims {
  uint64_t channels;       // 2 * key_span + value_heads * value_dim
  uint64_t kernel;         // convolution width
  uint64_t value_heads;
  uint64_t key_dim;        // 1..256
  uint64_t value_dim;      // 1..256
  uint64_t heads_per_key;  // value_heads / key_heads, at least 1
  uint64_t key_span;       // key_heads * key_dim: start of the k block in qkv
  // Value heads per run of consecutive key heads that one task updates in
  // turn (a multiple of heads_per_key; value_heads when one thread runs them
  // all; 0 is read as value_heads). The head update requests the next state
  // matrix only within a run.
  uint64_t run_heads;
};

// The caller's buffers and eps. Per token row (the kernels take a row index;
// the export always passes 0), with vh = value_heads:
//   qkv          channels: q of key head h at h*key_dim, k at key_span +
//                h*key_dim, v of value head e at 2*key_span + e*value_dim;
//                replaced by the activated convolution outputs
//   conv_state   channels x kernel: window of channel c at c*kernel, oldest first
//   alpha, beta  vh;  out_gate, out  vh x value_dim
//   state        vh x key_dim x value_dim: S[d][l] of head e at
//                (e*key_dim + d)*value_dim + l
// and without a row offset: conv_weight (channels x kernel, tap j meets
// window element j), conv_bias (channels), a_log and dt_bias (vh),
// norm_weight (value_dim).
struct DeltaBufs {
  float* qkv;
  float* conv_state;
  const float* conv_weight;
  const float* conv_bias;  // null: no bias
  const float* out_gate;
  const float* alpha;
  const float* beta;
  const float* a_log;
  const float* dt_bias;
  float* state;
  const float* norm_weight;
  float* out;
  float eps;  // of the gated RMS normalisation, 0 or more
};

// Largest key_dim and value_dim: the head update keeps its working vectors in
// fixed stack arrays of this length.
constexpr uint64_t kMaxDim = 256;

// Bytes of a key head's first state matrix requested by its task before the
// convolutions (inside a run the update before it requested them already);
// the head updates request the rest.
constexpr uint64_t kFirstStateBytes = 8192;
inline uint64_t first_state_bytes(uint64_t matrix_bytes) {
  return matrix_bytes < kFirstStateBytes ? matrix_bytes : kFirstStateBytes;
}

// Constants of the polynomial exponential and the head update, by bit
// pattern so that every form uses exactly the same f32 values.
namespace bits {
constexpr uint32_t kExpHi = 0x42B16666u;          // 88.7: upper clamp
constexpr uint32_t kExpLo = 0xC2D00000u;          // -104: lower clamp
constexpr uint32_t kLog2e = 0x3FB8AA3Bu;          // 1.44269502
constexpr uint32_t kRoundMagic = 0x4B400000u;     // 1.5 * 2^23
constexpr uint32_t kLn2HiNeg = 0xBF317200u;       // -0.693145751953125
constexpr uint32_t kLn2LoNeg = 0xB5BFBE8Eu;       // -1.42860677e-6
constexpr uint32_t kC7 = 0x39500D01u;             // 1.98412701e-4
constexpr uint32_t kC6 = 0x3AB60B61u;             // 1.38888892e-3
constexpr uint32_t kC5 = 0x3C088889u;             // 8.33333377e-3
constexpr uint32_t kC4 = 0x3D2AAAABu;             // 4.16666679e-2
constexpr uint32_t kC3 = 0x3E2AAAABu;             // 0.166666672
constexpr uint32_t kHalf = 0x3F000000u;           // 0.5
constexpr uint32_t kOne = 0x3F800000u;            // 1.0, also the exponent bias of P(m)
constexpr uint32_t kSiluFloor = 0xC2B00000u;      // -88: silu is 0 below it
constexpr uint32_t kNormEps = 0x358637BDu;        // 1e-6 under the L2 norms
constexpr uint32_t kSoftplusLinear = 0x41A00000u; // 20: softplus(x) = x above it
}  // namespace bits

// Channels [first, end) of token row `row`: shift each window, convolve, SiLU
// into qkv. Nothing happens when first >= end.
using ConvFn = void (*)(const DeltaBufs&, const DeltaDims&, uint64_t row, uint64_t first,
                             uint64_t end);
// The state update and output of one value head of token row `row`.
using HeadFn = void (*)(const DeltaBufs&, const DeltaDims&, uint64_t row,
                             uint64_t value_head);

// The gates of value head `e` (parameter index) for token head `head`
// (row * value_heads + e): write strength beta and decay g, with the C
// library's expf and log1pf. Portable code shared by both forms.
struct Gates {
  float beta;
  float g;
};
Gates head_gates(const DeltaBufs& b, uint64_t head, uint64_t e);

// Where value head `e` of token row `row` reads and writes: its query and key
// (of the key head it belongs to) and value in qkv, its state matrix
// (key_dim x value_dim), output gate and output, and its token head index
// row * value_heads + e.
struct HeadView {
  const float* q;
  const float* k;
  const float* v;
  float* state;
  const float* gate;
  float* out;
  uint64_t head;
};
HeadView head_view(const DeltaBufs& b, const DeltaDims& d, uint64_t row, uint64_t e);

void conv_range_scalar(const DeltaBufs& b, const DeltaDims& d, uint64_t row, uint64_t first,
                       uint64_t end);
void head_step_scalar(const DeltaBufs& b, const DeltaDims& d, uint64_t row, uint64_t value_head);
void conv_range_avx2(const DeltaBufs& b, const DeltaDims& d, uint64_t row, uint64_t first,
                     uint64_t end);
void head_step_avx2(const DeltaBufs& b, const DeltaDims& d, uint64_t row, uint64_t value_head);

// Every form with the lowest level that may run it; the entry (form_for) and
// the tests both go through this list.
struct DeltaForm {
  const char* name;
  Isa needs;  // the form runs only when the selected level is this or higher
  ConvFn conv;
  HeadFn head;
};
inline constexpr DeltaForm kForms[] = {
    {"scalar", Isa::Scalar, conv_range_scalar, head_step_scalar},
    {"avx2", Isa::Avx2, conv_range_avx2, head_step_avx2},
};

// Whether `level` may run a form that needs `needs`: the levels nest
// (Avx512 above Avx2 above Scalar) and their values grow downward.
constexpr bool runs_form(Isa level, Isa needs) {
  return static_cast<uint8_t>(level) <= static_cast<uint8_t>(needs);
}

// The form the entry uses at `level`: the highest one that level runs.
const DeltaForm& form_for(Isa level);

// All work of one key head for token row `row`: the convolution of its q and
// k channels, then for each of its value heads in order the convolution of
// the head's v channels and the head update.
void key_head_task(const DeltaBufs& b, const DeltaDims& d, uint64_t row, uint64_t key_head,
                   const DeltaForm& form);

}  // namespace vok::delta
