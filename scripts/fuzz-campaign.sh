#!/usr/bin/env bash
# Runs each libFuzzer target for a while and prints a table: executions, the
# coverage reached (edges / features), when each last grew and what was found.
#   bash scripts/fuzz-campaign.sh [SECONDS] [TARGET...]
# Each fuzzer is one process on one core, so up to CALDER_FUZZ_JOBS of them
# (default: the number of cores) run side by side.
# The clang build is made in build-fuzz. New inputs go to build-fuzz's corpus
# folders (the seeds in tests/fuzz/corpus stay as they are); crashes, hangs and
# memory blow-ups land in build-fuzz/findings/TARGET.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-600}
shift || true
ALL=(ini hex oemconfig imagefile record settings monitoranswers appletanswers firmware devicereplies)
TARGETS=("${ALL[@]}")
[ "$#" -gt 0 ] && TARGETS=("$@")

B=build-fuzz
if [ ! -f "$B/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$B" -j"$(nproc)" --target "${TARGETS[@]/#/fuzz_}" >/dev/null

# The longest input each target takes, as the build lists it.
max_len() {
  sed -n "s/^ *\"$1 [0-9]* \([0-9]*\)\".*/\1/p" tests/fuzz/CMakeLists.txt
}

# ASan's quarantine of freed memory (256 MB by default) and the shadow around it
# grow a long run past 1 GB of RSS without any leak of ours (seen: 1.9 GB after
# 55 million inputs, 110 MB with no quarantine): a smaller one keeps the RSS
# limit below for what the parsers themselves hold.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64}
JOBS=${CALDER_FUZZ_JOBS:-$(nproc)}
[ "$JOBS" -ge 1 ] 2>/dev/null || { echo "fuzz-campaign: CALDER_FUZZ_JOBS must be a number of at least 1." >&2; exit 2; }

# campaign TARGET: runs it and writes its table row to findings/TARGET.row.
campaign() {
  local t=$1 corpus=$B/tests/fuzz/corpus/$1 findings=$B/findings/$1 log=$B/findings/$1.log
  local start=$SECONDS execs cov ft cov_at ft_at found
  mkdir -p "$corpus" "$findings"
  # Each line gets the second it came at, so the table can say when coverage last grew.
  "$B/tests/fuzz/fuzz_$t" -max_total_time="$SECONDS_PER_TARGET" -max_len="$(max_len "$t")" \
    -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$corpus" "tests/fuzz/corpus/$t" 2>&1 </dev/null |
    while IFS= read -r line; do printf '%d %s\n' "$((SECONDS - start))" "$line"; done >"$log" || true
  # Executions, the final coverage (edges / features), and when each last grew.
  read -r execs cov ft cov_at ft_at < <(awk '
    $3 == "NEW" { if ($5 + 0 > c) { c = $5 + 0; ca = $1 } if ($7 + 0 > f) { f = $7 + 0; fa = $1 } }
    $2 == "stat::number_of_executed_units:" { ex = $3 }
    $3 == "DONE" { c = $5 + 0; f = $7 + 0 }
    END { print (ex == "" ? "?" : ex), c + 0, f + 0, ca + 0, fa + 0 }' "$log")
  found=$(ls "$findings" | wc -l)
  if [ "$found" = 0 ]; then found=nothing; else found="$found file(s) in $findings"; fi
  echo "| $t | $execs | $cov / $ft | $cov_at s / $ft_at s | $found |" >"$B/findings/$t.row"
}

mkdir -p "$B/findings"
running=0
for t in "${TARGETS[@]}"; do
  rm -f "$B/findings/$t.row"
  if [ "$running" -ge "$JOBS" ]; then wait -n || true; running=$((running - 1)); fi
  echo "== $t: $SECONDS_PER_TARGET s" >&2
  campaign "$t" &
  running=$((running + 1))
done
wait

echo
echo "| target | executions | cov / ft | cov / ft last grew at | found |"
echo "|---|---|---|---|---|"
for t in "${TARGETS[@]}"; do
  cat "$B/findings/$t.row" 2>/dev/null || echo "| $t | ? | ? | ? | the campaign ended without a result (see $B/findings/$t.log) |"
done
