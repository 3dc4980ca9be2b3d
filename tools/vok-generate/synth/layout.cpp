// Shapes of the three architectures, the layout of a model's buffers and the
// memory plan made from it before anything is allocated.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "internal.h"

namespace synth {

// Turns a chosen architecture into a checked set of sizes, those into buffer offsets and fill
// jobs, and those into a memory estimate that can refuse a run. The lay_out functions take pieces
// from a Carver and queue the fills that will write them. footprint runs them with a null base
// just to add up rounded sizes, and the model's constructor runs them again over real mappings, so
// both see the same order of pieces. require_fits and layers_that_fit then compare the estimate
// with the figures memory_now reads from the system.
const char* arch_name(Arch a) {
  switch (a) {
    case Arch::Dense8b:
      return "dense-8b";
    case Arch::Moe20b:
      return "moe-20b";
    case Arch::HybridDelta:
      return "hybrid-delta";
  }
  // Reached only by a value outside the enumerators, such as a bad cast.
  return "?";
}

// Compares against arch_name, so the spelling lives in one place. The match is exact and
// case-sensitive, and *out is left untouched when false is returned.
bool parse_arch(const std::string& name, Arch* out) {
  for (Arch a : {Arch::Dense8b, Arch::Moe20b, Arch::HybridDelta}) {
    if (name == arch_name(a)) {
      *out = a;
      return true;
    }
  }
  return false;
}

const char* format_name(Format f) {
  switch (f) {
    case Format::Bf16:
      return "bf16";
    case Format::P12:
      return "p12";
    case Format::Mxfp4:
      return "mxfp4";
    case Format::Mxfp4Ggml:
      return "mxfp4-ggml";
  }
  return "?";
}

const char* cache_name(CacheType c) { return c == CacheType::F32 ? "f32" : "bf16"; }

// Fields a case does not set keep the defaults of Shape. layers and real_layers start equal: a
// caller may lower layers for a shorter stack, while real_layers stays the ceiling from which
// layers_that_fit searches down.
Shape shape_of(Arch a) {
  Shape s;
  s.name = arch_name(a);
  switch (a) {
    case Arch::Dense8b:
      s.layers = s.real_layers = 32;
      s.hidden = 4096;
      s.vocab = 128256;
      s.heads = 32, s.kv_heads = 8, s.head_dim = 128;
      s.ffn = 14336;
      s.rope_theta = 500000.0;
      s.norm_eps = 1e-5f;
      break;
    case Arch::Moe20b:
      s.layers = s.real_layers = 24;
      s.hidden = 2880;
      s.vocab = 201088;
      s.heads = 64, s.kv_heads = 8, s.head_dim = 64;
      s.experts = 32, s.active = 4, s.expert_ffn = 2880;
      s.rope_theta = 150000.0;
      s.norm_eps = 1e-5f;
      break;
    case Arch::HybridDelta:
      s.layers = s.real_layers = 48;
      s.hidden = 2048;
      s.vocab = 151936;
      // The layer pattern repeats in groups of four, so stack sizes are tried in multiples of 4:
      // 48, 44, 40 and so on down to 4.
      s.attention_every = 4;
      s.heads = 16, s.kv_heads = 2, s.head_dim = 256;
      s.key_heads = 16, s.value_heads = 32, s.key_dim = 128, s.value_dim = 128;
      s.conv_kernel = 4;
      s.experts = 512, s.active = 10, s.expert_ffn = 512;
      s.shared_expert = true;
      s.rope_theta = 10000000.0;
      s.norm_eps = 1e-6f;
      break;
  }
  return s;
}

// Throws Error at the first rule a setup breaks and returns nothing otherwise. The footprint and
// the model's constructor both call it first, because the layout divides by 32, takes remainders
// and sizes fixed arrays on the strength of these rules.
void validate(const Setup& st) {
  const Shape& s = st.shape;
  auto fail = [&](const std::string& m) { throw Error(s.name + ": " + m); };
  if (s.layers == 0 || s.hidden == 0 || s.vocab == 0) fail("layers, hidden and vocab must be positive");
  // step takes the token as uint32_t, so a larger vocabulary would have rows that no token could
  // name.
  if (s.vocab > UINT32_MAX) fail("the vocabulary must fit 32-bit token ids");
  // Must come before the loop below, which asks is_attention about each layer, and before layers
  // are grouped by this number.
  if (s.attention_every == 0) fail("attention_every must be positive");
  bool any_attention = false, any_delta = false;
  // The conditional picks one of the two flags as an assignable object. Only the layer kinds that
  // really occur are checked afterwards, so a short stack without attention layers may leave the
  // attention fields unset.
  for (uint64_t l = 0; l < s.layers; ++l) (s.is_attention(l) ? any_attention : any_delta) = true;
  if (any_attention) {
    // The zero tests come first so that the remainder is never taken by zero. Heads share
    // key/value heads evenly: 32 heads over 8 give 4 query heads to each.
    if (s.heads == 0 || s.kv_heads == 0 || s.head_dim == 0 || s.heads % s.kv_heads != 0)
      fail("attention needs heads a positive multiple of kv_heads and a positive head_dim");
    // rope pairs element i with element i + head_dim / 2, which leaves one element without a
    // partner when head_dim is odd.
    if (s.head_dim % 2 != 0) fail("the rotary embedding needs an even head_dim");
  }
  if (any_delta) {
    if (s.key_heads == 0 || s.value_heads == 0 || s.value_heads % s.key_heads != 0)
      fail("delta layers need value_heads a positive multiple of key_heads");
    if (s.key_dim == 0 || s.key_dim > 256 || s.value_dim == 0 || s.value_dim > 256)
      fail("delta head dims must be 1..256");
    if (s.conv_kernel == 0) fail("delta layers need a convolution kernel");
  }
  if (s.moe()) {
    if (s.active == 0 || s.active > s.experts || s.expert_ffn == 0)
      fail("experts need 1 <= active <= experts and a positive width");
    // step keeps its matrix, input and output pointers in arrays of 64, and the shared expert
    // takes one slot beside the routed ones.
    if (s.active + (s.shared_expert ? 1 : 0) > 64) fail("at most 64 experts run per token");
    if (st.weights != Format::Mxfp4 && st.weights != Format::Mxfp4Ggml)
      fail(std::string("experts run in MXFP4 (mxfp4 or mxfp4-ggml), not ") +
           format_name(st.weights));
    // One scale byte covers 32 weights. Both widths occur as a column count, hidden in
    // expert_gate_up and expert_ffn in expert_down, so both must divide evenly for n / 32 and n /
    // 2 in carve_matrix to be exact.
    if (s.hidden % 32 != 0 || s.expert_ffn % 32 != 0)
      fail("MXFP4 experts need hidden and expert width multiples of 32");
  } else {
    if (s.ffn == 0) fail("a dense model needs a feed-forward width");
    if (st.weights != Format::Bf16 && st.weights != Format::P12)
      fail(std::string("a dense model runs bf16 or p12 weights, not ") + format_name(st.weights));
  }
  const uint64_t cap = detail::capacity_of(st);
  // At least one free position must remain for the first step. An explicit capacity equal to the
  // context is refused; a capacity of 0 becomes context + 64 and leaves 64 steps.
  if (st.context >= cap) fail("the caches must hold more positions than the context");
  // Every element count below must stay far from 64-bit overflow.
  const double big = static_cast<double>(s.layers) * static_cast<double>(cap) *
                     static_cast<double>(std::max(s.kv_heads * s.head_dim, uint64_t{1}));
  // The products are formed in double, since a 64-bit product could wrap round and look small. The
  // max with 1 above keeps layers times capacity in the test even when there are no key/value
  // heads.
  if (big > 1e15 || static_cast<double>(s.vocab) * static_cast<double>(s.hidden) > 1e15)
    fail("sizes beyond any machine");
}

namespace detail {

// Rounds up to whole pages, with the page size chosen from the unrounded count. 5000 bytes give
// 8192 and 3 MiB gives 4 MiB. One byte under 2 MiB uses 4 KiB pages but still rounds up to exactly
// 2 MiB.
uint64_t mapped_size(uint64_t bytes) {
  if (bytes == 0) return 0;
  const uint64_t unit = bytes >= kHugePage ? kHugePage : 4096;
  return (bytes + unit - 1) / unit * unit;
}

// Zero bytes make an empty mapping with null data. The huge-page test uses the rounded size, so a
// request just under 2 MiB that rounds up to it is aligned as well.
Mapping::Mapping(uint64_t bytes) {
  if (bytes == 0) return;
  size_ = mapped_size(bytes);
  const bool huge = size_ >= kHugePage;
  // mmap promises only ordinary page alignment. One spare huge page leaves room to move the start
  // up to a 2 MiB boundary and still have size_ bytes behind it.
  length_ = size_ + (huge ? kHugePage : 0);
  void* p = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    length_ = 0;
    throw Error("cannot map " + human_bytes(static_cast<double>(size_)) + " of memory: " +
                std::strerror(errno));
  }
  base_ = static_cast<uint8_t*>(p);
  uintptr_t at = reinterpret_cast<uintptr_t>(base_);
  // Rounds the address up by less than 2 MiB, which the spare page absorbs. The mask works because
  // kHugePage is a power of two.
  if (huge) at = (at + kHugePage - 1) & ~(kHugePage - 1);
  data_ = reinterpret_cast<uint8_t*>(at);
  // Only advice to the kernel: the result is ignored because the memory works the same with small
  // pages, just with slower streaming reads.
  if (huge) ::madvise(data_, size_, MADV_HUGEPAGE);
}

// Unmaps from base_ over length_, the range mmap returned, and not from the aligned data_.
// Clearing the fields makes a second call do nothing.
void Mapping::release() {
  if (base_) ::munmap(base_, length_);
  base_ = data_ = nullptr;
  length_ = size_ = 0;
}

Mapping::~Mapping() { release(); }

// The in-class initialisers have already set the fields to null, so the release inside the
// assignment finds nothing to unmap.
Mapping::Mapping(Mapping&& o) noexcept { *this = std::move(o); }

// Frees the own mapping first, then swaps, which leaves the source empty so that its destructor
// unmaps nothing. The memory itself does not move, so pointers carved from it stay valid.
Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    release();
    std::swap(base_, o.base_);
    std::swap(length_, o.length_);
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
  }
  return *this;
}

