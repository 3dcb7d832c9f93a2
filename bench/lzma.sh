#!/usr/bin/env bash
# bench/lzma.sh [WORKDIR]
#
# LZMA decoding of ombix-engine beside its peers on the benchmark corpus,
# each figure the best of RUNS wall times, ours and the peer's measured in
# the same minutes, both under the same CPU set:
#   - one thread (both pinned to one core, CPU1, default the last): `cat` of the
#     corpus tar.xz and `test` of a non-solid 7z against `7zz t -mmt=1`
#     (goal: at most 1.0);
#   - solid 7z extraction against `7zz x` (goal: at most 0.7);
#   - tar.xz extraction against `xz -dc -T0 | tar -x` (goal: at most 0.8);
#     these two on the CPU set CPUS (default every core).
#
# Environment: ARC (a folder holding corpus.tar.xz and corpus.7z made by
# the corpus script, used instead of making them), CPUS, CPU1, plus those
# of lib.sh (OMBIX_ENGINE, CORPUS, RUNS, SCALE). Archives made here are
# kept in WORKDIR and reused.
set -euo pipefail

BENCH_RUNS=3
source "$(dirname "$0")/lib.sh"
bench_setup "${TMPDIR:-/tmp}/ombix-bench-lzma" "${1:-}"
bench_need 7zz xz tar
last=$(( $(nproc) - 1 ))
cpus=${CPUS:-0-$last}
cpu1=${CPU1:-$last}
cd "$work"
name=$(basename "$corpus")
parent=$(dirname "$corpus")

if [ -n "${ARC:-}" ] && [ -f "$ARC/corpus.tar.xz" ]; then txz=$ARC/corpus.tar.xz; else
    txz=$arc/corpus.tar.xz
    [ -f "$txz" ] || tar -C "$parent" -cf - "$name" | xz -6 -T0 > "$txz"
fi
if [ -n "${ARC:-}" ] && [ -f "$ARC/corpus.7z" ]; then solid=$ARC/corpus.7z; else
    solid=$arc/solid.7z
    [ -f "$solid" ] || (cd "$parent" && 7zz a -bd "$solid" "$name" >/dev/null)
fi
nonsolid=$arc/nonsolid.7z
[ -f "$nonsolid" ] || (cd "$parent" && 7zz a -bd -ms=off "$nonsolid" "$name" >/dev/null)

echo "corpus: $(du -sm "$corpus" | cut -f1) MiB, $(find "$corpus" -type f | wc -l) files;" \
     "tar.xz $(du -m "$txz" | cut -f1) MiB, solid 7z $(du -m "$solid" | cut -f1) MiB," \
     "non-solid 7z $(du -m "$nonsolid" | cut -f1) MiB; $(nproc) processors;" \
     "load $(cut -d' ' -f1-3 /proc/loadavg); best of $runs runs"

# Correctness first: our decoding is the peer's.
[ "$("$engine" cat "$txz" | md5sum)" = "$(xz -dc "$txz" | md5sum)" ] || {
    echo "tar.xz: our output differs from xz's" >&2; exit 1; }

unxz_tar() { xz -dc -T0 "$1" | tar -xf - -C "$2"; }

report() {
    local what=$1 goal=$2 o p
    shift 2
    local split
    for ((split = 1; split <= $#; split++)); do [ "${!split}" = "--" ] && break; done
    o=$(best_of "${@:1:split-1}")
    p=$(best_of "${@:split+1}")
    printf '%-34s ombix %8.3f s   peer %8.3f s   ombix/peer %s (goal <= %s)\n' "$what" "$o" "$p" "$(ratio "$o" "$p")" "$goal"
}

echo "one thread (taskset -c $cpu1):"
report "xz, cat / 7zz t -mmt=1" 1.0 taskset -c "$cpu1" "$engine" cat "$txz" -- taskset -c "$cpu1" 7zz t -bd -mmt=1 "$txz"
report "non-solid 7z, test / 7zz t -mmt=1" 1.0 taskset -c "$cpu1" "$engine" test "$nonsolid" -- \
    taskset -c "$cpu1" 7zz t -bd -mmt=1 "$nonsolid"
echo "threads (taskset -c $cpus):"
report "solid 7z, extract / 7zz x" 0.7 taskset -c "$cpus" "$engine" extract "$solid" "$out" -- \
    taskset -c "$cpus" 7zz x -bd -y -o"$out" "$solid"
export -f unxz_tar
report "tar.xz, extract / xz -dc -T0 | tar -x" 0.8 taskset -c "$cpus" "$engine" extract "$txz" "$out" -- \
    taskset -c "$cpus" bash -c 'unxz_tar "$0" "$1"' "$txz" "$out"
