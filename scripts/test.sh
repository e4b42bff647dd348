#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in a normal build,
# once with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)

bash scripts/install-deps.sh

export QT_QPA_PLATFORM=offscreen
# The shared record's tests each start a throw-away PostgreSQL server of their
# own (tests/support/pgserver.h: initdb and pg_ctl, as the postgres user when
# run as root, a Unix socket in a fresh temporary folder, fsync off). Here a
# missing server fails them instead of skipping them. They keep their servers
# under PG_RUNS, and every way out of this script stops what a test that died
# left running there.
export CALDER_TEST_REQUIRE_POSTGRES=1
PG_RUNS=$(mktemp -d /tmp/calder-pg-runs.XXXXXX)
chmod 755 "$PG_RUNS"
export CALDER_TEST_POSTGRES_FOLDER="$PG_RUNS"
stop_test_servers() {
  local pg_ctl as=()
  pg_ctl="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)/pg_ctl"
  [ "$(id -u)" -eq 0 ] && as=(runuser -u postgres --)
  for data in "$PG_RUNS"/calder-pg-*/data; do
    [ -f "$data/postmaster.pid" ] || continue
    "${as[@]}" "$pg_ctl" -D "$data" -m immediate stop >/dev/null 2>&1 || true
  done
  rm -rf "$PG_RUNS"
}
trap stop_test_servers EXIT
# ccache, when present, makes rebuilds of unchanged files free.
LAUNCHER=""
command -v ccache >/dev/null && LAUNCHER="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $LAUNCHER
cmake --build build -j"$JOBS"
(cd build && ctest --output-on-failure -j"$JOBS" --timeout 300)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCALDER_SANITIZE=ON $LAUNCHER
cmake --build build-asan -j"$JOBS"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd build-asan && ctest --output-on-failure -j"$JOBS" --timeout 600)
echo "All tests passed (normal and sanitizer builds)."
