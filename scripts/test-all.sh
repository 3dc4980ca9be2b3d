#!/usr/bin/env bash
# Builds the library and runs the whole test suite, every suite at each
# instruction-set level (automatic, avx2, scalar).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release
