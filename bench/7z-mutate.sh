#!/usr/bin/env bash
# bench/7z-mutate.sh [ROUNDS] [WORKDIR]
#
# The long run of the 7z hostile-input harness: small archives made by 7zz
# (solid and not, PPMd, BCJ2, BZip2, Deflate64, AES with and without an
# encrypted header, volumes off) are mutated at random (bytes replaced,
# runs zeroed, the file cut) and each mutant is listed, tested and
# extracted by ombix-engine under a time limit. Any crash (a signal, a
# sanitizer report) or hang is reported with the mutant kept for replay;
# an engine error is the expected outcome. Build with OMBIX_SANITIZE=1 (the
# build-asan folder) to catch memory faults.
#
# Environment: OMBIX_ENGINE (default: build-asan/ombix-engine, else
# build/ombix-engine), SEED (default 1), LIMIT (seconds a run may take, 20).
set -uo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-2000}
work=${2:-${TMPDIR:-/tmp}/ombix-7z-mutate}
seed=${SEED:-1}
limit=${LIMIT:-20}
engine=${OMBIX_ENGINE:-}
for e in "$src"/build-asan/ombix-engine "$src"/build/ombix-engine; do
  [ -z "$engine" ] && [ -x "$e" ] && engine=$e
done
[ -x "${engine:-}" ] || { echo "ombix-engine not found; set OMBIX_ENGINE" >&2; exit 2; }
command -v 7zz >/dev/null || { echo "7zz is missing" >&2; exit 2; }

mkdir -p "$work/seeds" "$work/found"
cd "$work"
if [ ! -d tree ]; then
  mkdir -p tree/sub tree/empty_dir
  python3 -c "
import random; r = random.Random(7)
open('tree/text.txt', 'w').write(' '.join(r.choice(['alpha', 'beta', 'gamma', 'delta', 'x']) for _ in range(40000)))
open('tree/sub/bin', 'wb').write(bytes(r.getrandbits(8) for _ in range(30000)))"
  cp /bin/true tree/sub/tool
  : > tree/empty
  ln -sf text.txt tree/link
fi
i=0
for sw in "" "-ms=off" "-m0=PPMd" "-mf=BCJ2" "-m0=BZip2" "-m0=Deflate64" "-m0=LZMA -mf=ARM64" "-pP" "-pP -mhe=on"; do
  [ -f seeds/$i.7z ] || 7zz a -snl -bd $sw seeds/$i.7z tree >/dev/null
  i=$((i + 1))
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
bad=0
for n in $(seq 1 "$rounds"); do
  s=$(( (seed + n) % i ))
  python3 - "seeds/$s.7z" m.7z $((seed * 100003 + n)) <<'PY'
import random, sys
src, dst, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
r = random.Random(seed)
b = bytearray(open(src, 'rb').read())
for _ in range(r.randint(1, 6)):
    k = r.random()
    at = r.randrange(len(b)) if r.random() < 0.5 else max(0, len(b) - 1 - r.randrange(min(len(b), 300)))
    if k < 0.6:
        b[at] = r.getrandbits(8)
    elif k < 0.8:
        for j in range(at, min(len(b), at + r.randint(1, 16))): b[j] = 0
    elif k < 0.9:
        b[at] ^= 1 << r.randrange(8)
    else:
        del b[r.randrange(len(b)):]
        if not b: b = bytearray(b'7z')
open(dst, 'wb').write(b)
PY
  pw=""
  [ "$s" -ge 7 ] && pw="--password P"
  for op in list test extract; do
    rm -rf out
    if [ $op = extract ]; then args=(extract m.7z out $pw); else args=($op m.7z $pw); fi
    timeout "$limit" "$engine" "${args[@]}" >/dev/null 2>err.txt
    rc=$?
    if [ $rc -ge 124 ] || grep -q "Sanitizer\|runtime error" err.txt; then
      bad=$((bad + 1))
      cp m.7z "found/mutant-$n-$op.7z"
      echo "round $n ($op, seed archive $s): exit $rc; kept found/mutant-$n-$op.7z" >&2
      head -5 err.txt >&2
    fi
  done
  # Nothing may appear beside the destination.
  extra=$(ls -A | grep -v -x -e tree -e seeds -e found -e m.7z -e out -e err.txt || true)
  [ -z "$extra" ] || { echo "round $n: unexpected items: $extra" >&2; bad=$((bad + 1)); rm -rf $extra; }
done
echo "$rounds rounds, $bad failures"
[ "$bad" = 0 ]
