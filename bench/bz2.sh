#!/usr/bin/env bash
# The parallel bzip2 decoder beside `lbzip2 -d` and `bzip2 -d` on one file
# of at least 200 MiB (a single bzip2 stream of 900 kB blocks). Each decoder
# runs three times and the best time counts; output is discarded.
# Ratios are the peer's time over ours (above 1 means we are faster).
#
#   bench/bz2.sh [BUILD_DIR]          (default: build; needs bench_bz2)
#   OMBIX_BENCH_MB=240                input size in MiB
#   OMBIX_BENCH_DIR=/tmp/...          where the input is made and kept
#   OMBIX_BENCH_THREADS=N             worker count (default: online processors)
#   OMBIX_BENCH_CPU=K                 the processor of the one-processor runs (default 0)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
ours=$build/bench_bz2
mb=${OMBIX_BENCH_MB:-240}
dir=${OMBIX_BENCH_DIR:-${TMPDIR:-/tmp}/ombix-bench-bz2-$mb}
threads=${OMBIX_BENCH_THREADS:-$(nproc)}
cpu=${OMBIX_BENCH_CPU:-0}
[ -x "$ours" ] || { echo "no $ours; build the bench_bz2 target first" >&2; exit 2; }
for t in bzip2 lbzip2; do command -v $t >/dev/null || { echo "$t is not installed" >&2; exit 2; }; done
mkdir -p "$dir"

# Input: installed programs, libraries and documentation, a mix of code and
# text that bzip2 packs to about half.
file=$dir/input.bz2
if [ ! -s "$file" ]; then
    echo "making $mb MiB of input in $dir" >&2
    set +o pipefail  # tar ends by SIGPIPE
    tar cf - /usr/share /usr/lib /usr/bin 2>/dev/null | head -c $((mb * 1024 * 1024)) >"$dir/input"
    set -o pipefail
    lbzip2 -9 -n "$(nproc)" -c "$dir/input" >"$file.part"
    mv "$file.part" "$file"
fi
size=$(stat -c %s "$dir/input" 2>/dev/null || echo 0)

# Best elapsed seconds of three runs of a command.
best() {
    local b=
    for _ in 1 2 3; do
        /usr/bin/time -f '%e' -o "$dir/time" bash -c "$1" >/dev/null
        b=$(awk -v b="$b" '{ print (b == "" || $1 < b) ? $1 : b }' "$dir/time")
    done
    echo "$b"
}

got=$("$ours" "$file" "$threads" | awk '{ print $1 }')
[ "$size" = 0 ] || [ "$got" = "$size" ] || { echo "decoded $got bytes, expected $size" >&2; exit 1; }

echo "input: $(stat -c %s "$file") bytes packed, $got bytes decoded; $(nproc) processors; load $(cut -d' ' -f1-3 /proc/loadavg)"
t_ours=$(best "'$ours' '$file' $threads")
t_lbzip2=$(best "lbzip2 -d -c -n $threads '$file'")
t_bzip2=$(best "bzip2 -d -c '$file'")
# One processor: both decoders pinned to the same one, one worker each.
t_ours1=$(best "taskset -c $cpu '$ours' '$file' 1")
t_lbzip21=$(best "taskset -c $cpu lbzip2 -d -c -n 1 '$file'")
awk -v o="$t_ours" -v l="$t_lbzip2" -v b="$t_bzip2" -v o1="$t_ours1" -v l1="$t_lbzip21" -v n="$got" -v t="$threads" 'BEGIN {
    printf "%-26s %8s %10s\n", "decoder", "seconds", "MiB/s"
    printf "%-26s %8.2f %10.1f\n", "ombix (" t " workers)", o, n / o / 1048576
    printf "%-26s %8.2f %10.1f\n", "lbzip2 -d -n " t, l, n / l / 1048576
    printf "%-26s %8.2f %10.1f\n", "bzip2 -d", b, n / b / 1048576
    printf "%-26s %8.2f %10.1f\n", "ombix (one processor)", o1, n / o1 / 1048576
    printf "%-26s %8.2f %10.1f\n", "lbzip2 -d -n 1 (one)", l1, n / l1 / 1048576
    printf "ours/lbzip2, %d workers:   %.2f (goal <= 0.85)\n", t, o / l
    printf "ours/lbzip2, one processor: %.2f (goal <= 0.9)\n", o1 / l1
    printf "ratio bzip2/ombix:          %.2f\n", b / o
}'
