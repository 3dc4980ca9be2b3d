// Synthetic models (tools/vok-generate/synth): tiny instances of the three
// architectures, run through the library's exports, must match a forward
// pass written here in double precision from the formulas (so a wrong expert
// route, head mapping or state layout fails), and give the same tokens and
// logits bits at 1, 2 and 3 threads and at every machine level. The memory
// plan must be what a model maps, a measured run must account for every
// call and byte, and the command line must refuse what does not fit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reference/formats_ref.h"
#include "support.h"
#include "synth.h"

namespace fs = std::filesystem;

namespace {

using synth::Arch;
using synth::CacheType;
using synth::Format;
using Vec = std::vector<double>;

// ---------------------------------------------------------------- shapes

// A few layers and small dims of each architecture. head_dim 8 keeps the
// attention scores below the 16-element vector blocks, so every machine
// level sums them in the same order; with at most 64 positions every thread
// count keeps one slot per head. Key and value dims of the delta layers
// differ so that a transposed state fails.
synth::Shape tiny(Arch a, uint64_t head_dim = 8) {
  synth::Shape s;
  s.name = std::string("tiny ") + synth::arch_name(a);
  s.hidden = 64;
  s.vocab = 200;
  s.heads = 4, s.kv_heads = 2, s.head_dim = head_dim;
  s.rope_theta = 10000.0;
  s.norm_eps = 1e-5f;
  switch (a) {
    case Arch::Dense8b:
      s.layers = s.real_layers = 2;
      s.ffn = 96;
      break;
    case Arch::Moe20b:
      s.layers = s.real_layers = 2;
      s.experts = 8, s.active = 2, s.expert_ffn = 32;
      break;
    case Arch::HybridDelta:
      s.layers = s.real_layers = 4;
      s.attention_every = 4;
      s.key_heads = 2, s.value_heads = 4, s.key_dim = 16, s.value_dim = 8, s.conv_kernel = 4;
      s.experts = 16, s.active = 3, s.expert_ffn = 32;
      s.shared_expert = true;
      s.norm_eps = 1e-6f;
      break;
  }
  return s;
}

synth::Setup setup_of(const synth::Shape& shape, Format weights, CacheType cache,
                      uint64_t context, uint64_t steps) {
  synth::Setup st;
  st.shape = shape;
  st.weights = weights;
  st.cache = cache;
  st.context = context;
  st.capacity = context + steps + 1;
  st.seed = 11;
  return st;
}

// ---------------------------------------------------------------- reference

double bf16_value(uint16_t w) { return vt::bf16_to_f32(w); }

struct DMat {
  uint64_t rows = 0, cols = 0;
  std::vector<double> w;
  Vec operator*(const Vec& x) const {
    Vec y(rows, 0.0);
    for (uint64_t r = 0; r < rows; ++r) {
      double s = 0;
      for (uint64_t c = 0; c < cols; ++c) s += w[r * cols + c] * x[c];
      y[r] = s;
    }
    return y;
  }
};

// The weights as the kernels see them, decoded by the plain decoders.
DMat decode(const synth::Matrix& m) {
  DMat d;
  d.rows = m.rows;
  d.cols = m.cols;
  const uint64_t n = m.rows * m.cols;
  d.w.resize(n);
  switch (m.format) {
    case Format::Bf16:
      for (uint64_t i = 0; i < n; ++i) d.w[i] = bf16_value(m.bf16[i]);
      break;
    case Format::P12: {
      const std::vector<uint16_t> words = ref::p12_decode(
          std::vector<uint8_t>(m.lo, m.lo + n), std::vector<uint8_t>(m.codes, m.codes + (n + 1) / 2),
          m.hi_table, std::vector<int32_t>(m.esc_pos, m.esc_pos + m.esc_count),
          std::vector<uint8_t>(m.esc_hi, m.esc_hi + m.esc_count), n);
      for (uint64_t i = 0; i < n; ++i) d.w[i] = bf16_value(words[i]);
      break;
    }
    case Format::Mxfp4: {
      const std::vector<float> f = ref::mxfp4_decode(m.mx_codes, m.mx_scales, n);
      d.w.assign(f.begin(), f.end());
      break;
    }
    case Format::Mxfp4Ggml: {
      const std::vector<float> f = ref::mxfp4_ggml_decode(m.mx_blocks, n);
      d.w.assign(f.begin(), f.end());
      break;
    }
  }
  return d;
}

Vec floats(const float* p, uint64_t n) { return Vec(p, p + n); }

double silu(double a) { return a / (1.0 + std::exp(-a)); }
double sigmoid(double a) { return 1.0 / (1.0 + std::exp(-a)); }

Vec rmsnorm(const Vec& x, const Vec& w, double eps) {
  double ss = 0;
  for (double v : x) ss += v * v;
  const double r = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
  Vec y(x.size());
  for (size_t j = 0; j < x.size(); ++j) y[j] = x[j] * r * w[j];
  return y;
}

// The forward pass of one token in double precision, written from the
// formulas: RMSNorm, rotary embedding of element i with i + head_dim/2,
// grouped-query attention over the whole cache (query head h reads key/value
// head h / (heads / kv_heads)), the gated delta rule with its short
// convolution, and experts chosen by the top-k router logits with a softmax
// over the chosen ones. It keeps its own caches and states, copied from the
// model's synthetic context before the first step.
class Reference {
 public:
  explicit Reference(const synth::Model& m) : s_(m.shape()), st_(m.setup()) {
    const uint64_t H = s_.hidden;
    pos_ = m.position();
    emb_.resize(s_.vocab * H);
    for (uint64_t i = 0; i < s_.vocab * H; ++i) emb_[i] = bf16_value(m.embedding()[i]);
    final_norm_ = floats(m.final_norm(), H);
    cls_ = decode(m.classifier());
    const uint64_t cap = m.capacity();
    for (const synth::Layer& L : m.layers()) {
      Lay R;
      R.attention = L.attention;
      R.attn_norm = floats(L.attn_norm, H);
      R.ffn_norm = floats(L.ffn_norm, H);
      if (L.attention) {
        R.wq = decode(L.wq), R.wk = decode(L.wk), R.wv = decode(L.wv), R.wo = decode(L.wo);
        // keys[g][p] for the synthetic positions, read from the model's cache.
        R.keys.assign(s_.kv_heads, {});
        R.values.assign(s_.kv_heads, {});
        for (uint64_t g = 0; g < s_.kv_heads; ++g) {
          for (uint64_t p = 0; p < pos_; ++p) {
            Vec k(s_.head_dim), v(s_.head_dim);
            for (uint64_t d = 0; d < s_.head_dim; ++d) {
              const uint64_t at = g * cap * s_.head_dim + p * s_.head_dim + d;
              if (st_.cache == CacheType::F32) {
                k[d] = static_cast<const float*>(L.keys)[at];
                v[d] = static_cast<const float*>(L.values)[at];
              } else {
                k[d] = bf16_value(static_cast<const uint16_t*>(L.keys)[at]);
                v[d] = bf16_value(static_cast<const uint16_t*>(L.values)[at]);
              }
            }
            R.keys[g].push_back(k);
            R.values[g].push_back(v);
          }
        }
      } else {
        R.in_qkv = decode(L.in_qkv), R.in_z = decode(L.in_z), R.in_ba = decode(L.in_ba);
        R.out = decode(L.out);
        R.conv_weight = floats(L.conv_weight, s_.channels() * s_.conv_kernel);
        R.a_log = floats(L.a_log, s_.value_heads);
        R.dt_bias = floats(L.dt_bias, s_.value_heads);
        R.delta_norm = floats(L.delta_norm, s_.value_dim);
        R.state = floats(L.state, s_.value_heads * s_.key_dim * s_.value_dim);
        R.window = floats(L.conv_state, s_.channels() * s_.conv_kernel);
      }
      if (s_.moe()) {
        R.router = decode(L.router);
        for (const synth::Matrix& e : L.expert_gate_up) R.gate_up.push_back(decode(e));
        for (const synth::Matrix& e : L.expert_down) R.down.push_back(decode(e));
      } else {
        R.gate = decode(L.gate), R.up = decode(L.up), R.down_dense = decode(L.down);
      }
      layers_.push_back(std::move(R));
    }
  }

