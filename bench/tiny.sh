#!/usr/bin/env bash
# bench/tiny.sh [WORK]
#
# Many tiny entries: extracting COUNT (default 1,000,000) empty files spread
# over folders of 1,000, from a tar.zst, a plain tar and a stored ZIP (made
# by `zip -r -0`), with ombix-engine and with the peers (GNU tar -x -I zstd,
# GNU tar -x, unzip and bsdtar), printing wall time, CPU time and maximum
# resident memory of each (GNU time) and ombix-engine's ratio to the first
# peer of each archive.
#
# Environment: OMBIX_ENGINE (default build/ombix-engine), COUNT, RUNS
# (default 1, best taken), CPUS (a taskset list such as 6-7: every tool,
# ours and the peers alike, runs on those processors), FORMATS (default
# "tar.zst tar zip").
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-${TMPDIR:-/tmp}/ombix-bench-tiny}
engine=${OMBIX_ENGINE:-$here/build/ombix-engine}
count=${COUNT:-1000000}
runs=${RUNS:-1}
formats=${FORMATS:-"tar.zst tar zip"}
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")
[ -x "$engine" ] || { echo "no engine at $engine (set OMBIX_ENGINE)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is missing" >&2; exit 2; }
for tool in zstd zip unzip bsdtar; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done
mkdir -p "$work"
work=$(cd "$work" && pwd)
base=$work/tiny-$count
if [ ! -f "$base.tar" ]; then
  python3 - "$count" "$base.tar.part" <<'PY'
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
  mv "$base.tar.part" "$base.tar"
fi
[ -f "$base.tar.zst" ] || zstd -q -3 -f "$base.tar" -o "$base.tar.zst"
if [ ! -f "$base.zip" ] && [[ " $formats " == *" zip "* ]]; then
  tree=$work/tree
  rm -rf "$tree"; mkdir -p "$tree"
  tar -xf "$base.tar" -C "$tree"
  (cd "$tree" && zip -q -r -0 "$base.zip.part" t)
  mv "$base.zip.part" "$base.zip"
  rm -rf "$tree"
fi
echo "$count empty files in $((count / 1000 + (count % 1000 > 0))) folders; $(nproc) processors," \
     "run on ${CPUS:-any}; load $(cut -d' ' -f1-3 /proc/loadavg); best of $runs"

out=$work/out
# One measured run: prints "wall cpu maxrss_kib".
measure() {
  rm -rf "$out"; mkdir -p "$out"; sync
  "${pin[@]}" /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" ||
    { echo "failed: $*" >&2; cat "$work/err.txt" >&2; exit 1; }
  awk '{ printf "%.2f %.2f %d\n", $1, $2 + $3, $4 }' "$work/time.txt"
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
row() {  # label "wall cpu rss"
  set -- "$1" $2
  printf '%-26s %8s %8s %10.1f\n' "$1" "$2" "$3" "$(echo "$4 / 1024" | bc -l)"
}
ratio() {  # ours theirs peer-name
  local o=($1) t=($2)
  echo "  ombix/$3: time $(echo "scale=2; ${o[0]} / ${t[0]}" | bc -l)," \
       "cpu $(echo "scale=2; ${o[1]} / ${t[1]}" | bc -l), memory $(echo "scale=2; ${o[2]} / ${t[2]}" | bc -l)"
}

printf '%-26s %8s %8s %10s\n' archive/tool wall_s cpu_s maxrss_MiB
for f in $formats; do
  arc=$base.$f
  ours=$(best "$engine" extract "$arc" "$out")
  row "$f: ombix-engine" "$ours"
  case $f in
  tar.zst)
    theirs=$(best tar -x -I zstd -f "$arc" -C "$out"); row "$f: tar -x -I zstd" "$theirs"
    ratio "$ours" "$theirs" "GNU tar" ;;
  tar)
    theirs=$(best tar -x -f "$arc" -C "$out"); row "$f: tar -x" "$theirs"
    ratio "$ours" "$theirs" "GNU tar" ;;
  zip)
    theirs=$(best unzip -q "$arc" -d "$out"); row "$f: unzip" "$theirs"
    other=$(best bsdtar -x -f "$arc" -C "$out"); row "$f: bsdtar -x" "$other"
    ratio "$ours" "$theirs" unzip
    ratio "$ours" "$other" bsdtar ;;
  *) echo "unknown format $f" >&2; exit 2 ;;
  esac
done
