#!/usr/bin/env bash
# Builds the seed corpus of every fuzz target: small archives and streams
# made here with the Debian tools, plus the shared samples under 256 KiB.
#   fuzz/make-seeds.sh OUT    (OUT/<target>/ per target)
set -euo pipefail
out=$(realpath -m "${1:?usage: make-seeds.sh OUT}")
here=$(cd "$(dirname "$0")" && pwd)
fixtures=${OMBIX_FIXTURES:-$here/../tests/fixtures}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
have() { command -v "$1" >/dev/null 2>&1; }
quiet() { "$@" >/dev/null 2>&1 || true; }

# The reader targets the format descriptors name (as fuzz/CMakeLists.txt
# finds them: every header, as a folder may hold more than one descriptor),
# then the decoders.
readers=$(grep -rho --include='*.hpp' '\.fuzz_target = "[a-z0-9_]*"' "$here"/../engine/formats | cut -d'"' -f2 | sort -u)
targets="$readers inflate deflate64 bzip2_block xz lzma zstd lz4 brotli lzw ppmd lzh rar_old rar5 rar3"
for t in $targets; do mkdir -p "$out/$t"; done

# The content: a folder, text that compresses, bytes that do not, an empty
# file, a link.
cd "$work"
mkdir -p in/sub/deeper
python3 - <<'PY'
import random
random.seed(7)
words = b"archive entry folder stream block header name size".split()
open("in/text.txt", "wb").write(b" ".join(random.choice(words) for _ in range(3000)))
open("in/sub/noise.bin", "wb").write(bytes(random.getrandbits(8) for _ in range(3000)))
open("in/sub/deeper/empty", "wb").close()
PY
ln -s ../text.txt in/sub/link
cp in/text.txt text

# Archives.
quiet zip -qr "$out/zip/a.zip" in
quiet zip -qr -0 "$out/zip/stored.zip" in
quiet zip -qr -P fuzz "$out/zip/crypt.zip" in
quiet 7zz a -tzip -mm=Deflate64 "$out/zip/d64.zip" in
quiet 7zz a -tzip -mm=BZip2 "$out/zip/bz.zip" in
quiet 7zz a -tzip -mm=PPMd "$out/zip/ppmd.zip" in
quiet 7zz a -tzip -mem=AES256 -pfuzz "$out/zip/aes.zip" in
quiet tar cf "$out/tar/a.tar" in
quiet tar --format=pax -cf "$out/tar/pax.tar" in
quiet tar --format=oldgnu -cf "$out/tar/gnu.tar" in
for c in gzip bzip2 xz zstd lz4 lzip compress brotli; do
  have $c || continue
  case $c in
    lz4) quiet sh -c "lz4 -q -c '$out/tar/a.tar' > '$out/tar_compressed/a.tar.$c'" ;;
    brotli) quiet sh -c "brotli -c '$out/tar/a.tar' > '$out/tar_compressed/a.tar.$c'" ;;
    *) quiet sh -c "$c -c '$out/tar/a.tar' > '$out/tar_compressed/a.tar.$c'" ;;
  esac
  quiet sh -c "$c -c text > '$out/single/text.$c'"
