// Grouped GEMV (bf16, MXFP4 in both layouts): every y_i equals the plain
// reference and the single-matrix call for it, bit for bit, for every kernel
// variant run through run_group and for the exports at every thread count;
// the work-item lists; where the items run; argument checks in their order,
// with no y_i written on any failure.
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "frame/pool.h"
#include "gemv/gemv.h"
#include "gemv/group.h"
#include "reference/gemv_cases.h"
#include "reference/gemv_ref.h"
#include "support.h"
#include "vok_native.h"

namespace {

using vok::gemv::Bf16;
using vok::gemv::Item;
using vok::gemv::Mx4;
using vok::gemv::Mx4Layout;
using vok::gemv::Task;

struct Shape {
  uint64_t rows, cols, batch;
};

std::string describe(const std::vector<Shape>& g, bool specials) {
  std::string s;
  for (const Shape& m : g)
    s += std::to_string(m.rows) + "x" + std::to_string(m.cols) + "b" + std::to_string(m.batch) + " ";
  return s + (specials ? "specials" : "ints");
}

uint64_t resolved(uint64_t t) {
  if (t != 0) return t;
  const uint64_t n = vok::current_pool_size();
  return n == 0 ? 1 : n;
}

// Runs a group of matrices every way there is and compares every y_i with
// expected[i]: each kernel variant of a supported level through run_group at
// every test thread count, then call(ys, threads), the export at the process
// level. `tasks` carry every field but y.
template <class W>
void check_group(std::vector<Task<W>> tasks, const std::vector<std::vector<float>>& expected,
                 const std::function<int32_t(float* const*, uint64_t)>& call,
                 const std::string& what) {
  const uint64_t count = tasks.size();
  uint64_t total_rows = 0;
  for (const Task<W>& t : tasks) total_rows += t.rows;
  auto fresh = [&] {
    std::vector<std::vector<float>> ys;
    for (const auto& e : expected) ys.emplace_back(e.size(), vref::kSentinel);
    return ys;
  };
  auto compare = [&](const std::vector<std::vector<float>>& ys, const std::string& how) {
    for (uint64_t i = 0; i < count; ++i)
      EXPECT_TRUE(vt::same_bits(expected[i].data(), ys[i].data(), ys[i].size(),
                                what + " " + how + " matrix " + std::to_string(i)));
  };
  for (vok::Isa level : vt::supported_levels()) {
    for (const auto& v : vok::gemv::Variants<W>::list) {
      if (v.level != level) continue;
      for (uint64_t t : vt::kThreadCounts) {
        auto ys = fresh();
        for (uint64_t i = 0; i < count; ++i) tasks[i].y = ys[i].data();
        vok::gemv::run_group(v.fn, tasks.data(), count, total_rows, resolved(t));
        compare(ys, std::string(v.name) + " threads " + std::to_string(t));
      }
    }
  }
  for (uint64_t t : vt::kThreadCounts) {
    auto ys = fresh();
    std::vector<float*> yp;
    for (auto& y : ys) yp.push_back(y.data());
    ASSERT_EQ(call(yp.data(), t), 0) << what << " threads " << t;
    compare(ys, "export threads " + std::to_string(t));
  }
}

// Groups of every shape class: the 100 + 30 rows of uneven items, three
// matrices of two rows (one item each), a single row, and mixed tile edges
// (single rows beside 4-row groups, vector groups of 8 and the rest, column
// blocks of 512 with a tail).
const std::vector<std::vector<Shape>> kBf16Groups = {
    {{100, 40, 1}, {30, 17, 3}},
    {{2, 5, 1}, {2, 16, 2}, {2, 33, 9}},
    {{1, 1000, 9}},
    {{6, 513, 8}, {1, 1, 1}, {17, 512, 2}, {5, 1000, 1}},
};

TEST(GemvGroup, Bf16MatchesSingleCallsAtEveryLevelAndThreadCount) {
  uint64_t seed = 1;
  for (bool specials : {false, true}) {
    for (const auto& group : kBf16Groups) {
      const std::string what = "bf16 " + describe(group, specials);
      std::vector<std::vector<uint16_t>> w;
      std::vector<std::vector<float>> x, expected;
      std::vector<Task<Bf16>> tasks;
      for (const Shape& s : group) {
        if (specials) {
          w.push_back(vt::random_bf16(s.rows * s.cols, ++seed, true));
          x.push_back(vt::random_floats(s.batch * s.cols, ++seed, true));
        } else {
          const std::vector<float> wf = vt::small_ints(s.rows * s.cols, ++seed);
          w.emplace_back(wf.size());
          for (size_t i = 0; i < wf.size(); ++i) w.back()[i] = static_cast<uint16_t>(vt::bits(wf[i]) >> 16);
          x.push_back(vt::small_ints(s.batch * s.cols, ++seed));
        }
        expected.push_back(vref::gemv(vref::decode_bf16(w.back().data(), s.rows * s.cols), s.rows,
                                      s.cols, x.back().data(), s.batch));
        std::vector<float> single(s.batch * s.rows, vref::kSentinel);
        ASSERT_EQ(vok_gemv_bf16_rows(w.back().data(), s.rows, s.cols, x.back().data(), s.batch,
                                     single.data(), 1), 0);
        ASSERT_TRUE(vt::same_bits(expected.back().data(), single.data(), single.size(), what + " single"));
      }
      std::vector<const uint16_t*> wp;
      std::vector<const float*> xp;
      std::vector<uint64_t> rows, cols, batch;
      for (size_t i = 0; i < group.size(); ++i) {
        tasks.push_back({Bf16{w[i].data()}, x[i].data(), nullptr, group[i].rows, group[i].cols, group[i].batch});
        wp.push_back(w[i].data());
        xp.push_back(x[i].data());
        rows.push_back(group[i].rows);
        cols.push_back(group[i].cols);
        batch.push_back(group[i].batch);
      }
      check_group<Bf16>(
          tasks, expected,
          [&](float* const* y, uint64_t t) {
            return vok_gemv_bf16_group(group.size(), wp.data(), rows.data(), cols.data(), xp.data(),
                                       batch.data(), y, t);
          },
          what);
    }
  }
}

// Tasks of one and two vectors whose x lies off a line: runs of tasks that
// share an x (also read as two vectors of half the length), a task with an
// x of its own between them, each at every level and thread count equal to
// the reference.
TEST(GemvGroup, Bf16XOffALineSharedAndOwn) {
  const std::vector<Shape> group = {{21, 1000, 1}, {7, 1000, 1}, {5, 500, 2}, {4, 1000, 1},
                                    {3, 1000, 2}, {6, 1000, 1}, {2, 1000, 1}};
  // x of each task: 0 for the shared vector, 1 for another; task 2 reads
  // the shared vector as two vectors of 500.
  const int which[] = {0, 0, 0, 0, 1, 0, 0};
  std::vector<float> room(2 * 2000 + 64);
  float* line = room.data() + (16 - reinterpret_cast<uintptr_t>(room.data()) / 4 % 16) % 16;
  float* xs[2] = {line + 1, line + 2000 + 16 + 3};
  // Small integers: exact sums, so a wrong or misplaced x shows.
  const std::vector<float> a = vt::small_ints(1000, 5), b = vt::small_ints(2000, 6);
  std::copy(a.begin(), a.end(), xs[0]);
  std::copy(b.begin(), b.end(), xs[1]);
  std::vector<std::vector<uint16_t>> w;
  std::vector<std::vector<float>> expected;
  std::vector<Task<Bf16>> tasks;
  std::vector<const uint16_t*> wp;
  std::vector<const float*> xp;
  std::vector<uint64_t> rows, cols, batch;
  for (size_t i = 0; i < group.size(); ++i) {
    const Shape& s = group[i];
    const std::vector<float> wf = vt::small_ints(s.rows * s.cols, 40 + i);
    w.emplace_back(wf.size());
    for (size_t k = 0; k < wf.size(); ++k) w.back()[k] = static_cast<uint16_t>(vt::bits(wf[k]) >> 16);
    expected.push_back(vref::gemv(vref::decode_bf16(w.back().data(), s.rows * s.cols), s.rows, s.cols,
                                  xs[which[i]], s.batch));
    tasks.push_back({Bf16{w.back().data()}, xs[which[i]], nullptr, s.rows, s.cols, s.batch});
    wp.push_back(w.back().data());
    xp.push_back(xs[which[i]]);
    rows.push_back(s.rows);
    cols.push_back(s.cols);
    batch.push_back(s.batch);
  }
  check_group<Bf16>(
      tasks, expected,
      [&](float* const* y, uint64_t t) {
        return vok_gemv_bf16_group(group.size(), wp.data(), rows.data(), cols.data(), xp.data(),
                                   batch.data(), y, t);
      },
      "bf16 x off a line");
}

using vt::Mx4Matrix;

Mx4Matrix make_mx4(uint64_t rows, uint64_t cols, bool specials, uint64_t seed) {
  return vt::make_mx4(rows, cols, specials, seed, 3);
}

const std::vector<std::vector<Shape>> kMx4Groups = {
    {{10, 64, 1}, {3, 32, 2}},
    {{1, 32, 1}},
    {{6, 544, 9}, {13, 96, 4}, {2, 2880, 1}, {1, 32, 8}},
};

TEST(GemvGroup, Mxfp4MatchesSingleCallsInBothLayoutsAtEveryLevelAndThreadCount) {
  uint64_t seed = 100;
  for (bool specials : {false, true}) {
    for (const auto& group : kMx4Groups) {
      const std::string what = "mxfp4 " + describe(group, specials);
      std::vector<Mx4Matrix> m;
      std::vector<std::vector<float>> x, expected;
      for (const Shape& s : group) {
        m.push_back(make_mx4(s.rows, s.cols, specials, ++seed));
        x.push_back(specials ? vt::random_floats(s.batch * s.cols, ++seed, true)
                             : vt::small_ints(s.batch * s.cols, ++seed));
        const uint64_t n = s.rows * s.cols;
        expected.push_back(vref::gemv(vref::decode_mx4(m.back().codes(), m.back().scales(), n),
                                      s.rows, s.cols, x.back().data(), s.batch));
        std::vector<float> sep(s.batch * s.rows, vref::kSentinel), ggml = sep;
        ASSERT_EQ(vok_gemv_mxfp4_rows(m.back().codes(), m.back().scales(), s.rows, s.cols,
                                      x.back().data(), s.batch, sep.data(), 1), 0);
        ASSERT_EQ(vok_gemv_mxfp4_ggml_rows(m.back().blocks(), s.rows, s.cols, x.back().data(),
                                           s.batch, ggml.data(), 1), 0);
        ASSERT_TRUE(vt::same_bits(expected.back().data(), sep.data(), sep.size(), what + " single"));
        ASSERT_TRUE(vt::same_bits(expected.back().data(), ggml.data(), ggml.size(), what + " single ggml"));
      }
      std::vector<const uint8_t*> codes, scales, blocks;
      std::vector<const float*> xp;
      std::vector<uint64_t> rows, cols, batch;
      std::vector<Task<Mx4>> sep_tasks, ggml_tasks;
      for (size_t i = 0; i < group.size(); ++i) {
        const Shape& s = group[i];
        sep_tasks.push_back({Mx4{m[i].codes(), m[i].scales(), Mx4Layout::Separate}, x[i].data(), nullptr, s.rows, s.cols, s.batch});
        ggml_tasks.push_back({Mx4{m[i].blocks(), nullptr, Mx4Layout::Ggml}, x[i].data(), nullptr, s.rows, s.cols, s.batch});
        codes.push_back(m[i].codes());
        scales.push_back(m[i].scales());
        blocks.push_back(m[i].blocks());
        xp.push_back(x[i].data());
        rows.push_back(s.rows);
        cols.push_back(s.cols);
        batch.push_back(s.batch);
      }
      check_group<Mx4>(
          sep_tasks, expected,
          [&](float* const* y, uint64_t t) {
            return vok_gemv_mxfp4_group(group.size(), codes.data(), scales.data(), rows.data(),
                                        cols.data(), xp.data(), batch.data(), y, t);
          },
          what + " separate");
      check_group<Mx4>(
          ggml_tasks, expected,
          [&](float* const* y, uint64_t t) {
            return vok_gemv_mxfp4_ggml_group(group.size(), blocks.data(), rows.data(), cols.data(),
                                             xp.data(), batch.data(), y, t);
          },
          what + " ggml");
    }
  }
}

// ---- Work items and where they run ----

std::vector<Task<Bf16>> row_tasks(const std::vector<uint64_t>& rows,
                                  const std::vector<uint64_t>& cols = {}) {
  std::vector<Task<Bf16>> t;
  for (size_t i = 0; i < rows.size(); ++i)
    t.push_back({Bf16{nullptr}, nullptr, nullptr, rows[i], cols.empty() ? 1 : cols[i], 1});
  return t;
}

// (task, first, first + chunk) for firsts 0, step, ... below `rows`.
void add_items(std::vector<Item>* out, uint64_t task, uint64_t rows, uint64_t step) {
  for (uint64_t s = 0; s < rows; s += step) out->push_back({task, s});
}

TEST(GemvGroup, WorkItemsFollowTheTotalRowCountInTaskOrder) {
  struct Case {
    std::vector<uint64_t> rows;
    uint64_t threads, chunk;
    std::vector<Item> items;
  };
  std::vector<Item> hundred_thirty;
  add_items(&hundred_thirty, 0, 100, 9);  // (0, 0) ... (0, 99): twelve items, the last of one row
  add_items(&hundred_thirty, 1, 30, 9);   // (1, 0) ... (1, 27): the last of three rows
  const std::vector<Case> cases = {
      {{100, 30}, 4, 9, hundred_thirty},
      {{10, 3}, 2, 4, {{0, 0}, {0, 4}, {0, 8}, {1, 0}}},
      {{2, 2, 2}, 2, 4, {{0, 0}, {1, 0}, {2, 0}}},
      {{1}, 8, 4, {{0, 0}}},
      {{1000, 5, 1043}, 8, 64, {}},
  };
  for (const Case& c : cases) {
    uint64_t total = 0;
    for (uint64_t r : c.rows) total += r;
    const uint64_t chunk = vok::chunk_rows(total, c.threads);
    EXPECT_EQ(chunk, c.chunk) << "threads " << c.threads;
    const std::vector<Task<Bf16>> tasks = row_tasks(c.rows);
    const vok::Buffer<Item> items = vok::gemv::work_items(tasks.data(), tasks.size(), chunk);
    std::vector<Item> expected = c.items;
    if (expected.empty())  // the last case: 16 + 1 + 17 items
      for (uint64_t t = 0; t < c.rows.size(); ++t) add_items(&expected, t, c.rows[t], c.chunk);
    ASSERT_EQ(items.size(), expected.size()) << "threads " << c.threads;
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].task, expected[i].task) << "item " << i;
      EXPECT_EQ(items[i].first, expected[i].first) << "item " << i;
    }
  }
  EXPECT_EQ(hundred_thirty.size(), 16u);
}

