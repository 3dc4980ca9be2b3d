// Direct reading: handles, byte ranges through aligned and unaligned memory,
// piece and reader counts, and injected faults, on real files on disk.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "direct/internal.h"
#include "direct/seam.h"
#include "frame/pool.h"
#include "support.h"
#include "vok_native.h"

namespace {

namespace vd = vok::direct;
using vd::kBlock;
constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t GiB = uint64_t{1} << 30;

// ---------------------------------------------------------------- fixtures

std::u16string to_utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    uint32_t c;
    int n;
    if (b < 0x80) { c = b; n = 1; }
    else if (b < 0xE0) { c = b & 0x1F; n = 2; }
    else if (b < 0xF0) { c = b & 0x0F; n = 3; }
    else { c = b & 0x07; n = 4; }
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    i += n;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

const uint16_t* u16(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

std::vector<uint8_t> pattern(uint64_t size, uint64_t seed) {
  std::vector<uint8_t> v(size);
  vt::Rng rng(seed);
  for (uint64_t i = 0; i < size; i += 8) {
    uint64_t r = rng.next();
    std::memcpy(v.data() + i, &r, std::min<uint64_t>(8, size - i));
  }
  return v;
}

void write_file(const std::string& path, const std::vector<uint8_t>& data, bool append = false) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
  ASSERT_GE(fd, 0) << path;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Descriptors of this process that refer to `path` (all of them when empty).
int count_fds(const std::string& path = "") {
  DIR* d = ::opendir("/proc/self/fd");
  int n = 0;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    if (path.empty()) { ++n; continue; }
    char link[4096];
    std::string p = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(p.c_str(), link, sizeof(link) - 1);
    if (len > 0 && std::string(link, static_cast<size_t>(len)) == path) ++n;
  }
  ::closedir(d);
  return n;
}

// A scratch directory on disk (not tmpfs) with files of the sizes that sit
// on block edges, removed when the suite ends.
struct Files {
  std::string dir;
  struct File {
    std::string path;
    std::u16string wpath;
    std::vector<uint8_t> data;
  };
  std::vector<File> files;

  Files() {
    char tmpl[] = "/var/tmp/vok-direct-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    const uint64_t sizes[] = {0, 1, 4095, 4096, 4097, 3 * MiB + 123};
    for (uint64_t size : sizes) {
      File f;
      f.path = dir + "/f" + std::to_string(size);
      f.wpath = to_utf16(f.path);
      f.data = pattern(size, size + 17);
      write_file(f.path, f.data);
      files.push_back(std::move(f));
    }
  }
  ~Files() { std::system(("rm -rf '" + dir + "'").c_str()); }

  const File& big() const { return files.back(); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
};

Files& files() {
  static Files f;
  return f;
}

// A destination with guard bytes on both sides; `shift` bytes past a
// 4096-aligned address.
struct Dest {
  static constexpr uint64_t GUARD = 8192;
  static constexpr uint8_t FILL = 0xA5;
  std::vector<uint8_t> raw;
  uint8_t* p;
  uint64_t len;

