// vok_synth: decode steps of models of real shape with deterministic random
// weights, run on vok_native. vok-generate --synthetic drives it from the
// command line; a benchmark (vok-bench --model) or a test drives it through
// this API.
//
//   synth::Setup setup;
//   setup.shape = synth::shape_of(synth::Arch::Moe20b);  // or parse_arch("moe-20b", &arch)
//   setup.shape.layers = 4;                              // optional: fewer layers
//   setup.weights = synth::Format::Mxfp4;                // dense: Bf16 | P12; MoE: Mxfp4 | Mxfp4Ggml
//   setup.cache = synth::CacheType::F32;
//   setup.context = 4096;                                // earlier positions, filled synthetically
//   setup.capacity = 4096 + 64;                          // positions the caches hold
//   synth::Footprint fp = synth::footprint(setup);       // sizes, before anything is allocated
//   synth::require_fits(setup, synth::Probe::kDefaultBytes, synth::memory_now());  // throws Error
//   synth::Model model(setup);                           // seconds for a full-size model
//   synth::Probe probe;                                  // 1 GiB read-bandwidth probe
//   synth::Report r = synth::measure(model, probe, 16, /*threads*/ 2, synth::Sampling{});
//   // r.tokens_per_s, r.roofline_tokens_per_s, r.percent, r.exports (time, share, bytes)
//   model.rewind();                                      // back to `context` positions
//
// Model::step() runs one token by hand (the test does this) and returns the
// sampled next token; logits() holds that step's logits. Every matrix
// product, attention, delta step and sampling goes through the library's C
// exports; embedding lookup, RMSNorm, RoPE, SiLU gating, residual adds and
// the router's top-k and softmax are plain host code here.
//
// Linking: vok_synth is an object library that calls the C exports of
// vok_native.h and vok_formats.h. Link it with one form of the compute
// library (vok_native, the shared object, or vok_core) and with vok_formats.
// Errors are thrown as synth::Error; nothing here ends the process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace synth {

namespace detail {
class Mapping;
}

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Arch { Dense8b, Moe20b, HybridDelta };
const char* arch_name(Arch a);                       // "dense-8b", "moe-20b", "hybrid-delta"
bool parse_arch(const std::string& name, Arch* out);

// Weight format of the matrices: every matrix of a dense model; only the
// experts of a mixture-of-experts model (its attention, delta-layer and
// router matrices, embedding and classifier are bf16).
enum class Format { Bf16, P12, Mxfp4, Mxfp4Ggml };
enum class CacheType { F32, Bf16 };
const char* format_name(Format f);                   // "bf16", "p12", "mxfp4", "mxfp4-ggml"
const char* cache_name(CacheType c);                 // "f32", "bf16"

// The shape of a model. Layer l is a full-attention layer when
// l % attention_every == attention_every - 1, else a gated delta-rule layer
// (attention_every 1: every layer is attention). The feed-forward part is a
// dense SiLU-gated block of width `ffn` when experts is 0, else `active` of
// `experts` experts of width `expert_ffn` (each one fused gate/up matrix of
// 2 x expert_ffn rows, gate rows first, and a down matrix), plus one shared
// expert of the same shape when shared_expert is set.
struct Shape {
  std::string name;
  uint64_t layers = 0, real_layers = 0;  // layers built; the architecture's own depth
  uint64_t hidden = 0, vocab = 0;
  uint64_t attention_every = 1;
  uint64_t heads = 0, kv_heads = 0, head_dim = 0;                       // attention layers
  uint64_t key_heads = 0, value_heads = 0, key_dim = 0, value_dim = 0;  // delta layers
  uint64_t conv_kernel = 0;
  uint64_t ffn = 0;                                                     // dense feed-forward
  uint64_t experts = 0, active = 0, expert_ffn = 0;
  bool shared_expert = false;
  double rope_theta = 10000.0;
  float norm_eps = 1e-5f;

  bool is_attention(uint64_t layer) const {
    return layer % attention_every == attention_every - 1;
  }
  bool moe() const { return experts != 0; }
  uint64_t channels() const { return 2 * key_heads * key_dim + value_heads * value_dim; }
  // Expert matrices per layer: the routed experts, then the shared one.
  uint64_t expert_slots() const { return experts + (shared_expert ? 1 : 0); }
  // Rows of the router matrix: one logit per expert, then the shared
  // expert's gate (a sigmoid) when there is one.
  uint64_t router_rows() const { return experts + (shared_expert ? 1 : 0); }
};

// The published shapes: dense-8b 32 layers, moe-20b 24, hybrid-delta 48.
Shape shape_of(Arch a);

