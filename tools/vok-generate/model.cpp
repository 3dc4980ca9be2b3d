/*
 * Runs a transformer one token at a time on the CPU side of the vok kernels. The constructor
 * converts checkpoint weights into matrices that each carry their own format, and zero-fills a
 * key/value cache for a fixed number of positions. A forward pass copies the token's embedding
 * row, then takes it through each layer: attention, then a gated feed-forward step, both added
 * back to the running activation. Matrix products go through one dispatcher that picks the kernel
 * from the stored format. Positions must be run in order, since attention reads the cache entries
 * that earlier calls left behind, and the activation buffers are shared between calls.
 */
#include "model.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "vok_native.h"

namespace gen {

const char* name(WeightFormat f) {
  return f == WeightFormat::Bf16 ? "bf16" : f == WeightFormat::P12 ? "p12" : "mxfp4";
}
const char* name(CacheType c) { return c == CacheType::F32 ? "f32" : "bf16"; }

namespace {

// Under MXFP4 a matrix whose column count is not a multiple of 32 (the
// block size) stays bf16; the caller reports it.
Matrix convert(const float* w, uint64_t rows, uint64_t cols, WeightFormat format,
               const char* what) {
  Matrix m;
  m.rows = rows;
  m.cols = cols;
  // The matrix records the format it really got, and later dispatch reads that instead of the
  // requested one. With MXFP4 and 100 columns, 100 % 32 is 4, so the result is bf16; with 128
  // columns it is MXFP4.
  m.format = format == WeightFormat::Mxfp4 && cols % 32 != 0 ? WeightFormat::Bf16 : format;
  switch (m.format) {
    case WeightFormat::Bf16:
      m.bf16 = to_bf16(w, rows * cols);
      break;
    case WeightFormat::P12:
      // P12 is encoded from bf16 words, so the floats are rounded first; the temporary lives until
      // the end of this statement.
      m.p12 = to_p12(to_bf16(w, rows * cols).data(), rows, cols, what);
      break;
    case WeightFormat::Mxfp4:
      m.mx = to_mxfp4(w, rows, cols, what);
      break;
  }
  return m;
}

void report_fallback(const Matrix& m, WeightFormat wanted, const char* what) {
  if (m.format == wanted) return;
  std::fprintf(stderr,
               "vok-generate: %s (%llux%llu) stays bf16: %llu columns are not a "
               "multiple of 32\n",
               what, static_cast<unsigned long long>(m.rows),
               static_cast<unsigned long long>(m.cols), static_cast<unsigned long long>(m.cols));
}

// The scale is complete before the first write, so out may be the same buffer as x, which the
// final norm in forward relies on. The 1e-5 keeps the root away from zero for an all-zero input.
// For x = {3, 4}: 25 / 2 = 12.5, scale about 0.283, output about {0.849, 1.131} times the weights.
void rmsnorm(float* out, const float* x, const float* weight, uint64_t n) {
  float ss = 0;
  for (uint64_t j = 0; j < n; ++j) ss += x[j] * x[j];
  ss = ss / static_cast<float>(n) + 1e-5f;
  ss = 1.0f / std::sqrt(ss);
  for (uint64_t j = 0; j < n; ++j) out[j] = weight[j] * (ss * x[j]);
}

// Rotates each pair (i, i+1) of every head of v (n floats) by the angle
// pos * 10000^(-i/head_size), i the even offset within the head.
void rope(float* v, uint64_t n, uint64_t head_size, uint64_t pos) {
  for (uint64_t i = 0; i < n; i += 2) {
    // The offset restarts at each head. With head_size 4, i = 6 gives off 2 and freq 10000^-0.5 =
    // 0.01, so position 5 turns that pair by 0.05 radians.
    float off = static_cast<float>(i % head_size);
    float freq = std::pow(10000.0f, -off / static_cast<float>(head_size));
    float angle = static_cast<float>(pos) * freq;
    float c = std::cos(angle), s = std::sin(angle);
    // Both values are saved first because v[i] is overwritten before v[i + 1] is computed. The
    // pairing needs n and head_size to be even.
    float a = v[i], b = v[i + 1];
    v[i] = a * c - b * s;
    v[i + 1] = a * s + b * c;
  }
}

}  // namespace

Model::Model(const Checkpoint& ck, WeightFormat format, CacheType cache, uint64_t positions,
             uint64_t threads)
    : cfg_(ck.cfg), cache_type_(cache), positions_(positions), threads_(threads) {
  const Config& c = cfg_;
  embedding_ = ck.token_embedding;
  rms_final_ = ck.rms_final;
  layers_.resize(c.n_layers);
  for (uint64_t l = 0; l < c.n_layers; ++l) {
    Layer& L = layers_[l];
    // The checkpoint stores a tensor's layers back to back, so layer l starts l * rows * cols
    // floats in.
    auto slice = [&](const std::vector<float>& t, uint64_t rows, uint64_t cols, const char* what) {
      return convert(t.data() + l * rows * cols, rows, cols, format, what);
    };
    L.rms_att.assign(ck.rms_att.begin() + l * c.dim, ck.rms_att.begin() + (l + 1) * c.dim);
    L.rms_ffn.assign(ck.rms_ffn.begin() + l * c.dim, ck.rms_ffn.begin() + (l + 1) * c.dim);
    L.wq = slice(ck.wq, c.dim, c.dim, "wq");
    L.wk = slice(ck.wk, c.kv_dim, c.dim, "wk");
    L.wv = slice(ck.wv, c.kv_dim, c.dim, "wv");
    L.wo = slice(ck.wo, c.dim, c.dim, "wo");
    L.w1 = slice(ck.w1, c.hidden_dim, c.dim, "w1");
    // This matrix takes hidden_dim inputs where the other six take dim, so under MXFP4 it can fall
    // back to bf16 on its own.
    L.w2 = slice(ck.w2, c.dim, c.hidden_dim, "w2");
    L.w3 = slice(ck.w3, c.hidden_dim, c.dim, "w3");
  }
  // With a shared classifier the embedding is converted a second time as an output matrix;
  // embedding_ stays in floats for the row lookup in forward.
  const std::vector<float>& cls = c.shared_classifier ? ck.token_embedding : ck.wcls;
  classifier_ = convert(cls.data(), c.vocab_size, c.dim, format, "the classifier");
  // Every layer has the same shapes: one line per kind of matrix.
  const Layer& L0 = layers_[0];
  report_fallback(L0.wq, format, "wq of every layer");
  report_fallback(L0.wk, format, "wk of every layer");
  report_fallback(L0.wv, format, "wv of every layer");
  report_fallback(L0.wo, format, "wo of every layer");
  report_fallback(L0.w1, format, "w1 of every layer");
  report_fallback(L0.w2, format, "w2 of every layer");
  report_fallback(L0.w3, format, "w3 of every layer");
  report_fallback(classifier_, format, "the classifier");

  // For 2 layers, kv_dim 64 and 128 positions this is 16384 elements each for keys and values.
  const uint64_t cache_elems = c.n_layers * c.kv_dim * positions_;
  if (cache_type_ == CacheType::F32) {
    key_f32_.assign(cache_elems, 0.0f);
    value_f32_.assign(cache_elems, 0.0f);
  } else {
    key_bf16_.assign(cache_elems, 0);
    value_bf16_.assign(cache_elems, 0);
  }
  x_.resize(c.dim);
  xb_.resize(c.dim);
  xb2_.resize(c.dim);
  q_.resize(c.dim);
  k_.resize(c.kv_dim);
  v_.resize(c.kv_dim);
  att_.resize(c.dim);
  hb_.resize(c.hidden_dim);
  hb2_.resize(c.hidden_dim);
  logits_.resize(c.vocab_size);
}

// ms must not be empty, and ys must list one output per matrix in the same order, each with room
// for that matrix's rows.
void Model::apply(std::initializer_list<const Matrix*> ms, const float* x,
                  std::initializer_list<float*> ys) {
  Stats& st = Stats::global();
  const uint64_t count = ms.size();
  const Matrix* first = *ms.begin();
  bool same = true;
  for (const Matrix* m : ms) same = same && m->format == first->format;
  // A group needs one common format. Single matrices, mixed formats and P12 drop through to the
  // loop at the end.
  if (count > 1 && same && first->format == WeightFormat::Bf16) {
    std::vector<const uint16_t*> w;
    std::vector<uint64_t> rows, cols, batch(count, 1);
    // The group call takes an input per matrix, so the shared x is repeated.
    std::vector<const float*> xs(count, x);
    for (const Matrix* m : ms) {
      w.push_back(m->bf16.data());
      rows.push_back(m->rows);
      cols.push_back(m->cols);
    }
    std::vector<float*> y(ys);
    st.call("vok_gemv_bf16_group", [&] {
      return vok_gemv_bf16_group(count, w.data(), rows.data(), cols.data(), xs.data(), batch.data(),
                                 y.data(), threads_);
    });
    return;
  }
  if (count > 1 && same && first->format == WeightFormat::Mxfp4) {
    std::vector<const uint8_t*> w, s;
    std::vector<uint64_t> rows, cols, batch(count, 1);
    std::vector<const float*> xs(count, x);
    for (const Matrix* m : ms) {
      w.push_back(m->mx.codes.data());
      s.push_back(m->mx.scales.data());
      rows.push_back(m->rows);
      cols.push_back(m->cols);
    }
    std::vector<float*> y(ys);
    st.call("vok_gemv_mxfp4_group", [&] {
      return vok_gemv_mxfp4_group(count, w.data(), s.data(), rows.data(), cols.data(), xs.data(),
                                  batch.data(), y.data(), threads_);
    });
    return;
  }
  auto y = ys.begin();
  for (const Matrix* m : ms) {
    float* out = *y++;
    switch (m->format) {
      case WeightFormat::Bf16:
        st.call("vok_gemv_bf16_rows", [&] {
          return vok_gemv_bf16_rows(m->bf16.data(), m->rows, m->cols, x, 1, out, threads_);
        });
        break;
      case WeightFormat::Mxfp4:
        st.call("vok_gemv_mxfp4_rows", [&] {
          return vok_gemv_mxfp4_rows(m->mx.codes.data(), m->mx.scales.data(), m->rows, m->cols, x,
                                     1, out, threads_);
        });
        break;
      case WeightFormat::P12: {
        const P12& p = m->p12;
        st.call("vok_gemv_p12_rows", [&] {
          return vok_gemv_p12_rows(p.lo.data(), p.codes.data(), p.hi_table.data(), p.esc_pos.data(),
                                   p.esc_hi.data(), p.esc_pos.size(), m->rows, m->cols, x, 1, out,
                                   threads_);
        });
        break;
      }
    }
  }
}

// Expects q_ and k_ already rotated for pos and v_ as projected; leaves the result in att_.
void Model::attention(uint64_t layer, uint64_t pos) {
  const Config& c = cfg_;
  const uint64_t hs = c.head_size;
  // With 128 positions, head size 16 and 4 kv heads, stride is 2048 and layer 1 starts at 8192;
  // head 2 at position 5 lands at 8192 + 4096 + 80 = 12368.
  const uint64_t stride = positions_ * hs;  // one kv head's rows of this layer
  const uint64_t base = layer * c.n_kv_heads * stride;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hs));
  // Append this position's key and value: kv head g at base + g*stride + pos*hs.
  for (uint64_t g = 0; g < c.n_kv_heads; ++g) {
    uint64_t at = base + g * stride + pos * hs;
    if (cache_type_ == CacheType::F32) {
      std::memcpy(&key_f32_[at], &k_[g * hs], hs * sizeof(float));
      std::memcpy(&value_f32_[at], &v_[g * hs], hs * sizeof(float));
    } else {
      round_to_bf16(&k_[g * hs], hs, &key_bf16_[at]);
      round_to_bf16(&v_[g * hs], hs, &value_bf16_[at]);
    }
  }
  Stats& st = Stats::global();
  // Runs after the append because the count pos + 1 includes the current token, which attends to
  // itself too.
  if (cache_type_ == CacheType::F32) {
    st.call("vok_attn_decode_f32", [&] {
      return vok_attn_decode_f32(q_.data(), key_f32_.data() + base, value_f32_.data() + base,
                                 pos + 1, c.n_heads, c.n_kv_heads, hs, stride, stride, scale,
                                 att_.data(), threads_);
    });
  } else {
    st.call("vok_attn_decode_bf16", [&] {
      return vok_attn_decode_bf16(q_.data(), key_bf16_.data() + base, value_bf16_.data() + base,
                                  pos + 1, c.n_heads, c.n_kv_heads, hs, stride, stride, scale,
                                  att_.data(), threads_);
    });
  }
}

