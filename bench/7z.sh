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

BENCH_RUNS=3
source "$(dirname "$0")/lib.sh"
bench_setup "${TMPDIR:-/tmp}/ombix-bench-7z" "${1:-}"
bench_need 7zz
cd "$work"
[ -f solid.7z ] || (cd "$(dirname "$corpus")" && 7zz a -bd "$work/solid.7z" "$(basename "$corpus")" >/dev/null)
[ -f nonsolid.7z ] || (cd "$(dirname "$corpus")" && 7zz a -bd -ms=off "$work/nonsolid.7z" "$(basename "$corpus")" >/dev/null)

echo "corpus: $(du -sm "$corpus" | cut -f1) MiB, $(find "$corpus" -type f | wc -l) files;" \
     "solid.7z $(du -m solid.7z | cut -f1) MiB, nonsolid.7z $(du -m nonsolid.7z | cut -f1) MiB;" \
     "$(nproc) processors; load $(cut -d' ' -f1-3 /proc/loadavg); best of $runs runs"

report() {
  local name=$1 archive=$2
  local o p
  o=$(best_of "$engine" extract "$archive" out)
  p=$(best_of 7zz x -bd -y -oout "$archive")
  awk -v n="$name" -v o="$o" -v p="$p" 'BEGIN {
    printf "%-10s ombix %7.3f s   7zz x %7.3f s   ombix/7zz %.2f (goal <= 0.5)\n", n, o, p, o / p }'
}

# Correctness first: the extracted tree is the corpus.
rm -rf check && mkdir check
"$engine" extract solid.7z check >/dev/null
diff -r "$corpus" "check/$(basename "$corpus")" >/dev/null || { echo "solid.7z: extracted tree differs from the corpus" >&2; exit 1; }
rm -rf check

report solid solid.7z
report non-solid nonsolid.7z
