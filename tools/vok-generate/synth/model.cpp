// Building a synthetic model and running its decode step. The host-side
// work (embedding lookup, RMSNorm, RoPE, SiLU gating, residual adds, the
// router's top-k and softmax) is plain code here; every matrix product,
// attention, delta step and sampling is a call of a vok_native export.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "internal.h"
#include "vok_formats.h"
#include "vok_native.h"

namespace synth {

// Builds a model in memory and decodes one token per call, timing each native kernel on the way.
// The constructor validates the setup, maps and carves the buffers, runs all fills together and
// sizes the activation vectors. step then carries one vector through the layers, adding to it
// twice per layer, and ends with logits and a picked token. position_ links the calls: it says
// where the next key and value go and how much cache is read, and rewind sets it back. Impl owns
// the memory that the layers point into, and its call and products wrap the timed exports.
const char* export_name(Export e) {
  switch (e) {
    case Export::GemvBf16Rows:
      return "vok_gemv_bf16_rows";
    case Export::GemvBf16Group:
      return "vok_gemv_bf16_group";
    case Export::GemvP12Rows:
      return "vok_gemv_p12_rows";
    case Export::GemvMxfp4Group:
      return "vok_gemv_mxfp4_group";
    case Export::GemvMxfp4GgmlGroup:
      return "vok_gemv_mxfp4_ggml_group";
    case Export::AttnF32:
      return "vok_attn_decode_f32";
    case Export::AttnBf16:
      return "vok_attn_decode_bf16";
    case Export::DeltaStep:
      return "vok_delta_step";
    case Export::SamplePick:
      return "vok_sample_pick";
    // Count only marks the end of the list; it names no export and falls through to the question
    // mark.
    case Export::Count:
      break;
  }
  return "?";
}

const char* status_text(int64_t status) {
  switch (status) {
    case -1:
      return "null pointer";
    case -6:
      return "invalid argument";
    case -7:
      return "internal fault";
    case -8:
      return "input/output failure";
    case -9:
      return "range beyond the end of the file";
    // Codes not listed, zero included, end here; Impl::call prints the number beside the text, so
    // nothing is lost.
    default:
      return "unknown status";
  }
}

// Bytes one product reads. A thousand P12 weights without escapes take 1000 + 500 + 16 = 1516
// bytes against 2000 in bf16. The constructor asks for this only after run_fills, since the escape
// count is not known from the layout.
uint64_t Matrix::bytes() const {
  const uint64_t n = rows * cols;
  switch (format) {
    case Format::Bf16:
      return 2 * n;
    case Format::P12:
      return n + (n + 1) / 2 + 16 + 5 * esc_count;
    case Format::Mxfp4:
      return n / 2 + n / 32;
    case Format::Mxfp4Ggml:
      return n / 32 * 17;
  }
  return 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// The input times its sigmoid. For a very negative input exp overflows to infinity and the
// quotient becomes -0, the right limit, and not NaN.
float silu(float a) { return a / (1.0f + std::exp(-a)); }

// out = x / rms(x) * weight; the sum of squares in double.
void rmsnorm(float* out, const float* x, const float* weight, uint64_t n, float eps) {
  double ss = 0;
  for (uint64_t j = 0; j < n; ++j) ss += static_cast<double>(x[j]) * x[j];
  // eps is added inside the root, so an all-zero vector gives zeros and no division by zero. For x
  // = (3, 4) the mean square is 12.5 and r is about 0.283, which gives 0.85 and 1.13 before the
  // weights.
  const float r = static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(n) + eps));
  for (uint64_t j = 0; j < n; ++j) out[j] = (x[j] * r) * weight[j];
}

// Rotates element i of each head with element i + head_dim/2 by the angle
// of frequency i (the tables), for `heads` heads of v.
void rope(float* v, uint64_t heads, uint64_t head_dim, const float* cosv, const float* sinv) {
  // Partners lie half a head apart and are not neighbours: with head_dim 4 the pairs are (0, 2)
  // and (1, 3).
  const uint64_t half = head_dim / 2;
  for (uint64_t h = 0; h < heads; ++h) {
    float* p = v + h * head_dim;
    for (uint64_t i = 0; i < half; ++i) {
      // Both values are read before either is written, because the second result still needs the
      // old first one.
      const float a = p[i], b = p[i + half];
      p[i] = a * cosv[i] - b * sinv[i];
      p[i + half] = a * sinv[i] + b * cosv[i];
    }
  }
}

}  // namespace

