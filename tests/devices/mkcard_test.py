#!/usr/bin/python3
"""The card maker (tools/mkcard.sh) and the card helpers (tools/cards.py),
checked with the real tools: sfdisk reads the partition table back,
fsck.fat -n -v the FAT volume, blkid the other file systems, mtools writes
and reads a file on every FAT card.

    mkcard_test.py --source DIR
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = None
cards = None


def sfdisk_partitions(path):
    r = subprocess.run(["sfdisk", "-J", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        return None
    return json.loads(r.stdout)["partitiontable"].get("partitions", [])


def fat_layout(text):
    """(entry bits, bytes per cluster, data clusters, hidden sectors) from fsck.fat -v."""
    bits = int(re.search(r"(\d+) bit entries", text).group(1))
    cluster = int(re.search(r"(\d+) bytes per cluster", text).group(1))
    clusters = int(re.search(r"(\d+) data clusters", text).group(1))
    hidden = int(re.search(r"(\d+) hidden sectors", text).group(1))
    return bits, cluster, clusters, hidden


class CardMaker(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="mkcard_test_")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_layouts(self):
        # size, --fs, start sector, type, FAT bits (or the blkid type), cluster bytes, hidden sectors
        rows = [
            ("32M", None, 2048, 0x06, 16, 2048, 0),
            ("64M", None, 2048, 0x06, 16, 2048, 0),
            ("1G", None, 2048, 0x06, 16, 16384, 0),
            ("2G", None, 2048, 0x06, 16, 32768, 0),
            ("2049M", None, 8192, 0x0C, 32, 16384, 8192),  # too few 32 KiB clusters for FAT32
            ("4G", None, 8192, 0x0C, 32, 32768, 8192),
            ("8G", None, 8192, 0x0C, 32, 32768, 8192),
            ("32G", None, 8192, 0x0C, 32, 32768, 8192),
            ("64G", None, 8192, 0x0C, 32, 32768, 8192),
            ("64M", "fat32", 8192, 0x0C, 32, 512, 8192),
            ("64M", "fat16", 2048, 0x06, 16, 2048, 0),
            ("4G", "exfat", 8192, 0x07, "exfat", None, None),
            ("64M", "ntfs", 8192, 0x07, "ntfs", None, None),
            ("64M", "none", 8192, 0x0C, None, None, None),
        ]
        for size, fs, start, ptype, kind, cluster, hidden in rows:
            with self.subTest(size=size, fs=fs):
                img = os.path.join(self.work, "card.img")
                cards.make_card(img, size, fs=fs)
                number, unit = int(size[:-1]), size[-1]
                total = number << {"M": 20, "G": 30}[unit]
                self.assertEqual(os.path.getsize(img), total)
                # A large card stays sparse.
                self.assertLess(os.stat(img).st_blocks * 512, 64 << 20)
                parts = sfdisk_partitions(img)
                self.assertEqual(len(parts), 1)
                self.assertEqual(parts[0]["start"], start)
                self.assertEqual(parts[0]["size"], total // 512 - start)
                self.assertEqual(int(parts[0]["type"], 16), ptype)
                self.assertEqual(cards.partition_offset(img), start * 512)
                self.assertEqual(cards.partition_type(img), ptype)
                if isinstance(kind, int):
                    code, text = cards.fsck(img, verbose=True)
                    self.assertEqual(code, 0, text)
                    bits, got_cluster, clusters, got_hidden = fat_layout(text)
                    self.assertEqual((bits, got_cluster, got_hidden), (kind, cluster, hidden))
                    # The FAT type follows from the cluster count alone.
                    self.assertEqual(bits, 32 if clusters >= 65525 else 16)
                    # mtools writes and reads a file on it, and fsck finds it sound.
                    cards.put(img, "LOG0.txt", b"$GPRMC,1\r\n" * 700)
                    cards.mkdir(img, "DATA")
                    cards.put(img, "DATA/NOTES.TXT", b"x")
                    self.assertEqual(cards.read(img, "LOG0.txt"), b"$GPRMC,1\r\n" * 700)
                    self.assertEqual(cards.names(img), ["DATA/", "LOG0.txt"])
                    self.assertEqual(cards.fsck(img)[0], 0)
                else:
                    r = subprocess.run(["blkid", "-p", "-O", str(start * 512), "-o", "value", "-s", "TYPE", img],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.assertEqual(r.stdout.decode().strip(), kind or "")
                    self.assertNotEqual(cards.fsck(img)[0], 0)

    def test_fat16_cards_as_before(self):
        """The FAT16 cards are those the project always made: the partition
        entry byte for byte (status, CHS of the first and last sector on a
        255-head, 63-sector geometry, type 6, start, count), no boot code,
        disk identifier 0."""
        img = os.path.join(self.work, "card.img")
        rows = [
            ("64M", "00 20 21 00 06 28 20 08 00 08 00 00 00 f8 01 00"),
            ("1G", "00 20 21 00 06 8a 08 82 00 08 00 00 00 f8 1f 00"),
        ]
        for size, entry in rows:
            with self.subTest(size=size):
                cards.make_card(img, size)
                with open(img, "rb") as f:
                    mbr = f.read(512)
                self.assertEqual(mbr[0x1BE:0x1CE].hex(" "), entry)
                self.assertEqual(mbr[:0x1BE], bytes(0x1BE))
                self.assertEqual(mbr[0x1CE:510], bytes(48))
                self.assertEqual(mbr[510:], b"\x55\xaa")

    def test_bare_volume_and_options(self):
        img = os.path.join(self.work, "card.img")
        cards.make_card(img, "64M", mbr=False)
        self.assertEqual(cards.partition_offset(img), 0)
        self.assertFalse(sfdisk_partitions(img))
        code, text = cards.fsck(img)
        self.assertEqual(code, 0, text)
        # mkfs.fat options after "--", and the partition where asked.
        r = subprocess.run(["sh", cards.MKCARD, img, "2100K", "--start", "1", "--", "-s", "1", "-r", "32", "-f",
                            "1", "-i", "2026"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(cards.partition_offset(img), 512)
        code, text = cards.fsck(img, verbose=True)
        self.assertEqual(code, 0, text)
        self.assertIn("1 FATs", text.replace("FAT,", "FATs,"))
        self.assertIn("512 bytes per cluster", text)
        for bad in (["64M", "--fs", "fat12"], ["64X"], ["0"], ["64M", "--start", "x"], ["64M", "--start", "999999"]):
            if os.path.exists(img):
                os.unlink(img)
            r = subprocess.run(["sh", cards.MKCARD, img] + bad, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertNotEqual(r.returncode, 0, bad)
            self.assertFalse(os.path.exists(img), "a failed card is not left behind: %s" % bad)

    def test_sparse_copy(self):
        """The volume copied out of a sparse card holds what the card holds."""
        img = os.path.join(self.work, "card.img")
        cards.make_card(img, "8G", files=[("A.BIN", bytes(range(256)) * 300)])
        vol = os.path.join(self.work, "volume.img")
        cards.volume_copy(img, vol)
        offset = cards.partition_offset(img)
        self.assertEqual(os.path.getsize(vol), os.path.getsize(img) - offset)
        with open(img, "rb") as a, open(vol, "rb") as b:
            for at in (0, 512, 1 << 20, 3 << 20):
                a.seek(offset + at)
                b.seek(at)
                self.assertEqual(a.read(65536), b.read(65536), at)
        self.assertLess(os.stat(vol).st_blocks * 512, 64 << 20)


def main():
    global SOURCE, cards
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True)
    args, rest = p.parse_known_args()
    SOURCE = os.path.abspath(args.source)
    sys.path.insert(0, os.path.join(SOURCE, "tools"))
    import cards as module
    cards = module
    prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
