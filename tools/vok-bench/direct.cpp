// Direct reads of a large file on disk into aligned, unaligned and huge-page
// memory, beside plain pread of 16 MiB blocks through the page cache (emptied
// of the file before every run) with the same number of readers. The percent
// column is relative to that baseline.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "vok_native.h"

namespace vokbench {
namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t kBlock16 = 16 * MiB;

// Contents of block b of the file: cheap to regenerate for the check.
void fill_block(uint8_t* p, uint64_t bytes, uint64_t b) {
  uint64_t x = 0x9E3779B97F4A7C15ull * (b + 1);
  for (uint64_t i = 0; i + 8 <= bytes; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(p + i, &x, 8);
  }
}

bool matches(const uint8_t* got, uint64_t size) {
  std::vector<uint8_t> want(kBlock16);
  for (uint64_t b = 0; b * kBlock16 < size; ++b) {
    fill_block(want.data(), kBlock16, b);
    if (std::memcmp(got + b * kBlock16, want.data(), std::min(kBlock16, size - b * kBlock16)) != 0) return false;
  }
  return true;
}

std::string bench_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool create_file(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<uint8_t> block(kBlock16);
  bool ok = true;
  for (uint64_t b = 0; ok && b * kBlock16 < size; ++b) {
    fill_block(block.data(), kBlock16, b);
    uint64_t want = std::min(kBlock16, size - b * kBlock16), done = 0;
    while (ok && done < want) {
      ssize_t w = ::pwrite(fd, block.data() + done, want - done, static_cast<off_t>(b * kBlock16 + done));
      ok = w > 0;
      if (ok) done += static_cast<uint64_t>(w);
    }
  }
  // Written pages must be clean before the page cache can let go of them.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Drops the file's pages from the page cache.
void drop_cache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Runs every variant `reps` times in turn, the page cache emptied of the
// file before each run (outside the timing), and returns the median seconds
// of each. Taking turns spreads the drift of a shared disk over all variants.
std::vector<double> medians_cold(const std::string& path, int reps,
                                 const std::vector<std::function<void()>>& variants) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> t(variants.size());
  for (int i = 0; i < reps; ++i) {
    for (size_t v = 0; v < variants.size(); ++v) {
      drop_cache(path);
      auto s = Clock::now();
      variants[v]();
      t[v].push_back(std::chrono::duration<double>(Clock::now() - s).count());
    }
  }
  std::vector<double> out;
  for (auto& tv : t) {
    std::nth_element(tv.begin(), tv.begin() + reps / 2, tv.end());
    out.push_back(tv[reps / 2]);
  }
  return out;
}

// Plain pread of 16 MiB blocks by `readers` threads claiming blocks in turn.
bool pread_blocks(const std::string& path, uint64_t size, uint8_t* dst, uint64_t readers) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::atomic<uint64_t> next{0};
  std::atomic<bool> ok{true};
  auto reader = [&] {
    for (;;) {
      uint64_t b = next.fetch_add(1);
      if (b * kBlock16 >= size) return;
      uint64_t want = std::min(kBlock16, size - b * kBlock16), done = 0;
      while (done < want) {
        ssize_t n = ::pread(fd, dst + b * kBlock16 + done, want - done, static_cast<off_t>(b * kBlock16 + done));
        if (n <= 0) { ok = false; return; }
        done += static_cast<uint64_t>(n);
      }
    }
  };
  std::vector<std::thread> threads;
  for (uint64_t k = 1; k < readers; ++k) threads.emplace_back(reader);
  reader();
  for (auto& t : threads) t.join();
  ::close(fd);
  return ok;
}

std::u16string to_u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Memory of `bytes` for a destination, its pages faulted in before timing;
// on huge-page boundaries and advised to use huge pages when `huge`.
uint8_t* destination(uint64_t bytes, bool huge) {
  void* mem = nullptr;
  if (::posix_memalign(&mem, huge ? 2 * MiB : 4096, bytes) != 0) return nullptr;
  if (huge) ::madvise(mem, bytes, MADV_HUGEPAGE);
  std::memset(mem, 0, bytes);
  return static_cast<uint8_t*>(mem);
}

// The transparent huge page setting ("always", "madvise" or "never"): with
// "never" the huge-page row reads into ordinary pages.
std::string thp_mode() {
  FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
  if (f == nullptr) return "unknown";
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char* open = got ? std::strchr(line, '[') : nullptr;
  const char* close = open ? std::strchr(open, ']') : nullptr;
  return close ? std::string(open + 1, close) : "unknown";
}

}  // namespace

