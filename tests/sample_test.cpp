// Token sampling: every scan form and the export at every thread count
// against the plain reference, the edges of the choice rules, a statistical
// check of the draw, the scans one by one, and the argument checks.
#include <math.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "frame/pool.h"
#include "reference/sample_ref.h"
#include "sample/row.h"
#include "support.h"
#include "vok_native.h"

namespace {

using vok::sample::Scans;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kNegNaN = vt::from_bits(0xFFC00000u);

std::vector<const Scans*> forms() {
  int n = 0;
  const Scans* const* f = vok::sample::scan_forms(&n);
  return std::vector<const Scans*>(f, f + n);
}

// Roughly normal values (sum of four uniforms) with standard deviation `sd`.
float normalish(vt::Rng& g, float sd) {
  float a = g.uniform(-1, 1) + g.uniform(-1, 1) + g.uniform(-1, 1) + g.uniform(-1, 1);
  return a * sd * 0.866f;
}

// Fixture rows: each kind stresses one part of the choice.
enum class Kind { Normal, Peaked, Specials, SmallInts, Flat, AllNegInf, AllNaN, PosInf, OneBin, Pass3Bin, Far, Deep };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Normal: return "normal";
    case Kind::Peaked: return "peaked";
    case Kind::Specials: return "specials";
    case Kind::SmallInts: return "small_ints";
    case Kind::Flat: return "flat";
    case Kind::AllNegInf: return "all_neg_inf";
    case Kind::AllNaN: return "all_nan";
    case Kind::PosInf: return "pos_inf";
    case Kind::OneBin: return "one_bin";
    case Kind::Pass3Bin: return "pass3_bin";
    case Kind::Far: return "far";
    case Kind::Deep: return "deep";
  }
  return "?";
}

std::vector<float> make_row(Kind kind, uint64_t n, uint64_t seed) {
  vt::Rng g(seed * 7919 + static_cast<uint64_t>(kind));
  std::vector<float> x(n);
  switch (kind) {
    case Kind::Normal:
      for (auto& v : x) v = normalish(g, 3.0f);
      break;
    case Kind::Peaked:  // a few tokens far above a broad bulk
      for (auto& v : x) v = normalish(g, 2.0f);
      for (uint64_t j = 0; j < 1 + n / 50; ++j) x[g.next() % n] = g.uniform(8, 16);
      break;
    case Kind::Specials: {  // NaN of both signs, infinities, signed zeros, subnormals
      auto r = vt::random_floats(n, seed, true);
      for (uint64_t i = 0; i < n; ++i) x[i] = std::isfinite(r[i]) ? r[i] * 12.0f : r[i];
      if (n > 3) x[g.next() % n] = kNegNaN;
      break;
    }
    case Kind::SmallInts: {  // many exact ties
      auto r = vt::small_ints(n, seed, 3);
      for (uint64_t i = 0; i < n; ++i) x[i] = r[i];
      break;
    }
    case Kind::Flat:
      for (auto& v : x) v = 2.5f;
      break;
    case Kind::AllNegInf:
      for (auto& v : x) v = -kInf;
      break;
    case Kind::AllNaN:
      for (uint64_t i = 0; i < n; ++i) x[i] = (i % 3 == 1) ? kNegNaN : kNaN;
      break;
    case Kind::PosInf:
      for (auto& v : x) v = normalish(g, 3.0f);
      x[g.next() % n] = kInf;
      x[g.next() % n] = kInf;
      break;
    case Kind::OneBin:  // all keys share their top 11 bits: [16, 20)
      for (auto& v : x) v = g.uniform(16.0f, 20.0f);
      break;
    case Kind::Pass3Bin:  // keys share their top 22 bits: cuts fall inside a pass-3 bin
      for (auto& v : x) v = vt::from_bits(0x41800000u + static_cast<uint32_t>(g.next() % 300));
      break;
    case Kind::Deep:  // one maximum over a bulk about 12.5 below it; in long rows the
                      // bulk holds a third of the mass
      for (auto& v : x) v = g.uniform(-0.9f, -0.1f);
      x[g.next() % n] = 12.0f;
      break;
    case Kind::Far:  // one maximum, the rest around 21 below it
      for (auto& v : x) v = -21.0f + g.uniform(-0.05f, 0.05f);
      x[g.next() % n] = 0.0f;
      break;
  }
  return x;
}

