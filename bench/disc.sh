#!/usr/bin/env bash
# bench/disc.sh [WORKDIR]
#
# Wall time of extracting the benchmark corpus from an ISO 9660 image
# (xorriso -as mkisofs -J -R) with ombix-engine, bsdtar and 7zz, and of
# `cp -r` of the tree, the physical floor. Prints each time (best of RUNS)
# and ombix-engine's ratio to each peer and to the faster one.
#
# Environment: OMBIX_ENGINE (the driver; default: the first build*/ombix-engine
# of the source tree), RUNS (default 3), SCALE (corpus scale, default 1,
# about 450 MiB), CORPUS_SCRIPT (default ../shared/bench/make-corpus.sh).
# The corpus and the image are kept in WORKDIR and reused.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-${TMPDIR:-/tmp}/ombix-bench-disc}
runs=${RUNS:-3}
corpus_script=${CORPUS_SCRIPT:-$src/../shared/bench/make-corpus.sh}

engine=${OMBIX_ENGINE:-}
if [ -z "$engine" ]; then
  for e in "$src"/build/ombix-engine "$src"/build*/ombix-engine; do
    [ -x "$e" ] && { engine=$e; break; }
  done
fi
[ -x "${engine:-}" ] || { echo "ombix-engine not found; build it or set OMBIX_ENGINE" >&2; exit 2; }
for tool in xorriso 7zz bsdtar; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done

mkdir -p "$work"
work=$(cd "$work" && pwd)
if [ ! -d "$work/corpus" ]; then
  SKIP_ARCHIVES=1 bash "$corpus_script" "$work" >/dev/null
fi
cd "$work"
export LC_ALL=C
[ -f corpus.iso ] || xorriso -as mkisofs -quiet -J -R -o corpus.iso corpus >/dev/null 2>&1

tree_mb=$(du -sm corpus | cut -f1)
echo "corpus: $tree_mb MiB, $(find corpus -type f | wc -l) files; corpus.iso $(du -m corpus.iso | cut -f1) MiB;" \
     "$(nproc) processors; best of $runs runs"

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

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

cp_t=$(best "cp -r" cp -r corpus out/)
o=$(best ombix "$engine" extract corpus.iso out)
s=$(best 7zz 7zz x -y -bd -bso0 -oout corpus.iso)
b=$(best bsdtar bsdtar -xf corpus.iso -C out)
printf '%-12s cp -r of the tree %6.2f s\n' "floor" "$cp_t"
printf '%-12s ombix-engine %6.2f s | 7zz x %6.2f s (%sx) | bsdtar -xf %6.2f s (%sx)\n' \
  "corpus.iso" "$o" "$s" "$(ratio "$o" "$s")" "$b" "$(ratio "$o" "$b")"
fastest=$(printf '%s\n%s\n' "$s" "$b" | sort -g | head -1)
printf '%-12s ombix-engine / faster peer: %sx; / cp -r: %sx\n' "corpus.iso" "$(ratio "$o" "$fastest")" \
  "$(ratio "$o" "$cp_t")"
echo "target: at most 0.5x the faster peer"
