// Fuzzes both decode-attention exports: argument checks and the kernel on
// small honest shapes with arbitrary cache contents.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fuzz_common.h"
#include "vok_native.h"

namespace {

using fz::Expect;

// Turns one fuzz input into one call of the bf16 or f32 decode attention, T selecting both the
// element type and the export. Buffers are sized from honest shapes first, then a switch may alter
// one argument and note the expected refusal in e. The returned status must match e exactly, and a
// refused call must leave the output sentinel intact.
template <class T>
void run(FuzzedDataProvider& p, bool bf16) {
  Expect e;
  uint64_t seq = p.ConsumeIntegralInRange<uint64_t>(1, 150);
  uint64_t kv = p.ConsumeIntegralInRange<uint64_t>(1, 4);
  uint64_t group = p.ConsumeIntegralInRange<uint64_t>(1, 36);
  uint64_t hd = p.ConsumeIntegralInRange<uint64_t>(1, 40);
  // ks and vs are strides with up to 5 spare elements: seq 3, hd 4 and slack 2 give 14 elements
  // per kv head.
  uint64_t ks = seq * hd + p.ConsumeIntegralInRange<uint64_t>(0, 5);
  uint64_t vs = seq * hd + p.ConsumeIntegralInRange<uint64_t>(0, 5);
  uint64_t heads = kv * group;
  std::vector<float> q(heads * hd);
  std::vector<T> keys(kv * ks), values(kv * vs);
  fz::fill_floats(p, q.data(), q.size());
  if constexpr (sizeof(T) == 2) {
    fz::fill_words(p, keys.data(), keys.size());
    fz::fill_words(p, values.data(), values.size());
  } else {
    // Mostly tame values so the softmax paths are reached, some raw patterns.
    for (auto& k : keys) k = p.ConsumeBool() ? p.ConsumeFloatingPointInRange<float>(-4, 4) : 0.5f;
    for (auto& v : values) v = p.ConsumeFloatingPointInRange<float>(-4, 4);
  }
  float scale = p.ConsumeFloatingPointInRange<float>(-2, 2);
  fz::Out out(heads * hd);
  // The switch alters these copies, so the buffers stay valid and out can still be inspected when
  // op is null.
  const float* qp = q.data();
  const T* kp = keys.data();
  const T* vp = values.data();
  float* op = out.data();
  fz::Misalignable<T> bent(keys.size());
  // Values 14 to 20 leave the call honest, as does 7 when kv is 1, since any head count is then a
  // multiple.
  switch (p.ConsumeIntegralInRange<int>(0, 20)) {
    case 0: qp = nullptr; e.null = true; break;
    case 1: kp = nullptr; e.null = true; break;
    case 2: vp = nullptr; e.null = true; break;
    case 3: op = nullptr; e.null = true; break;
    case 4: seq = 0; e.invalid = true; break;
    case 5: hd = 0; e.invalid = true; break;
    case 6: kv = 0; e.invalid = true; break;
    case 7: if (kv > 1) { heads += 1; e.invalid = true; } break;  // not a multiple of kv
    case 8: scale = std::numeric_limits<float>::infinity(); e.invalid = true; break;
    case 9: scale = std::numeric_limits<float>::quiet_NaN(); e.invalid = true; break;
    case 10: ks = seq * hd - 1; e.invalid = true; break;
    case 11: vs = fz::huge(p); e.invalid = true; break;
    case 12: kp = bent.shifted(1); e.invalid = true; break;
    case 13: hd = ~uint64_t{0} - 1; e.invalid = true; break;
    default: break;
  }
  // This can add a second fault; a null pointer still wins, so null q with 1025 threads expects
  // -1.
  uint64_t threads = fz::thread_count(p, e);
  int32_t s;
  if constexpr (sizeof(T) == 2)
    s = vok_attn_decode_bf16(qp, kp, vp, seq, heads, kv, hd, ks, vs, scale, op, threads);
  else
    s = vok_attn_decode_f32(qp, kp, vp, seq, heads, kv, hd, ks, vs, scale, op, threads);
  FUZZ_CHECK(s == e.status());
  if (s != 0) FUZZ_CHECK(out.untouched());
  (void)bf16;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  if (p.ConsumeBool()) run<uint16_t>(p, true);
  else run<float>(p, false);
  return 0;
}