struct Case {
  float temperature;
  uint32_t top_k;
  float top_p;
};

const Case kCases[] = {
    {0.0f, 0, 1.0f},          {-1.0f, 5, 0.5f},         {-0.0f, 0, 0.3f},
    {1.0f, 0, 1.0f},          {0.8f, 40, 0.95f},        {1.0f, 1, 1.0f},
    {1.0f, 2, 1.0f},          {0.7f, 0, 0.9f},          {1.0f, 0, 0.0f},
    {1.0f, 0, -3.0f},         {1.3f, 3, 0.5f},          {1.0f, 17, 0.2f},
    {2.0f, 7, 0.99999994f},   {1.0f, 0, 1.5f},          {1e-30f, 0, 0.9f},
    {1e-45f, 4, 0.9f},        {1e30f, 0, 0.5f},         {0.5f, 0x80000000u, 0.6f},
    {1.0f, 0xFFFFFFFFu, 1.0f}, {0.25f, 1000, 0.999f},
};

const uint64_t kSizes[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 300, 1111, 5003};
const Kind kKinds[] = {Kind::Normal,    Kind::Peaked,  Kind::Specials, Kind::SmallInts,
                       Kind::Flat,      Kind::AllNegInf, Kind::AllNaN, Kind::PosInf,
                       Kind::OneBin,    Kind::Pass3Bin, Kind::Far,      Kind::Deep};

std::string describe(Kind k, uint64_t n, const Case& c) {
  return std::string(kind_name(k)) + " vocab=" + std::to_string(n) +
         " T=" + std::to_string(c.temperature) + " k=" + std::to_string(c.top_k) +
         " p=" + std::to_string(c.top_p);
}

// Every scan form, one row at a time, against the reference.
TEST(Sample, EveryFormMatchesReference) {
  const uint64_t seeds[] = {0, 0x9E3779B97F4A7C15ull, 0xFFFFFFFFFFFFFFFFull};
  for (Kind kind : kKinds)
    for (uint64_t n : kSizes) {
      auto x = make_row(kind, n, n);
      for (const Case& c : kCases)
        for (uint64_t seed : seeds) {
          uint32_t want = ref::sample_row(x.data(), n, seed, c.top_k, c.temperature, c.top_p);
          for (const Scans* f : forms()) {
            uint32_t got = 0xDEADBEEF;
            ASSERT_EQ(vok::sample::sample_pick_with(*f, x.data(), 1, n, &seed, c.top_k, &got,
                                                    c.temperature, c.top_p, 1),
                      0);
            ASSERT_EQ(got, want) << f->name << " " << describe(kind, n, c) << " seed=" << seed;
          }
        }
    }
}

// Model-sized rows: the list narrowing after the first pass of each cut.
TEST(Sample, LargeRowsMatchReference) {
  const uint64_t n = 151936;
  const Case cases[] = {{0.8f, 40, 0.95f}, {0.7f, 0, 0.9f}, {1.0f, 0, 1.0f}, {0.0f, 0, 1.0f}};
  for (Kind kind : {Kind::Normal, Kind::Peaked, Kind::Deep}) {
    auto x = make_row(kind, n, 5);
    for (const Case& c : cases) {
      uint64_t seed = 1234;
      const uint32_t want = ref::sample_row(x.data(), n, seed, c.top_k, c.temperature, c.top_p);
      for (const Scans* f : forms()) {
        uint32_t got = 0;
        ASSERT_EQ(vok::sample::sample_pick_with(*f, x.data(), 1, n, &seed, c.top_k, &got,
                                                c.temperature, c.top_p, 1),
                  0);
        EXPECT_EQ(got, want) << f->name << " " << describe(kind, n, c);
      }
    }
  }
}

