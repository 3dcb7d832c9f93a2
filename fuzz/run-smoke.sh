#!/usr/bin/env bash
# The short fuzz run of CI: builds every target, makes the seeds, and runs
# each target for OMBIX_FUZZ_SECONDS (default 4) from its seeds. A crash,
# leak, sanitizer report or timeout fails the run; its input is kept in
# <tree>/smoke/<target>/ (OMBIX_FUZZ_BUILD: build-asan in the sanitizer
# pass of scripts/test, build-fuzz run alone).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OMBIX_FUZZ_BUILD:-build-fuzz}
# Absolute: each target runs inside its own folder.
build=$(realpath -m "$build")
seconds=${OMBIX_FUZZ_SECONDS:-4}
TIMEFORMAT='  took %0R s (CPU %0U s user, %0S s system)'
echo "[$(date +%T)] fuzz build $build"
time bash fuzz/build.sh
echo "[$(date +%T)] fuzz smoke run"
rm -rf "$build/smoke"
bash fuzz/make-seeds.sh "$build/smoke/seeds" >/dev/null
# The targets run side by side, one a core (OMBIX_FUZZ_JOBS), each for its
# own seconds: the same run per target in a fraction of the wall time.
jobs_max=${OMBIX_FUZZ_JOBS:-$(nproc)}
smoke_one() {
  local bin=$1 t=${1##*/fuzz_}
  local dir=$build/smoke/$t
  mkdir -p "$dir/corpus"
  cp -r "$build/smoke/seeds/$t/." "$dir/corpus/" 2>/dev/null || true
  if (cd "$dir" && nice "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 -handle_xfsz=0 \
        -print_final_stats=1 corpus >log 2>&1); then
    echo "fuzz $t: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$') runs, ok" >"$dir/result"
  else
    echo "fuzz $t: FAILED (see $dir/log)" >"$dir/result"
  fi
}
targets=()
for bin in "$build"/fuzz/fuzz_*; do
  [[ -x $bin ]] || continue
  targets+=("$bin")
  smoke_one "$bin" &
  while (( $(jobs -rp | wc -l) >= jobs_max )); do wait -n || true; done
done
wait
passed=0 failed=0
for bin in "${targets[@]}"; do
  dir=$build/smoke/${bin##*/fuzz_}
  cat "$dir/result" 2>/dev/null || echo "fuzz ${bin##*/fuzz_}: FAILED (no result)"
  if grep -qs ', ok$' "$dir/result"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    grep -m 20 -E 'ERROR|SUMMARY|==[0-9]+==|Test unit written' "$dir/log" || true
  fi
done
echo "fuzz: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
