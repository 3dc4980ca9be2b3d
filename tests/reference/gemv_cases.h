// Test helpers of the matrix-vector suites: run every kernel variant this
// processor supports, and an export at every test thread count, against an
// expected y, with y pre-filled by a sentinel so unwritten entries show.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gemv/kernels.h"
#include "support.h"

namespace vref {

inline constexpr float kSentinel = 1234.5f;

// Every variant of the kind at every supported level, over all rows at once and
// over two uneven row ranges (a split inside a 4-row group).
template <class W>
void check_variants(const W& w, uint64_t rows, uint64_t cols, const float* x, uint64_t batch,
                    const std::vector<float>& expected, const std::string& what) {
  for (vok::Isa level : vt::supported_levels()) {
    for (const auto& v : vok::gemv::Variants<W>::list) {
      if (v.level != level) continue;
      std::vector<float> y(batch * rows, kSentinel);
      v.fn(w, cols, x, batch, y.data(), rows, 0, rows);
      EXPECT_TRUE(vt::same_bits(expected.data(), y.data(), y.size(), what + " " + v.name));
      if (rows > 1) {
        const uint64_t cut = rows / 2 + 1 < rows ? rows / 2 + 1 : rows / 2;
        std::vector<float> z(batch * rows, kSentinel);
        v.fn(w, cols, x, batch, z.data(), rows, 0, cut);
        v.fn(w, cols, x, batch, z.data(), rows, cut, rows);
        EXPECT_TRUE(vt::same_bits(expected.data(), z.data(), z.size(),
                                  what + " " + v.name + " split at " + std::to_string(cut)));
      }
    }
  }
}

// call(y, threads) runs the export; every thread count must give `expected`.
inline void check_export(const std::function<int32_t(float*, uint64_t)>& call,
                         const std::vector<float>& expected, const std::string& what) {
  for (uint64_t t : vt::kThreadCounts) {
    std::vector<float> y(expected.size(), kSentinel);
    ASSERT_EQ(call(y.data(), t), 0) << what << " threads " << t;
    EXPECT_TRUE(vt::same_bits(expected.data(), y.data(), y.size(),
                              what + " threads " + std::to_string(t)));
  }
}

// One row of an argument table: the call must return `status` and leave y
// untouched.
struct ArgCase {
  const char* name;
  int32_t status;
  std::function<int32_t(float* y)> call;
};

inline void check_arg_table(const std::vector<ArgCase>& cases, size_t y_len) {
  for (const ArgCase& c : cases) {
    std::vector<float> y(y_len + 1, kSentinel);
    EXPECT_EQ(c.call(y.data()), c.status) << c.name;
    for (float v : y) ASSERT_EQ(vt::bits(v), vt::bits(kSentinel)) << c.name << ": y was written";
  }
}

}  // namespace vref