// Holds the memory behind the pointers in the layers and the scratch vectors of a step. The
// scratch is shared between calls, so one model can run only one step at a time.
struct Model::Impl {
  std::vector<detail::Mapping> maps;
  // Each list is a heap object of its own, so it keeps its address when this vector grows.
  std::vector<std::unique_ptr<detail::Escapes>> escapes;
  std::vector<detail::Fill> state_fills;  // refilled by rewind()
  // Worked out once in the constructor because they are the same for each token. Cache bytes grow
  // with the position and are computed on demand instead.
  double weight_bytes_per_token = 0, state_bytes_per_token = 0;

  // One token's activations.
  std::vector<float> x, xn, proj, q, k, v, att, qkv, z, ba, dout, g, u, router, gu, h, d, logits,
      rope_cos, rope_sin, weights;
  // Experts picked for the current layer, highest router value first; taken flags the same picks
  // by expert index.
  std::vector<uint64_t> chosen;
  std::vector<uint8_t> taken;
  // Argument arrays of the grouped calls.
  std::vector<const uint16_t*> w16;
  // w8 carries the interleaved blocks for the ggml layout and the code bytes otherwise; s8 carries
  // the separate scales.
  std::vector<const uint8_t*> w8, s8;
  std::vector<uint64_t> rows, cols, batch;
  std::vector<const float*> xs;
  std::vector<float*> ys;

  // step sets threads and timings before its first product; a null timings means nothing is
  // booked.
  uint64_t threads = 1;
  Timings* timings = nullptr;

  // Runs one export call, books its time and bytes, and turns a non-zero
  // status into an Error.
  template <class F>
  void call(Export e, double bytes, F&& fn) {
    const auto t0 = Clock::now();
    const int32_t status = fn();
    const auto t1 = Clock::now();
    // Booking comes before the status test, so a failed call still shows up in the counts.
    if (timings) {
      const int i = static_cast<int>(e);
      timings->seconds[i] += std::chrono::duration<double>(t1 - t0).count();
      timings->bytes[i] += bytes;
      timings->calls[i] += 1;
    }
    if (status != 0) {
      throw Error(std::string(export_name(e)) + " failed with status " + std::to_string(status) +
                  " (" + status_text(status) + ")");
    }
  }

  // ys[i] = ms[i] xs[i] for n matrices of one format: one grouped call for
  // bf16 (two or more matrices) and MXFP4, one rows call per P12 matrix.
  void products(const Matrix* const* ms, const float* const* in, float* const* out, uint64_t n) {
    // n must be at least 1, as the first matrix decides the format for the whole call.
    const Format f = ms[0]->format;
    double bytes = 0;
    for (uint64_t i = 0; i < n; ++i) {
      if (ms[i]->format != f) throw Error("matrices of one call differ in format");
      bytes += static_cast<double>(ms[i]->bytes());
    }
    if (f == Format::P12) {
      for (uint64_t i = 0; i < n; ++i) {
        const Matrix& m = *ms[i];
        call(Export::GemvP12Rows, static_cast<double>(m.bytes()), [&] {
          return vok_gemv_p12_rows(m.lo, m.codes, m.hi_table, m.esc_pos, m.esc_hi, m.esc_count,
                                   m.rows, m.cols, in[i], 1, out[i], threads);
        });
      }
      return;
    }
    // A single bf16 matrix goes through the rows export, so its time is booked under a different
    // name from the grouped calls.
    if (f == Format::Bf16 && n == 1) {
      const Matrix& m = *ms[0];
      call(Export::GemvBf16Rows, bytes, [&] {
        return vok_gemv_bf16_rows(m.bf16, m.rows, m.cols, in[0], 1, out[0], threads);
      });
      return;
    }
    // clear keeps the capacity of the vectors, so after the first few calls these lists are
    // rebuilt without new allocations.
    w16.clear(), w8.clear(), s8.clear(), rows.clear(), cols.clear(), xs.clear(), ys.clear();
    // One input vector per matrix.
    batch.assign(n, 1);
    for (uint64_t i = 0; i < n; ++i) {
      const Matrix& m = *ms[i];
      // Pointers are gathered for all formats, and those a matrix does not use are simply not
      // passed on by the switch below.
      w16.push_back(m.bf16);
      w8.push_back(f == Format::Mxfp4Ggml ? m.mx_blocks : m.mx_codes);
      s8.push_back(m.mx_scales);
      rows.push_back(m.rows);
      cols.push_back(m.cols);
      xs.push_back(in[i]);
      ys.push_back(out[i]);
    }
    switch (f) {
      case Format::Bf16:
        call(Export::GemvBf16Group, bytes, [&] {
          return vok_gemv_bf16_group(n, w16.data(), rows.data(), cols.data(), xs.data(),
                                     batch.data(), ys.data(), threads);
        });
        break;
      case Format::Mxfp4:
        call(Export::GemvMxfp4Group, bytes, [&] {
          return vok_gemv_mxfp4_group(n, w8.data(), s8.data(), rows.data(), cols.data(), xs.data(),
                                      batch.data(), ys.data(), threads);
        });
        break;
      case Format::Mxfp4Ggml:
        call(Export::GemvMxfp4GgmlGroup, bytes, [&] {
          return vok_gemv_mxfp4_ggml_group(n, w8.data(), rows.data(), cols.data(), xs.data(),
                                           batch.data(), ys.data(), threads);
        });
        break;
      // P12 has already returned above; the case only completes the switch.
      case Format::P12:
        break;
    }
  }

