// vok-convert: prepares weight files for vok_native from raw f32 or bf16
// matrices, through libvok_formats.
//
//   vok-convert --from FMT --to FMT --rows R --cols C [--quiet] IN OUT
//
// Input formats: f32, bf16 (raw little-endian, rows*cols elements, no
// header), mxfp4, mxfp4-ggml (files written by this tool). Output formats:
// bf16 (raw), p12, mxfp4, mxfp4-ggml. File layouts (little-endian):
//
//   P12:   "VOKP12\0\0", u64 rows, u64 cols, u64 esc_count   (32 bytes)
//          hi_table[16], esc_pos[esc_count] (i32), esc_hi[esc_count],
//          lo[rows*cols], codes[(rows*cols+1)/2]
//   MXFP4: "VOKMX4S\0", u64 rows, u64 cols                   (24 bytes)
//          codes[rows*cols/2], scales[rows*cols/32]
//   MXFP4 ggml: "VOKMX4G\0", u64 rows, u64 cols              (24 bytes)
//          blocks[rows*cols/32] of 17 bytes
//
// esc_pos starts at byte 48, so it is 4-byte aligned when the file is mapped.
// The output is written to OUT.part, created new by this run (an existing one
// is refused: another run may be writing it), and renamed to OUT when
// complete; OUT.part is removed on every failure. OUT must not be the input file and, when it
// exists, must be a regular file: the rename would otherwise destroy the
// input, or replace a device or FIFO with a regular file.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output_status.h"
#include "vok_formats.h"
#include "vok_native.h"  // VOK_NATIVE_VERSION_STRING only; nothing is linked from it

namespace {

// Converts one matrix per run, entirely in memory: main parses and checks the arguments, a reader
// loads and validates the input, libvok_formats re-encodes it, and an Output writes the result.
// Errors do not travel back as return values: usage exits with 2 before any file is touched, and
// fail exits with 1 after removing the partial output. They share state through globals: g_part
// names the file to remove, g_line_open tells whether a progress line must be ended first, and
// g_in with g_in_st identify the input, so main must set these two before an Output is built.
constexpr uint64_t kProgressMinBytes = uint64_t{64} << 20;  // smaller files convert silently
// Reads and writes go in pieces of 8 MiB so that the progress line can move between them.
constexpr uint64_t kIoChunk = uint64_t{8} << 20;

bool g_quiet = false;
bool g_line_open = false;  // a progress line waits for its end
std::string g_part;        // the partial output this run created, removed on failure

// Exits without unwinding, so local destructors do not run; the partial file is therefore removed
// here by name. An empty g_part means that there is nothing of this run to remove.
[[noreturn]] void fail(const std::string& msg, int code = 1) {
  if (!g_part.empty()) ::unlink(g_part.c_str());
  std::fprintf(stderr, "%svok-convert: %s\n", g_line_open ? "\n" : "", msg.c_str());
  std::exit(code);
}

void print_usage(std::FILE* f) {
  std::fprintf(f,
               "usage: vok-convert --from f32|bf16|mxfp4|mxfp4-ggml "
               "--to bf16|p12|mxfp4|mxfp4-ggml\n"
               "                   --rows R --cols C [--quiet] IN OUT\n"
               "  f32 and bf16 input files are raw row-major matrices of exactly R*C elements;\n"
               "  mxfp4 inputs carry their shape (R and C may be omitted or must match).\n"
               "  A progress line appears for files of 64 MiB and more unless --quiet.\n"
               "  --version prints the version.\n");
}

[[noreturn]] void usage(const std::string& msg) {
  std::fprintf(stderr, "vok-convert: %s\n", msg.c_str());
  print_usage(stderr);
  std::exit(2);
}

// Names for the library's status codes, used only in the message of check.
const char* status_text(int32_t s) {
  switch (s) {
    case -1: return "null pointer";
    case -6: return "invalid argument";
    case -7: return "internal fault";
    default: return "unknown status";
  }
}

// Wraps each libvok_formats call: a status other than 0 ends the run, so the code after it can
// rely on filled buffers.
void check(int32_t s, const char* what) {
  if (s != 0) fail(std::string(what) + " failed with status " + std::to_string(s) + " (" +
                   status_text(s) + ")");
}

// One progress line on stderr, rewritten in place, for large files only.
struct Progress {
  const char* phase;
  uint64_t total;
  bool on;
  // Starts at -1 so that 0% counts as a change and is printed.
  int last = -1;
  // A total of 0 is below the threshold, which keeps update from dividing by zero.
  Progress(const char* p, uint64_t t) : phase(p), total(t), on(!g_quiet && t >= kProgressMinBytes) {}
  void update(uint64_t done) {
    if (!on) return;
    int pct = static_cast<int>(done * 100 / total);
    // Redraws only when the whole percentage changes, so at most 101 times. 100 is reached only at
    // done == total, which makes the closing newline appear once.
    if (pct == last) return;
    last = pct;
    std::fprintf(stderr, "\rvok-convert: %-8s %3d%% (%" PRIu64 " of %" PRIu64 " MiB)", phase, pct,
                 done >> 20, total >> 20);
    // While the line is unfinished, fail must start its message with a newline or it would be
    // glued to the percentage.
    g_line_open = done != total;
    if (!g_line_open) std::fputc('\n', stderr);
    std::fflush(stderr);
  }
};

// The input's metadata; it must be a regular file.
struct stat input_stat(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) fail(path + ": cannot open: " + std::strerror(errno));
  // The readers compare st_size with the exact size the shape demands, and only a regular file has
  // a dependable one.
  if (!S_ISREG(st.st_mode)) fail(path + ": not a regular file");
  return st;
}