struct Setup {
  Shape shape;
  Format weights = Format::Bf16;
  CacheType cache = CacheType::F32;
  uint64_t context = 0;   // earlier positions held by caches and states from the start
  uint64_t capacity = 0;  // positions the caches hold; 0 means context + 64
  uint64_t seed = 1;      // weights and synthetic context
  unsigned build_threads = 0;  // threads filling the weights; 0 = every CPU
};

// Checks a setup (sizes, format against the shape); throws Error naming the problem.
void validate(const Setup& s);

// Memory a model holds, in bytes as mapped (huge-page rounding included).
struct Footprint {
  uint64_t weights = 0;  // matrices, norms and parameters, embedding table included
  uint64_t cache = 0;    // key/value caches of the attention layers
  uint64_t states = 0;   // delta-rule states and convolution windows
  uint64_t work = 0;     // activations and logits
  uint64_t build = 0;    // scratch held only while the weights are encoded (P12)
  uint64_t resident() const { return weights + cache + states + work; }
};
Footprint footprint(const Setup& s);

struct Memory {
  uint64_t available = 0;  // MemAvailable of /proc/meminfo (physical memory if unreadable)
  uint64_t margin = 0;     // kept free for everything else
};
Memory memory_now();
// The largest layer count, a whole number of groups of the layer pattern
// (attention_every layers) and at most shape.real_layers, whose footprint
// plus `extra` fits; 0 when none does.
uint64_t layers_that_fit(const Setup& s, uint64_t extra, const Memory& m);
// Throws Error naming the sizes and the layer count that would fit when the
// setup's footprint plus `extra` (the read probe) does not.
void require_fits(const Setup& s, uint64_t extra, const Memory& m);

// What a status of the C exports means ("invalid argument" for -6).
const char* status_text(int64_t status);

// "12.3 GB" (decimal units).
std::string human_bytes(double bytes);

// One weight matrix (rows outputs by cols inputs) as the kernels read it.
// Only the arrays of its format are set.
struct Matrix {
  Format format = Format::Bf16;
  uint64_t rows = 0, cols = 0;
  const uint16_t* bf16 = nullptr;
  const uint8_t *lo = nullptr, *codes = nullptr, *hi_table = nullptr;  // P12
  const int32_t* esc_pos = nullptr;
  const uint8_t* esc_hi = nullptr;
  uint64_t esc_count = 0;
  const uint8_t *mx_codes = nullptr, *mx_scales = nullptr;  // MXFP4, separate layout
  const uint8_t* mx_blocks = nullptr;                       // MXFP4, ggml layout
  uint64_t bytes() const;  // bytes one product reads
};

struct Layer {
  bool attention = true;
  const float *attn_norm = nullptr, *ffn_norm = nullptr;  // hidden each
  // Attention layer. Caches: kv head g, position p at g * capacity * head_dim
  // + p * head_dim (f32 or bf16 words, by the setup's cache type).
  Matrix wq, wk, wv, wo;
  void *keys = nullptr, *values = nullptr;
  // Delta layer: in_qkv gives the mixed q/k/v channels, in_z the output
  // gate, in_ba the value heads' write-strength inputs (beta, first
  // value_heads rows) then decay inputs (alpha); out maps value heads back.
  Matrix in_qkv, in_z, in_ba, out;
  const float *conv_weight = nullptr, *a_log = nullptr, *dt_bias = nullptr,
              *delta_norm = nullptr;
  float *state = nullptr, *conv_state = nullptr;
  // Feed-forward: dense gate/up/down, or router and experts (routed experts
  // 0..experts-1, then the shared expert).
  Matrix gate, up, down;
  Matrix router;
  std::vector<Matrix> expert_gate_up, expert_down;
};

struct Sampling {
  float temperature = 0.8f;  // 0 = greedy
  float top_p = 0.95f;
  uint32_t top_k = 40;       // 0 = off
  uint64_t seed = 1;         // mixed with the position for every step
};

// The exports a step calls, for the per-token breakdown.
enum class Export {
  GemvBf16Rows,
  GemvBf16Group,
  GemvP12Rows,
  GemvMxfp4Group,
  GemvMxfp4GgmlGroup,
  AttnF32,
  AttnBf16,
  DeltaStep,
  SamplePick,
  Count
};
constexpr int kExports = static_cast<int>(Export::Count);
const char* export_name(Export e);

// Time, calls and bytes read per export, summed over the steps run with it.
struct Timings {
  double seconds[kExports] = {};
  double bytes[kExports] = {};
  uint64_t calls[kExports] = {};
  void clear() { *this = Timings{}; }
};