uint64_t capacity_of(const Setup& s) { return s.capacity ? s.capacity : s.context + 64; }

// A mixture model keeps its attention, delta, router and classifier matrices in bf16, and
// st.weights then applies to the experts alone. A dense model uses st.weights throughout, apart
// from the embedding table.
Format dense_format(const Setup& s) { return s.shape.moe() ? Format::Bf16 : s.weights; }

// An escape costs 5 bytes, a 4-byte position and one high byte. The plan allows one per thousand
// weights plus 16: a million weights give 5 * 1016 = 5080 bytes.
uint64_t p12_escape_allowance(uint64_t n) { return 5 * (n / 1000 + 16); }

// Must be kept in step with the vectors the model's constructor resizes. In the slot term, 3 *
// expert_ffn is the doubled gate-and-up output plus the gated product, and hidden is the expert's
// result.
uint64_t activation_floats(const Shape& s) {
  const uint64_t slots = s.active + (s.shared_expert ? 1 : 0);
  return 6 * s.hidden + 2 * s.heads * s.head_dim + 2 * s.kv_heads * s.head_dim + s.head_dim +
         s.channels() + 2 * s.value_heads * s.value_dim + 2 * s.value_heads + 2 * s.ffn +
         s.router_rows() + slots * (3 * s.expert_ffn + s.hidden) + s.vocab;
}