  Vec forward(uint32_t token) {
    const uint64_t H = s_.hidden;
    Vec x(emb_.begin() + token * H, emb_.begin() + (token + 1) * H);
    for (Lay& L : layers_) {
      Vec xn = rmsnorm(x, L.attn_norm, s_.norm_eps);
      const Vec proj = L.attention ? attention(L, xn) : delta(L, xn);
      for (uint64_t j = 0; j < H; ++j) x[j] += proj[j];
      xn = rmsnorm(x, L.ffn_norm, s_.norm_eps);
      const Vec f = s_.moe() ? experts(L, xn) : dense(L, xn);
      for (uint64_t j = 0; j < H; ++j) x[j] += f[j];
    }
    ++pos_;
    return cls_ * rmsnorm(x, final_norm_, s_.norm_eps);
  }

 private:
  struct Lay {
    bool attention = true;
    Vec attn_norm, ffn_norm;
    DMat wq, wk, wv, wo;
    std::vector<std::vector<Vec>> keys, values;  // [kv head][position]
    DMat in_qkv, in_z, in_ba, out;
    Vec conv_weight, a_log, dt_bias, delta_norm, state, window;
    DMat gate, up, down_dense, router;
    std::vector<DMat> gate_up, down;
  };

  void rope(Vec& v, uint64_t heads) const {
    const uint64_t hd = s_.head_dim, half = hd / 2;
    for (uint64_t h = 0; h < heads; ++h) {
      for (uint64_t i = 0; i < half; ++i) {
        const double angle = static_cast<double>(pos_) *
                             std::pow(s_.rope_theta, -2.0 * static_cast<double>(i) /
                                                         static_cast<double>(hd));
        const double a = v[h * hd + i], b = v[h * hd + i + half];
        v[h * hd + i] = a * std::cos(angle) - b * std::sin(angle);
        v[h * hd + i + half] = a * std::sin(angle) + b * std::cos(angle);
      }
    }
  }

  // The cache holds what the model stores: f32, or bf16 rounded to nearest even.
  double stored(double v) const {
    const float f = static_cast<float>(v);
    return st_.cache == CacheType::F32 ? f : bf16_value(ref::bf16_round(vt::bits(f)));
  }

  Vec attention(Lay& L, const Vec& xn) {
    const uint64_t hd = s_.head_dim, group = s_.heads / s_.kv_heads;
    Vec q = L.wq * xn, k = L.wk * xn, v = L.wv * xn;
    rope(q, s_.heads);
    rope(k, s_.kv_heads);
    for (uint64_t g = 0; g < s_.kv_heads; ++g) {
      Vec kg(hd), vg(hd);
      for (uint64_t d = 0; d < hd; ++d) kg[d] = stored(k[g * hd + d]), vg[d] = stored(v[g * hd + d]);
      L.keys[g].push_back(kg);
      L.values[g].push_back(vg);
    }
    Vec att(s_.heads * hd, 0.0);
    for (uint64_t h = 0; h < s_.heads; ++h) {
      const uint64_t g = h / group;
      const uint64_t n = L.keys[g].size();
      Vec score(n);
      double top = -INFINITY;
      for (uint64_t p = 0; p < n; ++p) {
        double dot = 0;
        for (uint64_t d = 0; d < hd; ++d) dot += q[h * hd + d] * L.keys[g][p][d];
        score[p] = dot / std::sqrt(static_cast<double>(hd));
        top = std::max(top, score[p]);
      }
      double sum = 0;
      for (double& sc : score) sum += (sc = std::exp(sc - top));
      for (uint64_t p = 0; p < n; ++p)
        for (uint64_t d = 0; d < hd; ++d) att[h * hd + d] += score[p] / sum * L.values[g][p][d];
    }
    return L.wo * att;
  }