  Dest(uint64_t len_, uint64_t shift) : raw(len_ + 2 * GUARD + 2 * kBlock, FILL), len(len_) {
    uintptr_t base = reinterpret_cast<uintptr_t>(raw.data()) + GUARD;
    base = (base + kBlock - 1) & ~uintptr_t(kBlock - 1);
    p = reinterpret_cast<uint8_t*>(base + shift);
  }
  // Guards untouched and the destination equal to data[offset, offset + len).
  ::testing::AssertionResult holds(const std::vector<uint8_t>& data, uint64_t offset) const {
    const uint8_t* end = raw.data() + raw.size();
    if (!all_fill(raw.data(), p)) return ::testing::AssertionFailure() << "guard before dst changed";
    if (!all_fill(p + len, end)) return ::testing::AssertionFailure() << "guard after dst changed";
    if (std::memcmp(p, data.data() + offset, len) == 0) return ::testing::AssertionSuccess();
    uint64_t i = 0;
    while (p[i] == data[offset + i]) ++i;
    return ::testing::AssertionFailure() << "byte " << i << " differs";
  }
  static bool all_fill(const uint8_t* a, const uint8_t* b) {
    return a == b || (*a == FILL && std::memcmp(a, a + 1, static_cast<size_t>(b - a - 1)) == 0);
  }
  bool untouched() const { return all_fill(raw.data(), raw.data() + raw.size()); }
  // The bytes around the destination unchanged (whatever it holds itself).
  bool guards_kept() const { return all_fill(raw.data(), p) && all_fill(p + len, raw.data() + raw.size()); }
};

// Puts the C library's functions back into the seam when a test ends.
struct SeamReset {
  ~SeamReset() {
    vd::seam::open_fn = vd::seam::default_open;
    vd::seam::pread_fn = vd::seam::default_pread;
    vd::seam::memalign_fn = vd::seam::default_memalign;
    vok::seam::fail_thread_starts = 0;
  }
};

// ------------------------------------------------------------------- plans

TEST(DirectPlan, PiecesAndReaders) {
  struct Case {
    uint64_t offset, len, piece, threads;
    vd::SpanPlan want;
  };
  const Case cases[] = {
      {100, 10, 0, 0, {0, 4096, 110, 16 * MiB, 1, 1}},
      {4096, 8192, 1, 0, {4096, 12288, 12288, 4096, 2, 2}},
      {4095, 2, 1, 1, {0, 8192, 4097, 4096, 2, 1}},
      {0, 100 * MiB, 0, 0, {0, 100 * MiB, 100 * MiB, 16 * MiB, 7, 4}},
      {0, 100 * MiB, 1, 1000, {0, 100 * MiB, 100 * MiB, 4096, 25600, 32}},
      {0, 100 * MiB, GiB, 32, {0, 100 * MiB, 100 * MiB, 256 * MiB, 1, 1}},
      {1, 3 * GiB, GiB, 7, {0, 3 * GiB + 4096, 3 * GiB + 1, 256 * MiB, 13, 7}},
      {0, 40000, 4097, 3, {0, 40960, 40000, 8192, 5, 3}},
      {0, 4096, UINT64_MAX, 0, {0, 4096, 4096, 256 * MiB, 1, 1}},
      {vd::kMaxEnd - 1, 1, 0, 0, {vd::kMaxEnd - 4096, vd::kMaxEnd, vd::kMaxEnd, 16 * MiB, 1, 1}},
  };
  for (const Case& c : cases) {
    vd::SpanPlan p = vd::make_plan(c.offset, c.len, c.piece, c.threads);
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " len " << c.len << " piece "
                                    << c.piece << " threads " << c.threads);
    EXPECT_EQ(p.aligned_start, c.want.aligned_start);
    EXPECT_EQ(p.aligned_end, c.want.aligned_end);
    EXPECT_EQ(p.end, c.want.end);
    EXPECT_EQ(p.piece_bytes, c.want.piece_bytes);
    EXPECT_EQ(p.pieces, c.want.pieces);
    EXPECT_EQ(p.workers, c.want.workers);
  }
}

// ------------------------------------------------------------------- reads

// Every file, ranges at the block edges and ending exactly at the end of the
// file, into aligned and unaligned memory, through a handle and by path.
TEST(DirectRead, RangesMatchTheFile) {
  for (const auto& f : files().files) {
    const int64_t h = vok_open(u16(f.wpath));
    ASSERT_GE(h, 1) << f.path;
    const uint64_t size = f.data.size();
    uint8_t one = 0xA5;
    EXPECT_EQ(vok_read_at(h, size, 1, &one, 0, 0), -9);
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {{0, size}};
    for (uint64_t off : {uint64_t{1}, uint64_t{100}, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock})
      if (off < size) ranges.push_back({off, std::min<uint64_t>(size - off, off == 100 ? 10 : size)});
    if (size > 2 * kBlock) ranges.push_back({kBlock, 2 * kBlock});
    if (size > MiB) ranges.push_back({MiB - 5, 2 * MiB + 10});
    for (auto [off, len] : ranges) {
      if (len == 0) continue;
      for (uint64_t shift : {uint64_t{0}, uint64_t{1}, uint64_t{4095}}) {
        SCOPED_TRACE(testing::Message() << f.path << " offset " << off << " len " << len << " shift " << shift);
        Dest d(len, shift);
        ASSERT_EQ(vok_read_at(h, off, len, d.p, 0, 0), 0);
        EXPECT_TRUE(d.holds(f.data, off));
        Dest e(len, shift);
        ASSERT_EQ(vok_read_direct(u16(f.wpath), off, len, e.p, size > MiB ? 12289 : 1), 0);
        EXPECT_TRUE(e.holds(f.data, off));
      }
    }
    EXPECT_EQ(vok_close(h), 0);
  }
}

// Pieces of every size and every reader count give the same bytes.
TEST(DirectRead, PieceSizesAndReaderCounts) {
  const auto& f = files().big();
  const int64_t h = vok_open(u16(f.wpath));
  ASSERT_GE(h, 1);
  const uint64_t size = f.data.size();
  for (uint64_t piece : {uint64_t{0}, uint64_t{1}, uint64_t{12289}, 2 * MiB + 1, GiB}) {
    for (uint64_t threads : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{32}, uint64_t{1000}}) {
      for (auto [off, shift] : {std::pair<uint64_t, uint64_t>{0, 0}, {4096, 0}, {4099, 3}}) {
        const uint64_t len = (off == 4099 ? size : size & ~(kBlock - 1)) - off;
        SCOPED_TRACE(testing::Message() << "piece " << piece << " threads " << threads << " offset " << off);
        Dest d(len, shift);
        ASSERT_EQ(vok_read_at(h, off, len, d.p, piece, threads), 0);
        EXPECT_TRUE(d.holds(f.data, off));
      }
    }
  }
  EXPECT_EQ(vok_close(h), 0);
}