namespace {

// Takes the arrays one matrix needs in format f and queues the fills that write them. With a null
// base the pointers come out null, yet the sizes and stream numbers are the same. `target` is
// where the caller will store the result, because a P12 fill writes through the matrix itself.
Matrix carve_matrix(Carver& c, Format f, uint64_t rows, uint64_t cols, std::vector<Fill>& fills,
                    Streams& streams, Matrix* target) {
  Matrix m;
  m.format = f;
  m.rows = rows;
  m.cols = cols;
  const uint64_t n = rows * cols;
  // With weights of deviation 1 / sqrt(cols), a product's outputs have about the same mean square
  // as its inputs, so activations neither grow nor fade with width. 4096 columns give 1/64.
  const float sigma = static_cast<float>(1.0 / std::sqrt(static_cast<double>(cols)));
  Fill fl;
  fl.stream = streams.next++;
  fl.scale = sigma;
  switch (f) {
    case Format::Bf16: {
      uint16_t* w = c.take<uint16_t>(n);
      m.bf16 = w;
      fl.kind = Fill::Bf16Normal;
      fl.dst = w;
      fl.count = n;
      fills.push_back(fl);
      break;
    }
    case Format::P12: {
      m.lo = c.take<uint8_t>(n);
      // Half a byte per weight, rounded up for an odd count: 5 weights take 3 bytes.
      m.codes = c.take<uint8_t>((n + 1) / 2);
      m.hi_table = c.take<uint8_t>(16);
      fl.kind = Fill::P12Normal;
      fl.count = n;
      fl.matrix = target;
      fills.push_back(fl);
      break;
    }
    case Format::Mxfp4:
    case Format::Mxfp4Ggml: {
      // E2M1 codes drawn uniformly have a root mean square of about 2.93
      // times the block scale: scale bytes around 1 / (2.93 sqrt(cols))
      // give the deviation of the bf16 matrices.
      const double e = std::round(std::log2(sigma / 2.93));
      // A scale byte b stands for 2^(b - 127). For 2880 columns sigma is 0.0186, log2(0.0186 /
      // 2.93) is about -7.3, e is -7 and the byte is 120. The clamp leaves room for the fill to go
      // one up or down without reaching 0 or 255, the latter being NaN in this format.
      const uint8_t byte = static_cast<uint8_t>(std::clamp(127.0 + e, 2.0, 252.0));
      // Both layouts draw codes and scales from the same two streams, so a
      // model holds the same numbers in either layout.
      fl.stream2 = streams.next++;
      fl.scale_byte = byte;
      if (f == Format::Mxfp4) {
        uint8_t* codes = c.take<uint8_t>(n / 2);
        uint8_t* scales = c.take<uint8_t>(n / 32);
        m.mx_codes = codes;
        m.mx_scales = scales;
        Fill a = fl;
        a.kind = Fill::Mx4Codes;
        a.dst = codes;
        a.count = n / 2;
        fills.push_back(a);
        Fill b = fl;
        b.kind = Fill::Mx4Scales;
        b.stream = fl.stream2;
        b.dst = scales;
        b.count = n / 32;
        fills.push_back(b);
      } else {
        // Each block of 32 weights takes 17 bytes, one scale and 16 bytes of codes, so the total
        // equals that of the separate arrays.
        uint8_t* blocks = c.take<uint8_t>(n / 32 * 17);
        m.mx_blocks = blocks;
        fl.kind = Fill::Mx4Blocks;
        fl.dst = blocks;
        fl.count = n / 32;
        fills.push_back(fl);
      }
      break;
    }
  }
  return m;
}

// Matrix at `slot`, carved in place so a P12 fill can find it again.
void carve(Matrix& slot, Carver& c, Format f, uint64_t rows, uint64_t cols,
           std::vector<Fill>& fills, Streams& streams) {
  // The queued fill keeps the address of `slot`, so the matrix must stay where it is until
  // run_fills has finished.
  slot = carve_matrix(c, f, rows, cols, fills, streams, &slot);
}

// Takes n floats and queues one fill on a stream of its own. For LogUniform, lo and hi bound the
// value before the logarithm is taken.
float* carve_floats(Carver& c, uint64_t n, Fill::Kind kind, float lo, float hi,
                    std::vector<Fill>& fills, Streams& streams) {
  float* p = c.take<float>(n);
  Fill f;
  f.kind = kind;
  f.dst = p;
  f.count = n;
  f.stream = streams.next++;
  f.lo = lo;
  f.hi = hi;
  fills.push_back(f);
  return p;
}

}  // namespace

