// Opening files for direct reading and the process-wide table of handles.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "direct/direct.h"
#include "direct/internal.h"
#include "direct/seam.h"
#include "frame/status.h"

namespace vok::direct {

namespace seam {
int default_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t default_pread(int fd, void* buf, std::size_t len, off64_t pos) {
  return ::pread64(fd, buf, len, pos);
}
int default_memalign(void** out, std::size_t alignment, std::size_t bytes) {
  return ::posix_memalign(out, alignment, bytes);
}
std::atomic<OpenFn> open_fn{default_open};
std::atomic<PreadFn> pread_fn{default_pread};
std::atomic<AlignFn> memalign_fn{default_memalign};
}  // namespace seam

// Longest accepted path: this many UTF-16 units before the terminator.
constexpr std::size_t kMaxPathUnits = std::size_t{1} << 20;

bool utf16_path_to_utf8(const uint16_t* path, std::string* out) {
  std::size_t n = 0;
  while (path[n] != 0) {
    if (n == kMaxPathUnits) return false;  // index 2^20 is the last one looked at
    ++n;
  }
  out->clear();
  out->reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    uint32_t c = path[i];
    if (c >= 0xD800 && c <= 0xDFFF) {
      // A high surrogate must be followed by a low one; a lone low one is invalid.
      if (c >= 0xDC00 || i + 1 == n || path[i + 1] < 0xDC00 || path[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (path[i + 1] - 0xDC00u);
      ++i;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

bool file_size(int fd, uint64_t* size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return false;
    *size = bytes;
    return true;
  }
  if (st.st_size < 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

namespace {

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC;

// Reads the first block through the direct descriptor: EINVAL means the file
// system accepted O_DIRECT at open time but refuses direct reads.
bool refuses_direct_reads(int fd) {
  void* probe = nullptr;
  if (seam::memalign_fn.load(std::memory_order_relaxed)(&probe, kBlock, kBlock) != 0) return false;
  ssize_t r = seam::pread_fn.load(std::memory_order_relaxed)(fd, probe, kBlock, 0);
  bool refused = r < 0 && errno == EINVAL;
  ::free(probe);
  return refused;
}

// Opens `path` without ever blocking and keeps the descriptor only when it
// names a regular file or a block device: a FIFO would otherwise block the
// open until a writer comes, and a directory, socket or character device has
// no byte range to read. The descriptor then reads in blocking mode. -1 on
// any failure, with errno from the failing call, or ENODEV for the wrong
// kind of file (never EINVAL, which asks for the open without O_DIRECT).
int open_file(seam::OpenFn open_fn, const char* path, int flags) {
  const int fd = open_fn(path, flags | O_NONBLOCK, 0666);
  if (fd < 0) return -1;
  int err = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    err = ENODEV;
  } else {
    const int mode = ::fcntl(fd, F_GETFL);
    if (mode < 0 || ::fcntl(fd, F_SETFL, mode & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int sys::File::open(const uint16_t* path) {
  std::string utf8;
  if (!utf16_path_to_utf8(path, &utf8)) return -1;
  const seam::OpenFn open_fn = seam::open_fn.load(std::memory_order_relaxed);
  int fd = open_file(open_fn, utf8.c_str(), kReadFlags | O_DIRECT);
  if (fd < 0) {
    // Some file systems refuse O_DIRECT already at open time; those files
    // are read through the page cache like the ones that refuse direct reads.
    if (errno != EINVAL) return -1;
    return open_file(open_fn, utf8.c_str(), kReadFlags);
  }
  if (refuses_direct_reads(fd)) {
    int plain = open_file(open_fn, utf8.c_str(), kReadFlags);
    ::close(fd);
    return plain < 0 ? -1 : plain;
  }
  return fd;
}

namespace {

// OPEN: handle -> shared record. The mutex guards the map only; no file
// system call is ever made while it is held.
struct Table {
  std::mutex mutex;
  std::unordered_map<int64_t, std::shared_ptr<Open>> map;
};

Table* OPEN = nullptr;
std::once_flag OPEN_ONCE;
// Handles are 1, 2, 3, ... in the order successful opens reach their
// numbering step; none is ever reused.
std::atomic<int64_t> NEXT_HANDLE{1};

// A fork while another thread holds the mutex would leave it locked forever
// in the child: hold it across the fork so it is free on both sides. The
// child inherits the descriptors, so its table stays valid.
void atfork_prepare() { OPEN->mutex.lock(); }
void atfork_release() { OPEN->mutex.unlock(); }

Table& table() {
  std::call_once(OPEN_ONCE, [] {
    OPEN = new Table();  // lives as long as the process
    pthread_atfork(atfork_prepare, atfork_release, atfork_release);
  });
  return *OPEN;
}

}  // namespace

std::shared_ptr<Open> acquire(int64_t handle) {
  Table& t = table();
  std::lock_guard<std::mutex> lk(t.mutex);
  auto it = t.map.find(handle);
  if (it == t.map.end()) return nullptr;
  return it->second;
}

int64_t open_handle(const uint16_t* path) {
  if (path == nullptr) return ERR_NULL;
  Table& t = table();
  int raw = sys::File::open(path);
  if (raw < 0) return ERR_IO;
  auto record = std::make_shared<Open>(0, raw);  // owns the descriptor from here on
  // Readers of the same file may share it; a writer holding an exclusive
  // lock is not waited for. The outcome does not matter.
  (void)::flock(raw, LOCK_SH | LOCK_NB);
  if (!file_size(raw, &record->size)) return ERR_IO;
  const int64_t handle = NEXT_HANDLE.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<Open> displaced;  // released after the mutex
  {
    std::lock_guard<std::mutex> lk(t.mutex);
    auto& slot = t.map[handle];
    displaced = std::move(slot);
    slot = std::move(record);
  }
  return handle;
}

int32_t close_handle(int64_t handle) {
  Table& t = table();
  std::shared_ptr<Open> record;
  {
    std::lock_guard<std::mutex> lk(t.mutex);
    auto it = t.map.find(handle);
    if (it == t.map.end()) return ERR_INVALID;
    record = std::move(it->second);
    t.map.erase(it);
  }
  // Dropping the table's reference here closes the descriptor unless a read
  // still holds the record; the last reader closes it then.
  record.reset();
  return OK;
}

}  // namespace vok::direct
