#include "frame/pool.h"
#include "frame/status.h"

#include <pthread.h>
#include <sched.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vok {

namespace seam {
std::atomic<int> fail_thread_starts{0};
std::atomic<void (*)()> before_ticket_release{nullptr};
std::atomic<void (*)()> before_worker_runs{nullptr};
}

namespace {

using Clock = std::chrono::steady_clock;

// How long an idle worker polls for new work before it sleeps: short enough
// not to steal a core from the host between decode steps, long enough to
// bridge the gap between the many small calls of one step.
constexpr auto kWorkerSpin = std::chrono::microseconds(40);
// How long a caller outside the pool polls for the end of its loop before it
// sleeps. Most calls of a decode step take 10 us to 1 ms, and a thread that
// went to sleep on a CPU left idle can take 50-80 us to run again on a
// virtual machine (measured: a 2-thread delta step of ~130 us of work took
// 290-310 us with a 10 us poll, 131-145 us with this one). The caller is blocked in
// the call either way; the poll gives its CPU away every few microseconds
// (spin_until), so workers that share CPUs with it still run.
constexpr auto kWaiterSpin = std::chrono::microseconds(1000);
// When the pool has as many threads as the process has CPUs, or more, a
// polling caller is one thread too many. If the scheduler puts both workers
// of a two-thread pool on one CPU and leaves the caller polling alone on the
// other, it sees no imbalance to correct (two threads against one either
// way), and calls run at half speed until the workers next sleep: on two
// CPUs, 16 items of 6 us took 86-102 us in 3 of 30 processes and 48-57 us in
// the others. Such a caller polls only this long, then sleeps until every
// item has been taken, which leaves its CPU to the workers, and then polls
// for the last items: a worker has run out of work by then, so a CPU is
// free for the caller and it is running when the loop ends. (Sleeping until
// the very end made 4096x4096 bf16 products 4-8% slower.) Measured on two
// CPUs, processes in turns: the two-thread delta step of the benchmarks
// took 84-125 us where it took 87-174 us; bf16 products at batch 1 were
// unchanged and at batch 8 4-15% faster (median of 480 calls, the two forms
// in turns in one process). With CPUs to spare the caller keeps the long
// poll, since a caller woken on an idle CPU of a virtual machine runs again
// only 30-50 us later.
constexpr auto kCrowdedWaiterSpin = std::chrono::microseconds(20);

// One parallel loop. Tickets that reach a worker after the loop ended only
// see an exhausted counter, so the body reference is never used late.
struct Loop {
  Loop(uint64_t n_, FunctionRef<void(uint64_t)> body_) : body(body_), n(n_) {}

  FunctionRef<void(uint64_t)> body;
  const uint64_t n;
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::atomic<uint32_t> finished{0};
  // Set by the first thread that finds no item left to take.
  std::atomic<uint32_t> handed_out{0};

  void work() {
    for (;;) {
      uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) {
        if (handed_out.load(std::memory_order_relaxed) == 0 &&
            handed_out.exchange(1, std::memory_order_acq_rel) == 0)
          handed_out.notify_all();
        return;
      }
      if (!failed.load(std::memory_order_acquire)) {
        try {
          body(i);
        } catch (...) {
          bool expected = false;
          if (failed.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
            error = std::current_exception();
        }
      }
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
        finished.store(1, std::memory_order_release);
        finished.notify_all();
      }
    }
  }
};

using LoopRef = std::shared_ptr<Loop>;

template <class Pred>
bool spin_until(std::chrono::microseconds limit, Pred pred) {
  auto deadline = Clock::now() + limit;
  for (unsigned k = 1;; ++k) {
    if (pred()) return true;
    _mm_pause();
    if ((k & 31) == 0) {
      if (Clock::now() >= deadline) return pred();
      // Give the core away now and then: with as many spinning workers as
      // CPUs, a caller that was just woken (or more workers than CPUs) would
      // otherwise wait for the whole spin to end before it runs.
      sched_yield();
    }
  }
}

}  // namespace

class Pool {
 public:
  explicit Pool(std::size_t n) : n_(n) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t size() const { return started_; }

