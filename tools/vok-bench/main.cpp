// vok-bench: measures this machine's limits (read bandwidth, fused
// multiply-add rate), then runs every kernel family at model-sized shapes and
// prints one table (or JSON), each row against a read probe timed alongside.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "output_status.h"
#include "synth.h"
#include "frame/isa.h"
#include "vok_native.h"

#ifndef VOK_BENCH_SOURCE_DIR
// Fallback when the build defines no source directory: commit() then asks git about the current
// working directory.
#define VOK_BENCH_SOURCE_DIR "."
#endif

namespace vokbench {
namespace {

// Printed to stdout for --help and to stderr after a usage error. The defaults and allowed values
// are written out by hand, so a change to the options must be repeated here.
const char kUsage[] =
    "usage: vok-bench [options]\n"
    "  --filter TEXT      run only rows whose name (\"family/case\", as printed) contains TEXT\n"
    "  --threads LIST     thread counts, e.g. 1,2 (default 1,2)\n"
    "  --batch LIST       vectors per matrix-vector call, e.g. 1,8 (default per family)\n"
    "  --shape RxC[,RxC]  matrix shapes of the bf16, mxfp4 and p12 rows, e.g. 4096x4096\n"
    "  --reps N           rounds of probe and calls per row (default 7, --quick 3)\n"
    "  --huge             operand copies in 2 MiB pages (default: ordinary pages)\n"
    "  --quick            smaller probe buffer and fewer rounds\n"
    "  --model LIST       also whole decode steps of synthetic models: dense-8b,\n"
    "                     moe-20b, hybrid-delta or all (rows \"model/...\")\n"
    "  --context LIST     earlier positions in the models' caches (default 4096,32768)\n"
    "  --layers N         model depth (default: the real one, or the most that fit)\n"
    "  --tokens N         timed decode steps per model row (default 8)\n"
    "  --weights FORMAT   model weights: bf16 | p12 (dense), mxfp4 | mxfp4-ggml (experts)\n"
    "  --kv TYPE          model key/value cache: f32 | bf16 (default f32)\n"
    "  --json             print the results as JSON on stdout\n"
    "  --plot FILE.svg    also draw achieved GB/s against probe and roofline\n"
    "  --version          print the version and exit\n";

// Exits with 2, while a failed run returns 1. Being noreturn, it lets callers go on without an
// error path of their own.
[[noreturn]] void usage_error(const std::string& what) {
  std::fprintf(stderr, "vok-bench: %s\n%s", what.c_str(), kUsage);
  std::exit(2);
}

int output_status(int status) { return voktools::output_status("vok-bench: cannot write the results", status); }

// Accepts a decimal number within lo..hi, both included, and otherwise ends the program through
// usage_error. `opt` only serves the message.
uint64_t parse_count(const std::string& opt, const std::string& s, uint64_t lo, uint64_t hi) {
  char* end = nullptr;
  // strtoull sets errno on overflow but never clears it, so an older error would otherwise reject
  // a good number.
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  // strtoull takes a minus sign and wraps the value, turning "-1" into 2^64 - 1, hence the
  // explicit test. The *end test refuses trailing text such as "8x".
  if (s.empty() || s[0] == '-' || *end != '\0' || errno != 0 || v < lo || v > hi)
    usage_error(opt + ": '" + s + "' is not a whole number from " + std::to_string(lo) + " to " +
                std::to_string(hi));
  return v;
}

// Keeps empty fields: "1,,2" yields "1", "" and "2", and an empty string yields one empty field.
// Number lists therefore fail in parse_count instead of silently losing an entry.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], value;
    const size_t eq = a.find('=');
    const bool has_eq = a.rfind("--", 0) == 0 && eq != std::string::npos;
    if (has_eq) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    auto arg = [&]() -> std::string {
      if (has_eq) return value;
      if (i + 1 >= argc) usage_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--json") o.json = true;
    else if (a == "--quick") o.quick = true;
    else if (a == "--huge") o.huge_operands = true;
    else if (a == "--filter") o.filter = arg();
    else if (a == "--plot") o.plot = arg();
    else if (a == "--model") {
      for (const std::string& m : split(arg(), ',')) {
        if (m == "all") o.models.insert(o.models.end(), {"dense-8b", "moe-20b", "hybrid-delta"});
        else if (m == "dense-8b" || m == "moe-20b" || m == "hybrid-delta") o.models.push_back(m);
        else usage_error("--model: unknown architecture '" + m + "' (dense-8b, moe-20b, hybrid-delta, all)");
      }
    } else if (a == "--context") {
      o.contexts.clear();
      for (const std::string& t : split(arg(), ',')) o.contexts.push_back(parse_count(a, t, 0, uint64_t{1} << 24));
    } else if (a == "--layers") o.layers = parse_count(a, arg(), 1, 4096);
    else if (a == "--tokens") o.tokens = parse_count(a, arg(), 1, 4096);
    else if (a == "--weights") o.weights = arg();
    else if (a == "--kv") {
      o.kv = arg();
      if (o.kv != "f32" && o.kv != "bf16") usage_error("--kv: '" + o.kv + "' is not f32 or bf16");
    } else if (a == "--reps") o.reps = static_cast<int>(parse_count(a, arg(), 1, 1000));
    else if (a == "--threads") {
      o.threads.clear();
      for (const std::string& t : split(arg(), ',')) o.threads.push_back(parse_count(a, t, 1, 1024));
    } else if (a == "--batch") {
      o.batches.clear();
      for (const std::string& t : split(arg(), ',')) o.batches.push_back(parse_count(a, t, 1, 4096));
    } else if (a == "--shape") {
      for (const std::string& t : split(arg(), ',')) {
        const size_t x = t.find('x');
        if (x == std::string::npos) usage_error(a + ": '" + t + "' is not ROWSxCOLS");
        o.shapes.emplace_back(parse_count(a, t.substr(0, x), 1, uint64_t{1} << 20),
                              parse_count(a, t.substr(x + 1), 1, uint64_t{1} << 20));
      }
    } else if (a == "--version") {
      std::printf("vok-bench %s\n", vok_native_version());
      std::exit(output_status(0));
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(output_status(0));
    } else {
      usage_error("unknown option '" + std::string(argv[i]) + "'");
    }
  }
  if (const std::string e = model_options_error(o); !e.empty()) usage_error(e);
  // A shape is refused before anything runs when it cannot be held: its
  // weights drawn as floats and kept as bf16, their rotated copies (two at
  // least, else 1 GiB) and the 1 GiB read probe, against the memory the
  // system has available now.
  const synth::Memory mem = synth::memory_now();
  const uint64_t room = mem.available > mem.margin ? mem.available - mem.margin : 0;
  for (const auto& [rows, cols] : o.shapes) {
    const double n = static_cast<double>(rows) * static_cast<double>(cols);
    const double need = 6.0 * n + std::max(4.0 * n, 1073741824.0) + 1073741824.0;
    if (need > static_cast<double>(room)) {
      char msg[256];
      std::snprintf(msg, sizeof msg,
                    "--shape %" PRIu64 "x%" PRIu64 ": its weights, their copies and the read probe need about "
                    "%.2f GB, but %.2f GB is available",
                    rows, cols, need / 1e9, static_cast<double>(room) / 1e9);
      usage_error(msg);
    }
  }
  return o;
}

// Takes the first "model name" line of /proc/cpuinfo. The result is "unknown" if the file can't be
// opened or holds no such line with a colon.
std::string cpu_model() {
  FILE* f = std::fopen("/proc/cpuinfo", "r");
  if (f == nullptr) return "unknown";
  char line[512];
  std::string model = "unknown";
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "model name", 10) != 0) continue;
    const char* c = std::strchr(line, ':');
    if (c != nullptr) {
      model = c + 1;
      while (!model.empty() && (model.front() == ' ' || model.front() == '\t')) model.erase(0, 1);
      while (!model.empty() && (model.back() == '\n' || model.back() == ' ')) model.pop_back();
    }
    break;
  }
  std::fclose(f);
  return model;
}

