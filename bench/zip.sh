#!/usr/bin/env bash
# bench/zip.sh [WORKDIR]
#
# Wall time of extracting the benchmark corpus (big compressible files and
# thousands of small ones) from a Deflate ZIP and from a stored ZIP with
# ombix-engine, unzip, 7zz and bsdtar, and of `cp -r` of the extracted tree,
# the physical floor. Prints each time (best of RUNS) and ombix-engine's
# ratio to each peer.
#
# Environment: OMBIX_ENGINE (the driver; default: the first build*/ombix-engine
# of the source tree), RUNS (default 3), SCALE (corpus scale, default 1,
# about 450 MiB), CORPUS_SCRIPT (default ../shared/bench/make-corpus.sh).
# The corpus and the archives are kept in WORKDIR and reused.
set -euo pipefail

BENCH_RUNS=3
source "$(dirname "$0")/lib.sh"
bench_setup "${TMPDIR:-/tmp}/ombix-bench-zip" "${1:-}"
bench_need zip unzip 7zz bsdtar
cd "$work"
[ -f deflate.zip ] || (cd "$(dirname "$corpus")" && find "$(basename "$corpus")" | sort | zip -q -X -6 -@ "$work/deflate.zip")
[ -f stored.zip ] || (cd "$(dirname "$corpus")" && find "$(basename "$corpus")" | sort | zip -q -X -0 -@ "$work/stored.zip")

tree_mb=$(du -sm "$corpus" | cut -f1)
echo "corpus: $tree_mb MiB, $(find "$corpus" -type f | wc -l) files; deflate.zip $(du -m deflate.zip | cut -f1) MiB," \
     "stored.zip $(du -m stored.zip | cut -f1) MiB; $(nproc) processors; best of $runs runs"

report() {
  local name=$1 archive=$2
  local o u s b
  o=$(best_of "$engine" extract "$archive" out)
  u=$(best_of unzip -q -o "$archive" -d out)
  s=$(best_of 7zz x -y -bd -bso0 -oout "$archive")
  b=$(best_of bsdtar -xf "$archive" -C out)
  printf '%-12s ombix-engine %6.2f s | unzip %6.2f s (%sx) | 7zz x %6.2f s (%sx) | bsdtar %6.2f s (%sx)\n' \
    "$name" "$o" "$u" "$(ratio "$o" "$u")" "$s" "$(ratio "$o" "$s")" "$b" "$(ratio "$o" "$b")"
  local fastest
  fastest=$(printf '%s\n%s\n%s\n' "$u" "$s" "$b" | sort -g | head -1)
  printf '%-12s ombix-engine / fastest peer: %sx; / cp -r: %sx\n' "$name" "$(ratio "$o" "$fastest")" \
    "$(ratio "$o" "$cp_t")"
}

cp_t=$(best_of cp -r "$corpus" out/)
printf '%-12s cp -r of the tree %6.2f s\n' "floor" "$cp_t"
report "deflate.zip" deflate.zip
report "stored.zip" stored.zip
echo "targets (8 processors): deflate.zip at most 0.4x the fastest peer; stored.zip at most 1.5x cp -r"
