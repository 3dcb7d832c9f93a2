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

source "$(dirname "$0")/lib.sh"
bench_setup /tmp/ombix-bench-xar "${1:-}"
bench_need bsdtar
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

printf '%-6s %-8s %9s %9s %7s\n' codec op ombix bsdtar ratio
for c in $codecs; do
    a=$arc/corpus-$c.xar
    ours=$(best_of "$engine" extract "$a" "$out")
    peer=$(best_of bsdtar -xf "$a" -C "$out")
    printf '%-6s %-8s %8.2fs %8.2fs %7s\n' "$c" extract "$ours" "$peer" "$(ratio "$ours" "$peer")"
    ours=$(best_of "$engine" test "$a")
    peer=$(best_of sh -c "bsdtar -xOf '$a' > /dev/null")
    printf '%-6s %-8s %8.2fs %8.2fs %7s\n' "$c" test "$ours" "$peer" "$(ratio "$ours" "$peer")"
done
echo "(test beside bsdtar -xO to /dev/null, which decodes every entry)"