// Asks git when the benchmark runs, so the answer describes the source directory as it is then,
// with a suffix if tracked files are modified. Error output is discarded; if git fails and prints
// nothing, the result is "unknown".
std::string commit() {
  const std::string cmd = std::string("git -C '") + VOK_BENCH_SOURCE_DIR +
                          "' describe --always --dirty --abbrev=10 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "unknown";
  char buf[128] = {};
  std::string out = std::fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out.empty() ? "unknown" : out;
}

// The FMA probe passes timed alongside a row, as vector FMAs per ns per
// thread (0 when the row ran none).
double ref_fma_per_ns(const Row& r, const Context& ctx) {
  return r.ref_fma / (1e9 * ctx.fma_lanes() * static_cast<double>(r.threads));
}

// A row faster than its roofline means the probe measured alongside it was
// disturbed (the host took bandwidth from it alone): the figure is not valid.
bool above_limit(const Row& r, Context& ctx) {
  if (r.baseline) return false;
  return r.roof_fraction(ctx.fma_rate(r.threads)) > 1.0;
}

const char* level_name(vok::Isa l) {
  switch (l) {
    case vok::Isa::Avx512: return "avx512";
    case vok::Isa::Avx2: return "avx2";
    default: return "scalar";
  }
}

// Returns the text with its surrounding quotes, ready to be printed as a JSON value; bytes from
// 0x80 up pass through unchanged.
std::string json_str(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    // The comma operator makes both appends one statement, so the else below still belongs to this
    // if.
    if (c == '"' || c == '\\') o += '\\', o += c;
    else if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else o += c;
  }
  return o + "\"";
}