// Items are handed out costliest first (rows x cols), list order among
// equals: with equal widths, whole items in list order and then the short
// last items of the tasks, longest first.
TEST(GemvGroup, ClaimOrderEndsOnTheCheapestItems) {
  struct Case {
    std::vector<uint64_t> rows, cols;
    uint64_t chunk;
    std::vector<uint64_t> order;
  };
  const std::vector<Case> cases = {
      // items 0..11 of 100 rows (11 whole, the last of one row), 12..15 of 30
      // rows (the last of three)
      {{100, 30}, {}, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15, 11}},
      {{10, 3}, {}, 4, {0, 1, 3, 2}},  // 4, 4, 2 and 3 rows
      {{2, 2, 2}, {}, 4, {0, 1, 2}},   // equal short items keep list order
      {{8, 8}, {}, 4, {0, 1, 2, 3}},   // all whole
      {{8, 3}, {4, 100}, 4, {2, 0, 1}},  // 3 rows of 100 columns cost more than 4 of 4
  };
  for (const Case& c : cases) {
    const std::vector<Task<Bf16>> tasks = row_tasks(c.rows, c.cols);
    const vok::Buffer<Item> listed = vok::gemv::work_items(tasks.data(), tasks.size(), c.chunk);
    vok::Buffer<Item> items = vok::gemv::work_items(tasks.data(), tasks.size(), c.chunk);
    vok::gemv::order_for_claiming(tasks.data(), items.data(), items.size(), c.chunk);
    // The order as indices into the list.
    std::vector<uint64_t> order;
    for (uint64_t i = 0; i < items.size(); ++i)
      for (uint64_t k = 0; k < listed.size(); ++k)
        if (listed[k].task == items[i].task && listed[k].first == items[i].first) order.push_back(k);
    EXPECT_EQ(order, c.order) << "rows " << c.rows[0] << "+...";
  }
}