// Stream numbers are handed out in the order of these calls. Adding, removing or moving one
// changes the numbers of whatever follows, and with them the generated weights for a given seed.
void lay_out_layer(const Setup& st, uint64_t l, Carver& c, Layer& L, std::vector<Fill>& fills,
                   Streams& streams) {
  const Shape& s = st.shape;
  const Format df = dense_format(st);
  // Callers read this flag after the call to choose between a cache and a delta state, so the
  // layer must be laid out before either.
  L.attention = s.is_attention(l);
  L.attn_norm = carve_floats(c, s.hidden, Fill::Uniform, 0.9f, 1.1f, fills, streams);
  L.ffn_norm = carve_floats(c, s.hidden, Fill::Uniform, 0.9f, 1.1f, fills, streams);
  if (L.attention) {
    const uint64_t q = s.heads * s.head_dim, kv = s.kv_heads * s.head_dim;
    carve(L.wq, c, df, q, s.hidden, fills, streams);
    carve(L.wk, c, df, kv, s.hidden, fills, streams);
    carve(L.wv, c, df, kv, s.hidden, fills, streams);
    carve(L.wo, c, df, s.hidden, q, fills, streams);
  } else {
    const uint64_t v = s.value_heads * s.value_dim;
    carve(L.in_qkv, c, df, s.channels(), s.hidden, fills, streams);
    carve(L.in_z, c, df, v, s.hidden, fills, streams);
    // Two outputs per value head in one matrix: the first value_heads rows feed beta and the rest
    // alpha, which is how step splits them.
    carve(L.in_ba, c, df, 2 * s.value_heads, s.hidden, fills, streams);
    carve(L.out, c, df, s.hidden, v, fills, streams);
    L.conv_weight =
        carve_floats(c, s.channels() * s.conv_kernel, Fill::Uniform, -0.5f, 0.5f, fills, streams);
    // Decay rates exp(a_log) in [1, 16) and softplus inputs near -4: the
    // per-token decay stays between about 0.7 and 1, as in trained layers.
    L.a_log = carve_floats(c, s.value_heads, Fill::LogUniform, 1.0f, 16.0f, fills, streams);
    L.dt_bias = carve_floats(c, s.value_heads, Fill::Uniform, -5.0f, -3.0f, fills, streams);
    L.delta_norm = carve_floats(c, s.value_dim, Fill::Uniform, 0.9f, 1.1f, fills, streams);
  }
  if (s.moe()) {
    carve(L.router, c, Format::Bf16, s.router_rows(), s.hidden, fills, streams);
    // Sized before the carving, since P12 fills hold addresses of matrix slots and a later resize
    // could move the elements. The shared expert, where there is one, sits at index s.experts,
    // after the routed ones.
    L.expert_gate_up.resize(s.expert_slots());
    L.expert_down.resize(s.expert_slots());
    for (uint64_t e = 0; e < s.expert_slots(); ++e) {
      // Gate and up projections are stacked in one matrix of 2 * expert_ffn rows, so a single
      // product yields both halves.
      carve(L.expert_gate_up[e], c, st.weights, 2 * s.expert_ffn, s.hidden, fills, streams);
      carve(L.expert_down[e], c, st.weights, s.hidden, s.expert_ffn, fills, streams);
    }
  } else {
    carve(L.gate, c, df, s.ffn, s.hidden, fills, streams);
    carve(L.up, c, df, s.ffn, s.hidden, fills, streams);
    carve(L.down, c, df, s.hidden, s.ffn, fills, streams);
  }
}

