// Decode attention rows: 32 query heads over 8 key/value heads, head_dim 128,
// f32 and bf16 caches. Bytes are the cache bytes one call reads (every key
// and value row once); "identical" says whether the call gave the same bits
// as running its work items one after the other on one thread with the same
// slot split.
//
// This machine is shared, so the percent column compares with a read probe
// timed in alternation with the calls of the row itself (same threads, same
// moment), not with the probe taken once at start-up.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "attn/kernel.h"
#include "bench.h"
#include "frame/alloc.h"
#include "frame/isa.h"
#include "frame/pool.h"
#include "vok_native.h"

namespace {

// Read probe over `buf` with `threads` readers; returns bytes read.
uint64_t probe(const vok::Buffer<uint8_t>& buf, uint64_t threads, std::atomic<uint64_t>& sink) {
  return vokbench::probe_pass(buf.data(), buf.size(), threads, sink);
}

double seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

constexpr uint64_t kHeads = 32, kKvHeads = 8, kHeadDim = 128;

template <class E>
std::vector<float> sequential_same_split(const float* q, const E* k, const E* v, uint64_t seq,
                                         float scale, uint64_t threads) {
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

std::string row_name(const char* type, uint64_t seq);

template <class E>
void rows_for(vokbench::Context& ctx, const char* type, uint64_t seq,
              const vok::Buffer<uint8_t>& probe_buf) {
  const uint64_t thread_counts[] = {1, 2};
  const std::string name = row_name(type, seq);
  if (!ctx.wanted("attn", name)) return;
  const uint64_t n = kKvHeads * seq * kHeadDim;
  vok::Buffer<E> k(n, false), v(n, false);
  std::vector<float> q(kHeads * kHeadDim);
  uint64_t s = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    s ^= s << 13; s ^= s >> 7; s ^= s << 17;
    return static_cast<float>(static_cast<int64_t>(s >> 40) - (1 << 23)) / float(1 << 23);
  };
  for (uint64_t i = 0; i < n; ++i) {
    float a = next(), b = next();
    if constexpr (sizeof(E) == 4) {
      k[i] = a;
      v[i] = b;
    } else {
      uint32_t ua, ub;
      std::memcpy(&ua, &a, 4);
      std::memcpy(&ub, &b, 4);
      k[i] = static_cast<uint16_t>(ua >> 16);
      v[i] = static_cast<uint16_t>(ub >> 16);
    }
  }
  for (float& x : q) x = next();
  const float scale = 0.08838834764f;  // 1/sqrt(128)
  std::vector<float> out(kHeads * kHeadDim);
  for (const uint64_t t : thread_counts) {
    auto call = [&] {
      if constexpr (sizeof(E) == 4)
        vok_attn_decode_f32(q.data(), k.data(), v.data(), seq, kHeads, kKvHeads, kHeadDim,
                            seq * kHeadDim, seq * kHeadDim, scale, out.data(), t);
      else
        vok_attn_decode_bf16(q.data(), k.data(), v.data(), seq, kHeads, kKvHeads, kHeadDim,
                             seq * kHeadDim, seq * kHeadDim, scale, out.data(), t);
    };
    vokbench::Row row;
    row.family = "attn";
    row.name = name;
    row.threads = t;
    // Alternate probe and call; medians of each.
    std::atomic<uint64_t> sink{0};
    call();
    uint64_t probe_bytes = probe(probe_buf, t, sink);
    std::vector<double> tp, ta;
    const int rounds = ctx.quick ? 5 : 11;
    for (int r = 0; r < rounds; ++r) {
      tp.push_back(seconds([&] { probe(probe_buf, t, sink); }));
      ta.push_back(seconds(call));
      ta.push_back(seconds(call));
    }
    row.median_s = median(ta);
    row.ref_bw = static_cast<double>(probe_bytes) / median(tp);
    row.bytes = 2.0 * static_cast<double>(n) * sizeof(E);
    std::vector<float> seqref = sequential_same_split(q.data(), k.data(), v.data(), seq, scale, t);
    call();
    row.identical = vokbench::same_bits(seqref.data(), out.data(), out.size()) ? "yes" : "NO";
    vok::attn::SlotSplit sp = vok::attn::split_slots(seq, kKvHeads, t);
    char note[96];
    std::snprintf(note, sizeof note, "%llu items; probe %.2f GB/s alongside",
                  static_cast<unsigned long long>(kKvHeads * sp.slots), row.ref_bw / 1e9);
    row.note = note;
    ctx.add(row);
  }
}

std::string row_name(const char* type, uint64_t seq) {
  return std::string(type) + " seq " + std::to_string(seq) + " 32/8 heads d128";
}

void attn_family(vokbench::Context& ctx) {
  bool any = false;
  for (uint64_t seq : {4096, 32768})
    for (const char* type : {"f32", "bf16"}) any = any || ctx.wanted("attn", row_name(type, seq));
  if (!any) return;
  const uint64_t probe_bytes = ctx.quick ? (uint64_t{256} << 20) : (uint64_t{1} << 30);
  vok::Buffer<uint8_t> probe_buf(probe_bytes, false);
  std::memset(probe_buf.data(), 1, probe_bytes);
  for (uint64_t seq : {4096, 32768}) {
    rows_for<float>(ctx, "f32", seq, probe_buf);
    rows_for<uint16_t>(ctx, "bf16", seq, probe_buf);
  }
}

}  // namespace

VOK_BENCH_FAMILY("attn", 30, attn_family);
