// Internals of decode attention: the per-call inputs, the slot split, the
// slot kernel at each instruction-set level and the merge of slots.
//
// A work item is one (key/value head, slot) pair; it accumulates into its own
// partial record of group * (head_dim + 2) floats:
//   acc  group rows of head_dim floats: weighted sum of value rows, relative to max
//   max  group floats: largest scaled score seen so far (starts at -inf)
//   sum  group floats: sum of weights relative to max (starts at 0)
#pragma once

#include <cstdint>

namespace vok::attn {

// Read-only inputs shared by all work items of one call. E is the cache
// element: float, or uint16_t holding a bf16 word (upper half of a float).
template <class E>
struct DecodeArgs {
  const float* query;     // n_heads rows of head_dim
  const E* keys;          // key row of (g, p) at g * key_stride + p * head_dim
  const E* values;        // value row of (g, p) at g * value_stride + p * head_dim
  uint64_t head_dim;
  uint64_t group;         // query heads per key/value head
  uint64_t key_stride;
  uint64_t value_stride;
  float scale;
};

// How the sequence is cut into slots for t resolved threads.
struct SlotSplit {
  uint64_t slot_len;
  uint64_t slots;
};
SlotSplit split_slots(uint64_t seq_len, uint64_t n_kv_heads, uint64_t threads);

// Largest group whose 2 * group floats of scratch stay on the stack.
constexpr uint64_t STACK_GROUP = 32;

// Runs work item `item` (kv_head = item / slots, slot = item % slots) into
// `record` with the kernel of `level` (0 AVX-512, 1 AVX2, else portable).
template <class E>
void run_slot(const DecodeArgs<E>& args, uint8_t level, uint64_t item, uint64_t slots,
              uint64_t slot_len, uint64_t seq_len, float* record);

// Positions [start, end) of kv_head into `record`; `scratch` holds 2 * group
// floats (scores, then step weights). Callable only when the processor runs
// the matching level. The portable loop is range_portable.
void range_portable(const DecodeArgs<float>& a, uint64_t kv_head, uint64_t start, uint64_t end,
                    float* record, float* scratch);
void range_portable(const DecodeArgs<uint16_t>& a, uint64_t kv_head, uint64_t start, uint64_t end,
                    float* record, float* scratch);
void range_avx2(const DecodeArgs<float>& a, uint64_t kv_head, uint64_t start, uint64_t end,
                float* record, float* scratch);
void range_avx2(const DecodeArgs<uint16_t>& a, uint64_t kv_head, uint64_t start, uint64_t end,
                float* record, float* scratch);
void range_avx512(const DecodeArgs<float>& a, uint64_t kv_head, uint64_t start, uint64_t end,
                  float* record, float* scratch);
void range_avx512(const DecodeArgs<uint16_t>& a, uint64_t kv_head, uint64_t start, uint64_t end,
                  float* record, float* scratch);

// Folds the slots of every query head, in slot order, into `out` and
// normalises each row.
void merge(const float* partials, float* out, uint64_t n_kv_heads, uint64_t group,
           uint64_t head_dim, uint64_t slots, uint64_t record_len);

// Heads handled together by the vector slot kernels' softmax step.
constexpr uint64_t kSoftmaxChunk = 16;

// Online softmax of `np` positions (rows of sc) for `nh` heads: updates the
// running maxima mx and sums sm, and fills the weights w and the rescale
// factors c (1 where the maximum did not rise). Returns whether any head
// rescaled. Portable code shared by the vector kernels, so every level runs
// the same softmax arithmetic.
bool softmax_block(const float (*sc)[kSoftmaxChunk], uint64_t np, uint64_t nh, float scale,
                   float* mx, float* sm, float (*w)[kSoftmaxChunk], float (*c)[kSoftmaxChunk]);

}  // namespace vok::attn
