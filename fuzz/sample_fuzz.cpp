// Fuzzes token sampling: arbitrary logits (every bit pattern), temperatures,
// top-k and top-p; a chosen token is always inside the vocabulary.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz_common.h"
#include "vok_native.h"

// Builds a small batch of logits and seeds from the fuzz input, calls vok_sample_pick with at most
// one argument spoiled by the switch, and compares the returned status with the one recorded in e.
// The buffers are sized before the switch can change rows or vocab, so a refused call still leaves
// the full token array to inspect. Success requires in-range tokens, failure requires untouched
// ones.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  fz::Expect e;
  uint64_t rows = p.ConsumeIntegralInRange<uint64_t>(1, 4);
  uint64_t vocab = p.ConsumeIntegralInRange<uint64_t>(1, 400);
  std::vector<float> logits(rows * vocab);
  if (p.ConsumeBool()) fz::fill_floats(p, logits.data(), logits.size());
  else
    for (auto& l : logits) l = p.ConsumeFloatingPointInRange<float>(-30, 30);
  std::vector<uint64_t> seeds(rows);
  for (auto& s : seeds) s = p.ConsumeIntegral<uint64_t>();
  // The narrow range passes the largest vocab, 400, so it covers both real cutoffs and keep-all.
  uint32_t top_k = p.ConsumeBool() ? p.ConsumeIntegralInRange<uint32_t>(0, 500) : p.ConsumeIntegral<uint32_t>();
  float temperature = p.ConsumeFloatingPointInRange<float>(-1, 3);
  float top_p = p.ConsumeFloatingPointInRange<float>(-0.5f, 1.5f);
  // The fill is above any vocab drawn here, so a row left unwritten on success also fails the
  // range check below.
  std::vector<uint32_t> tokens(rows, 0xDEADBEEFu);
  const float* lp = logits.data();
  const uint64_t* sp = seeds.data();
  uint32_t* tp = tokens.data();
  // Byte copies one byte off their type's alignment, for the spoils below.
  std::vector<uint8_t> odd_logits(rows * vocab * 4 + 1), odd_seeds(rows * 8 + 1),
      odd_tokens(rows * 4 + 1, 0xA5);
  // Starting at byte 1 makes the address odd; the extra byte of size keeps the copy in bounds.
  std::memcpy(odd_logits.data() + 1, logits.data(), rows * vocab * 4);
  std::memcpy(odd_seeds.data() + 1, seeds.data(), rows * 8);
  // Draws 13 and 14 spoil nothing.
  switch (p.ConsumeIntegralInRange<int>(0, 14)) {
    case 0: lp = nullptr; e.null = true; break;
    case 1: sp = nullptr; e.null = true; break;
    case 2: tp = nullptr; e.null = true; break;
    case 3: rows = 0; e.invalid = true; break;
    case 4: vocab = 0; e.invalid = true; break;
    // 2^63 * 2 = 2^64 wraps to 0 in 64 bits.
    case 5: vocab = ~uint64_t{0} / 2 + 1; rows = 2; e.invalid = true; break;  // rows*vocab overflows
    case 6: temperature = std::numeric_limits<float>::infinity(); e.invalid = true; break;
    case 7: temperature = std::numeric_limits<float>::quiet_NaN(); e.invalid = true; break;
    case 8: top_p = -std::numeric_limits<float>::infinity(); e.invalid = true; break;
    case 9: top_p = std::numeric_limits<float>::quiet_NaN(); e.invalid = true; break;
    case 10: lp = reinterpret_cast<const float*>(odd_logits.data() + 1); e.invalid = true; break;
    case 11: sp = reinterpret_cast<const uint64_t*>(odd_seeds.data() + 1); e.invalid = true; break;
    case 12: tp = reinterpret_cast<uint32_t*>(odd_tokens.data() + 1); e.invalid = true; break;
    default: break;
  }
  // Receives e as well, so the expected status is read only after this call.
  uint64_t threads = fz::thread_count(p, e);
  int32_t s = vok_sample_pick(lp, rows, vocab, sp, top_k, tp, temperature, top_p, threads);
  FUZZ_CHECK(s == e.status());
  for (uint8_t b : odd_tokens) FUZZ_CHECK(b == 0xA5);  // never written: misaligned, so refused
  for (uint32_t t : tokens) {
    if (s != 0) FUZZ_CHECK(t == 0xDEADBEEFu);
    else FUZZ_CHECK(t < vocab);
  }
  return 0;
}
