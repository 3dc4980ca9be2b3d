// The delta-rule step against the plain reference, bit for bit: the export at
// every thread count (the level comes from VOK_NATIVE_ISA), each kernel form
// called directly, several tokens in a row, the numeric edges, and the
// argument checks.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "delta/kernels.h"
#include "frame/pool.h"
#include "reference/delta_ref.h"
#include "support.h"
#include "vok_native.h"

namespace {

using std::vector;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Shape {
  uint64_t key_heads, heads_per_key, key_dim, value_dim, kernel;
  bool bias;
};

std::string describe(const Shape& s) {
  return "kh=" + std::to_string(s.key_heads) + " hpk=" + std::to_string(s.heads_per_key) +
         " kd=" + std::to_string(s.key_dim) + " vd=" + std::to_string(s.value_dim) +
         " K=" + std::to_string(s.kernel) + (s.bias ? " bias" : " no-bias");
}

vector<float> scaled(size_t n, uint64_t seed, float scale) {
  vector<float> v = vt::random_floats(n, seed);
  for (float& x : v) x *= scale;
  return v;
}

// One layer's buffers for `rows` token rows (the kernels address row slices;
// the export always works on row 0).
struct Layer {
  Shape s;
  uint64_t rows, vh, ch, key_span;
  float eps = 1e-5f;
  vector<float> qkv, conv_state, conv_weight, conv_bias, out_gate, alpha, beta, a_log, dt_bias,
      state, norm_weight, out;

  Layer(const Shape& shape, uint64_t seed, uint64_t n_rows = 1) : s(shape), rows(n_rows) {
    vh = s.key_heads * s.heads_per_key;
    key_span = s.key_heads * s.key_dim;
    ch = 2 * key_span + vh * s.value_dim;
    conv_state = scaled(rows * ch * s.kernel, seed + 1, 3.0f);
    conv_weight = scaled(ch * s.kernel, seed + 2, 1.0f);
    conv_bias = scaled(ch, seed + 3, 0.5f);
    a_log = scaled(vh, seed + 4, 1.0f);
    dt_bias = scaled(vh, seed + 5, 1.0f);
    state = scaled(rows * vh * s.key_dim * s.value_dim, seed + 6, 1.0f);
    norm_weight = scaled(s.value_dim, seed + 7, 2.0f);
    new_token(seed + 100);
  }

  // Fresh per-token inputs; `out` starts as garbage since it is write-only.
  void new_token(uint64_t seed) {
    qkv = scaled(rows * ch, seed + 1, 3.0f);
    out_gate = scaled(rows * vh * s.value_dim, seed + 2, 4.0f);
    alpha = scaled(rows * vh, seed + 3, 2.0f);
    beta = scaled(rows * vh, seed + 4, 2.0f);
    out = scaled(rows * vh * s.value_dim, seed + 5, 100.0f);
  }

  const float* bias_ptr() const { return s.bias ? conv_bias.data() : nullptr; }

  int32_t run_export(uint64_t threads) {
    return vok_delta_step(qkv.data(), conv_state.data(), conv_weight.data(), bias_ptr(), ch,
                          s.kernel, eps, out_gate.data(), alpha.data(), beta.data(),
                          a_log.data(), dt_bias.data(), state.data(), s.key_heads, vh,
                          s.key_dim, s.value_dim, norm_weight.data(), out.data(), threads);
  }

  void run_reference(uint64_t row) {
    const uint64_t hv = vh * s.value_dim;
    ref::delta_step(qkv.data() + row * ch, conv_state.data() + row * ch * s.kernel,
                     conv_weight.data(), bias_ptr(), ch, s.kernel, eps,
                     out_gate.data() + row * hv, alpha.data() + row * vh,
                     beta.data() + row * vh, a_log.data(), dt_bias.data(),
                     state.data() + row * hv * s.key_dim, s.key_heads, vh, s.key_dim,
                     s.value_dim, norm_weight.data(), out.data() + row * hv);
  }

