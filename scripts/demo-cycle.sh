#!/usr/bin/env bash
# A bench session on the simulated module, run by calder-sim under umockdev
# (its parent): Flash CPU, Write Flash, Test, Erase, Flash CPLD, replug, Flash CPU.
#   calder-sim ... --umockdev -- bash scripts/demo-cycle.sh path/to/calder-cli
set -euo pipefail
CLI=$1
SIM=$PPID

# Retries a command for a few seconds: the module takes a moment to restart.
retry() {
  local out
  for _ in $(seq 1 50); do
    if out=$("$@" 2>&1); then printf '%s\n' "$out"; return 0; fi
    sleep 0.2
  done
  "$@"
}

echo "== Flash CPU: the module restarts into the new firmware and shows its audio device"
"$CLI" flash-cpu
echo "== Write Flash and Test on the running firmware"
retry "$CLI" write-flash
"$CLI" test OnMute
echo "== Erase: the boot monitor comes back"
"$CLI" erase
retry "$CLI" info
echo "== Flash CPLD"
"$CLI" flash-cpld
echo "== Replugging the module"
kill -USR1 "$SIM"
retry "$CLI" info
echo "== Flash CPU again"
"$CLI" flash-cpu
