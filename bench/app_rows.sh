#!/usr/bin/env bash
# Sorting and searching a 1,000,000-entry folder in the application: the
# folder is shown unsorted at once and sorted on a thread; a search runs on
# its own thread. Prints when the sorted rows and the search results were
# shown (ms since the process started) and the main loop's longest stall
# (max_stall_ms), which should stay under 50 ms.
# Usage: bench/app_rows.sh [entries]   (the archive is made once, cached)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${OMBIX_BUILD:-build}
n=${1:-1000000}
work=${OMBIX_BENCH_DIR:-/tmp/ombix-bench-app}
mkdir -p "$work"
zip="$work/flat-$n.zip"
if [[ ! -f $zip ]]; then
  echo "making $zip ..."
  python3 - "$zip" "$n" <<'PY'
import sys, zipfile
path, n = sys.argv[1], int(sys.argv[2])
with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
    for i in range(n):
        z.writestr(f"file{i:07d}.txt", b"x" * (i % 97))
PY
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
run() {
  XDG_CONFIG_HOME=$home TMPDIR=$home QT_QPA_PLATFORM=offscreen OMBIX_METRICS=1 OMBIX_EXIT_AFTER_LIST=1 "$@" \
    "$BUILD/ombix" "$zip" 2>&1 | grep -E "list_complete|rows_sorted|search_shown|max_stall_ms" || true
}
echo "== sort by size, descending"
run env OMBIX_SORT_BY=-size
echo "== search for 'file12'"
run env OMBIX_SEARCH=file12
