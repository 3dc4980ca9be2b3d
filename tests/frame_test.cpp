// The shared frame: size checks, thread-count resolution, the instruction-set
// decision, and the worker pools.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame/guard.h"
#include "frame/isa.h"
#include "frame/pool.h"
#include "frame/status.h"
#include "support.h"

namespace {

using vok::Isa;

// Calls f(tid, name) for every thread of the process.
template <class F>
void each_thread(F&& f) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    f(std::atoi(e->d_name), name);
  }
  closedir(d);
}

std::set<std::string> thread_names() {
  std::set<std::string> names;
  each_thread([&](int, const std::string& name) { names.insert(name); });
  return names;
}

TEST(Checks, ElementLimitAndOverflow) {
  uint64_t p = 0;
  EXPECT_TRUE(vok::mul_checked(1, (uint64_t{1} << 61) - 1, &p));
  EXPECT_EQ(p, (uint64_t{1} << 61) - 1);
  EXPECT_FALSE(vok::mul_checked(1, uint64_t{1} << 61, &p));
  EXPECT_FALSE(vok::mul_checked(uint64_t{1} << 32, uint64_t{1} << 32, &p));
  EXPECT_FALSE(vok::mul_checked(~uint64_t{0}, 2, &p));
  EXPECT_TRUE(vok::mul_checked(0, ~uint64_t{0}, &p));
}

TEST(Checks, ChunkRows) {
  struct Case { uint64_t rows, threads, chunk, chunks; };
  for (Case c : {Case{100, 8, 4, 25}, Case{1000, 8, 32, 32}, Case{3, 8, 4, 1}, Case{5, 2, 4, 2},
                 Case{130, 4, 9, 15}, Case{13, 2, 4, 4}, Case{4096, 8, 128, 32}}) {
    uint64_t cr = vok::chunk_rows(c.rows, c.threads);
    EXPECT_EQ(cr, c.chunk) << c.rows << " rows, " << c.threads << " threads";
    EXPECT_EQ((c.rows + cr - 1) / cr, c.chunks);
  }
}

TEST(Checks, ResolveThreads) {
  uint64_t t = 99;
  EXPECT_EQ(vok::resolve_threads(0, &t), vok::OK);
  EXPECT_EQ(t, vok::default_pool_size());
  EXPECT_EQ(vok::resolve_threads(1024, &t), vok::OK);
  EXPECT_EQ(t, 1024u);
  EXPECT_EQ(vok::resolve_threads(1025, &t), vok::ERR_INVALID);
  EXPECT_EQ(vok::resolve_threads(~uint64_t{0}, &t), vok::ERR_INVALID);
}

TEST(Guard, ExceptionsBecomeInternalFault) {
  EXPECT_EQ(vok::guard("t", int32_t{-7}, []() -> int32_t { throw std::runtime_error("boom"); }), -7);
  EXPECT_EQ(vok::guard("t", int64_t{-7}, []() -> int64_t { throw 42; }), -7);
  EXPECT_EQ(vok::guard("t", int32_t{-7}, [] { return int32_t{3}; }), 3);
}

// Feature words of a processor with everything the AVX-512 level needs.
vok::CpuFeatures full_features() {
  vok::CpuFeatures f;
  f.max_leaf = 0xd;
  f.leaf1_ecx = (1u << 26) | (1u << 27) | (1u << 12) | (1u << 29);
  f.leaf7_ebx = (1u << 5) | (1u << 16) | (1u << 30) | (1u << 31);
  f.xcr0 = 0xe7;
  return f;
}