std::string join(const std::vector<uint64_t>& v) {
  std::string s;
  for (uint64_t x : v) {
    if (!s.empty()) s += ',';
    s += std::to_string(x);
  }
  return s;
}

}  // namespace
}  // namespace vokbench

int main(int argc, char** argv) {
  using namespace vokbench;
  Context ctx(parse(argc, argv));
  const Options& o = ctx.opt;
  const char* env = std::getenv("VOK_NATIVE_ISA");
  const vok::Isa level = vok::isa();
  const std::string model = cpu_model(), rev = commit();
  const unsigned cpus = std::thread::hardware_concurrency();

  ctx.progress("read and FMA probes");
  std::vector<double> bw, fma;
  for (uint64_t t : o.threads) {
    bw.push_back(ctx.startup_read_bw(t));
    fma.push_back(ctx.fma_per_ns(t));
  }
  try {
    for (const Family& f : kFamilies) f.run(ctx);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vok-bench: %s\n", e.what());
    return 1;
  }

  // The results are printed even when the plot cannot be written, and the
  // run then ends with status 1.
  int status = 0;
  if (!o.plot.empty() && !write_plot(o.plot, ctx.rows, ctx)) {
    std::fprintf(stderr, "vok-bench: cannot write %s: %s\n", o.plot.c_str(), std::strerror(errno));
    status = 1;
  }

  if (o.json) {
    std::printf("{\n  \"version\": %s,\n  \"commit\": %s,\n  \"isa\": %s,\n  \"isa_env\": %s,\n"
                "  \"cpu\": %s,\n  \"cpus\": %u,\n",
                json_str(vok_native_version()).c_str(), json_str(rev).c_str(), json_str(level_name(level)).c_str(),
                env ? json_str(env).c_str() : "null", json_str(model).c_str(), cpus);
    std::printf("  \"options\": {\"filter\": %s, \"threads\": [%s], \"batch\": [%s], \"reps\": %d, "
                "\"quick\": %s, \"huge_operands\": %s},\n",
                json_str(o.filter).c_str(), join(o.threads).c_str(), join(o.batches).c_str(), ctx.rounds(),
                o.quick ? "true" : "false", o.huge_operands ? "true" : "false");
    std::printf("  \"startup_probe\": [");
    for (size_t i = 0; i < o.threads.size(); ++i)
      std::printf("%s{\"threads\": %" PRIu64 ", \"read_gbs\": %.3f, \"fma_per_ns_per_thread\": %.3f, "
                  "\"fma_lanes\": %d}",
                  i ? ", " : "", o.threads[i], bw[i] / 1e9, fma[i], ctx.fma_lanes());
    std::printf("],\n  \"rows\": [\n");
    for (size_t i = 0; i < ctx.rows.size(); ++i) {
      const Row& r = ctx.rows[i];
      // Only rows timed against the read probe have a roofline; the others
      // (direct reads against pread) give their speed-up over the baseline.
      const bool probed = !r.baseline;
      const double roof = r.roofline_s(ctx.fma_rate(r.threads));
      char roof_us[32], pct[32];
      std::snprintf(roof_us, sizeof roof_us, probed ? "%.3f" : "null", roof * 1e6);
      std::snprintf(pct, sizeof pct, probed ? "%.1f" : "null", 100.0 * r.roof_fraction(ctx.fma_rate(r.threads)));
      char ref_fma[32];
      std::snprintf(ref_fma, sizeof ref_fma, r.ref_fma > 0 ? "%.3f" : "null", ref_fma_per_ns(r, ctx));
      std::printf("    {\"name\": %s, \"family\": %s, \"case\": %s, \"threads\": %" PRIu64
                  ", \"median_us\": %.3f, \"bytes\": %.0f, \"fmas\": %.0f, \"gbs\": %.3f, "
                  "\"ref\": %s, \"ref_gbs\": %.3f, \"ref_fma_per_ns_per_thread\": %s, \"speedup_over_ref\": %.3f, "
                  "\"roofline_us\": %s, "
                  "\"percent_of_roofline\": %s, \"above_limit\": %s, \"identical\": %s, \"note\": %s}%s\n",
                  json_str(r.id()).c_str(), json_str(r.family).c_str(), json_str(r.name).c_str(), r.threads,
                  r.median_s * 1e6, r.bytes, r.fmas, r.gbs(), json_str(r.ref_name).c_str(), r.ref_bw / 1e9,
                  ref_fma, r.ref_bw > 0 ? r.gbs() * 1e9 / r.ref_bw : 0.0, roof_us, pct,
                  above_limit(r, ctx) ? "true" : "false",
                  r.identical < 0 ? "null" : r.identical ? "true" : "false", json_str(r.note).c_str(),
                  i + 1 < ctx.rows.size() ? "," : "");
    }
    std::printf("  ]\n}\n");
    return output_status(status);
  }

  std::printf("vok-bench %s (%s); level %s (VOK_NATIVE_ISA %s); %s, %u CPUs\n", vok_native_version(),
              rev.c_str(), level_name(level), env ? env : "unset", model.c_str(), cpus);
  for (size_t i = 0; i < o.threads.size(); ++i)
    std::printf("start-up probes, %" PRIu64 " thread(s): read %.1f GB/s; FMA %.2f per ns per thread (%d lanes)\n",
                o.threads[i], bw[i] / 1e9, fma[i], ctx.fma_lanes());
  std::printf("each row: operands rotated over >= %s of copies, read probe timed alongside (probe GB/s);\n"
              "roofline = max(bytes / probe, FMAs / FMA rate); matrix-vector rows: FMA probe timed alongside too;\n"
              "%%roof = roofline time / call time, median over slices of calls each timed after a probe pass\n"
              "  over as large a share of its buffer (the host's bandwidth moves within a second);\n"
              "delta rows: the probe reads and writes back in place (bytes counted twice), as the step does;\n"
              "direct rows: ref is plain pread of the same file, %%roof column shows the speed-up over it\n\n",
              o.quick ? "256 MiB" : "1 GiB");
  std::printf("%-44s %4s %11s %8s %8s %11s %6s %5s  %s\n", "row", "thr", "median us", "GB/s", "ref GB/s",
              "roofline us", "%roof", "same", "note");
  for (const Row& r : ctx.rows) {
    const double roof = r.roofline_s(ctx.fma_rate(r.threads));
    char roof_us[32], pct[32];
    if (!r.baseline) {
      std::snprintf(roof_us, sizeof roof_us, "%11.2f", roof * 1e6);
      std::snprintf(pct, sizeof pct, "%5.1f%%", 100.0 * r.roof_fraction(ctx.fma_rate(r.threads)));
    } else {
      std::snprintf(roof_us, sizeof roof_us, "%11s", "-");
      std::snprintf(pct, sizeof pct, "%5.2fx", r.ref_bw > 0 ? r.gbs() * 1e9 / r.ref_bw : 0.0);
    }
    std::string note = r.note;
    if (r.ref_fma > 0) {
      char f[48];
      std::snprintf(f, sizeof f, "FMA %.2f/ns/thr%s", ref_fma_per_ns(r, ctx), note.empty() ? "" : "; ");
      note = f + note;
    }
    if (above_limit(r, ctx)) note = "ABOVE THE LIMIT: probe disturbed, rerun; " + note;
    std::printf("%-44s %4" PRIu64 " %11.2f %8.2f %8.2f %s %s %5s  %s\n", r.id().c_str(), r.threads,
                r.median_s * 1e6, r.gbs(), r.ref_bw / 1e9, roof_us, pct,
                r.identical < 0 ? "-" : r.identical ? "yes" : "NO", note.c_str());
  }
  return output_status(status);
}
