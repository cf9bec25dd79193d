#!/usr/bin/python3
"""Card images for the tests and tools: the one place that makes them
(tools/mkcard.sh), finds the volume on them, fills and reads them with
mtools, checks them with fsck.fat, and writes the logger's settings file.

    import cards                          # with tools/ on sys.path
    cards.make_card(path, "64M", files=[("GLOGCON.TXT", cards.config_text(mode=1))])
    cards.read(path, "LOG0.txt")

As a program:

    tools/cards.py offset IMAGE           the byte offset of the card's volume
    tools/cards.py place VOLUME IMAGE N   copy a volume file into IMAGE at byte N, holes kept
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import firmware_texts

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MKCARD = os.path.join(ROOT, "tools", "mkcard.sh")
# mtools on an image: no geometry checks, long names on.
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0")
SECTOR = 512


# GLOGCON.TXT as the logger writes it (config_text(mode=1, holdoff=12, ...)),
# from the firmware's own table of the settings.
config_text = firmware_texts.config_text

# The settings file the logger writes with its defaults.
DEFAULT_CONFIG = config_text()


def stream_slice_at(stream, log):
    """Where in the receiver's endlessly replayed stream (its NULs removed)
    the log starts, or None when the log is not one unbroken piece of it that
    begins at a sentence."""
    clean = stream.replace(b"\0", b"")
    repeated = clean * (len(log) // len(clean) + 3)
    start = 0
    while True:
        p = repeated.find(log[:64], start)
        if p < 0 or p >= len(clean):
            return None
        if (p == 0 or repeated[p - 1:p] == b"\n") and repeated[p:p + len(log)] == log:
            return p
        start = p + 1


def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr.decode(errors="replace")))
    return r


def make_card(path, size="64M", files=(), dirs=(), fs=None, mbr=True, start=None, mkfs_options=()):
    """A fresh card from tools/mkcard.sh (fs: None for what a shop sells at
    that size, or "fat16", "fat32", "exfat", "ntfs", "none"; start: the
    partition's first sector when not the usual one), then the directories
    made and the files put there with mtools, in that order."""
    cmd = ["sh", MKCARD, path, size]
    if fs:
        cmd += ["--fs", fs]
    if not mbr:
        cmd += ["--no-mbr"]
    if start is not None:
        cmd += ["--start", str(start)]
    if mkfs_options:
        cmd += ["--"] + list(mkfs_options)
    run(cmd)
    for d in dirs:
        mkdir(path, d)
    for name, content in files:
        put(path, name, content)


def volume_offset(first_sector):
    """Byte offset of the volume, from the card's first sector (bytes): the
    first partition of the partition table, or 0 when there is none (a bare
    volume starts with a jump)."""
    s = first_sector
    if len(s) < SECTOR or s[510:512] != b"\x55\xaa" or s[0] in (0xEB, 0xE9) or s[0x1BE + 4] == 0:
        return 0
    return struct.unpack_from("<I", s, 0x1BE + 8)[0] * SECTOR


def first_sector(path):
    with open(path, "rb") as f:
        return f.read(SECTOR)


def partition_offset(path):
    """Byte offset of the card's volume (see volume_offset)."""
    return volume_offset(first_sector(path))


def partition_type(path):
    """The first partition's type byte (0 without a partition table)."""
    s = first_sector(path)
    return s[0x1BE + 4] if volume_offset(s) else 0


class Geometry:
    """Where a FAT volume keeps its parts, from its boot sector (byte
    offsets on the card). The FAT type follows from the cluster count, as
    the FAT standard says: fat_bits is 12, 16 or 32; 0 when the sector is
    no FAT boot sector (exFAT, NTFS, nothing)."""

    def __init__(self, boot, start):
        self.start = start
        self.fat_bits = 0
        u16 = lambda at: struct.unpack_from("<H", boot, at)[0]  # noqa: E731
        u32 = lambda at: struct.unpack_from("<I", boot, at)[0]  # noqa: E731
        if len(boot) < SECTOR or boot[0] not in (0xEB, 0xE9) or u16(11) == 0 or boot[13] == 0 or boot[16] == 0:
            return
        self.sector = u16(11)
        self.cluster = boot[13] * self.sector
        reserved = u16(14)
        self.fats = boot[16]
        self.root_entries = u16(17)
        total = u16(19) or u32(32)
        self.fat_bytes = (u16(22) or u32(36)) * self.sector
        self.fat = start + reserved * self.sector
        self.root = self.fat + self.fats * self.fat_bytes  # the fixed root directory (FAT12/16)
        self.root_bytes = self.root_entries * 32
        self.data = self.root + -(-self.root_bytes // self.sector) * self.sector
        data_sectors = total - (self.data - start) // self.sector
        if self.fat_bytes == 0 or data_sectors <= 0:
            return
        self.clusters = data_sectors // boot[13]
        self.fat_bits = 12 if self.clusters < 4085 else 16 if self.clusters < 65525 else 32
        self.root_cluster = u32(44) & 0x0FFFFFFF if self.fat_bits == 32 else 0
        # The FSInfo sector (FAT32), as a byte offset; 0 when there is none.
        self.fsinfo = start + u16(48) * self.sector if self.fat_bits == 32 and u16(48) else 0

    def cluster_at(self, n):
        return self.data + (n - 2) * self.cluster

    def next_cluster(self, read, n):
        """The FAT entry of cluster n (masked to 28 bits on FAT32); read(offset, length) gives card bytes."""
        if self.fat_bits == 32:
            return struct.unpack("<I", read(self.fat + 4 * n, 4))[0] & 0x0FFFFFFF
        return struct.unpack("<H", read(self.fat + 2 * n, 2))[0]

    def is_end(self, entry):
        return entry >= (0x0FFFFFF8 if self.fat_bits == 32 else 0xFFF8)

    def chain(self, read, first):
        """The clusters of a chain in order, up to its end or where it breaks."""
        out = []
        n = first
        while 2 <= n < self.clusters + 2 and len(out) <= self.clusters:
            out.append(n)
            n = self.next_cluster(read, n)
            if self.is_end(n):
                break
        return out

    def root_extents(self, read):
        """[(offset, length)] of the root directory: its fixed area, or its chain on FAT32."""
        if self.fat_bits != 32:
            return [(self.root, self.root_bytes)]
        return [(self.cluster_at(n), self.cluster) for n in self.chain(read, self.root_cluster)]


def file_reader(f):
    def read(at, n):
        f.seek(at)
        return f.read(n)
    return read


def geometry(path):
    """The Geometry of the card's volume."""
    start = partition_offset(path)
    with open(path, "rb") as f:
        f.seek(start)
        return Geometry(f.read(SECTOR), start)


def image_spec(path):
    """The image as mtools names it: PATH@@OFFSET."""
    return "%s@@%d" % (path, partition_offset(path))


def mtools(path, tool, *args, check=True):
    r = subprocess.run([tool, "-i", image_spec(path)] + list(args), env=MTOOLS_ENV, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    if check and r.returncode != 0:
        raise RuntimeError("%s %s failed: %s" % (tool, " ".join(args), r.stderr.decode(errors="replace")))
    return r


def put(path, name, content):
    """Writes a file onto the card (replacing one of that name)."""
    with tempfile.NamedTemporaryFile(delete=False) as t:
        t.write(content)
    try:
        mtools(path, "mcopy", "-o", t.name, "::" + name)
    finally:
        os.unlink(t.name)


def read(path, name):
    """A file's bytes as mtools reads them, None when it is not there."""
    r = mtools(path, "mtype", "::" + name, check=False)
    return r.stdout if r.returncode == 0 else None


def dates(path):
    """{name: (modified, created)} of the root directory's files as 7-Zip
    reads the card's volume, each a datetime.datetime."""
    import datetime
    with tempfile.TemporaryDirectory() as work:
        part = os.path.join(work, "volume")
        volume_copy(path, part)
        out = run(["7zz", "l", "-slt", "-tfat", part]).stdout.decode()
    found = {}
    for block in out.split("\n\n"):
        f = dict(l.split(" = ", 1) for l in block.splitlines() if " = " in l)
        if "Modified" in f and "Created" in f:
            found[f["Path"]] = tuple(datetime.datetime.strptime(f[k][:19], "%Y-%m-%d %H:%M:%S")
                                     for k in ("Modified", "Created"))
    return found


def delete(path, name):
    mtools(path, "mdel", "::" + name)


def mkdir(path, name):
    mtools(path, "mmd", "::" + name)


def names(path, directory="::"):
    """The names in a directory as mdir shows them (long names where there are any), sorted."""
    out = mtools(path, "mdir", "-b", directory, check=False).stdout.decode(errors="replace")
    return sorted(l.strip()[3:] if l.startswith("::/") else l.strip() for l in out.splitlines() if l.strip())


def seven_zip_names(path):
    """Every file and directory of the card's volume as 7-Zip lists it
    ("DIR/NAME" below the root), sorted; 7-Zip reads the partition table itself."""
    out = run(["7zz", "l", "-slt", "-ba", path]).stdout.decode(errors="replace")
    return sorted(l[len("Path = "):].replace(os.sep, "/") for l in out.splitlines() if l.startswith("Path = "))


def copy_sparse(src, dst, src_at=0, dst_at=0, length=None):
    """Copies `length` bytes (to the end of src when None) from src_at in
    src to dst_at in dst, reading only the parts of src that hold data, so a
    large sparse card copies in the time its written blocks take."""
    with open(src, "rb") as fi, open(dst, "r+b" if os.path.exists(dst) else "wb") as fo:
        end = os.fstat(fi.fileno()).st_size if length is None else src_at + length
        if fo.seek(0, os.SEEK_END) < dst_at + (end - src_at):
            fo.truncate(dst_at + (end - src_at))
        at = src_at
        while at < end:
            try:
                data = os.lseek(fi.fileno(), at, os.SEEK_DATA)
            except OSError:
                break  # only a hole is left
            if data >= end:
                break
            try:
                hole = min(os.lseek(fi.fileno(), data, os.SEEK_HOLE), end)
            except OSError:
                hole = end
            fi.seek(data)
            fo.seek(dst_at + (data - src_at))
            left = hole - data
            while left > 0:
                chunk = fi.read(min(left, 1 << 20))
                if not chunk:
                    break
                fo.write(chunk)
                left -= len(chunk)
            at = hole


def data_extents(path):
    """[(offset, length)] of the parts of a file that hold data (the rest are holes)."""
    out = []
    with open(path, "rb") as f:
        end = os.fstat(f.fileno()).st_size
        at = 0
        while at < end:
            try:
                data = os.lseek(f.fileno(), at, os.SEEK_DATA)
            except OSError:
                break
            try:
                hole = os.lseek(f.fileno(), data, os.SEEK_HOLE)
            except OSError:
                hole = end
            out.append((data, hole - data))
            at = hole
    return out


def copy_image(src, dst):
    """A copy of a card image, holes kept."""
    if os.path.exists(dst):
        os.unlink(dst)
    copy_sparse(src, dst)


def same_image(a, b):
    """True when two card images hold the same bytes (holes read as zeros),
    reading only the parts that hold data."""
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        for path in (a, b):
            for at, n in data_extents(path):
                while n > 0:
                    k = min(n, 1 << 20)
                    fa.seek(at)
                    fb.seek(at)
                    if fa.read(k) != fb.read(k):
                        return False
                    at += k
                    n -= k
    return True


def volume_copy(path, dst):
    """The volume alone in a file of its own (fsck.fat has no offset option)."""
    if os.path.exists(dst):
        os.unlink(dst)
    copy_sparse(path, dst, src_at=partition_offset(path))


def fsck(path, work=None, verbose=False):
    """fsck.fat -n (with -v: and the boot sector's figures) on the card's
    volume: (exit code, report). The report names the volume VOLUME."""
    scratch = tempfile.mkdtemp(dir=work)
    part = os.path.join(scratch, "volume.img")
    try:
        volume_copy(path, part)
        r = subprocess.run(["fsck.fat", "-n"] + (["-v"] if verbose else []) + [part], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return r.returncode, r.stdout.decode(errors="replace").replace(part, "VOLUME")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main(argv):
    p = argparse.ArgumentParser(description="Card image helpers for the Wayfarix tests and tools.")
    sub = p.add_subparsers(dest="command", required=True)
    o = sub.add_parser("offset", help="print the byte offset of the card's volume")
    o.add_argument("image")
    pl = sub.add_parser("place", help="copy a volume file into an image at a byte offset, holes kept")
    pl.add_argument("volume")
    pl.add_argument("image")
    pl.add_argument("offset", type=int)
    args = p.parse_args(argv)
    for path in [args.image] + ([args.volume] if args.command == "place" else []):
        if not os.path.isfile(path):
            p.error("%s: no such file" % path)
    if args.command == "offset":
        print(partition_offset(args.image))
    else:
        copy_sparse(args.volume, args.image, dst_at=args.offset)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
