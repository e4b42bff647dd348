#!/usr/bin/env bash
# Renders the main window's four pages into screenshots/page1.png .. page4.png.
# Usage: scripts/screenshots.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-build}
OUT="$ROOT/screenshots"

for tool in xvfb-run xauth; do
  command -v "$tool" >/dev/null || bash scripts/install-deps.sh
done
if [ ! -f "$BUILD/build.ninja" ] && [ ! -f "$BUILD/Makefile" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD" --target calder

mkdir -p "$OUT"
RUNTIME=$(mktemp -d)
trap 'rm -rf "$RUNTIME"' EXIT
export XDG_RUNTIME_DIR="$RUNTIME"
rm -f "$OUT"/page[1-4].png
xvfb-run -a -s "-screen 0 1280x1024x24" "$BUILD/app/calder" --screenshot-pages "$OUT" </dev/null
for i in 1 2 3 4; do
  [ -s "$OUT/page$i.png" ] || { echo "missing $OUT/page$i.png" >&2; exit 1; }
done
echo "Screenshots in $OUT: $(cd "$OUT" && echo page[1-4].png)"