done
quiet sh -c "xz --format=lzma -c text > '$out/single/text.lzma'"
quiet 7zz a "$out/sevenzip/a.7z" in
quiet 7zz a -m0=PPMd "$out/sevenzip/ppmd.7z" in
quiet 7zz a -m0=BZip2 -mf=BCJ2 "$out/sevenzip/bcj2.7z" in
quiet 7zz a -mhe=on -pfuzz "$out/sevenzip/aes.7z" in
quiet 7zz a -ms=off -m0=Copy "$out/sevenzip/copy.7z" in
(find in | cpio -o -H newc >"$out/cpio/newc.cpio") 2>/dev/null || true
(find in | cpio -o -H odc >"$out/cpio/odc.cpio") 2>/dev/null || true
(find in | cpio -o -H bin >"$out/cpio/bin.cpio") 2>/dev/null || true
quiet ar rc "$out/ar/a.a" text in/sub/noise.bin
mkdir -p pkg/DEBIAN pkg/usr/share/doc/fuzz
printf 'Package: fuzz\nVersion: 1.0\nArchitecture: all\nMaintainer: x <x@y>\nDescription: seed\n' >pkg/DEBIAN/control
cp text pkg/usr/share/doc/fuzz/
quiet dpkg-deb -Zgzip --root-owner-group -b pkg "$out/deb/gz.deb"
quiet dpkg-deb -Zxz --root-owner-group -b pkg "$out/deb/xz.deb"
quiet dpkg-deb -Zzstd --root-owner-group -b pkg "$out/deb/zst.deb"
quiet xorriso -as mkisofs -R -J -no-pad -quiet -o "$out/iso9660/rr.iso" in
quiet xorriso -as mkisofs -no-pad -quiet -o "$out/iso9660/plain.iso" in
(cd in && quiet arj a "$out/arj/a.arj" -r text.txt sub)
(cd in && quiet lha -aq "$out/lha/a.lzh" text.txt sub)
(cd in && quiet lha -aq0 "$out/lha/l0.lzh" text.txt)
quiet genisoimage -quiet -no-pad -udf -R -o "$out/iso9660/udf.iso" in
(cd in && quiet gcab -c "$out/cab/stored.cab" text.txt sub/noise.bin sub/deeper/empty)
(cd in && quiet gcab -cz "$out/cab/mszip.cab" text.txt sub/noise.bin)

# Shared samples by kind.
copy() { # dir pattern...
  local dir=$1; shift
  for p in "$@"; do
    find "$fixtures" -type f -size -256k -iname "$p" -exec cp -n {} "$out/$dir/" \; 2>/dev/null || true
  done
}
copy zip '*.zip' '*.zipx'
copy sevenzip '*.7z'
copy rar '*.rar'
copy cpio '*.cpio'
copy ar '*.a' '*.ar'
copy rpm '*.rpm'
copy iso9660 '*.iso'
copy cdimage '*.bin' '*.nrg'
copy arj '*.arj'
copy lha '*.lzh' '*.lha'
copy single '*.Z'
copy xar '*.xar' '*.pkg'
copy cab '*.cab'

# Raw decoder inputs, with the parameter bytes each target reads first.
FIXTURES="$fixtures" python3 - "$out" "$work" "$fixtures" <<'PY'
import os, struct, sys, zlib, bz2, lzma, subprocess, glob
out, work, fixtures = sys.argv[1], sys.argv[2], sys.argv[3]
text = open(os.path.join(work, "text"), "rb").read()
def put(target, name, data):
    open(os.path.join(out, target, name), "wb").write(data)
def raw_deflate(d):
    c = zlib.compressobj(9, zlib.DEFLATED, -15); return c.compress(d) + c.flush()
put("inflate", "raw", b"\0" + raw_deflate(text))
put("inflate", "gzip", b"\1" + subprocess.run(["gzip", "-c"], input=text, capture_output=True).stdout)
put("inflate", "zlib", b"\2" + zlib.compress(text))
b = bz2.compress(text, 9)
put("bzip2_block", "block", bytes([8]) + b[4:])
put("xz", "xz", b"\0" + lzma.compress(text))
put("xz", "lzma", b"\1" + lzma.compress(text, format=lzma.FORMAT_ALONE))
put("xz", "x86_sha256", b"\0" + lzma.compress(text, check=lzma.CHECK_SHA256,
    filters=[{"id": lzma.FILTER_X86}, {"id": lzma.FILTER_LZMA2, "preset": 1}]))
try:
    put("xz", "blocks", b"\0" + subprocess.run(["xz", "-c", "-T2", "--block-size=4096", "--check=crc32"],
        input=text, capture_output=True, check=True).stdout)
except Exception:
    pass
try:
    put("xz", "lzip", b"\2" + subprocess.run(["lzip", "-c"], input=text, capture_output=True, check=True).stdout)
