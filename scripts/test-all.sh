#!/usr/bin/env bash
# Builds the library and runs the whole test suite: every suite at each
# instruction-set level (automatic, avx2, scalar) in the release build with
# GCC and again with clang, then the same suite under AddressSanitizer+UBSan
# and under ThreadSanitizer, then a short libFuzzer pass over every export
# family.
#   VOK_TEST_STAGES="release clang asan tsan fuzz"  picks stages (default: all)
#   VOK_FUZZ_RUNS=20000                        executions per fuzz target
set -euo pipefail
cd "$(dirname "$0")/.."
# The Python binding's tests run on Debian's own python3 with its numpy and
# pytest; the offline pip install of the package needs venv and setuptools.
if ! /usr/bin/python3 -c 'import numpy, pytest, ensurepip, venv, setuptools' 2>/dev/null; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-numpy \
    python3-pytest python3-venv python3-setuptools
fi
jobs=$(nproc 2>/dev/null || echo 2)
stages=${VOK_TEST_STAGES:-release clang asan tsan fuzz}
if [[ " $stages " == *" clang "* ]] && ! command -v clang++ >/dev/null; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang
fi
passed=0
failed=0
models_missing=""

run_preset() {
  local preset=$1
  echo "=== $preset: build" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  # The end-to-end model tests skip when the shipped model is missing: say
  # so in the summary (with CI=true they fail instead).
  local dir=build-$preset
  [[ $preset == release ]] && dir=build
  local models
  models=$(sed -n 's/^VOK_MODELS_DIR:[A-Z]*=//p' "$dir/CMakeCache.txt")
  if [[ -n $models && ( ! -f $models/stories260K.bin || ! -f $models/tok512.bin ) ]]; then
    models_missing=$models
  fi
  echo "=== $preset: test" >&2
  local log
  log=$(mktemp)
  if ctest --preset "$preset" 2>&1 | tee "$log"; then :; fi
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true)
  rm -f "$log"
  if [[ -z "$line" ]]; then
    echo "=== $preset: ctest gave no summary" >&2
    failed=$((failed + 1))
    return
  fi
  local f total
  f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + total - f))
  failed=$((failed + f))
}

for stage in $stages; do
  case $stage in
    release|clang|asan|tsan) run_preset "$stage" ;;
    fuzz)
      echo "=== fuzz" >&2
      if ./scripts/fuzz.sh "${VOK_FUZZ_RUNS:-20000}"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
      ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done

if [[ -n $models_missing ]]; then
  echo "tests: WARNING: the end-to-end model tests were SKIPPED: no stories260K.bin and tok512.bin in $models_missing" >&2
  if [[ ${CI:-} == true || ${CI:-} == 1 ]]; then failed=$((failed + 1)); fi
fi
# Every suite runs each level the processor has; say which ones it lacks, so a
# pass on a smaller machine is not read as a pass of those levels.
flags=$(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null || true)
for level in "avx512:avx512f avx512bw avx512vl" "avx2:avx2 fma"; do
  missing=""
  for f in ${level#*:}; do [[ " $flags " == *" $f "* ]] || missing="$missing $f"; done
  if [[ -n $missing ]]; then
    echo "tests: NOTE: this processor lacks$missing: the ${level%%:*} kernels were built but not run" >&2
  fi
done
echo "tests: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
