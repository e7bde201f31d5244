#!/usr/bin/env bash
# run_isolated.sh COMMAND...: as root, runs COMMAND in a network namespace of
# its own with loopback up, so that it may use port 49150 beside other tests;
# otherwise runs it as it is (the test then holds the port's lock).
set -euo pipefail
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
  exec unshare --net bash -c 'ip link set lo up && exec "$@"' run_isolated "$@"
fi
exec "$@"