void direct_rows(Context& ctx) {
  const uint64_t size = ctx.opt.quick ? 256 * MiB : 1024 * MiB;
  const std::string label = ctx.opt.quick ? "256MiB" : "1GiB";
  const uint64_t readers[] = {1, 4, 8};
  // The baseline, then the direct reads: into ordinary memory at a block
  // boundary and one byte past it, and into huge-page memory. Direct reads
  // into ordinary memory reach the device in requests of at most 254 pages
  // (its segment limit) where the pages are not contiguous; huge pages show
  // what the same reads do without that limit.
  const char* kinds[] = {"pread 16MiB blocks", "aligned", "unaligned", "aligned huge-page memory"};
  bool any = false, any_huge = false;
  for (const char* kind : kinds)
    for (uint64_t k : readers) {
      const bool w = ctx.wanted("direct", std::string(kind) + " " + label + " r" + std::to_string(k));
      any = any || w;
      any_huge = any_huge || (w && kind == kinds[3]);
    }
  if (!any) return;
  const std::string thp = thp_mode();

  const std::string path = bench_dir() + "/vok-bench-direct.bin";
  ctx.progress("direct: writing " + path);
  if (!create_file(path, size)) {
    std::fprintf(stderr, "vok-bench: cannot write %s; direct rows skipped\n", path.c_str());
    ::unlink(path.c_str());
    return;
  }
  uint8_t* const plain = destination(size + 4096, false);
  uint8_t* const huge = any_huge ? destination(size, true) : nullptr;
  if (plain == nullptr || (any_huge && huge == nullptr)) {
    ::free(plain);
    ::free(huge);
    ::unlink(path.c_str());
    return;
  }
  const std::u16string wpath = to_u16(path);
  const int64_t h = vok_open(reinterpret_cast<const uint16_t*>(wpath.c_str()));
  const int reps = ctx.opt.quick ? 3 : 7;
  char note[96];

  for (uint64_t k : readers) {
    const std::string suffix = " " + label + " r" + std::to_string(k);
    struct Variant {
      std::string name;
      uint8_t* dst;
      bool ok = true;
      std::function<void()> run;
    };
    // A fixed array: the run functions below refer to its elements. The
    // baseline runs even when only direct rows are wanted: their percent
    // column refers to it.
    std::array<Variant, 4> vs = {Variant{kinds[0] + suffix, plain, true, {}},
                                 Variant{kinds[1] + suffix, plain, true, {}},
                                 Variant{kinds[2] + suffix, plain + 1, true, {}},
                                 Variant{kinds[3] + suffix, huge, true, {}}};
    std::vector<bool> row;
    for (size_t v = 0; v < vs.size(); ++v) row.push_back(ctx.wanted("direct", vs[v].name));
    row[3] = row[3] && huge != nullptr;
    if (std::find(row.begin(), row.end(), true) == row.end()) continue;
    std::vector<std::function<void()>> timed;
    for (size_t v = 0; v < vs.size(); ++v) {
      Variant& x = vs[v];
      if (v == 0)
        x.run = [&x, &path, size, k] { x.ok = pread_blocks(path, size, x.dst, k) && x.ok; };
      else
        x.run = [&x, h, size, k] { x.ok = h >= 1 && vok_read_at(h, 0, size, x.dst, 0, k) == 0 && x.ok; };
      if (v == 0 || row[v]) timed.push_back(x.run);
    }
    ctx.progress("direct: " + std::to_string(k) + " reader(s)");
    const std::vector<double> t = medians_cold(path, reps, timed);
    const double base_bw = size / t[0];
    size_t ti = 0;
    for (size_t v = 0; v < vs.size(); ++v) {
      if (v != 0 && !row[v]) continue;
      const double tv = t[ti++];
      if (!row[v]) continue;
      // Variants share destinations, so each one's bytes are checked after
      // one more untimed run of it.
      std::memset(vs[v].dst, 0, size);
      vs[v].run();
      const bool same = vs[v].ok && matches(vs[v].dst, size);
      if (v == 3)
        std::snprintf(note, sizeof(note), "%.0f MB/s, huge pages: %s", size / tv / 1e6, thp.c_str());
      else
        std::snprintf(note, sizeof(note), "%.0f MB/s", size / tv / 1e6);
      Row r;
      r.family = "direct";
      r.name = vs[v].name;
      r.threads = k;
      r.median_s = tv;
      r.bytes = static_cast<double>(size);
      r.ref_bw = base_bw;
      r.ref_name = "pread";
      r.baseline = true;
      r.identical = same;
      r.note = note;
      ctx.add(r);
    }
  }
  if (h >= 1) vok_close(h);
  ::free(plain);
  ::free(huge);
  ::unlink(path.c_str());
}

}  // namespace vokbench