// One table per export: arguments, status, destination untouched.
TEST(DirectRead, ArgumentChecks) {
  const auto& f = files().files[4];  // 4097 bytes
  const int64_t h = vok_open(u16(f.wpath));
  ASSERT_GE(h, 1);
  const int64_t closed = vok_open(u16(f.wpath));
  ASSERT_EQ(vok_close(closed), 0);
  Dest d(8192, 0);
  struct Case {
    const char* what;
    int64_t handle;
    uint64_t offset, len;
    bool null_dst;
    int32_t want;
  };
  const Case at_cases[] = {
      {"len 0, null dst, unknown handle", 999999, 0, 0, true, 0},
      {"null dst", h, 0, 10, true, -1},
      {"null dst before unknown handle", 999999, 0, 10, true, -1},
      {"end overflows", h, UINT64_MAX, 1, false, -6},
      {"end above the last admissible offset", h, vd::kMaxEnd, 1, false, -6},
      {"end at the last admissible offset", h, vd::kMaxEnd - 1, 1, false, -9},
      {"overflow before unknown handle", 999999, UINT64_MAX, 2, false, -6},
      {"unknown handle", 999999, 0, 10, false, -6},
      {"closed handle", closed, 0, 10, false, -6},
      {"handle 0", 0, 0, 10, false, -6},
      {"negative handle", -1, 0, 10, false, -6},
      {"one byte past the end", h, 0, 4098, false, -9},
      {"starting at the end", h, 4097, 1, false, -9},
  };
  for (const Case& c : at_cases) {
    EXPECT_EQ(vok_read_at(c.handle, c.offset, c.len, c.null_dst ? nullptr : d.p, 0, 0), c.want) << c.what;
    EXPECT_TRUE(d.untouched()) << c.what;
  }
  const std::u16string missing = to_utf16(files().path("missing"));
  struct DCase {
    const char* what;
    const uint16_t* path;
    uint64_t offset, len;
    bool null_dst;
    int32_t want;
  };
  const DCase direct_cases[] = {
      {"len 0, null path and dst", nullptr, 0, 0, true, 0},
      {"null path", nullptr, 0, 10, false, -1},
      {"null dst", u16(f.wpath), 0, 10, true, -1},
      {"null path before range", nullptr, UINT64_MAX, 2, false, -1},
      {"end overflows", u16(f.wpath), UINT64_MAX, 1, false, -6},
      {"range before missing file", u16(missing), vd::kMaxEnd, 1, false, -6},
      {"missing file", u16(missing), 0, 10, false, -8},
      {"one byte past the end", u16(f.wpath), 0, 4098, false, -9},
      {"far past the end", u16(f.wpath), GiB, 1, false, -9},
  };
  for (const DCase& c : direct_cases) {
    EXPECT_EQ(vok_read_direct(c.path, c.offset, c.len, c.null_dst ? nullptr : d.p, 0), c.want) << c.what;
    EXPECT_TRUE(d.untouched()) << c.what;
  }
  EXPECT_EQ(vok_close(h), 0);
}

// A handle keeps the size the file had when it was opened.
TEST(DirectRead, FileThatGrowsAfterOpening) {
  const std::string path = files().path("growing");
  const auto first = pattern(10000, 1), more = pattern(5000, 2);
  write_file(path, first);
  const std::u16string w = to_utf16(path);
  const int64_t h = vok_open(u16(w));
  ASSERT_GE(h, 1);
  write_file(path, more, true);
  std::vector<uint8_t> all = first;
  all.insert(all.end(), more.begin(), more.end());
  Dest d(20, 1);
  EXPECT_EQ(vok_read_at(h, 9990, 10, d.p, 0, 0), 0);
  Dest e(11, 1);
  EXPECT_EQ(vok_read_at(h, 9990, 11, e.p, 0, 0), -9);
  EXPECT_TRUE(e.untouched());
  Dest g(20, 1);
  EXPECT_EQ(vok_read_direct(u16(w), 9990, 20, g.p, 0), 0);
  EXPECT_TRUE(g.holds(all, 9990));
  EXPECT_EQ(vok_close(h), 0);
}

// ----------------------------------------------------------------- handles

TEST(DirectHandle, NumberingCloseAndNull) {
  const auto& f = files().files[2];
  const std::u16string missing = to_utf16(files().path("missing"));
  EXPECT_EQ(vok_open(nullptr), -1);
  const int64_t a = vok_open(u16(f.wpath));
  ASSERT_GE(a, 1);
  EXPECT_EQ(vok_open(u16(missing)), -8);
  const int64_t b = vok_open(u16(f.wpath));
  EXPECT_EQ(b, a + 1) << "a failed open must not use a handle number";
  EXPECT_EQ(vok_close(a), 0);
  EXPECT_EQ(vok_close(a), -6);
  EXPECT_EQ(vok_close(b), 0);
  EXPECT_EQ(vok_close(b), -6);
  for (int64_t bad : {int64_t{0}, int64_t{-1}, INT64_MIN, INT64_MAX, b + 1000})
    EXPECT_EQ(vok_close(bad), -6) << bad;
}

// Runs `call` on a thread of its own and waits for it at most 30 s. An open
// that waits for a FIFO's writer is let go by opening the writing end, so a
// fault fails the test instead of hanging it.
template <class F>
auto without_hanging(const std::string& fifo, F call) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on " << fifo;
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
  }
  return done.get();
}