void lay_out_ends(const Setup& st, Carver& c, const uint16_t** embedding, const float** final_norm,
                  Matrix& classifier, std::vector<Fill>& fills, Streams& streams) {
  const Shape& s = st.shape;
  // The embedding table stays bf16 in each setup because step looks up single rows of it and
  // widens them by hand. Its deviation is 1 and not 1 / sqrt(cols), since a row is used as it
  // stands and not summed over columns.
  uint16_t* e = c.take<uint16_t>(s.vocab * s.hidden);
  Fill f;
  f.kind = Fill::Bf16Normal;
  f.dst = e;
  f.count = s.vocab * s.hidden;
  f.stream = streams.next++;
  f.scale = 1.0f;
  fills.push_back(f);
  *embedding = e;
  *final_norm = carve_floats(c, s.hidden, Fill::Uniform, 0.9f, 1.1f, fills, streams);
  carve(classifier, c, dense_format(st), s.vocab, s.hidden, fills, streams);
}

void lay_out_cache(const Setup& st, uint64_t capacity, Carver& c, Layer& L,
                   std::vector<Fill>& fills, Streams& streams) {
  const Shape& s = st.shape;
  // Each head owns a run of `capacity` positions. With capacity 100, head_dim 128 and bf16, head 1
  // starts 100 * 128 * 2 = 25600 bytes in. step computes the same stride, so the two must agree.
  const uint64_t per_head = capacity * s.head_dim, n = s.kv_heads * per_head;
  const bool f32 = st.cache == CacheType::F32;
  uint8_t* k = f32 ? reinterpret_cast<uint8_t*>(c.take<float>(n))
                   : reinterpret_cast<uint8_t*>(c.take<uint16_t>(n));
  uint8_t* v = f32 ? reinterpret_cast<uint8_t*>(c.take<float>(n))
                   : reinterpret_cast<uint8_t*>(c.take<uint16_t>(n));
  L.keys = k;
  L.values = v;
  const uint64_t elem = f32 ? 4 : 2;
  // Keys and values of about unit deviation, like the projections of
  // normalised hidden states, in the first `context` positions of each head.
  for (uint8_t* base : {k, v}) {
    for (uint64_t g = 0; g < s.kv_heads; ++g) {
      Fill f;
      // Offsets are added only to a real base; in a counting pass dst stays null.
      f.dst = base ? base + g * per_head * elem : nullptr;
      f.count = st.context * s.head_dim;
      f.stream = streams.next++;
      if (f32) {
        f.kind = Fill::Uniform;
        // A uniform value in [-1.7, 1.7) has deviation 1.7 / sqrt(3), about 0.98, close to the
        // normal fill of the bf16 cache.
        f.lo = -1.7f;
        f.hi = 1.7f;
      } else {
        f.kind = Fill::Bf16Normal;
        f.scale = 1.0f;
      }
      // With an empty context there is nothing to write, but the stream number has been spent all
      // the same, so later buffers keep their values.
      if (f.count) fills.push_back(f);
    }
  }
}