// The export over a matrix of mixed rows: the same tokens at every thread
// count, equal to the reference row by row, and independent of row order.
TEST(Sample, ExportSameAtEveryThreadCountAndRowOrder) {
  const uint64_t n = 1000;
  const uint64_t rows = 2 * std::size(kKinds) + 1;
  std::vector<float> x(rows * n);
  std::vector<uint64_t> seeds(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    auto row = make_row(kKinds[r % std::size(kKinds)], n, r + 1);
    std::copy(row.begin(), row.end(), x.begin() + r * n);
    seeds[r] = r * 0x1234567ull + 99;
  }
  const Case cases[] = {{0.0f, 0, 1.0f}, {0.8f, 40, 0.95f}, {0.7f, 0, 0.9f}, {1.0f, 0, 1.0f},
                        {1.0f, 3, 0.0f}};
  // Reversed rows with their seeds.
  std::vector<float> xr(rows * n);
  std::vector<uint64_t> sr(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    std::copy(x.begin() + r * n, x.begin() + (r + 1) * n, xr.begin() + (rows - 1 - r) * n);
    sr[rows - 1 - r] = seeds[r];
  }
  for (const Case& c : cases) {
    std::vector<uint32_t> want(rows);
    for (uint64_t r = 0; r < rows; ++r)
      want[r] = ref::sample_row(&x[r * n], n, seeds[r], c.top_k, c.temperature, c.top_p);
    for (uint64_t threads : vt::kThreadCounts) {
      std::vector<uint32_t> got(rows, 0xDEADBEEF), back(rows, 0xDEADBEEF);
      ASSERT_EQ(vok_sample_pick(x.data(), rows, n, seeds.data(), c.top_k, got.data(),
                                c.temperature, c.top_p, threads),
                0);
      ASSERT_EQ(vok_sample_pick(xr.data(), rows, n, sr.data(), c.top_k, back.data(),
                                c.temperature, c.top_p, threads),
                0);
      for (uint64_t r = 0; r < rows; ++r) {
        EXPECT_EQ(got[r], want[r]) << "row " << r << " threads " << threads << " "
                                   << describe(kKinds[r % std::size(kKinds)], n, c);
        EXPECT_EQ(back[rows - 1 - r], want[r]) << "reversed row " << r << " threads " << threads;
      }
    }
  }
}

// Sampling never asks for a pool by thread count.
TEST(Sample, NeverBuildsPools) {
  std::vector<float> x(4 * 64, 1.0f);
  std::vector<uint64_t> seeds(4, 7);
  std::vector<uint32_t> out(4);
  size_t before = vok::seam::pool_count();
  for (uint64_t threads : {3u, 5u, 7u, 1024u})
    ASSERT_EQ(vok_sample_pick(x.data(), 4, 64, seeds.data(), 0, out.data(), 1.0f, 1.0f, threads), 0);
  EXPECT_EQ(vok::seam::pool_count(), before);
}

uint32_t pick1(const std::vector<float>& x, uint64_t seed, uint32_t top_k, float temperature,
               float top_p) {
  uint32_t out = 0xDEADBEEF;
  EXPECT_EQ(vok_sample_pick(x.data(), 1, x.size(), &seed, top_k, &out, temperature, top_p, 1), 0);
  return out;
}

// Greedy: temperatures 0, -0 and negative; ties to the lowest index; NaN never
// wins; rows without a value above -inf give 0.
TEST(Sample, GreedyEdges) {
  struct G { std::vector<float> x; uint32_t want; };
  const G rows[] = {
      {{1, 3, 2, 3, 3}, 1},
      {{kNaN, 1, kNaN, 5, kNaN}, 3},
      {{-kInf, -kInf, -kInf}, 0},
      {{kNaN, kNaN, kNegNaN}, 0},
      {{-kInf, kNaN, -1e30f}, 2},
      {{-0.0f, 0.0f, -0.0f}, 0},
      {{1, kInf, 2, kInf}, 1},
  };
  for (const G& g : rows)
    for (float t : {0.0f, -0.0f, -1.0f, -1e30f})
      for (uint64_t seed : {0ull, 99ull}) EXPECT_EQ(pick1(g.x, seed, 3, t, 0.5f), g.want) << t;
  // Block boundaries of the vector scan: the first maximum wins wherever it is.
  for (uint64_t n : {63u, 64u, 65u, 128u, 200u})
    for (uint64_t at = 0; at < n; at += 7) {
      std::vector<float> x(n, 1.0f);
      x[at] = 2.0f;
      for (uint64_t j = at + 1; j < n; j += 5) x[j] = 2.0f;
      for (const Scans* f : forms()) EXPECT_EQ(f->argmax(x.data(), n), at) << f->name << " " << n;
    }
}

