#!/usr/bin/env bash
# The reopen cycle: an archive opened, listed and closed N times in one
# process (OMBIX_CYCLE); prints the footprint after each cycle and the growth
# from cycle 2 to the last, which stays small when nothing leaks.
# Usage: bench/app_cycle.sh [cycles] [entries]   (the archive is made once, cached)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${OMBIX_BUILD:-build}
cycles=${1:-20}
n=${2:-200000}
work=${OMBIX_BENCH_DIR:-/tmp/ombix-bench-app}
mkdir -p "$work"
zip="$work/cycle-$n.zip"
if [[ ! -f $zip ]]; then
  echo "making $zip ..."
  python3 - "$zip" "$n" <<'PY'
import sys, zipfile
path, n = sys.argv[1], int(sys.argv[2])
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(n):
        z.writestr(f"folder{i // 1000:04d}/file{i % 1000:04d}.txt", b"x" * (i % 300))
PY
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
XDG_CONFIG_HOME=$home TMPDIR=$home QT_QPA_PLATFORM=offscreen OMBIX_CYCLE=$cycles \
  "$BUILD/ombix" "$zip" 2>&1 >/dev/null | tee "$home/lines"
awk -v last="$cycles" '$2 == "cycle_footprint_mib" { m[$3] = $4 }
  END { printf "lines: %d; growth from cycle 2 to %d: %.1f MiB\n", length(m), last, m[last] - m[2] }' "$home/lines"