uint64_t file_size(const std::string& path) { return static_cast<uint64_t>(input_stat(path).st_size); }

bool same_file(const struct stat& a, const struct stat& b) {
  // Device and inode together identify a file, so another spelling of the path, a hard link or a
  // followed symbolic link is still recognised.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An existing output must be a regular file other than the input.
void check_output(const std::string& path, const std::string& in, const struct stat& in_st) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // A missing output is the normal case; any other error means that the path could not be
    // examined, and the run stops.
    if (errno == ENOENT) return;
    fail(path + ": cannot write: " + std::strerror(errno));
  }
  if (same_file(st, in_st)) fail(path + ": is the input file " + in + "; refusing to overwrite it");
  if (!S_ISREG(st.st_mode))
    fail(path + ": not a regular file (a directory, device or FIFO); refusing to replace it");
}

// Fills dst completely or ends the run. done belongs to the caller and runs on across calls, so
// two arrays read in a row share one progress line.
void read_exact(std::FILE* f, const std::string& path, void* dst, uint64_t bytes, Progress& p,
                uint64_t& done) {
  auto* d = static_cast<uint8_t*>(dst);
  for (uint64_t off = 0; off < bytes;) {
    uint64_t n = bytes - off < kIoChunk ? bytes - off : kIoChunk;
    // A short read without a stream error means end of file, that is, the file became smaller
    // after its size was checked.
    if (std::fread(d + off, 1, n, f) != n)
      fail(path + ": read failed after " + std::to_string(done) + " bytes" +
           (std::ferror(f) ? std::string(": ") + std::strerror(errno) : " (file shrank?)"));
    off += n;
    done += n;
    p.update(done);
  }
}

// The input, for the checks of the output.
std::string g_in;
struct stat g_in_st;

