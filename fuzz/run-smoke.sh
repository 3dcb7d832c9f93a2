#!/usr/bin/env bash
# The short fuzz run of CI: builds every target, makes the seeds, and runs
# each target for OMBIX_FUZZ_SECONDS (default 4) from its seeds. A crash,
# leak, sanitizer report or timeout fails the run; its input is kept in
# build-fuzz/smoke/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OMBIX_FUZZ_BUILD:-build-fuzz}
# Absolute: each target runs inside its own folder.
build=$(realpath -m "$build")
seconds=${OMBIX_FUZZ_SECONDS:-4}
echo "[$(date +%T)] fuzz build $build"
bash fuzz/build.sh
echo "[$(date +%T)] fuzz smoke run"
rm -rf "$build/smoke"
bash fuzz/make-seeds.sh "$build/smoke/seeds" >/dev/null
passed=0 failed=0
for bin in "$build"/fuzz/fuzz_*; do
  [[ -x $bin ]] || continue
  t=${bin##*/fuzz_}
  dir=$build/smoke/$t
  mkdir -p "$dir/corpus"
  cp -r "$build/smoke/seeds/$t/." "$dir/corpus/" 2>/dev/null || true
  if (cd "$dir" && nice "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 -handle_xfsz=0 \
        -print_final_stats=1 corpus >log 2>&1); then
    passed=$((passed + 1))
    echo "fuzz $t: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$') runs, ok"
  else
    failed=$((failed + 1))
    echo "fuzz $t: FAILED (see $dir/log)"
    grep -m 20 -E 'ERROR|SUMMARY|==[0-9]+==|Test unit written' "$dir/log" || true
  fi
done
echo "fuzz: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
