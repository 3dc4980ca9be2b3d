// Fuzzes the direct-read exports over a few real files: arbitrary ranges,
// piece sizes, reader counts and destination alignments; arbitrary UTF-16
// paths for vok_open. Bytes delivered must equal the file's bytes, and the
// guard bytes around the destination must stay untouched.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "vok_native.h"

namespace {

struct File {
  std::string path;
  std::vector<uint16_t> wpath;
  std::vector<uint8_t> bytes;
  int64_t handle = 0;
};

std::vector<File>& files() {
  static std::vector<File> fs = [] {
    std::vector<File> v;
    const char* dir = std::getenv("VOK_FUZZ_DIR");
    std::string base = dir ? dir : ".";
    const size_t sizes[] = {0, 1, 4095, 4096, 4097, 70000};
    for (size_t i = 0; i < 6; ++i) {
      File f;
      f.path = base + "/vok_fuzz_file_" + std::to_string(getpid()) + "_" + std::to_string(i);
      f.bytes.resize(sizes[i]);
      for (size_t k = 0; k < sizes[i]; ++k) f.bytes[k] = static_cast<uint8_t>(k * 131 + i * 7 + (k >> 9));
      int fd = open(f.path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
      if (fd < 0 || write(fd, f.bytes.data(), f.bytes.size()) != static_cast<ssize_t>(f.bytes.size())) std::abort();
      close(fd);
      for (char c : f.path) f.wpath.push_back(static_cast<unsigned char>(c));
      f.wpath.push_back(0);
      f.handle = vok_open(f.wpath.data());
      if (f.handle < 1) std::abort();
      unlink(f.path.c_str());  // the handle keeps it; read_direct paths are recreated below
      v.push_back(std::move(f));
    }
    return v;
  }();
  return fs;
}

void restore(const File& f) {
  int fd = open(f.path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) std::abort();
  if (write(fd, f.bytes.data(), f.bytes.size()) != static_cast<ssize_t>(f.bytes.size())) std::abort();
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  auto& fs = files();
  if (p.ConsumeIntegralInRange<int>(0, 9) == 0) {
    // Arbitrary UTF-16 path: may name nothing, be unterminated-looking or hold
    // unpaired surrogates; it must never crash and only -8 or a handle result.
    std::vector<uint16_t> path;
    size_t n = p.ConsumeIntegralInRange<size_t>(0, 64);
    for (size_t i = 0; i < n; ++i) path.push_back(p.ConsumeIntegral<uint16_t>());
    path.push_back(0);
    int64_t h = vok_open(path.data());
    FUZZ_CHECK(h == -8 || h >= 1);
    if (h >= 1) FUZZ_CHECK(vok_close(h) == 0);
    return 0;
  }
  const File& f = fs[p.ConsumeIntegralInRange<size_t>(0, fs.size() - 1)];
  const uint64_t fsize = f.bytes.size();
  uint64_t offset = p.ConsumeIntegralInRange<uint64_t>(0, fsize + 100);
  uint64_t len = p.ConsumeIntegralInRange<uint64_t>(0, fsize + 100);
  if (p.ConsumeIntegralInRange<int>(0, 15) == 0) offset = ~uint64_t{0} - p.ConsumeIntegralInRange<uint64_t>(0, 8192);
  uint64_t piece = p.ConsumeBool() ? p.ConsumeIntegralInRange<uint64_t>(0, 20000) : p.ConsumeIntegral<uint64_t>();
  static const uint64_t thread_choices[] = {0, 1, 2, 3, 4, 5, 32, 1000, ~uint64_t{0}};
  uint64_t threads = thread_choices[p.ConsumeIntegralInRange<size_t>(0, 8)];
  const size_t misalign = p.ConsumeBool() ? 0 : p.ConsumeIntegralInRange<size_t>(1, 4095);
  // Destination: exactly len bytes at `misalign` past a 4096 boundary, with
  // guard bytes below it and 64 above it.
  const size_t guard = 64;
  const size_t total = (4096 + misalign + len + guard + 4095) / 4096 * 4096;
  uint8_t* raw = static_cast<uint8_t*>(aligned_alloc(4096, total));
  std::memset(raw, 0xA5, total);
  uint8_t* dst = raw + 4096 + misalign;
  const bool null_dst = p.ConsumeIntegralInRange<int>(0, 20) == 0;
  const bool direct = p.ConsumeBool();
  const bool null_path = direct && p.ConsumeIntegralInRange<int>(0, 20) == 0;
  int32_t s;
  if (direct) {
    restore(f);
    s = vok_read_direct(null_path ? nullptr : f.wpath.data(), offset, len, null_dst ? nullptr : dst, piece);
    unlink(f.path.c_str());
  } else {
    s = vok_read_at(f.handle, offset, len, null_dst ? nullptr : dst, piece, threads);
  }
  const uint64_t end = offset + len;
  int32_t expect = 0;
  if (len == 0) expect = 0;
  else if (null_dst || null_path) expect = -1;
  else if (end < offset || end > 0xFFFFFFFFFFFFF000ull) expect = -6;
  else if (end > fsize) expect = -9;
  FUZZ_CHECK(s == expect);
  if (s == 0 && len > 0) FUZZ_CHECK(std::memcmp(dst, f.bytes.data() + offset, len) == 0);
  for (uint8_t* g = raw; g < dst; ++g) FUZZ_CHECK(*g == 0xA5);
  for (size_t i = 0; i < guard; ++i) FUZZ_CHECK(dst[len + i] == 0xA5);
  free(raw);
  return 0;
}