struct Output {
  std::string path, part;
  std::FILE* f = nullptr;
  Progress progress;
  uint64_t done = 0;
  Output(const std::string& p, uint64_t total) : path(p), part(p + ".part"), progress("writing", total) {
    check_output(path, g_in, g_in_st);
    // A new file of this run only: never through a symbolic link, never an
    // existing file (another conversion to the same OUT may be writing it,
    // and truncating it under that run would leave OUT a mix of both), never
    // blocking on a FIFO. What is opened must be a regular file other than
    // the input, with no other name.
    const int fd =
        ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST)
      fail(part + ": cannot create: it exists (another conversion to " + path +
           " may be running, or an earlier one was stopped); remove it and run again");
    if (fd < 0) fail(part + ": cannot create: " + std::strerror(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || same_file(st, g_in_st)) {
      ::close(fd);
      fail(part + ": exists and is not a regular file of its own; refusing to write it");
    }
    g_part = part;
    const int fl = ::fcntl(fd, F_GETFL);
    if (::ftruncate(fd, 0) != 0 || fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      fail(part + ": cannot create: " + why);
    }
    f = ::fdopen(fd, "wb");
    if (!f) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      fail(part + ": cannot create: " + why);
    }
  }
  void put(const void* src, uint64_t bytes) {
    auto* s = static_cast<const uint8_t*>(src);
    for (uint64_t off = 0; off < bytes;) {
      uint64_t n = bytes - off < kIoChunk ? bytes - off : kIoChunk;
      if (std::fwrite(s + off, 1, n, f) != n) {
        std::string why = std::strerror(errno);
        std::fclose(f);
        fail(part + ": write failed: " + why);
      }
      off += n;
      done += n;
      progress.update(done);
    }
  }
  void finish() {
    if (std::fclose(f) != 0) fail(part + ": write failed: " + std::strerror(errno));
    check_output(path, g_in, g_in_st);  // again: the output may have appeared meanwhile
    if (std::rename(part.c_str(), path.c_str()) != 0)
      fail(path + ": cannot rename from " + part + ": " + std::strerror(errno));
    g_part.clear();
  }
};

void put_header(Output& out, const char magic[8], uint64_t rows, uint64_t cols) {
  // Three 8-byte words, 24 bytes in all; the magic is copied as bytes, the shape in the byte order
  // of the host.
  uint64_t h[3];
  std::memcpy(&h[0], magic, 8);
  h[1] = rows;
  h[2] = cols;
  out.put(h, sizeof h);
}

// Exactly 8 bytes each, padded with zeros and without a terminator of their own: compare and copy
// them by length, not as strings.
const char MAGIC_P12[8] = {'V', 'O', 'K', 'P', '1', '2', 0, 0};
const char MAGIC_MX4[8] = {'V', 'O', 'K', 'M', 'X', '4', 'S', 0};
const char MAGIC_MX4G[8] = {'V', 'O', 'K', 'M', 'X', '4', 'G', 0};

// None marks an option that was not given; parse_fmt does not return it.
enum class Fmt { F32, Bf16, P12, Mx4, Mx4Ggml, None };

Fmt parse_fmt(const std::string& s) {
  if (s == "f32") return Fmt::F32;
  if (s == "bf16") return Fmt::Bf16;
  if (s == "p12") return Fmt::P12;
  if (s == "mxfp4") return Fmt::Mx4;
  if (s == "mxfp4-ggml") return Fmt::Mx4Ggml;
  usage("unknown format '" + s + "'");
}

uint64_t parse_size(const char* flag, const char* s) {
  char* end = nullptr;
  errno = 0;
  // A digit first: strtoull skips white space and wraps a minus sign around.
  if (!s || !std::isdigit(static_cast<unsigned char>(*s))) usage(std::string(flag) + " needs a positive integer");
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno || *end || v == 0) usage(std::string(flag) + " needs a positive integer, got '" + s + "'");
  return v;
}