  vok::delta::DeltaDims dims() const {
    return {ch, s.kernel, vh, s.key_dim, s.value_dim, s.heads_per_key, key_span, vh};
  }
  vok::delta::DeltaBufs bufs() {
    return {qkv.data(),   conv_state.data(), conv_weight.data(), bias_ptr(),
            out_gate.data(), alpha.data(),   beta.data(),        a_log.data(),
            dt_bias.data(), state.data(),    norm_weight.data(), out.data(), eps};
  }

  // The work of every key head done with one form's kernels, in the order of
  // the per-key-head task: q, k, v channel ranges, then each value head.
  void run_form(const vok::delta::DeltaForm& f, uint64_t row) {
    const vok::delta::DeltaDims d = dims();
    const vok::delta::DeltaBufs b = bufs();
    const uint64_t v_len = s.heads_per_key * s.value_dim;
    for (uint64_t h = 0; h < s.key_heads; ++h) {
      f.conv(b, d, row, h * s.key_dim, (h + 1) * s.key_dim);
      f.conv(b, d, row, key_span + h * s.key_dim, key_span + (h + 1) * s.key_dim);
      f.conv(b, d, row, 2 * key_span + h * v_len, 2 * key_span + (h + 1) * v_len);
      for (uint64_t e = h * s.heads_per_key; e < (h + 1) * s.heads_per_key; ++e)
        f.head(b, d, row, e);
    }
  }
};

::testing::AssertionResult same_layer(const Layer& want, const Layer& got, const std::string& what) {
  struct Part { const char* name; const vector<float>& a; const vector<float>& b; };
  const Part parts[] = {{"qkv", want.qkv, got.qkv},
                        {"conv_state", want.conv_state, got.conv_state},
                        {"state", want.state, got.state},
                        {"out", want.out, got.out}};
  for (const Part& p : parts) {
    auto r = vt::same_bits(p.a.data(), p.b.data(), p.a.size(), what + " " + p.name);
    if (!r) return r;
  }
  return ::testing::AssertionSuccess();
}

// A covering table rather than the cross product: every key_dim and value_dim
// of 1, 7, 8, 31, 32, 33, 128, 256, every kernel of 1, 2, 4, key heads 1, 2,
// 4, 16 and 1 to 3 value heads per key head each appear, with and without bias.
const Shape kShapes[] = {
    {1, 1, 1, 1, 1, false},    {1, 2, 7, 33, 2, true},    {2, 3, 8, 7, 4, true},
    {4, 1, 31, 32, 4, false},  {4, 2, 32, 31, 1, true},   {2, 2, 33, 128, 4, true},
    {16, 2, 128, 128, 4, true}, {1, 1, 256, 256, 4, false}, {16, 1, 8, 1, 2, true},
    {4, 3, 128, 256, 2, false}, {2, 1, 256, 8, 1, true},   {16, 3, 1, 32, 4, false},
    // Value dims that mix the update's column strips (64, 32, 8, single).
    {1, 2, 16, 120, 4, true},   {2, 1, 9, 71, 3, false},   {1, 1, 5, 200, 2, true},
    // Parallel calls cut 11 key heads into runs with a shorter last one;
    // matrices of 33 x 71 floats do not end on cache lines.
    {11, 2, 33, 71, 4, true},
};
constexpr int kTokens = 3;

bool form_runs_here(const vok::delta::DeltaForm& f) {
  for (vok::Isa l : vt::supported_levels())
    if (static_cast<int>(l) <= static_cast<int>(f.needs)) return true;
  return false;
}

TEST(DeltaStep, ExportMatchesReferenceOverTokensAndThreadCounts) {
  uint64_t seed = 1;
  for (const Shape& s : kShapes) {
    for (uint64_t threads : vt::kThreadCounts) {
      Layer want(s, seed), got(s, seed);
      for (int t = 0; t < kTokens; ++t) {
        if (t > 0) {
          want.new_token(seed * 1000 + t);
          got.new_token(seed * 1000 + t);
        }
        want.run_reference(0);
        ASSERT_EQ(got.run_export(threads), 0);
        ASSERT_TRUE(same_layer(want, got, describe(s) + " threads=" + std::to_string(threads) +
                                              " token=" + std::to_string(t)));
      }
    }
    ++seed;
  }
}

// Each form on token row 1 of a two-row layout: row offsets of every buffer,
// and row 0 left as it was.
TEST(DeltaStep, EachFormMatchesReferenceOnASecondRow) {
  for (const vok::delta::DeltaForm& f : vok::delta::kForms) {
    if (!form_runs_here(f)) continue;
    uint64_t seed = 50;
    for (const Shape& s : kShapes) {
      Layer want(s, seed, 2), got(s, seed, 2);
      for (int t = 0; t < 2; ++t) {
        if (t > 0) {
          want.new_token(seed * 1000 + t);
          got.new_token(seed * 1000 + t);
        }
        want.run_reference(1);
        got.run_form(f, 1);
        ASSERT_TRUE(same_layer(want, got, std::string(f.name) + " " + describe(s) +
                                              " token=" + std::to_string(t)));
      }
      ++seed;
    }
  }
}

// Numeric edges: each row sets up a layer, the export (threads 1 and 2) and
// every form must match the reference bit for bit, and `expect` checks what
// the edge is about.
struct Edge {
  const char* name;
  Shape shape;
  std::function<void(Layer&)> setup;
  std::function<void(const Layer&)> expect;
};

// Kernel 1, unit taps, no bias: the convolution output is silu of the input.
void identity_conv(Layer& L) {
  std::fill(L.conv_weight.begin(), L.conv_weight.end(), 1.0f);
}

vector<Edge> edges() {
  vector<Edge> v;
  v.push_back({"silu edges in the convolution", {1, 1, 8, 8, 1, false},
               [](Layer& L) {
                 identity_conv(L);
                 const float x[8] = {-88.5f, -88.0f, -kInf, -1e30f, -87.9f, 0.0f, -0.0f, 87.0f};
                 for (int i = 0; i < 8; ++i) L.qkv[16 + i] = x[i];  // the v channels
               },
               [](const Layer& L) {
                 EXPECT_EQ(vt::bits(L.qkv[16]), 0u);  // below -88
                 EXPECT_LT(L.qkv[17], 0.0f);          // -88 itself goes through the formula
                 EXPECT_EQ(vt::bits(L.qkv[18]), 0u);  // -inf
                 EXPECT_EQ(vt::bits(L.qkv[19]), 0u);
                 EXPECT_LT(L.qkv[20], 0.0f);
                 EXPECT_EQ(vt::bits(L.qkv[22]), 0u);  // 0 + 1 * -0 is +0
                 EXPECT_EQ(L.qkv[23], 87.0f);
               }});
  // Every v channel a point of a sweep across the whole working range of the
  // polynomial exponential, with subnormals and huge values.
  v.push_back({"silu sweep", {1, 1, 8, 256, 1, false},
               [](Layer& L) {
                 identity_conv(L);
                 for (int i = 0; i < 250; ++i) L.qkv[16 + i] = -90.0f + 0.85f * static_cast<float>(i);
                 const float x[6] = {1e-40f, -1e-40f, 1e30f, -1e30f, 3e38f, -87.99f};
                 for (int i = 0; i < 6; ++i) L.qkv[16 + 250 + i] = x[i];
               },
               [](const Layer& L) {
                 for (int i = 0; i < 256; ++i) EXPECT_FALSE(std::isnan(L.qkv[16 + i])) << i;
                 EXPECT_EQ(L.qkv[16 + 254], 3e38f);
               }});
  v.push_back({"NaN into the convolution", {2, 1, 8, 8, 4, true},
               [](Layer& L) { L.qkv[2 * 16 + 8 + 3] = kNaN; },  // v channel of value head 1
               [](const Layer& L) {
                 EXPECT_TRUE(std::isnan(L.qkv[2 * 16 + 8 + 3]));
                 for (int l = 0; l < 8; ++l) {
                   EXPECT_TRUE(std::isnan(L.out[8 + l])) << l;
                   EXPECT_FALSE(std::isnan(L.out[l])) << l;
                 }
               }});
  v.push_back({"silu edges of the output gate", {1, 1, 8, 8, 4, true},
               [](Layer& L) {
                 const float x[5] = {-88.5f, -88.0f, -kInf, kNaN, 30.0f};
                 for (int i = 0; i < 5; ++i) L.out_gate[i] = x[i];
               },
               [](const Layer& L) {
                 EXPECT_EQ(L.out[0], 0.0f);
                 EXPECT_NE(L.out[1], 0.0f);
                 EXPECT_EQ(L.out[2], 0.0f);
                 EXPECT_TRUE(std::isnan(L.out[3]));
               }});
  // k is all zero, so the new state is exactly g * S and shows the decay.
  v.push_back({"softplus at and above 20", {6, 1, 4, 4, 1, false},
               [](Layer& L) {
                 identity_conv(L);
                 for (uint64_t c = L.key_span; c < 2 * L.key_span; ++c) L.qkv[c] = 0.0f;
                 const float x[6] = {20.0f, 20.5f, 100.0f, 1e30f, kNaN, 19.0f};
                 for (int e = 0; e < 6; ++e) {
                   L.alpha[e] = x[e];
                   L.dt_bias[e] = 0.0f;
                   L.a_log[e] = 0.0f;
                 }
                 for (float& s : L.state) s = 1e30f;
               },
               [](const Layer& L) {
                 const uint64_t m = 16;  // elements of one state matrix
                 EXPECT_EQ(L.state[0], 1e30f * expf(-20.0f));
                 // 100 passes through; log1pf(expf(100)) would be infinite and
                 // the decay exactly 0.
                 EXPECT_EQ(L.state[2 * m], 1e30f * expf(-100.0f));
                 EXPECT_GT(L.state[2 * m], 0.0f);
                 EXPECT_EQ(L.state[3 * m], 0.0f);
                 EXPECT_TRUE(std::isnan(L.state[4 * m]));
               }});
  v.push_back({"eps 0 with an all-zero head", {2, 2, 8, 8, 1, false},
               [](Layer& L) {
                 identity_conv(L);
                 L.eps = 0.0f;
                 for (int d = 0; d < 8; ++d) L.qkv[d] = 0.0f;  // q of key head 0
               },
               [](const Layer& L) {
                 for (int i = 0; i < 16; ++i) EXPECT_TRUE(std::isnan(L.out[i])) << i;
                 for (int i = 16; i < 32; ++i) EXPECT_TRUE(std::isfinite(L.out[i])) << i;
               }});
  v.push_back({"all-zero q with eps > 0", {1, 2, 8, 8, 1, true},
               [](Layer& L) {
                 identity_conv(L);
                 for (int d = 0; d < 8; ++d) {
                   L.qkv[d] = 0.0f;
                   L.conv_bias[d] = 0.0f;
                 }
               },
               [](const Layer& L) {
                 for (int i = 0; i < 16; ++i) EXPECT_EQ(L.out[i], 0.0f) << i;
               }});
  return v;
}

TEST(DeltaStep, EdgesMatchReference) {
  for (const Edge& edge : edges()) {
    Layer base(edge.shape, 77);
    edge.setup(base);
    Layer want = base;
    want.run_reference(0);
    edge.expect(want);
    for (uint64_t threads : {1, 2}) {
      Layer got = base;
      ASSERT_EQ(got.run_export(threads), 0) << edge.name;
      EXPECT_TRUE(same_layer(want, got, std::string(edge.name) + " threads=" + std::to_string(threads)));
    }
    for (const vok::delta::DeltaForm& f : vok::delta::kForms) {
      if (!form_runs_here(f)) continue;
      Layer got = base;
      got.run_form(f, 0);
      EXPECT_TRUE(same_layer(want, got, std::string(edge.name) + " " + f.name));
    }
  }
}

// One key head is one unit of work: it runs on the calling thread whatever
// the thread count, while two key heads go to the pool for that count.
TEST(DeltaStep, OneKeyHeadRunsOnTheCallingThread) {
  const size_t before = vok::seam::pool_count();
  Layer one({1, 3, 8, 8, 2, true}, 5);
  ASSERT_EQ(one.run_export(6), 0);
  EXPECT_EQ(vok::seam::pool_count(), before);
  Layer two({2, 1, 8, 8, 2, true}, 5);
  ASSERT_EQ(two.run_export(5), 0);
  EXPECT_EQ(vok::seam::pool_count(), before + 1);
}

// The reference's own exponential and silu against the C library: catches a
// mistyped constant, which a bit comparison with the kernels would not.
TEST(DeltaStep, ReferenceExpAndSiluAreSound) {
  for (float t = -87.0f; t <= 88.0f; t += 0.37f) {
    const double want = std::exp(static_cast<double>(t));
    EXPECT_NEAR(ref::delta_exp_approx(t) / want, 1.0, 4e-7) << t;
  }
  EXPECT_EQ(ref::delta_exp_approx(0.0f), 1.0f);
  EXPECT_TRUE(std::isfinite(ref::delta_exp_approx(1000.0f)));
  EXPECT_GT(ref::delta_exp_approx(-103.0f), 0.0f);  // subnormal, not flushed
  for (float x = -80.0f; x <= 80.0f; x += 0.53f)
    EXPECT_NEAR(ref::delta_silu(x), x / (1.0 + std::exp(-static_cast<double>(x))),
                1e-6 * (1.0 + std::fabs(x)))
        << x;
  EXPECT_EQ(vt::bits(ref::delta_silu(-88.0001f)), 0u);
  EXPECT_EQ(vt::bits(ref::delta_silu(-kInf)), 0u);
  EXPECT_NE(ref::delta_silu(-88.0f), 0.0f);
  EXPECT_TRUE(std::isnan(ref::delta_silu(kNaN)));
}

// Argument checks: each row changes the valid call and expects a status;
// nothing may be written on failure.
struct Args {
  float *qkv, *conv_state;
  const float *conv_weight, *conv_bias;
  uint64_t channels, kernel;
  float eps;
  const float *out_gate, *alpha, *beta, *a_log, *dt_bias;
  float* state;
  uint64_t key_heads, value_heads, key_dim, value_dim;
  const float* norm_weight;
  float* out;
  uint64_t threads;