// A kernel that records which rows of which task it was asked for, and where.
struct Seen {
  uint64_t task, start, end;
  std::string thread;
  std::thread::id id;
};
std::mutex g_seen_mutex;
std::vector<Seen> g_seen;

void spy_kernel(const Bf16&, uint64_t, const float*, uint64_t, float* y, uint64_t, uint64_t start,
                uint64_t end) {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::lock_guard<std::mutex> lk(g_seen_mutex);
  // The tasks below carry their index in y (never written by the spy).
  g_seen.push_back({reinterpret_cast<uint64_t>(y), start, end, name, std::this_thread::get_id()});
}

std::vector<Seen> run_spy(const std::vector<uint64_t>& rows, uint64_t threads) {
  std::vector<Task<Bf16>> tasks = row_tasks(rows);
  uint64_t total = 0;
  for (uint64_t i = 0; i < tasks.size(); ++i) {
    tasks[i].y = reinterpret_cast<float*>(i);
    total += rows[i];
  }
  g_seen.clear();
  vok::gemv::run_group<Bf16>(&spy_kernel, tasks.data(), tasks.size(), total, threads);
  std::vector<Seen> s = g_seen;
  std::sort(s.begin(), s.end(), [](const Seen& a, const Seen& b) {
    return std::tie(a.task, a.start) < std::tie(b.task, b.start);
  });
  return s;
}