TEST(IsaChoice, FeatureTable) {
  struct Case { const char* what; uint32_t ecx_clear, ebx_clear; uint64_t xcr0_clear; uint32_t max_leaf; Isa expect; };
  const Case cases[] = {
      {"everything", 0, 0, 0, 0xd, Isa::Avx512},
      {"AVX-512F without BW", 0, 1u << 30, 0, 0xd, Isa::Avx2},
      {"no AVX512F", 0, 1u << 16, 0, 0xd, Isa::Avx2},
      {"AVX-512F and BW without VL", 0, 1u << 31, 0, 0xd, Isa::Avx2},
      {"no F16C", 1u << 29, 0, 0, 0xd, Isa::Avx2},
      {"XCR0 without opmask", 0, 0, 1u << 5, 0xd, Isa::Avx2},
      {"XCR0 without ZMM upper halves", 0, 0, 1u << 6, 0xd, Isa::Avx2},
      {"XCR0 without ZMM16-31", 0, 0, 1u << 7, 0xd, Isa::Avx2},
      {"AVX2 without FMA", 1u << 12, 0, 0, 0xd, Isa::Scalar},
      {"no AVX2", 0, 1u << 5, 0, 0xd, Isa::Scalar},
      {"no OSXSAVE", 1u << 27, 0, 0, 0xd, Isa::Scalar},
      {"no XSAVE", 1u << 26, 0, 0, 0xd, Isa::Scalar},
      {"XCR0 without AVX state", 0, 0, 1u << 2, 0xd, Isa::Scalar},
      {"XCR0 without SSE state", 0, 0, 1u << 1, 0xd, Isa::Scalar},
      {"leaf 7 not reported", 0, 0, 0, 6, Isa::Scalar},
  };
  for (const Case& c : cases) {
    vok::CpuFeatures f = full_features();
    f.leaf1_ecx &= ~c.ecx_clear;
    f.leaf7_ebx &= ~c.ebx_clear;
    f.xcr0 &= ~c.xcr0_clear;
    f.max_leaf = c.max_leaf;
    EXPECT_EQ(vok::choose_isa(f, nullptr), c.expect) << c.what;
  }
}

TEST(IsaChoice, LevelRunsWhereTheAutomaticChoiceReachesIt) {
  struct Case { const char* what; uint32_t ecx_clear, ebx_clear; bool avx512, avx2; };
  const Case cases[] = {
      {"everything", 0, 0, true, true},
      {"no AVX-512BW", 0, 1u << 30, false, true},
      {"no AVX-512VL", 0, 1u << 31, false, true},
      {"no FMA", 1u << 12, 0, false, false},
      {"no AVX2", 0, 1u << 5, false, false},
  };
  for (const Case& c : cases) {
    vok::CpuFeatures f = full_features();
    f.leaf1_ecx &= ~c.ecx_clear;
    f.leaf7_ebx &= ~c.ebx_clear;
    EXPECT_EQ(vok::level_runs(Isa::Avx512, f), c.avx512) << c.what;
    EXPECT_EQ(vok::level_runs(Isa::Avx2, f), c.avx2) << c.what;
    EXPECT_TRUE(vok::level_runs(Isa::Scalar, f)) << c.what;
  }
  // The environment lowers the level in use, never what the processor runs.
  EXPECT_EQ(vok::level_runs(Isa::Avx512), vok::choose_isa(vok::read_cpu_features(), nullptr) == Isa::Avx512);
}

TEST(IsaChoice, EnvironmentSpellings) {
  vok::CpuFeatures avx512 = full_features();
  vok::CpuFeatures avx2 = avx512;
  avx2.leaf7_ebx &= ~(1u << 30);
  vok::CpuFeatures no_fma = avx512;
  no_fma.leaf1_ecx &= ~(1u << 12);
  struct Case { const vok::CpuFeatures* f; const char* env; Isa expect; };
  const Case cases[] = {
      {&avx512, "avx2", Isa::Avx2},      {&avx512, "scalar", Isa::Scalar},
      {&avx512, "AVX2", Isa::Avx512},    {&avx512, "avx2 ", Isa::Avx512},
      {&avx512, " avx2", Isa::Avx512},   {&avx512, "avx512", Isa::Avx512},
      {&avx512, "", Isa::Avx512},        {&avx512, "Scalar", Isa::Avx512},
      {&avx512, "\xff\xfe", Isa::Avx512}, {&avx2, "avx512", Isa::Avx2},
      {&avx2, "avx2", Isa::Avx2},        {&no_fma, "avx2", Isa::Scalar},
      {&no_fma, "scalar", Isa::Scalar},  {&no_fma, nullptr, Isa::Scalar},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vok::choose_isa(*c.f, c.env), c.expect) << (c.env ? c.env : "(unset)");
}

TEST(IsaChoice, ProcessLevelFollowsEnvironment) {
  const char* env = std::getenv("VOK_NATIVE_ISA");
  Isa expect = vok::choose_isa(vok::read_cpu_features(), env);
  std::vector<std::thread> ts;
  std::vector<Isa> seen(8);
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { seen[i] = vok::isa(); });
  for (auto& t : ts) t.join();
  for (Isa s : seen) EXPECT_EQ(s, expect);
}

