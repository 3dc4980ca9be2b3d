// Internals of direct reading shared by the handle table and the readers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vok::direct {

// Direct I/O works in whole blocks of this many bytes: file offsets, lengths
// and memory addresses.
constexpr uint64_t kBlock = 4096;
constexpr uint64_t kDefaultPiece = uint64_t{16} << 20;
constexpr uint64_t kMaxPiece = uint64_t{256} << 20;
// Highest admissible end of a byte range: rounding it up to a block boundary
// cannot overflow.
constexpr uint64_t kMaxEnd = 0xFFFFFFFFFFFFF000ull;
// Readers of one request: 0 asks for kDefaultReaders, more than kMaxReaders
// are capped.
constexpr uint64_t kDefaultReaders = 4;
constexpr uint64_t kMaxReaders = 32;

namespace sys {
struct File {
  // Opens a NUL-terminated UTF-16 path read-only for direct I/O with
  // close-on-exec, falling back to ordinary reads where the file system
  // refuses direct I/O. Returns the descriptor, or -1.
  static int open(const uint16_t* path);
};
}  // namespace sys

// UTF-16 path (terminator within the first 2^20 + 1 units) to UTF-8; false
// when there is no terminator or a surrogate is unpaired.
bool utf16_path_to_utf8(const uint16_t* path, std::string* out);

// Owns a descriptor; closes it when destroyed.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }

 private:
  int fd_;
};

// One open file: its size at open time and its descriptor, closed when the
// last reference (the table's or a running read's) goes away.
struct Open {
  uint64_t size;
  Fd fd;
  Open(uint64_t size_, int fd_) : size(size_), fd(fd_) {}
};

// The byte size of an open regular file or block device: fstat's size for
// a file, the device's own size for a block device (whose fstat size is 0).
// False when neither can be read.
bool file_size(int fd, uint64_t* size);

// Takes a reference to the record of `handle`; null when it is not open.
std::shared_ptr<Open> acquire(int64_t handle);

// One read request cut into block-aligned pieces.
struct SpanPlan {
  uint64_t aligned_start;  // offset rounded down to a block
  uint64_t aligned_end;    // offset + len rounded up to a block
  uint64_t end;            // offset + len
  uint64_t piece_bytes;    // a multiple of kBlock in [kBlock, kMaxPiece]
  uint64_t pieces;         // ceil((aligned_end - aligned_start) / piece_bytes)
  uint64_t workers;        // min(pieces, resolved reader count)
};

// Plan of [offset, offset + len); needs len > 0 and offset + len <= kMaxEnd.
SpanPlan make_plan(uint64_t offset, uint64_t len, uint64_t piece_bytes, uint64_t threads);

struct FillResult {
  bool ok;
  uint64_t got;
};

// Reads up to len bytes at pos into buf, retrying interrupted reads and
// continuing after short reads that stop on a block boundary.
FillResult fill(int fd, void* buf, uint64_t len, uint64_t pos);

// Reads the pieces of `plan` into dst (dst holds the bytes from `offset` on)
// with plan.workers readers. 0, or the first failure: -7, -8 or -9.
int32_t read_span(int fd, const SpanPlan& plan, uint64_t offset, void* dst);

}  // namespace vok::direct
