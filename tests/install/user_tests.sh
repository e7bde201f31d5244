#!/usr/bin/env bash
# What a user of an installed libtovix does, one step per call:
#   user_tests.sh STEP BUILD_DIR SOURCE_DIR PREFIX [PYTHON]
# install       cmake --install into PREFIX; checks the tree and runs the installed tovix
# pkg-config    builds the README's C example with pkg-config and runs it
# find-package  builds examples/ with find_package(tovix) and runs them
# python        runs the README's Python install in a fresh venv, then the package on the installed library
# deb           builds the Debian packages (scripts/package.sh), checks their contents and lintian,
#               unpacks them and runs the demo's tovix commands
# deb-install   (root) installs the four packages with apt-get, runs tovix, the README's example,
#               the Python package and the adapter as its service runs it, and removes them again
# service-unit  systemd-analyze verify accepts tovix-adapter.service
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
  # The README's Python install, command for command, in a fresh virtual
  # environment with no network. Its first command, scripts/package.sh, makes
  # the wheel with scripts/python-wheel.sh, which this runs alone.
  export PYTHONDONTWRITEBYTECODE=1
  sed -n '/^    python3 -m venv /,/^    .*tovix-py --version$/p' "$source/README.md" | sed 's/^    //' >"$work/readme.sh"
  [ "$(wc -l <"$work/readme.sh")" -eq 3 ] || fail "the README's Python commands are not found: $(cat "$work/readme.sh")"
  "$source/scripts/python-wheel.sh" "$work/build/packages" >/dev/null
  export TOVIX_LIBRARY=$libdir/libtovix.so.1
  expect_output "tovix-py 1.0.0 (libtovix 1.0.0)" env -C "$work" HOME="$work" bash -e "$work/readme.sh"
  venv=$work/tovix-venv
  [ -x "$venv/bin/tovix-py" ] || fail "the virtual environment has no tovix-py"
  start_sim
  expect_output "refused as expected" "$venv/bin/python3" "$source/examples/python/switch_lines.py" "$com_uri"
  expect_output "text3: 1.0.0" "$venv/bin/tovix-py" "$udp_uri" info
  expect_output "no such port /dev/no-such-port" bash -c '! "$0" com:/dev/no-such-port info' "$venv/bin/tovix-py"
  ;;
