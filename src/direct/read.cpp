// Positional reads of byte ranges: block-aligned pieces read straight into
// the caller's memory or through a per-thread bounce buffer, by one or more
// readers that claim pieces from a shared counter.
#include <emmintrin.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "direct/direct.h"
#include "direct/internal.h"
#include "direct/seam.h"
#include "frame/pool.h"
#include "frame/status.h"

namespace vok::direct {

SpanPlan make_plan(uint64_t offset, uint64_t len, uint64_t piece_bytes, uint64_t threads) {
  SpanPlan p;
  p.end = offset + len;
  p.aligned_start = offset & ~(kBlock - 1);
  p.aligned_end = (p.end + kBlock - 1) & ~(kBlock - 1);
  if (piece_bytes == 0) p.piece_bytes = kDefaultPiece;
  else if (piece_bytes >= kMaxPiece) p.piece_bytes = kMaxPiece;
  else p.piece_bytes = (piece_bytes + kBlock - 1) & ~(kBlock - 1);
  const uint64_t span = p.aligned_end - p.aligned_start;
  p.pieces = span / p.piece_bytes + (span % p.piece_bytes != 0);
  uint64_t t = threads == 0 ? kDefaultReaders : threads;
  if (t > kMaxReaders) t = kMaxReaders;
  p.workers = p.pieces < t ? p.pieces : t;
  return p;
}

FillResult fill(int fd, void* buf, uint64_t len, uint64_t pos) {
  if (len == 0) return {true, 0};
  const seam::PreadFn pread_fn = seam::pread_fn.load(std::memory_order_relaxed);
  uint8_t* out = static_cast<uint8_t*>(buf);
  uint64_t got = 0;
  for (;;) {
    ssize_t n = pread_fn(fd, out + got, len - got, static_cast<off64_t>(pos + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {false, got};
    }
    if (n == 0) return {true, got};  // end of file
    got += static_cast<uint64_t>(n);
    if (got >= len) return {true, got};
    // A read that stops off a block boundary ends the piece: the next one
    // would no longer be aligned for direct I/O.
    if (got % kBlock != 0) return {true, got};
  }
}

namespace {

// Copies of at least this many bytes bypass the caches.
constexpr uint64_t kStreamMin = uint64_t{256} << 10;

constexpr uint64_t kHugePage = uint64_t{2} << 20;

// Copies n bytes out of a bounce buffer. A large read lands in memory the
// caller will not read back soon: streaming stores skip the read for
// ownership of every destination line and leave the caches to the source.
// The closing fence orders the streamed bytes before the reader's release
// of its status, so the waiting caller sees them.
void copy_out(uint8_t* d, const uint8_t* s, uint64_t n) {
  if (n < kStreamMin) {
    std::memcpy(d, s, n);
    return;
  }
  const uint64_t head = (64 - (reinterpret_cast<uintptr_t>(d) & 63)) & 63;
  std::memcpy(d, s, head);
  d += head;
  s += head;
  n -= head;
  uint64_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 48), e);
  }
  _mm_sfence();
  std::memcpy(d + i, s + i, n - i);
}

// SCRATCH: this thread's bounce buffer, 4096-aligned (on a huge-page boundary
// when it spans one), grown on demand, never shrunk, released when the
// thread ends.
struct Scratch {
  uint64_t alignment = 0;  // kBlock or kHugePage, or 0 while the slot holds no buffer
  uint64_t size = 0;
  void* address = nullptr;

  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { release(); }

  void release() {
    ::free(address);
    address = nullptr;
    size = 0;
    alignment = 0;
  }

  // A buffer of at least `bytes`, or null (slot left empty) when it cannot
  // be allocated.
  void* get(uint64_t bytes) {
    if (address != nullptr && size >= bytes) return address;
    release();
    // A buffer of at least a huge page starts on a huge-page boundary and is
    // asked to be backed by huge pages: the device then gets each read in
    // requests of contiguous memory instead of one segment per 4 KiB page,
    // which a virtual disk's segment limit turns into many small requests.
    const bool huge = bytes >= kHugePage;
    const uint64_t align = huge ? kHugePage : kBlock;
    void* p = nullptr;
    if (seam::memalign_fn.load(std::memory_order_relaxed)(&p, align, bytes) != 0) return nullptr;
    if (huge) ::madvise(p, bytes, MADV_HUGEPAGE);  // advice only: failure changes nothing
    address = p;
    size = bytes;
    alignment = align;
    return address;
  }
};

thread_local Scratch SCRATCH;

// Shared state of one request; lives on the calling thread's stack until
// every reader is done.
struct Request {
  const SpanPlan& plan;
  int fd;
  uint64_t offset;
  uint8_t* dst;
  bool direct;          // offset, dst and length all block-aligned
  uint64_t bounce;      // bounce buffer bytes: min(span, piece_bytes)
  std::atomic<uint64_t> next{0};
  std::atomic<int32_t> result{0};

