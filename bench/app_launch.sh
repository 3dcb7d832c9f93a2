#!/usr/bin/env bash
# Launch of the application to a visible empty window (metric window_visible,
# milliseconds since the process started) under the offscreen platform:
# prints each run's figure and the median. Usage: bench/app_launch.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${OMBIX_BUILD:-build}/ombix
runs=${1:-15}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
figures=()
for ((i = 0; i < runs; i++)); do
  v=$(XDG_CONFIG_HOME=$home TMPDIR=$home QT_QPA_PLATFORM=offscreen OMBIX_METRICS=1 OMBIX_EXIT_AFTER_LAUNCH=1 \
        "$BIN" 2>&1 | awk '$2 == "window_visible" { print $3 }')
  figures+=("$v")
done
echo "window_visible ms: ${figures[*]}"
printf '%s\n' "${figures[@]}" | sort -n | awk '{ a[NR] = $1 } END { print "median:", a[int((NR + 1) / 2)] }'
