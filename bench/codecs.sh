#!/usr/bin/env bash
# Decode throughput of every stream codec through `ombix-engine cat`, beside
# the codec's own command-line tool on the same file, as a ratio
# (ours / tool; above 1 means faster). xz input has many blocks, and the
# CPU/elapsed column shows how many cores each decoder kept busy.
#
#   bench/codecs.sh [BUILD_DIR]     (default: build)
#   OMBIX_BENCH_MB=200              size of the input in MiB
#   OMBIX_BENCH_DIR=/tmp/...        where inputs are made and kept
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
engine=$build/ombix-engine
mb=${OMBIX_BENCH_MB:-200}
dir=${OMBIX_BENCH_DIR:-${TMPDIR:-/tmp}/ombix-bench-codecs-$mb}
[ -x "$engine" ] || { echo "no $engine; build the ombix-engine target first" >&2; exit 2; }
mkdir -p "$dir"

# Input: text-like lines and some incompressible stretches.
if [ ! -s "$dir/input" ]; then
    echo "making $mb MiB of input in $dir" >&2
    set +o pipefail  # the generators end by SIGPIPE
    {
        seq -f 'line %.0f of the benchmark input, with words that repeat now and then' 1 100000000 |
            head -c $((mb * 1024 * 1024 * 7 / 8))
        head -c $((mb * 1024 * 1024 / 8)) /dev/urandom | base64 -w 100
    } | head -c $((mb * 1024 * 1024)) >"$dir/input.part"
    set -o pipefail
    mv "$dir/input.part" "$dir/input"
fi
size=$(stat -c %s "$dir/input")

# name | suffix | compress command (stdin to stdout) | the tool's own decoder
codecs=(
    "gzip|gz|gzip -1 -c|gzip -d -c"
    "pigz|gz|pigz -1 -c|pigz -d -c"
    "igzip|gz|gzip -6 -c|igzip -d -c"
    "xz|xz|xz -1 -T0 --block-size=8MiB -c|xz -d -T0 -c"
    "xz-6|xz|xz -6 -T0 --block-size=4MiB -c|xz -d -T0 -c"
    "lzma|lzma|xz --format=lzma -1 -c|xz -d -c"
    "lzip|lz|lzip -0 -c|lzip -d -c"
    "zstd|zst|zstd -q -3 -T0 -c|zstd -q -d -c"
    "lz4|lz4|lz4 -q -c|lz4 -q -d -c"
    "lz4-linked|lz4|lz4 -q -BD -c|lz4 -q -d -c"
    "lz4-legacy|lz4|lz4 -q -l -c|lz4 -q -d -c"
    "compress|Z|compress -c|compress -d -c"
    "brotli|br|brotli -q 5 -c|brotli -d -c"
    "bzip2|bz2|pbzip2 -1 -c|bzip2 -d -c"
)

# Prints "elapsed cpu" of the fastest of three runs of a command whose
# output is discarded.
timed() {
    : >"$dir/times"
    for _ in 1 2 3; do
        /usr/bin/time -f '%e %U %S' -o "$dir/time" bash -c "$1" >/dev/null
        cat "$dir/time" >>"$dir/times"
    done
    sort -n "$dir/times" | head -1 | awk '{ printf "%.3f %.3f", $1, $2 + $3 }'
}

printf '%-11s %9s | %9s %7s | %9s %7s | %6s\n' codec "packed" "ombix MB/s" "cpu/el" "tool MB/s" "cpu/el" "ratio"
for entry in "${codecs[@]}"; do
    IFS='|' read -r name suffix pack unpack <<<"$entry"
    command -v "${pack%% *}" >/dev/null && command -v "${unpack%% *}" >/dev/null || { echo "$name: tool missing" >&2; continue; }
    file="$dir/input.$name.$suffix"
    [ -s "$file" ] || $pack <"$dir/input" >"$file" || [ "$name" = compress ]
    # The decoded bytes must be right before their speed counts.
    if ! "$engine" cat "$file" | cmp -s - "$dir/input"; then
        echo "$name: ombix-engine cat output differs from the input" >&2
        exit 1
    fi
    read -r e_el e_cpu <<<"$(timed "'$engine' cat '$file'")"
    read -r t_el t_cpu <<<"$(timed "$unpack < '$file'")"
    awk -v n="$name" -v s="$size" -v p="$(stat -c %s "$file")" -v ee="$e_el" -v ec="$e_cpu" -v te="$t_el" -v tc="$t_cpu" 'BEGIN {
        ee = ee < 0.001 ? 0.001 : ee; te = te < 0.001 ? 0.001 : te
        printf "%-11s %8.1fM | %9.0f %7.2f | %9.0f %7.2f | %6.2f\n", n, p / 1048576, s / 1048576 / ee, ec / ee,
            s / 1048576 / te, tc / te, te / ee }'
done
