// The scans of the levels this processor runs, expanded from SCAN_LEVELS.
#include <iterator>

#include "frame/isa.h"
#include "sample/row.h"

namespace vok::sample {
namespace {

// Whether this processor runs the kernels of `level` (the environment's
// choice of level does not apply to sampling).
bool level_runs(Isa level) {
  const CpuFeatures f = read_cpu_features();
  if (level == Isa::Avx512) return choose_isa(f, nullptr) == Isa::Avx512;
  if (level == Isa::Avx2) return choose_isa(f, "avx2") == Isa::Avx2;
  return true;
}

struct Runnable {
  const Scans* list[std::size(SCAN_LEVELS)];
  int count = 0;
  Runnable() {
    for (const ScanLevel& l : SCAN_LEVELS)
      if (level_runs(l.level)) list[count++] = l.scans;
  }
};

}  // namespace

const Scans* const* scan_forms(int* count) {
  static const Runnable runnable;
  *count = runnable.count;
  return runnable.list;
}

const Scans& best_scans() {
  int n;
  return *scan_forms(&n)[0];
}

}  // namespace vok::sample
