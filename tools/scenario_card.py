#!/usr/bin/env python3
"""Gives the files in the root directory of a card image the long names the
logger itself writes.

mcopy stores a name such as LOG7.txt as a bare 8.3 entry with lower-case
flags; the logger writes the same name as a long-name entry in front of the
8.3 entry LOG7.TXT. This rewrites the root directory so that every entry
whose name needs the flags gets a long-name entry instead, the way the
logger's own files look. Usage: scenario_card.py IMAGE
"""
import argparse
import os
import struct
import sys

import cards

SECTOR = 512


def lfn_checksum(short):
    s = 0
    for c in short:
        s = (((s & 1) << 7) | (s >> 1)) + c
        s &= 0xFF
    return s


def lfn_entries(name, short):
    """The long-name entries for `name`, last piece first, as they stand on disk."""
    units = [ord(c) for c in name] + [0]
    while len(units) % 13:
        units.append(0xFFFF)
    pieces = [units[i:i + 13] for i in range(0, len(units), 13)]
    csum = lfn_checksum(short)
    out = []
    for n, piece in enumerate(pieces, 1):
        seq = n | (0x40 if n == len(pieces) else 0)
        e = bytearray(32)
        e[0] = seq
        e[11] = 0x0F
        e[13] = csum
        for i, u in enumerate(piece):
            off = [1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30][i]
            struct.pack_into("<H", e, off, u)
        out.append(bytes(e))
    return list(reversed(out))


def main(path):
    with open(path, "r+b") as f:
        g = cards.geometry(path)
        if g.fat_bits not in (16, 32):
            sys.exit("scenario_card.py: %s holds no FAT16 or FAT32 volume" % path)
        read = cards.file_reader(f)
        extents = g.root_extents(read)
        raw = b"".join(read(at, n) for at, n in extents)
        room = len(raw) // 32
        out = []
        for i in range(room):
            e = bytearray(raw[i * 32:(i + 1) * 32])
            if e[0] == 0:
                break
            if e[0] == 0xE5:
                continue
            if e[11] != 0x0F and not e[11] & 0x08 and e[12] & 0x18:
                base = e[0:8].decode("ascii").rstrip()
                ext = e[8:11].decode("ascii").rstrip()
                if e[12] & 0x08:
                    base = base.lower()
                if e[12] & 0x10:
                    ext = ext.lower()
                out += lfn_entries(base + ("." + ext if ext else ""), bytes(e[0:11]))
                e[12] &= ~0x18
            out.append(bytes(e))
        if len(out) > room:
            sys.exit("scenario_card.py: %d entries do not fit in a root directory of %d" % (len(out), room))
        new = b"".join(out) + bytes(32 * (room - len(out)))
        for at, n in extents:
            f.seek(at)
            f.write(new[:n])
            new = new[n:]


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("image", help="the card image to rewrite in place")
    args = p.parse_args()
    if not os.path.isfile(args.image):
        p.error("%s: no such card image" % args.image)
    main(args.image)
