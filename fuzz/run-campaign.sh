#!/usr/bin/env bash
# A fuzzing campaign: each target (every one built, or those named) runs
# until its coverage (libFuzzer's "cov:" edge count) has not grown for
# OMBIX_FUZZ_PLATEAU seconds (default 3600), or for OMBIX_FUZZ_MAX seconds
# in all when that is set. It starts from its corpus kept in the
# repository (fuzz/corpus/<target>/) plus the seeds of make-seeds.sh, and
# at the end that corpus is replaced by a minimised merge (-merge=1) of
# everything the run kept; inputs over OMBIX_FUZZ_KEEP_MAX bytes (default
# 16384; 98304 for iso9660, whose small seed images are 90 KiB) stay out of
# the repository (the seeds bring the large ones back).
# A finding (crash, leak, timeout, out of memory) is kept in
# fuzz-out/campaign/<target>/ and the target starts again from its corpus,
# the plateau clock running on. OMBIX_FUZZ_JOBS targets run at once
# (default 1); to keep them on given cores, run the script under taskset.
# OMBIX_FUZZ_RSS_MB is each target's memory limit (default 3072) and
# OMBIX_FUZZ_TIMEOUT the seconds one input may take (default 20; more on a
# loaded machine, where slow inputs otherwise count as findings).
# Per target it prints executions, wall hours, coverage at the start and
# at the end with why it ended (plateau, or the cap), and findings; fuzz-out/campaign/summary.txt collects
# those lines. OMBIX_FUZZ_MERGE_ONLY=1 only merges again (the kept corpus
# and the last campaign's) under the current size limit.
#   fuzz/run-campaign.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${OMBIX_FUZZ_BUILD:-build-fuzz}")
out=$(realpath -m "${OMBIX_FUZZ_OUT:-fuzz-out}/campaign")
plateau=${OMBIX_FUZZ_PLATEAU:-3600}
max=${OMBIX_FUZZ_MAX:-0}
jobs=${OMBIX_FUZZ_JOBS:-1}
keep_max=${OMBIX_FUZZ_KEEP_MAX:-16384}
rss=${OMBIX_FUZZ_RSS_MB:-3072}
timeout=${OMBIX_FUZZ_TIMEOUT:-20}
[[ -n ${OMBIX_FUZZ_NO_BUILD:-} ]] || bash fuzz/build.sh
mkdir -p "$out"
[[ -d $out/seeds ]] || bash fuzz/make-seeds.sh "$out/seeds" >/dev/null
if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  targets=()
  for bin in "$build"/fuzz/fuzz_*; do targets+=("${bin##*/fuzz_}"); done
fi

# The last "cov: N" of a libFuzzer log, and its last "#N" execution count.
last_cov() { grep -ao 'cov: [0-9]*' "$1" 2>/dev/null | tail -1 | grep -o '[0-9]*' || true; }
last_execs() { grep -ao '^#[0-9]*' "$1" 2>/dev/null | tail -1 | tr -d '#' || true; }

one() {
  local t=$1
  local dir=$out/$t bin=$build/fuzz/fuzz_$t kept=$root/fuzz/corpus/$t
  local started=$SECONDS last_growth=$SECONDS best=0 start_cov="" execs=0 runs=0 stopped=plateau
  # An ISO image is mostly zeros that git packs small; without its images
  # the kept corpus would lose every edge found beyond the seeds.
  local keep=$keep_max
  [[ $t != iso9660 || -n ${OMBIX_FUZZ_KEEP_MAX:-} ]] || keep=98304
  if [[ -n ${OMBIX_FUZZ_MERGE_ONLY:-} ]]; then
    mkdir -p "$dir/corpus" "$kept"
    cp -n "$kept"/* "$dir/corpus/" 2>/dev/null || true
  else
    rm -rf "$dir/corpus" "$dir"/run-*.log
    mkdir -p "$dir/corpus" "$kept"
    cp -n "$kept"/* "$dir/corpus/" 2>/dev/null || true
    cp -n "$out/seeds/$t"/* "$dir/corpus/" 2>/dev/null || true
  fi
  while [[ -z ${OMBIX_FUZZ_MERGE_ONLY:-} ]]; do
    runs=$((runs + 1))
    local log=$dir/run-$runs.log
    (cd "$dir" && exec nice "$bin" -timeout="$timeout" -rss_limit_mb="$rss" -handle_xfsz=0 -print_final_stats=1 \
       -artifact_prefix="$dir/" corpus >"$log" 2>&1) &
    local pid=$!
    local ended=0
    while kill -0 "$pid" 2>/dev/null; do
      sleep 10
      local cov
      cov=$(last_cov "$log")
      if [[ -z $start_cov ]] && grep -aq 'INITED' "$log"; then
        start_cov=$(grep -a 'INITED' "$log" | head -1 | grep -o 'cov: [0-9]*' | grep -o '[0-9]*' || echo 0)
      fi
      if [[ -n $cov && $cov -gt $best ]]; then best=$cov last_growth=$SECONDS; fi
      if ((SECONDS - last_growth >= plateau)) || ((max > 0 && SECONDS - started >= max)); then
        ((SECONDS - last_growth >= plateau)) || stopped=cap
        kill -INT "$pid" 2>/dev/null || true
        ended=1
        break
      fi
    done
    wait "$pid" 2>/dev/null || true
    local n
    n=$(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    execs=$((execs + ${n:-$(last_execs "$log")} + 0))
    [[ $ended -eq 1 ]] && break
    # libFuzzer stopped by itself: a finding; go on from the corpus.
    ((SECONDS - last_growth >= plateau)) && break
    ((max > 0 && SECONDS - started >= max)) && { stopped=cap; break; }
    ((runs >= 50)) && { stopped=findings; break; }
  done
  # The repository's corpus: a minimised merge of what this run kept.
  local merged=$dir/merged
  rm -rf "$merged"
  mkdir -p "$merged"
  find "$dir/corpus" -type f -size +"$keep"c -delete
  (cd "$dir" && nice "$bin" -merge=1 -timeout="$timeout" -rss_limit_mb="$rss" -handle_xfsz=0 "$merged" corpus \
     >"$dir/merge.log" 2>&1) || true
  if [[ -n $(ls -A "$merged") ]]; then
    rm -rf "$kept"
    mkdir -p "$kept"
    cp "$merged"/* "$kept/"
  fi
  if [[ -n ${OMBIX_FUZZ_MERGE_ONLY:-} ]]; then
    echo "$t: merged, corpus $(find "$kept" -type f | wc -l) files $(du -sh "$kept" | cut -f1)"
    return
  fi
  local found
  found=$(find "$dir" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  local hours
  hours=$(awk -v s=$((SECONDS - started)) 'BEGIN { printf "%.2f", s / 3600 }')
  printf '%s %-15s executions %10s  hours %5s  cov start %6s  end %6s (%s)  findings %s  corpus %s files %s\n' \
    "$(date -u +%FT%TZ)" "$t" "$execs" "$hours" "${start_cov:-?}" "$best" "$stopped" "$found" \
    "$(find "$kept" -type f | wc -l)" "$(du -sh "$kept" | cut -f1)" | tee -a "$out/summary.txt"
}

running=0
for t in "${targets[@]}"; do
  [[ -x $build/fuzz/fuzz_$t ]] || { echo "no target $t" >&2; continue; }
  one "$t" &
  running=$((running + 1))
  if [[ $running -ge $jobs ]]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