// A pool other than the default one, whose threads carry the count in their name.
uint64_t other_than_default(uint64_t want) {
  return vok::default_pool_size() == want ? want + 1 : want;
}

TEST(GemvGroup, ItemsRunOnThePoolForTheThreadCount) {
  // One matrix of one row is still one item on the pool, not on the caller.
  const uint64_t t8 = other_than_default(8);
  const std::string pool8 = "vok-gemv-" + std::to_string(t8) + "-";
  std::vector<Seen> s = run_spy({1}, t8);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].start, 0u);
  EXPECT_EQ(s[0].end, 1u);
  EXPECT_EQ(s[0].thread.rfind(pool8, 0), 0u) << s[0].thread;
  EXPECT_NE(s[0].id, std::this_thread::get_id());

  // 100 + 30 rows with 4 threads: rows [0, 9) ... [99, 100) and [0, 9) ...
  // [27, 30), every one once, all on the pool for 4.
  const uint64_t t4 = other_than_default(4);
  s = run_spy({100, 30}, t4);
  const uint64_t chunk = vok::chunk_rows(130, t4);
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> got, want;
  for (const Seen& v : s) {
    got.emplace_back(v.task, v.start, v.end);
    EXPECT_EQ(v.thread.rfind("vok-gemv-" + std::to_string(t4) + "-", 0), 0u) << v.thread;
  }
  for (uint64_t t = 0; t < 2; ++t)
    for (uint64_t r0 = 0, rows = t == 0 ? 100 : 30; r0 < rows; r0 += chunk)
      want.emplace_back(t, r0, std::min(rows, r0 + chunk));
  EXPECT_EQ(got, want);

  // Below two threads: every task over all its rows, in list order, on the
  // calling thread.
  g_seen.clear();
  std::vector<Task<Bf16>> tasks = row_tasks({3, 1, 7});
  for (uint64_t i = 0; i < 3; ++i) tasks[i].y = reinterpret_cast<float*>(i);
  vok::gemv::run_group<Bf16>(&spy_kernel, tasks.data(), 3, 11, 1);
  ASSERT_EQ(g_seen.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g_seen[i].task, i);
    EXPECT_EQ(g_seen[i].start, 0u);
    EXPECT_EQ(g_seen[i].end, tasks[i].rows);
    EXPECT_EQ(g_seen[i].id, std::this_thread::get_id());
  }
}