// Only regular files (and block devices) are opened, and opening never
// blocks: a FIFO (whose plain open waits for a writer), a directory and a
// character device give -8 from both entries, use no handle number and
// leave no descriptor.
TEST(DirectHandle, ThingsThatAreNotFilesAreRefusedWithoutBlocking) {
  const std::string fifo = files().path("fifo"), dir = files().path("folder");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const auto& f = files().files[2];
  const int fds = count_fds();
  const int64_t before = vok_open(u16(f.wpath));
  ASSERT_GE(before, 1);
  for (const std::string& path : {fifo, dir, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    const std::u16string w = to_utf16(path);
    EXPECT_EQ(without_hanging(fifo, [&] { return vok_open(u16(w)); }), -8);
    Dest d(16, 1);
    EXPECT_EQ(without_hanging(fifo, [&] { return vok_read_direct(u16(w), 0, 1, d.p, 0); }), -8);
    EXPECT_TRUE(d.untouched());
  }
  const int64_t after = vok_open(u16(f.wpath));
  EXPECT_EQ(after, before + 1) << "a refused open must not use a handle number";
  EXPECT_EQ(vok_close(before), 0);
  EXPECT_EQ(vok_close(after), 0);
  EXPECT_EQ(count_fds(), fds);
  ::unlink(fifo.c_str());
  ::rmdir(dir.c_str());
}

// A block device reads its whole size: fstat gives a device a size of 0,
// which must not be taken as its length. Needs a loop device (root and
// losetup); without one the test says so and skips.
TEST(DirectHandle, BlockDevicesReadTheirWholeSize) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
  const std::string path = files().path("device-backing");
  const std::vector<uint8_t> data = pattern(MiB + 4096, 5);
  write_file(path, data);
  std::string dev;
  if (FILE* p = ::popen(("losetup -f --show '" + path + "' 2>/dev/null").c_str(), "r")) {
    char line[256] = {};
    if (std::fgets(line, sizeof line, p) != nullptr) dev = line;
    ::pclose(p);
  }
  while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
  if (dev.rfind("/dev/", 0) != 0) GTEST_SKIP() << "no loop device could be attached (losetup -f failed)";
  struct Detach {
    std::string dev;
    ~Detach() { (void)std::system(("losetup -d '" + dev + "'").c_str()); }
  } detach{dev};
  SCOPED_TRACE(dev);
  struct stat st;
  ASSERT_EQ(::stat(dev.c_str(), &st), 0);
  ASSERT_TRUE(S_ISBLK(st.st_mode));
  const std::u16string w = to_utf16(dev);
  const int64_t h = vok_open(u16(w));
  ASSERT_GE(h, 1);
  struct R { uint64_t offset, len, shift; };
  for (const R& r : {R{0, 4096, 0}, R{1, 100, 3}, R{4095, 8193, 0}, R{MiB, 4096, 1}, R{MiB + 4095, 1, 0}}) {
    SCOPED_TRACE(r.offset);
    Dest d(r.len, r.shift);
    EXPECT_EQ(vok_read_at(h, r.offset, r.len, d.p, 0, 2), 0);
    EXPECT_TRUE(d.holds(data, r.offset));
    Dest e(r.len, r.shift);
    EXPECT_EQ(vok_read_direct(u16(w), r.offset, r.len, e.p, 0), 0);
    EXPECT_TRUE(e.holds(data, r.offset));
  }
  Dest past(2, 0);
  EXPECT_EQ(vok_read_at(h, MiB + 4095, 2, past.p, 0, 1), -9);
  EXPECT_EQ(vok_read_direct(u16(w), MiB + 4095, 2, past.p, 0), -9);
  EXPECT_EQ(vok_close(h), 0);
}

// Run by FirstHandlesOfAProcess in a process of its own, where no handle
// has been issued yet.
TEST(DirectHandle, DISABLED_FreshProcess) {
  const auto& f = files().files[3];
  const std::u16string missing = to_utf16(files().path("missing"));
  EXPECT_EQ(vok_open(u16(missing)), -8);
  EXPECT_EQ(vok_open(u16(f.wpath)), 1);
  EXPECT_EQ(vok_open(u16(missing)), -8);
  EXPECT_EQ(vok_open(u16(f.wpath)), 2);
  EXPECT_EQ(vok_open(u16(f.wpath)), 3);
  EXPECT_EQ(vok_close(2), 0);
  EXPECT_EQ(vok_open(u16(f.wpath)), 4);
}

