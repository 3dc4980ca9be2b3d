// Token sampling: one token per row of logits, greedy or by a seeded
// Gumbel-max draw under temperature, top-k and top-p.
//
// A row's choice is a pure function of its logits, the parameters and its
// seed. Both thresholds are order keys found by three-pass radix selection
// (11 + 11 + 10 bits). Only the first pass of each threshold looks at the
// whole row; the row is then narrowed once to the indices whose key lies in
// or above the bin that pass chose, in increasing index order, and the later
// passes, the weights of the top-p cut and the final draw run over that list
// alone. Every value that can survive the cuts is in the list, so narrowing
// changes the cost, not the result.
//
// The draw keeps the highest Gumbel score, ties to the lowest index. It
// starts from a maximum of the row and computes the hash and the two
// logarithms only for values whose score bound (value plus the largest noise
// of their run of draw bits) can still reach the best score.
#include "sample/sample.h"

#include <math.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "frame/alloc.h"
#include "frame/pool.h"
#include "frame/status.h"
#include "sample/row.h"

namespace vok::sample {
namespace {

// Span below the maximum whose bins the first weight scan of a top-p cut
// without top-k collects.
constexpr float kTopSpan = 12.0f;

// Token indices and the per-bin counts of the top-k passes are 32-bit, so a
// row may hold at most 2^32 - 1 values.
constexpr uint64_t kMaxVocab = 0xFFFFFFFFull;

// Scans the bins from the top, adding them up, until the running total
// including the current bin reaches `remaining`. Then sets `bin`, reduces
// `remaining` by the total of the bins above it and returns true; false when
// the total never reaches it.
template <class H>
bool select_bin(const H* h, uint64_t& remaining, uint32_t& bin) {
  uint64_t run = 0;
  for (uint32_t b = kBins; b-- > 0;) {
    uint64_t above = run;
    run += h[b];
    if (run >= remaining) {
      bin = b;
      remaining -= above;
      return true;
    }
  }
  return false;
}

// Gumbel-max score of value s with draw bits v: u = (v + 1/2) 2^-23 lies
// strictly between 0 and 1 and is exact in f32.
inline float gumbel_score(float s, uint32_t v) {
  float u = (static_cast<float>(v) + 0.5f) * 0x1p-23f;
  return s - ::logf(-::logf(u));
}

// Running state of the draw: the highest score, ties going to the lowest
// index, which is what a scan in increasing index order keeping strictly
// greater scores yields. Candidates can thus be offered in any order after a
// start from any candidate. A NaN score never wins; -inf never wins either,
// as the start is -inf with index 0.
struct Draw {
  float m;
  uint32_t t;
  uint64_t seed;
  const float* bound;
  float best = -INFINITY;
  uint64_t choice = 0;

