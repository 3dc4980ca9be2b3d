#!/usr/bin/env bash
# Builds the library and runs the whole test suite, every suite at each
# instruction-set level (automatic, avx2, scalar).
set -euo pipefail
cd "$(dirname "$0")/.."
# The Python binding's tests run on Debian's own python3 with its numpy and pytest.
if ! /usr/bin/python3 -c 'import numpy, pytest' 2>/dev/null; then
  apt-get install -y python3-numpy python3-pytest
fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release