TEST(Pools, EveryIndexRunsExactlyOnce) {
  for (uint64_t threads : {2u, 3u, 5u, 8u}) {
    for (uint64_t n : {1u, 2u, 7u, 64u, 1000u}) {
      std::vector<std::atomic<int>> hits(n);
      vok::run_items(n, threads, [&](uint64_t i) { hits[i].fetch_add(1); });
      for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n " << n << " index " << i;
    }
  }
}

TEST(Pools, SpreadCoversRowsInChunks) {
  struct Case { uint64_t rows, threads; };
  for (Case c : {Case{100, 8}, Case{1000, 8}, Case{3, 8}, Case{5, 2}, Case{2, 2}}) {
    std::vector<std::atomic<int>> hits(c.rows);
    std::atomic<uint64_t> chunks{0};
    const uint64_t cr = vok::chunk_rows(c.rows, c.threads);
    vok::spread(c.rows, c.threads, [&](uint64_t s, uint64_t e) {
      EXPECT_EQ(s % cr, 0u);
      EXPECT_EQ(e, std::min(c.rows, s + cr));
      chunks.fetch_add(1);
      for (uint64_t r = s; r < e; ++r) hits[r].fetch_add(1);
    });
    EXPECT_EQ(chunks.load(), (c.rows + cr - 1) / cr);
    for (uint64_t r = 0; r < c.rows; ++r) ASSERT_EQ(hits[r].load(), 1);
  }
}

TEST(Pools, OnePoolPerCountWithNamedThreads) {
  const size_t before = vok::seam::pool_count();
  vok::PoolRef a = vok::pool_for(6);
  vok::PoolRef b = vok::pool_for(6);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.get(), b.get());
  vok::PoolRef c = vok::pool_for(7);
  ASSERT_TRUE(c);
  EXPECT_NE(a.get(), c.get());
  EXPECT_LE(vok::seam::pool_count(), before + 2);
  auto names = thread_names();
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(names.count("vok-gemv-7-" + std::to_string(i))) << i;
  // Linux keeps 15 bytes of a name: "vok-gemv-1000-999" is cut, not refused.
  vok::PoolRef big = vok::pool_for(1000);
  ASSERT_TRUE(big);
  names = thread_names();
  EXPECT_TRUE(names.count(std::string("vok-gemv-1000-999").substr(0, 15)));
}

// CPU sets of the threads whose names start with `prefix`, by name.
std::vector<std::pair<std::string, cpu_set_t>> thread_cpus(const std::string& prefix) {
  std::vector<std::pair<std::string, cpu_set_t>> out;
  each_thread([&](int tid, const std::string& name) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (name.rfind(prefix, 0) == 0 && sched_getaffinity(tid, sizeof set, &set) == 0)
      out.emplace_back(name, set);
  });
  return out;
}

// A pool with at least as many threads as its builder may use CPUs pins
// worker i to the i-th of them; a pool with CPUs to spare leaves its workers
// the builder's whole set.
TEST(Pools, CrowdedPoolsPinOneWorkerPerCpu) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 3; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  // Pools are built from a thread of its own, so the test thread keeps its set.
  auto build_on = [](const std::vector<int>& use, uint64_t threads) {
    std::thread t([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c : use) CPU_SET(c, &set);
      ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
      ASSERT_TRUE(vok::pool_for(threads));
    });
    t.join();
  };
  const std::vector<int> two(cpus.begin(), cpus.begin() + std::min<size_t>(cpus.size(), 2));
  build_on(two, 19);
  auto workers = thread_cpus("vok-gemv-19-");
  ASSERT_EQ(workers.size(), 19u);
  for (auto& [name, set] : workers) {
    const int i = std::atoi(name.c_str() + std::string("vok-gemv-19-").size());
    EXPECT_EQ(CPU_COUNT(&set), 1) << name;
    EXPECT_TRUE(CPU_ISSET(two[i % two.size()], &set)) << name;
  }
  if (cpus.size() < 3) return;  // no pool smaller than its builder's set to build
  build_on(cpus, 2);  // two threads, three CPUs
  for (auto& [name, set] : thread_cpus("vok-gemv-2-"))
    EXPECT_GE(CPU_COUNT(&set), 2) << name << " pinned with CPUs to spare";
}