  void offer(float s, uint64_t i) {
    // fl(s - noise) <= fl(s + bound) < best: the score cannot reach the best.
    if (s + kGumbelBound < best) return;
    if (kWindow > s - m) return;  // NaN differences stay in and score NaN
    if (order_key(s) < t) return;
    const uint32_t v = draw_bits(i, seed);
    if (s + bound[v >> kNoiseShift] < best) return;
    float score = gumbel_score(s, v);
    if (score > best || (score == best && i < choice)) {
      best = score;
      choice = i;
    }
  }
};

uint32_t key_at(const float* x, uint32_t i, float inv_t) { return order_key(x[i] * inv_t); }

// Passes 2 and 3 of a count selection over the listed indices, all of whose
// keys are at or above prefix `t`. Returns the full key.
uint32_t count_passes(const float* x, float inv_t, const uint32_t* list, uint64_t count,
                      uint32_t t, uint64_t remaining) {
  uint32_t h[kBins];
  std::memset(h, 0, sizeof h);
  uint32_t b = 0;
  for (uint64_t j = 0; j < count; ++j) {
    uint32_t k = key_at(x, list[j], inv_t);
    if ((k ^ t) < (1u << 21)) ++h[(k >> 10) & (kBins - 1)];
  }
  if (select_bin(h, remaining, b)) t |= b << 10;
  std::memset(h, 0, sizeof h);
  for (uint64_t j = 0; j < count; ++j) {
    uint32_t k = key_at(x, list[j], inv_t);
    if ((k ^ t) < (1u << 10)) ++h[k & (kBins - 1)];
  }
  if (select_bin(h, remaining, b)) t |= b;
  return t;
}

// Passes 2 and 3 of the weighted selection over the keys and weights of the
// values in the bin that pass 1 chose (prefix t).
uint32_t weight_passes(const uint32_t* keys, const uint32_t* w, uint64_t count, uint32_t t,
                       uint64_t remaining) {
  uint64_t h[kBins];
  std::memset(h, 0, sizeof h);
  uint32_t b = 0;
  for (uint64_t j = 0; j < count; ++j) h[(keys[j] >> 10) & (kBins - 1)] += w[j];
  if (select_bin(h, remaining, b)) t |= b << 10;
  std::memset(h, 0, sizeof h);
  for (uint64_t j = 0; j < count; ++j)
    if ((keys[j] ^ t) < (1u << 10)) h[keys[j] & (kBins - 1)] += w[j];
  if (select_bin(h, remaining, b)) t |= b;
  return t;
}

// Target of the top-p selection for total weight W.
uint64_t mass_target(float top_p, uint64_t W) {
  uint64_t T = to_u64_sat(top_p * static_cast<float>(W));
  return T == 0 ? 1 : T;
}

// Weight of value s of a list: 0 outside the window below the maximum.
uint64_t weight_of(float s, float m) {
  float d = s - m;
  return d >= kWindow ? fixed_weight(d) : 0;
}

// One sampled row: its logits, the scale, the largest scaled value and,
// once a cut has looked at the whole row, the candidate list: the indices
// whose key lies in or above the bin that cut's first pass chose, in
// increasing order (after a top-k cut, exactly its survivors).
struct Row {
  Row(const Scans& scans, const float* logits, uint64_t vocab, float scale)
      : sc(scans), x(logits), n(vocab), inv_t(scale) {}

  const Scans& sc;
  const float* x;
  uint64_t n;
  float inv_t;
  float m = -INFINITY;
  Buffer<uint32_t> list;
  uint64_t count = 0;
  bool narrowed = false;

  float s(uint64_t i) const { return x[i] * inv_t; }
  uint32_t key(uint64_t i) const { return order_key(s(i)); }