// Cuts that leave only the maximum: top_k = 1 and top_p <= 0 pick an index of
// the maximum (among several, the one with the highest score); NaN is never
// picked.
TEST(Sample, CutsKeepOnlyTheMaximum) {
  vt::Rng g(3);
  std::vector<float> x(500);
  for (auto& v : x) v = normalish(g, 1.0f);
  x[17] = 9.0f;
  x[400] = 9.0f;
  int hits17 = 0;
  for (uint64_t seed = 0; seed < 200; ++seed) {
    for (auto [k, p] : {std::pair<uint32_t, float>{1, 1.0f}, {0, 0.0f}, {0, -2.0f}, {1, 0.5f}}) {
      uint32_t t = pick1(x, seed, k, 1.0f, p);
      ASSERT_TRUE(t == 17 || t == 400) << t;
      hits17 += (t == 17);
    }
  }
  EXPECT_GT(hits17, 200);  // both maxima are drawn
  EXPECT_LT(hits17, 600);
  // A NaN keys above every number: the top-p cut still keeps the maxima (the
  // NaN has no weight), while top_k = 1 keeps the NaN alone and gives 0.
  x[3] = kNaN;
  for (uint64_t seed = 0; seed < 50; ++seed) {
    uint32_t t = pick1(x, seed, 0, 1.0f, 0.0f);
    EXPECT_TRUE(t == 17 || t == 400) << t;
    EXPECT_EQ(pick1(x, seed, 1, 1.0f, 1.0f), 0u);
  }
  // NaN logits are never chosen, whatever the seed.
  std::vector<float> nan_row(64, kNaN);
  nan_row[10] = -50.0f;
  nan_row[50] = -49.0f;
  for (uint64_t seed = 0; seed < 100; ++seed) {
    uint32_t t = pick1(nan_row, seed, 0, 1.0f, 1.0f);
    EXPECT_TRUE(t == 10 || t == 50);
  }
}

// A temperature so small that the scaled logits overflow (its reciprocal, or
// the largest logit times it, is infinite): the draw is among the indices of
// the largest logit, as it is in exact arithmetic, not the lowest index of a
// row of tied infinities.
TEST(Sample, OverflowingScaleDrawsAmongTheLargestLogit) {
  struct O { std::vector<float> x; float t; uint32_t want; };
  const O rows[] = {
      {{1, 5, 3}, 1e-39f, 1},      {{1, 5, 3}, 1e-40f, 1},    {{1, 5, 3}, 1.4e-45f, 1},
      {{1, 5, 3}, 1e-38f, 1},      {{-5, -1, -3}, 1e-40f, 1}, {{-5, -1, -3}, 1e-38f, 1},
      {{100, 200}, 1e-37f, 1},     {{0, -1, -2}, 1e-45f, 0},  {{-2, 0, kNaN}, 1e-45f, 1},
      {{-3e38f, -1e38f}, 0.5f, 1}, {{3e38f, 3.1e38f, 1}, 0.5f, 1},
  };
  for (const O& o : rows)
    for (uint64_t seed : {0ull, 7ull, 99ull})
      for (auto [k, p] : {std::pair<uint32_t, float>{0, 1.0f}, {2, 0.5f}, {1, 1.0f}, {0, 0.0f}})
        EXPECT_EQ(pick1(o.x, seed, k, o.t, p), o.want) << o.x[0] << " T=" << o.t << " k=" << k;
  // Tied largest logits: each is drawn, by the seed.
  const std::vector<float> tied = {5, 1, 5, 4};
  int first = 0;
  for (uint64_t seed = 0; seed < 200; ++seed) {
    const uint32_t t = pick1(tied, seed, 0, 1e-40f, 1.0f);
    ASSERT_TRUE(t == 0 || t == 2) << t;
    first += t == 0;
  }
  EXPECT_GT(first, 50);
  EXPECT_LT(first, 150);
}

