#include "checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "common.h"
#include "tokenizer.h"
#include "vok_native.h"

namespace gen {

namespace {

// The library takes NUL-terminated UTF-16 paths; argv holds UTF-8.
std::vector<uint16_t> utf16_path(const std::string& path) {
  std::vector<uint16_t> out;
  size_t i = 0;
  while (i < path.size()) {
    auto b = static_cast<unsigned char>(path[i]);
    uint32_t cp = 0;
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > path.size()) throw Failure("path is not valid UTF-8: " + path);
    cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(path[i + k]);
      if ((c >> 6) != 2) throw Failure("path is not valid UTF-8: " + path);
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms are not UTF-8: "\xC0\x80" would end the path early
    // (code point 0) and "\xC0\xAF" spell a '/', so the library would open
    // another file than the one checked here.
    static const uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp == 0 || cp < kLeast[len] || cp >= 0x110000 || (cp >= 0xD800 && cp < 0xE000)) {
      throw Failure("path is not valid UTF-8: " + path);
    }
    if (cp >= 0x10000) {
      out.push_back(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(cp));
    }
    i += len;
  }
  out.push_back(0);
  return out;
}

// mul and add throw instead of wrapping. Since parse_header computes every tensor size with them,
// load_checkpoint can repeat the same products with plain arithmetic.
uint64_t mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw Failure("checkpoint header: sizes overflow");
  return r;
}

uint64_t add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw Failure("checkpoint header: sizes overflow");
  return r;
}

}  // namespace

