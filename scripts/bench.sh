#!/usr/bin/env bash
# Builds and runs vok-bench, the main job: the machine's read-bandwidth and
# FMA probes, then every kernel family at model-sized shapes. Extra arguments
# go to vok-bench (see ./build/vok-bench --help). The build's own output goes
# to standard error, so `--json` leaves only JSON on standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset release >&2
cmake --build --preset release -j "$jobs" --target vok-bench >&2
exec ./build/vok-bench "$@"