  void product(const Matrix& m, const float* in, float* out) {
    const Matrix* ms[1] = {&m};
    products(ms, &in, &out, 1);
  }

  // Matrices sharing one input.
  void shared(std::initializer_list<const Matrix*> ms, const float* in,
              std::initializer_list<float*> outs) {
    // Room for eight matrices; the calls in step pass two or three. The outputs must be distinct
    // buffers, in the same order as the matrices.
    const float* ins[8];
    const uint64_t n = ms.size();
    for (uint64_t i = 0; i < n; ++i) ins[i] = in;
    products(ms.begin(), ins, outs.begin(), n);
  }
};

Model::Model(const Setup& setup) : setup_(setup), impl_(std::make_unique<Impl>()) {
  using namespace detail;
  // Runs before any sizing, since the shape functions and the carving below rely on its rules.
  validate(setup_);
  const auto t0 = Clock::now();
  const Shape& s = setup_.shape;
  capacity_ = capacity_of(setup_);
  Impl& I = *impl_;
  // Sized once, up front: P12 fills keep pointers to matrices inside these layers, so the vector
  // must not grow before run_fills.
  layers_.resize(s.layers);
  std::vector<Fill> fills;
  Streams streams;
  // Each buffer is laid out twice: once counting, to size its mapping, then
  // into the mapping. The counting pass uses a copy of the stream counter.
  auto build = [&](auto&& lay_out, std::vector<Fill>& out, uint64_t Footprint::*category) {
    Carver dry;
    std::vector<Fill> ignored;
    Streams copy = streams;
    lay_out(dry, ignored, copy);
    Mapping m(dry.used);
    // Carves from offset 0 again. Both passes take the same pieces in the same order, so the
    // second ends exactly at dry.used.
    Carver real{m.data(), 0};
    lay_out(real, out, streams);
    // Books the size rounded to pages, which makes mapped_ comparable with the estimate from
    // footprint.
    mapped_.*category += m.size();
    // The move hands over the mapping without copying its bytes, so the pointers just carved
    // remain valid.
    I.maps.push_back(std::move(m));
  };
  for (uint64_t l = 0; l < s.layers; ++l) {
    Layer& L = layers_[l];
    build(
        [&](Carver& c, std::vector<Fill>& f, Streams& st) {
          // The counting pass writes its null pointers into a throwaway layer, and only the real
          // pass touches L.
          Layer tmp;
          lay_out_layer(setup_, l, c, c.base ? L : tmp, f, st);
        },
        fills, &Footprint::weights);
    // The flag was set by the real pass just above, so the weights have to be built first.
    if (L.attention) {
      build(
          [&](Carver& c, std::vector<Fill>& f, Streams& st) {
            Layer tmp;
            lay_out_cache(setup_, capacity_, c, c.base ? L : tmp, f, st);
          },
          fills, &Footprint::cache);
    } else {
      build(
          [&](Carver& c, std::vector<Fill>& f, Streams& st) {
            Layer tmp;
            lay_out_state(setup_, c, c.base ? L : tmp, f, st);
          },
          I.state_fills, &Footprint::states);
    }
  }
  build(
      [&](Carver& c, std::vector<Fill>& f, Streams& st) {
        const uint16_t* e = nullptr;
        const float* n = nullptr;
        Matrix tmp;
        lay_out_ends(setup_, c, &e, &n, c.base ? classifier_ : tmp, f, st);
        if (c.base) embedding_ = e, final_norm_ = n;
      },
      fills, &Footprint::weights);

  // Copied and not moved, because rewind needs the list of state fills again.
  fills.insert(fills.end(), I.state_fills.begin(), I.state_fills.end());
  // One run for all buffers lets the threads share the whole job, with the largest P12 matrices
  // first. Until then the mapped memory is unwritten.
  run_fills(fills, setup_.seed, setup_.build_threads, &I.escapes);
  // The escape lists live outside the mappings, so their true size is added here, where footprint
  // could only plan an allowance.
  for (const auto& e : I.escapes)
    mapped_.weights += e->pos.size() * sizeof(int32_t) + e->hi.size();

  // Activations.
  const uint64_t slots = s.active + (s.shared_expert ? 1 : 0);
  I.x.resize(s.hidden);
  I.xn.resize(s.hidden);
  I.proj.resize(s.hidden);
  I.q.resize(s.heads * s.head_dim);
  I.att.resize(s.heads * s.head_dim);
  I.k.resize(s.kv_heads * s.head_dim);
  I.v.resize(s.kv_heads * s.head_dim);
  I.rope_cos.resize(s.head_dim / 2 + 1);
  I.rope_sin.resize(s.head_dim / 2 + 1);
  I.qkv.resize(s.channels());
  I.z.resize(s.value_heads * s.value_dim);
  I.dout.resize(s.value_heads * s.value_dim);
  I.ba.resize(2 * s.value_heads);
  I.g.resize(s.ffn);
  I.u.resize(s.ffn);
  I.router.resize(s.router_rows());
  // Slot k owns a fixed stretch of each vector: 2 * expert_ffn floats of gu, expert_ffn of h and
  // hidden of d. With 11 slots of width 512, gu has 11264 floats.
  I.gu.resize(slots * 2 * s.expert_ffn);
  I.h.resize(slots * s.expert_ffn);
  I.d.resize(slots * s.hidden);
  I.weights.resize(slots);
  I.logits.resize(s.vocab);
  mapped_.work = mapped_size(activation_floats(s) * sizeof(float));

  // Bytes one token reads, apart from the key/value cache.
  double w = 2.0 * s.hidden + 4.0 * s.hidden + static_cast<double>(classifier_.bytes());
  for (const Layer& L : layers_) {
    // The two norm vectors of the layer at 4 bytes per float.
    w += 8.0 * s.hidden;
    if (L.attention) {
      w += static_cast<double>(L.wq.bytes() + L.wk.bytes() + L.wv.bytes() + L.wo.bytes());
    } else {
      w += static_cast<double>(L.in_qkv.bytes() + L.in_z.bytes() + L.in_ba.bytes() +
                               L.out.bytes());
      w += 4.0 * (s.channels() * s.conv_kernel + 2 * s.value_heads + s.value_dim);
      // The factor 2 counts reading and writing back. For hybrid-delta the recurrent state alone
      // is 32 * 128 * 128 floats, which makes 4194304 bytes per delta layer.
      I.state_bytes_per_token +=
          2.0 * 4.0 * (s.value_heads * s.key_dim * s.value_dim + s.channels() * s.conv_kernel);
    }
    if (s.moe()) {
      w += static_cast<double>(L.router.bytes());
      // Expert 0 stands for whichever ones are chosen: routed experts have the same shape and an
      // MXFP4 format, whose size does not depend on the values.
      w += static_cast<double>(s.active) *
           static_cast<double>(L.expert_gate_up[0].bytes() + L.expert_down[0].bytes());
      if (s.shared_expert) {
        w += static_cast<double>(L.expert_gate_up[s.experts].bytes() +
                                 L.expert_down[s.experts].bytes());
      }
    } else {
      w += static_cast<double>(L.gate.bytes() + L.up.bytes() + L.down.bytes());
    }
  }
  I.weight_bytes_per_token = w;
  // The fills have already put `context` positions into the caches, so decoding continues right
  // after them.
  position_ = setup_.context;
  build_seconds_ = std::chrono::duration<double>(Clock::now() - t0).count();
}