// ---- Argument checks ----

// Ten 2x32 single-vector matrices (zero weights), valid for every grouped
// export; a case edits the arguments before the call. Bf16 weights are
// 4-byte aligned, MXFP4 byte arrays sit at odd addresses. Slots beyond ten
// repeat the first ten (only failing calls use them).
constexpr uint64_t kSlots = 10, kMaxCount = 300;
constexpr uint64_t kLimit = uint64_t{1} << 61;

struct Args {
  enum : unsigned { W = 1, S = 2, ROWS = 4, COLS = 8, X = 16, BATCH = 32, Y = 64 };
  uint64_t count = 3, threads = 2;
  unsigned nulls = 0;  // array pointers passed as null
  std::vector<const uint8_t*> w, s;
  std::vector<uint64_t> rows, cols, batch;
  std::vector<const float*> x;
  std::vector<float*> y;
};

struct Storage {
  alignas(4) uint8_t w[kSlots][2 * 32 * 2 + 4] = {};
  uint8_t s[kSlots][3] = {};
  alignas(4) float x[kSlots][32 + 1] = {};
  alignas(4) float y[kSlots][2 + 1];
};

Args valid_args(Storage& st, bool odd_bytes) {
  Args a;
  for (uint64_t i = 0; i < kMaxCount; ++i) {
    const uint64_t k = i % kSlots;
    a.w.push_back(st.w[k] + (odd_bytes ? 1 : 0));
    a.s.push_back(st.s[k] + 1);
    a.rows.push_back(2);
    a.cols.push_back(32);
    a.batch.push_back(1);
    a.x.push_back(st.x[k]);
    a.y.push_back(st.y[k]);
  }
  return a;
}