// The model collects these fills in a list of their own, because delta layers overwrite both
// arrays at each step and rewind must be able to write them afresh.
void lay_out_state(const Setup& st, Carver& c, Layer& L, std::vector<Fill>& fills,
                   Streams& streams) {
  const Shape& s = st.shape;
  L.state = carve_floats(c, s.value_heads * s.key_dim * s.value_dim, Fill::Uniform, -0.2f, 0.2f,
                         fills, streams);
  L.conv_state =
      carve_floats(c, s.channels() * s.conv_kernel, Fill::Uniform, -1.7f, 1.7f, fills, streams);
}

}  // namespace detail

Footprint footprint(const Setup& st) {
  validate(st);
  using namespace detail;
  const Shape& s = st.shape;
  const uint64_t cap = capacity_of(st);
  Footprint fp;
  std::vector<Fill> fills;
  Streams streams;
  std::vector<uint64_t> p12_counts;
  auto note_p12 = [&] {
    for (const Fill& f : fills) {
      if (f.kind == Fill::P12Normal) {
        fp.weights += p12_escape_allowance(f.count);
        p12_counts.push_back(f.count);
      }
    }
    fills.clear();
  };
  for (uint64_t l = 0; l < s.layers; ++l) {
    Carver c;
    Layer L;
    lay_out_layer(st, l, c, L, fills, streams);
    fp.weights += mapped_size(c.used);
    note_p12();
    Carver cc;
    if (L.attention) {
      lay_out_cache(st, cap, cc, L, fills, streams);
      fp.cache += mapped_size(cc.used);
    } else {
      lay_out_state(st, cc, L, fills, streams);
      fp.states += mapped_size(cc.used);
    }
    fills.clear();
  }
  Carver c;
  Matrix cls;
  const uint16_t* e;
  const float* fnorm;
  lay_out_ends(st, c, &e, &fnorm, cls, fills, streams);
  fp.weights += mapped_size(c.used);
  note_p12();
  fp.work = mapped_size(activation_floats(s) * sizeof(float));
  if (!p12_counts.empty()) {
    // The builders take whole P12 matrices largest first, and each keeps a
    // bf16 buffer as large as the largest it has drawn: at most the t
    // largest matrices at once.
    const unsigned t = st.build_threads ? st.build_threads
                                        : std::max(1u, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
    std::sort(p12_counts.begin(), p12_counts.end(), std::greater<uint64_t>());
    for (size_t i = 0; i < p12_counts.size() && i < t; ++i) fp.build += p12_counts[i] * sizeof(uint16_t);
  }
  return fp;
}

// Units are decimal, so 2 MiB prints as 2.1 MB.
std::string human_bytes(double b) {
  char buf[64];
  if (b >= 1e9)
    std::snprintf(buf, sizeof buf, "%.2f GB", b / 1e9);
  else if (b >= 1e6)
    std::snprintf(buf, sizeof buf, "%.1f MB", b / 1e6);
  else if (b >= 1e3)
    std::snprintf(buf, sizeof buf, "%.1f kB", b / 1e3);
  else
    std::snprintf(buf, sizeof buf, "%.0f B", b);
  return buf;
}

// Reads the two figures by key. If the file cannot be read the loop does not run, and the physical
// page count stands in for the total and the total for the available memory. The margin is a
// twentieth of the total but at least 512 MiB, a floor that applies below 10 GiB.
Memory memory_now() {
  Memory m;
  uint64_t total = 0, avail = 0;
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    uint64_t kb = 0;
    ls >> key >> kb;
    if (key == "MemTotal:") total = kb * 1024;
    if (key == "MemAvailable:") avail = kb * 1024;
  }
  const uint64_t phys = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                        static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (total == 0) total = phys;
  m.available = avail ? avail : total;
  // What the rest of the system needs while a model is resident.
  m.margin = std::max(uint64_t{512} << 20, total / 20);
  return m;
}

