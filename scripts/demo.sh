#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the demo: the library version,
# then the simulated device (tovix-sim, on a pseudo-terminal and on loopback
# UDP) driven through the library by the tovix command-line tool. The
# simulator is stopped on every exit path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
"$build/tools/hello/tovix-hello"

tovix="$build/tools/cli/tovix"
uris=$(mktemp)
sim_pid=""
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -f "$uris"
}
trap stop_sim EXIT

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
echo "\$ tovix $com_uri set a 9 9    (module 9 does not exist)"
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
