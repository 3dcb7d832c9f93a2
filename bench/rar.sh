#!/usr/bin/env bash
# bench/rar.sh
#
# Wall time of `ombix-engine extract` on the largest RAR samples of the
# shared fixtures beside `bsdtar -xf` (libarchive; ours decodes with its own),
# printed as ratios (ombix / bsdtar; below 1 means ombix is faster).
# Nothing on Debian makes RAR archives, so the samples are the fixtures;
# they are small, so each timing is LOOPS extractions in a row.
#
# Environment: OMBIX_ENGINE (default build/ombix-engine), CORE (the core of
# the throughput run, default 2), LOOPS (default
# 100), RUNS (timings per tool, best taken; default 3), FIXTURES.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
engine=${OMBIX_ENGINE:-$here/build/ombix-engine}
fixtures=${FIXTURES:-$here/../tests/fixtures}
loops=${LOOPS:-100}
runs=${RUNS:-3}
[ -x "$engine" ] || { echo "no engine at $engine (set OMBIX_ENGINE)" >&2; exit 2; }
command -v bsdtar >/dev/null || { echo "bsdtar not installed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$work/out

# Best wall time in seconds of LOOPS runs of a command, each into a fresh $out.
timed() {
    local best=""
    for _ in $(seq "$runs"); do
        local t0 t1 t
        t0=$(date +%s.%N)
        for _ in $(seq "$loops"); do
            rm -rf "$out"; mkdir -p "$out"
            "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; echo "nan"; return; }
        done
        t1=$(date +%s.%N)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    done
    echo "$best"
}

# sample: first volume; the others of its set follow it for bsdtar.
row() {
    local first=$fixtures/$1; shift
    local files=("$first" "$@")
    local bytes=0 f
    for f in "${files[@]}"; do bytes=$((bytes + $(stat -c %s "$f"))); done
    local ours theirs
    ours=$(timed "$engine" extract "$first" "$out")
    if [ ${#files[@]} -eq 1 ]; then
        theirs=$(timed bsdtar -xf "$first" -C "$out")
    else
        theirs=$(timed bash -c 'out=$1; shift; cat "$@" | bsdtar -xf - -C "$out"' _ "$out" "${files[@]}")
    fi
    printf '%-52s %7d B  ombix %6.2fs  bsdtar -xf %6.2fs  ratio %s\n' "$(basename "$first")" "$bytes" \
        "$ours" "$theirs" "$(echo "scale=2; $ours / $theirs" | bc -l)"
}

echo "RAR samples, $loops extractions per timing, best of $runs"
F=$fixtures
row rar4/test_read_format_rar_filter.rar
row rar4/test_read_format_rar_compress_best.rar
row rar4/rarfile/rar29-vols-1.rar "$F/rar4/rarfile/rar29-vols-2.rar" "$F/rar4/rarfile/rar29-vols-3.rar"
row rar5/test_read_format_rar5_arm.rar
row rar5/test_read_format_rar5_multiarchive-01.rar $(ls "$F"/rar5/test_read_format_rar5_multiarchive-0[2-8].rar)
row rar5/rarfile/rar5-vols-1.rar "$F/rar5/rarfile/rar5-vols-2.rar" "$F/rar5/rarfile/rar5-vols-3.rar"

# Decoding throughput on one core: the largest sample's unpacked bytes
# (PPMd and LZSS blocks in turn) over the time of a test run.
sample=$F/rar4/test_read_format_rar_ppmd_lzss_conversion.rar
if [ -f "$sample" ]; then
    size=$("$engine" list "$sample" | awk -F'\t' '{s += $2} END {print s}')
    best=""
    for _ in $(seq "$runs"); do
        t0=$(date +%s.%N)
        taskset -c "${CORE:-2}" "$engine" test "$sample" >/dev/null
        t1=$(date +%s.%N)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    done
    printf '%-52s %7d B unpacked  %6.3fs  %s MB/s (one core)\n' "$(basename "$sample")" "$size" "$best" \
        "$(echo "scale=1; $size / $best / 1000000" | bc -l)"
fi
