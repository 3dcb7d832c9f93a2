#!/usr/bin/env bash
# bench/cab.sh [WORK]
#
# Wall time of `ombix-engine extract` on cabinets beside `cabextract` and
# `7zz x`, printed as ratios (ombix / peer; below 1 means ombix is faster):
# an MSZIP cabinet of the common corpus made with gcab, and the largest LZX
# sample of the shared fixtures (a 14 MiB file in a 2 MiB window).
#
# The corpus tree comes from /work/shared/bench/make-corpus.sh, built in
# WORK unless CORPUS names a finished tree; SUBSET (default "big") picks
# the part of it archived. A cabinet folder holds at most 2 GiB.
#
# Environment: OMBIX_ENGINE (default build/ombix-engine), CORPUS, SUBSET,
# RUNS (runs per tool, best taken; default 1), SCALE (for make-corpus.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/ombix-bench-cab}
engine=${OMBIX_ENGINE:-$here/build/ombix-engine}
runs=${RUNS:-1}
subset=${SUBSET:-big}
mkdir -p "$work"
work=$(cd "$work" && pwd)

[ -x "$engine" ] || { echo "no engine at $engine (set OMBIX_ENGINE)" >&2; exit 2; }

corpus=${CORPUS:-}
if [ -z "$corpus" ]; then
    if [ ! -d "$work/corpus" ]; then
        SKIP_ARCHIVES=1 bash /work/shared/bench/make-corpus.sh "$work" >/dev/null
    fi
    corpus=$work/corpus
fi

arc=$work/arc
mkdir -p "$arc"
export LC_ALL=C
if [ ! -f "$arc/mszip.cab" ]; then
    command -v gcab >/dev/null || { echo "no gcab" >&2; exit 2; }
    (cd "$corpus/$subset" && gcab -c -z "$arc/mszip.cab" . >/dev/null)
fi
lzx=/work/shared/fixtures/cab/cabextract-large-files-cab.cab
[ -f "$lzx" ] && cp -f "$lzx" "$arc/lzx21.cab"

size=$(du -sm "$corpus/$subset" | cut -f1)
echo "corpus subset '$subset': $size MiB; runs per tool: $runs (best taken)"

out=$work/out
# Best wall time in seconds of a command run with a fresh, empty $out.
timed() {
    local best=""
    for _ in $(seq "$runs"); do
        rm -rf "$out"; mkdir -p "$out"; sync
        local t0 t1
        t0=$(date +%s.%N)
        (cd "$out" && "$@" >/dev/null 2>&1) || { echo "failed: $*" >&2; echo "nan"; return; }
        t1=$(date +%s.%N)
        local t; t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    done
    echo "$best"
}

printf "%-10s %8s %-11s %8s %7s\n" cabinet ombix peer "peer s" ratio
row() {  # cabinet ombix-seconds peer-name peer-command...
    local name=$1 ours=$2 peer=$3; shift 3
    command -v "$1" >/dev/null || return 0
    local theirs
    theirs=$(timed "$@")
    printf "%-10s %8.2f %-11s %8.2f %7.2f\n" "$name" "$ours" "$peer" "$theirs" "$(echo "$ours / $theirs" | bc -l)"
}
for name in mszip.cab lzx21.cab; do
    [ -f "$arc/$name" ] || continue
    ours=$(timed "$engine" extract "$arc/$name" "$out")
    row "$name" "$ours" cabextract cabextract -q "$arc/$name"
    row "$name" "$ours" "7zz x" 7zz x -y "$arc/$name"
done
