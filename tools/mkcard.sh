#!/bin/sh
# Makes a fresh card image as a shop sells the card: a master boot record
# (written by sfdisk) with one partition, formatted by mkfs.fat:
#
#   up to 2 GiB   FAT16, partition type 0x06 from sector 2048 (a standard-
#                 capacity card as a PC prepares it);
#   above 2 GiB   FAT32 in the SD Association's layout: partition type 0x0C
#                 from sector 8192 (4 MiB), 32 KiB clusters, hidden sectors
#                 set to the partition's start.
#
# The image is a sparse file: a 32 GB card takes only the blocks written.
#
#   tools/mkcard.sh IMAGE SIZE [options] [-- MKFS_OPTIONS]
#
#   SIZE              bytes, or with K, M, G or T (powers of 1024)
#   --fs KIND         fat16, fat32, exfat, ntfs, or none (a partition table
#                     whose partition holds nothing); the default as above
#   --no-mbr          no partition table: the whole image is the volume
#   --start SECTOR    the partition's first sector instead of the default
#   -- MKFS_OPTIONS   further options for mkfs.fat (e.g. -f 1 -s 1 -r 32 -i 2026)
set -eu

usage() {
    echo "usage: $0 IMAGE SIZE [--fs fat16|fat32|exfat|ntfs|none] [--no-mbr] [--start SECTOR] [-- MKFS_OPTIONS]" >&2
    echo "       (SIZE like 64M, 1G, 32G)" >&2
    exit 2
}
fail() {
    echo "$0: $*" >&2
    exit 1
}
need() {
    command -v "$1" >/dev/null 2>&1 || fail "$1 not found (Debian package $2)"
}

[ $# -ge 2 ] || usage
image=$1
size_text=$2
shift 2
fs=""
mbr=1
start=""
while [ $# -gt 0 ]; do
    case $1 in
        --fs)
            [ $# -ge 2 ] || usage
            fs=$2
            shift 2
            ;;
        --no-mbr)
            mbr=0
            shift
            ;;
        --start)
            [ $# -ge 2 ] || usage
            start=$2
            shift 2
            ;;
        --)
            shift
            break
            ;;
        *) usage ;;
    esac
done
# What is left are options for mkfs.fat.

case $size_text in
    *[!0-9KkMmGgTt]* | "" | [!0-9]*) fail "bad size '$size_text'" ;;
esac
number=${size_text%[KkMmGgTt]}
case $number in *[!0-9]*) fail "bad size '$size_text'" ;; esac
case $size_text in
    *[Kk]) bytes=$((number << 10)) ;;
    *[Mm]) bytes=$((number << 20)) ;;
    *[Gg]) bytes=$((number << 30)) ;;
    *[Tt]) bytes=$((number << 40)) ;;
    *) bytes=$number ;;
esac
sectors=$((bytes / 512))
[ "$sectors" -gt 0 ] || fail "bad size '$size_text'"

two_gib=$((1 << 31))
if [ -z "$fs" ]; then
    if [ "$bytes" -le "$two_gib" ]; then fs=fat16; else fs=fat32; fi
fi
case $fs in
    fat16)
        type=06
        default_start=2048
        ;;
    fat32 | none)
        type=0c
        default_start=8192
        ;;
    exfat | ntfs)
        type=07
        default_start=8192
        ;;
    *) usage ;;
esac
if [ "$mbr" -eq 1 ]; then
    [ -n "$start" ] || start=$default_start
    case $start in "" | *[!0-9]*) fail "bad start sector '$start'" ;; esac
    [ "$start" -ge 1 ] && [ "$start" -lt "$sectors" ] || fail "start sector $start outside the card"
else
    start=0
fi
count=$((sectors - start))

need mkfs.fat dosfstools
[ "$mbr" -eq 0 ] || need sfdisk fdisk

rm -f "$image"
truncate -s "$((sectors * 512))" "$image" || fail "cannot create $image"

cleanup_on_error() {
    rm -f "$image" "$image.part" "$image.err"
}
trap cleanup_on_error EXIT

if [ "$mbr" -eq 1 ]; then
    # One primary partition; no boot code, disk identifier 0.
    printf 'label: dos\nlabel-id: 0x00000000\nunit: sectors\nstart=%s, size=%s, type=%s\n' "$start" "$count" "$type" |
        sfdisk -q --no-reread --no-tell-kernel "$image" >"$image.err" 2>&1 || {
        cat "$image.err" >&2
        fail "sfdisk failed"
    }
fi

# mkfs.fat takes the size in KiB blocks and writes at --offset.
offset_args=""
[ "$mbr" -eq 0 ] || offset_args="--offset $start"
case $fs in
    fat16)
        # shellcheck disable=SC2086
        mkfs.fat -F 16 $offset_args "$@" "$image" $((count / 2)) >/dev/null 2>"$image.err" || {
            cat "$image.err" >&2
            fail "mkfs.fat failed"
        }
        ;;
    fat32)
        # 32 KiB clusters, or smaller ones where those would be too few for
        # FAT32 (a card just above 2 GiB, or a small test card).
        per_cluster=64
        while [ "$per_cluster" -gt 1 ] && [ $((count / per_cluster)) -lt 66000 ]; do
            per_cluster=$((per_cluster / 2))
        done
        # shellcheck disable=SC2086
        mkfs.fat -F 32 -s "$per_cluster" -h "$start" $offset_args "$@" "$image" $((count / 2)) \
            >/dev/null 2>"$image.err" || {
            cat "$image.err" >&2
            fail "mkfs.fat failed"
        }
        ;;
    exfat | ntfs)
        # Neither formatter writes at an offset: the volume is made in a file
        # of its own and copied in, holes kept.
        part=$image.part
        rm -f "$part"
        truncate -s "$((count * 512))" "$part"
        if [ "$fs" = exfat ]; then
            need mkfs.exfat exfatprogs
            mkfs.exfat "$part" >/dev/null 2>"$image.err" || {
                cat "$image.err" >&2
                fail "mkfs.exfat failed"
            }
        else
            need mkntfs ntfs-3g
            mkntfs -F -Q -q -s 512 -p "$start" -H 255 -S 63 "$part" >/dev/null 2>"$image.err" || {
                cat "$image.err" >&2
                fail "mkntfs failed"
            }
        fi
        python3 "$(dirname "$0")/cards.py" place "$part" "$image" "$((start * 512))"
        rm -f "$part"
        ;;
    none) ;;
esac
rm -f "$image.err"
trap - EXIT