  // Narrows the row to the indices whose key is at least lo.
  void narrow(uint32_t lo) {
    list = Buffer<uint32_t>(n, false);
    count = sc.gather(x, n, inv_t, lo, list.data());
    narrowed = true;
  }
};

// Top-k threshold, from the first-pass counts of every key: narrows the row
// to the chosen bin and above, finishes the selection over that list and
// keeps only the survivors (keys at or above the threshold).
uint32_t top_k_cut(Row& row, const uint32_t* hk, uint32_t top_k) {
  uint64_t remaining = top_k;
  uint32_t b1 = 0;
  select_bin(hk, remaining, b1);  // top_k < n: always reached
  row.narrow(b1 << 21);
  const uint32_t tk =
      count_passes(row.x, row.inv_t, row.list.data(), row.count, b1 << 21, remaining);
  uint64_t kept = 0;
  for (uint64_t j = 0; j < row.count; ++j)
    if (row.key(row.list[j]) >= tk) row.list[kept++] = row.list[j];
  row.count = kept;
  return tk;
}

// Outcome of the first weighted pass of a top-p selection: the bin in which
// the running weight reaches the target, and the weight still to find there.
struct MassBin {
  bool reached = false;
  uint32_t bin = 0;
  uint64_t remaining = 0;
};

// First weighted pass over the survivors of a top-k cut: every other value
// has no weight.
MassBin survivor_mass(const Row& row, float top_p, uint64_t* hw) {
  uint64_t W = 0;
  for (uint64_t j = 0; j < row.count; ++j) {
    const float s = row.s(row.list[j]);
    const uint64_t w = weight_of(s, row.m);
    hw[order_key(s) >> 21] += w;
    W += w;
  }
  MassBin r;
  r.remaining = mass_target(top_p, W);
  r.reached = select_bin(hw, r.remaining, r.bin);
  return r;
}

// First weighted pass over the whole row; narrows the row to the chosen bin
// and above. Only the bins within kTopSpan of the maximum are collected at
// first: values further down weigh less than 2^-17 of it each, so the target
// is nearly always reached in those bins, and then the bins below cannot
// change the outcome. Otherwise all bins, in a second scan.
MassBin row_mass(Row& row, float top_p, uint64_t* hw) {
  const uint32_t lo_bin = order_key(row.m - kTopSpan) >> 21;
  const uint64_t W = row.sc.weight_hist(row.x, row.n, row.inv_t, row.m, lo_bin, hw);
  const uint64_t T = mass_target(top_p, W);
  MassBin r;
  r.remaining = T;
  r.reached = select_bin(hw, r.remaining, r.bin);
  if (!r.reached && lo_bin > 0) {
    std::memset(hw, 0, kBins * sizeof *hw);
    row.sc.weight_hist(row.x, row.n, row.inv_t, row.m, 0, hw);
    r.remaining = T;
    r.reached = select_bin(hw, r.remaining, r.bin);
  }
  // Every later candidate has a key in or above the chosen bin.
  if (r.reached) row.narrow(r.bin << 21);
  return r;
}

// Top-p threshold: the first pass over the top-k survivors or the whole row,
// then passes 2 and 3 over the keys and weights of the chosen bin. A first
// pass that never reaches the target leaves the threshold at 0.
uint32_t top_p_cut(Row& row, float top_p) {
  uint64_t hw[kBins];
  std::memset(hw, 0, sizeof hw);
  const MassBin first = row.narrowed ? survivor_mass(row, top_p, hw) : row_mass(row, top_p, hw);
  if (!first.reached) return 0;
  Buffer<uint32_t> keys(row.count + 8, false), w(row.count + 8, false);
  const uint64_t in_bin = row.sc.bin_weights(row.x, row.inv_t, row.m, row.list.data(), row.count,
                                             first.bin, keys.data(), w.data());
  return weight_passes(keys.data(), w.data(), in_bin, first.bin << 21, first.remaining);
}

// The Gumbel-max draw over the candidates: keys at or above t, values not
// more than 21 below m. t is 0 or the key of a value of the row. When m is
// -inf every candidate scores -inf or NaN; when t lies above the key of +inf
// only NaN values remain. Either way no score beats -inf: the choice is 0.
// Otherwise a value equal to m with a key at or above t (+0 where m is a
// zero of either sign) is a candidate. Starting from its score, vector
// filters drop every value whose score bound cannot reach it, and the rest
// pay for the two logarithms.
uint32_t draw(Row& row, uint64_t seed, uint32_t t) {
  if (row.m == -INFINITY || t > order_key(INFINITY)) return 0;
  Draw d{row.m, t, seed, noise_bounds()};
  auto top = [&](uint64_t i) { return row.s(i) == row.m && row.key(i) >= t; };
  uint64_t j = 0;
  if (row.narrowed) {
    while (!top(row.list[j])) ++j;
    d.offer(row.s(row.list[j]), row.list[j]);
  } else {
    while (!top(j)) ++j;
    d.offer(row.s(j), j);
    row.list = Buffer<uint32_t>(row.n, false);
    row.count = row.sc.contenders(row.x, row.n, row.inv_t, d.best, row.m, row.list.data());
  }
  const uint64_t count =
      row.sc.shortlist(row.x, row.inv_t, seed, d.bound, d.best, row.list.data(), row.count);
  for (uint64_t c = 0; c < count; ++c) d.offer(row.s(row.list[c]), row.list[c]);
  return static_cast<uint32_t>(d.choice);
}

}  // namespace

// The noise rises with u, so a run's bound is the noise at its top plus a
// margin far above the error of two logf calls.
const float* noise_bounds() {
  struct Table {
    float b[kNoiseRuns];
    Table() {
      for (uint32_t k = 0; k < kNoiseRuns; ++k) {
        float u = (static_cast<float>(((k + 1) << kNoiseShift) - 1) + 0.5f) * 0x1p-23f;
        b[k] = -::logf(-::logf(u)) + 1e-3f;
      }
    }
  };
  static const Table table;
  return table.b;
}

// The draw of a row whose scaled values overflowed although its logits are
// finite: a temperature so small that the largest logit times its
// reciprocal is infinite (or the reciprocal itself is, which also makes 0
// times it NaN). The draw over such values would tie every infinity and go
// to the lowest index, whatever the logits. In exact arithmetic a logit
// below the largest one, xm, is then more than 21 below it after scaling
// (distinct floats differ by at least |xm| 2^-24, and |xm| inv_t is beyond
// the largest float), so it could never be chosen; every index of xm
// survives any top-k or top-p cut, and they tie in s. The draw is thus the
// index of xm with the largest noise, ties going to the lowest index, as
// the Gumbel-max draw over exact values would give: the draw with every
// index of xm offered at s = m = 0.
uint32_t draw_among_largest(const float* x, uint64_t n, float xm, uint64_t seed) {
  Draw d{0.0f, 0, seed, noise_bounds()};
  for (uint64_t i = 0; i < n; ++i)
    if (x[i] == xm) d.offer(0.0f, i);
  return static_cast<uint32_t>(d.choice);
}

uint32_t pick_row(const Params& p, const float* x, uint64_t seed, const Scans& sc) {
  if (p.inv_t == 0.0f) return static_cast<uint32_t>(sc.argmax(x, p.vocab));

  const bool cut_k = p.top_k != 0 && p.top_k < p.vocab;
  const bool cut_p = p.top_p < 1.0f;
  Row row(sc, x, p.vocab, p.inv_t);
  // The counts of the first top-k pass come with the maximum, in one scan.
  uint32_t hk[kBins];
  if (cut_k) std::memset(hk, 0, sizeof hk);
  row.m = sc.max_hist(x, row.n, row.inv_t, cut_k ? hk : nullptr);
  if (std::isinf(row.m)) {
    // Infinite logits keep the draw over their scaled values; finite ones
    // that overflowed in the scaling do not.
    const float xm = x[sc.argmax(x, p.vocab)];
    if (std::isfinite(xm)) return draw_among_largest(x, p.vocab, xm, seed);
  }

  const uint32_t tk = cut_k ? top_k_cut(row, hk, p.top_k) : 0;
  const uint32_t tp = cut_p ? top_p_cut(row, p.top_p) : 0;
  return draw(row, seed, tk > tp ? tk : tp);
}

int32_t sample_pick_with(const Scans& sc, const float* logits, uint64_t rows, uint64_t vocab,
                         const uint64_t* seeds, uint32_t top_k, uint32_t* tokens,
                         float temperature, float top_p, uint64_t threads) {
  if (!logits || !seeds || !tokens) return ERR_NULL;
  if (!aligned(logits, alignof(float)) || !aligned(seeds, alignof(uint64_t)) ||
      !aligned(tokens, alignof(uint32_t)))
    return ERR_INVALID;
  if (rows == 0 || vocab == 0 || !product_ok(rows, vocab) || vocab > kMaxVocab) return ERR_INVALID;
  if (!std::isfinite(temperature) || !std::isfinite(top_p)) return ERR_INVALID;
  uint64_t resolved = 0;
  if (resolve_threads(threads, &resolved) != OK) return ERR_INVALID;

  const Params p{vocab, top_k, temperature > 0.0f ? 1.0f / temperature : 0.0f, top_p};
  auto row = [&](uint64_t r) { tokens[r] = pick_row(p, logits + r * vocab, seeds[r], sc); };
  if (rows == 1 || resolved == 1) {
    for (uint64_t r = 0; r < rows; ++r) row(r);
  } else {
    // Rows are independent: each writes its own slot and owns its storage.
    parallel_for(rows, row);
  }
  return OK;
}

}  // namespace vok::sample

namespace vok {

int32_t sample_pick(const float* logits, uint64_t rows, uint64_t vocab, const uint64_t* seeds,
                    uint32_t top_k, uint32_t* tokens, float temperature, float top_p,
                    uint64_t threads) {
  return sample::sample_pick_with(sample::best_scans(), logits, rows, vocab, seeds, top_k, tokens,
                                  temperature, top_p, threads);
}

}  // namespace vok