except Exception:
    pass
# Raw LZMA and LZMA2 as archive coders hold them: route byte, 24-bit size,
# property bytes, stream.
piece = text[:60000]
n = struct.pack("<I", len(piece))[:3]
for lc, lp, pb in ((3, 0, 2), (0, 2, 0), (4, 0, 4)):
    raw = lzma.compress(piece, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp,
        "pb": pb, "dict_size": 1 << 16}])
    props = bytes([(pb * 5 + lp) * 9 + lc]) + struct.pack("<I", 1 << 16)
    put("lzma", "lzma_%d%d%d" % (lc, lp, pb), b"\0" + n + props + raw)
raw2 = lzma.compress(piece, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2, "dict_size": 1 << 16}])
put("lzma", "lzma2", b"\1" + n + b"\x08" + raw2)
put("lzma", "lzma2_unsized", b"\5" + n + b"\x08" + raw2)
put("lzma", "segment", b"\2" + n + raw2)
for target, cmd in (("zstd", ["zstd", "-c"]), ("lz4", ["lz4", "-c"]), ("brotli", ["brotli", "-c"]), ("lzw", ["compress", "-c"])):
    try:
        put(target, "stream", subprocess.run(cmd, input=text, capture_output=True, check=True).stdout)
    except Exception:
        pass
# Entry data of ZIP members: Deflate64 and PPMd.
def zip_members(path):
    data = open(path, "rb").read(); i = 0
    while True:
        i = data.find(b"PK\3\4", i)
        if i < 0: return
        method, = struct.unpack_from("<H", data, i + 8)
        csize, usize = struct.unpack_from("<II", data, i + 18)
        n, m = struct.unpack_from("<HH", data, i + 26)
        start = i + 30 + n + m
        yield method, usize, data[start:start + csize]
        i = start
for path in glob.glob(os.path.join(out, "zip", "*.zip")):
    for k, (method, usize, body) in enumerate(zip_members(path)):
        base = os.path.basename(path) + str(k)
        if method == 9 and body: put("deflate64", base, body)
        if method == 98 and body: put("ppmd", base, b"\0" + struct.pack("<I", usize) + body)
# RAR 1.5 and 2.0 file data of the RAR 4 samples: version and cipher
# bits, size, packed bytes.
import pathlib
for path in glob.glob(os.path.join(os.environ.get("FIXTURES", ""), "rar4", "rarfile", "rar[12]*.rar")):
    data = open(path, "rb").read(); i = 7
    while i + 7 <= len(data):
        kind = data[i + 2]; flags, hsize = struct.unpack_from("<HH", data, i + 3)
        if hsize < 7: break
        body = struct.unpack_from("<I", data, i + 7)[0] if (flags & 0x8000 or kind == 0x74) and i + 11 <= len(data) else 0
        if kind == 0x74 and i + 32 <= len(data):
            usize, = struct.unpack_from("<I", data, i + 11)
            ver, method = data[i + 24], data[i + 25]
            if method != 0x30 and ver in (15, 20, 26):
                head = bytes([(1 if ver >= 20 else 0) | (2 if flags & 4 else 0)]) + usize.to_bytes(3, "little")
                put("rar_old", pathlib.Path(path).stem + str(i), head + data[i + hsize:i + hsize + body])
        i += hsize + body