// The raw matrix of an f32 or bf16 input file, whose size must be exact.
template <class T>
std::vector<T> read_raw(const std::string& path, uint64_t rows, uint64_t cols, const char* name) {
  const uint64_t n = rows * cols;  // at most 2^61: main checks the shape before reading
  const uint64_t want = n * sizeof(T), have = file_size(path);
  if (have != want)
    fail(path + ": expected " + std::to_string(want) + " bytes (" + std::to_string(rows) + " x " +
         std::to_string(cols) + " " + name + "), found " + std::to_string(have) +
         (have < want ? " (file too short)" : " (file too long)"));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) fail(path + ": cannot open: " + std::strerror(errno));
  std::vector<T> v(n);
  Progress p("reading", want);
  uint64_t done = 0;
  read_exact(f, path, v.data(), want, p, done);
  std::fclose(f);
  return v;
}

// An MXFP4 file of this tool, as separate codes and scales.
void read_mx4(const std::string& path, uint64_t& rows, uint64_t& cols, std::vector<uint8_t>& codes,
              std::vector<uint8_t>& scales, bool ggml) {
  const uint64_t have = file_size(path);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) fail(path + ": cannot open: " + std::strerror(errno));
  uint64_t h[3];
  if (have < sizeof h || std::fread(h, 1, sizeof h, f) != sizeof h)
    fail(path + ": too short for an MXFP4 header (24 bytes)");
  if (std::memcmp(&h[0], ggml ? MAGIC_MX4G : MAGIC_MX4, 8) != 0)
    fail(path + std::string(": not an MXFP4 ") + (ggml ? "ggml-layout" : "separate-layout") +
         " file of vok-convert (bad magic)");
  uint64_t n;
  // The header is not taken on trust: its shape must be nonzero, have whole blocks of 32 per row,
  // and multiply without overflow before sizes are derived from it.
  if (h[1] == 0 || h[2] == 0 || h[2] % 32 != 0 || __builtin_mul_overflow(h[1], h[2], &n) ||
      n >= (uint64_t{1} << 61))
    fail(path + ": malformed header: shape " + std::to_string(h[1]) + " x " + std::to_string(h[2]));
  // rows and cols go both ways: 0 on entry accepts the shape in the file, another value must match
  // it, and on return both hold the file's shape.
  if ((rows && rows != h[1]) || (cols && cols != h[2]))
    fail(path + ": holds a " + std::to_string(h[1]) + " x " + std::to_string(h[2]) +
         " matrix, not " + std::to_string(rows) + " x " + std::to_string(cols));
  rows = h[1];
  cols = h[2];
  // Both layouts take the same space. For 2 x 64, n is 128: 4 blocks of 17 bytes make 68, as do 64
  // bytes of codes plus 4 scales.
  const uint64_t payload = ggml ? n / 32 * 17 : n / 2 + n / 32;
  if (have != sizeof h + payload)
    fail(path + ": expected " + std::to_string(sizeof h + payload) + " bytes for its shape, found " +
         std::to_string(have) + (have < sizeof h + payload ? " (file too short)" : " (file too long)"));
  Progress p("reading", payload);
  uint64_t done = 0;
  codes.resize(n / 2);
  scales.resize(n / 32);
  if (ggml) {
    // The ggml layout is split here, so callers see separate codes and scales whichever layout was
    // read.
    std::vector<uint8_t> blocks(payload);
    read_exact(f, path, blocks.data(), payload, p, done);
    check(vok_fmt_mxfp4_from_ggml(blocks.data(), rows, cols, codes.data(), scales.data()),
          "vok_fmt_mxfp4_from_ggml");
  } else {
    read_exact(f, path, codes.data(), codes.size(), p, done);
    read_exact(f, path, scales.data(), scales.size(), p, done);
  }
  std::fclose(f);
}