// Signed zeros as maxima: the maximum's sign depends on the order in which
// it is found, the result must not; -0 keys below +0.
TEST(Sample, SignedZeroMaxima) {
  vt::Rng g(11);
  for (int rep = 0; rep < 40; ++rep) {
    const uint64_t n = 1 + g.next() % 70;
    std::vector<float> x(n);
    for (auto& v : x) {
      uint64_t r = g.next() % 4;
      v = r == 0 ? 0.0f : (r == 1 ? -0.0f : (r == 2 ? -0.0f : -g.uniform(0, 30)));
    }
    for (auto [k, p] : {std::pair<uint32_t, float>{1, 1.0f}, {2, 1.0f}, {0, 0.0f}, {3, 0.5f}, {0, 1.0f}})
      for (uint64_t seed = 0; seed < 5; ++seed) {
        const uint32_t want = ref::sample_row(x.data(), n, seed, k, 1.0f, p);
        for (const Scans* f : forms()) {
          uint32_t got = 0xDEADBEEF;
          ASSERT_EQ(vok::sample::sample_pick_with(*f, x.data(), 1, n, &seed, k, &got, 1.0f, p, 1), 0);
          ASSERT_EQ(got, want) << f->name << " rep " << rep << " k " << k << " p " << p;
        }
      }
  }
}

// The draw follows the softmax: two logits ln 3 apart are picked about 3:1,
// over consecutive seeds; equal logits about uniformly.
TEST(Sample, DrawFollowsSoftmax) {
  const uint64_t rows = 40000;
  std::vector<float> x(rows * 2);
  std::vector<uint64_t> seeds(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    x[2 * r] = std::log(3.0f);
    x[2 * r + 1] = 0.0f;
    seeds[r] = r;
  }
  std::vector<uint32_t> out(rows);
  ASSERT_EQ(vok_sample_pick(x.data(), rows, 2, seeds.data(), 0, out.data(), 1.0f, 1.0f, 0), 0);
  double zero = static_cast<double>(std::count(out.begin(), out.end(), 0u));
  double ratio = zero / (rows - zero);
  EXPECT_GT(ratio, 2.8);
  EXPECT_LT(ratio, 3.2);

  const uint64_t n = 8;
  std::vector<float> flat(rows * n, 0.5f);
  std::vector<uint64_t> s2(rows);
  for (uint64_t r = 0; r < rows; ++r) s2[r] = r * 0x100000001ull;
  ASSERT_EQ(vok_sample_pick(flat.data(), rows, n, s2.data(), 0, out.data(), 0.9f, 1.0f, 2), 0);
  std::vector<int> hist(n, 0);
  for (uint32_t t : out) ++hist[t];
  for (uint64_t j = 0; j < n; ++j) {
    EXPECT_GT(hist[j], 4500) << j;
    EXPECT_LT(hist[j], 5500) << j;
  }
  // Two rows with the same logits and seed agree; the uniforms stay inside (0, 1).
  for (uint64_t i : {0ull, 1ull, 12345ull})
    for (uint64_t seed : {0ull, ~0ull}) {
      float u = ref::sample_uniform(i, seed);
      EXPECT_GT(u, 0.0f);
      EXPECT_LT(u, 1.0f);
    }
}

// The pruning bound of the draw: no uniform of the grid gives a Gumbel noise
// -logf(-logf(u)) of 17 or more, and the largest noise is honoured.
TEST(Sample, GumbelNoiseBound) {
  float worst = -kInf;
  for (uint32_t v = (1u << 23) - 4096; v < (1u << 23); ++v) {
    float u = (static_cast<float>(v) + 0.5f) * 0x1p-23f;
    worst = std::max(worst, -logf(-logf(u)));
  }
  EXPECT_LT(worst, 16.7f);
  EXPECT_GT(worst, 16.5f);
  // The bound of each run of draw bits is above the noise of every draw in it.
  const float* bounds = vok::sample::noise_bounds();
  for (uint32_t v = 0; v < (1u << 23); ++v) {
    float u = (static_cast<float>(v) + 0.5f) * 0x1p-23f;
    float noise = -logf(-logf(u));
    if (!(noise < bounds[v >> 12])) FAIL() << "draw bits " << v;
  }
  // A seed whose draw at index 1 is the largest uniform of the grid: its noise
  // lifts a value 15 below the maximum above it.
  uint64_t seed = 0;
  while (ref::sample_uniform(1, seed) != 1.0f - 0x1p-24f) ++seed;
  std::vector<float> x = {15.0f, 0.0f, 14.0f, -3.0f};
  ASSERT_EQ(ref::sample_row(x.data(), x.size(), seed, 0, 1.0f, 1.0f), 1u) << seed;
  for (const Scans* f : forms()) {
    uint32_t got = 0;
    ASSERT_EQ(vok::sample::sample_pick_with(*f, x.data(), 1, x.size(), &seed, 0, &got, 1.0f, 1.0f, 1), 0);
    EXPECT_EQ(got, 1u) << f->name;
  }
}

