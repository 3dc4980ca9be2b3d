// End-to-end runs of the vok-generate tool: the shipped tiny model must give
// its published greedy text, P12 must match bf16 token for token, a seeded
// run must not depend on the machine level or the thread count, MXFP4 must
// stay readable; and broken inputs must end in a message and exit status 1,
// never a crash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace fs = std::filesystem;

namespace {

// The shipped model's folder; VOK_GENERATE_MODELS_DIR in the environment
// names another one.
const fs::path kModels = [] {
  const char* dir = std::getenv("VOK_GENERATE_MODELS_DIR");
  return fs::path(dir != nullptr && *dir != '\0' ? dir : VOK_GENERATE_MODELS_DIR);
}();
const fs::path kModel = kModels / "stories260K.bin";
const fs::path kTokenizer = kModels / "tok512.bin";
const char* kPublishedStart = "Once upon a time, there was a little girl named Lily.";

using Result = vt::ToolRun;

fs::path scratch_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vok-generate-test-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Removes the scratch folder when the suite ends.
class ScratchCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("vok-generate-test-" + std::to_string(getpid())),
                   ec);
  }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

// Runs the tool with `args`; isa: "" keeps the caller's VOK_NATIVE_ISA,
// "auto" removes it, anything else sets it.
Result run_tool(const std::vector<std::string>& args, const std::string& isa = "") {
  const std::string env = isa == "auto" ? "env -u VOK_NATIVE_ISA" : isa.empty() ? "" : "env VOK_NATIVE_ISA=" + isa;
  return vt::run_tool(VOK_GENERATE_TOOL, args, env);
}

std::vector<std::string> model_args(std::vector<std::string> extra) {
  std::vector<std::string> a{kModel.string(), "-z", kTokenizer.string()};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

std::vector<int> ids_of(const std::string& out) {
  std::vector<int> ids;
  std::istringstream in(out);
  int t;
  while (in >> t) ids.push_back(t);
  return ids;
}

// Continuous integration (CI=true) must run the end-to-end tests: there a
// missing model fails them instead of skipping them.
bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && (std::strcmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0);
}

#define REQUIRE_MODEL()                                                                        \
  if (!fs::exists(kModel) || !fs::exists(kTokenizer)) {                                         \
    if (in_ci()) GTEST_FAIL() << "the shipped model is not at " << kModels << "; CI needs it";  \
    GTEST_SKIP() << "the shipped model is not at " << kModels                                  \
                 << " (expected in shared/models beside the repository); end-to-end runs skipped"; \
  }

