#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) into ${BUILD_DIR:-build-fuzz}
# and runs each for SECONDS (default 60) on its seed corpus in fuzz/corpus.
# New inputs go to a scratch copy, so the repository's corpus stays as it is.
# Any crash, leak or sanitizer report fails the run; its input is kept in
# ${BUILD_DIR}/findings.
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
BUILD_DIR=$build "$root/scripts/build.sh" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTOVIX_FUZZ=ON -DTOVIX_BUILD_TESTS=OFF -DTOVIX_BUILD_BENCHMARKS=OFF
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
mkdir -p "$build/findings"
failed=()
for corpus in "$root"/fuzz/corpus/*/; do
  name=$(basename "$corpus")
  work="$build/corpus/$name"
  mkdir -p "$work"
  cp -n "$corpus"* "$work"/ 2>/dev/null || true
  echo "== $name: ${seconds} s"
  if ! "$build/fuzz/$name" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$build/findings/$name-" "$work" 2>"$build/$name.log"; then
    tail -n 40 "$build/$name.log"
    failed+=("$name")
  fi
  grep -E '^stat::number_of_executed_units|^Done [0-9]+ runs' "$build/$name.log" | tail -n 2 || true
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $build/findings)"
  exit 1
fi
echo "fuzzing: every target ran ${seconds} s without a finding"
