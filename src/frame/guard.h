// The catch-all boundary of every export: no exception ever reaches the host.
#pragma once

#include <cstdio>
#include <exception>

#include "frame/status.h"

namespace vok {

void report_fault(const char* where, const char* what) noexcept;

// Runs body() and returns its result; an escaping exception is destroyed,
// described on stderr, and turned into `fault`.
template <class R, class F>
R guard(const char* where, R fault, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    report_fault(where, e.what());
  } catch (...) {
    report_fault(where, "unknown exception");
  }
  return fault;
}

}  // namespace vok
