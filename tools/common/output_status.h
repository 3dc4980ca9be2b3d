// The exit status of a tool whose results went to standard output: 1, after
// "<what> to standard output: <reason>" on standard error, when they could not
// all be written there (a full disk, a closed pipe), so that a caller never
// takes lost output for a finished run; else `status`.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace voktools {

inline int output_status(const char* what, int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s to standard output: %s\n", what, std::strerror(errno));
    return 1;
  }
  return status;
}

}  // namespace voktools
