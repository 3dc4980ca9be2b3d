// Decode attention rows: 32 query heads over 8 key/value heads, head_dim 128,
// f32 and bf16 caches of 4096 and 32768 positions. Bytes are the cache bytes
// one call reads (every key and value row once) plus the query and output;
// the caches rotate over copies totalling at least 1 GiB. "same" says whether
// the call gave the bits of running its work items one after the other on
// one thread with the same slot split.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "attn/kernel.h"
#include "bench.h"
#include "frame/isa.h"
#include "vok_native.h"

namespace vokbench {
namespace {

constexpr uint64_t kHeads = 32, kKvHeads = 8, kHeadDim = 128;

template <class E>
std::vector<float> sequential_same_split(const float* q, const E* k, const E* v, uint64_t seq, float scale,
                                         uint64_t threads) {
  const uint64_t group = kHeads / kKvHeads, rec = group * (kHeadDim + 2);
  vok::attn::SlotSplit sp = vok::attn::split_slots(seq, kKvHeads, threads);
  std::vector<float> part(kKvHeads * sp.slots * rec, 0.0f), out(kHeads * kHeadDim);
  for (uint64_t i = 0; i < kKvHeads * sp.slots; ++i)
    for (uint64_t j = 0; j < group; ++j) part[i * rec + group * kHeadDim + j] = -__builtin_inff();
  vok::attn::DecodeArgs<E> a{q, k, v, kHeadDim, group, seq * kHeadDim, seq * kHeadDim, scale};
  const uint8_t level = static_cast<uint8_t>(vok::isa());
  for (uint64_t i = 0; i < kKvHeads * sp.slots; ++i)
    vok::attn::run_slot(a, level, i, sp.slots, sp.slot_len, seq, part.data() + i * rec);
  vok::attn::merge(part.data(), out.data(), kKvHeads, group, kHeadDim, sp.slots, rec);
  return out;
}

std::string row_name(const char* type, uint64_t seq) {
  return std::string(type) + " seq " + std::to_string(seq) + " 32/8 heads d128";
}

template <class E>
void rows_for(Context& ctx, const char* type, uint64_t seq) {
  const std::string name = row_name(type, seq);
  if (!ctx.wanted("attn", name)) return;
  ctx.progress("attn/" + name + ": building caches");
  const uint64_t n = kKvHeads * seq * kHeadDim;
  // Keys then values in one blob, so the copies rotate both.
  std::vector<E> kv(2 * n);
  Rng r{seq * sizeof(E)};
  for (E& e : kv) {
    const float f = r.uniform(-1.0f, 1.0f);
    if constexpr (sizeof(E) == 4) {
      e = f;
    } else {
      uint32_t u;
      std::memcpy(&u, &f, 4);
      e = static_cast<uint16_t>(u >> 16);
    }
  }
  std::vector<float> q(kHeads * kHeadDim);
  for (float& x : q) x = r.uniform(-1.0f, 1.0f);
  const float scale = 0.08838834764f;  // 1/sqrt(128)
  std::vector<float> out(kHeads * kHeadDim);
  auto call_on = [&](const E* k, uint64_t t) {
    const E* v = k + n;
    if constexpr (sizeof(E) == 4)
      return vok_attn_decode_f32(q.data(), k, v, seq, kHeads, kKvHeads, kHeadDim, seq * kHeadDim, seq * kHeadDim,
                                 scale, out.data(), t);
    else
      return vok_attn_decode_bf16(q.data(), k, v, seq, kHeads, kKvHeads, kHeadDim, seq * kHeadDim,
                                  seq * kHeadDim, scale, out.data(), t);
  };
  std::vector<int> same;
  for (uint64_t t : ctx.threads()) {
    const std::vector<float> ref = sequential_same_split(q.data(), kv.data(), kv.data() + n, seq, scale, t);
    same.push_back(call_on(kv.data(), t) == 0 && same_bits(ref.data(), out.data(), out.size() * 4));
  }
  Copies copies(kv.data(), kv.size() * sizeof(E), ctx.opt.huge_operands);
  std::vector<E>().swap(kv);
  for (size_t ti = 0; ti < ctx.threads().size(); ++ti) {
    const uint64_t t = ctx.threads()[ti];
    int32_t status = 0;
    const Timing tm = ctx.measure(t, copies.count(), [&](uint64_t i) { status |= call_on(copies.as<E>(i), t); });
    Row row("attn", name, t, tm);
    row.bytes = 2.0 * n * sizeof(E) + 8.0 * kHeads * kHeadDim;
    row.identical = same[ti] && status == 0;
    const vok::attn::SlotSplit sp = vok::attn::split_slots(seq, kKvHeads, t);
    char note[96];
    std::snprintf(note, sizeof note, "%llu work items, %llu copies",
                  static_cast<unsigned long long>(kKvHeads * sp.slots),
                  static_cast<unsigned long long>(copies.count()));
    row.note = note;
    ctx.add(row);
  }
}

}  // namespace

void attn_rows(Context& ctx) {
  for (uint64_t seq : {4096, 32768}) {
    rows_for<float>(ctx, "f32", seq);
    rows_for<uint16_t>(ctx, "bf16", seq);
  }
}

}  // namespace vokbench
