// The scans of the levels this processor runs, expanded from SCAN_LEVELS.
#include <iterator>

#include "frame/isa.h"
#include "sample/row.h"

namespace vok::sample {
namespace {

// Sampling uses the best level this processor runs: the environment's
// choice of level does not apply to it.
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
