#!/usr/bin/env bash
# bench/zip-create.sh [WORK]
#
# Wall and user+sys time and size of `ombix-engine create x.zip` at the
# normal preset beside `zip -r -6` and `7zz a -tzip -mx=5 -mmt=8` on the
# common corpus, printed as ratios ombix / peer (time below 1 means ombix
# is faster; the goal is at most 0.5 of the faster peer's time at a size
# within 2 % of zip -6). Then one edit that renames a single entry of the
# corpus ZIP made by zip -6, timed beside `cp` of the same archive (the
# goal is at most 1.2). Corpus and environment: bench/create-lib.sh.
set -euo pipefail
source "$(dirname "$0")/create-lib.sh"

read -r ow ou os ob < <(timed "$out/ombix.zip" "$engine" create "$out/ombix.zip" "$corpus" --level normal)
read -r zw zu zs zb < <(timed "$out/zip.zip" bash -c "cd $parent && zip -q -r -6 $out/zip.zip $base")
read -r sw su ss sb < <(timed "$out/7z.zip" bash -c "cd $parent && 7zz a -bd -tzip -mx=5 -mmt=8 $out/7z.zip $base")
figures "ombix" "$ow" "$ou" "$os" "$ob"; echo
figures "zip -r -6" "$zw" "$zu" "$zs" "$zb"; printf '   time %s size %s\n' "$(ratio "$ow" "$zw")" "$(ratio "$ob" "$zb")"
figures "7zz -tzip -mx=5 -mmt=8" "$sw" "$su" "$ss" "$sb"; printf '   time %s size %s\n' "$(ratio "$ow" "$sw")" "$(ratio "$ob" "$sb")"

# One rename in the corpus ZIP made by zip -6, beside a plain copy. The
# page cache holds the archive for both.
first=$(unzip -Z1 "$out/zip.zip" | sed -n 2p)
cat "$out/zip.zip" >/dev/null
# The creations above may still be writing back: both sides start quiet.
sync
read -r cw cu cs cb < <(timed "$out/copy.zip" cp "$out/zip.zip" "$out/copy.zip")
# The edit flushes the new archive before it replaces the old one; a copy
# flushed the same way is the fairer peer.
sync
read -r fw fu fs fb < <(timed "$out/copy.zip" bash -c "cp '$out/zip.zip' '$out/copy.zip' && sync '$out/copy.zip'")
best=""
for _ in $(seq "$runs"); do
    cp "$out/zip.zip" "$out/edit.zip"; sync
    t=$( { TIMEFORMAT='%R %U %S'; time "$engine" edit "$out/edit.zip" --rename "$first=renamed-entry" >/dev/null; } 2>&1 )
    if [ -z "$best" ] || [ "$(echo "${t%% *} < ${best%% *}" | bc -l)" = 1 ]; then best=$t; fi
done
read -r ew eu es <<<"$best"
figures "edit (rename one)" "$ew" "$eu" "$es" "$(stat -c %s "$out/edit.zip")"; echo
figures "cp" "$cw" "$cu" "$cs" "$cb"; printf '   edit/cp %s\n' "$(ratio "$ew" "$cw")"
figures "cp + sync" "$fw" "$fu" "$fs" "$fb"; printf '   edit/(cp + sync) %s\n' "$(ratio "$ew" "$fw")"
unzip -tq "$out/edit.zip" >/dev/null || echo "the edited archive does not pass unzip -t"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f "$out"/*.zip
