#!/usr/bin/env bash
# Sets up a fresh machine, builds the programs it runs, and runs the demo: the library version,
# then the simulated device (tovix-sim, on a pseudo-terminal and on loopback
# UDP) driven through the library by the tovix command-line tool, and last the
# same device behind a network adapter (tovix-adapter) over the secure link.
# The simulator and the adapter are stopped on every exit path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${BUILD_DIR:-$root/build}
# Only the four programs the demo runs, quietly; the log is shown if it fails.
build_log=$(mktemp)
echo "building the library and the demo's programs in $build ..."
if ! { cmake -S "$root" -B "$build" -G Ninja &&
       ninja -C "$build" -j"$(nproc)" tovix_cli tovix-sim tovix-adapter tovix-hello; } >"$build_log" 2>&1; then
  cat "$build_log"
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"

echo
echo "== the library's version, and a log line: tovix-hello opens a URI with an unknown scheme on purpose =="
"$build/tools/hello/tovix-hello"

tovix="$build/tools/cli/tovix"
uris=$(mktemp)
adapter_log=$(mktemp)
sim_pid=""
adapter_pid=""
stop_all() {
  for pid in $adapter_pid $sim_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -f "$uris" "$adapter_log"
}
trap stop_all EXIT

"$build/tools/sim/tovix-sim" --udp 0 >"$uris" &
sim_pid=$!
for _ in $(seq 50); do
  grep -q '^udp:' "$uris" && break
  sleep 0.1
done
com_uri=$(grep '^com:' "$uris")
udp_uri=$(grep '^udp:' "$uris")

run() {
  echo "\$ tovix $*"
  "$tovix" "$@"
}

echo
echo "== simulated device on $com_uri =="
run "$com_uri" info
run "$com_uri" chain
run "$com_uri" set a 1 3
run "$com_uri" set b 2 5
run "$com_uri" get a
run "$com_uri" get b
echo "\$ tovix $com_uri profile get"
"$tovix" "$com_uri" profile get | tee "$uris.profile"
run "$com_uri" off
run "$com_uri" profile set "$uris.profile"
run "$com_uri" get b
run "$com_uri" save
run "$com_uri" read
run "$com_uri" reset
echo "\$ tovix $com_uri set a 9 9"
echo "  (deliberate: the chain has 3 modules, so the device refuses module 9; tovix says so and exits with 1)"
"$tovix" "$com_uri" set a 9 9 || echo "exit status $?"
rm -f "$uris.profile"

echo
echo "== the same kind of device over UDP on $udp_uri =="
run "$udp_uri" info
run "$udp_uri" chain
run "$udp_uri" set a 3 4
run "$udp_uri" set b 1 8
run "$udp_uri" get a
run "$udp_uri" get b
run "$udp_uri" profile get

echo
echo "== the pseudo-terminal device behind a network adapter, serial number 1234 =="
"$build/tools/adapter/tovix-adapter" --device "1234=$com_uri" >"$adapter_log" &
adapter_pid=$!
for _ in $(seq 50); do
  grep -q 'listening' "$adapter_log" && break
  kill -0 "$adapter_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q 'listening' "$adapter_log"; then
  cat "$adapter_log"
  echo "tovix-adapter did not start (is port 49150 in use?)"
  exit 1
fi
zemra_uri="ze-mra://127.0.0.1/1234"
run "$zemra_uri" info
run "$zemra_uri" set a 2 7
run "$zemra_uri" get a
run "$zemra_uri" profile get
echo
echo "adapter's log:"
cat "$adapter_log"
