#!/usr/bin/env bash
# Builds and runs vok-bench, the main job: the memory read-bandwidth probe,
# then every kernel family at model-sized shapes. Extra arguments go to
# vok-bench (--filter TEXT, --quick, --json).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target vok-bench
exec ./build/vok-bench "$@"
