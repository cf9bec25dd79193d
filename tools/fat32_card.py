#!/usr/bin/env python3
"""Large FAT32 card images made cheaply, as a PC leaves them.

The card maker's image (tools/mkcard.sh: one FAT32 partition in the SD
Association's layout, 32 KiB clusters on a 32 GB card). Filling writes the FAT chains, the
directory entries and the FSInfo sector directly (large files' data stays
sparse: their content is never read), so a 32 GB card 90 % full takes a
second and no disk space.

    fat32_card.py IMAGE SIZE_GIB [--fill PERCENT] [--logs N] [--settings]
                  [--dir NAME ...] [--hint CLUSTER] [-- MKFS_OPTIONS]

--dir makes an empty sub-directory (one cluster) in front of the fill;
--hint leaves FSInfo's next-free hint at CLUSTER (2: as a device that never
updates FSInfo leaves it) instead of the first free cluster;
MKFS_OPTIONS go to mkfs.fat through tools/mkcard.sh (-s 8: 4 KiB clusters).
"""
import argparse
import array
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cards  # noqa: E402
from scenario_card import lfn_entries  # noqa: E402

END = 0x0FFFFFFF
MAX_FILE = 0xFFFFFFFF   # bytes a FAT file can hold
LOG_BYTES = 100


class Volume:
    """The card's FAT32 volume, filled in place: where its parts are comes
    from cards.Geometry."""

    def __init__(self, f):
        self.f = f
        f.seek(0)
        start = cards.volume_offset(f.read(cards.SECTOR))
        f.seek(start)
        self.g = cards.Geometry(f.read(cards.SECTOR), start)
        if self.g.fat_bits != 32 or not self.g.fsinfo:
            sys.exit("fat32_card.py: the card maker left no FAT32 volume with an FSInfo sector")
        self.next = 3  # the first cluster behind the root directory's
        self.slots = []

    def fat_at(self, k, cluster):
        return self.g.fat + k * self.g.fat_bytes + 4 * cluster

    def chain(self, n):
        """n clusters in a row from the next free one, as a chain in every FAT copy."""
        first = self.next
        entries = array.array("I", range(first + 1, first + n + 1))
        entries[-1] = END
        for k in range(self.g.fats):
            self.f.seek(self.fat_at(k, first))
            self.f.write(entries.tobytes())
        self.next += n
        return first

    @staticmethod
    def short_entry(short, attributes, first, size):
        entry = bytearray(32)
        entry[0:11] = short
        entry[11] = attributes
        struct.pack_into("<HHI", entry, 20, first >> 16, 0, 0)
        struct.pack_into("<HI", entry, 26, first & 0xFFFF, size)
        return bytes(entry)

    def add_file(self, name, size, content=None, attributes=0x20):
        n = max(1, -(-size // self.g.cluster)) if size else 0
        first = self.chain(n) if n else 0
        if content is not None:
            self.f.seek(self.g.cluster_at(first))
            self.f.write(content)
        base, _, ext = name.rpartition(".") if "." in name else (name, "", "")
        short = (base.upper()[:8].ljust(8) + ext.upper()[:3].ljust(3)).encode("ascii")
        if name != (base.upper() + "." + ext.upper() if ext else base.upper()):
            self.slots += lfn_entries(name, bytes(short))
        self.slots.append(self.short_entry(short, attributes, first, 0 if attributes & 0x10 else size))
        return first

    def add_dir(self, name):
        """An empty sub-directory of one cluster: its "." and ".." entries."""
        first = self.add_file(name, self.g.cluster, attributes=0x10)
        self.f.seek(self.g.cluster_at(first))
        self.f.write(b"\0" * self.g.cluster)
        self.f.seek(self.g.cluster_at(first))
        self.f.write(self.short_entry(b".          ", 0x10, first, 0) + self.short_entry(b"..         ", 0x10, 0, 0))

    def finish(self, hint=None):
        room = self.g.cluster // 32
        if len(self.slots) > room:
            sys.exit("fat32_card.py: %d directory slots do not fit one cluster" % len(self.slots))
        self.f.seek(self.g.cluster_at(self.g.root_cluster))
        self.f.write(b"".join(self.slots))
        # FSInfo as a PC leaves it: the free count and the next free cluster.
        self.f.seek(self.g.fsinfo + 488)
        self.f.write(struct.pack("<II", self.g.clusters - (self.next - 2), self.next if hint is None else hint))


def make(path, gib, fill=0, logs=0, settings=False, dirs=(), mkfs=(), hint=None):
    extra = ["--"] + list(mkfs) if mkfs else []
    subprocess.run([cards.MKCARD, path, "%dG" % gib] + extra, check=True, stdout=subprocess.DEVNULL)
    with open(path, "r+b") as f:
        v = Volume(f)
        for name in dirs:
            v.add_dir(name)
        want = v.g.clusters * fill // 100
        n = 0
        per_file = MAX_FILE // v.g.cluster
        while want > 0:
            take = min(want, per_file)
            v.add_file("FILL%04d.BIN" % n, take * v.g.cluster)
            want -= take
            n += 1
        if settings:
            v.add_file("GLOGCON.TXT", len(cards.DEFAULT_CONFIG), cards.DEFAULT_CONFIG)
        for k in range(logs):
            v.add_file("LOG%d.txt" % k, LOG_BYTES, b"x" * LOG_BYTES)
        v.finish(hint)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("image")
    p.add_argument("gib", type=int)
    p.add_argument("--fill", type=int, default=0)
    p.add_argument("--logs", type=int, default=0)
    p.add_argument("--settings", action="store_true")
    p.add_argument("--dir", action="append", default=[])
    p.add_argument("--hint", type=int)
    argv = sys.argv[1:]
    mkfs = argv[argv.index("--") + 1:] if "--" in argv else []
    a = p.parse_args(argv[:len(argv) - len(mkfs) - (1 if mkfs else 0)])
    a.mkfs = mkfs
    make(a.image, a.gib, a.fill, a.logs, a.settings, a.dir, a.mkfs, a.hint)


if __name__ == "__main__":
    main()