TEST(Pools, WorkRunsOnTheRequestedPool) {
  std::set<std::string> seen;
  std::mutex m;
  vok::run_items(64, 5, [&](uint64_t) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lk(m);
    seen.insert(name);
  });
  for (const auto& s : seen) EXPECT_EQ(s.rfind("vok-gemv-5-", 0), 0u) << s;
}

TEST(Pools, DefaultSizeBuildsNoPool) {
  const uint64_t d = vok::default_pool_size();
  if (d < 2) GTEST_SKIP() << "one CPU";
  vok::run_items(32, d, [](uint64_t) {});
  const size_t before = vok::seam::pool_count();
  vok::run_items(32, d, [](uint64_t) {});
  EXPECT_EQ(vok::seam::pool_count(), before);
  for (const auto& n : thread_names())
    EXPECT_NE(n, "vok-gemv-" + std::to_string(d) + "-0");
}

TEST(Pools, ExceptionsReachTheCaller) {
  for (uint64_t threads : {2u, 3u, 8u}) {
    std::atomic<int> ran{0};
    EXPECT_THROW(vok::run_items(100, threads,
                                [&](uint64_t i) {
                                  ran.fetch_add(1);
                                  if (i == 5) throw std::runtime_error("chunk failed");
                                }),
                 std::runtime_error);
    // The pool still works afterwards.
    std::atomic<int> after{0};
    vok::run_items(10, threads, [&](uint64_t) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 10);
  }
}

// With as many pool threads as the process has CPUs, or more, the caller
// sleeps while the items are taken and polls for the last ones: it must
// still see the end of a last item that outlasts the others, and an
// exception thrown while it sleeps.
TEST(Pools, CrowdedCallerSeesTheEndOfLongItems) {
  using namespace std::chrono_literals;
  const uint64_t d = vok::default_pool_size();
  for (uint64_t threads : {d, d + 1}) {
    const uint64_t n = 2 * threads + 1;
    std::vector<std::atomic<int>> hits(n);
    const auto t0 = std::chrono::steady_clock::now();
    vok::run_items(n, threads, [&](uint64_t i) {
      std::this_thread::sleep_for(i == n - 1 ? 30ms : 2ms);
      hits[i].fetch_add(1);
    });
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms) << threads;
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << threads << " threads, index " << i;
    EXPECT_THROW(vok::run_items(n, threads,
                                [&](uint64_t i) {
                                  std::this_thread::sleep_for(2ms);
                                  if (i == n - 1) throw std::runtime_error("late item failed");
                                }),
                 std::runtime_error)
        << threads;
  }
}

TEST(Pools, NestedAndCrossPoolCalls) {
  std::atomic<int> inner{0};
  vok::run_items(8, 3, [&](uint64_t) {
    // From a worker of the 3-pool: into its own pool, and into another pool.
    vok::run_items(4, 3, [&](uint64_t) { inner.fetch_add(1); });
    vok::run_items(4, 4, [&](uint64_t) { inner.fetch_add(1); });
  });
  EXPECT_EQ(inner.load(), 64);
}

