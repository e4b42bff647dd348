#!/usr/bin/env bash
# Builds the Windows programs (scripts/build-windows.sh) and tests them under Wine:
#  1. every platform-neutral test program of the Windows build, through CTest;
#  2. the main job end to end with calder-cli.exe, run from the zip unpacked into
#     a folder with a space and a non-ANSI letter in its name, with no DLL from
#     anywhere else: the simulated module (a Linux program) on a pseudo-terminal
#     that Wine sees as a COM port with the boot monitor's USB identity, the demo
#     depot on loopback; flash-cpu found by that identity, then by port name
#     flash-cpu --verify and --fast, flash-image and flash-cpld; each flash must
#     equal what save-image wrote; then Qt Sql's PostgreSQL driver and libpq from
#     the zip, through TLS, against a throw-away PostgreSQL server on loopback
#     (and calder-cli.exe's record sent to it, once the program has a sender);
#  3. the unpacked calder.exe under Xvfb: screenshots of the four pages in
#     screenshots/windows-*.png, saved through a folder with a non-ANSI name;
#     then the window programs the module: OEM dialog answered, "Flash CPU"
#     clicked, the flash equal to what save-image wrote;
#  4. the installer, silently, into a folder with a space and a non-ANSI letter:
#     the files, the Start-menu shortcuts, the "Apps & features" entry,
#     calder-cli.exe --version, the simulated module programmed from the installed
#     copy with its settings in %APPDATA%\Calder, the uninstaller (settings kept),
#     and an installation over an older version (settings kept, its files gone);
#  5. signing with a throw-away certificate: each signature checked with
#     osslsigncode, and a wrong password stops the build. The build of step 1 is
#     unsigned and must say so; the folder is left signed.
# Usage: scripts/test-windows.sh   (COM port number: CALDER_WINE_COM, default 9;
#        CALDER_JOBS caps the parallel jobs, default every core)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=build-win
LINUX_BUILD=build
COM=COM${CALDER_WINE_COM:-9}
JOBS=${CALDER_JOBS:-$(nproc)}

die() { echo "test-windows: $*" >&2; exit 1; }
# apt_install WHAT PACKAGE...: installs Debian packages the test needs, or stops naming them.
apt_install() {
  local what=$1 sudo=""
  shift
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "$@" </dev/null \
    || die "$what missing and could not be installed: install Debian's $* package(s)."
}
winpath() { local p; p=$(realpath -m "$1"); echo "Z:${p//\//\\}"; }

# Unsigned, whatever the caller's environment says: step 5 signs.
BUILD_LOG=$(mktemp)
env -u CALDER_SIGN_PFX -u CALDER_SIGN_PASSWORD -u CALDER_SIGN_TIMESTAMP \
  bash scripts/build-windows.sh "$BUILD" 2>&1 | tee "$BUILD_LOG"
mv "$BUILD_LOG" "$BUILD/build.log"

command -v wine >/dev/null || apt_install "Wine is" wine wine64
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
fc-list 2>/dev/null | grep -q "Liberation Sans" || apt_install "the Liberation fonts are" fonts-liberation
wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v Arial /t REG_SZ /d "Liberation Sans" /f >/dev/null \
  || die "Wine's registry in $WINEPREFIX cannot be written: remove the folder and run again."

