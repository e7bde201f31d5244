#!/usr/bin/env bash
# Sets up a fresh machine, builds and runs every test. Arguments go to ctest
# (for example -LE slow to skip the long protocol time limits).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
cd "${BUILD_DIR:-$root/build}"
ctest --output-on-failure -j"$(nproc)" "$@"
