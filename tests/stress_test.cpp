// Many host threads calling every export at once with mixed thread counts;
// every result must equal the single-threaded one bit for bit. Also races of
// open/read/close on shared handles, pool requests from many threads, and
// a fork after pools exist.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame/guard.h"
#include "frame/pool.h"
#include "frame/status.h"
#include "support.h"
#include "vok_native.h"

namespace {

// Checks the exports under concurrent use by recording each call's output bytes once and then
// replaying the same calls under harder conditions. Fixtures owns the inputs, make_jobs wraps
// calls on them as Job closures, and prepare stores the expected bytes that later runs are
// compared with. The closures hold a reference to the Fixtures, so it must outlive the jobs, and
// prepare must run before want is used. The other tests work directly on file handles, on the pool
// count, and on injected thread-start failures and exceptions.
const uint64_t kCounts[] = {0, 1, 2, 3, 4, 5, 8};

// One export call on fixed inputs, writing into an output buffer of bytes.
// Attention rounds differently for each slot split, so its results are
// compared with a single-threaded run of the same thread count; every other
// export must give the same bits at any thread count.
struct Job {
  std::string name;
  // Returns the export's status and sizes `out` itself, so callers can pass the same vector to one
  // job after another.
  std::function<int32_t(uint64_t threads, std::vector<uint8_t>& out)> run;
  bool split_dependent = false;
  std::vector<std::vector<uint8_t>> expected;  // by index into kCounts, or [0] for all

  // Fills one entry per element of kCounts when the split matters, otherwise a single entry from a
  // run with one thread. Until this has run, `expected` is empty and want has nothing to index.
  void prepare() {
    expected.assign(split_dependent ? std::size(kCounts) : 1, {});
    for (size_t i = 0; i < expected.size(); ++i)
      ASSERT_EQ(run(split_dependent ? kCounts[i] : 1, expected[i]), 0) << name;
  }
  // Takes a position in kCounts, not a thread count: index 6 stands for 8 threads.
  const std::vector<uint8_t>& want(size_t count_index) const {
    return expected[split_dependent ? count_index : 0];
  }
};

// Widens each byte to one 16-bit unit without decoding, which suits the plain ASCII paths used
// here. The added zero ends the string, since only a pointer is handed on.
std::vector<uint16_t> wpath(const std::string& s) {
  std::vector<uint16_t> w(s.begin(), s.end());
  w.push_back(0);
  return w;
}

// The member initialisers run in declaration order and use the sizes, so each size has to stay
// above the vectors built from it.
struct Fixtures {
  // gemv
  uint64_t rows = 67, cols = 160, batch = 3;
  std::vector<uint16_t> w16 = vt::random_bf16(rows * cols, 1, true);
  std::vector<uint8_t> codes, scales, blocks, lo, p12codes;
  uint8_t hi_table[16];
  std::vector<int32_t> esc_pos;
  std::vector<uint8_t> esc_hi;
  std::vector<float> x = vt::random_floats(batch * cols, 2, true);
  // attention
  uint64_t seq = 300, kv = 2, group = 3, hd = 40;
  std::vector<float> q = vt::random_floats(kv * group * hd, 3), kf = vt::random_floats(kv * seq * hd, 4),
                     vf = vt::random_floats(kv * seq * hd, 5);
  std::vector<uint16_t> kb = vt::random_bf16(kv * seq * hd, 6), vb = vt::random_bf16(kv * seq * hd, 7);
  // delta
  uint64_t kh = 4, vh = 8, kd = 16, vd = 24, kernel = 4;
  // 2 * 4 * 16 + 8 * 24 = 320 with the values above; the convolution buffers hold 4 floats for
  // each of these.
  uint64_t channels = 2 * kh * kd + vh * vd;
  std::vector<float> qkv = vt::random_floats(channels, 8), conv_state = vt::random_floats(channels * kernel, 9),
                     conv_w = vt::random_floats(channels * kernel, 10), bias = vt::random_floats(channels, 11),
                     gate = vt::random_floats(vh * vd, 12), alpha = vt::random_floats(vh, 13),
                     beta = vt::random_floats(vh, 14), a_log = vt::random_floats(vh, 15),
                     dt = vt::random_floats(vh, 16), state = vt::random_floats(vh * kd * vd, 17),
                     norm = vt::random_floats(vd, 18);
  // sampling
  uint64_t srows = 5, vocab = 3000;
  std::vector<float> logits = vt::random_floats(srows * vocab, 19);
  std::vector<uint64_t> seeds = {1, 2, 3, 4, 5};
  // direct
  std::string path;
  std::vector<uint8_t> file;
  int64_t handle = 0;