Model::~Model() = default;

// Points into the model's own buffer: zeros before the first step, overwritten by each later one,
// and gone with the model.
const float* Model::logits() const { return impl_->logits.data(); }

// Restores the start of decoding. The delta states are filled again from the same seed and
// streams, which gives the same bytes. The caches need no work, because the rows before the
// context are never overwritten and each later row is written by step before it is read. State
// fills are never P12, so the escape list is a dummy.
void Model::rewind() {
  position_ = setup_.context;
  std::vector<std::unique_ptr<detail::Escapes>> none;
  detail::run_fills(impl_->state_fills, setup_.seed, setup_.build_threads, &none);
}

// Looks ahead to the coming step, whose attention also reads the row it appends, hence position_ +
// 1. At position 1023 with a bf16 cache, 8 key/value heads and head_dim 128, a layer reads 2 * 2 *
// 8 * 1024 * 128 = 4194304 bytes.
TokenBytes Model::next_token_bytes() const {
  const Shape& s = shape();
  TokenBytes b;
  b.weights = impl_->weight_bytes_per_token;
  b.states = impl_->state_bytes_per_token;
  const double elem = setup_.cache == CacheType::F32 ? 4.0 : 2.0;
  for (const Layer& L : layers_) {
    if (L.attention)
      b.cache += 2.0 * elem * static_cast<double>(s.kv_heads * (position_ + 1) * s.head_dim);
  }
  return b;
}