  // Starts the threads and returns once each runs its loop; false (with
  // every started thread stopped) when one cannot be started. The wait keeps
  // a fork from copying a thread still inside its start-up in the C library
  // or a sanitizer, which allocates (the fork handlers hold the registry,
  // under which every pool is built).
  //
  // With `pin`, a pool with at least as many threads as the starting thread
  // may use CPUs has worker i pinned to the i-th of those CPUs (round
  // robin). Left to the scheduler, two workers of such a pool often share a
  // CPU for milliseconds while another CPU idles: 2-thread attention calls
  // over 4096 positions on two CPUs took a median of 1170-1770 us in three
  // processes of four, 580 us in the fourth; pinned, 610-990 us. A pool with
  // CPUs to spare stays free: the scheduler then has idle CPUs to place
  // workers on, and a pinned worker could not leave a CPU that the caller's
  // polling holds.
  bool start(const char* prefix, bool pin) {
    threads_.reserve(n_);
    const std::vector<int> cpus = pin ? crowded_cpus() : std::vector<int>{};
    try {
      for (std::size_t i = 0; i < n_; ++i) {
        if (seam::fail_thread_starts.load() > 0 && seam::fail_thread_starts.fetch_sub(1) > 0)
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        threads_.emplace_back([this] { worker_main(); });
        if (!cpus.empty()) {
          // A refusal (a CPU taken away meanwhile) leaves the worker free.
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpus[i % cpus.size()], &one);
          pthread_setaffinity_np(threads_.back().native_handle(), sizeof(one), &one);
        }
        if (prefix != nullptr) {
          // Linux keeps 15 bytes of a thread name; longer names are cut.
          std::string name = std::string(prefix) + std::to_string(n_) + "-" + std::to_string(i);
          name.resize(std::min<std::size_t>(name.size(), 15));
          pthread_setname_np(threads_.back().native_handle(), name.c_str());
        }
      }
    } catch (const std::system_error&) {
      stop_and_join();
      return false;
    }
    started_ = n_;
    for (std::size_t r = running_.load(); r < n_; r = running_.load()) running_.wait(r);
    return true;
  }

  void submit(const LoopRef& loop, std::size_t copies) {
    if (copies == 0) return;
    std::size_t wake;
    {
      std::lock_guard<std::mutex> lk(m_);
      for (std::size_t i = 0; i < copies; ++i) queue_.push_back(loop);
      pending_.fetch_add(copies, std::memory_order_release);
      wake = std::min(copies, sleepers_);
    }
    if (wake == 1) cv_.notify_one();
    else if (wake > 1) cv_.notify_all();
  }

  // Runs one queued ticket, if any; used by waiting workers to keep their
  // own pool moving.
  bool try_run_one() {
    if (pending_.load(std::memory_order_acquire) == 0) return false;
    LoopRef t;
    {
      std::lock_guard<std::mutex> lk(m_);
      if (queue_.empty()) return false;
      t = std::move(queue_.front());
      queue_.pop_front();
      pending_.fetch_sub(1, std::memory_order_relaxed);
    }
    run_ticket(*t);
    std::lock_guard<std::mutex> lk(m_);
    release(t);
    return true;
  }

  static void run_ticket(Loop& loop);

  // The queue mutex, held across a fork (see atfork_prepare).
  std::mutex& queue_mutex() { return m_; }

 private:
  void worker_main();

  // The CPUs the calling thread may use, in increasing order, when there
  // are no more of them than this pool has threads; else none.
  std::vector<int> crowded_cpus() const {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return {};
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
    if (cpus.empty() || cpus.size() > n_) return {};
    return cpus;
  }

  // Drops a worker's reference to a ticket; called with m_ held. The last
  // reference frees the loop record, and a fork must never copy a process in
  // which a worker is inside the allocator (an allocator without fork
  // handlers, such as a sanitizer's, would stay locked in the child): the
  // fork handlers hold m_, so a release happens wholly before or after.
  static void release(LoopRef& t) {
    if (t == nullptr) return;
    if (auto hook = seam::before_ticket_release.load(std::memory_order_relaxed)) hook();
    t.reset();
  }

  void stop_and_join() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  const std::size_t n_;
  std::size_t started_ = 0;
  std::atomic<std::size_t> running_{0};  // threads that reached their loop
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<LoopRef> queue_;
  std::atomic<std::size_t> pending_{0};
  std::size_t sleepers_ = 0;
  bool stop_ = false;
};