# LHA entry data (level 0 to 2 headers): method index, size, packed bytes.
methods = {b"-lh4-": 0, b"-lh5-": 1, b"-lh6-": 2, b"-lh7-": 3, b"-lh1-": 4}
for path in glob.glob(os.path.join(out, "lha", "*.lzh")):
    data = open(path, "rb").read(); i = 0
    while i + 22 < len(data):
        level = data[i + 20]
        if level == 2:
            hsize, = struct.unpack_from("<H", data, i)
        elif level in (0, 1):
            hsize = data[i] + 2
        else:
            break
        if hsize < 22: break
        method = data[i + 2:i + 7]
        psize, usize = struct.unpack_from("<II", data, i + 7)
        if level == 1:
            # Extended headers count in the packed size.
            j = i + hsize; ext = 0
            nxt, = struct.unpack_from("<H", data, j - 2)
            while nxt and j + nxt <= len(data):
                ext += nxt; j += nxt; nxt, = struct.unpack_from("<H", data, j - 2)
            body = data[j:j + psize - ext]; end = j + psize - ext
        else:
            body = data[i + hsize:i + hsize + psize]; end = i + hsize + psize
        if method in methods and body:
            put("lzh", os.path.basename(path) + str(i), bytes([methods[method]]) + struct.pack("<I", usize)[:3] + body)
        i = end
# RAR 2.9 file data of the RAR 4 samples: one whole, unencrypted file each.
for path in glob.glob(os.path.join(fixtures, "rar4", "**", "*.rar"), recursive=True):
    data = open(path, "rb").read()
    i = data.find(b"Rar!\x1a\x07\x00")
    if i < 0: continue
    i += 7
    while i + 7 <= len(data):
        btype, flags, hsize = data[i + 2], *struct.unpack_from("<HH", data, i + 3)
        if hsize < 7: break
        add = struct.unpack_from("<I", data, i + 7)[0] if flags & 0x8000 and i + 11 <= len(data) else 0
        if btype == 0x74 and i + 32 <= len(data):
            psize, usize = struct.unpack_from("<II", data, i + 7)
            ver, method = data[i + 24], data[i + 25]
            body = data[i + hsize:i + hsize + psize]
            if ver == 29 and method != 0x30 and not flags & 0x07 and 0 < psize <= 256 << 10 and usize < 1 << 24:
                put("rar3", os.path.basename(path) + str(i), b"\0" + struct.pack("<I", usize)[:3] + body)
        i += hsize + add
PY
# RAR 5 file data from the shared samples (unencrypted, compressed): mode
# byte (size known), size, dictionary byte, packed bytes.
python3 - "$out" "$fixtures" <<'PY'
import glob, os, struct, sys
out, fixtures = sys.argv[1], sys.argv[2]
def vint(d, i):
    v = s = 0
    while True:
        b = d[i]; i += 1; v |= (b & 0x7F) << s; s += 7
        if not b & 0x80: return v, i
for path in sorted(glob.glob(os.path.join(fixtures, "rar5", "*.rar")) + glob.glob(os.path.join(fixtures, "rar5", "rarfile", "*.rar"))):
    d = open(path, "rb").read()
    if not d.startswith(b"Rar!\x1a\x07\x01\x00"): continue
    i, k = 8, 0
    try:
        while i + 7 < len(d):
            size, j = vint(d, i + 4)
            end = j + size
            htype, j = vint(d, j)
            flags, j = vint(d, j)
            extra = data = 0
            if flags & 1: extra, j = vint(d, j)
            if flags & 2: data, j = vint(d, j)
            crypt, x = False, end - extra
            while x < end:
                rsize, y = vint(d, x)
                rtype, _ = vint(d, y)
                crypt |= rtype == 1
                x = y + rsize
            if htype == 2 and data and not crypt:
                fflags, j = vint(d, j)
                usize, j = vint(d, j)
                _, j = vint(d, j)
                j += 4 * (bool(fflags & 2) + bool(fflags & 4))
                comp, j = vint(d, j)
                if (comp >> 7) & 7:
                    body = d[end:end + data]
                    name = os.path.basename(path) + str(k); k += 1
                    open(os.path.join(out, "rar5", name), "wb").write(bytes([2]) + struct.pack("<I", usize)[:3] + bytes([(comp >> 10) & 15]) + body)
            if htype == 5: break
            i = end + data
    except IndexError:
        pass
PY
for t in $targets; do
  [[ -n $(ls -A "$out/$t") ]] || printf 'seed' >"$out/$t/empty-seed"
done
echo "seeds in $out: $(find "$out" -type f | wc -l) files"
