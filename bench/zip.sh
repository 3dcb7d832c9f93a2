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

src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-${TMPDIR:-/tmp}/ombix-bench-zip}
runs=${RUNS:-3}
corpus_script=${CORPUS_SCRIPT:-$src/../shared/bench/make-corpus.sh}

engine=${OMBIX_ENGINE:-}
if [ -z "$engine" ]; then
  for e in "$src"/build/ombix-engine "$src"/build*/ombix-engine; do
    [ -x "$e" ] && { engine=$e; break; }
  done
fi
[ -x "${engine:-}" ] || { echo "ombix-engine not found; build it or set OMBIX_ENGINE" >&2; exit 2; }
for tool in zip unzip 7zz bsdtar; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done

mkdir -p "$work"
work=$(cd "$work" && pwd)
if [ ! -d "$work/corpus" ]; then
  SKIP_ARCHIVES=1 bash "$corpus_script" "$work" >/dev/null
fi
cd "$work"
export LC_ALL=C
[ -f deflate.zip ] || find corpus | sort | zip -q -X -6 -@ deflate.zip
[ -f stored.zip ] || find corpus | sort | zip -q -X -0 -@ stored.zip

tree_mb=$(du -sm corpus | cut -f1)
echo "corpus: $tree_mb MiB, $(find corpus -type f | wc -l) files; deflate.zip $(du -m deflate.zip | cut -f1) MiB," \
     "stored.zip $(du -m stored.zip | cut -f1) MiB; $(nproc) processors; best of $runs runs"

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

report() {
  local name=$1 archive=$2
  local o u s b
  o=$(best ombix "$engine" extract "$archive" out)
  u=$(best unzip unzip -q -o "$archive" -d out)
  s=$(best 7zz 7zz x -y -bd -bso0 -oout "$archive")
  b=$(best bsdtar bsdtar -xf "$archive" -C out)
  printf '%-12s ombix-engine %6.2f s | unzip %6.2f s (%sx) | 7zz x %6.2f s (%sx) | bsdtar %6.2f s (%sx)\n' \
    "$name" "$o" "$u" "$(ratio "$o" "$u")" "$s" "$(ratio "$o" "$s")" "$b" "$(ratio "$o" "$b")"
  local fastest
  fastest=$(printf '%s\n%s\n%s\n' "$u" "$s" "$b" | sort -g | head -1)
  printf '%-12s ombix-engine / fastest peer: %sx; / cp -r: %sx\n' "$name" "$(ratio "$o" "$fastest")" \
    "$(ratio "$o" "$cp_t")"
}

cp_t=$(best "cp -r" cp -r corpus out/)
printf '%-12s cp -r of the tree %6.2f s\n' "floor" "$cp_t"
report "deflate.zip" deflate.zip
report "stored.zip" stored.zip
echo "targets (8 processors): deflate.zip at most 0.4x the fastest peer; stored.zip at most 1.5x cp -r"
