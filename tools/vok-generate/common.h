// Shared bits of vok-generate: the error type every stage throws, and the
// per-export timing table printed at the end of a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "synth.h"

namespace gen {

// A problem with the input or a failed library call. main() prints the
// message and exits with a non-zero status; nothing else ends the program.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Wall time and call count of every library export the tool called.
class Stats {
 public:
  struct Row {
    std::string name;
    uint64_t calls = 0;
    double seconds = 0;
  };

  static Stats& global() {
    static Stats stats;
    return stats;
  }

  // Runs one export call, books its time under `name` and turns a non-zero
  // status into a Failure naming the export.
  template <class Call>
  void call(const char* name, Call&& fn) {
    auto start = std::chrono::steady_clock::now();
    int64_t status = fn();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Row& r = row(name);
    r.calls += 1;
    r.seconds += s;
    if (status != 0) {
      throw Failure(std::string(name) + " failed with status " + std::to_string(status) + " (" +
                    status_text(status) + ")");
    }
  }

  Row& row(const char* name) {
    for (Row& r : rows_) {
      if (r.name == name) return r;
    }
    rows_.push_back(Row{name});
    return rows_.back();
  }

  const std::vector<Row>& rows() const { return rows_; }

  // Total seconds of the rows whose name starts with `prefix`.
  double seconds(const std::string& prefix) const {
    double s = 0;
    for (const Row& r : rows_) {
      if (r.name.compare(0, prefix.size(), prefix) == 0) s += r.seconds;
    }
    return s;
  }

  static const char* status_text(int64_t status) { return synth::status_text(status); }

 private:
  std::vector<Row> rows_;
};

}  // namespace gen
