// vok-generate: runs a Llama-architecture checkpoint on vok_native and prints
// the generated text. Standard output gets the text; standard error gets the
// statistics and every message. With --synthetic it runs a model of real
// shape with random weights instead (synth/synth.h) and measures its decode
// steps against the machine's read bandwidth.
#include <cpuid.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "checkpoint.h"
#include "common.h"
#include "model.h"
#include "output_status.h"
#include "synth.h"
#include "tokenizer.h"
#include "vok_native.h"

namespace {

// The command line after parsing. The *_given flags separate an explicit value from a default,
// because a synthetic run has defaults of its own. weights_name keeps the text of --weights, since
// mxfp4-ggml has no value set in `weights` and reaches the synthetic run only by name.
struct Options {
  std::string model, tokenizer, prompt;
  float temperature = 1.0f;
  float top_p = 0.9f;
  uint32_t top_k = 0;
  uint64_t seed = 0;
  bool seed_given = false;
  uint64_t steps = 256;
  gen::WeightFormat weights = gen::WeightFormat::Bf16;
  gen::CacheType kv = gen::CacheType::F32;
  uint64_t threads = 1;
  bool ids = false;
  // --synthetic: a model of real shape with random weights instead of MODEL.
  std::string synthetic, weights_name;
  uint64_t layers = 0, context = 0;
  bool steps_given = false, layers_given = false, context_given = false;
  bool temperature_given = false, top_p_given = false, top_k_given = false;
};

// The defaults quoted here are typed by hand, not taken from the initializers in Options, so a
// change to one needs the same change in the other.
const char* kUsage =
    "usage: vok-generate MODEL [options]\n"
    "  MODEL               checkpoint (seven int32 header values, then f32 tensors)\n"
    "  -z TOKENIZER        tokenizer file (default: tok<VOCAB>.bin beside MODEL)\n"
    "  -t TEMPERATURE      0 = greedy (default 1.0)\n"
    "  -p TOP_P            nucleus mass, 1 = off (default 0.9)\n"
    "  -k TOP_K            keep the K largest logits, 0 = off (default 0)\n"
    "  -s SEED             sampling seed (default: from the clock, printed)\n"
    "  -n STEPS            positions to run, prompt included; 0 = the model's\n"
    "                      sequence length (default 256)\n"
    "  -i PROMPT           text to start from (default: none, start at BOS)\n"
    "  --weights FORMAT    bf16 | p12 | mxfp4 (default bf16)\n"
    "  --kv TYPE           key/value cache: f32 | bf16 (default f32)\n"
    "  --threads N         threads per library call, 0 = the library's default\n"
    "                      pool (default 1)\n"
    "  --ids               print token ids, one per line, instead of the text\n"
    "  --version           print the version and the instruction-set level\n"
    "\n"
    "       vok-generate --synthetic ARCH [--layers N] [--context N] [-n TOKENS]\n"
    "                    [--threads T] [--weights FORMAT] [--kv TYPE] [-t -p -k -s]\n"
    "  ARCH                dense-8b | moe-20b | hybrid-delta, with random weights\n"
    "  --layers N          layers to build (default: the real depth; hybrid-delta:\n"
    "                      the most that fit in memory)\n"
    "  --context N         earlier positions already in the caches (default 0)\n"
    "  -n TOKENS           timed decode steps (default 16)\n"
    "  --weights FORMAT    dense-8b: bf16 | p12 (default bf16); moe-20b and\n"
    "                      hybrid-delta: mxfp4 | mxfp4-ggml, the experts' layout\n"
    "  -t -p -k -s         sampling as above; defaults 0.8, 0.95, 40 and seed 1\n";

// Exits with status 2, while a run that fails returns 1 from main. As it never returns, callers
// may use a value right after testing it.
[[noreturn]] void usage_error(const std::string& msg) {
  std::fprintf(stderr, "vok-generate: %s\n%s", msg.c_str(), kUsage);
  std::exit(2);
}

// The whole text must be consumed, so \"0.5x\" and an empty string are refused. strtod also
// accepts \"inf\" and \"nan\", and returns infinity for 1e999; the isfinite test stops all three.
double parse_number(const char* opt, const char* text) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v)) {
    usage_error(std::string("option ") + opt + " needs a number, not '" + text + "'");
  }
  return v;
}

