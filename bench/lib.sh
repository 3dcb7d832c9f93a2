# Sourced by the extraction benchmarks: where the engine and the corpus
# are, and the best-of-RUNS wall time of one command.
#
# bench_setup DEFAULT_WORK [WORK] sets here, work, engine, runs, corpus,
# arc (made) and out, exports LC_ALL=C, and builds the corpus when needed.
# Environment: OMBIX_ENGINE (default build/ombix-engine, else the first
# build*/ombix-engine), CORPUS (a finished tree; else
# /work/shared/bench/make-corpus.sh builds one in WORK), RUNS (runs per tool,
# best taken; default BENCH_RUNS, else 1), SCALE (for make-corpus.sh).

bench_setup() {
    local default_work=$1
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    work=${2:-$default_work}
    runs=${RUNS:-${BENCH_RUNS:-1}}
    engine=${OMBIX_ENGINE:-}
    if [ -z "$engine" ]; then
        for e in "$here"/build/ombix-engine "$here"/build*/ombix-engine; do
            [ -x "$e" ] && { engine=$e; break; }
        done
    fi
    [ -x "${engine:-}" ] || { echo "no engine found: build ombix-engine or set OMBIX_ENGINE" >&2; exit 2; }
    mkdir -p "$work"
    work=$(cd "$work" && pwd)
    corpus=${CORPUS:-}
    if [ -z "$corpus" ]; then
        [ -d "$work/corpus" ] || SKIP_ARCHIVES=1 bash "${CORPUS_SCRIPT:-/work/shared/bench/make-corpus.sh}" "$work" >/dev/null
        corpus=$work/corpus
    fi
    arc=$work/arc
    out=$work/out
    mkdir -p "$arc"
    export LC_ALL=C
}

# bench_need TOOL...: stops the run when one is missing.
bench_need() {
    local t
    for t in "$@"; do
        command -v "$t" >/dev/null || { echo "$t is needed" >&2; exit 2; }
    done
}

# best_of COMMAND...: the best wall time in seconds of RUNS runs of the
# command (its output thrown away), each with a fresh, empty $out, run from
# the current folder; "nan" when it fails. best_in_out runs it inside $out.
# With bench_loops=N set, one run is N runs of the command in a row, each
# into a fresh $out, and only the commands are timed: a small archive then
# gets a figure above the clock's and the shell's resolution.
best_of() { _bench_best "" "$@"; }
best_in_out() { _bench_best "$out" "$@"; }

_bench_best() {
    local dir=$1 best="" t0 t1 t i
    shift
    for _ in $(seq "$runs"); do
        t=0
        for ((i = 0; i < ${bench_loops:-1}; i++)); do
            rm -rf "$out"; mkdir -p "$out"; sync
            t0=$EPOCHREALTIME
            if [ -n "$dir" ]; then
                (cd "$dir" && "$@" >/dev/null 2>&1)
            else
                "$@" >/dev/null 2>&1
            fi || { echo "failed: $*" >&2; rm -rf "$out"; echo "nan"; return; }
            t1=$EPOCHREALTIME
            t=$(awk -v t="$t" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", t + b - a }')
        done
        if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
    done
    rm -rf "$out"
    printf '%.3f\n' "$best"
}

# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "nan" }'; }
