// Internals of decode attention: the per-call inputs, the slot split, the
// slot kernel of each instruction-set level (one body, slot.inc, compiled per
// level) with the one list of (level, range function) pairs that dispatch,
// tests and benchmarks expand, and the merge of slots.
//
// A work item is one (key/value head, slot) pair; it accumulates into its own
// partial record of group * (head_dim + 2) floats:
//   acc  group rows of head_dim floats: weighted sum of value rows, relative to max
//   max  group floats: largest scaled score seen so far (starts at -inf)
//   sum  group floats: sum of weights relative to max (starts at 0)
#pragma once

#include <cstdint>

#include "frame/isa.h"

// The slot kernel's helpers are forced inline: their vector arrays then live
// in registers at every optimisation level instead of going through memory.
#define VOK_ATTN_INLINE inline __attribute__((always_inline))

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

// Positions [start, end) of kv_head into `record`, in the score summation
// order of one level. Callable only when the processor runs that level.
// Every range function keeps its working rows in fixed stack arrays: no
// allocation, whatever the group.
template <class E>
using RangeFn = void (*)(const DecodeArgs<E>& a, uint64_t kv_head, uint64_t start, uint64_t end,
                         float* record);

#define VOK_ATTN_RANGE_DECL(name)                                                          \
  void name(const DecodeArgs<float>& a, uint64_t kv_head, uint64_t start, uint64_t end,    \
            float* record);                                                                \
  void name(const DecodeArgs<uint16_t>& a, uint64_t kv_head, uint64_t start, uint64_t end, \
            float* record)

// Score order per head, with nb = head_dim / 16 full blocks (the tail
// elements after them go one by one, by fused multiply-add, onto the sum):
//   avx512  sixteen lane accumulators, lanes added in order 0 .. 15
//   avx2    two 8-lane accumulators (elements 0-7 and 8-15 of each block),
//           added lane by lane, the eight sums by a fixed pairwise tree
//   scalar  one accumulator over all elements in increasing order
VOK_ATTN_RANGE_DECL(range_avx512);
VOK_ATTN_RANGE_DECL(range_avx2);
VOK_ATTN_RANGE_DECL(range_scalar);

#undef VOK_ATTN_RANGE_DECL

// The two range functions of a level (f32 and bf16 caches) around its
// slot body, `vector_exp` telling the body whether to use the level's
// vector exponential. Expanded in namespace vok::attn of the level's file.
#define VOK_ATTN_RANGE_ENTRIES(level, vector_exp)                                           \
  void range_##level(const DecodeArgs<float>& a, uint64_t kv_head, uint64_t start,          \
                     uint64_t end, float* record) {                                         \
    level::range_body(a, kv_head, start, end, record, vector_exp);                          \
  }                                                                                         \
  void range_##level(const DecodeArgs<uint16_t>& a, uint64_t kv_head, uint64_t start,       \
                     uint64_t end, float* record) {                                         \
    level::range_body(a, kv_head, start, end, record, vector_exp);                          \
  }

// A vector level's entries: its exponential over whole blocks of sixteen
// (attn/expf.h), the process-wide answer of the agreement check, and the
// range functions that use the exponential when the check agreed.
#define VOK_ATTN_VECTOR_LEVEL_ENTRIES(level)                                \
  void expf_##level(const float* in, float* out, uint64_t n) {              \
    for (uint64_t i = 0; i + 16 <= n; i += 16) level::exp16(in + i, out + i); \
  }                                                                         \
  namespace {                                                               \
  bool vector_exp_##level() {                                               \
    static const bool agrees = vector_expf_agrees(&expf_##level);           \
    return agrees;                                                          \
  }                                                                         \
  }                                                                         \
  VOK_ATTN_RANGE_ENTRIES(level, vector_exp_##level())

template <class E>
struct RangeVariant {
  Isa level;
  const char* name;
  RangeFn<E> fn;
};

// The (level, range function) pairs, highest level first; the scalar entry
// serves every level byte that names no vector level.
template <class E>
inline constexpr RangeVariant<E> kRanges[3] = {
    {Isa::Avx512, "range_avx512", &range_avx512},
    {Isa::Avx2, "range_avx2", &range_avx2},
    {Isa::Scalar, "range_scalar", &range_scalar},
};

// Range function of a level byte: the entry of that level, the scalar entry
// for any byte other than those of the vector levels.
template <class E>
RangeFn<E> select_range(uint8_t level) {
  for (const RangeVariant<E>& v : kRanges<E>)
    if (static_cast<uint8_t>(v.level) == level) return v.fn;
  return kRanges<E>[2].fn;
}

// Runs work item `item` (kv_head = item / slots, slot = item % slots) into
// `record` with the range function of `level`.
template <class E>
void run_slot(const DecodeArgs<E>& args, uint8_t level, uint64_t item, uint64_t slots,
              uint64_t slot_len, uint64_t seq_len, float* record);

// Folds the slots of every query head, in slot order, into `out` and
// normalises each row. Record `item` starts at item * record_stride (at
// least group * (head_dim + 2)).
void merge(const float* partials, float* out, uint64_t n_kv_heads, uint64_t group,
           uint64_t head_dim, uint64_t slots, uint64_t record_stride);

}  // namespace vok::attn