  Vec delta(Lay& L, const Vec& xn) {
    const uint64_t kh = s_.key_heads, vh = s_.value_heads, kd = s_.key_dim, vd = s_.value_dim;
    const uint64_t K = s_.conv_kernel, span = kh * kd;
    Vec qkv = L.in_qkv * xn, z = L.in_z * xn, ba = L.in_ba * xn;
    // Short causal convolution of every channel over its last K inputs, then SiLU.
    for (uint64_t c = 0; c < qkv.size(); ++c) {
      double* win = &L.window[c * K];
      for (uint64_t j = 0; j + 1 < K; ++j) win[j] = win[j + 1];
      win[K - 1] = qkv[c];
      double acc = 0;
      for (uint64_t j = 0; j < K; ++j) acc += L.conv_weight[c * K + j] * win[j];
      qkv[c] = silu(acc);
    }
    Vec out(vh * vd);
    for (uint64_t e = 0; e < vh; ++e) {
      const uint64_t h = e / (vh / kh);  // the key head this value head reads
      const double* q = &qkv[h * kd];
      const double* k = &qkv[span + h * kd];
      const double* v = &qkv[2 * span + e * vd];
      double nq = 0, nk = 0;
      for (uint64_t d = 0; d < kd; ++d) nq += q[d] * q[d], nk += k[d] * k[d];
      nq = std::sqrt(nq + 1e-6), nk = std::sqrt(nk + 1e-6);
      Vec qh(kd), kh_(kd);
      for (uint64_t d = 0; d < kd; ++d) {
        qh[d] = q[d] / nq / std::sqrt(static_cast<double>(kd));
        kh_[d] = k[d] / nk;
      }
      const double beta = sigmoid(ba[e]);
      const double xa = ba[vh + e] + L.dt_bias[e];
      const double sp = xa > 20 ? xa : std::log1p(std::exp(xa));
      const double g = std::exp(-std::exp(L.a_log[e]) * sp);
      // S is key_dim x value_dim: S <- g S + k (beta (v - g S^T k))^T; o = S^T q.
      double* S = &L.state[e * kd * vd];
      Vec o(vd, 0.0);
      for (uint64_t l = 0; l < vd; ++l) {
        double read = 0;
        for (uint64_t d = 0; d < kd; ++d) read += g * S[d * vd + l] * kh_[d];
        const double corr = (v[l] - read) * beta;
        for (uint64_t d = 0; d < kd; ++d) {
          S[d * vd + l] = g * S[d * vd + l] + kh_[d] * corr;
          o[l] += S[d * vd + l] * qh[d];
        }
      }
      double ms = 0;
      for (double a : o) ms += a * a;
      const double r = 1.0 / std::sqrt(ms / static_cast<double>(vd) + s_.norm_eps);
      for (uint64_t l = 0; l < vd; ++l)
        out[e * vd + l] = o[l] * r * L.delta_norm[l] * silu(z[e * vd + l]);
    }
    return L.out * out;
  }

  Vec dense(const Lay& L, const Vec& xn) const {
    Vec g = L.gate * xn;
    const Vec u = L.up * xn;
    for (size_t j = 0; j < g.size(); ++j) g[j] = silu(g[j]) * u[j];
    return L.down_dense * g;
  }

  Vec experts(const Lay& L, const Vec& xn) const {
    const uint64_t F = s_.expert_ffn;
    const Vec r = L.router * xn;
    std::vector<uint64_t> order(s_.experts);
    for (uint64_t e = 0; e < s_.experts; ++e) order[e] = e;
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return r[a] > r[b]; });
    double sum = 0;
    for (uint64_t i = 0; i < s_.active; ++i) sum += std::exp(r[order[i]] - r[order[0]]);
    Vec y(s_.hidden, 0.0);
    auto run = [&](uint64_t e, double weight) {
      const Vec gu = L.gate_up[e] * xn;
      Vec h(F);
      for (uint64_t j = 0; j < F; ++j) h[j] = silu(gu[j]) * gu[F + j];
      const Vec d = L.down[e] * h;
      for (uint64_t j = 0; j < s_.hidden; ++j) y[j] += weight * d[j];
    };
    for (uint64_t i = 0; i < s_.active; ++i)
      run(order[i], std::exp(r[order[i]] - r[order[0]]) / sum);
    if (s_.shared_expert) run(s_.experts, sigmoid(r[s_.experts]));
    return y;
  }

  synth::Shape s_;
  synth::Setup st_;
  uint64_t pos_ = 0;
  Vec emb_, final_norm_;
  DMat cls_;
  std::vector<Lay> layers_;
};

