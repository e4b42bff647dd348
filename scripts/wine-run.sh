#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine, with the toolchain's
# DLLs and Qt's plugins in reach. CTest uses it as the emulator of the Windows
# build; scripts/test-windows.sh sets up the Wine prefix it runs in.
set -euo pipefail
CACHE=${CALDER_WIN_CACHE:-$HOME/.cache/calder-win}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
winpath() { echo "Z:${1//\//\\}"; }
dirs=()
for d in "$CACHE/qtbase/bin" "$CACHE/qtserialport/bin" "$CACHE/curl/bin" "$CACHE/openssl/bin" "$CACHE/libpq/bin" "$CACHE/libusb/bin" \
         "$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")" /usr/x86_64-w64-mingw32/lib; do
  dirs+=("$(winpath "$d")")
done
WINEPATH=$(IFS=';'; echo "${dirs[*]}")
export WINEPATH
export QT_PLUGIN_PATH=${QT_PLUGIN_PATH:-$(winpath "$CACHE/qtbase/plugins")}
exec wine "$@"