// The fixed-point exponential: the library's and the reference's weights agree
// bit for bit over the window (including the halfway points of the rounding),
// and approximate 2^30 exp(d).
TEST(Sample, FixedPointWeights) {
  EXPECT_EQ(ref::sample_weight(0.0f), uint64_t{1} << 30);
  EXPECT_EQ(ref::sample_weight(-0.0f), uint64_t{1} << 30);
  EXPECT_EQ(vt::bits(vok::sample::kExpC6), 0x3AB60B62u);
  std::vector<float> ds;
  for (float d = 0.0f; d >= -21.0f; d -= 0.0009765625f) ds.push_back(d);
  for (int k = 0; k <= 31; ++k) {  // d * log2(e) near k + 1/2
    float d = -(k + 0.5f) / 1.44269502f;
    uint32_t b = vt::bits(d);
    for (int j = -3; j <= 3; ++j) ds.push_back(vt::from_bits(b + j));
  }
  ds.push_back(-21.0f);
  for (float d : ds) {
    uint64_t w = ref::sample_weight(d);
    ASSERT_EQ(vok::sample::fixed_weight(d), w) << d;
    double e = std::exp(static_cast<double>(d)) * 1073741824.0;
    ASSERT_LE(std::fabs(static_cast<double>(w) - e), e * 1e-6 + 1.0) << d;
  }
  int halfway = 0;
  for (float d : ds) halfway += (d * 1.44269502f) - std::trunc(d * 1.44269502f) == -0.5f;
  EXPECT_GT(halfway, 5);
  // The scans' weights over the same differences (maximum 0, temperature 1).
  std::vector<uint64_t> want(2048, 0);
  for (float d : ds) want[ref::sample_key(d) >> 21] += ref::sample_weight(d);
  uint64_t total = 0;
  for (uint64_t v : want) total += v;
  for (const Scans* f : forms()) {
    std::vector<uint64_t> got(2048, 0);
    EXPECT_EQ(f->weight_hist(ds.data(), ds.size(), 1.0f, 0.0f, 0, got.data()), total) << f->name;
    EXPECT_EQ(got, want) << f->name;
  }
}