  Fixtures() {
    vt::Rng r(20);
    // Two 4-bit codes share a byte and one scale serves 32 values: 67 * 160 = 10720 values give
    // 5360 code bytes and 335 scales. Keep `cols` a multiple of 32 so that rows hold whole blocks,
    // here 5 each.
    codes.resize(rows * cols / 2);
    scales.resize(rows * cols / 32);
    for (auto& c : codes) c = static_cast<uint8_t>(r.next());
    for (auto& s : scales) s = static_cast<uint8_t>(120 + r.next() % 10);
    // The same layout interleaved: each 17-byte block is one scale byte followed by 16 code bytes.
    blocks.resize(rows * cols / 32 * 17);
    for (auto& b : blocks) b = static_cast<uint8_t>(r.next() % 256);
    // Must follow the random fill, because it overwrites the first byte of each block with a scale
    // in 120 to 129, the range used for `scales`.
    for (size_t i = 0; i < blocks.size(); i += 17) blocks[i] = static_cast<uint8_t>(120 + r.next() % 10);
    lo.resize(rows * cols);
    p12codes.resize((rows * cols + 1) / 2);
    for (auto& b : lo) b = static_cast<uint8_t>(r.next());
    for (auto& b : p12codes) b = static_cast<uint8_t>(r.next());
    for (int i = 0; i < 16; ++i) hi_table[i] = static_cast<uint8_t>(0x38 + i);
    // Steps of 1 to 50 make the positions strictly increasing and free of duplicates, starting at
    // 0. Both vectors grow together, so entry j of one belongs to entry j of the other.
    for (uint64_t k = 0; k < rows * cols; k += 1 + r.next() % 50) {
      esc_pos.push_back(static_cast<int32_t>(k));
      esc_hi.push_back(static_cast<uint8_t>(r.next()));
    }
    path = "stress_file_" + std::to_string(getpid());
    file.resize(3 * 4096 * 64 + 123);
    // i * 7 alone repeats every 256 bytes, which would make all 4096-byte pages alike. Adding the
    // page number sets them apart (byte 0 is 0, byte 4096 is 1), so data read from the wrong page
    // is noticed.
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    close(fd);
    handle = vok_open(wpath(path).data());
  }
  ~Fixtures() {
    vok_close(handle);
    unlink(path.c_str());
  }
};

// Resizes `out` to n elements and zeroes it, so nothing from an earlier job survives into the
// comparison. The pointer is valid only until `out` is resized, so a job calls this once and
// carves up the result.
template <class T>
T* as(std::vector<uint8_t>& out, size_t n) {
  out.assign(n * sizeof(T), 0);
  return reinterpret_cast<T*>(out.data());
}

// ThreadStartFailureFallsBackToCallersPool depends on details of this list: it skips "read_at" by
// name and reuses jobs[0], which must not be split-dependent. A trailing `true` in an entry sets
// split_dependent.
std::vector<Job> make_jobs(Fixtures& f) {
  std::vector<Job> jobs;
  jobs.push_back({"bf16_rows", [&f](uint64_t t, std::vector<uint8_t>& o) {
                    return vok_gemv_bf16_rows(f.w16.data(), f.rows, f.cols, f.x.data(), f.batch,
                                              as<float>(o, f.batch * f.rows), t);
                  }});
  jobs.push_back({"bf16_group", [&f](uint64_t t, std::vector<uint8_t>& o) {
                    // Two products share one buffer: the first fills 3 * 67 = 201 floats, the
                    // second, with a batch of 1, the 67 after them. The second input starts at
                    // vector 1 of `x`, so mixing up the two items changes the result.
                    float* y = as<float>(o, f.batch * f.rows + f.rows);
                    const uint16_t* w[2] = {f.w16.data(), f.w16.data()};
                    uint64_t rows[2] = {f.rows, f.rows}, cols[2] = {f.cols, f.cols}, batch[2] = {f.batch, 1};
                    const float* x[2] = {f.x.data(), f.x.data() + f.cols};
                    float* ys[2] = {y, y + f.batch * f.rows};
                    return vok_gemv_bf16_group(2, w, rows, cols, x, batch, ys, t);
                  }});
  jobs.push_back({"mxfp4_rows", [&f](uint64_t t, std::vector<uint8_t>& o) {
                    return vok_gemv_mxfp4_rows(f.codes.data(), f.scales.data(), f.rows, f.cols, f.x.data(),
                                               f.batch, as<float>(o, f.batch * f.rows), t);
                  }});
  jobs.push_back({"mxfp4_ggml_group", [&f](uint64_t t, std::vector<uint8_t>& o) {
                    float* y = as<float>(o, 2 * f.batch * f.rows);
                    const uint8_t* w[2] = {f.blocks.data(), f.blocks.data()};
                    uint64_t rows[2] = {f.rows, f.rows}, cols[2] = {f.cols, f.cols}, batch[2] = {f.batch, f.batch};
                    const float* x[2] = {f.x.data(), f.x.data()};
                    float* ys[2] = {y, y + f.batch * f.rows};
                    return vok_gemv_mxfp4_ggml_group(2, w, rows, cols, x, batch, ys, t);
                  }});
  jobs.push_back({"p12_rows", [&f](uint64_t t, std::vector<uint8_t>& o) {
                    return vok_gemv_p12_rows(f.lo.data(), f.p12codes.data(), f.hi_table, f.esc_pos.data(),
                                             f.esc_hi.data(), f.esc_pos.size(), f.rows, f.cols, f.x.data(),
                                             f.batch, as<float>(o, f.batch * f.rows), t);
                  }});
  jobs.push_back({"attn_f32", [&f](uint64_t t, std::vector<uint8_t>& o) {
                    return vok_attn_decode_f32(f.q.data(), f.kf.data(), f.vf.data(), f.seq, f.kv * f.group, f.kv,
                                               f.hd, f.seq * f.hd, f.seq * f.hd, 0.125f,
                                               as<float>(o, f.q.size()), t);
                  }, true});
  jobs.push_back({"attn_bf16", [&f](uint64_t t, std::vector<uint8_t>& o) {
                    return vok_attn_decode_bf16(f.q.data(), f.kb.data(), f.vb.data(), f.seq, f.kv * f.group, f.kv,
                                                f.hd, f.seq * f.hd, f.seq * f.hd, 0.125f,
                                                as<float>(o, f.q.size()), t);
                  }, true});
  jobs.push_back({"delta", [&f](uint64_t t, std::vector<uint8_t>& o) {
                    // Works on private copies of the state so calls are independent.
                    size_t n_out = f.vh * f.vd;
                    // 320 + 1280 + 3072 + 192 = 4864 floats. The working copies lie in the output
                    // buffer, so the comparison also covers the state the step leaves behind, not
                    // just `out`.
                    size_t total = f.channels + f.conv_state.size() + f.state.size() + n_out;
                    float* p = as<float>(o, total);
                    float* qkv = p;
                    float* cs = qkv + f.channels;
                    float* st = cs + f.conv_state.size();
                    float* out = st + f.state.size();
                    std::memcpy(qkv, f.qkv.data(), f.channels * 4);
                    std::memcpy(cs, f.conv_state.data(), f.conv_state.size() * 4);
                    std::memcpy(st, f.state.data(), f.state.size() * 4);
                    return vok_delta_step(qkv, cs, f.conv_w.data(), f.bias.data(), f.channels, f.kernel, 1e-6f,
                                          f.gate.data(), f.alpha.data(), f.beta.data(), f.a_log.data(), f.dt.data(),
                                          st, f.kh, f.vh, f.kd, f.vd, f.norm.data(), out, t);
                  }});
  jobs.push_back({"sample", [&f](uint64_t t, std::vector<uint8_t>& o) {
                    return vok_sample_pick(f.logits.data(), f.srows, f.vocab, f.seeds.data(), 40,
                                           as<uint32_t>(o, f.srows), 0.8f, 0.95f, t);
                  }});
  jobs.push_back({"read_at", [&f](uint64_t t, std::vector<uint8_t>& o) {
                    uint8_t* d = as<uint8_t>(o, f.file.size() - 100);
                    // Zero is passed on as it is and other counts are raised by one, so the
                    // expected bytes come from a call with 2.
                    return vok_read_at(f.handle, 100, f.file.size() - 100, d, 4096 * 5, t == 0 ? 0 : t + 1);
                  }});
  return jobs;
}

TEST(Stress, ConcurrentCallsMatchSingleThreaded) {
  Fixtures f;
  ASSERT_GE(f.handle, 1);
  std::vector<Job> jobs = make_jobs(f);
  for (Job& j : jobs) j.prepare();
  // Taken after the prepare calls, so the reference runs do not use up the three seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::atomic<uint64_t> calls{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> hosts;
  for (int h = 0; h < 16; ++h) {
    hosts.emplace_back([&, h] {
      std::vector<uint8_t> out;
      // Bounded both in time and in count, so slow sanitizer builds stop too.
      for (uint64_t k = 0; k < 400 && std::chrono::steady_clock::now() < deadline; ++k) {
        // Job and count advance together. With 10 jobs and 7 counts, which share no factor, a host
        // meets all 70 pairs in 70 calls if time allows. Host 3 at k = 5 runs job 8, "sample",
        // with kCounts[5] = 5 threads.
        Job& j = jobs[(h + k) % jobs.size()];
        size_t ci = (h * 7 + k) % std::size(kCounts);
        uint64_t t = kCounts[ci];
        // Compares raw bytes, so a NaN matches a NaN with the same bits, while -0 and +0 differ.
        if (j.run(t, out) != 0 || out != j.want(ci)) {
          ADD_FAILURE() << j.name << " with " << t << " threads differs from the single-threaded result";
          failures.fetch_add(1);
          return;
        }
        calls.fetch_add(1);
      }
    });
  }
  for (auto& t : hosts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // More than one call per host on average, so a run that stops almost at once does not count as a
  // pass.
  EXPECT_GT(calls.load(), 16u);
  std::printf("stress: %llu calls from 16 host threads\n", static_cast<unsigned long long>(calls.load()));
}

TEST(Stress, OpenReadCloseRaces) {
  Fixtures f;
  const auto p = wpath(f.path);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> shared{vok_open(p.data())};
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&, i] {
      std::vector<uint8_t> buf(f.file.size());
      for (int k = 0; k < 200 && !stop; ++k) {
        // The handle may be closed between this load and the read; that window is what the test
        // exercises. Every handle opens the same file, so the expected bytes do not depend on
        // which one was loaded.
        int64_t h = shared.load();
        // Offsets stay below 5000, so a read ends before byte 14000, well inside the file, and
        // cannot fail for its range. For k = 6 and i = 1 the offset is 5893 % 5000 = 893.
        uint64_t off = (k * 977 + i * 31) % 5000;
        // The `+ 1` gives the read an oddly aligned destination.
        int32_t s = vok_read_at(h, off, 9000, buf.data() + 1, 4096, 1 + (k % 4));
        if (s == 0) {
          if (std::memcmp(buf.data() + 1, f.file.data() + off, 9000) != 0) bad.fetch_add(1);
        } else if (s != -6) {
          bad.fetch_add(1);  // only "unknown handle" may come from a close in between
        }
      }
    });
  }
  ts.emplace_back([&] {
    for (int k = 0; k < 100; ++k) {
      int64_t fresh = vok_open(p.data());
      // Publishes the new handle before closing the old one, so later loads find an open handle.
      // The exchange hands each old value to this thread alone, which closes it exactly once,
      // possibly while reads on it are running.
      int64_t old = shared.exchange(fresh);
      if (vok_close(old) != 0) bad.fetch_add(1);
    }
    stop = true;
  });
  for (auto& t : ts) t.join();
  // The last handle published is still open after the joins; f.handle is a separate one that the
  // destructor closes.
  EXPECT_EQ(vok_close(shared.load()), 0);
  EXPECT_EQ(bad.load(), 0);
}