// Bytes one token reads: weights (the active experts only), key/value cache
// (every position attended), and recurrent states (read and written back,
// so counted twice).
struct TokenBytes {
  double weights = 0, cache = 0, states = 0;
  double total() const { return weights + cache + states; }
};

class Model {
 public:
  explicit Model(const Setup& setup);  // validates, allocates, fills
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Runs `token` at position position() and returns the next token, drawn
  // by vok_sample_pick. Throws Error when a call fails or the caches are full.
  uint32_t step(uint32_t token, uint64_t threads, const Sampling& sampling,
                Timings* timings = nullptr);
  const float* logits() const;
  uint64_t position() const { return position_; }
  // Back to setup.context positions, delta states and convolution windows
  // refilled as at build: the same steps give the same results again.
  void rewind();

  // What the next step reads (at position()).
  TokenBytes next_token_bytes() const;

  const Setup& setup() const { return setup_; }
  const Shape& shape() const { return setup_.shape; }
  const std::vector<Layer>& layers() const { return layers_; }
  const uint16_t* embedding() const { return embedding_; }  // vocab x hidden bf16
  const float* final_norm() const { return final_norm_; }
  const Matrix& classifier() const { return classifier_; }
  uint64_t capacity() const { return capacity_; }
  // Bytes actually mapped, by the categories of Footprint.
  Footprint mapped() const { return mapped_; }
  double build_seconds() const { return build_seconds_; }

 private:
  struct Impl;
  Setup setup_;
  uint64_t capacity_ = 0, position_ = 0;
  std::vector<Layer> layers_;
  const uint16_t* embedding_ = nullptr;
  const float* final_norm_ = nullptr;
  Matrix classifier_;
  Footprint mapped_;
  double build_seconds_ = 0;
  std::unique_ptr<Impl> impl_;
};

// Read-bandwidth probe: passes of vok-bench's read probe (tools/probe) over
// a buffer far beyond the caches, in huge pages, split among `readers`
// threads, each reading a contiguous share.
class Probe {
 public:
  static constexpr uint64_t kDefaultBytes = uint64_t{1} << 30;
  explicit Probe(uint64_t bytes = kDefaultBytes);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  // One pass; returns bytes per second.
  double sample(uint64_t readers);
  uint64_t bytes() const { return bytes_; }

 private:
  std::unique_ptr<detail::Mapping> mapping_;
  uint8_t* data_ = nullptr;
  uint64_t bytes_ = 0;
};

struct ExportRow {
  Export which;
  double calls = 0;    // per token
  double seconds = 0;  // per token
  double bytes = 0;    // per token
};

struct Report {
  std::string arch;
  uint64_t layers = 0, threads = 0, readers = 0, context = 0, steps = 0;
  double step_median_s = 0, step_mean_s = 0;
  double tokens_per_s = 0;          // 1 / median step
  TokenBytes bytes;                 // per token, mean over the timed steps
  double probe_bytes_per_s = 0;     // median of the passes taken between the steps
  uint64_t probe_samples = 0;
  double roofline_tokens_per_s = 0;  // probe bandwidth over bytes per token
  // Percent of the roofline: the median over the timed steps of each step's
  // roofline time (its bytes over its paired probe) over its time.
  double percent = 0;
  std::vector<ExportRow> exports;    // exports called, in enum order
  double host_seconds = 0;           // per token: the step less its export calls
  std::vector<uint32_t> tokens;      // tokens produced by the timed steps
};

// One warm-up step, then `steps` timed steps, each after one probe pass (the
// pass also evicts the caches, so every step reads its operands from
// memory). The caches must hold position() + steps + 1 positions.
// threads 0 = the library's default pool; the probe then uses every CPU.
Report measure(Model& model, Probe& probe, uint64_t steps, uint64_t threads,
               const Sampling& sampling);
void print_report(const Report& r, std::FILE* out);

// The command line of vok-generate --synthetic.
struct CliOptions {
  std::string arch;
  uint64_t layers = 0;   // 0: the architecture's depth (hybrid-delta: what fits)
  uint64_t context = 0;
  uint64_t tokens = 16;
  uint64_t threads = 1;
  std::string weights;   // "" = the architecture's default
  std::string kv = "f32";
  Sampling sampling;
};
// Empty when the options name a known architecture and a format it runs,
// else the message for the usage text.
std::string check_cli(const CliOptions& o);
// Builds, measures and reports on stderr (token ids on stdout); returns the
// exit status: 0, or 1 after printing "vok-generate: error: ...".
int run_cli(const CliOptions& o);

}  // namespace synth
