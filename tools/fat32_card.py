#!/usr/bin/env python3
"""Large FAT32 card images made cheaply, as a PC leaves them.

The card maker's image (tools/mkcard.sh: one FAT32 partition in the SD
Association's layout, 32 KiB clusters on a 32 GB card). Filling writes the FAT chains, the
directory entries and the FSInfo sector directly (large files' data stays
sparse: their content is never read), so a 32 GB card 90 % full takes a
second and no disk space.

    fat32_card.py IMAGE SIZE_GIB [--fill PERCENT] [--logs N] [--settings]
"""
import argparse
import array
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scenario_card import lfn_entries  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
END = 0x0FFFFFFF
MAX_FILE = 0xFFFFFFFF   # bytes a FAT file can hold
LOG_BYTES = 100
SETTINGS_TEXT = (b"Mode = 0\r\nLog What = RMC;GGA;GSA\r\nTime Between Logs = 00:10:00\r\nHoldoff = 5\r\n"
                 b"WAAS = 0\r\nBluetooth Active = 1\r\n")


class Volume:
    def __init__(self, f):
        self.f = f
        f.seek(0x1BE + 8)
        self.start = struct.unpack("<I", f.read(4))[0] * 512
        f.seek(self.start)
        b = f.read(512)
        self.bps = struct.unpack_from("<H", b, 11)[0]
        self.spc = b[13]
        self.reserved = struct.unpack_from("<H", b, 14)[0]
        self.fats = b[16]
        self.total = struct.unpack_from("<I", b, 32)[0]
        self.per_fat = struct.unpack_from("<I", b, 36)[0]
        self.root = struct.unpack_from("<I", b, 44)[0]
        self.fsinfo = struct.unpack_from("<H", b, 48)[0]
        self.cluster = self.bps * self.spc
        self.data = self.start + (self.reserved + self.fats * self.per_fat) * self.bps
        self.clusters = (self.total - self.reserved - self.fats * self.per_fat) // self.spc
        self.next = 3  # the first cluster behind the root directory's
        self.slots = []

    def fat_at(self, k, cluster):
        return self.start + (self.reserved + k * self.per_fat) * self.bps + 4 * cluster

    def chain(self, n):
        """n clusters in a row from the next free one, as a chain in every FAT copy."""
        first = self.next
        entries = array.array("I", range(first + 1, first + n + 1))
        entries[-1] = END
        for k in range(self.fats):
            self.f.seek(self.fat_at(k, first))
            self.f.write(entries.tobytes())
        self.next += n
        return first

    def offset(self, cluster):
        return self.data + (cluster - 2) * self.cluster

    def add_file(self, name, size, content=None):
        n = max(1, -(-size // self.cluster)) if size else 0
        first = self.chain(n) if n else 0
        if content is not None:
            self.f.seek(self.offset(first))
            self.f.write(content)
        base, _, ext = name.rpartition(".")
        short = (base.upper()[:8].ljust(8) + ext.upper()[:3].ljust(3)).encode("ascii")
        entry = bytearray(32)
        entry[0:11] = short
        entry[11] = 0x20
        struct.pack_into("<HHI", entry, 20, first >> 16, 0, 0)
        struct.pack_into("<HI", entry, 26, first & 0xFFFF, size)
        if name != base.upper() + "." + ext.upper():
            self.slots += lfn_entries(name, bytes(short))
        self.slots.append(bytes(entry))

    def finish(self):
        room = self.cluster // 32
        if len(self.slots) > room:
            sys.exit("fat32_card.py: %d directory slots do not fit one cluster" % len(self.slots))
        self.f.seek(self.offset(self.root))
        self.f.write(b"".join(self.slots))
        # FSInfo as a PC leaves it: the free count and the next free cluster.
        self.f.seek(self.start + self.fsinfo * self.bps + 488)
        self.f.write(struct.pack("<II", self.clusters - (self.next - 2), self.next))


def make(path, gib, fill=0, logs=0, settings=False):
    subprocess.run([os.path.join(ROOT, "tools", "mkcard.sh"), path, "%dG" % gib], check=True,
                   stdout=subprocess.DEVNULL)
    with open(path, "r+b") as f:
        v = Volume(f)
        want = v.clusters * fill // 100
        n = 0
        per_file = MAX_FILE // v.cluster
        while want > 0:
            take = min(want, per_file)
            v.add_file("FILL%04d.BIN" % n, take * v.cluster)
            want -= take
            n += 1
        if settings:
            v.add_file("GLOGCON.TXT", len(SETTINGS_TEXT), SETTINGS_TEXT)
        for k in range(logs):
            v.add_file("LOG%d.txt" % k, LOG_BYTES, b"x" * LOG_BYTES)
        v.finish()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("image")
    p.add_argument("gib", type=int)
    p.add_argument("--fill", type=int, default=0)
    p.add_argument("--logs", type=int, default=0)
    p.add_argument("--settings", action="store_true")
    a = p.parse_args()
    make(a.image, a.gib, a.fill, a.logs, a.settings)


if __name__ == "__main__":
    main()