// Each scan of each form against plain loops over the reference's key and weight.
TEST(Sample, ScansMatchPlainLoops) {
  for (uint64_t n : {1u, 7u, 8u, 15u, 16u, 17u, 33u, 1000u}) {
    for (Kind kind : {Kind::Normal, Kind::Specials, Kind::SmallInts, Kind::AllNaN}) {
      auto x = make_row(kind, n, n + 3);
      for (float inv_t : {1.0f, 1.25f, 1e30f}) {
        float m = -kInf;
        std::vector<uint32_t> h(2048, 0);
        for (float v : x) {
          float s = v * inv_t;
          if (s > m) m = s;
          ++h[ref::sample_key(s) >> 21];
        }
        std::vector<uint64_t> hw(2048, 0);
        for (float v : x) {
          float s = v * inv_t;
          if (s - m >= -21.0f) hw[ref::sample_key(s) >> 21] += ref::sample_weight(s - m);
        }
        const uint32_t lo = ref::sample_key(x[n / 2] * inv_t);
        std::vector<uint32_t> want_list;
        for (uint64_t i = 0; i < n; ++i)
          if (ref::sample_key(x[i] * inv_t) >= lo) want_list.push_back(static_cast<uint32_t>(i));
        for (const Scans* f : forms()) {
          std::string what = std::string(f->name) + " " + kind_name(kind) + " n=" + std::to_string(n);
          std::vector<uint32_t> got_h(2048, 0);
          float got_m = f->max_hist(x.data(), n, inv_t, got_h.data());
          EXPECT_TRUE(got_m == m || (got_m != got_m && m != m)) << what;
          EXPECT_EQ(got_h, h) << what;
          EXPECT_EQ(vt::bits(f->max_hist(x.data(), n, inv_t, nullptr)) & 0x7FFFFFFFu,
                    vt::bits(m) & 0x7FFFFFFFu) << what;
          // All bins, then only those at or above a middle one; the total
          // always covers every value.
          uint64_t total = 0;
          for (uint64_t v : hw) total += v;
          for (uint32_t lo_bin : {0u, ref::sample_key(x[n / 4] * inv_t) >> 21}) {
            std::vector<uint64_t> got_hw(2048, 0), want_hw = hw;
            for (uint32_t b = 0; b < lo_bin; ++b) want_hw[b] = 0;
            EXPECT_EQ(f->weight_hist(x.data(), n, inv_t, m, lo_bin, got_hw.data()), total) << what;
            EXPECT_EQ(got_hw, want_hw) << what << " lo_bin " << lo_bin;
          }
          std::vector<uint32_t> got_list(n);
          got_list.resize(f->gather(x.data(), n, inv_t, lo, got_list.data()));
          EXPECT_EQ(got_list, want_list) << what;
          // Contenders of a draw whose best score is `floor`, then those whose
          // noise bound can still reach it.
          const float floor = x[n / 3] * inv_t + 10.0f;
          std::vector<uint32_t> want_c, want_s;
          for (uint64_t i = 0; i < n; ++i) {
            float sv = x[i] * inv_t;
            if (!(sv + 17.0f < floor) && !(-21.0f > sv - m)) want_c.push_back(static_cast<uint32_t>(i));
          }
          for (uint32_t i : want_c) {
            uint32_t v = static_cast<uint32_t>(ref::sample_uniform(i, 77) * 8388608.0f - 0.5f);
            if (!(x[i] * inv_t + vok::sample::noise_bounds()[v >> 12] < floor)) want_s.push_back(i);
          }
          // Keys and weights of one bin, over a list of every other index.
          std::vector<uint32_t> every_other, want_k, want_w;
          for (uint32_t i = 0; i < n; i += 2) every_other.push_back(i);
          const uint32_t bin = lo >> 21;
          for (uint32_t i : every_other) {
            float sv = x[i] * inv_t;
            if ((ref::sample_key(sv) >> 21) != bin) continue;
            want_k.push_back(ref::sample_key(sv));
            want_w.push_back(sv - m >= -21.0f ? static_cast<uint32_t>(ref::sample_weight(sv - m)) : 0);
          }
          std::vector<uint32_t> got_k(every_other.size() + 8), got_w(every_other.size() + 8);
          uint64_t nb = f->bin_weights(x.data(), inv_t, m, every_other.data(), every_other.size(),
                                       bin, got_k.data(), got_w.data());
          got_k.resize(nb);
          got_w.resize(nb);
          EXPECT_EQ(got_k, want_k) << what;
          EXPECT_EQ(got_w, want_w) << what;
          std::vector<uint32_t> got_c(n);
          got_c.resize(f->contenders(x.data(), n, inv_t, floor, m, got_c.data()));
          EXPECT_EQ(got_c, want_c) << what;
          got_c.resize(f->shortlist(x.data(), inv_t, 77, vok::sample::noise_bounds(), floor,
                                    got_c.data(), got_c.size()));
          EXPECT_EQ(got_c, want_s) << what;
        }
      }
    }
  }
}

// The tokens argument of a row of the argument table.
enum class Out { Tokens, Null, Misaligned };

// `p` moved by `bytes`: a pointer that breaks the alignment of its type.
template <class T>
T* shifted(T* p, uintptr_t bytes) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) + bytes);
}

