#!/usr/bin/env bash
# bench/create.sh [WORK]
#
# Wall and user+sys time and size of `ombix-engine create` at the normal
# preset beside GNU tar piped into the parallel peer of each codec:
#   tar.gz  beside tar -c | pigz -6      (all cores)
#   tar.bz2 beside tar -c | lbzip2 -6    (the same 600 kB bzip2 blocks as ours)
#           and tar -c | lbzip2 -9       (lbzip2's default: 900 kB blocks, so
#                                         about 2 % smaller, by the block size)
#   tar.xz  beside tar -c | xz -6 -T4  (we run at most four xz workers;
#                                       fewer when there are fewer cores)
#   tar.zst beside tar -c | zstd -3 -T0
#   tar     beside tar -c
# Printed as ratios ombix / peer (time below 1 means ombix is faster; size
# within 1.01 is the goal). KINDS (default all five) picks the rows, e.g.
# KINDS="tar tar.zst". Corpus and environment: bench/create-lib.sh.
# Both sides take their thread count from the cores they may use, so
# `taskset -c 2-5 bench/create.sh` compares four threads with four.
set -euo pipefail
source "$(dirname "$0")/create-lib.sh"

row() {  # kind suffix peer-label peer-command
    local kind=$1 suffix=$2 label=$3 cmd=$4
    [[ " ${KINDS:-tar tar.gz tar.bz2 tar.xz tar.zst} " == *" $kind "* ]] || return 0
    read -r ow ou os ob < <(timed "$out/ombix$suffix" "$engine" create "$out/ombix$suffix" "$corpus" --level normal)
    read -r pw pu ps pb < <(timed "$out/peer$suffix" bash -c "$cmd > $out/peer$suffix")
    figures "ombix $kind" "$ow" "$ou" "$os" "$ob"; echo
    figures "$label" "$pw" "$pu" "$ps" "$pb"
    printf '   time %s size %s\n' "$(ratio "$ow" "$pw")" "$(ratio "$ob" "$pb")"
    rm -f "$out/ombix$suffix" "$out/peer$suffix"
}

T="tar -C $parent --format=gnu -cf - $base"
row tar .tar "tar -c" "$T"
row tar.gz .tar.gz "tar -c | pigz -6" "$T | pigz -6 -p $(nproc)"
row tar.bz2 .tar.bz2 "tar -c | lbzip2 -6" "$T | lbzip2 -6 -n $(nproc)"
row tar.bz2 .tar.bz2 "tar -c | lbzip2 -9" "$T | lbzip2 -9 -n $(nproc)"
xz_threads=$(( $(nproc) < 4 ? $(nproc) : 4 ))
row tar.xz .tar.xz "tar -c | xz -T$xz_threads" "$T | xz -6 -T$xz_threads"
row tar.zst .tar.zst "tar -c | zstd -T0" "$T | zstd -q -3 -T0"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