// Decodes one token at the current position and returns the next one. position_ moves only after
// sampling has succeeded, so a call that throws does not advance it.
uint32_t Model::step(uint32_t token, uint64_t threads, const Sampling& sp, Timings* timings) {
  const Shape& s = shape();
  Impl& I = *impl_;
  // A row past the capacity would land in the next head's part of the cache, or beyond the buffer
  // for the last head.
  if (position_ >= capacity_) {
    throw Error("the caches are full: " + std::to_string(capacity_) + " positions");
  }
  if (token >= s.vocab) throw Error("token " + std::to_string(token) + " is not in the vocabulary");
  I.threads = threads;
  I.timings = timings;
  const uint64_t pos = position_;

  // Embedding lookup: widen the token's bf16 row.
  const uint16_t* row = embedding_ + uint64_t{token} * s.hidden;
  for (uint64_t j = 0; j < s.hidden; ++j) {
    // bf16 is the upper half of an f32, so a shift by 16 bits widens it exactly: 0x3F80 becomes
    // 0x3F800000, which is 1.0. memcpy then reinterprets the bits without breaking the aliasing
    // rules.
    const uint32_t u = uint32_t{row[j]} << 16;
    std::memcpy(&I.x[j], &u, 4);
  }
  // Rotary angles of this position: pos * theta^(-2i / head_dim).
  for (uint64_t i = 0; i < s.head_dim / 2; ++i) {
    // Done in double, since a float would lose the fraction of a large angle. With theta 500000
    // and head_dim 128, i = 32 gives a frequency of 500000^-0.5, about 0.00141, so position 1000
    // turns by 1.41 radians.
    const double angle = static_cast<double>(pos) *
                         std::pow(s.rope_theta, -2.0 * static_cast<double>(i) /
                                                    static_cast<double>(s.head_dim));
    I.rope_cos[i] = static_cast<float>(std::cos(angle));
    I.rope_sin[i] = static_cast<float>(std::sin(angle));
  }

  for (const Layer& L : layers_) {
    rmsnorm(I.xn.data(), I.x.data(), L.attn_norm, s.hidden, s.norm_eps);
    if (L.attention) {
      I.shared({&L.wq, &L.wk, &L.wv}, I.xn.data(), {I.q.data(), I.k.data(), I.v.data()});
      // Only queries and keys are rotated, not values. Keys go into the cache already rotated, so
      // earlier rows never need turning again.
      rope(I.q.data(), s.heads, s.head_dim, I.rope_cos.data(), I.rope_sin.data());
      rope(I.k.data(), s.kv_heads, s.head_dim, I.rope_cos.data(), I.rope_sin.data());
      // Append this position's key and value, then attend to every position.
      const uint64_t stride = capacity_ * s.head_dim;
      const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(s.head_dim)));
      // Counts the row appended below, so the token also attends to itself.
      const uint64_t seq = pos + 1;
      const double elem = setup_.cache == CacheType::F32 ? 4.0 : 2.0;
      const double bytes = 2.0 * elem * static_cast<double>(s.kv_heads * seq * s.head_dim);
      if (setup_.cache == CacheType::F32) {
        float* keys = static_cast<float*>(L.keys);
        float* values = static_cast<float*>(L.values);
        for (uint64_t g = 0; g < s.kv_heads; ++g) {
          // Head g starts at g * stride. With capacity 100 and head_dim 64, head 1 at position 36
          // goes to float 6400 + 2304 = 8704.
          std::memcpy(keys + g * stride + pos * s.head_dim, &I.k[g * s.head_dim],
                      s.head_dim * sizeof(float));
          std::memcpy(values + g * stride + pos * s.head_dim, &I.v[g * s.head_dim],
                      s.head_dim * sizeof(float));
        }
        I.call(Export::AttnF32, bytes, [&] {
          return vok_attn_decode_f32(I.q.data(), keys, values, seq, s.heads, s.kv_heads,
                                     s.head_dim, stride, stride, scale, I.att.data(), threads);
        });
      } else {
        uint16_t* keys = static_cast<uint16_t*>(L.keys);
        uint16_t* values = static_cast<uint16_t*>(L.values);
        for (uint64_t g = 0; g < s.kv_heads; ++g) {
          // Narrows straight into the cache row. The conversion runs outside I.call, so its time
          // is not booked under the attention export.
          if (vok_fmt_f32_to_bf16(&I.k[g * s.head_dim], s.head_dim,
                                  keys + g * stride + pos * s.head_dim) != 0 ||
              vok_fmt_f32_to_bf16(&I.v[g * s.head_dim], s.head_dim,
                                  values + g * stride + pos * s.head_dim) != 0)
            throw Error("vok_fmt_f32_to_bf16 refused a cache row");
        }
        I.call(Export::AttnBf16, bytes, [&] {
          return vok_attn_decode_bf16(I.q.data(), keys, values, seq, s.heads, s.kv_heads,
                                      s.head_dim, stride, stride, scale, I.att.data(), threads);
        });
      }
      I.product(L.wo, I.att.data(), I.proj.data());
    } else {
      I.shared({&L.in_qkv, &L.in_z, &L.in_ba}, I.xn.data(), {I.qkv.data(), I.z.data(), I.ba.data()});
      // The states are read and written back; the taps and head parameters read.
      const double bytes =
          2.0 * 4.0 * (s.value_heads * s.key_dim * s.value_dim + s.channels() * s.conv_kernel) +
          4.0 * (s.channels() * s.conv_kernel + 2 * s.value_heads + s.value_dim);
      // in_ba: the write-strength inputs (beta) of every value head, then the
      // decay inputs (alpha).
      const float* beta = I.ba.data();
      // With 32 value heads, beta is elements 0 to 31 of ba and alpha elements 32 to 63.
      const float* alpha = I.ba.data() + s.value_heads;
      I.call(Export::DeltaStep, bytes, [&] {
        return vok_delta_step(I.qkv.data(), L.conv_state, L.conv_weight, nullptr, s.channels(),
                              s.conv_kernel, s.norm_eps, I.z.data(), alpha, beta, L.a_log,
                              L.dt_bias, L.state, s.key_heads, s.value_heads, s.key_dim,
                              s.value_dim, L.delta_norm, I.dout.data(), threads);
      });
      I.product(L.out, I.dout.data(), I.proj.data());
    }
    // Both kinds of layer leave their result in proj, so one residual add serves them.
    for (uint64_t j = 0; j < s.hidden; ++j) I.x[j] += I.proj[j];

    rmsnorm(I.xn.data(), I.x.data(), L.ffn_norm, s.hidden, s.norm_eps);
    if (!s.moe()) {
      // One grouped call for both halves of the gated unit; the gate's output is then overwritten
      // in place by the product.
      I.shared({&L.gate, &L.up}, I.xn.data(), {I.g.data(), I.u.data()});
      for (uint64_t j = 0; j < s.ffn; ++j) I.g[j] = silu(I.g[j]) * I.u[j];
      I.product(L.down, I.g.data(), I.proj.data());
    } else {
      I.product(L.router, I.xn.data(), I.router.data());
      // Top-k of the routed experts (ties to the lower index), then the
      // softmax over the chosen logits alone.
      I.chosen.clear();
      I.taken.assign(s.experts, 0);
      for (uint64_t k = 0; k < s.active; ++k) {
        // s.experts serves as "none yet". validate keeps active at or below experts, so each round
        // finds a free one. The scan stops short of router row s.experts, which belongs to the
        // shared expert's gate.
        uint64_t best = s.experts;
        for (uint64_t e = 0; e < s.experts; ++e) {
          if (I.taken[e]) continue;
          if (best == s.experts || I.router[e] > I.router[best]) best = e;
        }
        I.taken[best] = 1;
        I.chosen.push_back(best);
      }
      // The first pick has the largest logit. Subtracting it keeps each exponential at or below 1
      // and the sum at or above 1, so nothing overflows. Logits 2, 1, 0, 0 give 1, 0.368, 0.135,
      // 0.135 and, divided by 1.639, weights of 0.61, 0.22, 0.08 and 0.08.
      const float top = I.router[I.chosen[0]];
      float sum = 0;
      for (uint64_t k = 0; k < s.active; ++k) {
        I.weights[k] = std::exp(I.router[I.chosen[k]] - top);
        sum += I.weights[k];
      }
      for (uint64_t k = 0; k < s.active; ++k) I.weights[k] /= sum;
      const uint64_t slots = s.active + (s.shared_expert ? 1 : 0);
      const uint64_t F = s.expert_ffn;
      const Matrix* ms[64];
      const float* ins[64];
      float* outs[64];
      if (slots > 64) throw Error("more than 64 experts per token");
      for (uint64_t k = 0; k < slots; ++k) {
        // Slots below `active` hold the routed experts in order of choice; the one after them, if
        // present, is the shared expert.
        const uint64_t e = k < s.active ? I.chosen[k] : s.experts;
        ms[k] = &L.expert_gate_up[e];
        ins[k] = I.xn.data();
        outs[k] = I.gu.data() + k * 2 * F;
      }
      I.products(ms, ins, outs, slots);
      for (uint64_t k = 0; k < slots; ++k) {
        const float* gu = I.gu.data() + k * 2 * F;
        float* h = I.h.data() + k * F;
        // The first F outputs are the gate and the next F the values, matching the stacked rows of
        // expert_gate_up.
        for (uint64_t j = 0; j < F; ++j) h[j] = silu(gu[j]) * gu[F + j];
        const uint64_t e = k < s.active ? I.chosen[k] : s.experts;
        // The pointer arrays are reused for the second round. The order of the slots must stay as
        // before, since the weights are matched to results by slot.
        ms[k] = &L.expert_down[e];
        ins[k] = h;
        outs[k] = I.d.data() + k * s.hidden;
      }
      I.products(ms, ins, outs, slots);
      // A sigmoid of its own router row, apart from the softmax, so the shared expert's share does
      // not lower that of the others. A router value of 0 gives 0.5.
      const float shared_gate =
          s.shared_expert ? 1.0f / (1.0f + std::exp(-I.router[s.experts])) : 0.0f;
      for (uint64_t j = 0; j < s.hidden; ++j) {
        float acc = 0;
        for (uint64_t k = 0; k < s.active; ++k) acc += I.weights[k] * I.d[k * s.hidden + j];
        if (s.shared_expert) acc += shared_gate * I.d[s.active * s.hidden + j];
        I.proj[j] = acc;
      }
    }
    for (uint64_t j = 0; j < s.hidden; ++j) I.x[j] += I.proj[j];
  }

  rmsnorm(I.xn.data(), I.x.data(), final_norm_, s.hidden, s.norm_eps);
  I.product(classifier_, I.xn.data(), I.logits.data());
  // Derived from the caller's seed and the position alone, so repeating a position after a rewind
  // draws from the same seed. It is a local variable, so nothing the sampler writes to it carries
  // over to the next step.
  uint64_t seed = detail::mix64(sp.seed + (pos + 1) * 0x9E3779B97F4A7C15ull);
  uint32_t next = 0;
  I.call(Export::SamplePick, 4.0 * static_cast<double>(s.vocab), [&] {
    return vok_sample_pick(I.logits.data(), 1, s.vocab, &seed, sp.top_k, &next, sp.temperature,
                           sp.top_p, threads);
  });
  // From here on the appended cache rows count as part of the history.
  position_ = pos + 1;
  // The timings belong to the caller and may not outlive this call, so the pointer is dropped.
  I.timings = nullptr;
  return next;
}

}  // namespace synth
