#!/usr/bin/env bash
# bench/create.sh [WORK]
#
# Wall time and size of `ombix-engine create` at the normal preset beside
# GNU tar piped into the parallel peer of each codec:
#   tar.gz  beside tar -c | pigz -6      (8 threads)
#   tar.bz2 beside tar -c | lbzip2 -9    (lbzip2's default; ours is level 6)
#   tar.xz  beside tar -c | xz -6 -T0
#   tar.zst beside tar -c | zstd -3 -T0
#   tar     beside tar -c
# Printed as ratios ombix / peer (time below 1 means ombix is faster; size
# within 1.01 is the goal).
#
# The corpus tree comes from /work/shared/bench/make-corpus.sh (about
# 450 MiB, 20 000 small files), built in WORK unless CORPUS names a tree.
# Environment: OMBIX_ENGINE (default build/ombix-engine), CORPUS, RUNS
# (runs per tool, best taken; default 1), SCALE (passed to make-corpus.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/ombix-bench-create}
engine=${OMBIX_ENGINE:-$here/build/ombix-engine}
runs=${RUNS:-1}
mkdir -p "$work"
work=$(cd "$work" && pwd)
[ -x "$engine" ] || { echo "no engine at $engine (set OMBIX_ENGINE)" >&2; exit 2; }

corpus=${CORPUS:-}
if [ -z "$corpus" ]; then
    if [ ! -d "$work/corpus" ]; then
        SKIP_ARCHIVES=1 bash /work/shared/bench/make-corpus.sh "$work" >/dev/null
    fi
    corpus=$work/corpus
fi
parent=$(dirname "$corpus")
base=$(basename "$corpus")
out=$work/out
mkdir -p "$out"
export LC_ALL=C

size=$(du -sm "$corpus" | cut -f1)
files=$(find "$corpus" -type f | wc -l)
echo "corpus: $size MiB, $files files; runs per tool: $runs (best taken); normal preset"

# Best wall time of a command that writes $2; prints "seconds bytes".
timed() {  # label file command...
    local file=$1; shift
    local best=""
    for _ in $(seq "$runs"); do
        rm -f "$file"; sync
        local t0 t1 t
        t0=$(date +%s.%N)
        "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; echo "nan 0"; return; }
        t1=$(date +%s.%N)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    done
    echo "$best $(stat -c %s "$file")"
}

ratio() { echo "scale=3; $1 / $2" | bc -l; }

row() {  # kind suffix peer-label peer-command
    local kind=$1 suffix=$2 label=$3 cmd=$4
    local ours peer
    read -r ot os < <(timed "$out/ombix$suffix" "$engine" create "$out/ombix$suffix" "$corpus" --level normal)
    read -r pt ps < <(timed "$out/peer$suffix" bash -c "$cmd > $out/peer$suffix")
    printf '%-8s ombix %7.2fs %11d B | %-22s %7.2fs %11d B | time %s size %s\n' \
        "$kind" "$ot" "$os" "$label" "$pt" "$ps" "$(ratio "$ot" "$pt")" "$(ratio "$os" "$ps")"
    rm -f "$out/ombix$suffix" "$out/peer$suffix"
}

T="tar -C $parent --format=gnu -cf - $base"
row tar .tar "tar -c" "$T"
row tar.gz .tar.gz "tar -c | pigz -6" "$T | pigz -6 -p $(nproc)"
row tar.bz2 .tar.bz2 "tar -c | lbzip2" "$T | lbzip2 -n $(nproc)"
row tar.xz .tar.xz "tar -c | xz -T0" "$T | xz -6 -T0"
row tar.zst .tar.zst "tar -c | zstd -T0" "$T | zstd -q -3 -T0"
