# Sourced by bench/create.sh and bench/zip-create.sh: the corpus, the
# timing of one command that writes a file, and the figures printed.
#
# Sets: here, work, engine, runs, corpus, parent, base, out. Environment:
# OMBIX_ENGINE (default build/ombix-engine), CORPUS (a finished tree; else
# /work/shared/bench/make-corpus.sh builds one in WORK), RUNS (runs per
# tool, best wall time taken; default 1), SCALE (for make-corpus.sh).

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup /tmp/ombix-bench-create "${1:-}"
parent=$(dirname "$corpus")
base=$(basename "$corpus")
mkdir -p "$out"

echo "corpus: $(du -sm "$corpus" | cut -f1) MiB, $(find "$corpus" -type f | wc -l) files;" \
     "runs per tool: $runs (best wall time taken); $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# timed FILE COMMAND...: runs the command (its output thrown away) and
# prints "wall user sys bytes" of the best run, bytes being FILE's size.
timed() {
    local file=$1; shift
    local best="" t
    for _ in $(seq "$runs"); do
        rm -f "$file"; sync
        t=$( { TIMEFORMAT='%R %U %S'; time "$@" >/dev/null 2>&1; } 2>&1 ) || { echo "failed: $*" >&2; echo "nan 0 0 0"; return; }
        if [ -z "$best" ] || [ "$(echo "${t%% *} < ${best%% *}" | bc -l)" = 1 ]; then best=$t; fi
    done
    echo "$best $(stat -c %s "$file")"
}

ratio() { echo "scale=3; $1 / $2" | bc -l; }

# figures LABEL WALL USER SYS BYTES: one aligned line.
figures() { printf '%-24s %7.2fs wall %7.2fs user+sys %12d B' "$1" "$2" "$(echo "$3 + $4" | bc -l)" "$5"; }