void write_mx4(const std::string& path, uint64_t rows, uint64_t cols,
               const std::vector<uint8_t>& codes, const std::vector<uint8_t>& scales, bool ggml) {
  // Cannot overflow: the reader that supplied the shape has already checked this product.
  const uint64_t n = rows * cols;
  if (ggml) {
    // Converted before the Output exists, so a failing library call leaves no partial file behind.
    std::vector<uint8_t> blocks(n / 32 * 17);
    check(vok_fmt_mxfp4_to_ggml(codes.data(), scales.data(), rows, cols, blocks.data()),
          "vok_fmt_mxfp4_to_ggml");
    Output out(path, 24 + blocks.size());
    put_header(out, MAGIC_MX4G, rows, cols);
    out.put(blocks.data(), blocks.size());
    out.finish();
  } else {
    Output out(path, 24 + codes.size() + scales.size());
    put_header(out, MAGIC_MX4, rows, cols);
    out.put(codes.data(), codes.size());
    out.put(scales.data(), scales.size());
    out.finish();
  }
}

void quantize(const std::vector<float>& x, uint64_t rows, uint64_t cols,
              std::vector<uint8_t>& codes, std::vector<uint8_t>& scales) {
  for (uint64_t k = 0; k < x.size(); ++k)
    if (!std::isfinite(x[k]))
      fail("element " + std::to_string(k) + " (row " + std::to_string(k / cols) + ", column " +
           std::to_string(k % cols) + ") is " + (std::isnan(x[k]) ? "NaN" : "infinite") +
           "; MXFP4 cannot hold it");
  codes.resize(x.size() / 2);
  scales.resize(x.size() / 32);
  check(vok_fmt_f32_to_mxfp4(x.data(), rows, cols, codes.data(), scales.data()),
        "vok_fmt_f32_to_mxfp4");
}

void write_p12(const std::string& path, const std::vector<uint16_t>& w, uint64_t rows,
               uint64_t cols) {
  uint64_t lo_bytes, code_bytes, esc;
  check(vok_fmt_p12_sizes(w.data(), rows, cols, &lo_bytes, &code_bytes, &esc), "vok_fmt_p12_sizes");
  std::vector<uint8_t> lo(lo_bytes), codes(code_bytes), esc_hi(esc);
  std::vector<int32_t> esc_pos(esc);
  uint8_t table[16];
  uint64_t written = 0;
  check(vok_fmt_p12_encode(w.data(), rows, cols, lo.data(), codes.data(), table, esc_pos.data(),
                           esc_hi.data(), esc, &written),
        "vok_fmt_p12_encode");
  Output out(path, 32 + 16 + 5 * esc + lo_bytes + code_bytes);
  put_header(out, MAGIC_P12, rows, cols);
  out.put(&written, 8);
  out.put(table, 16);
  out.put(esc_pos.data(), 4 * esc);
  out.put(esc_hi.data(), esc);
  out.put(lo.data(), lo.size());
  out.put(codes.data(), codes.size());
  out.finish();
  if (!g_quiet)
    std::fprintf(stderr, "vok-convert: %" PRIu64 " weights, %" PRIu64 " escapes (%.3f%%)\n",
                 lo_bytes, esc, 100.0 * double(esc) / double(lo_bytes));
}

int output_status() { return voktools::output_status("vok-convert: cannot write", 0); }

void convert(Fmt from, Fmt to, const std::string& in, const std::string& out, uint64_t rows, uint64_t cols,
             bool mx_in);

}  // namespace

