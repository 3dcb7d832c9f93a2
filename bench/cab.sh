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
# the part of it archived. A cabinet folder holds at most 2 GiB. The LZX
# sample takes a few milliseconds, so each of its timings is LOOPS
# extractions in a row.
#
# Environment: OMBIX_ENGINE (default build/ombix-engine), CORPUS, SUBSET,
# RUNS (runs per tool, best taken; default 1), LOOPS (default 20), SCALE
# (for make-corpus.sh).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
bench_setup /tmp/ombix-bench-cab "${1:-}"
subset=${SUBSET:-big}
if [ ! -f "$arc/mszip.cab" ]; then
    command -v gcab >/dev/null || { echo "no gcab" >&2; exit 2; }
    (cd "$corpus/$subset" && gcab -c -z "$arc/mszip.cab" . >/dev/null)
fi
lzx=$(dirname "$0")/../tests/fixtures/cab/cabextract-large-files-cab.cab
[ -f "$lzx" ] && cp -f "$lzx" "$arc/lzx21.cab"

size=$(du -sm "$corpus/$subset" | cut -f1)
loops=${LOOPS:-20}
echo "corpus subset '$subset': $size MiB; runs per tool: $runs (best taken); lzx21.cab: $loops extractions per run"

printf "%-10s %8s %-11s %8s %7s\n" cabinet ombix peer "peer s" ratio
row() {  # cabinet ombix-seconds peer-name peer-command...
    local name=$1 ours=$2 peer=$3; shift 3
    command -v "$1" >/dev/null || return 0
    local theirs
    theirs=$(best_in_out "$@")
    printf "%-10s %8.2f %-11s %8.2f %7.2f\n" "$name" "$ours" "$peer" "$theirs" "$(echo "$ours / $theirs" | bc -l)"
}
for name in mszip.cab lzx21.cab; do
    [ -f "$arc/$name" ] || continue
    bench_loops=1
    [ "$name" = lzx21.cab ] && bench_loops=$loops
    ours=$(best_in_out "$engine" extract "$arc/$name" "$out")
    row "$name" "$ours" cabextract cabextract -q "$arc/$name"
    row "$name" "$ours" "7zz x" 7zz x -y "$arc/$name"
done