TEST(DirectHandle, FirstHandlesOfAProcess) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl("/proc/self/exe", "direct_test", "--gtest_also_run_disabled_tests",
            "--gtest_filter=DirectHandle.DISABLED_FreshProcess", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

// Names outside ASCII reach the file system as UTF-8; unpaired surrogates
// and paths without a terminator in range fail.
TEST(DirectHandle, PathEncodings) {
  SeamReset reset;
  const std::string name = "w\xC3\xA9ight-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x98\x80.bin";  // wéight-日本-😀
  const std::string path = files().path(name);
  const auto data = pattern(6000, 5);
  write_file(path, data);
  const std::u16string w = to_utf16(path);
  ASSERT_NE(w.find(u'\xD83D'), std::u16string::npos);  // a surrogate pair
  const int64_t h = vok_open(u16(w));
  ASSERT_GE(h, 1);
  Dest d(5000, 3);
  EXPECT_EQ(vok_read_at(h, 1000, 5000, d.p, 0, 0), 0);
  EXPECT_TRUE(d.holds(data, 1000));
  EXPECT_EQ(vok_close(h), 0);
  Dest e(6000, 0);
  EXPECT_EQ(vok_read_direct(u16(w), 0, 6000, e.p, 0), 0);
  EXPECT_TRUE(e.holds(data, 0));

  const std::u16string dir = to_utf16(files().dir + "/");
  const std::u16string bad[] = {dir + u"a\xD83D", dir + u"a\xD83D" u"b", dir + u"\xDE00" u"b",
                                dir + u"\xDE00\xD83D", dir + u"\xD83D\xD83D\xDE00"};
  for (const auto& p : bad) {
    EXPECT_EQ(vok_open(u16(p)), -8);
    Dest g(1, 0);
    EXPECT_EQ(vok_read_direct(u16(p), 0, 1, g.p, 0), -8);
  }
  EXPECT_EQ(vd::seam::open_fn.load(), vd::seam::default_open);

  // Length limit: 2^20 units before the terminator reach open(); with no
  // terminator among the first 2^20 + 1 units nothing is opened.
  static std::atomic<size_t> seen_len{0};
  vd::seam::open_fn = [](const char* p, int, mode_t) {
    seen_len = std::strlen(p);
    errno = ENAMETOOLONG;
    return -1;
  };
  std::vector<uint16_t> longp((size_t{1} << 20) + 2, u'a');
  longp[size_t{1} << 20] = 0;
  EXPECT_EQ(vok_open(longp.data()), -8);
  EXPECT_EQ(seen_len.load(), size_t{1} << 20);
  seen_len = 0;
  longp[size_t{1} << 20] = u'a';
  longp.back() = 0;
  EXPECT_EQ(vok_open(longp.data()), -8);
  EXPECT_EQ(seen_len.load(), 0u);
}

// A close while a read is under way only removes the handle: the read
// finishes on the still open descriptor, which is closed after it.
TEST(DirectHandle, CloseDuringRead) {
  SeamReset reset;
  const auto& f = files().big();
  const int64_t h = vok_open(u16(f.wpath));
  ASSERT_GE(h, 1);
  static std::atomic<int> entered{0};
  static std::atomic<bool> release{false};
  entered = 0;
  release = false;
  vd::seam::pread_fn = [](int fd, void* buf, size_t len, off64_t pos) -> ssize_t {
    entered.fetch_add(1);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return vd::seam::default_pread(fd, buf, len, pos);
  };
  const uint64_t len = f.data.size() - 7;
  Dest d(len, 0);
  int32_t status = 99;
  std::thread reader([&] { status = vok_read_at(h, 7, len, d.p, MiB, 1); });
  while (entered.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(vok_close(h), 0);
  EXPECT_EQ(count_fds(f.path), 1) << "the descriptor must outlive the handle during the read";
  EXPECT_EQ(vok_read_at(h, 0, 1, d.p, 0, 0), -6);
  release = true;
  reader.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(d.holds(f.data, 7));
  EXPECT_EQ(count_fds(f.path), 0);
}

TEST(DirectHandle, NoDescriptorLeaks) {
  const auto& f = files().files[4];
  const std::u16string missing = to_utf16(files().path("missing"));
  const int before = count_fds();
  uint8_t buf[16];
  for (int i = 0; i < 2000; ++i) {
    const int64_t h = vok_open(u16(f.wpath));
    ASSERT_GE(h, 1);
    ASSERT_EQ(vok_read_at(h, 4090, 7, buf, 0, 0), 0);
    ASSERT_EQ(vok_read_at(h, 4090, 8, buf, 0, 0), -9);
    ASSERT_EQ(vok_close(h), 0);
    ASSERT_EQ(vok_read_direct(u16(f.wpath), i % 4000, 16, buf, 0), 0);
    ASSERT_EQ(vok_read_direct(u16(f.wpath), 4090, 16, buf, 0), -9);
    ASSERT_EQ(vok_read_direct(u16(missing), 0, 16, buf, 0), -8);
  }
  EXPECT_EQ(count_fds(), before);
}

// The handle table stays usable in a child forked while other threads open
// and close handles.
TEST(DirectHandle, ForkedChildCanUseTheTable) {
  const auto& f = files().files[4];
  const int64_t h = vok_open(u16(f.wpath));
  ASSERT_GE(h, 1);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread churn([&] {
    for (; !stop.load(); rounds++) {
      // Table lookups alone hold the mutex most of the time; a fork follows
      // right after the count of rounds moves, during these.
      for (int i = 0; i < 20000; ++i) vok_close(-1);
#if !defined(__SANITIZE_ADDRESS__)
      // (AddressSanitizer's allocator is not fork-safe, unlike the C
      // library's: a fork inside an open's allocation would hang the child.)
      int64_t k = vok_open(u16(f.wpath));
      vok_close(k);
#endif
    }
  });
  for (int i = 0; i < 20; ++i) {
    for (int seen = rounds.load(); rounds.load() < seen + 1;) std::this_thread::yield();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(5);  // a deadlocked child dies of the alarm
      uint8_t buf[8];
      int ok = vok_read_at(h, 4089, 8, buf, 0, 1) == 0 && std::memcmp(buf, f.data.data() + 4089, 8) == 0;
      int64_t k = vok_open(u16(f.wpath));
      ok = ok && k > h && vok_close(k) == 0;
      ::_exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
  }
  stop = true;
  churn.join();
  EXPECT_EQ(vok_close(h), 0);
}

// ------------------------------------------------------- open fall-backs

struct OpenLog {
  std::mutex m;
  std::vector<int> flags;
};
OpenLog& open_log() {
  static OpenLog l;
  return l;
}
int logging_open(const char* p, int flags, mode_t mode) {
  std::lock_guard<std::mutex> lk(open_log().m);
  open_log().flags.push_back(flags);
  return vd::seam::default_open(p, flags, mode);
}
bool is_direct(int fd) { return (::fcntl(fd, F_GETFL) & O_DIRECT) != 0; }

TEST(DirectOpen, FallBackWhereDirectIoIsRefused) {
  SeamReset reset;
  struct Case {
    const char* what;
    vd::seam::OpenFn open;
    vd::seam::PreadFn pread;
    vd::seam::AlignFn align;
    std::vector<bool> want_direct_flags;  // O_DIRECT in each open() call
    bool opens;
  };
  const Case cases[] = {
      {"probe read refused", logging_open,
       [](int fd, void* b, size_t n, off64_t p) -> ssize_t {
         if (is_direct(fd)) { errno = EINVAL; return -1; }
         return vd::seam::default_pread(fd, b, n, p);
       },
       vd::seam::default_memalign, {true, false}, true},
      {"probe read fails otherwise: direct descriptor kept", logging_open,
       [](int fd, void* b, size_t n, off64_t p) -> ssize_t {
         if (p == 0) { errno = EIO; return -1; }  // only the probe reads at 0 here
         return vd::seam::default_pread(fd, b, n, p);
       },
       vd::seam::default_memalign, {true}, true},
      {"probe buffer unavailable: no probe", logging_open, vd::seam::default_pread,
       [](void**, size_t, size_t) { return ENOMEM; }, {true}, true},
      {"O_DIRECT refused at open",
       [](const char* p, int flags, mode_t mode) {
         int r = logging_open(p, flags, mode);
         if (r >= 0 && (flags & O_DIRECT)) { ::close(r); errno = EINVAL; return -1; }
         return r;
       },
       vd::seam::default_pread, vd::seam::default_memalign, {true, false}, true},
      {"probe refused and reopening fails",
       [](const char* p, int flags, mode_t mode) {
         if (!(flags & O_DIRECT)) {
           std::lock_guard<std::mutex> lk(open_log().m);
           open_log().flags.push_back(flags);
           errno = EACCES;
           return -1;
         }
         return logging_open(p, flags, mode);
       },
       [](int, void*, size_t, off64_t) -> ssize_t { errno = EINVAL; return -1; },
       vd::seam::default_memalign, {true, false}, false},
  };
  const auto& f = files().big();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fds_before = count_fds();
    for (int entry = 0; entry < 2; ++entry) {  // vok_open, then vok_read_direct
      open_log().flags.clear();
      vd::seam::open_fn = c.open;
      vd::seam::pread_fn = c.pread;
      vd::seam::memalign_fn = c.align;
      const uint64_t len = 2 * MiB;
      Dest d(len, entry == 0 ? 5 : 0);  // read_direct: aligned, no bounce buffer
      int64_t h = 0;
      int32_t s;
      if (entry == 0) {
        h = vok_open(u16(f.wpath));
        vd::seam::memalign_fn = vd::seam::default_memalign;
        s = h >= 1 ? vok_read_at(h, 4096, len, d.p, 0, 0) : static_cast<int32_t>(h);
      } else {
        s = vok_read_direct(u16(f.wpath), 4096, len, d.p, 0);
      }
      EXPECT_EQ(s, c.opens ? 0 : -8) << "entry " << entry;
      if (c.opens) EXPECT_TRUE(d.holds(f.data, 4096));
      std::vector<bool> got;
      for (int fl : open_log().flags) got.push_back((fl & O_DIRECT) != 0);
      EXPECT_EQ(got, c.want_direct_flags) << "entry " << entry;
      for (int fl : open_log().flags) EXPECT_TRUE((fl & O_CLOEXEC) && (fl & O_ACCMODE) == O_RDONLY);
      if (h >= 1) EXPECT_EQ(vok_close(h), 0);
    }
    EXPECT_EQ(count_fds(), fds_before);
  }
}

// ------------------------------------------------------- injected faults

// Fault plan of one case; the injector counts the piece reads of a request.
struct Fault {
  enum Kind { NONE, EINTR_ONCE, EIO_AT, SHORT_BLOCKS, SHORT_ODD, EOF_AT, THROW_AT, NO_BUFFER };
  static inline std::atomic<int> kind{NONE};
  static inline std::atomic<int> at{0};
  static inline std::atomic<int> calls{0};
  static inline std::atomic<int> allocs{0};

  static inline std::atomic<size_t> largest_alloc{0};  // largest buffer asked for
  static inline std::atomic<size_t> largest_align{0};  // and its alignment

  static ssize_t pread(int fd, void* buf, size_t len, off64_t pos) {
    const int k = calls.fetch_add(1);
    switch (kind.load()) {
      case EINTR_ONCE:
        if (k % 2 == 0) { errno = EINTR; return -1; }
        break;
      case EIO_AT:
        if (k >= at) { errno = EIO; return -1; }
        break;
      case SHORT_BLOCKS:  // whole blocks only: the read goes on
        if (len > kBlock) len = ((len / 2) + kBlock - 1) & ~(kBlock - 1);
        break;
      case SHORT_ODD:  // stops off a block boundary: the piece ends there
        if (k == at) {
          ssize_t n = vd::seam::default_pread(fd, buf, len, pos);
          return n > 100 ? n - 100 : n;
        }
        break;
      case EOF_AT:
        if (k == at) return 0;
        break;
      case THROW_AT:
        if (k == at) throw std::runtime_error("injected");
        break;
    }
    return vd::seam::default_pread(fd, buf, len, pos);
  }
  static int memalign(void** out, size_t alignment, size_t bytes) {
    allocs.fetch_add(1);
    if (bytes > largest_alloc.load()) {
      largest_alloc = bytes;
      largest_align = alignment;
    }
    if (kind.load() == NO_BUFFER) return ENOMEM;
    return vd::seam::default_memalign(out, alignment, bytes);
  }
};

TEST(DirectFaults, InjectedReadAndAllocationFaults) {
  SeamReset reset;
  const auto& f = files().big();
  const int64_t h = vok_open(u16(f.wpath));
  ASSERT_GE(h, 1);
  vd::seam::pread_fn = Fault::pread;
  vd::seam::memalign_fn = Fault::memalign;
  // Eight pieces of 256 KiB from offset 4096 (direct) or 4097 (bounce). Rows
  // with several readers use reader counts whose pools have not read yet, so
  // their threads start without bounce buffers.
  struct Case {
    const char* what;
    Fault::Kind kind;
    int at;
    uint64_t threads;
    int32_t want_direct, want_bounce;
    int max_calls;  // piece reads at most (0: any)
  };
  const Case cases[] = {
      {"interrupted reads are repeated", Fault::EINTR_ONCE, 0, 1, 0, 0, 16},
      {"interrupted reads, several readers", Fault::EINTR_ONCE, 0, 4, 0, 0, 0},
      {"short reads on block boundaries go on", Fault::SHORT_BLOCKS, 0, 1, 0, 0, 0},
      {"failure on the first piece stops the reader", Fault::EIO_AT, 0, 1, -8, -8, 1},
      {"failure on the third piece", Fault::EIO_AT, 2, 1, -8, -8, 3},
      {"every read fails, several readers", Fault::EIO_AT, 0, 8, -8, -8, 0},
      {"read stopping off a block boundary", Fault::SHORT_ODD, 1, 1, -9, -9, 2},
      {"early end of file", Fault::EOF_AT, 3, 1, -9, -9, 4},
      {"fault inside a reader", Fault::THROW_AT, 1, 1, -7, -7, 2},
      {"fault inside one of several readers", Fault::THROW_AT, 0, 3, -7, -7, 0},
      {"bounce buffer unavailable", Fault::NO_BUFFER, 0, 1, 0, -8, 0},
      {"bounce buffer unavailable, several readers", Fault::NO_BUFFER, 0, 6, 0, -8, 0},
  };
  for (const Case& c : cases) {
    for (bool direct : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.what << (direct ? ", direct" : ", bounce"));
      const uint64_t off = direct ? 4096 : 4097, len = 2 * MiB - (direct ? 0 : 1);
      Dest d(len, 0);
      int32_t s = 99;
      Fault::kind = c.kind;
      Fault::at = c.at;
      Fault::calls = 0;
      Fault::allocs = 0;
      // A new thread starts with an empty bounce buffer slot.
      std::thread t([&] { s = vok_read_at(h, off, len, d.p, MiB / 4, c.threads); });
      t.join();
      EXPECT_EQ(s, direct ? c.want_direct : c.want_bounce);
      if (s == 0) EXPECT_TRUE(d.holds(f.data, off));
      EXPECT_TRUE(d.guards_kept());
      if (c.max_calls > 0) EXPECT_LE(Fault::calls.load(), c.max_calls);
      if (direct) EXPECT_EQ(Fault::allocs.load(), 0) << "direct reads need no buffer";
    }
  }
  // Fill alone: a read interrupted before any byte, then whole blocks.
  Fault::kind = Fault::EINTR_ONCE;
  Fault::calls = 0;
  std::vector<uint8_t> buf(3 * kBlock);
  const int plain = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);  // unaligned position
  vd::FillResult r = vd::fill(plain, buf.data(), buf.size(), 100);
  ::close(plain);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.got, buf.size());
  EXPECT_EQ(std::memcmp(buf.data(), f.data.data() + 100, buf.size()), 0);
  EXPECT_EQ(vd::fill(-1, buf.data(), 0, 0).got, 0u);
  Fault::kind = Fault::NONE;
  EXPECT_EQ(vok_close(h), 0);
}