namespace {

uint64_t needed(const Setup& s, uint64_t extra) {
  const Footprint fp = footprint(s);
  return fp.resident() + extra + fp.build;
}

// Returns 0 when the margin exceeds what is available, as the unsigned difference would otherwise
// wrap to a huge number.
uint64_t usable(const Memory& m) { return m.available > m.margin ? m.available - m.margin : 0; }

}  // namespace

// Tries the largest stack first and returns the first that fits, or 0. The loop condition l >=
// group also stops the unsigned counter before it could pass below zero. attention_every must be
// positive, because the division comes before footprint validates anything.
uint64_t layers_that_fit(const Setup& s, uint64_t extra, const Memory& m) {
  const uint64_t group = s.shape.attention_every;
  const uint64_t room = usable(m);
  Setup t = s;
  // Whole groups of the layer pattern only: fewer layers than a group would
  // drop the attention layer of a hybrid stack.
  for (uint64_t l = s.shape.real_layers / group * group; l >= group; l -= group) {
    t.shape.layers = l;
    if (needed(t, extra) <= room) return l;
  }
  return 0;
}

void require_fits(const Setup& s, uint64_t extra, const Memory& m) {
  const Footprint fp = footprint(s);
  const uint64_t need = fp.resident() + extra + fp.build;
  if (need <= usable(m)) return;
  const uint64_t cap = detail::capacity_of(s);
  std::string msg = s.shape.name + " with " + std::to_string(s.shape.layers) + " layers needs " +
                    human_bytes(static_cast<double>(need)) + " of memory (weights " +
                    human_bytes(static_cast<double>(fp.weights)) + ", key/value cache " +
                    human_bytes(static_cast<double>(fp.cache)) + " for " + std::to_string(cap) +
                    " positions, states " + human_bytes(static_cast<double>(fp.states)) +
                    ", read probe " + human_bytes(static_cast<double>(extra));
  if (fp.build) msg += ", " + human_bytes(static_cast<double>(fp.build)) + " while encoding";
  msg += ") but " + human_bytes(static_cast<double>(usable(m))) + " is available (MemAvailable " +
         human_bytes(static_cast<double>(m.available)) + " less a margin of " +
         human_bytes(static_cast<double>(m.margin)) + ")";
  Setup t = s;
  t.shape.real_layers = std::min(s.shape.layers, s.shape.real_layers);
  uint64_t fit = layers_that_fit(t, extra, m);
  // A stack asked for with fewer layers than a group of the pattern may
  // fit with fewer still.
  for (uint64_t l = s.shape.layers - 1; fit == 0 && s.shape.layers < s.shape.attention_every && l >= 1; --l) {
    t.shape.layers = l;
    if (needed(t, extra) <= usable(m)) fit = l;
  }
  if (fit)
    msg += "; " + std::to_string(fit) + " layers fit: try --layers " + std::to_string(fit);
  else if (s.context > 0 && fp.cache > 0)
    msg += "; not even the smallest stack fits: try a shorter --context";
  else
    msg += "; not even the smallest stack fits in the memory available";
  if (s.cache == CacheType::F32 && fp.cache > 0 && (fit || s.context > 0)) msg += " (or --kv bf16)";
  throw Error(msg);
}

}  // namespace synth
