// Direct reads of a 64 MiB file on disk through a handle, into aligned and
// unaligned memory, with 1 and 4 readers and two piece sizes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "vok_native.h"

namespace {

constexpr uint64_t kBytes = uint64_t{64} << 20;

// The file, written once and removed at exit, and one open handle on it.
struct DirectFile {
  std::string path;
  int64_t handle = -1;
  uint8_t* dst = nullptr;

  DirectFile() {
    char tmpl[] = "/var/tmp/vok-direct-bench-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return;
    path = tmpl;
    std::vector<uint8_t> block(uint64_t{1} << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + 7);
    bool ok = true;
    for (uint64_t off = 0; ok && off < kBytes; off += block.size())
      ok = ::pwrite(fd, block.data(), block.size(), static_cast<off_t>(off)) ==
           static_cast<ssize_t>(block.size());
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    void* mem = nullptr;
    if (!ok || ::posix_memalign(&mem, 4096, kBytes + 4096) != 0) return;
    dst = static_cast<uint8_t*>(mem);
    std::memset(dst, 0, kBytes + 4096);
    std::u16string w(path.begin(), path.end());
    handle = vok_open(reinterpret_cast<const uint16_t*>(w.c_str()));
  }
  ~DirectFile() {
    if (handle >= 1) vok_close(handle);
    if (!path.empty()) ::unlink(path.c_str());
    ::free(dst);
  }
};

DirectFile& file() {
  static DirectFile f;
  return f;
}

// Arguments: destination shift (0 aligned, 1 unaligned), readers, piece KiB.
void BM_DirectReadAt(benchmark::State& state) {
  DirectFile& f = file();
  if (f.handle < 1) {
    state.SkipWithError("cannot create the benchmark file");
    return;
  }
  const uint64_t shift = static_cast<uint64_t>(state.range(0));
  const uint64_t readers = static_cast<uint64_t>(state.range(1));
  const uint64_t piece = static_cast<uint64_t>(state.range(2)) << 10;
  for (auto _ : state) {
    if (vok_read_at(f.handle, 0, kBytes, f.dst + shift, piece, readers) != 0) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_DirectReadAt)
    ->ArgNames({"shift", "readers", "piece_kib"})
    ->ArgsProduct({{0, 1}, {1, 4}, {1024, 16384}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