// token must be below vocab_size. The returned pointer refers to logits_, which the next call that
// wants logits overwrites.
const float* Model::forward(uint32_t token, uint64_t pos, bool want_logits) {
  const Config& c = cfg_;
  std::memcpy(x_.data(), embedding_.data() + uint64_t{token} * c.dim, c.dim * sizeof(float));
  for (uint64_t l = 0; l < c.n_layers; ++l) {
    Layer& L = layers_[l];
    // The normalized copy goes to xb_ so that x_ keeps the unnormalized value for the addition
    // after the block.
    rmsnorm(xb_.data(), x_.data(), L.rms_att.data(), c.dim);
    apply({&L.wq, &L.wk, &L.wv}, xb_.data(), {q_.data(), k_.data(), v_.data()});
    // Position enters through queries and keys alone; values are cached unrotated. This must come
    // before attention, which stores k_.
    rope(q_.data(), c.dim, c.head_size, pos);
    rope(k_.data(), c.kv_dim, c.head_size, pos);
    attention(l, pos);
    apply({&L.wo}, att_.data(), {xb2_.data()});
    for (uint64_t j = 0; j < c.dim; ++j) x_[j] += xb2_[j];

    rmsnorm(xb_.data(), x_.data(), L.rms_ffn.data(), c.dim);
    apply({&L.w1, &L.w3}, xb_.data(), {hb_.data(), hb2_.data()});
    for (uint64_t j = 0; j < c.hidden_dim; ++j) {
      float a = hb_[j];
      // Multiplies a by its sigmoid, then by the w3 output as a gate: a = 2 gives about 2 * 0.881
      // = 1.762 times hb2_[j]. For a very negative a the exponential becomes infinite and the
      // product goes to zero.
      hb_[j] = a * (1.0f / (1.0f + std::exp(-a))) * hb2_[j];
    }
    apply({&L.w2}, hb_.data(), {xb2_.data()});
    for (uint64_t j = 0; j < c.dim; ++j) x_[j] += xb2_[j];
  }
  // The caches are already updated here, so a token whose logits are not needed skips the
  // classifier product without affecting later positions.
  if (!want_logits) return nullptr;
  rmsnorm(x_.data(), x_.data(), rms_final_.data(), c.dim);
  apply({&classifier_}, x_.data(), {logits_.data()});
  return logits_.data();
}

}  // namespace gen