TEST(Stress, ForkedChildRunsEveryExport) {
  Fixtures f;
  std::vector<Job> jobs = make_jobs(f);
  for (Job& j : jobs) j.prepare();  // pools exist now
  // Only the calling thread exists in the child, so the worker threads of the parent's pools are
  // gone there although the pool objects were copied.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);  // a hang in the child fails the test instead of blocking it
    std::vector<uint8_t> out;
    // Counted by hand, because a test failure recorded in the child's memory would not reach the
    // parent; the exit status carries the result.
    int bad = 0;
    // These are positions in kCounts; for the first four entries position and count are equal.
    for (size_t ci : {0, 2, 3, 1})
      for (Job& j : jobs)
        if (j.run(kCounts[ci], out) != 0 || out != j.want(ci)) ++bad;
    // Leaves without running destructors or the rest of the test program, so the child does not
    // unlink the file the parent still uses.
    _exit(bad == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// A call that runs on the calling thread (one thread) keeps its working
// buffers on that thread's stack: the matrix-vector kernels hold a block of
// x and the tile sums there, up to about 72 KiB at eight vectors. Every
// export, and the widest matrix-vector case, must run on a host thread with
// a 128 KiB stack (256 KiB under the sanitizers, whose frames are larger).
TEST(Stress, SequentialCallsFitASmallHostStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr size_t kStack = 256 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  constexpr size_t kStack = 256 * 1024;
#else
  constexpr size_t kStack = 128 * 1024;
#endif
#else
  constexpr size_t kStack = 128 * 1024;
#endif
  Fixtures f;
  ASSERT_GE(f.handle, 1);
  std::vector<Job> jobs = make_jobs(f);
  for (Job& j : jobs) j.prepare();
  const uint64_t cols = 4096, rows = 40, batch = 8;
  std::vector<uint16_t> w = vt::random_bf16(rows * cols, 21, false);
  std::vector<float> x = vt::random_floats(batch * cols, 22, false);
  std::vector<float> want(batch * rows), got(batch * rows, -1.0f);
  ASSERT_EQ(vok_gemv_bf16_rows(w.data(), rows, cols, x.data(), batch, want.data(), 2), 0);

  struct Ctx {
    std::vector<Job>* jobs;
    std::function<int32_t()> wide;
    int bad = 0;
  } ctx{&jobs, [&] { return vok_gemv_bf16_rows(w.data(), rows, cols, x.data(), batch, got.data(), 1); }};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kStack), 0);
  pthread_t th;
  auto body = [](void* p) -> void* {
    Ctx& c = *static_cast<Ctx*>(p);
    std::vector<uint8_t> out;
    for (size_t ci : {1, 2})  // one thread, and a pool the caller waits for
      for (Job& j : *c.jobs)
        if (j.run(kCounts[ci], out) != 0 || out != j.want(ci)) ++c.bad;
    if (c.wide() != 0) ++c.bad;
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, body, &ctx), 0);
  ASSERT_EQ(pthread_join(th, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(ctx.bad, 0);
  EXPECT_EQ(got, want);
}

TEST(Stress, PoolRequestsKeepOnePoolPerCount) {
  // Earlier tests in the same process may have built pools, so only the growth is checked.
  const size_t before = vok::seam::pool_count();
  std::vector<std::thread> ts;
  for (int h = 0; h < 8; ++h) {
    ts.emplace_back([h] {
      for (int k = 0; k < 250; ++k) {
        // Gives 1 to 64. Hosts start 13 apart and 250 steps pass through all 64 counts, so
        // different hosts ask for the same count at overlapping times.
        uint64_t n = 1 + (h * 13 + k) % 64;
        vok::PoolRef p = vok::pool_for(n);
        ASSERT_TRUE(p);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(vok::seam::pool_count(), before + 64);
  const size_t after = vok::seam::pool_count();
  // Every count has been requested by now, so asking again must find existing pools and leave the
  // total unchanged.
  for (uint64_t n = 1; n <= 64; ++n) ASSERT_TRUE(vok::pool_for(n));
  EXPECT_EQ(vok::seam::pool_count(), after);
}

}  // namespace

namespace {

// Fault injection through the pool seam: a pool whose threads cannot be
// started is no error of the call — the work runs in the caller's pool — and
// a later call builds the pool. An exception inside a chunk becomes -7.
TEST(Faults, ThreadStartFailureFallsBackToCallersPool) {
  const uint64_t kUnusedCount = 97;  // no other test asks for a pool of this size
  Fixtures f;
  std::vector<Job> jobs = make_jobs(f);
  for (Job& j : jobs) j.prepare();
  // Taken after the prepare calls, which may build pools of their own.
  const size_t before = vok::seam::pool_count();
  std::vector<uint8_t> out;
  for (Job& j : jobs) {
    if (j.split_dependent || j.name == "read_at") continue;  // compared per count elsewhere
    // Switched on for one call and cleared straight after it, so the injected failure stays
    // confined to that run.
    vok::seam::fail_thread_starts.store(1 << 20);
    EXPECT_EQ(j.run(kUnusedCount, out), 0) << j.name;
    vok::seam::fail_thread_starts.store(0);
    EXPECT_EQ(out, j.want(0)) << j.name;
  }
  EXPECT_EQ(vok::seam::pool_count(), before);
  // With the injection off, the same count must now add exactly one pool, which shows that the
  // earlier failures were not remembered.
  EXPECT_EQ(jobs[0].run(kUnusedCount, out), 0);
  EXPECT_EQ(out, jobs[0].want(0));
  EXPECT_EQ(vok::seam::pool_count(), before + 1);
}

TEST(Faults, ExceptionInAChunkIsAnInternalFault) {
  int32_t s = vok::guard("test", int32_t{vok::ERR_INTERNAL}, [] {
    vok::run_items(64, 3, [](uint64_t i) {
      if (i == 17) throw std::runtime_error("chunk failed");
    });
    // Reached only if run_items returns normally, so an exception lost on the way would show up as
    // 0 instead of the error status.
    return int32_t{0};
  });
  EXPECT_EQ(s, vok::ERR_INTERNAL);
}

}  // namespace