uint64_t parse_count(const char* opt, const char* text, uint64_t max) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  // strtoull skips leading white space and wraps a minus sign around, so
  // " -1" would come out as 2^64 - 1: a digit must come first.
  if (end == text || *end != '\0' || !std::isdigit(static_cast<unsigned char>(text[0])) || errno != 0 ||
      v > max) {
    usage_error(std::string("option ") + opt + " needs a whole number from 0 to " +
                std::to_string(max) + ", not '" + text + "'");
  }
  return v;
}

const char* level_name(int32_t level) {
  return level == 0 ? "avx512" : level == 1 ? "avx2" : "scalar";
}

// The processor's brand string (CPUID leaves 0x80000002 to 0x80000004).
std::string cpu_model() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Leaf 0x80000000 returns the highest extended leaf, which must reach the last of the three read
  // below.
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000004u) return "unknown CPU";
  // Three leaves of 16 bytes fill 48; the extra byte stays zero and ends the string even when the
  // brand text uses all of them.
  char text[49] = {};
  for (unsigned i = 0; i < 3; ++i) {
    __get_cpuid(0x80000002u + i, &a, &b, &c, &d);
    const unsigned words[4] = {a, b, c, d};
    std::memcpy(text + 16 * i, words, 16);
  }
  std::string s(text);
  // Trims blanks at both ends. For an all-blank text the first erase removes everything, and npos
  // + 1 wraps to 0 in the second, which is then harmless on the empty string.
  s.erase(0, s.find_first_not_of(' '));
  s.erase(s.find_last_not_of(' ') + 1);
  return s.empty() ? "unknown CPU" : s;
}

int output_status(int status) { return voktools::output_status("vok-generate: error: cannot write", status); }

// Called by parse to validate the options and again by main to run them, so both see the same
// settings. Steps and sampling values are copied only when given, which leaves the defaults of
// synth::CliOptions in place otherwise.
synth::CliOptions synthetic_options(const Options& o) {
  synth::CliOptions c;
  c.arch = o.synthetic;
  c.layers = o.layers;
  c.context = o.context;
  if (o.steps_given) c.tokens = o.steps;
  c.threads = o.threads;
  c.weights = o.weights_name;
  c.kv = gen::name(o.kv);
  // Random weights give flat logits, which a top-p cut alone barely narrows;
  // the synthetic default keeps top-k on so the draw costs what it does for
  // a trained model's peaked logits.
  if (o.temperature_given) c.sampling.temperature = o.temperature;
  if (o.top_p_given) c.sampling.top_p = o.top_p;
  if (o.top_k_given) c.sampling.top_k = o.top_k;
  // No clock is used here, so synthetic runs without -s share one seed.
  c.sampling.seed = o.seed_given ? o.seed : 1;
  return c;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(output_status(0));
    }
    if (a == "--version") {
      std::printf("vok-generate %s (libvok_native %s, level %s)\n", VOK_NATIVE_VERSION_STRING,
                  vok_native_version(), level_name(vok_native_isa()));
      std::exit(output_status(0));
    }
    if (a == "--ids") {
      o.ids = true;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      if (i + 1 >= argc) usage_error("option " + a + " needs a value");
      const char* v = argv[++i];
      if (a == "-z") {
        o.tokenizer = v;
      } else if (a == "-i") {
        o.prompt = v;
      } else if (a == "-t") {
        const double t = parse_number("-t", v);
        // Checked before the narrowing: 1e39 is a finite double but an
        // infinite float.
        if (t < 0) usage_error("temperature must not be negative");
        if (t > FLT_MAX) usage_error("temperature must be at most 3.4e38 (a finite float)");
        o.temperature = static_cast<float>(t);
        o.temperature_given = true;
      } else if (a == "-p") {
        o.top_p = static_cast<float>(parse_number("-p", v));
        o.top_p_given = true;
        if (!(o.top_p > 0 && o.top_p <= 1)) usage_error("top-p must be in (0, 1]");
      } else if (a == "-k") {
        o.top_k = static_cast<uint32_t>(parse_count("-k", v, UINT32_MAX));
        o.top_k_given = true;
      } else if (a == "-s") {
        o.seed = parse_count("-s", v, UINT64_MAX);
        o.seed_given = true;
      } else if (a == "-n") {
        o.steps = parse_count("-n", v, UINT64_MAX);
        o.steps_given = true;
      } else if (a == "--synthetic") {
        o.synthetic = v;
      } else if (a == "--layers") {
        o.layers = parse_count("--layers", v, 1u << 20);
        o.layers_given = true;
        if (o.layers == 0) usage_error("--layers must be at least 1");
      } else if (a == "--context") {
        o.context = parse_count("--context", v, uint64_t{1} << 40);
        o.context_given = true;
      } else if (a == "--threads") {
        o.threads = parse_count("--threads", v, 1024);
      } else if (a == "--weights") {
        std::string f = v;
        o.weights_name = f;
        if (f == "mxfp4-ggml") {
          // Only the synthetic models hold the ggml layout; checked below.
        } else if (f == "bf16") {
          o.weights = gen::WeightFormat::Bf16;
        } else if (f == "p12") {
          o.weights = gen::WeightFormat::P12;
        } else if (f == "mxfp4") {
          o.weights = gen::WeightFormat::Mxfp4;
        } else {
          usage_error("--weights takes bf16, p12, mxfp4 or mxfp4-ggml, not '" + f + "'");
        }
      } else if (a == "--kv") {
        std::string f = v;
        if (f == "f32") {
          o.kv = gen::CacheType::F32;
        } else if (f == "bf16") {
          o.kv = gen::CacheType::Bf16;
        } else {
          usage_error("--kv takes f32 or bf16, not '" + f + "'");
        }
      } else {
        usage_error("unknown option " + a);
      }
    } else if (o.model.empty()) {
      o.model = a;
    } else {
      usage_error("more than one model given ('" + o.model + "', '" + a + "')");
    }
  }
  if (!o.synthetic.empty()) {
    if (!o.model.empty()) usage_error("--synthetic runs no MODEL ('" + o.model + "' given)");
    // It prints token ids and has no text: a prompt, tokenizer or --ids
    // would be silently ignored.
    if (!o.prompt.empty() || !o.tokenizer.empty() || o.ids)
      usage_error("--synthetic takes no -i, -z or --ids (it prints the token ids it draws)");
    const std::string problem = synth::check_cli(synthetic_options(o));
    if (!problem.empty()) usage_error(problem);
    return o;
  }
  if (o.layers_given || o.context_given) usage_error("--layers and --context need --synthetic");
  if (o.weights_name == "mxfp4-ggml") usage_error("--weights mxfp4-ggml needs --synthetic");
  if (o.model.empty()) usage_error("no model given");
  return o;
}

