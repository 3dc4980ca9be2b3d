// Decode attention entries: argument checks, slot split, the partial buffer,
// running the work items and merging their records into the output.
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "attn/attn.h"
#include "attn/kernel.h"
#include "frame/alloc.h"
#include "frame/isa.h"
#include "frame/pool.h"
#include "frame/status.h"

namespace vok::attn {

// Needs nonzero seq_len and n_kv_heads, since both lead to divisors. For 1000 positions, 4
// key/value heads and 8 threads: want = 16, target = 4, so 4 slots of 250.
SlotSplit split_slots(uint64_t seq_len, uint64_t n_kv_heads, uint64_t threads) {
  uint64_t slot_len = seq_len;
  if (threads >= 2) {
    // Aim at about two work items per thread over all key/value heads, but
    // never cut a sequence into slots shorter than 64 positions.
    uint64_t want = 2 * threads;
    uint64_t target = want / n_kv_heads + (want % n_kv_heads != 0);
    if (target < 1) target = 1;
    uint64_t len = seq_len / target + (seq_len % target != 0);
    // The floor wins for short sequences: 100 positions at target 4 give len 25, hence slots of 64
    // and 36. Only the last slot may fall below 64.
    slot_len = len < 64 ? 64 : len;
  }
  return {slot_len, seq_len / slot_len + (seq_len % slot_len != 0)};
}

// Each record's rows and sum are scaled relative to its own maximum, so two slots can be added
// only after both are rescaled to the larger maximum.
void merge(const float* partials, float* out, uint64_t n_kv_heads, uint64_t group,
           uint64_t head_dim, uint64_t slots, uint64_t record_stride) {
  if (group == 0) return;
  const float neg_inf = -INFINITY;
  for (uint64_t g = 0; g < n_kv_heads; ++g) {
    for (uint64_t j = 0; j < group; ++j) {
      float* o = out + (g * group + j) * head_dim;
      // Cleared first because old contents would survive the zero weight of the first step if they
      // were NaN.
      for (uint64_t d = 0; d < head_dim; ++d) o[d] = 0.0f;
      float m = neg_inf, s = 0.0f;
      for (uint64_t slot = 0; slot < slots; ++slot) {
        // Same numbering as the work items: all slots of one key/value head lie next to each
        // other.
        const float* r = partials + (g * slots + slot) * record_stride;
        const float* a = r + j * head_dim;
        float ms = r[group * head_dim + j];
        float ss = r[group * head_dim + group + j];
        // Larger of the two maxima, a NaN operand giving way to the other.
        float mn = m > ms ? m : (std::isnan(ms) ? m : ms);
        // With m = 1 and ms = 3, mn is 3, alpha is exp(-2), about 0.135, and beta is 1. The finite
        // test gives weight 0 to a side still at -inf, where -inf minus -inf would yield NaN.
        float alpha = std::isfinite(m) ? expf(m - mn) : 0.0f;
        float beta = std::isfinite(ms) ? expf(ms - mn) : 0.0f;
        for (uint64_t d = 0; d < head_dim; ++d) {
          float x = a[d] * beta;
          float y = o[d] * alpha;
          o[d] = x + y;
        }
        float x = ss * beta;
        float y = s * alpha;
        s = x + y;
        m = mn;
      }
      // Row and sum carry the same factor relative to m, so it cancels here and the true maximum
      // is never exponentiated.
      float inv = 1.0f / s;
      for (uint64_t d = 0; d < head_dim; ++d) o[d] = o[d] * inv;
    }
  }
}

template <class E>
void run_slot(const DecodeArgs<E>& args, uint8_t level, uint64_t item, uint64_t slots,
              uint64_t slot_len, uint64_t seq_len, float* record) {
  // With 3 slots per head, item 5 is slot 2 of key/value head 1.
  const uint64_t kv_head = item / slots, slot = item % slots;
  const uint64_t start = slot * slot_len;
  const uint64_t end = start + slot_len < seq_len ? start + slot_len : seq_len;
  select_range<E>(level)(args, kv_head, start, end, record);
}

// The header only declares the template, so these instantiations let other source files link to
// it.
template void run_slot<float>(const DecodeArgs<float>&, uint8_t, uint64_t, uint64_t, uint64_t,
                              uint64_t, float*);
template void run_slot<uint16_t>(const DecodeArgs<uint16_t>&, uint8_t, uint64_t, uint64_t,
                                 uint64_t, uint64_t, float*);

namespace {

// Validates, sizes the records, fills them and merges. out is written only by the final merge, so
// an error return leaves it untouched.
template <class E>
int32_t decode(const float* query, const E* keys, const E* values, uint64_t seq_len,
               uint64_t n_heads, uint64_t n_kv_heads, uint64_t head_dim, uint64_t key_stride,
               uint64_t value_stride, float scale, float* out, uint64_t threads) {
  if (!query || !keys || !values || !out) return ERR_NULL;
  // Must precede the modulo below and split_slots, which divide by these counts.
  if (seq_len == 0 || n_heads == 0 || n_kv_heads == 0 || head_dim == 0) return ERR_INVALID;
  if (n_heads % n_kv_heads != 0) return ERR_INVALID;
  if (!std::isfinite(scale)) return ERR_INVALID;
  if (!aligned(query, 4) || !aligned(out, 4)) return ERR_INVALID;
  if (!aligned(keys, sizeof(E)) || !aligned(values, sizeof(E))) return ERR_INVALID;
  uint64_t row_span;
  // One head's cache block in elements. A stride may exceed it, which leaves room for positions
  // beyond seq_len.
  if (__builtin_mul_overflow(seq_len, head_dim, &row_span)) return ERR_INVALID;
  if (key_stride < row_span || value_stride < row_span) return ERR_INVALID;
  if (!product_ok(n_heads, head_dim)) return ERR_INVALID;
  if (!product_ok(n_kv_heads, key_stride) || !product_ok(n_kv_heads, value_stride))
    return ERR_INVALID;
  const uint64_t group = n_heads / n_kv_heads;
  // Floats in one record: a group of 4 with head_dim 64 needs 4 * 66 = 264.
  uint64_t hd2, record_len;
  if (__builtin_add_overflow(head_dim, uint64_t{2}, &hd2) ||
      __builtin_mul_overflow(group, hd2, &record_len))
    return ERR_INVALID;

  uint64_t t;
  if (int32_t st = resolve_threads(threads, &t); st != OK) return st;

  const SlotSplit split = split_slots(seq_len, n_kv_heads, t);
  uint64_t items, floats;
  if (__builtin_mul_overflow(n_kv_heads, split.slots, &items) ||
      __builtin_mul_overflow(items, record_len, &floats))
    return ERR_INVALID;

  // Records start on cache lines, a whole number of lines apart: work items
  // on different threads then never write the same line (a record's max and
  // sum would otherwise share one with the next record's first accumulator
  // row, and both change at every block). Every record starts as acc = 0,
  // max = -inf, sum = 0.
  constexpr uint64_t kLineFloats = 16;
  // Until it is rounded down below, stride holds record_len + 15: 264 becomes 279, then 272. The
  // extra line in padded pays for aligning the base.
  uint64_t stride, padded;
  if (__builtin_add_overflow(record_len, kLineFloats - 1, &stride) ||
      __builtin_mul_overflow(items, stride / kLineFloats * kLineFloats, &padded) ||
      __builtin_add_overflow(padded, kLineFloats, &padded))
    throw std::length_error("partial records not representable");
  stride = stride / kLineFloats * kLineFloats;
  Buffer<float> partials(padded);
  float* base = partials.data();
  // Skips to the next line boundary, at most 15 floats: a base 4 floats into a line advances by
  // 12, an aligned one by 0.
  base += (kLineFloats - reinterpret_cast<uintptr_t>(base) / 4 % kLineFloats) % kLineFloats;
  // Only the maxima are written here; the accumulators and sums rely on the buffer already holding
  // zeros.
  for (uint64_t i = 0; i < items; ++i) {
    float* mx = base + i * stride + group * head_dim;
    for (uint64_t j = 0; j < group; ++j) mx[j] = -INFINITY;
  }

  const DecodeArgs<E> args{query, keys, values, head_dim, group, key_stride, value_stride, scale};
  // Read once per call, so every item uses the same score summation order.
  const uint8_t level = static_cast<uint8_t>(isa());
  const uint64_t slots = split.slots, slot_len = split.slot_len;
  // Captures by reference, so all items must finish before this frame ends. Each call writes only
  // its own record.
  auto body = [&](uint64_t item) {
    run_slot(args, level, item, slots, slot_len, seq_len, base + item * stride);
  };
  if (t < 2 || items == 1) {
    for (uint64_t i = 0; i < items; ++i) body(i);
  } else {
    run_items(items, t, body);
  }
  // Needs every record complete. Folding in slot order keeps the result independent of which
  // thread finishes first, though the thread count can still change rounding through the slot
  // split.
  merge(base, out, n_kv_heads, group, head_dim, slots, stride);
  return OK;
}

}  // namespace

}  // namespace vok::attn

namespace vok {

int32_t attn_decode_f32(const float* query, const float* keys, const float* values,
                        uint64_t seq_len, uint64_t n_heads, uint64_t n_kv_heads,
                        uint64_t head_dim, uint64_t key_stride, uint64_t value_stride,
                        float scale, float* out, uint64_t threads) {
  return attn::decode(query, keys, values, seq_len, n_heads, n_kv_heads, head_dim, key_stride,
                      value_stride, scale, out, threads);
}

// E is deduced as uint16_t here, so the caches need only 2-byte alignment.
int32_t attn_decode_bf16(const float* query, const uint16_t* keys, const uint16_t* values,
                         uint64_t seq_len, uint64_t n_heads, uint64_t n_kv_heads,
                         uint64_t head_dim, uint64_t key_stride, uint64_t value_stride,
                         float scale, float* out, uint64_t threads) {
  return attn::decode(query, keys, values, seq_len, n_heads, n_kv_heads, head_dim, key_stride,
                      value_stride, scale, out, threads);
}

}  // namespace vok
