#!/usr/bin/env bash
# What a user of an installed libtovix does, one step per call:
#   user_tests.sh STEP BUILD_DIR SOURCE_DIR PREFIX [PYTHON]
# install       cmake --install into PREFIX; checks the tree and runs the installed tovix
# pkg-config    builds the README's C example with pkg-config and runs it
# find-package  builds examples/ with find_package(tovix) and runs them
# python        runs the Python example on the installed library (pip-installed when pip is there)
# deb           builds the Debian packages, unpacks them and runs the demo's tovix commands
# Every device is a tovix-sim of the installed tree, stopped on every exit path.
# (grep -q never reads a pipe: under pipefail its early exit would fail the writer.)
set -euo pipefail
step=$1 build=$2 source=$3 prefix=$4 python=${5:-python3}
libdir=$prefix/lib
work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Starts the installed tovix-sim; sets com_uri and udp_uri.
start_sim() {
  "$prefix/bin/tovix-sim" --udp 0 "$@" >"$work/uris" &
  sim_pid=$!
  for _ in $(seq 100); do
    [ "$(wc -l <"$work/uris")" -ge 2 ] && break
    sleep 0.05
  done
  com_uri=$(sed -n 1p "$work/uris")
  udp_uri=$(sed -n 2p "$work/uris")
  [ -n "$udp_uri" ] || fail "tovix-sim did not start"
}

expect_output() { # expect_output TEXT COMMAND...
  local text=$1; shift
  local out
  out=$("$@" 2>&1) || fail "$* exited with $?: $out"
  grep -qF -- "$text" <<<"$out" || fail "$* printed no \"$text\": $out"
}

case $step in
install)
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  for f in lib/libtovix.so.1 lib/libtovix.so include/tovix.h lib/pkgconfig/tovix.pc \
           lib/cmake/tovix/tovixConfig.cmake lib/cmake/tovix/tovixConfigVersion.cmake \
           lib/cmake/tovix/tovixTargets.cmake bin/tovix bin/tovix-sim bin/tovix-adapter bin/tovix-keys \
           share/man/man1/tovix.1 share/man/man1/tovix-sim.1 share/man/man1/tovix-keys.1 \
           share/man/man8/tovix-adapter.8 share/man/man3/libtovix.3; do
    [ -e "$prefix/$f" ] || fail "$f is not installed"
  done
  grep -q 'SONAME *libtovix.so.1$' <<<"$(objdump -p "$libdir/libtovix.so.1")" || fail "soname is not libtovix.so.1"
  [ "$(readlink "$libdir/libtovix.so")" = libtovix.so.1 ] || fail "libtovix.so does not link to libtovix.so.1"
  for program in "$prefix"/bin/*; do
    if grep -E 'R(UN)?PATH' <<<"$(readelf -d "$program")" | grep -F "$build"; then
      fail "$program keeps a path of the build tree"
    fi
  done
  start_sim --serial 77
  # No LD_LIBRARY_PATH: the installed tovix finds the installed library.
  [ "$(env -u LD_LIBRARY_PATH "$prefix/bin/tovix" --version)" = "tovix (libtovix) 1.0.0" ] || fail "tovix --version"
  expect_output "Value32: 77" env -u LD_LIBRARY_PATH "$prefix/bin/tovix" "$com_uri" info
  expect_output "set a: ok" "$prefix/bin/tovix" "$udp_uri" set a 2 3
  expect_output '"ModuleNumber": 2' "$prefix/bin/tovix" --json "$udp_uri" get a
  ;;
pkg-config)
  # The README's example, exactly as printed there.
  sed -n '/^```c$/,/^```$/p' "$source/README.md" | sed '1d;$d' >"$work/example.c"
  cmp -s "$work/example.c" "$source/examples/c/switch_line.c" ||
    fail "the README's C example differs from examples/c/switch_line.c"
  export PKG_CONFIG_PATH=$libdir/pkgconfig
  [ "$(pkg-config --modversion tovix)" = 1.0.0 ] || fail "pkg-config --modversion tovix"
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Werror -o "$work/example" "$work/example.c" $(pkg-config --cflags --libs tovix)
  start_sim
  expect_output "line A: module 2 channel 5 (result 0)" \
    env LD_LIBRARY_PATH="$(pkg-config --variable=libdir tovix)" "$work/example" "$com_uri"
  ;;
find-package)
  cmake -S "$source/examples" -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/examples" >/dev/null
  start_sim
  expect_output "line A: module 2 channel 5 (result 0)" "$work/examples/switch_line" "$udp_uri"
  expect_output "line A restored to module 1 channel 3" "$work/examples/profile" "$com_uri"
  # The version file refuses another major version.
  mkdir "$work/v2"
  printf 'cmake_minimum_required(VERSION 3.16)\nproject(v2 NONE)\nfind_package(tovix 2 REQUIRED)\n' \
    >"$work/v2/CMakeLists.txt"
  if cmake -S "$work/v2" -B "$work/v2/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
    fail "find_package(tovix 2) accepted version 1.0.0"
  fi
  ;;
python)
  export PYTHONDONTWRITEBYTECODE=1
  site=$source/python
  if "$python" -m pip --version >/dev/null 2>&1; then
    # pip install ./python from a copy of the checkout (pip builds in the tree
    # it is given): no download, no index.
    cp -r "$source/python" "$work/python"
    "$python" -m pip install --quiet --no-build-isolation --no-index --no-deps --target "$work/site" \
      "$work/python" >/dev/null
    site=$work/site
    [ -f "$site/tovix/__init__.py" ] || fail "pip did not install the package"
  fi
  start_sim
  export TOVIX_LIBRARY=$libdir/libtovix.so.1
  expect_output "refused as expected" env PYTHONPATH="$site" "$python" "$source/examples/python/switch_lines.py" "$com_uri"
  expect_output "text3: 1.0.0" env PYTHONPATH="$site" "$python" -m tovix "$udp_uri" info
  ;;
deb)
  (cd "$build" && cpack -G DEB -B "$work/packages") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
  runtime=$(ls "$work"/packages/tovix_*.deb) dev=$(ls "$work"/packages/tovix-dev_*.deb)
  grep -q libsqlite3 <<<"$(dpkg-deb -f "$runtime" Depends)" || fail "tovix.deb does not depend on libsqlite3"
  grep -q '/usr/bin/tovix-sim$' <<<"$(dpkg-deb -c "$runtime")" || fail "tovix.deb lacks tovix-sim"
  grep -q '/usr/include/tovix.h$' <<<"$(dpkg-deb -c "$dev")" || fail "tovix-dev.deb lacks tovix.h"
  dpkg-deb -x "$runtime" "$work/root"
  prefix=$work/root/usr
  start_sim
  for command in info chain "set a 1 3" "set b 2 5" "get a" "get b" "profile get" off save read reset; do
    # shellcheck disable=SC2086
    env -u LD_LIBRARY_PATH "$prefix/bin/tovix" "$com_uri" $command >/dev/null || fail "tovix $command"
  done
  expect_output "line B: module 0, channel 0" "$prefix/bin/tovix" "$udp_uri" get b
  ;;
*)
  fail "unknown step $step"
  ;;
esac
