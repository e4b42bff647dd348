#!/usr/bin/env bash
# Builds the Debian package of the tool into build/ (calder_VERSION_ARCH.deb).
#   package.sh [BUILD_DIR]   (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
bash scripts/install-deps.sh
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD" -j"$(nproc)" --target calder calder-cli
(cd "$BUILD" && cpack -G DEB)
ls "$BUILD"/calder_*.deb