// Per-step seed: a mix of the run's seed and the position, so no two steps
// share a Gumbel noise sequence.
uint64_t step_seed(uint64_t seed, uint64_t pos) {
  // The multiplier is odd, so different positions give different products modulo 2^64, and the
  // later shifts and multiplications can each be inverted. Two positions in one run therefore
  // never get the same seed. Using pos + 1 keeps seed 0 at position 0 from staying 0 through the
  // mix.
  uint64_t z = seed + (pos + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// `seconds` covers the generation loop alone, with loading passed separately. The rate divides all
// positions, prompt included, by that time: 100 positions in 2 s show as 50 tokens/s even if only
// 60 were generated.
void print_stats(const Options& o, uint64_t positions, uint64_t generated, double seconds,
                 double load_seconds) {
  const gen::Stats& st = gen::Stats::global();
  std::fprintf(stderr,
               "\nvok-generate: %" PRIu64 " positions (%" PRIu64
               " generated) in %.3f s: %.1f tokens/s\n",
               positions, generated, seconds, seconds > 0 ? positions / seconds : 0.0);
  std::fprintf(stderr, "  weights %s, cache %s, threads %" PRIu64 ", load %.3f s\n",
               gen::name(o.weights), gen::name(o.kv), o.threads, load_seconds);
  std::fprintf(stderr, "  %-24s %10s %12s %10s\n", "export", "calls", "total ms", "us/call");
  for (const gen::Stats::Row& r : st.rows()) {
    std::fprintf(stderr, "  %-24s %10" PRIu64 " %12.3f %10.2f\n", r.name.c_str(), r.calls,
                 r.seconds * 1e3, r.calls ? r.seconds * 1e6 / r.calls : 0.0);
  }
  // Everything in the loop that is not a library call: norms, RoPE, SiLU,
  // residual adds, cache appends and printing.
  double in_loop = st.seconds("vok_gemv") + st.seconds("vok_attn") + st.seconds("vok_sample");
  // The three prefixes leave out rows such as vok_open, booked while the checkpoint loaded, before
  // the clock behind `seconds` started.
  std::fprintf(stderr, "  %-24s %10s %12.3f\n", "host code in the loop", "",
               (seconds - in_loop) * 1e3);
}

// Loads the checkpoint and tokenizer, settles steps and seed, builds the model and then runs one
// position per pass. Works on a copy of the options because steps and seed are filled in here and
// print_stats reports from the same copy. Failures leave as exceptions for main to print.
int run(const Options& o_in) {
  Options o = o_in;
  auto t0 = std::chrono::steady_clock::now();
  gen::Checkpoint ck = gen::load_checkpoint(o.model);
  const gen::Config c = ck.cfg;  // a copy: ck is released once converted
  const gen::Tokenizer tok = gen::load_tokenizer(o.tokenizer, o.model, c.vocab_size);

  // 0 becomes the full sequence length silently, while a larger request is cut with a message.
  // This must come before the prompt check and the Model constructor, which both use the final
  // value.
  if (o.steps == 0 || o.steps > c.seq_len) {
    if (o.steps > c.seq_len) {
      std::fprintf(stderr,
                   "vok-generate: %" PRIu64 " steps cut to the model's sequence length %" PRIu64
                   "\n",
                   o.steps, c.seq_len);
    }
    o.steps = c.seq_len;
  }
  std::vector<uint32_t> prompt = tok.encode(o.prompt);
  // Only a message: the prompt vector keeps its length and the loop simply stops first. With 4
  // steps and 6 prompt tokens, positions 0 to 3 run and nothing is sampled.
  if (prompt.size() > o.steps) {
    std::fprintf(stderr, "vok-generate: the prompt's %zu tokens are cut to %" PRIu64 " steps\n",
                 prompt.size(), o.steps);
  }
  if (!o.seed_given) {
    o.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }
  std::fprintf(stderr,
               "vok-generate: vok_native %s, level %s, %s; dim %" PRIu64 ", %" PRIu64
               " layers, %" PRIu64 " heads (%" PRIu64 " kv), vocab %" PRIu64 ", seed %" PRIu64
               "\n",
               vok_native_version(), level_name(vok_native_isa()), cpu_model().c_str(), c.dim,
               c.n_layers, c.n_heads, c.n_kv_heads, c.vocab_size, o.seed);

  gen::Model model(ck, o.weights, o.kv, o.steps, o.threads);
  // Assigning an empty Checkpoint frees the f32 tensors, so the model must not keep pointers into
  // ck.
  ck = gen::Checkpoint{};  // the converted copy is all the loop needs
  double load_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  auto t1 = std::chrono::steady_clock::now();
  // Needs encode to return at least one token, even for an empty prompt.
  uint32_t token = prompt[0];
  uint64_t pos = 0, generated = 0;
  gen::Stats& st = gen::Stats::global();
  while (pos < o.steps) {
    // True while the prompt supplies the next token. With 3 prompt tokens, positions 0 and 1 are
    // forced and position 2 is the first to sample. The logits are requested, and read, only when
    // sampling.
    bool forced = pos + 1 < prompt.size();
    const float* logits = model.forward(token, pos, !forced);
    uint32_t next;
    if (forced) {
      next = prompt[pos + 1];
    } else {
      uint64_t seed = step_seed(o.seed, pos);
      st.call("vok_sample_pick", [&] {
        return vok_sample_pick(logits, 1, c.vocab_size, &seed, o.top_k, &next, o.temperature,
                               o.top_p, o.threads);
      });
      ++generated;
    }
    // Counted before the BOS test, so a sampled BOS is included in both positions and generated
    // although it is never printed.
    ++pos;
    if (next == gen::kBos) break;  // BOS again ends the text
    // decode takes the previous id as well as the new one, so `token` may be updated only after
    // this call.
    std::string piece = o.ids ? std::to_string(next) + "\n" : tok.decode(token, next);
    std::fwrite(piece.data(), 1, piece.size(), stdout);
    // Flushed at each token so that text appears as it is produced, even into a pipe.
    std::fflush(stdout);
    token = next;
  }
  if (!o.ids) std::fputc('\n', stdout);
  std::fflush(stdout);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  print_stats(o, pos, generated, seconds, load_seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (!o.synthetic.empty()) return output_status(synth::run_cli(synthetic_options(o)));
  try {
    return output_status(run(o));
  } catch (const gen::Failure& e) {
    std::fprintf(stderr, "vok-generate: error: %s\n", e.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vok-generate: error: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vok-generate: error: %s\n", e.what());
  }
  return 1;
}