  Request(const SpanPlan& p, int fd_, uint64_t offset_, void* dst_)
      : plan(p), fd(fd_), offset(offset_), dst(static_cast<uint8_t*>(dst_)) {
    const uint64_t len = p.end - offset;
    direct = offset % kBlock == 0 && reinterpret_cast<uintptr_t>(dst_) % kBlock == 0 && len % kBlock == 0;
    const uint64_t span = p.aligned_end - p.aligned_start;
    bounce = span < p.piece_bytes ? span : p.piece_bytes;
  }

  // Reads piece i: 0, -8 or -9.
  int32_t piece(uint64_t i) {
    const uint64_t start = plan.aligned_start + i * plan.piece_bytes;
    const uint64_t left = plan.aligned_end - start;
    const uint64_t plen = left < plan.piece_bytes ? left : plan.piece_bytes;
    const uint64_t lo = offset > start ? offset : start;
    const uint64_t hi = plan.end < start + plen ? plan.end : start + plen;
    const uint64_t need = hi > lo ? hi - start : 0;
    FillResult r;
    if (direct) {
      r = fill(fd, dst + (start - offset), plen, start);
    } else {
      uint8_t* buf = static_cast<uint8_t*>(SCRATCH.get(bounce));
      if (buf == nullptr) return ERR_IO;
      r = fill(fd, buf, plen, start);
      if (r.ok && hi > lo && r.got >= need) copy_out(dst + (lo - offset), buf + (lo - start), hi - lo);
    }
    if (!r.ok) return ERR_IO;
    if (r.got < need) return ERR_RANGE;
    return OK;
  }

  void fail(int32_t status) {
    int32_t expected = 0;
    result.compare_exchange_strong(expected, status, std::memory_order_acq_rel);
  }

  // One reader: claims pieces until none is left or some reader failed. A
  // fault stays inside the reader and is recorded as an internal fault.
  void reader() noexcept {
    try {
      for (;;) {
        if (result.load(std::memory_order_acquire) != 0) return;
        const uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= plan.pieces) return;
        const int32_t s = piece(i);
        if (s != OK) {
          fail(s);
          return;
        }
      }
    } catch (...) {
      fail(ERR_INTERNAL);
    }
  }
};

}  // namespace

int32_t read_span(int fd, const SpanPlan& plan, uint64_t offset, void* dst) {
  Request req(plan, fd, offset, dst);
  const uint64_t workers = plan.workers;
  if (workers >= 2) {
    if (PoolRef pool = reader_pool_for(workers - 1)) {
      // The job runs in a reader pool of workers - 1 threads (never a compute
      // pool: a slow file must not hold up compute calls) and hands one
      // reader loop to each index: the pool's threads claim the indices, so
      // at most workers - 1 readers run at once and the caller only waits (a
      // worker of that very pool takes part as one of its threads).
      install(*pool, [&] { parallel_for(workers, [&](uint64_t) { req.reader(); }); });
      return req.result.load(std::memory_order_acquire);
    }
  }
  // No pool: short-lived threads, plus the calling thread as one reader.
  std::vector<std::thread> threads;
  threads.reserve(workers > 0 ? workers - 1 : 0);
  bool started = true;
  for (uint64_t k = 1; k < workers; ++k) {
    try {
      std::atomic<int>& fail_starts = vok::seam::fail_thread_starts;
      if (fail_starts.load() > 0 && fail_starts.fetch_sub(1) > 0)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      threads.emplace_back([&req] { req.reader(); });
    } catch (const std::system_error&) {
      started = false;
      break;
    }
  }
  if (started) req.reader();
  for (auto& t : threads) t.join();
  if (!started) throw std::runtime_error("cannot start a reader thread");
  return req.result.load(std::memory_order_acquire);
}

int32_t read_at(int64_t handle, uint64_t offset, uint64_t len, void* dst, uint64_t piece_bytes,
                uint64_t threads) {
  if (len == 0) return OK;
  if (dst == nullptr) return ERR_NULL;
  uint64_t end;
  if (__builtin_add_overflow(offset, len, &end) || end > kMaxEnd) return ERR_INVALID;
  const SpanPlan plan = make_plan(offset, len, piece_bytes, threads);
  std::shared_ptr<Open> record = acquire(handle);  // keeps the descriptor open until we return
  if (!record) return ERR_INVALID;
  if (record->size < end) return ERR_RANGE;
  return read_span(record->fd.get(), plan, offset, dst);
}

int32_t read_direct(const uint16_t* path, uint64_t offset, uint64_t len, void* dst,
                    uint64_t piece_bytes, uint64_t threads) {
  if (len == 0) return OK;
  if (path == nullptr || dst == nullptr) return ERR_NULL;
  uint64_t end;
  if (__builtin_add_overflow(offset, len, &end) || end > kMaxEnd) return ERR_INVALID;
  const SpanPlan plan = make_plan(offset, len, piece_bytes, threads);
  Fd fd(sys::File::open(path));
  if (fd.get() < 0) return ERR_IO;
  uint64_t size = 0;
  if (!file_size(fd.get(), &size)) return ERR_IO;
  if (size < end) return ERR_RANGE;
  return read_span(fd.get(), plan, offset, dst);
}

}  // namespace vok::direct