  int32_t call() const {
    return vok_delta_step(qkv, conv_state, conv_weight, conv_bias, channels, kernel, eps,
                          out_gate, alpha, beta, a_log, dt_bias, state, key_heads, value_heads,
                          key_dim, value_dim, norm_weight, out, threads);
  }
};

template <class T>
T* off(T* p) {  // one byte past p: not a multiple of 4
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) + 1);
}

TEST(DeltaStep, ArgumentChecks) {
  // One key head with two value heads: a valid call never builds a pool,
  // whatever the thread count.
  const Shape s{1, 2, 8, 8, 3, true};
  struct Row {
    const char* name;
    std::function<void(Args&)> change;
    int32_t status;
  };
  const uint64_t big = uint64_t{1} << 62;
  const Row rows[] = {
      {"valid", [](Args&) {}, 0},
      {"null qkv", [](Args& a) { a.qkv = nullptr; }, -1},
      {"null conv_state", [](Args& a) { a.conv_state = nullptr; }, -1},
      {"null conv_weight", [](Args& a) { a.conv_weight = nullptr; }, -1},
      {"null out_gate", [](Args& a) { a.out_gate = nullptr; }, -1},
      {"null alpha", [](Args& a) { a.alpha = nullptr; }, -1},
      {"null beta", [](Args& a) { a.beta = nullptr; }, -1},
      {"null a_log", [](Args& a) { a.a_log = nullptr; }, -1},
      {"null dt_bias", [](Args& a) { a.dt_bias = nullptr; }, -1},
      {"null state", [](Args& a) { a.state = nullptr; }, -1},
      {"null norm_weight", [](Args& a) { a.norm_weight = nullptr; }, -1},
      {"null out", [](Args& a) { a.out = nullptr; }, -1},
      {"null out before zero channels", [](Args& a) { a.out = nullptr; a.channels = 0; }, -1},
      {"null out with 1025 threads", [](Args& a) { a.out = nullptr; a.threads = 1025; }, -1},
      {"null conv_bias is no bias", [](Args& a) { a.conv_bias = nullptr; }, 0},
      {"zero channels", [](Args& a) { a.channels = 0; }, -6},
      {"zero kernel", [](Args& a) { a.kernel = 0; }, -6},
      {"zero key_heads", [](Args& a) { a.key_heads = 0; }, -6},
      {"zero value_heads", [](Args& a) { a.value_heads = 0; }, -6},
      {"zero key_dim", [](Args& a) { a.key_dim = 0; }, -6},
      {"zero value_dim", [](Args& a) { a.value_dim = 0; }, -6},
      {"key_dim 257", [](Args& a) { a.key_dim = 257; a.channels = 2 * 257 + 16; }, -6},
      {"value_dim 257", [](Args& a) { a.value_dim = 257; a.channels = 16 + 2 * 257; }, -6},
      {"misaligned qkv", [](Args& a) { a.qkv = off(a.qkv); }, -6},
      {"misaligned conv_state", [](Args& a) { a.conv_state = off(a.conv_state); }, -6},
      {"misaligned conv_weight", [](Args& a) { a.conv_weight = off(a.conv_weight); }, -6},
      {"misaligned conv_bias", [](Args& a) { a.conv_bias = off(a.conv_bias); }, -6},
      {"misaligned out_gate", [](Args& a) { a.out_gate = off(a.out_gate); }, -6},
      {"misaligned alpha", [](Args& a) { a.alpha = off(a.alpha); }, -6},
      {"misaligned beta", [](Args& a) { a.beta = off(a.beta); }, -6},
      {"misaligned a_log", [](Args& a) { a.a_log = off(a.a_log); }, -6},
      {"misaligned dt_bias", [](Args& a) { a.dt_bias = off(a.dt_bias); }, -6},
      {"misaligned state", [](Args& a) { a.state = off(a.state); }, -6},
      {"misaligned norm_weight", [](Args& a) { a.norm_weight = off(a.norm_weight); }, -6},
      {"misaligned out", [](Args& a) { a.out = off(a.out); }, -6},
      {"value heads not a multiple of key heads",
       [](Args& a) { a.key_heads = 4; a.value_heads = 6; a.channels = 2 * 4 * 8 + 6 * 8; }, -6},
      {"key span 2^63", [big](Args& a) { a.key_heads = big; a.key_dim = 2; a.value_heads = big; }, -6},
      {"value span overflows",
       [big](Args& a) { a.value_heads = big; a.value_dim = 8; }, -6},
      {"negative eps", [](Args& a) { a.eps = -1e-6f; }, -6},
      {"NaN eps", [](Args& a) { a.eps = kNaN; }, -6},
      {"zero eps", [](Args& a) { a.eps = 0.0f; }, 0},
      {"channels one more", [](Args& a) { a.channels += 1; }, -6},
      {"channels one less", [](Args& a) { a.channels -= 1; }, -6},
      {"channels x kernel reaches 2^61",
       [](Args& a) { a.kernel = (uint64_t{1} << 61) / a.channels + 1; }, -6},
      {"state size reaches 2^61",
       [](Args& a) {
         a.key_heads = uint64_t{1} << 50; a.value_heads = uint64_t{1} << 50;
         a.key_dim = 256; a.value_dim = 8;
         a.channels = 2 * (uint64_t{1} << 58) + (uint64_t{1} << 53);
       }, -6},
      {"threads 1024", [](Args& a) { a.threads = 1024; }, 0},
      {"threads 1025", [](Args& a) { a.threads = 1025; }, -6},
  };
  for (const Row& r : rows) {
    Layer L(s, 9);
    const Layer before = L;
    Args a{L.qkv.data(),  L.conv_state.data(), L.conv_weight.data(), L.conv_bias.data(),
           L.ch,          s.kernel,            L.eps,                L.out_gate.data(),
           L.alpha.data(), L.beta.data(),      L.a_log.data(),       L.dt_bias.data(),
           L.state.data(), s.key_heads,        L.vh,                 s.key_dim,
           s.value_dim,   L.norm_weight.data(), L.out.data(),        1};
    r.change(a);
    EXPECT_EQ(a.call(), r.status) << r.name;
    if (r.status != 0) {
      EXPECT_TRUE(same_layer(before, L, r.name));
    } else {
      // An accepted call is the same step the reference takes.
      Layer want = before;
      want.eps = a.eps;
      if (!a.conv_bias) want.s.bias = false;
      want.run_reference(0);
      EXPECT_TRUE(same_layer(want, L, r.name));
    }
  }
}

}  // namespace
