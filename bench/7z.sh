#!/usr/bin/env bash
# bench/7z.sh [WORKDIR]
#
# Wall time of extracting the benchmark corpus from 7z archives with
# ombix-engine beside `7zz x`: once from the archive `7zz a` makes by default
# (LZMA2, solid, multi-threaded encoder) and once from a non-solid one
# (-ms=off). Prints each time (best of RUNS) and ombix-engine's time over
# 7zz's (the goal is at most 0.5 on both).
#
# Environment: OMBIX_ENGINE (the driver; default: the first build*/ombix-engine
# of the source tree), RUNS (default 3), SCALE (corpus scale, default 1,
# about 450 MiB), CORPUS_SCRIPT (default ../shared/bench/make-corpus.sh).
# The corpus and the archives are kept in WORKDIR and reused.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-${TMPDIR:-/tmp}/ombix-bench-7z}
runs=${RUNS:-3}
corpus_script=${CORPUS_SCRIPT:-$src/../shared/bench/make-corpus.sh}

engine=${OMBIX_ENGINE:-}
if [ -z "$engine" ]; then
  for e in "$src"/build/ombix-engine "$src"/build*/ombix-engine; do
    [ -x "$e" ] && { engine=$e; break; }
  done
fi
[ -x "${engine:-}" ] || { echo "ombix-engine not found; build it or set OMBIX_ENGINE" >&2; exit 2; }
command -v 7zz >/dev/null || { echo "7zz is missing" >&2; exit 2; }

mkdir -p "$work"
work=$(cd "$work" && pwd)
if [ ! -d "$work/corpus" ]; then
  SKIP_ARCHIVES=1 bash "$corpus_script" "$work" >/dev/null
fi
cd "$work"
export LC_ALL=C
[ -f solid.7z ] || 7zz a -bd solid.7z corpus >/dev/null
[ -f nonsolid.7z ] || 7zz a -bd -ms=off nonsolid.7z corpus >/dev/null

echo "corpus: $(du -sm corpus | cut -f1) MiB, $(find corpus -type f | wc -l) files;" \
     "solid.7z $(du -m solid.7z | cut -f1) MiB, nonsolid.7z $(du -m nonsolid.7z | cut -f1) MiB;" \
     "$(nproc) processors; load $(cut -d' ' -f1-3 /proc/loadavg); best of $runs runs"

# best LABEL COMMAND...: runs the command RUNS times into a fresh, empty
# out/ (cleared outside the timing) and prints the best wall time.
best() {
  local label=$1; shift
  local best_t=""
  for _ in $(seq "$runs"); do
    rm -rf out && mkdir out
    local t0 t1 t
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "$label failed" >&2; exit 1; }
    t1=$(date +%s.%N)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    if [ -z "$best_t" ] || awk -v t="$t" -v b="$best_t" 'BEGIN { exit !(t < b) }'; then best_t=$t; fi
  done
  rm -rf out
  printf '%s' "$best_t"
}

report() {
  local name=$1 archive=$2
  local o p
  o=$(best ombix "$engine" extract "$archive" out)
  p=$(best 7zz 7zz x -bd -y -oout "$archive")
  awk -v n="$name" -v o="$o" -v p="$p" 'BEGIN {
    printf "%-10s ombix %7.3f s   7zz x %7.3f s   ombix/7zz %.2f (goal <= 0.5)\n", n, o, p, o / p }'
}

# Correctness first: the extracted tree is the corpus.
rm -rf check && mkdir check
"$engine" extract solid.7z check >/dev/null
diff -r corpus check/corpus >/dev/null || { echo "solid.7z: extracted tree differs from the corpus" >&2; exit 1; }
rm -rf check

report solid solid.7z
report non-solid nonsolid.7z