deb)
  # The packages as scripts/package.sh builds them, with a maintainer of our own.
  maintainer="libtovix package test <package-test@libtovix.org>"
  TOVIX_MAINTAINER=$maintainer PACKAGE_DIR=$build/test-packages BUILD_DIR=$build \
    bash "$source/scripts/package.sh" >"$work/package.log" 2>&1 || { cat "$work/package.log"; fail "package.sh failed"; }
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  deb() { ls "$build"/test-packages/"$1"_*.deb; }
  for package in libtovix1 libtovix-dev tovix-tools python3-tovix; do
    file=$(deb $package)
    [ "$(dpkg-deb -f "$file" Maintainer)" = "$maintainer" ] || fail "$package: maintainer $(dpkg-deb -f "$file" Maintainer)"
    contents=$(dpkg-deb -c "$file")
    for doc in copyright changelog.gz; do
      grep -q "/usr/share/doc/$package/$doc\$" <<<"$contents" || fail "$package has no /usr/share/doc/$package/$doc"
    done
  done
  contains() { # contains PACKAGE PATH...
    local package=$1 contents; shift
    contents=$(dpkg-deb -c "$(deb "$package")")
    for path in "$@"; do grep -q " \.$path\( ->.*\)\?\$" <<<"$contents" || fail "$package lacks $path"; done
  }
  contains libtovix1 /usr/lib/$multiarch/libtovix.so.1 /usr/lib/$multiarch/libtovix.so.1.0.0
  contains libtovix-dev /usr/include/tovix.h /usr/lib/$multiarch/libtovix.so /usr/lib/$multiarch/pkgconfig/tovix.pc \
    /usr/lib/$multiarch/cmake/tovix/tovixConfig.cmake /usr/share/man/man3/libtovix.3.gz
  contains tovix-tools /usr/bin/tovix /usr/bin/tovix-sim /usr/bin/tovix-adapter /usr/bin/tovix-keys \
    /usr/share/man/man1/tovix.1.gz /usr/share/man/man1/tovix-sim.1.gz /usr/share/man/man1/tovix-keys.1.gz \
    /usr/share/man/man8/tovix-adapter.8.gz
  contains python3-tovix /usr/lib/python3/dist-packages/tovix/__init__.py
  grep -q 'libsqlite3-0' <<<"$(dpkg-deb -f "$(deb libtovix1)" Depends)" || fail "libtovix1 does not depend on libsqlite3-0"
  grep -q 'libtovix1' <<<"$(dpkg-deb -f "$(deb tovix-tools)" Depends)" || fail "tovix-tools does not depend on libtovix1"
  grep -q 'python3' <<<"$(dpkg-deb -f "$(deb python3-tovix)" Depends)" || fail "python3-tovix does not depend on python3"
  # Stripped binaries; their debug information is in the -dbgsym packages, by build id.
  for package in libtovix1 tovix-tools python3-tovix; do dpkg-deb -x "$(deb $package)" "$work/root"; done
  for package in libtovix1-dbgsym tovix-tools-dbgsym; do dpkg-deb -x "$(deb $package)" "$work/debug"; done
  for binary in "$work/root/usr/lib/$multiarch/libtovix.so.1.0.0" "$work"/root/usr/bin/tovix*; do
    info=$(file -L "$binary")
    grep -q ', stripped' <<<"$info" || fail "not stripped: $info"
    id=$(sed -n 's/.*BuildID\[sha1\]=\([0-9a-f]*\).*/\1/p' <<<"$info")
    [ -f "$work/debug/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] || fail "no debug symbols for $binary"
  done
  # lintian: no error (warnings are printed).
  lintian --fail-on error "$build"/test-packages/*.deb >"$work/lintian" 2>&1 ||
    { cat "$work/lintian"; fail "lintian reports errors"; }
  cat "$work/lintian"
  # The unpacked programs and library, without installing anything.
  prefix=$work/root/usr
  start_sim
  for command in info chain "set a 1 3" "set b 2 5" "get a" "get b" "profile get" off save read reset; do
    # shellcheck disable=SC2086
    LD_LIBRARY_PATH=$prefix/lib/$multiarch "$prefix/bin/tovix" "$com_uri" $command >/dev/null || fail "tovix $command"
  done
  expect_output "line B: module 0, channel 0" env LD_LIBRARY_PATH="$prefix/lib/$multiarch" "$prefix/bin/tovix" "$udp_uri" get b
  # The system's python3 with the package where python3-tovix puts it.
  expect_output "text3: 1.0.0" env PYTHONPATH="$prefix/lib/python3/dist-packages" \
    TOVIX_LIBRARY="$prefix/lib/$multiarch/libtovix.so.1" "$python" -m tovix "$udp_uri" info
  ;;
service-unit)
  # systemd accepts tovix-adapter.service (run on the build tree's adapter;
  # its manual page is not installed here, so the Documentation line goes).
  command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed"; exit 77; }
  sed -e "s|/usr/bin/tovix-adapter|$build/tools/adapter/tovix-adapter|" -e '/^Documentation=/d' \
    "$source/debian/tovix-tools.tovix-adapter.service" >"$work/tovix-adapter.service"
  out=$(systemd-analyze verify "$work/tovix-adapter.service" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
  ;;
deb-install)
  # Installs the four packages with apt-get as a user does, uses them from the
  # system's own paths, and removes them again.
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: installing packages needs root"; exit 77; }
  packages=(libtovix1 libtovix-dev tovix-tools python3-tovix)
  # One run at a time on this machine: the packages are system-wide.
  exec 9>/var/lock/tovix-package-test.lock
  flock --timeout 1800 9 || fail "another package test holds /var/lock/tovix-package-test.lock"
  for package in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
      echo "SKIP: $package is installed already; the test neither replaces nor removes it"
      exit 77
    fi
  done
  remove_packages() { # those of the four that dpkg knows, even half set up
    local installed=()
    for package in "${packages[@]}"; do
      case $(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true) in
        "" | not-installed) ;;
        *) installed+=("$package") ;;
      esac
    done
    [ ${#installed[@]} -eq 0 ] && return 0
    apt-get purge -y -qq -o DPkg::Lock::Timeout=300 "${installed[@]}" >"$work/purge.log" 2>&1 ||
      { cat "$work/purge.log" >&2; return 1; }
  }
  trap 'remove_packages; cleanup' EXIT
  debs=()
  for package in "${packages[@]}"; do debs+=("$(ls "$build"/test-packages/"$package"_*.deb)"); done
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 \
    "${debs[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install failed"; }
  export PATH=/usr/sbin:/usr/bin:/sbin:/bin
  unset LD_LIBRARY_PATH PYTHONPATH PKG_CONFIG_PATH TOVIX_LIBRARY
  prefix=/usr
  start_sim
  [ "$(tovix --version)" = "tovix (libtovix) 1.0.0" ] || fail "tovix --version"
  expect_output "Value32: 20240001" tovix "$com_uri" info
  # The README's example against the installed header, pkg-config file and library.
  sed -n '/^```c$/,/^```$/p' "$source/README.md" | sed '1d;$d' >"$work/example.c"
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Werror -o "$work/example" "$work/example.c" $(pkg-config --cflags --libs tovix)
  expect_output "line A: module 2 channel 5 (result 0)" "$work/example" "$udp_uri"
  python3 -c 'import tovix' || fail "python3 cannot import tovix"
  expect_output "text3: 1.0.0" python3 -m tovix "$udp_uri" info
  for page in tovix tovix-sim tovix-keys tovix-adapter libtovix; do
    man -w "$page" >/dev/null || fail "man finds no page $page"
  done
  # The service: its unit, its user, its configuration and key file, and the
  # adapter run as that user on the packaged configuration.
  unit=$(systemctl show -P FragmentPath tovix-adapter.service 2>/dev/null || true)
  [ -n "$unit" ] || unit=/lib/systemd/system/tovix-adapter.service
  out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify $unit: $out"
  id -nG tovix-adapter | grep -qw dialout || fail "the user tovix-adapter is not in dialout"
  grep -q '^ /etc/tovix/adapter.conf ' <<<"$(dpkg-query -W -f='${Conffiles}\n' tovix-tools)" ||
    fail "/etc/tovix/adapter.conf is not a conffile"
  [ "$(stat -c '%a %U' /etc/tovix/keys/adapter.keys /etc/tovix/keys /etc/tovix)" = "600 tovix-adapter
700 tovix-adapter
755 root" ] || fail "key file, its folder, /etc/tovix: $(stat -c '%a %U' /etc/tovix/keys/adapter.keys /etc/tovix/keys /etc/tovix)"
  kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=""
  # In a network namespace of its own (port 49150), as the service runs it.
  unshare --net bash -c '
    set -e
    ip link set lo up
    tovix-sim --udp 0 >"$1/service-uris" & sim=$!
    for _ in $(seq 100); do [ "$(wc -l <"$1/service-uris")" -ge 2 ] && break; sleep 0.05; done
    runuser -u tovix-adapter -- tovix-adapter --config /etc/tovix/adapter.conf \
      --device "1234=$(sed -n 2p "$1/service-uris")" >"$1/service-log" 2>&1 & adapter=$!
    for _ in $(seq 100); do grep -q listening "$1/service-log" && break; sleep 0.05; done
    status=0
    tovix ze-mra://127.0.0.1/1234 info >"$1/service-info" 2>&1 || status=$?
    kill $adapter $sim; wait $adapter $sim 2>/dev/null || true
    exit $status' service "$work" || fail "tovix through the packaged adapter: $(cat "$work/service-info" "$work/service-log")"
  grep -q "Value32: 20240001" "$work/service-info" || fail "the packaged adapter answered: $(cat "$work/service-info")"
  remove_packages || fail "apt-get purge failed"
  for path in /usr/bin/tovix /usr/lib/"$(dpkg-architecture -qDEB_HOST_MULTIARCH)"/libtovix.so.1 /usr/lib/python3/dist-packages/tovix \
              /etc/tovix/adapter.conf /etc/tovix/keys/adapter.keys; do
    [ ! -e "$path" ] || fail "$path is left after removing the packages"
  done
  ;;
*)
  fail "unknown step $step"
  ;;
esac