const float* misaligned(const float* p) {
  return reinterpret_cast<const float*>(reinterpret_cast<const char*>(p) + 2);
}

struct ArgCase {
  const char* name;
  int32_t status;
  std::function<void(Args&)> edit;
};

void fill_rows(Args& a, uint64_t last) {
  a.count = 258;
  for (uint64_t i = 0; i < 256; ++i) a.rows[i] = (uint64_t{1} << 56) - 1;
  a.rows[256] = last;
}

// The cases every grouped export shares.
std::vector<ArgCase> common_cases() {
  return {
      {"valid", 0, [](Args&) {}},
      {"null weights array", -1, [](Args& a) { a.nulls |= Args::W; }},
      {"null rows array", -1, [](Args& a) { a.nulls |= Args::ROWS; }},
      {"null cols array", -1, [](Args& a) { a.nulls |= Args::COLS; }},
      {"null x array", -1, [](Args& a) { a.nulls |= Args::X; }},
      {"null batch array", -1, [](Args& a) { a.nulls |= Args::BATCH; }},
      {"null y array", -1, [](Args& a) { a.nulls |= Args::Y; }},
      {"null batch array, count 0", -1, [](Args& a) { a.nulls |= Args::BATCH; a.count = 0; }},
      {"count 0", -6, [](Args& a) { a.count = 0; }},
      {"null weights[1]", -1, [](Args& a) { a.w[1] = nullptr; }},
      {"null x[2]", -1, [](Args& a) { a.x[2] = nullptr; }},
      {"null y[1]", -1, [](Args& a) { a.y[1] = nullptr; }},
      {"cols[0] 0 before null x[1]", -6, [](Args& a) { a.cols[0] = 0; a.x[1] = nullptr; }},
      {"rows[1] 0", -6, [](Args& a) { a.rows[1] = 0; }},
      {"batch[2] 0", -6, [](Args& a) { a.batch[2] = 0; }},
      {"rows*cols at the limit", -6, [](Args& a) { a.rows[1] = kLimit / 32; }},
      {"rows*cols one block below the limit passes, then null weights[1]", -1,
       [](Args& a) { a.rows[0] = kLimit / 32 - 1; a.w[1] = nullptr; }},
      {"batch*cols at the limit", -6, [](Args& a) { a.batch[1] = kLimit / 32; }},
      {"batch*rows at the limit", -6, [](Args& a) { a.rows[1] = kLimit / 64; a.batch[1] = 64; }},
      {"batch*rows below the limit passes, then null y[1]", -1,
       [](Args& a) { a.rows[0] = kLimit / 64; a.batch[0] = 63; a.y[1] = nullptr; }},
      {"x[1] at 2 mod 4", -6, [](Args& a) { a.x[1] = misaligned(a.x[1]); }},
      {"y[0] at 2 mod 4", -6, [](Args& a) { a.y[0] = const_cast<float*>(misaligned(a.y[0])); }},
      // 256 matrices of 2^56 - 1 rows sum to 2^64 - 256: 255 more rows fit
      // exactly, 256 more overflow at matrix 256, which then decides even
      // though matrix 257 has a null pointer.
      {"total rows overflow before a null weights", -6,
       [](Args& a) { fill_rows(a, 256); a.w[257] = nullptr; }},
      {"total rows reach 2^64 - 1, then null weights", -1,
       [](Args& a) { fill_rows(a, 255); a.w[257] = nullptr; }},
      {"threads 1025", -6, [](Args& a) { a.threads = 1025; }},
      {"threads 1025 after a null y[2]", -1, [](Args& a) { a.threads = 1025; a.y[2] = nullptr; }},
      // The task list of 2^64 - 1 records has no representable size: an
      // internal fault before any matrix is looked at.
      {"count beyond any task list", -7,
       [](Args& a) { a.count = UINT64_MAX; a.w[0] = nullptr; }},
      // A huge count whose list could be sized: matrices fail in order as
      // usual, without records being reserved for all of them.
      {"huge count, null weights[1]", -1, [](Args& a) { a.count = uint64_t{1} << 50; a.w[1] = nullptr; }},
  };
}