namespace {

// The pool this thread is a worker of, and the pool a job was handed to by
// install() on this thread (it takes precedence while the job runs).
thread_local Pool* tl_member = nullptr;
thread_local Pool* tl_target = nullptr;

using PoolList = std::vector<std::pair<uint64_t, PoolRef>>;

struct Registry {
  std::mutex pools_mutex;
  PoolList pools;         // POOLS: compute pools, in order of creation
  PoolList reader_pools;  // the span readers' pools, apart from compute
  std::mutex default_mutex;
  PoolRef default_pool;
};

// Leaked on purpose: pools live until the process ends, and exit must not
// join threads that may be serving another host thread.
Registry* REG = nullptr;
std::once_flag REG_ONCE;

// Every pool of the registry, default pool last; called with both registry
// mutexes held.
template <class F>
void each_pool(F&& f) {
  for (auto& entry : REG->pools) f(*entry.second);
  for (auto& entry : REG->reader_pools) f(*entry.second);
  if (REG->default_pool) f(*REG->default_pool);
}

// Besides the registry, a fork holds every pool's queue mutex, so no worker
// is between taking and dropping a ticket when the process is copied.
void atfork_prepare() {
  REG->pools_mutex.lock();
  REG->default_mutex.lock();
  each_pool([](Pool& p) { p.queue_mutex().lock(); });
}
void atfork_parent() {
  each_pool([](Pool& p) { p.queue_mutex().unlock(); });
  REG->default_mutex.unlock();
  REG->pools_mutex.unlock();
}
// The child has none of the parent's worker threads: abandon every pool and
// start from an empty registry, so pools are rebuilt on first need.
void atfork_child() {
  REG = new Registry();
  tl_member = nullptr;
  tl_target = nullptr;
}

Registry& registry() {
  std::call_once(REG_ONCE, [] {
    REG = new Registry();
    pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
  });
  return *REG;
}

// Null while the default pool cannot be built: loops then run on the calling
// thread, and the next call tries to build it again.
Pool* default_pool() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.default_mutex);
  if (!r.default_pool) {
    auto p = std::make_shared<Pool>(default_pool_size());
    if (p->start("vok-pool-", true)) r.default_pool = std::move(p);
  }
  return r.default_pool.get();
}

// The pool of `threads` threads in `list`, built with threads named
// "{prefix}{threads}-{i}" when missing; null when it cannot be built.
PoolRef find_or_build(PoolList& list, uint64_t threads, const char* prefix, bool pin) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.pools_mutex);
  for (auto& entry : list)
    if (entry.first == threads) return entry.second;
  auto p = std::make_shared<Pool>(static_cast<std::size_t>(threads));
  if (!p->start(prefix, pin)) return nullptr;
  list.emplace_back(threads, p);
  return p;
}

Pool* current_pool() {
  if (tl_target != nullptr) return tl_target;
  if (tl_member != nullptr) return tl_member;
  return default_pool();
}

// `crowded`: the loop runs on a pool with at least as many threads as the
// process has CPUs (see kCrowdedWaiterSpin).
void wait_for(Loop& loop, Pool* help, bool crowded) {
  auto finished = [&] { return loop.finished.load(std::memory_order_acquire) != 0; };
  if (help != nullptr) {
    // A worker keeps serving its own pool while it waits.
    auto deadline = Clock::now() + kWorkerSpin;
    while (!finished()) {
      if (help->try_run_one()) { deadline = Clock::now() + kWorkerSpin; continue; }
      if (Clock::now() >= deadline) break;
      _mm_pause();
    }
  } else if (crowded) {
    if (!spin_until(kCrowdedWaiterSpin, finished)) {
      while (!finished() && loop.handed_out.load(std::memory_order_acquire) == 0)
        loop.handed_out.wait(0, std::memory_order_acquire);
      spin_until(kWaiterSpin, finished);
    }
  } else {
    spin_until(kWaiterSpin, finished);
  }
  while (!finished()) loop.finished.wait(0, std::memory_order_acquire);
}

}  // namespace

void Pool::run_ticket(Loop& loop) {
  Pool* saved = tl_target;
  tl_target = nullptr;
  loop.work();
  tl_target = saved;
}

