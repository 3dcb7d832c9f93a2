#!/usr/bin/env bash
# bench/zip-create.sh [WORK]
#
# Wall time and size of `ombix-engine create x.zip` at the normal preset
# beside `zip -r -6` and `7zz a -tzip -mx=5 -mmt=8` on the common corpus,
# printed as ratios ombix / peer (time below 1 means ombix is faster; the
# goal is at most 0.5 of the faster peer's time at a size within 2 % of
# zip -6). Then one edit that renames a single entry of the corpus ZIP,
# timed beside `cp` of the same archive (the goal is at most 1.2).
#
# The corpus tree comes from /work/shared/bench/make-corpus.sh, built in
# WORK unless CORPUS names a tree. Environment: OMBIX_ENGINE (default
# build/ombix-engine), CORPUS, RUNS (best of; default 1), SCALE.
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
out=$work/zout
mkdir -p "$out"
export LC_ALL=C

echo "corpus: $(du -sm "$corpus" | cut -f1) MiB, $(find "$corpus" -type f | wc -l) files; runs: $runs (best taken)"

timed() {  # file command...: prints "seconds bytes"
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

read -r ot os < <(timed "$out/ombix.zip" "$engine" create "$out/ombix.zip" "$corpus" --level normal)
read -r zt zs < <(timed "$out/zip.zip" bash -c "cd $parent && zip -q -r -6 $out/zip.zip $base")
read -r st ss < <(timed "$out/7z.zip" bash -c "cd $parent && 7zz a -bd -tzip -mx=5 -mmt=8 $out/7z.zip $base")
printf 'ombix      %7.2fs %11d B\n' "$ot" "$os"
printf 'zip -6     %7.2fs %11d B   time %s size %s\n' "$zt" "$zs" "$(ratio "$ot" "$zt")" "$(ratio "$os" "$zs")"
printf '7zz -mmt=8 %7.2fs %11d B   time %s size %s\n' "$st" "$ss" "$(ratio "$ot" "$st")" "$(ratio "$os" "$ss")"

# One rename in the corpus ZIP made by zip -6, beside a plain copy.
first=$(unzip -Z1 "$out/zip.zip" | sed -n 2p)
read -r ct _ < <(timed "$out/copy.zip" cp "$out/zip.zip" "$out/copy.zip")
cp "$out/zip.zip" "$out/edit.zip"
t0=$(date +%s.%N)
"$engine" edit "$out/edit.zip" --rename "$first=renamed-entry" >/dev/null
t1=$(date +%s.%N)
et=$(echo "$t1 - $t0" | bc -l)
printf 'edit (rename one) %7.2fs   cp %7.2fs   edit/cp %s\n' "$et" "$ct" "$(ratio "$et" "$ct")"
rm -f "$out"/*.zip