TEST(Generate, GreedyBf16ReproducesThePublishedText) {
  REQUIRE_MODEL();
  Result r = run_tool(model_args({"-t", "0", "-n", "64", "--weights", "bf16", "--kv", "f32"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind(kPublishedStart, 0), 0u) << "output: " << r.out;
  // Statistics go to stderr, never into the text.
  EXPECT_NE(r.err.find("tokens/s"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("vok_gemv_bf16_group"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("tokens/s"), std::string::npos);
}

TEST(Generate, P12GivesExactlyTheBf16Tokens) {
  REQUIRE_MODEL();
  // Greedy and seeded sampling alike: P12 holds every bf16 weight exactly.
  for (const char* temp : {"0", "0.8"}) {
    Result bf =
        run_tool(model_args({"-t", temp, "-s", "7", "-n", "100", "--weights", "bf16", "--ids"}));
    Result p12 =
        run_tool(model_args({"-t", temp, "-s", "7", "-n", "100", "--weights", "p12", "--ids"}));
    ASSERT_EQ(bf.code, 0) << bf.err;
    ASSERT_EQ(p12.code, 0) << p12.err;
    EXPECT_GT(ids_of(bf.out).size(), 32u);
    EXPECT_EQ(ids_of(p12.out), ids_of(bf.out)) << "temperature " << temp;
    EXPECT_NE(p12.err.find("vok_gemv_p12_rows"), std::string::npos) << p12.err;
  }
}

// A seeded run at temperature 0.8 gives the same tokens at every machine
// level and thread count. The matrix-vector products are bit-identical
// everywhere. Attention is too in these runs up to 64 positions: a head size
// of 8 is below the 16-element vector blocks, so every level sums the scores
// in the same order, and a sequence of at most 64 positions is one slot
// whatever the thread count. Past 64 positions, 3 threads split the sequence
// of the 4 key/value heads into two slots whose merge may round differently,
// so the 3-thread runs are compared over their first 64 tokens; 1 and 2
// threads keep one slot per head and are compared over all 128.
TEST(Generate, SeededRunIsTheSameAtEveryLevelAndThreadCount) {
  REQUIRE_MODEL();
  const char* level = std::getenv("VOK_NATIVE_ISA");
  if (level != nullptr && *level != '\0') {
    GTEST_SKIP() << "this test sets VOK_NATIVE_ISA for each run itself; it runs in the pass "
                    "with the variable unset";
  }
  for (const char* weights : {"bf16", "mxfp4"}) {
    std::vector<int> expected;
    for (const char* isa : {"auto", "avx2", "scalar"}) {
      for (const char* threads : {"1", "2", "3"}) {
        const bool three = std::string(threads) == "3";
        Result r =
            run_tool(model_args({"-t", "0.8", "-s", "42", "-n", three ? "65" : "128", "--weights",
                                 weights, "--kv", "f32", "--threads", threads, "--ids"}),
                     isa);
        ASSERT_EQ(r.code, 0) << r.err;
        std::vector<int> ids = ids_of(r.out);
        if (expected.empty()) {
          expected = ids;
          ASSERT_EQ(expected.size(), 128u) << "the seeded run ended early";
          continue;
        }
        size_t n = three ? 64 : expected.size();
        ASSERT_GE(ids.size(), n);
        EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + n, ids.begin()))
            << weights << " weights, VOK_NATIVE_ISA " << isa << ", " << threads << " threads";
      }
    }
  }
}

TEST(Generate, Mxfp4StaysReadable) {
  REQUIRE_MODEL();
  Result bf = run_tool(model_args({"-t", "0", "-n", "65", "--weights", "bf16", "--ids"}));
  Result mx = run_tool(model_args({"-t", "0", "-n", "65", "--weights", "mxfp4", "--ids"}));
  ASSERT_EQ(bf.code, 0) << bf.err;
  ASSERT_EQ(mx.code, 0) << mx.err;
  EXPECT_NE(mx.err.find("w2 of every layer (64x172) stays bf16"), std::string::npos) << mx.err;
  std::vector<int> a = ids_of(bf.out), b = ids_of(mx.out);
  size_t agree = 0;
  for (size_t i = 0; i < 64 && i < a.size() && i < b.size(); ++i) agree += a[i] == b[i];
  std::printf("MXFP4 agrees with bf16 on %zu of the first 64 greedy tokens\n", agree);
  RecordProperty("mxfp4_bf16_agreement_of_64", static_cast<int>(agree));

  // Readable: plain text that starts like the story, whose words mostly
  // occur in the bf16 story too.
  Result text = run_tool(model_args({"-t", "0", "-n", "65", "--weights", "mxfp4"}));
  Result ref = run_tool(model_args({"-t", "0", "-n", "256", "--weights", "bf16"}));
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out.rfind("Once upon a time", 0), 0u) << text.out;
  auto words = [](const std::string& s) {
    std::vector<std::string> w;
    std::string cur;
    for (char c : s) {
      if (std::isalpha(static_cast<unsigned char>(c)))
        cur += c;
      else if (!cur.empty())
        w.push_back(cur), cur.clear();
    }
    if (!cur.empty()) w.push_back(cur);
    return w;
  };
  std::vector<std::string> mw = words(text.out), rw = words(ref.out);
  std::set<std::string> known(rw.begin(), rw.end());
  size_t hits = 0;
  for (const std::string& w : mw) hits += known.count(w);
  ASSERT_GT(mw.size(), 20u) << text.out;
  EXPECT_GE(hits * 10, mw.size() * 8) << text.out;
  for (char c : text.out) {
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "unexpected byte in " << text.out;
  }
}

TEST(Generate, Bf16CacheTellsTheSameStory) {
  REQUIRE_MODEL();
  Result r = run_tool(model_args({"-t", "0", "-n", "64", "--kv", "bf16"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Once upon a time", 0), 0u) << r.out;
  EXPECT_NE(r.err.find("vok_attn_decode_bf16"), std::string::npos) << r.err;
}

TEST(Generate, PromptIsEncodedAndContinued) {
  REQUIRE_MODEL();
  Result r =
      run_tool(model_args({"-t", "0", "-n", "40", "-i", "Once upon a time, there was a dog"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Once upon a time, there was a dog", 0), 0u) << r.out;
  EXPECT_GT(r.out.size(), std::strlen("Once upon a time, there was a dog") + 10) << r.out;
}

// ---- Broken inputs, on small crafted files --------------------------------

// A tiny model of the checkpoint format: dim 8, hidden 16, 2 layers, 2 heads,
// 1 key/value head (head size 4), vocabulary 16, sequence 8.
struct Tiny {
  int32_t header[7] = {8, 16, 2, 2, 1, 16, 8};
  // The floats the header describes (a shared classifier).
  uint64_t floats() const {
    const uint64_t d = header[0], h = header[1], L = header[2], hs = d / header[3],
                   kv = header[4] * hs, v = header[5], seq = header[6];
    return v * d + L * d + L * d * d + 2 * L * kv * d + L * d * d + L * d + 3 * L * h * d + d +
           seq * hs;
  }
};

void write_bytes(const fs::path& p, const void* data, size_t n) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

std::vector<char> tiny_checkpoint(const int32_t header[7], uint64_t floats) {
  std::vector<char> bytes(28 + 4 * floats);
  std::memcpy(bytes.data(), header, 28);
  for (uint64_t i = 0; i < floats; ++i) {
    float w = static_cast<float>(static_cast<int>(i * 37 % 101) - 50) / 256.0f;
    std::memcpy(bytes.data() + 28 + 4 * i, &w, 4);
  }
  return bytes;
}

// Tokenizer of `count` tokens: <unk>, <s>, </s>, then single letters.
std::vector<char> tiny_tokenizer(int count) {
  std::vector<char> b;
  auto put = [&](const void* p, size_t n) {
    b.insert(b.end(), static_cast<const char*>(p), static_cast<const char*>(p) + n);
  };
  int32_t max_len = 5;
  put(&max_len, 4);
  for (int t = 0; t < count; ++t) {
    std::string piece = t == 0   ? "<unk>"
                        : t == 1 ? "<s>"
                        : t == 2 ? "</s>"
                                 : std::string(1, 'a' + t);
    float score = -static_cast<float>(t);
    int32_t len = static_cast<int32_t>(piece.size());
    put(&score, 4);
    put(&len, 4);
    put(piece.data(), piece.size());
  }
  return b;
}

TEST(Generate, BrokenInputsFailWithAMessage) {
  const fs::path dir = scratch_dir();
  const fs::path model = dir / "model.bin", tok = dir / "tok16.bin";
  const Tiny tiny;
  const std::vector<char> good_model = tiny_checkpoint(tiny.header, tiny.floats());
  const std::vector<char> good_tok = tiny_tokenizer(16);

  struct Case {
    const char* what;
    std::function<void()> craft;  // writes model and tok (both start good)
    std::string message;          // expected in stderr
    std::vector<std::string> args = {};
    bool give_tokenizer = true;   // -z tok; without it, tok16.bin beside the model
  };
  auto with_header = [&](std::vector<std::pair<int, int32_t>> edits) {
    return [&, edits] {
      std::vector<char> m = good_model;
      for (auto [i, v] : edits) std::memcpy(m.data() + 4 * i, &v, 4);
      write_bytes(model, m.data(), m.size());
    };
  };
  auto model_bytes = [&](std::function<void(std::vector<char>&)> edit) {
    return [&, edit] {
      std::vector<char> m = good_model;
      edit(m);
      write_bytes(model, m.data(), m.size());
    };
  };
  auto tok_bytes = [&](std::function<void(std::vector<char>&)> edit) {
    return [&, edit] {
      std::vector<char> t = good_tok;
      edit(t);
      write_bytes(tok, t.data(), t.size());
    };
  };
  // The good file with one 32-bit word replaced.
  auto model_word = [&](size_t offset, uint32_t value) {
    return model_bytes([=](auto& m) { std::memcpy(m.data() + offset, &value, 4); });
  };
  auto tok_word = [&](size_t offset, uint32_t value) {
    return tok_bytes([=](auto& t) { std::memcpy(t.data() + offset, &value, 4); });
  };
  auto tok_count = [&](int count) {
    return [&, count] {
      std::vector<char> t = tiny_tokenizer(count);
      write_bytes(tok, t.data(), t.size());
    };
  };
  auto fifo = [&](const fs::path& p) {
    return [&, p] {
      fs::remove(p);
      ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    };
  };
  const std::string no_file = ": No such file or directory";
  const std::vector<Case> cases = {
      {"missing model", [&] { fs::remove(model); }, "cannot open checkpoint " + model.string() + no_file},
      {"missing tokenizer", [&] { fs::remove(tok); }, "cannot open tokenizer " + tok.string() + no_file},
      {"no tokenizer beside the model", [&] { fs::remove(tok); }, no_file + " (with no -z", {}, false},
      {"model is a directory",
       [&] {
         fs::remove(model);
         fs::create_directory(model);
       },
       "cannot open checkpoint " + model.string() + ": it is a directory"},
      {"model is a FIFO", fifo(model), "cannot open checkpoint " + model.string() + ": it is not a regular file"},
      {"tokenizer is a FIFO", fifo(tok), "cannot open tokenizer " + tok.string() + ": it is not a regular file"},
      {"a vocabulary without the BOS token",
       [&] {
         Tiny one;
         one.header[5] = 1;
         const std::vector<char> m = tiny_checkpoint(one.header, one.floats());
         write_bytes(model, m.data(), m.size());
         const std::vector<char> t = tiny_tokenizer(1);
         write_bytes(tok, t.data(), t.size());
       },
       "vocab_size is 1: a run starts at token 1 (BOS)"},
      {"tokenizer far larger than its vocabulary can be",
       [&] {
         write_bytes(tok, good_tok.data(), 4);  // maximum token length 5
         fs::resize_file(tok, uint64_t{3} << 30);
       },
       "has 3221225472 bytes, more than the 212 that 16 tokens of at most 5 bytes take"},
      {"empty file", model_bytes([](auto& m) { m.clear(); }), "too short for its 28-byte header"},
      {"shorter than the header", model_bytes([](auto& m) { m.resize(20); }), "too short"},
      {"truncated tensors", model_bytes([](auto& m) { m.resize(m.size() / 2); }),
       "checkpoint is truncated"},
      {"one byte short", model_bytes([](auto& m) { m.pop_back(); }), "checkpoint is truncated"},
      {"bytes after the tensors", model_bytes([](auto& m) { m.resize(m.size() + 4); }),
       "does not match its header"},
      {"NaN weight in wq", model_word(28 + 4 * 200, 0x7FC00000), "wq[56] is not a finite number"},
      {"infinite weight in rms_final", model_word(good_model.size() - 4 * 33, 0xFF800000),
       "rms_final[7] is not a finite number"},
      {"negative dim", with_header({{0, -8}}), "dim is -8"},
      {"zero hidden_dim", with_header({{1, 0}}), "hidden_dim is 0"},
      {"zero layers", with_header({{2, 0}}), "n_layers is 0"},
      {"negative heads", with_header({{3, -2}}), "n_heads is -2"},
      {"zero kv heads", with_header({{4, 0}}), "n_kv_heads is 0"},
      {"zero vocab", with_header({{5, 0}}), "vocab_size is 0"},
      {"most negative vocab", with_header({{5, INT32_MIN}}), "vocab_size"},
      {"zero seq_len", with_header({{6, 0}}), "seq_len is 0"},
      {"dim not divisible by heads", with_header({{3, 3}}), "not a multiple of n_heads"},
      {"heads not divisible by kv heads", with_header({{4, 3}, {3, 4}}),
       "not a multiple of n_kv_heads"},
      {"more kv heads than heads", with_header({{4, 4}}), "not a multiple of n_kv_heads"},
      {"odd head size", with_header({{0, 6}}), "odd"},
      {"huge sizes",
       with_header(
           {{0, 1 << 30}, {1, INT32_MAX}, {2, INT32_MAX}, {3, 1 << 28}, {4, 1}, {5, INT32_MAX}}),
       "overflow"},
      {"huge sequence", with_header({{6, INT32_MAX}}), "checkpoint is truncated"},
      {"huge vocab", with_header({{5, 1 << 30}}), "checkpoint is truncated"},
      {"separate classifier missing", with_header({{5, -16}}), "checkpoint is truncated"},
      {"tokenizer for a smaller vocabulary", tok_count(12), "ends inside token 12 of 16"},
      {"tokenizer for a larger vocabulary", tok_count(20), "holds more than the model's 16 tokens"},
      {"truncated tokenizer", tok_bytes([](auto& t) { t.erase(t.end() - 3, t.end()); }),
       "ends inside token 15"},
      {"empty tokenizer", tok_bytes([](auto& t) { t.clear(); }), "too short"},
      {"negative token length", tok_word(8, static_cast<uint32_t>(-5)), "has length -5"},
      {"impossible max token length", tok_word(0, static_cast<uint32_t>(-1)),
       "maximum token length"},
      // Refused from its header, before the 3 GiB would be read.
      {"impossible max token length in a huge file",
       [&] {
         const uint32_t zero = 0;
         write_bytes(tok, &zero, 4);
         fs::resize_file(tok, uint64_t{3} << 30);
       },
       "impossible maximum token length 0"},
      {"prompt byte without a token", [] {}, "no token for byte", {"-i", "\xC3\xA9"}},
  };

  // The crafted model itself is sound: it runs and exits 0.
  write_bytes(model, good_model.data(), good_model.size());
  write_bytes(tok, good_tok.data(), good_tok.size());
  Result ok = run_tool({model.string(), "-t", "0", "-n", "8"});
  ASSERT_EQ(ok.code, 0) << ok.err;

  for (const Case& c : cases) {
    fs::remove_all(model);
    fs::remove(tok);  // a FIFO left by a case would block the writes below
    write_bytes(model, good_model.data(), good_model.size());
    write_bytes(tok, good_tok.data(), good_tok.size());
    c.craft();
    std::vector<std::string> args = {model.string(), "-t", "0", "-n", "8"};
    if (c.give_tokenizer) args.insert(args.end(), {"-z", tok.string()});
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = run_tool(args);
    EXPECT_EQ(r.code, 1) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find("vok-generate: error: "), std::string::npos) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
  }
  fs::remove_all(model);
  fs::remove(tok);
}

// Overlong UTF-8 in a path is refused: "\xC0\x80" decodes to code point 0,
// which would end the library's path early, and "\xC0\xAF" to '/', so the
// file opened would not be the file whose size was checked.
TEST(Generate, OverlongUtf8PathsAreRefused) {
  const fs::path dir = scratch_dir();
  const std::vector<std::string> names = {"ck\xC0\x80" "decoy", "ck\xC0\xAF" "x", "ck\xE0\x80\xAF", "ck\xF0\x80\x80\xAF"};
  for (const std::string& name : names) {
    const fs::path p = dir / name;
    write_bytes(p, "x", 1);
    Result r = run_tool({p.string(), "-t", "0", "-n", "1"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("path is not valid UTF-8"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    fs::remove(p);
  }
}

// Text that cannot be written (a full disk) fails the run with a message.
TEST(Generate, OutputThatCannotBeWrittenFailsTheRun) {
  REQUIRE_MODEL();
  const vt::ToolRun r = vt::run_tool(VOK_GENERATE_TOOL, model_args({"-t", "0", "-n", "64"}),
                                     "sh -c 'exec \"$@\" >/dev/full' sh");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("cannot write to standard output"), std::string::npos) << r.err;
}

TEST(Generate, BadCommandLinesAreRejected) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"m.bin", "--weights", "int8"},
      {"m.bin", "--kv", "f16"},
      {"m.bin", "-t", "warm"},
      {"m.bin", "-t", "-1"},
      {"m.bin", "-p", "0"},
      {"m.bin", "-p", "1.5"},
      {"m.bin", "-k", "-3"},
      {"m.bin", "--threads", "1025"},
      {"m.bin", "-n"},
      {"m.bin", "-n", " -1"},  // strtoull would wrap it to 2^64 - 1
      {"m.bin", "-s", " -5"},
      {"m.bin", "-t", "1e39"},  // finite as a double, infinite as a float
      {"m.bin", "--frobnicate", "1"},
      {"m.bin", "other.bin"},
  };
  for (const auto& args : cases) {
    Result r = run_tool(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.code, 2) << joined << r.err;
    EXPECT_NE(r.err.find("usage: vok-generate MODEL"), std::string::npos) << joined << r.err;
  }
}

}  // namespace