// Largest deviation of the logits from the reference, relative to the
// reference logits' root mean square.
double deviation(const float* got, const Vec& want) {
  double ms = 0, worst = 0;
  for (double w : want) ms += w * w;
  const double rms = std::sqrt(ms / static_cast<double>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
  return worst / rms;
}

// ---------------------------------------------------------------- runs

struct Trace {
  std::vector<uint32_t> tokens;
  std::vector<std::vector<float>> logits;
  double worst = 0;  // largest deviation from the reference over the steps
};

const synth::Sampling kSampling{0.8f, 0.95f, 0, 7};

// Steps a fresh model `steps` times at `threads`; every step's logits are
// compared with the reference fed the same tokens.
Trace run(const synth::Setup& st, uint64_t steps, uint64_t threads) {
  synth::Model m(st);
  Reference ref(m);
  Trace r;
  uint32_t token = 3;
  for (uint64_t i = 0; i < steps; ++i) {
    const Vec want = ref.forward(token);
    token = m.step(token, threads, kSampling);
    r.tokens.push_back(token);
    r.logits.emplace_back(m.logits(), m.logits() + st.shape.vocab);
    r.worst = std::max(r.worst, deviation(m.logits(), want));
  }
  return r;
}

std::string describe(const synth::Setup& st) {
  return st.shape.name + ", weights " + synth::format_name(st.weights) + ", cache " +
         synth::cache_name(st.cache) + ", context " + std::to_string(st.context);
}

// Tokens and a hash of the logits bits of a run, one line.
std::string fingerprint(const synth::Setup& st, const Trace& r) {
  std::ostringstream out;
  uint64_t h = 1469598103934665603ull;
  for (const auto& step : r.logits)
    for (float f : step) h = (h ^ vt::bits(f)) * 1099511628211ull;
  out << describe(st) << ": tokens";
  for (uint32_t t : r.tokens) out << ' ' << t;
  out << "; logits " << std::hex << h << '\n';
  return out.str();
}

struct Case {
  Arch arch;
  Format weights;
  CacheType cache;
};
const Case kCases[] = {
    {Arch::Dense8b, Format::Bf16, CacheType::F32},
    {Arch::Dense8b, Format::P12, CacheType::Bf16},
    {Arch::Moe20b, Format::Mxfp4, CacheType::F32},
    {Arch::Moe20b, Format::Mxfp4Ggml, CacheType::Bf16},
    {Arch::HybridDelta, Format::Mxfp4, CacheType::F32},
    {Arch::HybridDelta, Format::Mxfp4Ggml, CacheType::Bf16},
};

// f32 arithmetic against double over a few layers: a wrong route, head or
// state index moves the logits by a sizeable fraction of their spread.
constexpr double kTolerance = 1e-4;

// 40 synthetic positions and 8 steps: at most 49 positions, one attention
// slot at every thread count.
TEST(SyntheticModel, MatchesDoubleReferenceAtEveryThreadCount) {
  std::string prints;
  for (const Case& c : kCases) {
    const synth::Setup st = setup_of(tiny(c.arch), c.weights, c.cache, 40, 8);
    const Trace one = run(st, 8, 1);
    EXPECT_LT(one.worst, kTolerance) << describe(st);
    for (uint64_t threads : {2, 3}) {
      const Trace r = run(st, 8, threads);
      EXPECT_EQ(r.tokens, one.tokens) << describe(st) << ", " << threads << " threads";
      for (size_t i = 0; i < r.logits.size(); ++i) {
        ASSERT_TRUE(vt::same_bits(one.logits[i].data(), r.logits[i].data(), r.logits[i].size(),
                                  describe(st) + ", step " + std::to_string(i) + ", " +
                                      std::to_string(threads) + " threads"));
      }
    }
    std::printf("%s: worst deviation %.2e of the logits' rms\n", describe(st).c_str(), one.worst);
    prints += fingerprint(st, one);
  }
  // The pass with VOK_NATIVE_ISA unset runs this test at every level and
  // compares what each level wrote (SameTokensAndLogitsAtEveryLevel).
  if (const char* path = std::getenv("VOK_SYNTH_FINGERPRINT")) {
    std::ofstream(path) << prints;
  }
}

// Long contexts split the attention into slots, whose merge rounds by
// thread count; the results stay within the tolerance of the reference.
// head_dim 32 takes the vector paths of the score sums.
TEST(SyntheticModel, LongContextMatchesReference) {
  for (const Case& c : {kCases[0], kCases[3], kCases[4]}) {
    const synth::Setup st = setup_of(tiny(c.arch, 32), c.weights, c.cache, 300, 4);
    for (uint64_t threads : {1, 3}) {
      const Trace r = run(st, 4, threads);
      EXPECT_LT(r.worst, kTolerance) << describe(st) << ", " << threads << " threads";
    }
  }
}

// The generator draws the same numbers for both encodings of a format:
// P12 holds the bf16 weights exactly, and the two MXFP4 layouts hold the
// same codes and scales, so the runs agree to the bit.
TEST(SyntheticModel, EncodingsOfTheSameWeightsAgree) {
  const struct {
    Arch arch;
    Format a, b;
  } pairs[] = {{Arch::Dense8b, Format::Bf16, Format::P12},
               {Arch::Moe20b, Format::Mxfp4, Format::Mxfp4Ggml},
               {Arch::HybridDelta, Format::Mxfp4, Format::Mxfp4Ggml}};
  for (const auto& p : pairs) {
    const synth::Setup sa = setup_of(tiny(p.arch), p.a, CacheType::F32, 10, 6);
    const synth::Setup sb = setup_of(tiny(p.arch), p.b, CacheType::F32, 10, 6);
    const Trace ra = run(sa, 6, 2), rb = run(sb, 6, 2);
    EXPECT_EQ(ra.tokens, rb.tokens) << describe(sb);
    for (size_t i = 0; i < ra.logits.size(); ++i)
      ASSERT_TRUE(vt::same_bits(ra.logits[i].data(), rb.logits[i].data(), ra.logits[i].size(),
                                describe(sb)));
  }
}

TEST(SyntheticModel, RewindRepeatsTheRun) {
  for (const Case& c : {kCases[1], kCases[4]}) {
    const synth::Setup st = setup_of(tiny(c.arch), c.weights, c.cache, 20, 5);
    synth::Model m(st);
    std::vector<std::vector<float>> first;
    std::vector<uint32_t> tokens;
    uint32_t t = 5;
    for (int i = 0; i < 5; ++i) {
      t = m.step(t, 2, kSampling);
      tokens.push_back(t);
      first.emplace_back(m.logits(), m.logits() + st.shape.vocab);
    }
    m.rewind();
    EXPECT_EQ(m.position(), 20u);
    t = 5;
    for (int i = 0; i < 5; ++i) {
      t = m.step(t, 1, kSampling);
      EXPECT_EQ(t, tokens[i]) << describe(st) << ", step " << i;
      ASSERT_TRUE(vt::same_bits(first[i].data(), m.logits(), st.shape.vocab, describe(st)));
    }
    // A token outside the vocabulary is refused; the caches hold context +
    // steps + 1 positions: one more step fits, the next is refused.
    EXPECT_THROW(m.step(static_cast<uint32_t>(st.shape.vocab), 1, kSampling), synth::Error);
    m.step(t, 1, kSampling);
    EXPECT_THROW(m.step(t, 1, kSampling), synth::Error);
  }
}

// Runs this suite's reference test in a child process at each machine level
// and compares the tokens and logits hashes the levels wrote.
TEST(SyntheticModel, SameTokensAndLogitsAtEveryLevel) {
  const char* level = std::getenv("VOK_NATIVE_ISA");
  if (level != nullptr && *level != '\0') {
    GTEST_SKIP() << "this test sets VOK_NATIVE_ISA for each child itself; it runs in the pass "
                    "with the variable unset";
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path dir = fs::temp_directory_path() / ("vok-synth-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<std::string> prints;
  for (const char* isa : {"auto", "avx2", "scalar"}) {
    const fs::path out = dir / (std::string(isa) + ".txt");
    std::string cmd = std::string(std::strcmp(isa, "auto") == 0 ? "env -u VOK_NATIVE_ISA"
                                                                : std::string("env VOK_NATIVE_ISA=") + isa) +
                      " VOK_SYNTH_FINGERPRINT='" + out.string() + "' '" + self.string() +
                      "' --gtest_filter=SyntheticModel.MatchesDoubleReferenceAtEveryThreadCount"
                      " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child at " << isa << " failed";
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    prints.push_back(ss.str());
    ASSERT_FALSE(prints.back().empty()) << isa;
  }
  fs::remove_all(dir);
  EXPECT_EQ(prints[1], prints[0]) << "avx2 against the automatic level";
  EXPECT_EQ(prints[2], prints[0]) << "scalar against the automatic level";
}

// ---------------------------------------------------------------- plan

// The plan made before allocating is what the model maps (P12 escape lists
// excepted, planned with an allowance above what they need).
TEST(SyntheticPlan, FootprintIsWhatTheModelMaps) {
  for (const Case& c : kCases) {
    for (uint64_t context : {0, 100}) {
      const synth::Setup st = setup_of(tiny(c.arch), c.weights, c.cache, context, 9);
      const synth::Footprint plan = synth::footprint(st);
      const synth::Model m(st);
      const synth::Footprint got = m.mapped();
      EXPECT_EQ(got.cache, plan.cache) << describe(st);
      EXPECT_EQ(got.states, plan.states) << describe(st);
      EXPECT_EQ(got.work, plan.work) << describe(st);
      if (c.weights == Format::P12) {
        EXPECT_LE(got.weights, plan.weights) << describe(st);
        EXPECT_GT(plan.build, 0u);
      } else {
        EXPECT_EQ(got.weights, plan.weights) << describe(st);
        EXPECT_EQ(plan.build, 0u);
      }
    }
  }
}

// The full-size plans, from the published shapes (nothing is allocated):
// weights within the rounding of their mappings and the small norm vectors,
// caches exact up to page rounding.
TEST(SyntheticPlan, FullSizeModels) {
  const double MiB = 1 << 20;
  struct Want {
    Arch arch;
    Format weights;
    uint64_t layers;
    double weight_bytes;  // matrices and embedding table
    double cache_bytes;   // per position, all attention layers, f32
  };
  // dense-8b: 32 x (q 4096 + k 1024 + v 1024 + o 4096 rows of 4096, three
  // 14336 x 4096) bf16, embedding and classifier 128256 x 4096.
  const double dense = (32.0 * (4096.0 * 10240 + 3.0 * 14336 * 4096) + 2.0 * 128256 * 4096) * 2;
  const double dense_p12 =
      32.0 * (4096.0 * 10240 + 3.0 * 14336 * 4096) * 1.5 + 128256.0 * 4096 * (2 + 1.5);
  // moe-20b: 24 x (attention 4096+512+512 rows of 2880 and 2880 x 4096, router
  // 32 x 2880) bf16 + 32 experts of (5760 + 2880) x 2880 MXFP4 at 17/32 byte;
  // embedding and classifier 201088 x 2880.
  const double moe = 24.0 * ((5120.0 * 2880 + 2880.0 * 4096 + 32.0 * 2880) * 2 +
                             32.0 * 8640 * 2880 * 17 / 32) +
                     2.0 * 201088 * 2880 * 2;
  // hybrid-delta, 48 layers: 36 delta layers (in 8192 + 4096 + 64 rows and
  // out 2048 x 4096) and 12 attention layers (4096 + 512 + 512 rows and
  // 2048 x 4096), all of 2048 columns, bf16; per layer a router of 513 rows
  // and 513 experts of (1024 x 2048 + 2048 x 512) MXFP4; embedding and
  // classifier 151936 x 2048.
  const double hybrid = 36.0 * (12352.0 * 2048 + 2048.0 * 4096) * 2 +
                        12.0 * (5120.0 * 2048 + 2048.0 * 4096) * 2 +
                        48.0 * (513.0 * 2048 * 2 + 513.0 * 3.0 * 1024 * 1024 * 17 / 32) +
                        2.0 * 151936 * 2048 * 2;
  const Want wants[] = {
      {Arch::Dense8b, Format::Bf16, 32, dense, 32.0 * 2 * 8 * 128 * 4},
      {Arch::Dense8b, Format::P12, 32, dense_p12, 32.0 * 2 * 8 * 128 * 4},
      {Arch::Moe20b, Format::Mxfp4, 24, moe, 24.0 * 2 * 8 * 64 * 4},
      {Arch::HybridDelta, Format::Mxfp4Ggml, 48, hybrid, 12.0 * 2 * 2 * 256 * 4},
  };
  for (const Want& w : wants) {
    synth::Setup st;
    st.shape = synth::shape_of(w.arch);
    st.weights = w.weights;
    st.context = 4096;
    st.capacity = 4096 + 17;
    st.build_threads = 2;
    const synth::Footprint fp = synth::footprint(st);
    SCOPED_TRACE(st.shape.name);
    EXPECT_EQ(st.shape.layers, w.layers);
    EXPECT_GE(static_cast<double>(fp.weights), w.weight_bytes);
    // P12 plans its escape lists with an allowance of 0.5% of the weights.
    const double allowance = w.weights == Format::P12 ? 1.004 : 1.0;
    EXPECT_LE(static_cast<double>(fp.weights),
              w.weight_bytes * allowance + 2 * MiB * static_cast<double>(w.layers + 1));
    const double cache = w.cache_bytes * static_cast<double>(st.capacity);
    EXPECT_GE(static_cast<double>(fp.cache), cache);
    EXPECT_LE(static_cast<double>(fp.cache), cache + 4 * MiB * static_cast<double>(w.layers));
    // Encoding P12 holds one bf16 buffer per builder, each as large as the
    // largest matrix it took, largest first: with two builders the
    // classifier and one 14336 x 4096 matrix, with one the classifier.
    if (w.weights == Format::P12) {
      EXPECT_EQ(fp.build, (128256ull * 4096 + 14336ull * 4096) * 2);
      synth::Setup one = st;
      one.build_threads = 1;
      EXPECT_EQ(synth::footprint(one).build, 128256ull * 4096 * 2);
      one.build_threads = 1000;  // more builders than matrices: every matrix once
      EXPECT_EQ(static_cast<double>(synth::footprint(one).build),
                (32.0 * (4096.0 * 10240 + 3.0 * 14336 * 4096) + 128256.0 * 4096) * 2);
    } else {
      EXPECT_EQ(fp.build, 0u);
    }
    if (w.arch == Arch::HybridDelta) {
      // 36 delta layers: 32 x 128 x 128 state and 8192 x 4 window, f32.
      const double states = 36.0 * (32 * 128 * 128 + 8192 * 4) * 4;
      EXPECT_GE(static_cast<double>(fp.states), states);
      EXPECT_LE(static_cast<double>(fp.states), states + 36 * 2 * MiB);
    } else {
      EXPECT_EQ(fp.states, 0u);
    }
  }
}

TEST(SyntheticPlan, RefusesWhatDoesNotFitAndNamesWhatWould) {
  synth::Setup st;
  st.shape = synth::shape_of(Arch::Dense8b);
  st.context = 4096;
  st.capacity = 4096 + 17;
  const uint64_t probe = synth::Probe::kDefaultBytes;
  const synth::Memory mem{uint64_t{10} << 30, uint64_t{1} << 30};  // 9 GiB usable
  const uint64_t fit = synth::layers_that_fit(st, probe, mem);
  ASSERT_GT(fit, 0u);
  ASSERT_LT(fit, 32u);
  auto needs = [&](uint64_t layers) {
    synth::Setup t = st;
    t.shape.layers = layers;
    const synth::Footprint f = synth::footprint(t);
    return f.resident() + f.build + probe;
  };
  EXPECT_LE(needs(fit), uint64_t{9} << 30);
  EXPECT_GT(needs(fit + 1), uint64_t{9} << 30);
  try {
    synth::require_fits(st, probe, mem);
    ADD_FAILURE() << "32 layers of dense-8b do not fit in 9 GiB";
  } catch (const synth::Error& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("dense-8b with 32 layers needs"), std::string::npos) << msg;
    EXPECT_NE(msg.find("try --layers " + std::to_string(fit)), std::string::npos) << msg;
    EXPECT_NE(msg.find("--kv bf16"), std::string::npos) << msg;
  }
  st.shape.layers = fit;
  EXPECT_NO_THROW(synth::require_fits(st, probe, mem));

  // hybrid-delta scales in whole groups of three delta layers and one
  // attention layer.
  synth::Setup h;
  h.shape = synth::shape_of(Arch::HybridDelta);
  h.weights = Format::Mxfp4;
  const uint64_t hf = synth::layers_that_fit(h, probe, mem);
  EXPECT_GT(hf, 0u);
  EXPECT_LT(hf, 48u);
  EXPECT_EQ(hf % 4, 0u);
  // Nothing fits in 1 GiB.
  EXPECT_EQ(synth::layers_that_fit(h, probe, synth::Memory{uint64_t{2} << 30, uint64_t{1} << 30}),
            0u);

  // The advice names what would fit: a stack asked for with fewer layers
  // than a group may fit with fewer still, and a model without earlier
  // positions is not told to shorten them.
  auto refusal = [&](const synth::Setup& t, const synth::Memory& m) {
    try {
      synth::require_fits(t, probe, m);
    } catch (const synth::Error& e) {
      return std::string(e.what());
    }
    return std::string("(fits)");
  };
  synth::Setup h2 = h;
  h2.shape.layers = 2;
  h2.capacity = 17;
  synth::Setup h1 = h2;
  h1.shape.layers = 1;
  const uint64_t one_layer = synth::footprint(h1).resident() + synth::footprint(h1).build + probe;
  const synth::Memory just_one{one_layer + (uint64_t{1} << 30), uint64_t{1} << 30};
  const std::string two = refusal(h2, just_one);
  EXPECT_NE(two.find("try --layers 1"), std::string::npos) << two;
  synth::Setup d0;
  d0.shape = synth::shape_of(Arch::Dense8b);
  d0.capacity = 17;
  const std::string none = refusal(d0, synth::Memory{uint64_t{2} << 30, uint64_t{1} << 30});
  EXPECT_NE(none.find("not even the smallest stack fits in the memory available"), std::string::npos) << none;
  EXPECT_EQ(none.find("--context"), std::string::npos) << none;
}

TEST(SyntheticPlan, SetupsAreChecked) {
  auto bad = [](auto edit) {
    synth::Setup st = setup_of(tiny(Arch::HybridDelta), Format::Mxfp4, CacheType::F32, 4, 4);
    edit(st);
    return st;
  };
  const synth::Setup cases[] = {
      bad([](synth::Setup& s) { s.weights = Format::Bf16; }),      // experts must be MXFP4
      bad([](synth::Setup& s) { s.shape.active = 17; }),           // more active than experts
      bad([](synth::Setup& s) { s.shape.value_heads = 3; }),       // not a multiple of key heads
      bad([](synth::Setup& s) { s.shape.key_dim = 257; }),         // beyond the delta step
      bad([](synth::Setup& s) { s.shape.head_dim = 7; }),          // odd: no rotary pairs
      bad([](synth::Setup& s) { s.shape.heads = 3; }),             // not a multiple of kv heads
      bad([](synth::Setup& s) { s.capacity = s.context; }),        // no room for a step
      bad([](synth::Setup& s) { s.shape.expert_ffn = 48; }),       // MXFP4 needs multiples of 32
      bad([](synth::Setup& s) { s.shape.vocab = uint64_t{1} << 33; }),
      bad([](synth::Setup& s) { s.shape.layers = 0; }),
  };
  for (const synth::Setup& st : cases) {
    EXPECT_THROW(synth::footprint(st), synth::Error);
    EXPECT_THROW(synth::Model m(st), synth::Error);
  }
  synth::Setup dense = setup_of(tiny(Arch::Dense8b), Format::Mxfp4, CacheType::F32, 4, 4);
  EXPECT_THROW(synth::footprint(dense), synth::Error);  // dense models run bf16 or p12
}

// ---------------------------------------------------------------- measured run

// A measured run counts every export call and every byte the step reads;
// nothing here depends on speed.
TEST(SyntheticRun, ReportAccountsForEveryCallAndByte) {
  struct Expect {
    Case c;
    std::vector<std::pair<synth::Export, double>> calls;  // per token
  };
  using E = synth::Export;
  const Expect expects[] = {
      // 2 layers: q/k/v and gate/up grouped; o, down and the classifier alone.
      {kCases[0], {{E::GemvBf16Rows, 5}, {E::GemvBf16Group, 4}, {E::AttnF32, 2}, {E::SamplePick, 1}}},
      // P12 has no grouped call: 7 matrices a layer and the classifier.
      {kCases[1], {{E::GemvP12Rows, 15}, {E::AttnBf16, 2}, {E::SamplePick, 1}}},
      // q/k/v grouped; o, router and classifier alone; experts in two groups.
      {kCases[2],
       {{E::GemvBf16Rows, 5}, {E::GemvBf16Group, 2}, {E::GemvMxfp4Group, 4}, {E::AttnF32, 2},
        {E::SamplePick, 1}}},
      // 3 delta layers and 1 attention layer.
      {kCases[5],
       {{E::GemvBf16Rows, 9}, {E::GemvBf16Group, 4}, {E::GemvMxfp4GgmlGroup, 8},
        {E::AttnBf16, 1}, {E::DeltaStep, 3}, {E::SamplePick, 1}}},
  };
  synth::Probe probe(uint64_t{8} << 20);
  for (const Expect& x : expects) {
    const synth::Setup st = setup_of(tiny(x.c.arch), x.c.weights, x.c.cache, 30, 4);
    synth::Model m(st);
    const synth::Report r = synth::measure(m, probe, 3, 2, kSampling);
    SCOPED_TRACE(describe(st));
    EXPECT_EQ(r.tokens.size(), 4u);
    EXPECT_EQ(m.position(), 34u);
    ASSERT_EQ(r.exports.size(), x.calls.size());
    for (size_t i = 0; i < x.calls.size(); ++i) {
      EXPECT_EQ(r.exports[i].which, x.calls[i].first) << i;
      EXPECT_EQ(r.exports[i].calls, x.calls[i].second) << synth::export_name(x.calls[i].first);
    }
    // Weights read per token: every matrix of the model but the experts not
    // chosen, plus norms, the layer parameters and one embedding row.
    const synth::Shape& s = st.shape;
    double weights = 2.0 * s.hidden + 4.0 * s.hidden + m.classifier().bytes();
    for (const synth::Layer& L : m.layers()) {
      weights += 8.0 * s.hidden;
      for (const synth::Matrix* mat : {&L.wq, &L.wk, &L.wv, &L.wo, &L.in_qkv, &L.in_z, &L.in_ba,
                                       &L.out, &L.gate, &L.up, &L.down, &L.router})
        weights += static_cast<double>(mat->bytes());
      if (!L.attention)
        weights += 4.0 * (s.channels() * s.conv_kernel + 2 * s.value_heads + s.value_dim);
      if (s.moe()) {
        weights += s.active * static_cast<double>(L.expert_gate_up[0].bytes() +
                                                  L.expert_down[0].bytes());
        if (s.shared_expert)
          weights += static_cast<double>(L.expert_gate_up.back().bytes() +
                                         L.expert_down.back().bytes());
      }
    }
    EXPECT_DOUBLE_EQ(r.bytes.weights, weights);
    // The timed steps run at positions 31..33 and attend to 32..34 positions.
    uint64_t attention = 0;
    for (const synth::Layer& L : m.layers()) attention += L.attention;
    const double elem = x.c.cache == CacheType::F32 ? 4 : 2;
    EXPECT_DOUBLE_EQ(r.bytes.cache, attention * 2.0 * s.kv_heads * 33 * s.head_dim * elem);
    // What the exports read is the whole token but the host's share (norms,
    // embedding row, the delta layers' parameters read by their calls
    // included); sampling reads the logits, which are not model bytes.
    double in_calls = 0;
    for (const synth::ExportRow& e : r.exports)
      if (e.which != E::SamplePick) in_calls += e.bytes;
    const double host = 2.0 * s.hidden + 4.0 * s.hidden + 8.0 * s.hidden * s.layers;
    EXPECT_NEAR(in_calls, r.bytes.total() - host, 1e-6 * r.bytes.total());
    double shares = r.host_seconds;
    for (const synth::ExportRow& e : r.exports) shares += e.seconds;
    EXPECT_NEAR(shares, r.step_mean_s, 1e-9 + 1e-6 * r.step_mean_s);
    EXPECT_GT(r.probe_bytes_per_s, 0);
    EXPECT_EQ(r.probe_samples, 4u);
    EXPECT_DOUBLE_EQ(r.roofline_tokens_per_s, r.probe_bytes_per_s / r.bytes.total());
  }
}

// ---------------------------------------------------------------- command line

vt::ToolRun run_tool(const std::vector<std::string>& args) { return vt::run_tool(VOK_GENERATE_TOOL, args); }

// Models that cannot fit are refused before anything is allocated: exit 1
// with the sizes; wrong command lines give the usage text and exit 2.
TEST(SyntheticCli, RefusesWhatDoesNotFitAndBadOptions) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } too_big[] = {
      {{"--synthetic", "dense-8b", "--layers", "100000"}, "dense-8b with 100000 layers needs"},
      {{"--synthetic", "moe-20b", "--context", "1000000000"}, "key/value cache"},
      {{"--synthetic", "hybrid-delta", "--layers", "48", "--context", "100000000"},
       "try a shorter --context"},
  };
  for (const auto& c : too_big) {
    const vt::ToolRun r = run_tool(c.args);
    EXPECT_EQ(r.code, 1) << c.args[1] << ": " << r.err;
    EXPECT_NE(r.err.find("vok-generate: error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("available"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const std::vector<std::vector<std::string>> usage = {
      {"--synthetic", "llama-405b"},
      {"--synthetic", "dense-8b", "--weights", "mxfp4"},
      {"--synthetic", "moe-20b", "--weights", "p12"},
      {"--synthetic", "hybrid-delta", "--weights", "bf16"},
      {"--synthetic", "dense-8b", "model.bin"},
      {"--synthetic", "dense-8b", "--layers", "0"},
      {"--synthetic", "dense-8b", "-n", "0"},
      {"--synthetic", "dense-8b", "--context", "-5"},
      {"--synthetic"},
      {"m.bin", "--layers", "4"},
      {"m.bin", "--context", "4"},
      {"m.bin", "--weights", "mxfp4-ggml"},
      // It prints token ids and reads no text: these would be ignored.
      {"--synthetic", "moe-20b", "--ids"},
      {"--synthetic", "moe-20b", "-i", "Once upon a time"},
      {"--synthetic", "moe-20b", "-z", "tok512.bin"},
  };
  for (const auto& args : usage) {
    const vt::ToolRun r = run_tool(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.code, 2) << joined << r.err;
    EXPECT_NE(r.err.find("usage: vok-generate MODEL"), std::string::npos) << joined << r.err;
  }
}

// Token ids that cannot be written (a full disk) fail the run with a
// message instead of ending it with status 0 as if they had been.
// The smallest real-shape run maps 3.25 GB; under ThreadSanitizer, whose
// shadow memory is several times the program's, three such runs at once (one
// per level) exhaust the machine, so that build checks the --version path
// only (the run's path is checked in the other builds).
#if defined(__SANITIZE_THREAD__)
#define VOK_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VOK_TEST_UNDER_TSAN 1
#endif
#endif
TEST(SyntheticCli, OutputThatCannotBeWrittenFailsTheRun) {
  const std::string to_full = "sh -c 'exec \"$@\" >/dev/full' sh";
#ifndef VOK_TEST_UNDER_TSAN
  const vt::ToolRun r =
      vt::run_tool(VOK_GENERATE_TOOL, {"--synthetic", "hybrid-delta", "--layers", "1", "-n", "1"}, to_full);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("cannot write to standard output"), std::string::npos) << r.err;
#endif
  const vt::ToolRun v = vt::run_tool(VOK_GENERATE_TOOL, {"--version"}, to_full);
  EXPECT_EQ(v.code, 1) << v.err;
  EXPECT_EQ(vt::run_tool(VOK_GENERATE_TOOL, {"--version"}).code, 0);
}

}  // namespace