// Runs each case on fresh valid arguments; every y buffer (also those of
// matrices checked before the failing one) must be untouched on a failure,
// and fully written on success.
void check_table(const std::vector<ArgCase>& cases, bool odd_bytes,
                 const std::function<int32_t(const Args&)>& call, const std::string& what) {
  for (const ArgCase& c : cases) {
    Storage st;
    for (auto& y : st.y)
      for (float& v : y) v = vref::kSentinel;
    Args a = valid_args(st, odd_bytes);
    c.edit(a);
    EXPECT_EQ(call(a), c.status) << what << ": " << c.name;
    for (uint64_t k = 0; k < kSlots; ++k) {
      for (uint64_t j = 0; j < 3; ++j) {
        const bool written = c.status == 0 && k < a.count && j < 2;
        EXPECT_EQ(vt::bits(st.y[k][j]) == vt::bits(vref::kSentinel), !written)
            << what << ": " << c.name << ", y of slot " << k << " element " << j;
      }
    }
  }
}

TEST(GemvGroup, Bf16ArgumentChecksInOrderLeaveEveryYUntouched) {
  std::vector<ArgCase> cases = common_cases();
  cases.push_back({"weights[1] at an odd address", -6, [](Args& a) { a.w[1] += 1; }});
  check_table(cases, false, [](const Args& a) {
    std::vector<const uint16_t*> w;
    for (const uint8_t* p : a.w) w.push_back(reinterpret_cast<const uint16_t*>(p));
    return vok_gemv_bf16_group(a.count, a.nulls & Args::W ? nullptr : w.data(),
                               a.nulls & Args::ROWS ? nullptr : a.rows.data(),
                               a.nulls & Args::COLS ? nullptr : a.cols.data(),
                               a.nulls & Args::X ? nullptr : a.x.data(),
                               a.nulls & Args::BATCH ? nullptr : a.batch.data(),
                               a.nulls & Args::Y ? nullptr : a.y.data(), a.threads);
  }, "bf16");
}

