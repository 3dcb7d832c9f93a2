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

BENCH_RUNS=3
source "$(dirname "$0")/lib.sh"
bench_setup "${TMPDIR:-/tmp}/ombix-bench-disc" "${1:-}"
bench_need xorriso 7zz bsdtar
cd "$work"
[ -f corpus.iso ] || xorriso -as mkisofs -quiet -J -R -o corpus.iso "$corpus" >/dev/null 2>&1

tree_mb=$(du -sm "$corpus" | cut -f1)
echo "corpus: $tree_mb MiB, $(find "$corpus" -type f | wc -l) files; corpus.iso $(du -m corpus.iso | cut -f1) MiB;" \
     "$(nproc) processors; best of $runs runs"

cp_t=$(best_of cp -r "$corpus" out/)
o=$(best_of "$engine" extract corpus.iso out)
s=$(best_of 7zz x -y -bd -bso0 -oout corpus.iso)
b=$(best_of bsdtar -xf corpus.iso -C out)
printf '%-12s cp -r of the tree %6.2f s\n' "floor" "$cp_t"
printf '%-12s ombix-engine %6.2f s | 7zz x %6.2f s (%sx) | bsdtar -xf %6.2f s (%sx)\n' \
  "corpus.iso" "$o" "$s" "$(ratio "$o" "$s")" "$b" "$(ratio "$o" "$b")"
fastest=$(printf '%s\n%s\n' "$s" "$b" | sort -g | head -1)
printf '%-12s ombix-engine / faster peer: %sx; / cp -r: %sx\n' "corpus.iso" "$(ratio "$o" "$fastest")" \
  "$(ratio "$o" "$cp_t")"
echo "target: at most 0.5x the faster peer"