TEST(Pools, ManyHostThreadsAtOnce) {
  std::vector<std::thread> ts;
  std::atomic<uint64_t> total{0};
  for (int h = 0; h < 12; ++h) {
    ts.emplace_back([&, h] {
      for (int k = 0; k < 50; ++k) {
        std::atomic<uint64_t> sum{0};
        vok::run_items(37, 2 + (h + k) % 5, [&](uint64_t i) { sum.fetch_add(i); });
        ASSERT_EQ(sum.load(), 36u * 37u / 2u);
        total.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(total.load(), 600u);
}

TEST(Pools, FailedBuildFallsBackAndRetries) {
  const uint64_t count = 29;  // a count no other test asks for
  vok::seam::fail_thread_starts.store(3);
  EXPECT_EQ(vok::pool_for(count), nullptr);
  vok::seam::fail_thread_starts.store(1);
  std::vector<std::atomic<int>> hits(50);
  vok::run_items(50, count, [&](uint64_t i) { hits[i].fetch_add(1); });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  vok::seam::fail_thread_starts.store(0);
  EXPECT_NE(vok::pool_for(count), nullptr);
}

// Items of a loop over the default pool's size that ran on the calling
// thread (a caller outside any pool only waits while a pool works).
uint64_t items_on_caller(uint64_t n) {
  std::vector<std::thread::id> ran(n);
  vok::run_items(n, vok::default_pool_size(), [&](uint64_t i) { ran[i] = std::this_thread::get_id(); });
  uint64_t k = 0;
  for (auto id : ran) k += id == std::this_thread::get_id();
  return k;
}

[[noreturn]] void default_pool_after_a_failed_start() {
  vok::seam::fail_thread_starts = 1;
  const uint64_t first = items_on_caller(16);
  vok::seam::fail_thread_starts = 0;
  const uint64_t second = items_on_caller(16);
  const uint64_t third = items_on_caller(16);
  std::fprintf(stderr, "items on the caller: %llu, then %llu and %llu\n",
               static_cast<unsigned long long>(first), static_cast<unsigned long long>(second),
               static_cast<unsigned long long>(third));
  std::_Exit(first == 16 && second == 0 && third == 0 ? 0 : 1);
}

// The default pool of a process whose first build of it failed: that call
// runs on the caller, and a later one builds the pool. Checked in a fresh
// copy of this program, where no default pool exists yet.
TEST(Pools, DefaultPoolIsBuiltAgainAfterAFailedStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(default_pool_after_a_failed_start(), ::testing::ExitedWithCode(0), "");
}

// A fork never copies the process while a worker drops its reference to a
// finished loop (which may free it: an allocator without fork handlers, like
// AddressSanitizer's, would stay locked in the child). A worker is held just
// before that release; a fork from another thread must wait for it. The
// child reports whether the release came first.
std::atomic<int> g_release_state{0};  // 0 armed, 1 a worker is held, 2 let go
void hold_first_release() {
  int armed = 0;
  if (!g_release_state.compare_exchange_strong(armed, 1)) return;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (g_release_state.load() != 2 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Pools, ForkWaitsForWorkersToDropTheirLoops) {
  const uint64_t count = 11;  // a pool no other test of this suite uses
  ASSERT_TRUE(vok::pool_for(count));
  g_release_state = 0;
  vok::seam::before_ticket_release = hold_first_release;
  vok::run_items(1, count, [](uint64_t) {});
  while (g_release_state.load() != 1) std::this_thread::yield();  // a worker now holds its release
  std::atomic<bool> forked{false};
  pid_t pid = -1;
  std::thread forker([&] {
    pid = fork();
    if (pid == 0) _exit(g_release_state.load() == 2 ? 0 : 1);
    forked = true;
  });
  // Let the worker go once the fork is done, or after a while if the fork
  // waits for it (as it must).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!forked.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  g_release_state = 2;
  forker.join();
  vok::seam::before_ticket_release = nullptr;
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the process was copied while a worker was releasing its loop";
}

// A pool is handed out only once all its threads run their loops: a fork
// right after a build must not copy a thread inside its start-up (which
// allocates in the C library and the sanitizers). One new worker is held
// before it counts as running; the build must wait for it.
std::atomic<int> g_start_state{0};  // 0 armed, 1 a worker is held, 2 let go
void hold_first_start() {
  int armed = 0;
  if (!g_start_state.compare_exchange_strong(armed, 1)) return;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (g_start_state.load() != 2 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Pools, BuildReturnsOnceEveryThreadRuns) {
  const uint64_t count = 13;  // a pool no other test of this suite uses
  g_start_state = 0;
  vok::seam::before_worker_runs = hold_first_start;
  std::atomic<bool> built{false};
  std::thread builder([&] {
    EXPECT_TRUE(vok::pool_for(count));
    built = true;
  });
  while (g_start_state.load() != 1) std::this_thread::yield();
  // Let the worker go once the build returned, or after a while if the build
  // waits for it (as it must).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!built.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool early = built.load();
  g_start_state = 2;
  builder.join();
  vok::seam::before_worker_runs = nullptr;
  EXPECT_FALSE(early) << "the pool was handed out while a thread was still starting";
}

TEST(Pools, ForkedChildRebuildsPools) {
  vok::run_items(16, 3, [](uint64_t) {});
  vok::run_items(16, 2, [](uint64_t) {});
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);  // a hang in the child fails the test instead of blocking it
    std::atomic<int> n{0};
    vok::run_items(16, 3, [&](uint64_t) { n.fetch_add(1); });
    vok::run_items(16, 2, [&](uint64_t) { n.fetch_add(1); });
    _exit(n.load() == 32 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
