#!/bin/sh
# Makes a fresh card image the way a PC prepares a new card: a master boot
# record with one FAT16 partition (type 6) starting at sector 2048, formatted
# with mkfs.fat. With --no-mbr the whole image is one bare FAT16 volume.
#
#   tools/mkcard.sh IMAGE SIZE [--no-mbr]     SIZE: bytes, or with K, M or G
set -eu

usage() {
    echo "usage: $0 IMAGE SIZE [--no-mbr]   (SIZE like 64M, 128M, 1G)" >&2
    exit 2
}

[ $# -ge 2 ] && [ $# -le 3 ] || usage
image=$1
size_text=$2
mbr=1
if [ $# -eq 3 ]; then
    [ "$3" = "--no-mbr" ] || usage
    mbr=0
fi

command -v mkfs.fat >/dev/null 2>&1 || { echo "$0: mkfs.fat not found (dosfstools)" >&2; exit 1; }
command -v python3 >/dev/null 2>&1 || { echo "$0: python3 not found" >&2; exit 1; }

bytes=$(python3 - "$size_text" <<'PY'
import re, sys
m = re.fullmatch(r"(\d+)([KkMmGg]?)", sys.argv[1])
if not m:
    sys.exit(1)
print(int(m.group(1)) * {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30}[m.group(2).lower()])
PY
) || { echo "$0: bad size '$size_text'" >&2; exit 1; }

sectors=$((bytes / 512))
start=2048
if [ "$mbr" -eq 1 ]; then
    [ "$sectors" -gt $((start + 8192)) ] || { echo "$0: size $size_text too small for a FAT16 partition" >&2; exit 1; }
    count=$((sectors - start))
else
    start=0
    count=$sectors
fi
# Standard-capacity cards are byte-addressed with 32-bit offsets.
[ "$bytes" -le 4294967296 ] || { echo "$0: size $size_text above 4 GiB" >&2; exit 1; }

rm -f "$image"
truncate -s "$((sectors * 512))" "$image" || { echo "$0: cannot create $image" >&2; exit 1; }

if [ "$mbr" -eq 1 ]; then
    mkfs_args="--offset $start"
else
    mkfs_args=""
fi
# shellcheck disable=SC2086
if ! mkfs.fat -F 16 $mkfs_args "$image" $((count / 2)) >/dev/null 2>"$image.mkfs.err"; then
    echo "$0: mkfs.fat failed:" >&2
    cat "$image.mkfs.err" >&2
    rm -f "$image" "$image.mkfs.err"
    exit 1
fi
rm -f "$image.mkfs.err"

if [ "$mbr" -eq 1 ]; then
    python3 - "$image" "$start" "$count" <<'PY'
import struct, sys
path, start, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def chs(lba, heads=255, spt=63):
    c, rest = divmod(lba, heads * spt)
    h, s = divmod(rest, spt)
    if c > 1023:
        return bytes([0xFE, 0xFF, 0xFF])
    return bytes([h, ((c >> 2) & 0xC0) | (s + 1), c & 0xFF])
entry = bytes([0x00]) + chs(start) + bytes([0x06]) + chs(start + count - 1) + struct.pack("<II", start, count)
with open(path, "r+b") as f:
    f.seek(446)
    f.write(entry + bytes(48))
    f.seek(510)
    f.write(b"\x55\xaa")
PY
fi