// Argument checks: status, in order (-1 before -6), and tokens untouched.
// Misaligned rows keep every access they would make inside the buffers.
TEST(Sample, ArgumentChecks) {
  std::vector<float> x(8, 1.0f);
  uint64_t seed[2] = {1, 2};
  const float* L = x.data();
  const uint64_t* S = seed;
  const uint64_t big = uint64_t{1} << 32;
  struct A {
    const char* what;
    const float* logits;
    uint64_t rows, vocab;
    const uint64_t* seeds;
    Out out;
    float temperature, top_p;
    uint64_t threads;
    int32_t want;
  };
  const Out T = Out::Tokens;
  const A table[] = {
      {"null logits", nullptr, 1, 8, S, T, 1, 1, 1, -1},
      {"null seeds", L, 1, 8, nullptr, T, 1, 1, 1, -1},
      {"null tokens", L, 1, 8, S, Out::Null, 1, 1, 1, -1},
      {"null before zero rows", nullptr, 0, 0, S, T, kNaN, kNaN, ~0ull, -1},
      {"null before misaligned", shifted(L, 1), 1, 4, nullptr, Out::Misaligned, 1, 1, 1, -1},
      {"rows 0", L, 0, 8, S, T, 1, 1, 1, -6},
      {"vocab 0", L, 1, 0, S, T, 1, 1, 1, -6},
      {"product overflows", L, uint64_t{1} << 33, uint64_t{1} << 31, S, T, 1, 1, 1, -6},
      {"product at the element limit", L, uint64_t{1} << 30, uint64_t{1} << 31, S, T, 1, 1, 1, -6},
      {"vocab of 2^32", L, 1, big, S, T, 1, 1, 1, -6},
      {"vocab beyond 2^32", L, 1, ~0ull, S, T, 1, 1, 1, -6},
      {"temperature NaN", L, 1, 8, S, T, kNaN, 1, 1, -6},
      {"temperature +inf", L, 1, 8, S, T, kInf, 1, 1, -6},
      {"temperature -inf", L, 1, 8, S, T, -kInf, 1, 1, -6},
      {"top_p NaN", L, 1, 8, S, T, 1, kNaN, 1, -6},
      {"top_p +inf", L, 1, 8, S, T, 0, kInf, 1, -6},
      {"top_p -inf", L, 1, 8, S, T, 0, -kInf, 1, -6},
      {"threads 1025", L, 1, 8, S, T, 1, 1, 1025, -6},
      {"threads 2^64-1", L, 2, 4, S, T, 1, 1, ~0ull, -6},
      {"logits misaligned", shifted(L, 1), 1, 4, S, T, 1, 1, 1, -6},
      {"logits misaligned, greedy", shifted(L, 2), 1, 4, S, T, 0, 1, 1, -6},
      {"seeds misaligned", L, 1, 4, shifted(S, 4), T, 1, 1, 1, -6},
      {"tokens misaligned", L, 1, 4, S, Out::Misaligned, 1, 1, 1, -6},
      {"tokens misaligned, greedy", L, 1, 4, S, Out::Misaligned, 0, 1, 1, -6},
      {"threads 1024", L, 2, 4, S, T, 1, 0.5f, 1024, 0},
      {"threads 0", L, 2, 4, S, T, 0, 1, 0, 0},
  };
  auto tokens_arg = [](Out out, uint32_t* tokens) {
    return out == Out::Null ? nullptr : out == Out::Misaligned ? shifted(tokens, 1) : tokens;
  };
  for (const A& a : table) {
    for (const Scans* f : forms()) {
      uint32_t tokens[3] = {0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC};
      int32_t st = vok::sample::sample_pick_with(*f, a.logits, a.rows, a.vocab, a.seeds, 5,
                                                 tokens_arg(a.out, tokens), a.temperature,
                                                 a.top_p, a.threads);
      EXPECT_EQ(st, a.want) << a.what;
      if (a.want != 0) {
        EXPECT_EQ(tokens[0], 0xAAAAAAAAu) << a.what;
        EXPECT_EQ(tokens[1], 0xBBBBBBBBu) << a.what;
      } else {
        EXPECT_LT(tokens[0], a.vocab) << a.what;
        EXPECT_LT(tokens[1], a.vocab) << a.what;
      }
      EXPECT_EQ(tokens[2], 0xCCCCCCCCu) << a.what;
    }
    uint32_t tokens[3] = {0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC};
    EXPECT_EQ(vok_sample_pick(a.logits, a.rows, a.vocab, a.seeds, 5, tokens_arg(a.out, tokens),
                              a.temperature, a.top_p, a.threads),
              a.want)
        << "export: " << a.what;
    if (a.want != 0) {
      EXPECT_EQ(tokens[0], 0xAAAAAAAAu) << "export: " << a.what;
      EXPECT_EQ(tokens[1], 0xBBBBBBBBu) << "export: " << a.what;
    }
    EXPECT_EQ(tokens[2], 0xCCCCCCCCu) << a.what;
  }
}

}  // namespace
