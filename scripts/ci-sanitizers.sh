#!/usr/bin/env bash
# The sanitizer stages of CI, each timed:
#  1. ASan+UBSan build, the whole suite;
#  2. TSan build, the tests labelled concurrent;
#  3. every fuzzer for FUZZ_SECONDS (default 60) on its corpus.
# Any sanitizer report fails the run. Tests labelled no_sanitizer (loading the
# library into another runtime, installing it) are left to the normal suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

stage() {
  local name=$1
  shift
  local start=$SECONDS
  echo "=== $name"
  "$@"
  echo "=== $name: $((SECONDS - start)) s"
}

asan() {
  BUILD_DIR="$root/build-asan" "$root/scripts/build.sh" -DTOVIX_SANITIZE=address -DTOVIX_BUILD_BENCHMARKS=OFF
  cd "$root/build-asan"
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --output-on-failure -j"$jobs" -LE no_sanitizer
}

tsan() {
  BUILD_DIR="$root/build-tsan" "$root/scripts/build.sh" -DTOVIX_SANITIZE=thread -DTOVIX_BUILD_BENCHMARKS=OFF
  cd "$root/build-tsan"
  TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
    ctest --output-on-failure -j"$jobs" -L concurrent -LE no_sanitizer -E 'ManyLinks\.TenThousandCycles'
  # (That stress test of 10 000 link cycles outlasts its limit under TSan; the
  # ASan stage runs it.)
}

fuzz() { "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-60}"; }

stage "ASan+UBSan: whole suite" asan
stage "TSan: concurrent tests" tsan
stage "fuzzers" fuzz
