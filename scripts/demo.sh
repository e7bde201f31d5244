#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
"$build/tools/hello/tovix-hello"
