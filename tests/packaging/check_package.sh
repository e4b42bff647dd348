#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds the Debian package, then
# checks what each holds and that the installed command-line tool runs.
#   check_package.sh BUILD_DIR
set -euo pipefail
BUILD=$(realpath "$1")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

expected=(
  bin/calder
  bin/calder-cli
  lib/udev/rules.d/70-calder.rules
  share/applications/calder.desktop
  share/icons/hicolor/64x64/apps/calder.png
)

# A fresh install prefix.
cmake --install "$BUILD" --prefix "$WORK/prefix" >/dev/null
for f in "${expected[@]}"; do
  [ -s "$WORK/prefix/$f" ] || fail "the install lacks $f"
done
[ -x "$WORK/prefix/bin/calder-cli" ] || fail "calder-cli is not executable"
help=$("$WORK/prefix/bin/calder-cli" --help) || fail "the installed calder-cli --help failed"
grep -q '^Usage: calder-cli' <<<"$help" || fail "calder-cli --help printed no usage"
grep -q 'ATTRS{idVendor}=="03eb", ATTRS{idProduct}=="6124"' "$WORK/prefix/lib/udev/rules.d/70-calder.rules" \
  || fail "the rules do not name the boot monitor"
grep -q '^Exec=calder$' "$WORK/prefix/share/applications/calder.desktop" || fail "the desktop entry does not start calder"

# The Debian package.
(cd "$BUILD" && cpack -G DEB -B "$WORK/pkg" >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$WORK"/pkg/calder_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "no package was built"
listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for f in "${expected[@]}"; do
  grep -qx "./usr/$f" <<<"$listing" || fail "the package lacks /usr/$f"
done
depends=$(dpkg-deb -f "$deb" Depends)
# Computed from the binaries, so the Qt, curl and libusb libraries appear; the PostgreSQL driver is named.
for lib in libqt6core6 libqt6widgets6 libqt6serialport6 libqt6sql6 libqt6sql6-psql libcurl4 libusb-1.0-0; do
  grep -q "$lib" <<<"$depends" || fail "the dependencies lack $lib: $depends"
done
echo "package $(basename "$deb"): ${#expected[@]} files checked; Depends: $depends"
