#!/usr/bin/env bash
# Builds in release mode (into ${BUILD_DIR:-build-bench}) and runs every
# benchmark: serial, UDP, network devices (also with 1000 devices open) and
# the secure link. Prints each benchmark's own output, then one table of
# figures, ratios and targets. Each ratio is measured against its baseline in
# the same run. Run as root, the network benchmarks keep to a network
# namespace of their own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
devices=${BENCH_DEVICES:-1000}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j"$(nproc)" bench_serial bench_udp bench_zemra veska_bench >/dev/null

output=$(mktemp)
trap 'rm -f "$output"' EXIT
run() {
  echo "== $*"
  "$@" | tee -a "$output"
}
run "$build/bench/serial/bench_serial"
run "$build/bench/udp/bench_udp"
run "$build/bench/net/bench_zemra"
# Pinned to one processor the network figures measure work rather than how
# fast this machine wakes an idle processor, which varies widely.
echo "== (one processor)"
taskset -c 0 "$build/bench/net/bench_zemra" | sed 's/^summary|\([^|]*\)/summary|\1 (1 CPU)/' | tee -a "$output"
run "$build/bench/net/bench_zemra" --devices "$devices"
run "$build/bench/veska/veska_bench"

echo
echo "Summary (ratios against baselines measured in this run)"
{
  echo "measure|figures|ratio|target|verdict"
  grep '^summary|' "$output" | cut -d'|' -f2-
} | awk -F'|' '{ printf "%-52s %-46s %6s  %-9s %s\n", $1, $2, $3, $4, $5 }'
