#!/usr/bin/env bash
# Builds the Debian packages tovix (library, programs and the Python package)
# and tovix-dev (header, pkg-config file, CMake package), and the wheel of the
# Python package, into ${BUILD_DIR:-build}/packages and prints their paths.
# Install them with: apt-get install ./build/packages/*.deb; the wheel with pip.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
# Extra arguments go to cmake. The packages hold only the library, the four
# programs and the development files, never tests or benchmarks.
"$root/scripts/build.sh" "$@"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$build/packages" >/dev/null)
rm -rf "$build/packages/_CPack_Packages"
ls "$build"/packages/*.deb
"$root/scripts/python-wheel.sh" "$build/packages"
