#!/usr/bin/env bash
# Builds the Windows programs (scripts/build-windows.sh) and tests them under Wine:
#  1. every platform-neutral test program of the Windows build, through CTest;
#  2. the main job end to end with calder-cli.exe, run from the zip unpacked into
#     a folder with a space and a non-ANSI letter in its name, with no DLL from
#     anywhere else: the simulated module (a Linux program) on a pseudo-terminal
#     that Wine sees as a COM port with the boot monitor's USB identity, the demo
#     depot on loopback; flash-cpu found by that identity, then by port name
#     flash-cpu --verify and --fast, flash-image and flash-cpld; each flash must
#     equal what save-image wrote;
#  3. the unpacked calder.exe under Xvfb: screenshots of the four pages in
#     screenshots/windows-*.png, saved through a folder with a non-ANSI name.
# Usage: scripts/test-windows.sh   (COM port number: CALDER_WINE_COM, default 9)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=build-win
LINUX_BUILD=build
COM=COM${CALDER_WINE_COM:-9}

die() { echo "test-windows: $*" >&2; exit 1; }
winpath() { local p; p=$(realpath -m "$1"); echo "Z:${p//\//\\}"; }

bash scripts/build-windows.sh "$BUILD"

if ! command -v wine >/dev/null; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends wine wine64 </dev/null \
    || die "Wine is missing and could not be installed: install Debian's wine and wine64 packages."
fi
command -v xvfb-run >/dev/null || bash scripts/install-deps.sh

export WINEPREFIX=$ROOT/$BUILD/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== Creating the Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || die "wineboot could not create the Wine prefix $WINEPREFIX."
  wineserver -w >/dev/null 2>&1 || true
fi

# The boot monitor's USB identity in Windows' device list, so that Qt finds the
# port by vendor and product ID as on a real machine. Only while a simulated
# module is behind the port: a run killed before its clean-up leaves it, and the
# window tests would then find a monitor that is not there.
USB_KEY="HKLM\\System\\CurrentControlSet\\Enum\\USB\\VID_03EB&PID_6124\\CALDERSIM$COM"
wine reg delete "$USB_KEY" /f >/dev/null 2>&1 || true

# Wine has no Arial, which the window's texts are set in: Liberation Sans has
# its metrics, as a real Windows would show them.
fc-list 2>/dev/null | grep -q "Liberation Sans" || {
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends fonts-liberation </dev/null \
    || die "the Liberation fonts are missing and could not be installed: install Debian's fonts-liberation package."
}
wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v Arial /t REG_SZ /d "Liberation Sans" /f >/dev/null \
  || die "Wine's registry in $WINEPREFIX cannot be written: remove the folder and run again."

# --- 1. the test programs ------------------------------------------------------
echo "== Test programs under Wine"
set +e
# Wine starts slowly on a loaded machine: a test that fails is run once more, and both runs are in the log.
(cd "$BUILD" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)" --timeout 600 --repeat until-pass:2) \
  >"$BUILD/wine-ctest.log" 2>&1
CTEST_RC=$?
set -e
grep -E "tests passed|tests failed|\*\*\*Failed|Not Run|Timeout" "$BUILD/wine-ctest.log" | tail -n 40 || true
CTEST_SUMMARY=$(grep -E "tests passed|tests failed" "$BUILD/wine-ctest.log" | tail -n 1)

