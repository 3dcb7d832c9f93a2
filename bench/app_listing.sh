#!/usr/bin/env bash
# Listing a 1,000,000-entry ZIP in the application: first_rows and
# list_complete (ms since the listing started) and the main loop's longest
# stall (max_stall_ms), beside the engine's own listing time.
# Usage: bench/app_listing.sh [entries]   (the archive is made once, cached)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${OMBIX_BUILD:-build}
n=${1:-1000000}
work=${OMBIX_BENCH_DIR:-/tmp/ombix-bench-app}
mkdir -p "$work"
zip="$work/entries-$n.zip"
if [[ ! -f $zip ]]; then
  echo "making $zip ..."
  python3 - "$zip" "$n" <<'PY'
import sys, zipfile
path, n = sys.argv[1], int(sys.argv[2])
with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
    for i in range(n):
        z.writestr(f"folder{i // 1000:04d}/file{i % 1000:04d}.txt", b"")
PY
fi
start=$(date +%s%N)
"$BUILD/ombix-engine" list "$zip" > /dev/null
end=$(date +%s%N)
echo "engine list: $(( (end - start) / 1000000 )) ms"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
XDG_CONFIG_HOME=$home TMPDIR=$home QT_QPA_PLATFORM=offscreen OMBIX_METRICS=1 OMBIX_EXIT_AFTER_LIST=1 \
  "$BUILD/ombix" "$zip" 2>&1 | grep -E "first_rows|list_complete|max_stall_ms" | tail -n 4
