#!/usr/bin/env bash
# bench/unix.sh [WORK]
#
# Wall time of `ombix-engine extract` on a large Debian package and a large
# gzip'd cpio archive made from the common corpus, beside dpkg-deb -x and
# bsdtar -xf, printed as ratios (ombix / peer; below 1 means ombix is
# faster).
#
# The corpus tree comes from /work/shared/bench/make-corpus.sh (about
# 450 MiB, 20 000 small files), built in WORK unless CORPUS names a
# finished tree. The package is built with dpkg-deb (data.tar.xz, its
# default compression) and the cpio archive with GNU cpio -H newc and
# gzip -6.
#
# Environment: OMBIX_ENGINE (default build/ombix-engine), CORPUS, RUNS
# (runs per tool, best taken; default 1), SCALE (passed to make-corpus.sh).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
bench_setup /tmp/ombix-bench-unix "${1:-}"

if [ ! -f "$arc/corpus.deb" ]; then
    pkg=$work/pkg
    rm -rf "$pkg"
    mkdir -p "$pkg/DEBIAN" "$pkg/usr/share"
    printf 'Package: ombix-corpus\nVersion: 1.0\nArchitecture: all\nMaintainer: Ombix <bench@example.org>\nDescription: corpus\n' \
        > "$pkg/DEBIAN/control"
    cp -a "$corpus" "$pkg/usr/share/corpus"
    dpkg-deb --root-owner-group --build "$pkg" "$arc/corpus.deb" >/dev/null
    rm -rf "$pkg"
fi
if [ ! -f "$arc/corpus.cpio.gz" ]; then
    (cd "$(dirname "$corpus")" && find "$(basename "$corpus")" | sort | cpio -o --quiet -H newc | gzip -6 -n) \
        > "$arc/corpus.cpio.gz"
fi

size=$(du -sm "$corpus" | cut -f1)
files=$(find "$corpus" -type f | wc -l)
echo "corpus: $size MiB, $files files; runs per tool: $runs (best taken)"

row() {  # label archive peer-label peer-command...
    local label=$1 file=$2; shift 2
    local ours
    ours=$(best_of "$engine" extract "$arc/$file" "$out")
    printf '%-9s ombix %7.2fs\n' "$label" "$ours"
    while [ $# -gt 0 ]; do
        local peer=$1 cmd=$2; shift 2
        local t
        t=$(best_of bash -c "$cmd")
        printf '%-9s   %-22s %7.2fs   ratio %s\n' "$label" "$peer" "$t" "$(ratio "$ours" "$t")"
    done
}

A=$arc
row deb corpus.deb \
    "dpkg-deb -x" "dpkg-deb -x $A/corpus.deb $out" \
    "bsdtar -xf (data.tar)" "cd $out && ar p $A/corpus.deb \$(ar t $A/corpus.deb | grep ^data.tar) | bsdtar -xf -"
row cpio.gz corpus.cpio.gz \
    "bsdtar -xf" "bsdtar -xf $A/corpus.cpio.gz -C $out" \
    "cpio -i" "cd $out && gzip -dc $A/corpus.cpio.gz | cpio -idm --quiet"
