#!/usr/bin/env bash
# bench/dos.sh [WORK]
#
# Wall time of `ombix-engine extract` on ARJ and LHA archives of the common
# corpus beside the peers that read them: `arj x` (ARJ methods 1 and 4) and
# `lha x` (jlha) and `lhasa x` (-lh5- and -lh7-), printed as ratios (ombix
# / peer; below 1 means ombix is faster).
#
# The corpus tree comes from /work/shared/bench/make-corpus.sh, built in
# WORK unless CORPUS names a finished tree; SUBSET (default "big") picks
# the part of it archived (the whole tree with SUBSET=.). The archives are
# made here with arj and jlha.
#
# Environment: OMBIX_ENGINE (default build/ombix-engine), CORPUS, SUBSET,
# RUNS (runs per tool, best taken; default 1), SCALE (for make-corpus.sh).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
bench_setup /tmp/ombix-bench-dos "${1:-}"
subset=${SUBSET:-big}
make_arc() {  # name tool command (run inside the corpus subset)
    local name=$1 tool=$2; shift 2
    command -v "$tool" >/dev/null || { echo "skipping $name: no $tool" >&2; return; }
    [ -f "$arc/$name" ] || (cd "$corpus/$subset" && "$@" >/dev/null 2>&1)
}
make_arc m1.arj arj arj a -m1 -r -y "$arc/m1.arj" .
make_arc m4.arj arj arj a -m4 -r -y "$arc/m4.arj" .
make_arc lh5.lzh lha lha c1o5 "$arc/lh5.lzh" .
make_arc lh7.lzh lha lha c2o7 "$arc/lh7.lzh" .

size=$(du -sm "$corpus/$subset" | cut -f1)
echo "corpus subset '$subset': $size MiB; runs per tool: $runs (best taken)"

printf "%-9s %8s %-8s %8s %7s\n" archive ombix peer "peer s" ratio
row() {  # archive peer-name peer-command...
    local name=$1 peer=$2; shift 2
    [ -f "$arc/$name" ] || return 0
    command -v "$1" >/dev/null || return 0
    local ours theirs
    ours=$(best_in_out "$engine" extract "$arc/$name" "$out")
    theirs=$(best_in_out "$@" "$arc/$name")
    printf "%-9s %8.2f %-8s %8.2f %7.2f\n" "$name" "$ours" "$peer" "$theirs" "$(echo "$ours / $theirs" | bc -l)"
}
row m1.arj "arj x" arj x -y
row m4.arj "arj x" arj x -y
row lh5.lzh "lha x" lha x
row lh5.lzh "lhasa x" lhasa x
row lh7.lzh "lha x" lha x
row lh7.lzh "lhasa x" lhasa x
