#!/usr/bin/env bash
# bench/xar.sh [WORK]
#
# Wall time of `ombix-engine extract` and `test` on xar archives beside
# bsdtar (libarchive reads xar), printed as ratios (ombix / bsdtar; below 1
# means ombix is faster). The archives are made with bsdtar --format xar
# (zlib, bzip2 and xz file data, SHA-1 checksums) from the corpus tree of
# /work/shared/bench/make-corpus.sh (about 450 MiB, 20 000 small files).
#
# Environment: OMBIX_ENGINE (default build/ombix-engine), CORPUS (a
# finished tree), RUNS (runs per tool, best taken; default 1), SCALE
# (passed to make-corpus.sh), CODECS (default "gzip bzip2 xz"; bsdtar
# writes xz data on one thread, level 1 here, which takes minutes).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/ombix-bench-xar}
engine=${OMBIX_ENGINE:-$here/build/ombix-engine}
runs=${RUNS:-1}
mkdir -p "$work"
work=$(cd "$work" && pwd)

[ -x "$engine" ] || { echo "no engine at $engine (set OMBIX_ENGINE)" >&2; exit 2; }
command -v bsdtar >/dev/null || { echo "bsdtar is needed" >&2; exit 2; }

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
codecs=${CODECS:-gzip bzip2 xz}
for c in $codecs; do
    level=""
    [ "$c" = xz ] && level=",xar:compression-level=1"
    [ -s "$arc/corpus-$c.xar" ] ||
        bsdtar --format xar --options "xar:compression=$c$level" -cf "$arc/corpus-$c.xar" \
            -C "$(dirname "$corpus")" "$(basename "$corpus")"
done

size=$(du -sm "$corpus" | cut -f1)
files=$(find "$corpus" -type f | wc -l)
echo "corpus: $size MiB, $files files; runs per tool: $runs (best taken)"

out=$work/out
timed() {
    local best=""
    for _ in $(seq "$runs"); do
        rm -rf "$out"; mkdir -p "$out"; sync
        local t0 t1 t
        t0=$(date +%s.%N)
        "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; echo "nan"; return; }
        t1=$(date +%s.%N)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    done
    rm -rf "$out"
    echo "$best"
}
ratio() { echo "scale=2; $1 / $2" | bc -l; }

printf '%-6s %-8s %9s %9s %7s\n' codec op ombix bsdtar ratio
for c in $codecs; do
    a=$arc/corpus-$c.xar
    ours=$(timed "$engine" extract "$a" "$out")
    peer=$(timed bsdtar -xf "$a" -C "$out")
    printf '%-6s %-8s %8.2fs %8.2fs %7s\n' "$c" extract "$ours" "$peer" "$(ratio "$ours" "$peer")"
    ours=$(timed "$engine" test "$a")
    peer=$(timed sh -c "bsdtar -xOf '$a' > /dev/null")
    printf '%-6s %-8s %8.2fs %8.2fs %7s\n' "$c" test "$ours" "$peer" "$(ratio "$ours" "$peer")"
done
echo "(test beside bsdtar -xO to /dev/null, which decodes every entry)"
