#!/usr/bin/env bash
# scripts/zip-large-check.sh [WORK]
#
# The ZIP checks too slow for the suite (minutes, about 10 GiB of disk):
#  1. a sparse file over 4 GiB written by `ombix-engine create` with 1 and
#     8 threads, with and without a password: unzip -t (not with AES, which
#     Info-ZIP 6 lacks), 7zz t, bsdtar and our own test all pass it;
#  2. a ZIP64 archive from Info-ZIP holding a stored entry over 4 GiB is
#     edited (the big entry renamed, a file added behind it, so that the
#     added entry's offset is past 4 GiB): every reader passes the result
#     and the added file reads back.
# Environment: OMBIX_ENGINE (default build/ombix-engine).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/ombix-zip-large}
engine=${OMBIX_ENGINE:-$here/build/ombix-engine}
[ -x "$engine" ] || { echo "no engine at $engine (set OMBIX_ENGINE)" >&2; exit 2; }
rm -rf "$work"
mkdir -p "$work/in"
trap 'rm -rf "$work"' EXIT
cd "$work"

fails=0
check() {  # label command...
    local label=$1; shift
    if "$@" >"$work/log" 2>&1; then
        echo "ok    $label"
    else
        echo "FAIL  $label"; tail -5 "$work/log"; fails=$((fails + 1))
    fi
}

truncate -s 4500M in/sparse.bin
printf 'after the big one\n' > in/small.txt
echo pw > pwfile

for threads in 1 8; do
    for pw in "" pw; do
        a=big-$threads${pw:+-aes}.zip
        args=(--threads "$threads")
        [ -n "$pw" ] && args+=(--password-file pwfile)
        check "create, $threads threads${pw:+, AES}" "$engine" create "$a" in "${args[@]}"
        [ -f "$a" ] || continue
        if [ -z "$pw" ]; then
            check "  unzip -t" unzip -tq "$a"
            check "  bsdtar" bash -c "bsdtar -xOf '$a' in/sparse.bin | cmp - in/sparse.bin"
            check "  ombix test" "$engine" test "$a"
            check "  7zz t" 7zz t "$a"
        else
            check "  7zz t" 7zz t -ppw "$a"
            check "  bsdtar" bash -c "bsdtar --passphrase pw -xOf '$a' in/sparse.bin | cmp - in/sparse.bin"
            check "  ombix test" env OMBIX_PASSWORD=pw "$engine" test "$a"
        fi
        rm -f "$a"
    done
done

# Stored, so the archive itself passes 4 GiB and the next entry's offset
# needs ZIP64.
check "zip -0 of the sparse file" bash -c "cd in && zip -q -0 ../z64.zip sparse.bin"
printf 'added behind 4 GiB\n' > added.txt
check "edit: rename the big entry, add a file" "$engine" edit z64.zip --rename sparse.bin=renamed.bin --add added.txt
check "  unzip -t" unzip -tq z64.zip
check "  7zz t" 7zz t z64.zip
check "  bsdtar" bash -c "bsdtar -xOf z64.zip added.txt | cmp - added.txt"
check "  ombix test" "$engine" test z64.zip
check "  added entry past 4 GiB" bash -c "unzip -Zv z64.zip added.txt | grep -q 'offset of local header from start of archive: *[4-9][0-9]\{9\}'"

echo "failures: $fails"
[ "$fails" = 0 ]