# --- 1. the test programs ------------------------------------------------------
echo "== Test programs under Wine"
set +e
# Wine starts slowly on a loaded machine: a test that fails is run once more, and both runs are in the log.
(cd "$BUILD" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$JOBS" --timeout 600 --repeat until-pass:2) \
  >"$BUILD/wine-ctest.log" 2>&1
CTEST_RC=$?
set -e
grep -E "tests passed|tests failed|\*\*\*Failed|Not Run|Timeout" "$BUILD/wine-ctest.log" | tail -n 40 || true
CTEST_SUMMARY=$(grep -E "tests passed|tests failed" "$BUILD/wine-ctest.log" | tail -n 1)

# --- 2. the main job end to end ----------------------------------------------------
echo "== Main job end to end with calder-cli.exe"
cmake -S . -B "$LINUX_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$LINUX_BUILD" -j"$JOBS" --target calder-sim demo_depot calder-cli >/dev/null
bash scripts/demo-server.sh start "$LINUX_BUILD" >/dev/null
SIM_PID=""
PG_DIR=""
PG_BIN=/usr/lib/postgresql/15/bin
# Stops the throw-away PostgreSQL server and removes its folder.
pg_stop() {
  [ -n "$PG_DIR" ] || return 0
  if [ -f "$PG_DIR/data/postmaster.pid" ]; then
    runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
  fi
  rm -rf "$PG_DIR"
  PG_DIR=""
}
cleanup() {
  pg_stop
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

# --- 2b. the shared record's database driver ----------------------------------------
echo "== PostgreSQL from the zip under Wine"
RESULTS_BEFORE=${#RESULTS[@]}
# A throw-away server as root's test helpers start it: initdb and pg_ctl as the
# postgres user, TCP on 127.0.0.1 only (Wine reaches no Unix socket; the socket
# in the server's own folder is for setting it up), a free port, TLS with a
# throw-away CA, password logins over TLS only. cleanup stops it on every way out.
[ -x "$PG_BIN/initdb" ] || apt_install "PostgreSQL 15 is" postgresql-15
[ "$(id -u)" -eq 0 ] || die "the PostgreSQL server is started as the postgres user, which needs root."
PG_DIR=$(mktemp -d /tmp/calder-wine-pg.XXXXXX)
chown postgres: "$PG_DIR"
PG_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
PG_PASSWORD="station-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
PKI_PG=$RUN/pg-pki
rm -rf "$PKI_PG"
mkdir -p "$PKI_PG"
pg_setup() {
  (
    cd "$PKI_PG"
    for ca in ca other-ca; do
      openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Calder Test Database $ca" \
        -keyout "$ca.key" -out "$ca.pem" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign"
    done
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr
    printf 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out server.crt
  ) >"$PKI_PG/openssl.log" 2>&1 || { echo "OpenSSL could not make the server's certificate (see $PKI_PG/openssl.log)"; return 1; }
  runuser -u postgres -- "$PG_BIN/initdb" -D "$PG_DIR/data" -U postgres -A reject -E UTF8 --no-locale \
    >"$RUN/pg-initdb.log" 2>&1 || { echo "initdb failed (see $RUN/pg-initdb.log)"; return 1; }
  install -o postgres -m 600 "$PKI_PG/server.crt" "$PKI_PG/server.key" "$PG_DIR/data/"
  printf 'local all postgres trust\nhostssl calder station 127.0.0.1/32 scram-sha-256\n' >"$PG_DIR/data/pg_hba.conf"
  runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -c port=$PG_PORT -c unix_socket_directories=$PG_DIR -c fsync=off -c ssl=on" \
    start >/dev/null || { cp "$PG_DIR/server.log" "$RUN/pg-server.log"; echo "the server did not start (see $RUN/pg-server.log)"; return 1; }
  runuser -u postgres -- "$PG_BIN/psql" -h "$PG_DIR" -p "$PG_PORT" -U postgres -d postgres -v ON_ERROR_STOP=1 -q \
    -c "CREATE ROLE station LOGIN PASSWORD '$PG_PASSWORD'" -c "CREATE DATABASE calder OWNER station" \
    >"$RUN/pg-setup.log" 2>&1 || { echo "the role and database could not be made (see $RUN/pg-setup.log)"; return 1; }
}
PG_SETUP_ERROR=$(pg_setup) || die "the throw-away PostgreSQL server: $PG_SETUP_ERROR."
echo "PostgreSQL $("$PG_BIN/postgres" --version | awk '{print $3}') on 127.0.0.1:$PG_PORT, TLS, password logins"

# The station's password where libpq on Windows looks for it, never on a command line.
APPDATA_DIR=$(winepath -u "$(wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')" 2>/dev/null) || true
[ -n "$APPDATA_DIR" ] || die "Wine cannot name %APPDATA% of $WINEPREFIX."
mkdir -p "$APPDATA_DIR/postgresql"
printf 'localhost:%s:calder:station:%s\r\n' "$PG_PORT" "$PG_PASSWORD" >"$APPDATA_DIR/postgresql/pgpass.conf"
# libpq reads a backslash in a connection string as an escape: Windows paths go with slashes.
libpq_path() { local p; p=$(winpath "$1"); echo "${p//\\//}"; }
PG_CONNINFO="host=localhost hostaddr=127.0.0.1 port=$PG_PORT dbname=calder user=station connect_timeout=10"
PG_VERIFIED="$PG_CONNINFO sslmode=verify-full sslrootcert=$(libpq_path "$PKI_PG/ca.pem")"

# The probe runs from the unpacked zip, with nothing else in reach, and must
# load the zip's driver and libpq.
cp "$BUILD/tests/windows/calder-sql-probe.exe" "$APP/"
sql_probe() { portable "$APP/calder-sql-probe.exe" "$1" >"$RUN/sql-probe-$2.log" 2>&1; }
# A DLL's name comes as it was imported (Wine says "LIBPQ.dll"): case does not count.
probe_says() { tr -d '\r' <"$RUN/sql-probe-$1.log" | grep -qixE "$2"; }
probe_ok() {
  sql_probe "$PG_VERIFIED" ok && probe_says ok 'driver: sqldrivers/qsqlpsql.dll' && probe_says ok 'libpq: libpq.dll' \
    && probe_says ok 'server: PostgreSQL 15\..*' && probe_says ok 'tls: TLSv1\.[23]' && probe_says ok 'row: written and read back'
}
check "zip: sqldrivers/qsqlpsql.dll, Qt6Sql.dll and libpq.dll unpacked" \
  test -f "$APP/sqldrivers/qsqlpsql.dll" -a -f "$APP/Qt6Sql.dll" -a -f "$APP/libpq.dll"
check "PostgreSQL: the zip's driver and libpq, verify-full TLS, a row written and read back" probe_ok
# Each refusal ends the probe with libpq's reason. CASE|CONNINFO|WHAT STDERR SAYS
refused() { ! sql_probe "$1" "$2" && tr -d '\r' <"$RUN/sql-probe-$2.log" | grep -qF "$3"; }
while IFS='|' read -r tag conninfo says; do
  check "PostgreSQL refused, $tag: '$says'" refused "$conninfo" "${tag// /-}" "$says"
done <<EOF_CASES
server certificate of another CA|$PG_CONNINFO sslmode=verify-full sslrootcert=$(libpq_path "$PKI_PG/other-ca.pem")|certificate verify failed
no root certificate|$PG_CONNINFO sslmode=verify-full|root certificate file
wrong password|$PG_VERIFIED password=wrong|password authentication failed for user "station"
no TLS|$PG_CONNINFO sslmode=disable|no encryption
EOF_CASES
rm -f "$APP/calder-sql-probe.exe"

# The record of a run sent from calder-cli.exe, once the program has a sender.
# (The help is read whole first: grep -q would stop the pipe early, and pipefail take that as a failure.)
CLI_HELP=$(portable "$APP/calder-cli.exe" --help 2>/dev/null | tr -d '\r') || true
if grep -q 'record-setup' <<<"$CLI_HELP"; then
  record_sent() {
    local station="wine station 3" report="$RUN/record.jsonl" rows
    rm -f "$report" "$report".*
    printf '[Build]\r\nFirmwareHost=localhost:%s\r\nCaFile=%s\r\n[Record]\r\nDatabase=%s\r\nStation=%s\r\n' \
      "$PORT" "$(winpath "$CA")" "$PG_VERIFIED" "$station" >"$APP/build.ini"
    cli record-setup >"$RUN/record-setup.log" 2>&1 || return 1
    start_module record
    # Bounded: the program waits a few seconds at most for its send after the run.
    timeout -k 10 180 env -u QT_PLUGIN_PATH WINEPATH= wine "$APP/calder-cli.exe" --folder "$(winpath "$APP")" \
      flash-cpu --port "$COM" --report "$(winpath "$report")" >"$RUN/record.log" 2>&1 || { stop_module; return 1; }
    stop_module
    # A thread that crashes as the program ends leaves the exit code as it was; Wine reports it.
    ! grep -aq "Unhandled exception" "$RUN/record.log" || return 1
    rows=$(runuser -u postgres -- "$PG_BIN/psql" -h "$PG_DIR" -p "$PG_PORT" -U postgres -d calder -At \
      -c "SELECT event_id FROM module_run WHERE station = '$station' AND result = 'programmed'" 2>>"$RUN/record.log")
    [ "$(grep -c . <<<"$rows")" = 1 ] && grep -qiF "$rows" "$report"
  }
  check "PostgreSQL: calder-cli.exe's record line sent to module_run, once" record_sent
  # A server that takes the connection and never answers: the run ends with its own
  # code once the few seconds it gives the send are over, its thread still inside
  # libpq, and the line waits in the file.
  record_stalled() {
    local report="$RUN/stalled.jsonl" ports="$RUN/stalled.port" listener rc=0 t0 took
    rm -f "$report" "$report".* "$ports"
    python3 -c 'import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1], flush=True); time.sleep(300)' >"$ports" &
    listener=$!
    for _ in $(seq 100); do [ -s "$ports" ] && break; sleep 0.05; done
    printf '[Build]\r\nFirmwareHost=localhost:%s\r\nCaFile=%s\r\n[Record]\r\nDatabase=%s\r\n' "$PORT" "$(winpath "$CA")" \
      "host=localhost hostaddr=127.0.0.1 port=$(cat "$ports") dbname=calder user=station connect_timeout=60 sslmode=verify-full sslrootcert=$(libpq_path "$PKI_PG/ca.pem")" \
      >"$APP/build.ini"
    start_module stalled
    t0=$SECONDS
    timeout -k 10 120 env -u QT_PLUGIN_PATH WINEPATH= wine "$APP/calder-cli.exe" --folder "$(winpath "$APP")" \
      flash-cpu --port "$COM" --report "$(winpath "$report")" >"$RUN/stalled.log" 2>&1 || rc=$?
    took=$((SECONDS - t0))
    stop_module
    kill "$listener" 2>/dev/null || true
    wait "$listener" 2>/dev/null || true
    echo "stalled database: exit $rc after $took s" >>"$RUN/stalled.log"
    [ "$rc" -eq 0 ] && [ "$took" -lt 60 ] && ! grep -aq "Unhandled exception" "$RUN/stalled.log" \
      && tr -d '\r' <"$RUN/stalled.log" | grep -q "The record's lines wait for the database (.*): it did not answer within 5 s" \
      && [ "$(grep -c . "$report")" = 1 ] && [ ! -e "$report.position" ] && same_flash "$RUN/cpu.bin" "$RUN/stalled.flash"
  }
  check "PostgreSQL: a database that never answers leaves calder-cli.exe's run and exit code whole" record_stalled
  printf '[Build]\r\nFirmwareHost=localhost:%s\r\nCaFile=%s\r\n' "$PORT" "$(winpath "$CA")" >"$APP/build.ini"
else
  RESULTS+=("skipped PostgreSQL: calder-cli.exe has no record-setup yet, so no record to send")
fi
rm -rf "$APPDATA_DIR/postgresql"
pg_stop
printf '%s\n' "${RESULTS[@]:$RESULTS_BEFORE}"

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

# The main job as most users run it: the window finds the module by its USB
# identity, its OEM dialog is answered with OK and "Flash CPU" is clicked. The
# window's size and layout are fixed, so the button is where it always is.
command -v xdotool >/dev/null || apt_install "xdotool is" xdotool
drive_window() {
  local app=$1 flash=$2 log=$3 shot=$4 window=""
  # "Flash CPU", from the window's top left corner.
  local flash_cpu_x=408 flash_cpu_y=471
  # A Wine server left from a program run without this display would keep
  # Wine's desktop, and so the window, off it.
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  wine "$app/calder.exe" </dev/null >"$log" 2>&1 &
  for _ in $(seq 600); do
    window=$(xdotool search --name '^Calder [0-9]' 2>/dev/null | head -n 1) || true
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "test-windows: the window did not appear" >>"$log"; wineserver -k; return 1; }
  # The OEM dialog comes half a second after the window; OK keeps the stored identifier.
  sleep 3
  xdotool key Return
  # Then the remote configuration fills the firmware lists.
  sleep 5
  xdotool mousemove --window "$window" "$flash_cpu_x" "$flash_cpu_y" click 1
  # The module saves its flash once the program has reset it.
  for _ in $(seq 1200); do [ -s "$flash" ] && break; sleep 0.1; done
  sleep 1
  import -window root "$shot" 2>/dev/null || true
  wineserver -k
  [ -s "$flash" ]
}
window_flash_cpu() {
  start_module window
  env -u QT_QPA_PLATFORM -u QT_PLUGIN_PATH WINEPATH= xvfb-run -a -s "-screen 0 1280x1024x24" \
    bash -c "$(declare -f drive_window); drive_window \"\$@\"" _ \
    "$APP" "$RUN/window.flash" "$RUN/window-flash-cpu.log" "$RUN/window-flash-cpu.png"
  local rc=$?
  stop_module
  [ -s "$RUN/window-flash-cpu.png" ] && cp "$RUN/window-flash-cpu.png" screenshots/windows-flash-cpu.png
  return "$rc"
}
check "window: Flash CPU clicked, the module found by its USB identity" window_flash_cpu
check "window: flash equals save-image's output" same_flash "$RUN/cpu.bin" "$RUN/window.flash"
printf '%s\n' "${RESULTS[@]: -2}"

# --- 4. the installer --------------------------------------------------------------
echo "== The installer under Wine"
VERSION=${NAME#calder-}
VERSION=${VERSION%-win64}
SETUP=$ROOT/$BUILD/calder-$VERSION-setup.exe
STAGE=$ROOT/$BUILD/$NAME
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Calder'
# A space and a letter outside the ANSI code pages, as the unpacked zip's.
INSTALL_WIN='C:\Program Files\Calder Łódź'
INSTALL_DIR=$(winepath -u "$INSTALL_WIN" 2>/dev/null) || true
STARTMENU=$(winepath -u 'C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Calder' 2>/dev/null) || true
SETTINGS=$(winepath -u "$(wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')" 2>/dev/null)/Calder || true
RESULTS_BEFORE=${#RESULTS[@]}
[ -n "$INSTALL_DIR" ] && [ -n "$STARTMENU" ] && [ "$SETTINGS" != /Calder ] || die "Wine cannot name the folders of $WINEPREFIX."

# Runs an installer or uninstaller silently and waits for everything it started
# (an uninstaller copies itself away and returns at once). /D= must be the raw
# end of the command line, unquoted: Wine quotes an argument with a space, so the
# folder goes as separate words.
silently() {
  local exe=$1
  shift
  local -a rest=()
  [ $# -gt 0 ] && read -ra rest <<<"$*"
  local rc=0
  portable "$exe" /S "${rest[@]}" >/dev/null 2>&1 || rc=$?
  wineserver -w >/dev/null 2>&1 || true
  return "$rc"
}
# The uninstall entry as "name=value" lines, values as a .reg file writes them
# (reg query shows only the ANSI code page).
entry() {
  rm -f "$RUN/entry.reg"
  wine reg export "$UNINSTALL_KEY" "$(winpath "$RUN/entry.reg")" /y >/dev/null 2>&1 || return 1
  iconv -f UTF-16 -t UTF-8 "$RUN/entry.reg" | tr -d '\r' | sed -n 's/^"\([A-Za-z]*\)"=/\1=/p'
}
# A string as a .reg file quotes it.
reg_string() { local v=${1//\\/\\\\}; v=${v//\"/\\\"}; echo "\"$v\""; }
entry_has() { entry | grep -qxF "$1=$2"; }
entry_gone() { ! wine reg query "$UNINSTALL_KEY" >/dev/null 2>&1; }
# Every staged file is installed, byte for byte.
installed_like_stage() {
  local stage=$1 f
  while IFS= read -r f; do cmp -s "$stage/$f" "$INSTALL_DIR/$f" || return 1; done < <(cd "$stage" && find . -type f)
  [ -f "$INSTALL_DIR/uninstall.exe" ]
}
# The size in the entry is the folder's in KiB (within a tenth: rounding per file).
size_in_entry() {
  local hex kib actual
  hex=$(entry | sed -n 's/^EstimatedSize=dword://p')
  [ -n "$hex" ] || return 1
  kib=$((16#$hex))
  actual=$(du -sk --apparent-size "$INSTALL_DIR" | cut -f1)
  [ "$kib" -gt 0 ] && [ $((kib * 10)) -ge $((actual * 9)) ] && [ $((kib * 10)) -le $((actual * 11)) ]
}
# A shortcut holds its arguments and working folder in UTF-16, and its target as
# the names of the folders and the file.
utf16_hex() { printf '%s' "$1" | iconv -t UTF-16LE | od -An -tx1 -v | tr -d ' \n'; }
shortcut_holds() {
  local lnk=$1 text
  shift
  [ -f "$lnk" ] || return 1
  local hex
  hex=$(od -An -tx1 -v "$lnk" | tr -d ' \n')
  for text in "$@"; do [[ "$hex" == *"$(utf16_hex "$text")"* ]] || return 1; done
}
no_settings_in_folder() { ! ls "$INSTALL_DIR" | grep -qiE '\.ini$|^\.calder-write-test'; }
# Removes what an earlier run left: an installation, its shortcuts, the settings.
clean_installation() {
  local old
  old=$(entry 2>/dev/null | sed -n 's/^InstallLocation="\(.*\)"$/\1/p' | sed 's/\\\\/\\/g') || true
  if [ -n "$old" ] && [ -f "$(winepath -u "$old" 2>/dev/null)/uninstall.exe" ]; then
    silently "$(winepath -u "$old")/uninstall.exe" || true
  fi
  wine reg delete "$UNINSTALL_KEY" /f >/dev/null 2>&1 || true
  chmod -R u+w "$INSTALL_DIR" 2>/dev/null || true
  rm -rf "$INSTALL_DIR" "$STARTMENU" "$SETTINGS"
}
clean_installation

check "installer: silent install into '$INSTALL_WIN'" silently "$SETUP" "/D=$INSTALL_WIN"
check "installer: every file of the zip's folder installed, and the uninstaller" installed_like_stage "$STAGE"
check "installer: sqldrivers/qsqlpsql.dll, Qt6Sql.dll and libpq.dll installed" \
  test -f "$INSTALL_DIR/sqldrivers/qsqlpsql.dll" -a -f "$INSTALL_DIR/Qt6Sql.dll" -a -f "$INSTALL_DIR/libpq.dll"
check "installer: Start-menu shortcut to calder.exe" \
  shortcut_holds "$STARTMENU/Calder.lnk" "calder.exe" "$INSTALL_WIN"
check "installer: Start-menu console in the program folder" \
  shortcut_holds "$STARTMENU/Calder command line.lnk" "cmd.exe" "/K calder-cli.exe --help" "$INSTALL_WIN"
entry_listed() { wine reg query "$UNINSTALL_KEY" /v DisplayName >/dev/null 2>&1; }
check "installer: uninstall entry (wine reg query)" entry_listed
for pair in "DisplayName=$(reg_string Calder)" "DisplayVersion=$(reg_string "$VERSION")" \
            "Publisher=$(reg_string Calder)" "UninstallString=$(reg_string "\"$INSTALL_WIN\\uninstall.exe\"")" \
            "InstallLocation=$(reg_string "$INSTALL_WIN")" "DisplayIcon=$(reg_string "$INSTALL_WIN\\calder.ico")"; do
  check "installer: entry ${pair%%=*}" entry_has "${pair%%=*}" "${pair#*=}"
done
check "installer: entry EstimatedSize is the folder's size in KiB" size_in_entry
portable "$INSTALL_DIR/calder-cli.exe" --version >"$RUN/installed-version.log" 2>&1 || true
check "installer: installed calder-cli.exe --version says $VERSION" grep -qF "$VERSION" "$RUN/installed-version.log"

# The installed copy as a user runs it: Program Files is not writable without
# elevation, so its settings live in %APPDATA%\Calder. Wine has no such rights
# and we are root: the folder loses its write bits and the programs run without
# root's right to ignore them (Wine's server too, so it is started afresh).
mkdir -p "$SETTINGS"
cp "$APP/build.ini" "$SETTINGS/build.ini"
cp "$SETTINGS/build.ini" "$RUN/settings-before.ini"
as_user() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  local rc=0
  setpriv --bounding-set -dac_override,-dac_read_search,-fowner,-linux_immutable --inh-caps=-all -- \
    env -u QT_PLUGIN_PATH WINEPATH= wine "$@" || rc=$?
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  return "$rc"
}
installed_flash_cpu() {
  start_module installed
  local rc=0
  chmod -R a-w "$INSTALL_DIR"
  as_user "$INSTALL_DIR/calder-cli.exe" flash-cpu --port "$COM" >"$RUN/installed.log" 2>&1 || rc=$?
  chmod -R u+w "$INSTALL_DIR"
  stop_module
  return "$rc"
}
check "installer: installed copy programs the module, settings from %APPDATA%\\Calder" installed_flash_cpu
check "installer: installed copy's flash equals save-image's output" same_flash "$RUN/cpu.bin" "$RUN/installed.flash"
check "installer: no settings written into the program folder" no_settings_in_folder

check "uninstaller: silent" silently "$INSTALL_DIR/uninstall.exe"
programs_gone() { [ ! -e "$INSTALL_DIR/calder.exe" ] && [ ! -e "$INSTALL_DIR/calder-cli.exe" ]; }
check "uninstaller: programs gone" programs_gone
check "uninstaller: program folder gone" test ! -e "$INSTALL_DIR"
check "uninstaller: shortcuts gone" test ! -e "$STARTMENU"
check "uninstaller: entry gone" entry_gone
check "uninstaller: settings in %APPDATA%\\Calder kept" cmp -s "$RUN/settings-before.ini" "$SETTINGS/build.ini"

# Over an older version: built from the same folder under a lower version, with a
# file that this version no longer has.
OLD_STAGE=$RUN/old-stage
rm -rf "$OLD_STAGE"
cp -rL "$STAGE" "$OLD_STAGE"
echo "left over from 0.9" >"$OLD_STAGE/obsolete-0.9.txt"
bash packaging/windows/make-installer.sh "$OLD_STAGE" 0.9 "$RUN/calder-0.9-setup.exe" >/dev/null \
  || die "the older installer could not be built."
check "upgrade: version 0.9 installed" silently "$RUN/calder-0.9-setup.exe" "/D=$INSTALL_WIN"
check "upgrade: entry says 0.9" entry_has DisplayVersion "$(reg_string 0.9)"
# No /D=: the installed version's folder is the default.
check "upgrade: $VERSION installed over it" silently "$SETUP"
check "upgrade: entry says $VERSION" entry_has DisplayVersion "$(reg_string "$VERSION")"
check "upgrade: into the same folder" entry_has InstallLocation "$(reg_string "$INSTALL_WIN")"
check "upgrade: the older version's own file removed" test ! -e "$INSTALL_DIR/obsolete-0.9.txt"
check "upgrade: every file of this version installed" installed_like_stage "$STAGE"
check "upgrade: settings in %APPDATA%\\Calder kept" cmp -s "$RUN/settings-before.ini" "$SETTINGS/build.ini"
check "upgrade: then uninstalled" silently "$INSTALL_DIR/uninstall.exe"
check "upgrade: nothing of either version left" test ! -e "$INSTALL_DIR"
printf '%s\n' "${RESULTS[@]:$RESULTS_BEFORE}"

# --- 5. signing ---------------------------------------------------------------------
echo "== Signing"
RESULTS_BEFORE=${#RESULTS[@]}
check "unsigned build says so" grep -q "^== Unsigned build" "$BUILD/build.log"
check "unsigned build: calder.exe carries no signature" bash -c '! osslsigncode verify -in "$1" >/dev/null 2>&1' _ "$APP/calder.exe"
PKI=$RUN/pki
rm -rf "$PKI"
mkdir -p "$PKI"
(
  cd "$PKI"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Calder Test Signing CA" -keyout ca.key -out ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl req -newkey rsa:2048 -nodes -subj "/CN=Calder Test Signer" -keyout signer.key -out signer.csr
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >ext.cnf
  openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out signer.pem
  openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -passout pass:'throw away' -out signer.pfx
) >"$PKI/openssl.log" 2>&1 || die "OpenSSL could not make the test certificate: see $PKI/openssl.log."

signed_build() {
  (
    export CALDER_SIGN_PFX=$PKI/signer.pfx CALDER_SIGN_PASSWORD=$1
    unset CALDER_SIGN_TIMESTAMP
    bash scripts/build-windows.sh "$BUILD"
  ) >"$RUN/signed-build-$2.log" 2>&1
}
wrong_password_stops() {
  ! signed_build "not the password" wrong \
    && grep -q "could not be signed" "$RUN/signed-build-wrong.log" \
    && [ ! -e "$BUILD/$NAME.zip" ] && [ ! -e "$SETUP" ]
}
check "signing: a wrong password stops the build, nothing packed" wrong_password_stops
# Every osslsigncode the build runs goes through a stand-in that records its
# command line, as ps would show it: the password must be on none of them.
mkdir -p "$RUN/shim"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\nexec "%s" "$@"\n' "$RUN/ossl-cmdlines.log" "$(command -v osslsigncode)" \
  >"$RUN/shim/osslsigncode"
chmod +x "$RUN/shim/osslsigncode"
: >"$RUN/ossl-cmdlines.log"
PATH=$RUN/shim:$PATH check "signing: signed build" signed_build "throw away" ok
password_hidden() { grep -q -- "-readpass" "$RUN/ossl-cmdlines.log" && ! grep -qF "throw away" "$RUN/ossl-cmdlines.log"; }
check "signing: the password is on none of the $(grep -c . "$RUN/ossl-cmdlines.log" || true) command lines of osslsigncode" \
  password_hidden
check "signing: the build says it is signed" grep -q "^== Signed with" "$RUN/signed-build-ok.log"
verified() { osslsigncode verify -CAfile "$PKI/ca.pem" -in "$1" >"$RUN/verify.log" 2>&1; }
in_zip_verified() {
  rm -rf "$RUN/signed-zip"
  unzip -q "$BUILD/$NAME.zip" "$NAME/$1" -d "$RUN/signed-zip" && verified "$RUN/signed-zip/$NAME/$1"
}
for exe in calder.exe calder-cli.exe; do
  check "signing: $exe verified" verified "$BUILD/$NAME/$exe"
  check "signing: $exe in the zip verified" in_zip_verified "$exe"
done
check "signing: installer verified" verified "$SETUP"
no_password_signs() {
  openssl pkcs12 -export -inkey "$PKI/signer.key" -in "$PKI/signer.pem" -certfile "$PKI/ca.pem" -passout pass: \
    -out "$PKI/nopass.pfx" 2>/dev/null \
    && cp "$APP/calder-cli.exe" "$RUN/nopass.exe" \
    && CALDER_SIGN_PFX=$PKI/nopass.pfx CALDER_SIGN_PASSWORD= packaging/windows/sign.sh "$RUN/nopass.exe" \
    && verified "$RUN/nopass.exe"
}
check "signing: a certificate file without password" no_password_signs
signed_uninstaller() {
  clean_installation
  silently "$SETUP" "/D=$INSTALL_WIN" && verified "$INSTALL_DIR/uninstall.exe" \
    && verified "$INSTALL_DIR/calder.exe"
  local rc=$?
  clean_installation
  return "$rc"
}
check "signing: installed programs and uninstaller verified" signed_uninstaller
printf '%s\n' "${RESULTS[@]:$RESULTS_BEFORE}"

echo "Test programs under Wine: $CTEST_SUMMARY"
[ "$CTEST_RC" -eq 0 ] || die "test programs failed under Wine: see $BUILD/wine-ctest.log."
if printf '%s\n' "${RESULTS[@]}" | grep -q '^FAILED'; then
  die "some Windows checks failed; the logs are in $RUN."
fi
echo "All Windows checks passed."
