#!/usr/bin/env bash
# scripts/disc-check.sh [WORKDIR]
#
# Longer disc image checks than the unit tests afford: images made by
# xorriso and genisoimage (-J, -R, -J -R, long Joliet names, deep folders
# relocated to RR_MOVED, and a file over 4 GiB stored in several extents,
# made from a sparse file) are extracted by ombix-engine and by bsdtar and
# the two trees compared; then the ISO and UDF mutation samples run
# OMBIX_MUTATIONS rounds (default 5000) in the sanitizer build when there is
# one.
#
# Environment: OMBIX_ENGINE (default build/ombix-engine), OMBIX_BUILD_ASAN
# (default build-asan), SKIP_LARGE=1 leaves out the 4 GiB image.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-${TMPDIR:-/tmp}/ombix-disc-check}
engine=${OMBIX_ENGINE:-$src/build/ombix-engine}
asan=${OMBIX_BUILD_ASAN:-$src/build-asan}
[ -x "$engine" ] || { echo "ombix-engine not found at $engine" >&2; exit 2; }
rm -rf "$work" && mkdir -p "$work" && cd "$work"

mkdir -p tree/sub/deeper
printf 'hello\n' > tree/a.txt && chmod 640 tree/a.txt
: > tree/empty && chmod 600 tree/empty
ln -s a.txt tree/link && ln -s ../a.txt tree/sub/up
head -c 3000000 /dev/urandom > tree/sub/random.bin
printf 'x%.0s' $(seq 1 120) > "tree/$(printf 'L%.0s' $(seq 1 110)).txt"
printf 'c\n' > "tree/café.txt"
d=tree; for i in $(seq 1 12); do d=$d/d$i; done; mkdir -p "$d" && printf 'deep\n' > "$d/f"
touch -d '2020-05-06 07:08:09 UTC' tree/a.txt

fails=0
compare() {
  local name=$1 image=$2
  rm -rf o p && mkdir o p
  if ! "$engine" extract "$image" o >/dev/null; then echo "$name: ombix-engine failed"; fails=$((fails + 1)); return; fi
  bsdtar -xf "$image" -C p
  if diff -r --no-dereference p o >/dev/null && [ "$(cd p && find . -printf '%p %m %y %TY%Tm%Td%TH%TM\n' | sort)" = \
       "$(cd o && find . -printf '%p %m %y %TY%Tm%Td%TH%TM\n' | sort)" ]; then
    echo "$name: same as bsdtar"
  else
    echo "$name: DIFFERS from bsdtar"; diff -r --no-dereference p o | head -5; fails=$((fails + 1))
  fi
}

xorriso -as mkisofs -quiet -R -o r.iso tree 2>/dev/null && compare "xorriso -R" r.iso
xorriso -as mkisofs -quiet -J -R -o jr.iso tree 2>/dev/null && compare "xorriso -J -R" jr.iso
xorriso -as mkisofs -quiet -J -R -joliet-long -o jl.iso tree 2>/dev/null && compare "xorriso -J -R -joliet-long" jl.iso
genisoimage -quiet -R -o deep.iso tree 2>/dev/null && compare "genisoimage -R (RR_MOVED)" deep.iso
# Joliet alone has no modes or links: only the names and contents count.
genisoimage -quiet -J -joliet-long -o j.iso tree 2>/dev/null
rm -rf o p && mkdir o p && "$engine" extract j.iso o >/dev/null && bsdtar -xf j.iso -C p
if diff -r p o >/dev/null; then echo "genisoimage -J: same as bsdtar"; else echo "genisoimage -J: DIFFERS"; fails=$((fails + 1)); fi

if [ "${SKIP_LARGE:-0}" != 1 ]; then
  mkdir -p big && truncate -s 4500M big/huge && printf 'tail' >> big/huge
  xorriso -as mkisofs -quiet -R -iso-level 3 -o big.iso big 2>/dev/null
  rm -rf o && mkdir o
  if "$engine" extract big.iso o >/dev/null && cmp -s big/huge o/huge; then
    echo "multi-extent file of $(stat -c %s big/huge) bytes: extracted whole"
  else
    echo "multi-extent file: WRONG"; fails=$((fails + 1))
  fi
  rm -rf big big.iso o
fi

if [ -x "$asan/formats_iso9660_test" ]; then
  OMBIX_MUTATIONS=${OMBIX_MUTATIONS:-5000} "$asan/formats_iso9660_test" --gtest_filter='IsoMutations.*' --gtest_brief=1 ||
    fails=$((fails + 1))
fi
if [ -x "$asan/formats_udf_test" ]; then
  OMBIX_MUTATIONS=${OMBIX_MUTATIONS:-5000} "$asan/formats_udf_test" --gtest_filter='UdfMutations.*' --gtest_brief=1 ||
    fails=$((fails + 1))
fi
[ "$fails" = 0 ] && echo "all disc checks passed" || { echo "$fails disc checks failed"; exit 1; }