TEST(GemvGroup, Mxfp4ArgumentChecksInOrderLeaveEveryYUntouched) {
  std::vector<ArgCase> cases = common_cases();
  cases.push_back({"cols[0] 48 before null weights[1]", -6,
                   [](Args& a) { a.cols[0] = 48; a.w[1] = nullptr; }});
  cases.push_back({"cols[2] 16", -6, [](Args& a) { a.cols[2] = 16; }});
  auto separate_call = [](const Args& a, const uint8_t* const* scales) {
    return vok_gemv_mxfp4_group(a.count, a.nulls & Args::W ? nullptr : a.w.data(), scales,
                                a.nulls & Args::ROWS ? nullptr : a.rows.data(),
                                a.nulls & Args::COLS ? nullptr : a.cols.data(),
                                a.nulls & Args::X ? nullptr : a.x.data(),
                                a.nulls & Args::BATCH ? nullptr : a.batch.data(),
                                a.nulls & Args::Y ? nullptr : a.y.data(), a.threads);
  };
  std::vector<ArgCase> separate = cases;
  separate.push_back({"null scales array", -1, [](Args& a) { a.nulls |= Args::S; }});
  separate.push_back({"null scales[1]", -1, [](Args& a) { a.s[1] = nullptr; }});
  separate.push_back({"rows[0] 0 before null scales[1]", -6, [](Args& a) { a.rows[0] = 0; a.s[1] = nullptr; }});
  check_table(separate, true, [&](const Args& a) {
    return separate_call(a, a.nulls & Args::S ? nullptr : a.s.data());
  }, "separate");
  check_table(cases, true, [](const Args& a) {
    return vok_gemv_mxfp4_ggml_group(a.count, a.nulls & Args::W ? nullptr : a.w.data(),
                                     a.nulls & Args::ROWS ? nullptr : a.rows.data(),
                                     a.nulls & Args::COLS ? nullptr : a.cols.data(),
                                     a.nulls & Args::X ? nullptr : a.x.data(),
                                     a.nulls & Args::BATCH ? nullptr : a.batch.data(),
                                     a.nulls & Args::Y ? nullptr : a.y.data(), a.threads);
  }, "ggml");
  // The block layout never reads scales: not the array, not its entries.
  Storage st;
  Args a = valid_args(st, true);
  std::vector<const uint8_t*> no_scales(kMaxCount, nullptr);
  EXPECT_EQ(vok::gemv_mxfp4_group_core(a.count, a.w.data(), no_scales.data(), a.rows.data(),
                                       a.cols.data(), a.x.data(), a.batch.data(), a.y.data(), 2,
                                       Mx4Layout::Ggml),
            0);
}

}  // namespace