int main(int argc, char** argv) {
  Fmt from = Fmt::None, to = Fmt::None;
  uint64_t rows = 0, cols = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--from") from = parse_fmt(value());
    else if (a == "--to") to = parse_fmt(value());
    else if (a == "--rows") rows = parse_size("--rows", value());
    else if (a == "--cols") cols = parse_size("--cols", value());
    else if (a == "--quiet" || a == "-q") g_quiet = true;
    else if (a == "--help" || a == "-h") {
      print_usage(stdout);
      return output_status();
    }
    else if (a == "--version") {
      std::printf("vok-convert %s\n", VOK_NATIVE_VERSION_STRING);
      return output_status();
    }
    else if (a.size() > 1 && a[0] == '-') usage("unknown option " + a);
    else files.push_back(a);
  }
  if (from == Fmt::None || to == Fmt::None) usage("--from and --to are required");
  if (files.size() != 2) usage("expected an input and an output file");
  const std::string& in = files[0];
  const std::string& out = files[1];
  // An empty OUT would write ".part" in the working directory.
  if (in.empty() || out.empty()) usage("IN and OUT must not be empty");
  const bool mx_in = from == Fmt::Mx4 || from == Fmt::Mx4Ggml;
  if (from == Fmt::P12) usage("P12 is an output format only");
  if (!mx_in && (rows == 0 || cols == 0)) usage("--rows and --cols are required for raw input");
  if (mx_in && to != Fmt::Mx4 && to != Fmt::Mx4Ggml)
    usage("an MXFP4 input converts only to the other MXFP4 layout");
  if (to == Fmt::F32) usage("f32 is an input format only");
  if (from == to) usage("input and output formats are the same");
  // Refuse a bad output, and shapes the output format cannot hold, before
  // reading anything.
  g_in = in;
  g_in_st = input_stat(in);
  check_output(out, in, g_in_st);
  if (!mx_in) {
    uint64_t n;
    if (__builtin_mul_overflow(rows, cols, &n) || n > (uint64_t{1} << 61))
      fail("shape " + std::to_string(rows) + " x " + std::to_string(cols) + " is too large");
    if (to == Fmt::P12 && n > VOK_P12_MAX_ELEMENTS)
      fail("P12 holds at most " + std::to_string(VOK_P12_MAX_ELEMENTS) + " weights, the matrix has " +
           std::to_string(n));
    if ((to == Fmt::Mx4 || to == Fmt::Mx4Ggml) && cols % 32 != 0)
      fail("MXFP4 needs a column count that is a multiple of 32, got " + std::to_string(cols));
  }
  try {
    convert(from, to, in, out, rows, cols, mx_in);
  } catch (const std::bad_alloc&) {
    fail("not enough memory to convert " + in);
  }
  return 0;
}

namespace {

// Reads IN and writes OUT in the output format; the arguments are checked,
// and the shape against what the output format holds (main).
void convert(Fmt from, Fmt to, const std::string& in, const std::string& out, uint64_t rows, uint64_t cols,
             bool mx_in) {
  if (mx_in) {
    std::vector<uint8_t> codes, scales;
    read_mx4(in, rows, cols, codes, scales, from == Fmt::Mx4Ggml);
    write_mx4(out, rows, cols, codes, scales, to == Fmt::Mx4Ggml);
    return;
  }
  if (to == Fmt::Mx4 || to == Fmt::Mx4Ggml) {
    std::vector<float> x;
    if (from == Fmt::F32) {
      x = read_raw<float>(in, rows, cols, "f32");
    } else {
      std::vector<uint16_t> w = read_raw<uint16_t>(in, rows, cols, "bf16");
      x.resize(w.size());
      check(vok_fmt_bf16_to_f32(w.data(), w.size(), x.data()), "vok_fmt_bf16_to_f32");
    }
    std::vector<uint8_t> codes, scales;
    quantize(x, rows, cols, codes, scales);
    write_mx4(out, rows, cols, codes, scales, to == Fmt::Mx4Ggml);
    return;
  }
  // bf16 or P12 output.
  std::vector<uint16_t> w;
  if (from == Fmt::F32) {
    std::vector<float> x = read_raw<float>(in, rows, cols, "f32");
    w.resize(x.size());
    check(vok_fmt_f32_to_bf16(x.data(), x.size(), w.data()), "vok_fmt_f32_to_bf16");
  } else {
    w = read_raw<uint16_t>(in, rows, cols, "bf16");
  }
  if (to == Fmt::Bf16) {
    Output o(out, 2 * w.size());
    o.put(w.data(), 2 * w.size());
    o.finish();
  } else {
    write_p12(out, w, rows, cols);
  }
}

}  // namespace