// Each check throws before handle_ is set. A throwing constructor never runs the destructor, so
// nothing that can throw may be added between a successful vok_open and the assignment at the end.
File::File(const std::string& path, const char* what) : path_(path), what_(what) {
  std::vector<uint16_t> wide = utf16_path(path);
  const std::string cannot = "cannot open " + what_ + " " + path + ": ";
  // The library reports only that an open failed; the reason comes from the
  // file itself. Its size is needed up front to check the header against it
  // (the handle checks every range against the size at open time).
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw Failure(cannot + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) {
    throw Failure(cannot + (S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file"));
  }
  size_ = static_cast<uint64_t>(st.st_size);
  int64_t h = 0;
  try {
    // Stats::call takes any non-zero result as a failure, so a positive handle is reported as 0
    // and kept in h; a negative status passes through.
    Stats::global().call("vok_open", [&] {
      h = vok_open(wide.data());
      return h > 0 ? int64_t{0} : h;
    });
  } catch (const Failure& e) {
    // Tries a plain open just to obtain errno. O_NONBLOCK keeps it from waiting if the path has
    // become a FIFO since the stat. If this open succeeds, the library's own status is the best
    // reason left.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw Failure(cannot + std::strerror(errno));
    ::close(fd);
    throw Failure(cannot + e.what());
  }
  handle_ = h;
}

File::~File() {
  if (handle_ > 0) vok_close(handle_);
}

// Stats::call names only the export and its status, so the Failure is rethrown with the file's
// role and path in front.
void File::read(uint64_t offset, uint64_t len, void* dst) const {
  try {
    Stats::global().call("vok_read_at",
                         [&] { return vok_read_at(handle_, offset, len, dst, 0, 0); });
  } catch (const Failure& e) {
    throw Failure("cannot read " + what_ + " " + path_ + ": " + e.what());
  }
}

Config parse_header(const int32_t raw[7], uint64_t file_size) {
  static const char* names[7] = {"dim",        "hidden_dim", "n_layers", "n_heads",
                                 "n_kv_heads", "vocab_size", "seq_len"};
  for (int i = 0; i < 7; ++i) {
    // Entry 5, vocab_size, may be negative because its sign is a flag: -32000 means 32000 tokens
    // with a separate wcls tensor. INT32_MIN is refused, as its magnitude does not fit an int32.
    bool bad = i == 5 ? raw[i] == 0 || raw[i] == INT32_MIN : raw[i] <= 0;
    if (bad) {
      throw Failure(std::string("checkpoint header: ") + names[i] + " is " +
                    std::to_string(raw[i]) +
                    (i == 5 ? " (must not be zero)" : " (must be positive)"));
    }
  }
  Config c;
  c.dim = static_cast<uint64_t>(raw[0]);
  c.hidden_dim = static_cast<uint64_t>(raw[1]);
  c.n_layers = static_cast<uint64_t>(raw[2]);
  c.n_heads = static_cast<uint64_t>(raw[3]);
  c.n_kv_heads = static_cast<uint64_t>(raw[4]);
  c.shared_classifier = raw[5] > 0;
  c.vocab_size = static_cast<uint64_t>(raw[5] > 0 ? int64_t{raw[5]} : -int64_t{raw[5]});
  c.seq_len = static_cast<uint64_t>(raw[6]);
  // Every id a run uses must have its embedding row: the first is BOS.
  if (c.vocab_size <= kBos) {
    throw Failure("checkpoint header: vocab_size is " + std::to_string(raw[5]) +
                  ": a run starts at token " + std::to_string(kBos) +
                  " (BOS), so the vocabulary needs at least " + std::to_string(kBos + 1) + " tokens");
  }
  if (c.dim % c.n_heads != 0) {
    throw Failure("checkpoint header: dim " + std::to_string(c.dim) +
                  " is not a multiple of n_heads " + std::to_string(c.n_heads));
  }
  // With 32 heads and 8 kv heads, each kv head serves 4 heads; 6 heads with 4 kv heads leave a
  // remainder and are refused.
  if (c.n_kv_heads > c.n_heads || c.n_heads % c.n_kv_heads != 0) {
    throw Failure("checkpoint header: n_heads " + std::to_string(c.n_heads) +
                  " is not a multiple of n_kv_heads " + std::to_string(c.n_kv_heads));
  }
  c.head_size = c.dim / c.n_heads;
  if (c.head_size % 2 != 0) {
    throw Failure("checkpoint header: head size " + std::to_string(c.head_size) +
                  " is odd (RoPE rotates pairs)");
  }
  // For dim 4096, 32 heads and 8 kv heads, head_size is 128 and kv_dim 1024.
  c.kv_dim = c.n_kv_heads * c.head_size;

  // Floats in file order, with checked arithmetic: a crafted header must not
  // wrap around to a small, plausible size.
  const uint64_t L = c.n_layers;
  // Worked example: dim 8, hidden_dim 16, one layer, 2 heads, 2 kv heads, vocab_size 100 and
  // seq_len 4 give 1480 floats, so 5948 bytes. A separate wcls adds 800 floats, for 9148 bytes.
  // The terms must match the tensor calls in load_checkpoint.
  uint64_t floats = mul(c.vocab_size, c.dim);                      // token_embedding
  floats = add(floats, mul(L, c.dim));                             // rms_att
  floats = add(floats, mul(L, mul(c.dim, c.dim)));                 // wq
  floats = add(floats, mul(2, mul(L, mul(c.kv_dim, c.dim))));      // wk, wv
  floats = add(floats, mul(L, mul(c.dim, c.dim)));                 // wo
  floats = add(floats, mul(L, c.dim));                             // rms_ffn
  floats = add(floats, mul(3, mul(L, mul(c.hidden_dim, c.dim))));  // w1, w2, w3
  floats = add(floats, c.dim);                                     // rms_final
  floats = add(floats, mul(c.seq_len, c.head_size));  // two unused tables of seq_len*hs/2
  if (!c.shared_classifier) floats = add(floats, mul(c.vocab_size, c.dim));  // wcls
  c.file_bytes = add(28, mul(4, floats));
  if (file_size < c.file_bytes) {
    throw Failure("checkpoint is truncated: the header describes " + std::to_string(c.file_bytes) +
                  " bytes, the file has " + std::to_string(file_size));
  }
  if (file_size > c.file_bytes) {
    throw Failure("checkpoint does not match its header: the header describes " +
                  std::to_string(c.file_bytes) + " bytes, the file has " +
                  std::to_string(file_size));
  }
  return c;
}

Checkpoint load_checkpoint(const std::string& path) {
  File file(path, "checkpoint");
  if (file.size() < 28) {
    throw Failure("checkpoint " + path + " is too short for its 28-byte header (" +
                  std::to_string(file.size()) + " bytes)");
  }
  int32_t raw[7];
  file.read(0, sizeof raw, raw);
  Checkpoint ck;
  ck.cfg = parse_header(raw, file.size());
  const Config& c = ck.cfg;

  uint64_t offset = 28;
  // Reads the next `count` floats at the running offset, so the calls below must stay in file
  // order; swapping two would load one tensor's bytes as another's.
  auto tensor = [&](std::vector<float>& t, uint64_t count, const char* name) {
    t.resize(count);
    file.read(offset, count * 4, t.data());
    offset += count * 4;
    // The MXFP4 conversion requires finite weights, and the index in the message locates the bad
    // one.
    for (uint64_t i = 0; i < count; ++i) {
      if (!std::isfinite(t[i])) {
        throw Failure("checkpoint is corrupt: " + std::string(name) + "[" + std::to_string(i) +
                      "] is not a finite number");
      }
    }
  };
  const uint64_t L = c.n_layers;
  tensor(ck.token_embedding, c.vocab_size * c.dim, "token_embedding");
  tensor(ck.rms_att, L * c.dim, "rms_att");
  tensor(ck.wq, L * c.dim * c.dim, "wq");
  tensor(ck.wk, L * c.kv_dim * c.dim, "wk");
  tensor(ck.wv, L * c.kv_dim * c.dim, "wv");
  tensor(ck.wo, L * c.dim * c.dim, "wo");
  tensor(ck.rms_ffn, L * c.dim, "rms_ffn");
  tensor(ck.w1, L * c.hidden_dim * c.dim, "w1");
  tensor(ck.w2, L * c.dim * c.hidden_dim, "w2");
  tensor(ck.w3, L * c.hidden_dim * c.dim, "w3");
  tensor(ck.rms_final, c.dim, "rms_final");
  // Without this skip, wcls would be read from the start of the tables.
  offset += c.seq_len * c.head_size * 4;  // the two unused RoPE tables
  if (!c.shared_classifier) tensor(ck.wcls, c.vocab_size * c.dim, "wcls");
  return ck;
}

}  // namespace gen