# --- 2. the main job end to end ----------------------------------------------------
echo "== Main job end to end with calder-cli.exe"
cmake -S . -B "$LINUX_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$LINUX_BUILD" --target calder-sim demo_depot calder-cli >/dev/null
bash scripts/demo-server.sh start "$LINUX_BUILD" >/dev/null
SIM_PID=""
cleanup() {
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null || true
  wine reg delete 'HKLM\Software\Wine\Ports' /v "$COM" /f >/dev/null 2>&1 || true
  wine reg delete "$USB_KEY" /f >/dev/null 2>&1 || true
  # Wine keeps the link until it next starts: a later pseudo-terminal of the same number is someone else's.
  case "$(readlink "$WINEPREFIX/dosdevices/${COM,,}" 2>/dev/null)" in
    /dev/pts/*) rm -f "$WINEPREFIX/dosdevices/${COM,,}" ;;
  esac
  bash scripts/demo-server.sh stop "$LINUX_BUILD" || true
}
trap cleanup EXIT

RUN=$ROOT/$BUILD/e2e
rm -rf "$RUN"
mkdir -p "$RUN"
NAME=$(basename "$(ls -d "$BUILD"/calder-*-win64 | head -n 1)")
# The zip as a user unpacks it, into a folder whose name has a space and a
# letter outside the ANSI code pages; its programs run with nothing but the
# folder itself (no toolchain on Wine's search path).
UNZIPPED="$RUN/unpacked Łódź"
unzip -q "$BUILD/$NAME.zip" -d "$UNZIPPED" || die "$BUILD/$NAME.zip cannot be unpacked."
APP=$UNZIPPED/$NAME
portable() { env -u QT_PLUGIN_PATH WINEPATH= wine "$@"; }
PORT=$(sed -n 's/^FirmwareHost=localhost:\([0-9]*\).*/\1/p' "$LINUX_BUILD/cli/build.ini")
CA=$(sed -n 's/^CaFile=//p' "$LINUX_BUILD/cli/build.ini")
printf '[Build]\r\nFirmwareHost=localhost:%s\r\nCaFile=%s\r\n' "$PORT" "$(winpath "$CA")" >"$APP/build.ini"

cli() { portable "$APP/calder-cli.exe" --folder "$(winpath "$APP")" "$@"; }

# Starts a fresh simulated module on a pseudo-terminal and maps it to $COM.
start_module() {
  local tag=$1
  shift
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null || true
  rm -f "$RUN/pty"
  "$LINUX_BUILD/sim/calder-sim" --path-out "$RUN/pty" --flash-out "$RUN/$tag.flash" \
    --log-out "$RUN/$tag.monitor.log" "$@" &
  SIM_PID=$!
  for _ in $(seq 100); do [ -s "$RUN/pty" ] && break; sleep 0.05; done
  [ -s "$RUN/pty" ] || die "calder-sim gave no pseudo-terminal."
  local pty
  pty=$(cat "$RUN/pty")
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  # A mapping that is not a pseudo-terminal of an earlier run belongs to someone else.
  local mapped
  mapped=$(wine reg query 'HKLM\Software\Wine\Ports' /v "$COM" 2>/dev/null | tr -d '\r' | awk -v k="$COM" '$1 == k {print $NF}')
  case "$mapped" in
    "" | /dev/pts/*) ;;
    *) die "$COM is already mapped to $mapped in $WINEPREFIX: choose another port with CALDER_WINE_COM." ;;
  esac
  wine reg add 'HKLM\Software\Wine\Ports' /v "$COM" /t REG_SZ /d "$pty" /f >/dev/null
  wine reg add "$USB_KEY" /v ClassGUID /t REG_SZ /d '{4d36e978-e325-11ce-bfc1-08002be10318}' /f >/dev/null
  wine reg add "$USB_KEY\\Device Parameters" /v PortName /t REG_SZ /d "$COM" /f >/dev/null
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  # Wine remakes its COM links when it starts: check that ours points at the module,
  # never at a real serial port of this machine.
  wine cmd /c exit >/dev/null 2>&1 || true
  local link
  link=$(readlink "$WINEPREFIX/dosdevices/${COM,,}" || true)
  [ "$link" = "$pty" ] || die "$COM maps to '${link:-nothing}', not the simulated module's $pty: choose another port with CALDER_WINE_COM."
}

# Lets the module finish: it reads what is left on the line, sees the program
# hang up and saves its flash. One that does not end in 10 s is told to.
stop_module() {
  [ -n "$SIM_PID" ] || return 0
  for _ in $(seq 200); do kill -0 "$SIM_PID" 2>/dev/null || break; sleep 0.05; done
  kill "$SIM_PID" 2>/dev/null || true
  wait "$SIM_PID" 2>/dev/null || true
  SIM_PID=""
}

# Compares the module's flash with an image: the flash must start with it.
same_flash() {
  local image=$1 flash=$2
  cmp -s -n "$(stat -c %s "$image")" "$image" "$flash"
}

RESULTS=()
check() {
  local what=$1
  shift
  if "$@"; then RESULTS+=("passed  $what"); else RESULTS+=("FAILED  $what"); fi
}

cli save-image "$(winpath "$RUN/cpu.bin")" >"$RUN/save-image.log" 2>&1 \
  || die "save-image failed under Wine: see $RUN/save-image.log."
[ -s "$RUN/cpu.bin" ] || die "save-image wrote no image."

run_job() {
  local tag=$1
  shift
  start_module "$tag"
  local rc=0
  # "--detect": the port is found by the module's USB identity, not named.
  if [ "$1" = --detect ]; then
    shift
    cli "$@" >"$RUN/$tag.log" 2>&1 || rc=$?
  else
    cli "$@" --port "$COM" >"$RUN/$tag.log" 2>&1 || rc=$?
  fi
  stop_module
  return "$rc"
}
check "flash-cpu, the port found by its USB identity" run_job flash-cpu --detect flash-cpu
check "flash-cpu: flash equals save-image's output" same_flash "$RUN/cpu.bin" "$RUN/flash-cpu.flash"
for mode in --verify --fast; do
  check "flash-cpu $mode" run_job "flash-cpu${mode}" flash-cpu $mode
  check "flash-cpu $mode: flash equals save-image's output" same_flash "$RUN/cpu.bin" "$RUN/flash-cpu${mode}.flash"
done
check "flash-image" run_job flash-image flash-image "$(winpath "$RUN/cpu.bin")"
check "flash-image: flash equals the file" same_flash "$RUN/cpu.bin" "$RUN/flash-image.flash"
check "flash-cpld" run_job flash-cpld flash-cpld
check "flash-cpld: run ended with Done" grep -q "Done" "$RUN/flash-cpld.log"

# The fast mode on the whole flash bank, Wine against Linux, on the same simulated line.
head -c $((128 * 1024)) /dev/urandom >"$RUN/full.bin"
start_module fast-wine
t0=$(date +%s%N)
check "flash-image --fast, 128 KiB" cli flash-image "$(winpath "$RUN/full.bin")" --fast --port "$COM"
WINE_FAST_MS=$((($(date +%s%N) - t0) / 1000000))
stop_module
check "flash-image --fast: flash equals the file" same_flash "$RUN/full.bin" "$RUN/fast-wine.flash"
rm -f "$RUN/pty"
"$LINUX_BUILD/sim/calder-sim" --path-out "$RUN/pty" --flash-out "$RUN/fast-linux.flash" &
SIM_PID=$!
for _ in $(seq 100); do [ -s "$RUN/pty" ] && break; sleep 0.05; done
t0=$(date +%s%N)
"$LINUX_BUILD/cli/calder-cli" --quiet flash-image "$RUN/full.bin" --fast --port "$(cat "$RUN/pty")" >/dev/null
LINUX_FAST_MS=$((($(date +%s%N) - t0) / 1000000))

echo
printf '%s\n' "${RESULTS[@]}"
echo "128 KiB --fast: ${WINE_FAST_MS} ms under Wine, ${LINUX_FAST_MS} ms on Linux"

# --- 3. the window -------------------------------------------------------------------
echo "== calder.exe under Xvfb"
mkdir -p screenshots
SHOTS="$RUN/shots Łódź"
env -u QT_QPA_PLATFORM -u QT_PLUGIN_PATH WINEPATH= xvfb-run -a -s "-screen 0 1280x1024x24" \
  wine "$APP/calder.exe" --screenshot-pages "$(winpath "$SHOTS")" </dev/null >"$RUN/window.log" 2>&1 || true
for i in 1 2 3 4; do
  if [ -s "$SHOTS/page$i.png" ]; then
    cp "$SHOTS/page$i.png" "screenshots/windows-page$i.png"
    RESULTS+=("passed  screenshot of page $i")
  else
    RESULTS+=("FAILED  screenshot of page $i (see $RUN/window.log)")
  fi
done
printf '%s\n' "${RESULTS[@]: -4}"

echo "Test programs under Wine: $CTEST_SUMMARY"
[ "$CTEST_RC" -eq 0 ] || die "test programs failed under Wine: see $BUILD/wine-ctest.log."
if printf '%s\n' "${RESULTS[@]}" | grep -q '^FAILED'; then
  die "some Windows checks failed; the logs are in $RUN."
fi
echo "All Windows checks passed."
