#!/usr/bin/env bash
# bench/tiny.sh [WORK]
#
# Many tiny entries: extracting a tar.zst of COUNT (default 1,000,000)
# empty files spread over folders of 1,000, with ombix-engine and with
# GNU tar (tar -x -I zstd), printing wall time, CPU time and maximum
# resident memory of each (GNU time's -v where present) and the ratio.
#
# Environment: OMBIX_ENGINE (default build/ombix-engine), COUNT, RUNS
# (default 1, best taken).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-${TMPDIR:-/tmp}/ombix-bench-tiny}
engine=${OMBIX_ENGINE:-$here/build/ombix-engine}
count=${COUNT:-1000000}
runs=${RUNS:-1}
[ -x "$engine" ] || { echo "no engine at $engine (set OMBIX_ENGINE)" >&2; exit 2; }
mkdir -p "$work"
work=$(cd "$work" && pwd)
arc=$work/tiny-$count.tar.zst
if [ ! -f "$arc" ]; then
  python3 - "$count" "$work/tiny.tar" <<'PY'
import sys, tarfile, io
count, out = int(sys.argv[1]), sys.argv[2]
with tarfile.open(out, "w", format=tarfile.GNU_FORMAT) as t:
    for k in range(0, count, 1000):
        d = tarfile.TarInfo("t/d%04d" % (k // 1000)); d.type = tarfile.DIRTYPE; d.mode = 0o755; d.mtime = 1700000000
        t.addfile(d)
        for i in range(k, min(k + 1000, count)):
            f = tarfile.TarInfo("t/d%04d/f%07d" % (k // 1000, i)); f.mode = 0o644; f.mtime = 1700000000
            t.addfile(f, io.BytesIO(b""))
PY
  zstd -q -3 --rm -f "$work/tiny.tar" -o "$arc"
fi
echo "$count empty files in $((count / 1000 + (count % 1000 > 0))) folders; $(nproc) processors;" \
     "load $(cut -d' ' -f1-3 /proc/loadavg); best of $runs"

out=$work/out
have_time=0
[ -x /usr/bin/time ] && have_time=1
# One measured run: prints "wall cpu maxrss_kib".
measure() {
  rm -rf "$out"; mkdir -p "$out"; sync
  if [ $have_time = 1 ]; then
    /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" ||
      { echo "failed: $*" >&2; cat "$work/err.txt" >&2; exit 1; }
    awk '{ printf "%.2f %.2f %d\n", $1, $2 + $3, $4 }' "$work/time.txt"
  else
    local t0 t1
    t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f - 0\n", b - a }'
  fi
}
best() {
  local b=""
  for _ in $(seq "$runs"); do
    local r; r=$(measure "$@")
    if [ -z "$b" ] || awk -v x="${r%% *}" -v y="${b%% *}" 'BEGIN { exit !(x < y) }'; then b=$r; fi
  done
  rm -rf "$out"
  echo "$b"
}
ours=$(best "$engine" extract "$arc" "$out")
theirs=$(best tar -x -I zstd -f "$arc" -C "$out")
printf '%-22s %8s %8s %10s\n' tool wall_s cpu_s maxrss_MiB
for row in "ombix-engine extract|$ours" "tar -x -I zstd|$theirs"; do
  label=${row%%|*}; set -- ${row#*|}
  printf '%-22s %8s %8s %10.1f\n' "$label" "$1" "$2" "$(echo "$3 / 1024" | bc -l)"
done
set -- $ours; o_wall=$1 o_rss=$3
set -- $theirs
echo "ratio ombix/tar: time $(echo "scale=2; $o_wall / $1" | bc -l), memory $(echo "scale=2; $o_rss / $3" | bc -l)"
