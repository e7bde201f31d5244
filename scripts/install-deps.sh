#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; quiet and quick
# when they are all present already.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libsqlite3-dev libcrypto++-dev picojson-dev uuid-dev
          libgtest-dev libbenchmark-dev iproute2 clang libclang-rt-14-dev clang-format
          python3 python3-setuptools python3-pip python3-wheel python3-venv dpkg-dev file
          scdoc man-db groff-base build-essential debhelper dh-python lintian systemd
          libmodbus-dev  # libmodbus: a baseline of the network benchmark only
          nodejs)        # node: the independent peer of the second link version's tests
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm installs that peer's packages; some node builds bring their own npm.
command -v npm >/dev/null 2>&1 || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
