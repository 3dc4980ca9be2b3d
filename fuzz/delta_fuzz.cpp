// Fuzzes the delta-rule step: argument checks and the step itself on small
// honest shapes, twice in a row so the advanced state is used again.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fuzz_common.h"
#include "vok_native.h"

namespace {

using fz::Expect;

// Drives two consecutive delta steps over the same buffers, so the second reads whatever state the
// first left. Buf fills a float array from the input or with zeros; the entry point then sizes a
// consistent set of them, may spoil one argument, and calls. A refused first call must change
// neither the output nor the snapshotted buffers, and ends the run; an accepted one must be
// followed by a second success.
struct Buf {
  fz::Out v;
  explicit Buf(FuzzedDataProvider& p, size_t n, bool tame) : v(n) {
    for (size_t i = 0; i < n; ++i)
      v.data()[i] = tame ? p.ConsumeFloatingPointInRange<float>(-3, 3) : 0.0f;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  Expect e;
  uint64_t kh = p.ConsumeIntegralInRange<uint64_t>(1, 3);
  uint64_t vh = kh * p.ConsumeIntegralInRange<uint64_t>(1, 3);
  uint64_t kd = p.ConsumeIntegralInRange<uint64_t>(1, 40);
  uint64_t vd = p.ConsumeIntegralInRange<uint64_t>(1, 40);
  uint64_t kernel = p.ConsumeIntegralInRange<uint64_t>(1, 5);
  // The channel count must equal this sum: kh 2, kd 3, vh 4 and vd 5 give 12 + 20 = 32.
  uint64_t channels = 2 * kh * kd + vh * vd;
  Buf qkv(p, channels, true), conv_state(p, channels * kernel, true), conv_w(p, channels * kernel, true),
      bias(p, channels, true), gate(p, vh * vd, true), alpha(p, vh, true), beta(p, vh, true),
      a_log(p, vh, true), dt(p, vh, true), state(p, vh * kd * vd, true), norm(p, vd, true), out(p, vh * vd, false);
  // Raw bit patterns in a few places: NaN and infinities must only propagate.
  if (p.ConsumeBool()) fz::fill_floats(p, qkv.v.data(), p.ConsumeIntegralInRange<size_t>(0, channels));
  // Buf has just overwritten the sentinel with zeros; without this refill untouched() would fail
  // after a correct refusal.
  std::fill(out.v.v.begin(), out.v.v.end(), fz::SENTINEL);
  float eps = p.ConsumeFloatingPointInRange<float>(0, 1e-3f);
  // A null bias is a valid argument, so case 3 misaligns it where the other pointer cases null
  // theirs.
  const float* biasp = p.ConsumeBool() ? bias.v.data() : nullptr;
  // Indices match the case numbers below; slot 3 is a placeholder because bias travels in biasp.
  float* ptrs[12] = {qkv.v.data(), conv_state.v.data(), conv_w.v.data(), nullptr, gate.v.data(), alpha.v.data(),
                     beta.v.data(), a_log.v.data(), dt.v.data(), state.v.data(), norm.v.data(), out.v.data()};
  // Taken after the raw patterns are written, and held as 32-bit words so that equal NaN patterns
  // compare equal.
  std::vector<uint32_t> before_state = state.v.v, before_qkv = qkv.v.v, before_conv = conv_state.v.v;
  fz::Misalignable<float> bent(channels);
  int spoil = p.ConsumeIntegralInRange<int>(0, 24);
  switch (spoil) {
    case 0: case 1: case 2: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11:
      ptrs[spoil] = nullptr; e.null = true; break;
    case 3: biasp = bent.shifted(2); e.invalid = true; break;
    case 12: kd = 257; e.invalid = true; break;
    case 13: channels += 1; e.invalid = true; break;
    // The buffers keep their old size, so this call relies on being refused before anything is
    // read.
    case 14: vh += 1; e.invalid = true; break;  // breaks both the multiple and the channel sum
    case 15: eps = -1e-6f; e.invalid = true; break;
    case 16: eps = std::numeric_limits<float>::quiet_NaN(); e.invalid = true; break;
    case 17: kernel = 0; e.invalid = true; break;
    case 18: kernel = fz::huge(p); e.invalid = true; break;
    case 19: ptrs[9] = bent.shifted(1); e.invalid = true; break;
    default: break;
  }
  uint64_t threads = fz::thread_count(p, e);
  int32_t s = vok_delta_step(ptrs[0], ptrs[1], ptrs[2], biasp, channels, kernel, eps, ptrs[4], ptrs[5], ptrs[6],
                             ptrs[7], ptrs[8], ptrs[9], kh, vh, kd, vd, ptrs[10], ptrs[11], threads);
  FUZZ_CHECK(s == e.status());
  if (s != 0) {
    FUZZ_CHECK(out.v.untouched());
    FUZZ_CHECK(state.v.v == before_state && qkv.v.v == before_qkv && conv_state.v.v == before_conv);
    return 0;
  }
  // A second token continues from the advanced state.
  s = vok_delta_step(ptrs[0], ptrs[1], ptrs[2], biasp, channels, kernel, eps, ptrs[4], ptrs[5], ptrs[6], ptrs[7],
                     ptrs[8], ptrs[9], kh, vh, kd, vd, ptrs[10], ptrs[11], threads);
  // The arguments are unchanged and were accepted once, so NaN or infinity in the advanced state
  // must not turn into an error status.
  FUZZ_CHECK(s == 0);
  return 0;
}
