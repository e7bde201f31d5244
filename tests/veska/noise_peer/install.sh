#!/usr/bin/env bash
# Installs the independent link peer into DEST: its scripts, and its npm
# packages at the versions package-lock.json pins (again only when the lock
# file changed).
set -euo pipefail
src=$1
dest=$2
mkdir -p "$dest"
cp "$src"/package.json "$src"/package-lock.json "$src"/*.js "$dest"/
if [ -d "$dest/node_modules" ] && cmp -s "$src/package-lock.json" "$dest/node_modules/.installed-lock"; then
  exit 0
fi
cd "$dest"
timeout 300 npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json node_modules/.installed-lock
