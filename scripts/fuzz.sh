#!/usr/bin/env bash
# Builds the libFuzzer targets (one per export family) with clang, ASan and
# UBSan, seeds each corpus with the edge patterns of the argument tables, and
# runs every target for a fixed number of executions (default 20000).
# Usage: scripts/fuzz.sh [RUNS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20000}
shift || true
targets=${*:-gemv attn delta sample direct}

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz: installing clang and its runtime libraries" >&2
  apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
fi

# The targets link the library's own objects, built with the flags it ships
# with; the fuzz preset adds only the instrumentation. A build directory left
# by the former stand-alone fuzz project is set up afresh.
if grep -qs '^CMAKE_HOME_DIRECTORY.*/fuzz$' build-fuzz/CMakeCache.txt; then rm -rf build-fuzz; fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >build-fuzz.log 2>&1 || { tail -40 build-fuzz.log; exit 1; }

work=$(mktemp -d "${PWD}/build-fuzz/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
export VOK_FUZZ_DIR="$work"
for t in $targets; do
  corpus="$work/corpus-$t"
  mkdir -p "$corpus"
  # Each byte value k repeated selects case k of every table in a target.
  for k in $(seq 0 31); do
    head -c 256 /dev/zero | tr '\0' "\\$(printf '%03o' "$k")" >"$corpus/repeat-$k"
  done
  head -c 512 /dev/zero >"$corpus/zeros"
  head -c 512 /dev/zero | tr '\0' '\377' >"$corpus/ones"
  for n in 16 200 2000; do head -c "$n" /dev/urandom >"$corpus/random-$n"; done
  echo "fuzz: $t, $runs executions" >&2
  ASAN_OPTIONS=detect_leaks=1 ./build-fuzz/fuzz/${t}_fuzz -runs="$runs" -max_len=4096 -seed=1 \
    -print_final_stats=1 "$corpus" 2>"$work/$t.log" || { tail -40 "$work/$t.log"; exit 1; }
  grep -E "stat::number_of_executed_units" "$work/$t.log" | sed "s/^/fuzz: $t /" >&2
done
echo "fuzz: all targets passed"