// The bounce buffer holds min(span, piece size) bytes, starts on a huge-page
// boundary when it spans a huge page, takes one read per piece, and is
// reused by later requests of the same thread that need no more.
TEST(DirectFaults, BounceBufferSizeAlignmentAndReuse) {
  SeamReset reset;
  const auto& f = files().big();  // 3 MiB + 123 bytes
  const uint64_t size = f.data.size();
  const int64_t h = vok_open(u16(f.wpath));
  ASSERT_GE(h, 1);
  vd::seam::pread_fn = Fault::pread;
  vd::seam::memalign_fn = Fault::memalign;
  Fault::kind = Fault::NONE;
  Fault::allocs = 0;
  Fault::largest_alloc = 0;
  Fault::largest_align = 0;
  struct Step {
    uint64_t offset, len, piece;
    int reads;
    size_t alloc, align;  // the largest buffer so far and its alignment
  };
  const Step steps[] = {
      {100, 10, 0, 1, kBlock, kBlock},                // one block
      {4097, size - 4097, 0, 1, 3 * MiB, 2 * MiB},  // blocks 1 to the end: one piece
      {3, 5000, 0, 1, 3 * MiB, 2 * MiB},            // two blocks, buffer reused
      {1, size - 1, MiB, 4, 3 * MiB, 2 * MiB},      // four 1 MiB pieces, buffer reused
  };
  std::thread([&] {  // a new thread starts with an empty buffer slot
    for (const Step& st : steps) {
      SCOPED_TRACE(testing::Message() << "offset " << st.offset << " piece " << st.piece);
      Dest d(st.len, 5);
      Fault::calls = 0;
      EXPECT_EQ(vok_read_at(h, st.offset, st.len, d.p, st.piece, 1), 0);
      EXPECT_TRUE(d.holds(f.data, st.offset));
      EXPECT_EQ(Fault::calls.load(), st.reads);
      EXPECT_EQ(Fault::largest_alloc.load(), st.alloc);
      EXPECT_EQ(Fault::largest_align.load(), st.align);
    }
  }).join();
  EXPECT_EQ(Fault::allocs.load(), 2);
  EXPECT_EQ(vok_close(h), 0);
}

