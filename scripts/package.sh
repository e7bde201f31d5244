#!/usr/bin/env bash
# Builds the Debian packages libtovix1, libtovix-dev, tovix-tools and
# python3-tovix (and their -dbgsym packages) with dpkg-buildpackage from a
# copy of the checkout, into ${PACKAGE_DIR:-${BUILD_DIR:-build}/packages}, and
# prints their paths, with the wheel of the Python package beside them.
# Install them with: apt-get install ./build/packages/*.deb; the wheel with pip.
#
# TOVIX_MAINTAINER="Name <address>" sets the packages' maintainer. The built-in
# users' keys are taken from the build tree's CMake cache when there is one
# (so the packaged library meets an adapter of that tree), else they are
# random for this package build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=${PACKAGE_DIR:-$build/packages}
"$root/scripts/install-deps.sh"

# A fixed place for the copy, so that ccache finds the objects of the last run.
stage=$build/package-build
source=$stage/libtovix
rm -rf "$stage"
mkdir -p "$source"
git -C "$root" ls-files -z --cached --others --exclude-standard |
  (cd "$root" && xargs -0 tar --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$source"

if [ -n "${TOVIX_MAINTAINER:-}" ]; then
  [[ $TOVIX_MAINTAINER =~ ^[^\<\>]+\ \<[^\<\>@\ ]+@[^\<\>@\ ]+\>$ ]] ||
    { echo "package.sh: TOVIX_MAINTAINER must read \"Name <address>\"" >&2; exit 2; }
  sed -i "s|^Maintainer: .*|Maintainer: $TOVIX_MAINTAINER|" "$source/debian/control"
  sed -i "s|^ -- [^<]*<[^>]*>| -- $TOVIX_MAINTAINER|" "$source/debian/changelog"
fi

keys_cache=""
if [ -f "$build/CMakeCache.txt" ]; then
  keys_cache=$stage/keys.cmake
  (umask 077 && sed -n 's/^\(TOVIX_KEY_[A-Z0-9_]*\):STRING=\([0-9A-Fa-f]*\)$/set(\1 "\2" CACHE STRING "")/p' \
    "$build/CMakeCache.txt" >"$keys_cache")
fi

log=$stage/dpkg-buildpackage.log
if ! (cd "$source" && CMAKE_C_COMPILER_LAUNCHER=$(command -v ccache || true) \
      CMAKE_CXX_COMPILER_LAUNCHER=$(command -v ccache || true) \
      DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" TOVIX_KEYS_CACHE=$keys_cache \
      dpkg-buildpackage -b -us -uc) >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "package.sh: dpkg-buildpackage failed; the whole log is in $log" >&2
  exit 1
fi
rm -rf "$out"
mkdir -p "$out"
mv "$stage"/*.deb "$out"/
rm -rf "$source" "$keys_cache"
ls "$out"/*.deb
"$root/scripts/python-wheel.sh" "$out"
