#!/usr/bin/env bash
# bench/tar.sh [WORK]
#
# Wall time of `ombix-engine extract` on tar in each codec beside GNU tar
# with the codec's own tool (gzip, pigz, igzip, lbzip2, xz -T0, zstd) and bsdtar,
# printed as ratios (ombix / peer; below 1 means ombix is faster).
#
# The corpus tree comes from /work/shared/bench/make-corpus.sh (about
# 450 MiB, 20 000 small files), built in WORK unless CORPUS names a
# finished tree. The archives are made here: GNU tar, then gzip -6,
# lbzip2 -9 (bzip2 -9 without it), xz -6 -T8 (multi-block), zstd -3.
#
# Environment: OMBIX_ENGINE (default build/ombix-engine), CORPUS, RUNS
# (runs per tool, best taken; default 1), SCALE (passed to make-corpus.sh),
# ROWS (the codecs to time; default "tar gz bz2 xz zst").
set -euo pipefail

source "$(dirname "$0")/lib.sh"
bench_setup /tmp/ombix-bench-tar "${1:-}"

if [ ! -f "$arc/corpus.tar" ]; then
    tar --sort=name --mtime='2024-01-01 00:00:00 UTC' --owner=0 --group=0 --numeric-owner \
        --format=gnu -cf "$arc/corpus.tar" -C "$(dirname "$corpus")" "$(basename "$corpus")"
fi
make_arc() {  # name command...
    local name=$1; shift
    [ -f "$arc/$name" ] || "$@" < "$arc/corpus.tar" > "$arc/$name"
}
make_arc corpus.tar.gz gzip -6 -n -c
if command -v lbzip2 >/dev/null; then make_arc corpus.tar.bz2 lbzip2 -9 -c; else make_arc corpus.tar.bz2 bzip2 -9 -c; fi
make_arc corpus.tar.xz xz -6 -T8 -c
make_arc corpus.tar.zst zstd -q -3 -c

size=$(du -sm "$corpus" | cut -f1)
files=$(find "$corpus" -type f | wc -l)
echo "corpus: $size MiB, $files files; runs per tool: $runs (best taken)"


rows=" ${ROWS:-tar gz bz2 xz zst} "
row() {  # codec archive peer-label peer-command...
    local codec=$1 file=$2; shift 2
    [[ $rows == *" $codec "* ]] || return 0
    local ours
    ours=$(best_of "$engine" extract "$arc/$file" "$out")
    printf '%-6s ombix %7.2fs\n' "$codec" "$ours"
    while [ $# -gt 0 ]; do
        local label=$1 cmd=$2; shift 2
        local t
        t=$(best_of bash -c "$cmd")
        printf '%-6s   %-22s %7.2fs   ratio %s\n' "$codec" "$label" "$t" "$(ratio "$ours" "$t")"
    done
}

A=$arc
row tar corpus.tar \
    "tar -xf" "tar -xf $A/corpus.tar -C $out" \
    "bsdtar -xf" "bsdtar -xf $A/corpus.tar -C $out"
row gz corpus.tar.gz \
    "tar -I gzip -xf" "tar -I gzip -xf $A/corpus.tar.gz -C $out" \
    "tar -I pigz -xf" "tar -I pigz -xf $A/corpus.tar.gz -C $out" \
    "igzip -dc | tar -x" "igzip -dc $A/corpus.tar.gz | tar -xf - -C $out" \
    "pigz -dc | tar -x" "pigz -dc $A/corpus.tar.gz | tar -xf - -C $out" \
    "bsdtar -xf" "bsdtar -xf $A/corpus.tar.gz -C $out"
row bz2 corpus.tar.bz2 \
    "tar -I lbzip2 -xf" "tar -I lbzip2 -xf $A/corpus.tar.bz2 -C $out" \
    "bsdtar -xf" "bsdtar -xf $A/corpus.tar.bz2 -C $out"
row xz corpus.tar.xz \
    "tar -I 'xz -T0' -xf" "tar -I 'xz -T0' -xf $A/corpus.tar.xz -C $out" \
    "bsdtar -xf" "bsdtar -xf $A/corpus.tar.xz -C $out"
row zst corpus.tar.zst \
    "tar -I zstd -xf" "tar -I zstd -xf $A/corpus.tar.zst -C $out" \
    "bsdtar -xf" "bsdtar -xf $A/corpus.tar.zst -C $out"