// ------------------------------------------------------ readers and pools

struct Readers {
  static inline std::atomic<int> inflight{0};
  static inline std::atomic<int> peak{0};
  static inline std::mutex m;
  static inline std::set<std::thread::id> ids;

  static ssize_t pread(int fd, void* buf, size_t len, off64_t pos) {
    int now = inflight.fetch_add(1) + 1;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {}
    {
      std::lock_guard<std::mutex> lk(m);
      ids.insert(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));  // keep reads overlapping
    ssize_t r = vd::seam::default_pread(fd, buf, len, pos);
    inflight.fetch_sub(1);
    return r;
  }
  static void reset() {
    peak = 0;
    std::lock_guard<std::mutex> lk(m);
    ids.clear();
  }
};

TEST(DirectReaders, ConcurrencyFollowsThePlan) {
  SeamReset reset;
  const auto& f = files().big();
  const int64_t h = vok_open(u16(f.wpath));
  ASSERT_GE(h, 1);
  vd::seam::pread_fn = Readers::pread;
  struct Case {
    const char* what;
    uint64_t len, piece, threads;
    int fail_starts;         // thread starts to fail (pool build, then thread path)
    int max_peak;            // readers at once, at most
    bool caller_only;        // every read on the calling thread
    bool caller_never;       // no read on the calling thread
    int32_t want;
  };
  const Case cases[] = {
      {"one piece, many threads", 3 * MiB, 0, 32, 0, 1, true, false, 0},
      {"one reader", 64 * kBlock, kBlock, 1, 0, 1, true, false, 0},
      {"two readers: a pool of one thread", 64 * kBlock, kBlock, 2, 0, 1, false, true, 0},
      {"default: a pool of three", 256 * kBlock, kBlock, 0, 0, 3, false, true, 0},
      {"capped at 32: a pool of 31", 512 * kBlock, kBlock, 1000, 0, 31, false, true, 0},
      {"no pool: threads and the caller", 512 * kBlock, kBlock, 23, 1, 23, false, false, 0},
      {"no reader thread can start", 64 * kBlock, kBlock, 19, 2, 0, false, false, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Readers::reset();
    vok::seam::fail_thread_starts = c.fail_starts;
    // Odd destinations on the thread path: its threads' bounce buffers must
    // be released when they end (the leak checker sees them otherwise).
    Dest d(c.len, c.fail_starts == 1 ? 1 : 0);
    EXPECT_EQ(vok_read_at(h, 0, c.len, d.p, c.piece, c.threads), c.want);
    vok::seam::fail_thread_starts = 0;
    if (c.want == 0) EXPECT_TRUE(d.holds(f.data, 0));
    EXPECT_LE(Readers::peak.load(), c.max_peak);
    const bool caller_read = Readers::ids.count(std::this_thread::get_id()) != 0;
    if (c.caller_only) EXPECT_TRUE(caller_read && Readers::ids.size() == 1);
    if (c.caller_never) EXPECT_FALSE(caller_read);
  }
  EXPECT_EQ(vok_close(h), 0);
}

// A read that waits on a slow file holds reader threads only: a compute call
// asking for as many threads as the read has pool readers runs meanwhile,
// and the readers are the threads named vok-read-{n}-{i}.
struct Gate {
  static inline std::atomic<int> waiting{0};
  static inline std::atomic<bool> open{false};
  static inline std::mutex m;
  static inline std::set<std::string> names;

  static ssize_t pread(int fd, void* buf, size_t len, off64_t pos) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard<std::mutex> lk(m);
      names.insert(name);
    }
    waiting.fetch_add(1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!open.load() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    waiting.fetch_sub(1);
    return vd::seam::default_pread(fd, buf, len, pos);
  }
};

