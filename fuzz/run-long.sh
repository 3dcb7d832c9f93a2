#!/usr/bin/env bash
# The long fuzz run: every target (or those named) in turn, OMBIX_FUZZ_JOBS
# at once (default 2), each for OMBIX_FUZZ_SECONDS (default 3600), niced.
# Corpora grow in fuzz-out/<target>/corpus and are reused by the next run;
# findings land in fuzz-out/<target>/ as crash-*, leak-*, timeout-* files;
# each target's executions are in its log and in fuzz-out/summary.txt.
#   fuzz/run-long.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${OMBIX_FUZZ_BUILD:-build-fuzz}
out=$(realpath -m "${OMBIX_FUZZ_OUT:-fuzz-out}")
seconds=${OMBIX_FUZZ_SECONDS:-3600}
jobs=${OMBIX_FUZZ_JOBS:-2}
[[ -n ${OMBIX_FUZZ_NO_BUILD:-} ]] || bash fuzz/build.sh
[[ -d $out/seeds ]] || bash fuzz/make-seeds.sh "$out/seeds" >/dev/null
if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  targets=()
  for bin in "$build"/fuzz/fuzz_*; do targets+=("${bin##*/fuzz_}"); done
fi

one() {
  local t=$1 dir=$out/$1
  mkdir -p "$dir/corpus"
  cp -rn "$out/seeds/$t/." "$dir/corpus/" 2>/dev/null || true
  (cd "$dir" && nice "$root/$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 -handle_xfsz=0 \
     -print_final_stats=1 -artifact_prefix="$dir/" corpus >"$dir/log" 2>&1) || true
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' || echo 0)
  local found
  found=$(find "$dir" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  echo "$(date -u +%FT%TZ) $t runs $runs findings $found" | tee -a "$out/summary.txt"
}

running=0
for t in "${targets[@]}"; do
  one "$t" &
  running=$((running + 1))
  if [[ $running -ge $jobs ]]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
