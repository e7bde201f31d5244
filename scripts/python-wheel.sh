#!/usr/bin/env bash
# Builds the wheel of the pure-Python package (python/) into DIR and prints its
# path:  python-wheel.sh DIR
# Offline, with Debian's python3, setuptools and wheel. A wheel needs no build
# step to install, so a fresh virtual environment takes it without network.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# pip builds in the tree it is given: a copy keeps the checkout clean.
cp -r "$root/python" "$work/python"
rm -f "$out"/tovix-*.whl
mkdir -p "$out"
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pip wheel --quiet --no-build-isolation --no-index --no-deps \
  -w "$out" "$work/python" >/dev/null
ls "$out"/tovix-*.whl