TEST(DirectReaders, ASlowReadLeavesComputeThreadsFree) {
  SeamReset reset;
  const auto& f = files().big();
  const int64_t h = vok_open(u16(f.wpath));
  ASSERT_GE(h, 1);
  // A count the caller's own pool does not have, so the compute call needs
  // the pool of exactly that many threads.
  const uint64_t pool = vok::default_pool_size() + 1;
  Gate::open = false;
  vd::seam::pread_fn = Gate::pread;
  Dest d(64 * kBlock, 3);
  auto read = std::async(std::launch::async, [&] { return vok_read_at(h, 0, 64 * kBlock, d.p, kBlock, pool + 1); });
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       Gate::waiting.load() < static_cast<int>(pool) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(Gate::waiting.load(), static_cast<int>(pool)) << "every pool reader is waiting on the file";

  const uint64_t rows = 64, cols = 64;
  std::vector<uint16_t> w(rows * cols, 0x3F80);  // 1.0
  std::vector<float> x(cols, 1.0f), y(rows, 0.0f);
  auto compute = std::async(std::launch::async, [&] {
    return vok_gemv_bf16_rows(w.data(), rows, cols, x.data(), 1, y.data(), pool);
  });
  const bool ran = compute.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(ran) << "a compute call waited for a read";
  Gate::open = true;
  EXPECT_EQ(compute.get(), 0);
  EXPECT_EQ(y, std::vector<float>(rows, static_cast<float>(cols)));
  EXPECT_EQ(read.get(), 0);
  EXPECT_TRUE(d.holds(f.data, 0));
  {
    std::lock_guard<std::mutex> lk(Gate::m);
    for (const std::string& n : Gate::names)
      EXPECT_EQ(n.rfind("vok-read-" + std::to_string(pool) + "-", 0), 0u) << n;
    Gate::names.clear();
  }
  EXPECT_EQ(vok_close(h), 0);
}

// Reads issued from inside a worker pool (a host that reads from its own
// parallel jobs) neither deadlock nor exceed the reader count.
TEST(DirectReaders, ReadsFromPoolWorkers) {
  const auto& f = files().big();
  const int64_t h = vok_open(u16(f.wpath));
  ASSERT_GE(h, 1);
  const uint64_t len = 2 * MiB + 3;
  std::vector<Dest> dests;
  dests.reserve(6);
  for (int i = 0; i < 6; ++i) dests.emplace_back(len, i);
  std::atomic<int> failures{0};
  vok::run_items(6, 3, [&](uint64_t i) {
    if (vok_read_at(h, 11 * i, len, dests[i].p, 64 * kBlock, 2 + i) != 0) failures++;
  });
  EXPECT_EQ(failures.load(), 0);
  for (uint64_t i = 0; i < 6; ++i) EXPECT_TRUE(dests[i].holds(f.data, 11 * i)) << i;
  EXPECT_EQ(vok_close(h), 0);
}

}  // namespace