void Pool::worker_main() {
  tl_member = this;
  if (auto hook = seam::before_worker_runs.load(std::memory_order_relaxed)) hook();
  running_.fetch_add(1);
  running_.notify_all();
  LoopRef t;  // the ticket in hand, kept until the lock is next taken
  for (;;) {
    spin_until(kWorkerSpin, [&] { return pending_.load(std::memory_order_acquire) != 0; });
    {
      std::unique_lock<std::mutex> lk(m_);
      release(t);
      while (queue_.empty() && !stop_) {
        ++sleepers_;
        cv_.wait(lk);
        --sleepers_;
      }
      if (queue_.empty()) return;  // stopping
      t = std::move(queue_.front());
      queue_.pop_front();
      pending_.fetch_sub(1, std::memory_order_relaxed);
    }
    run_ticket(*t);
  }
}

std::size_t default_pool_size() {
  static const std::size_t n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      int c = CPU_COUNT(&set);
      if (c > 0) return static_cast<std::size_t>(c);
    }
    unsigned h = std::thread::hardware_concurrency();
    return static_cast<std::size_t>(h == 0 ? 1 : h);
  }();
  return n;
}

std::size_t current_pool_size() {
  if (tl_target != nullptr) return tl_target->size();
  if (tl_member != nullptr) return tl_member->size();
  return default_pool_size();
}

PoolRef pool_for(uint64_t threads) {
  return find_or_build(registry().pools, threads, "vok-gemv-", true);
}

PoolRef reader_pool_for(uint64_t threads) {
  // Readers wait on files, not on CPUs: they are never pinned.
  return find_or_build(registry().reader_pools, threads, "vok-read-", false);
}

void install(Pool& pool, FunctionRef<void()> job) {
  // A member of the pool already runs on it: its nested loops use the pool
  // it is in, so no target is set. The previous target comes back however
  // job ends.
  struct Restore {
    Pool* saved = tl_target;
    ~Restore() { tl_target = saved; }
  } restore;
  tl_target = tl_member == &pool ? nullptr : &pool;
  job();
}

void parallel_for(uint64_t n, FunctionRef<void(uint64_t)> body) {
  if (n == 0) return;
  Pool* p = current_pool();
  const bool member = p != nullptr && p == tl_member;
  if (p == nullptr || p->size() == 0 || (member && n == 1)) {
    for (uint64_t i = 0; i < n; ++i) body(i);
    return;
  }
  auto loop = std::make_shared<Loop>(n, body);
  if (member) {
    p->submit(loop, static_cast<std::size_t>(std::min<uint64_t>(n - 1, p->size() - 1)));
    Pool::run_ticket(*loop);
    wait_for(*loop, p, false);
  } else {
    p->submit(loop, static_cast<std::size_t>(std::min<uint64_t>(n, p->size())));
    wait_for(*loop, tl_member, p->size() >= default_pool_size());
  }
  if (loop->failed.load(std::memory_order_acquire)) {
    // Take the exception out of the loop record: a worker may still hold the
    // record, and the exception must be released by the thread that handles it.
    std::exception_ptr error = std::move(loop->error);
    std::rethrow_exception(error);
  }
}

void dispatch(uint64_t threads, FunctionRef<void()> job) {
  if (current_pool_size() == threads) {
    job();
    return;
  }
  PoolRef p = pool_for(threads);
  if (p) install(*p, job);
  else job();
}

void spread(uint64_t rows, uint64_t threads, FunctionRef<void(uint64_t, uint64_t)> body) {
  const uint64_t cr = chunk_rows(rows, threads);
  const uint64_t n = rows / cr + (rows % cr != 0);
  dispatch(threads, [&] {
    parallel_for(n, [&](uint64_t k) {
      uint64_t start = k * cr;
      uint64_t end = start + cr < rows ? start + cr : rows;
      body(start, end);
    });
  });
}

void run_items(uint64_t n, uint64_t threads, FunctionRef<void(uint64_t)> body) {
  dispatch(threads, [&] { parallel_for(n, body); });
}

std::size_t seam::pool_count() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lk(r.pools_mutex);
  return r.pools.size();
}

}  // namespace vok
