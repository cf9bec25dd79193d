#!/usr/bin/python3
"""Card traffic on a 32 GB FAT32 SDHC card, counted by the card model, against
the goals with their margin: start-up among 254 logs on a card 90 % full of
other files, and on a fresh card; start-up and three minutes of continuous
logging on a card 90 % full whose FSInfo hint was left at 2; the worst
500-byte half of continuous logging at 0, 50 and 99 % full; "Read directory"
of 255 files. The cards are sparse images made by tools/fat32_card.py (no
data written for the fill).

And new entries on FAT32 cards, made by our storage stack (storage_ops) and
read back by fsck.fat -n, mtools and 7-Zip: a root directory whose last
cluster ends with 0, 1, 2 or many free slots, with and without a volume
label, taking the logs LOG0.txt .. LOG254.txt (a run of slots then crosses a
cluster border, or starts a new cluster); sparse 8 GB and 32 GB cards whose
root directory and a sub-directory grow into clusters beyond 4 GiB.

    fat32_figures_test.py --build HOST_BUILD_DIR --source SOURCE_DIR [unittest args]
"""
import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

STARTUP_FULL = 200   # block reads from reset to the first log write, 90 % full, 254 logs
STARTUP_FRESH = 100  # the same on a fresh card
WORST_HALF = 10      # block transfers of one half (write + sync)
LISTING = 64         # block reads of "Read directory", 255 files
STALE_HINT = 40      # block reads of the start-up on a card whose FSInfo hint is 2
GIB = 32
CLUSTER_SLOTS = 128  # 4 KiB clusters (mkfs.fat -s 8)
LOGS = 255
GIB_BYTES = 1 << 30
# What fsck.fat -n may say about a volume our stack wrote: the free count it
# marked unknown, and nothing else.
FSCK_ALLOWED = re.compile(r"^(fsck\.fat .*|Checking .*|Free cluster summary uninitialized.*|\s+\(should be .*"
                          r"|Leaving filesystem unchanged\.|VOLUME: .*|)$")


class CardWork(unittest.TestCase):
    """A work directory for the cards and the build's programs."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="wayfarix-fat32-figures-")
        cls.build = bench.Build(ARGS.build)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def card(self, name, **kw):
        path = os.path.join(self.work, name + ".img")
        fat32_card.make(path, GIB, **kw)
        return path


class Fat32Figures(CardWork):

    def test_start_up(self):
        for name, kw, goal in (("full", dict(fill=90, logs=254, settings=True), STARTUP_FULL),
                               ("fresh", dict(), STARTUP_FRESH)):
            with self.subTest(name):
                figures = bench.sim_startup(self.build, self.card("startup-" + name, **kw), False)
                print("[figure] start-up, %s 32 GB FAT32 card: %s" % (name, figures))
                self.assertLessEqual(figures["blocks_read"], goal, figures)

    def test_stale_hint(self):
        """A device that never updates FSInfo left the hint at 2: start-up
        reads a bounded number of FAT blocks, mode 0 loses no byte, and both
        FSInfo sectors then say where allocation stands."""
        image = self.card("stale", fill=90, settings=True, hint=2)
        stats = os.path.join(self.work, "stale.json")
        subprocess.run([self.build.sim(False), "--card", image, "--gps", bench.NMEA, "--until", "3m", "--console",
                        "none", "--stats", stats], check=True, stdout=subprocess.DEVNULL)
        with open(stats) as f:
            st = json.load(f)
        print("[figure] start-up, 32 GB FAT32 card 90 %% full, FSInfo hint 2: %s; bytes lost in 3 min: %s" % (
            st["card"]["startup"], st["firmware"]["overrun_bytes"]))
        self.assertLessEqual(st["card"]["startup"]["blocks_read"], STALE_HINT, st["card"])
        self.assertEqual(st["firmware"]["overrun_bytes"], 0)
        g = cards.geometry(image)
        with open(image, "rb") as f:
            # The FSInfo sector and its backup behind the backup boot sector (6, as mkfs.fat puts it).
            for sector in (g.fsinfo, g.fsinfo + 6 * g.sector):
                f.seek(sector + 488)
                free, hint = struct.unpack("<II", f.read(8))
                self.assertEqual(free, 0xFFFFFFFF)
                self.assertGreater(hint, g.clusters * 89 // 100, "hint %d" % hint)

    def test_worst_half(self):
        for percent in (0, 50, 99):
            with self.subTest(percent=percent):
                image = self.card("half-%d" % percent, fill=percent, settings=True)
                half = bench.storage_ops(self.build, image, "mount\nlog %d\n" % bench.HALVES, False)[1]["worst-half"]
                print("[figure] worst half, 32 GB FAT32 card %d %% full: %s" % (percent, half))
                self.assertLessEqual(half["reads"] + half["writes"], WORST_HALF, half)

    def test_read_directory(self):
        image = self.card("list", logs=254, settings=True)
        lines, figures = bench.storage_ops(self.build, image, "mount\nmark\nlist\nfigure list\n", False)
        print("[figure] Read directory, 255 files on a 32 GB FAT32 card: %s" % figures["list"])
        listing = [l for l in lines if l.startswith("list ")]
        self.assertEqual(listing[0].split()[1], "255", lines)
        self.assertLessEqual(figures["list"]["reads"], LISTING, figures)


def fsck_complaints(image):
    code, report = cards.fsck(image)
    return [l for l in report.splitlines() if not FSCK_ALLOWED.match(l)]


class Fat32Cards(CardWork):

    def run_ops(self, image, script):
        """storage_ops on the card: its transcript."""
        return bench.storage_ops(self.build, image, script, False)[0]

    def check_readers(self, image, names_by_dir):
        """fsck.fat -n finds nothing wrong; mtools and 7-Zip list every name."""
        self.assertEqual(fsck_complaints(image), [])
        seven = set(cards.seven_zip_names(image))
        for directory, names in names_by_dir.items():
            shown = {n.rstrip("/").split("/")[-1] for n in cards.names(image, "::" + directory)}
            self.assertEqual(sorted(set(names) - shown), [], "mtools, %s" % directory)
            prefix = directory.strip("/") + "/" if directory.strip("/") else ""
            self.assertEqual(sorted({prefix + n for n in names} - seven), [], "7-Zip, %s" % directory)

    def test_root_slots(self):
        """The table: free slots at the end of the root's cluster, label or not."""
        for free in (0, 1, 2, 60):
            for label in (False, True):
                with self.subTest(free=free, label=label):
                    image = os.path.join(self.work, "slots-%d-%d.img" % (free, label))
                    mkfs = ["-s", "8"] + (["-n", "WAYLABEL"] if label else [])
                    cards.make_card(image, "400M", fs="fat32", mkfs_options=mkfs)
                    # One slot for each 8.3 name the PC copied on.
                    foreign = ["F%03d.TXT" % k for k in range(CLUSTER_SLOTS - free - int(label))]
                    src = os.path.join(self.work, "foreign")
                    os.makedirs(src, exist_ok=True)
                    for n in foreign:
                        open(os.path.join(src, n), "wb").close()
                    cards.mtools(image, "mcopy", *[os.path.join(src, n) for n in foreign], "::")
                    logs = ["LOG%d.txt" % k for k in range(LOGS)]
                    lines = self.run_ops(image, "mount\nmkfiles / LOG %d .txt\nfirstfree\nlistdir /\n" % LOGS)
                    self.assertIn("mkfiles / %d" % LOGS, lines)
                    # Our own lookup finds every log: no number is left.
                    self.assertIn("firstfree -1", lines)
                    self.assertIn("listdir / %d" % (len(foreign) + int(label) + LOGS), lines)
                    self.check_readers(image, {"/": foreign + logs})
                    os.unlink(image)

    def test_directories_beyond_4_gib(self):
        for gib, fill in ((8, 60), (32, 20)):
            with self.subTest(gib=gib):
                image = os.path.join(self.work, "big-%d.img" % gib)
                fat32_card.make(image, gib, fill=fill, dirs=("SUBDIR",), mkfs=("-s", "8"))
                count = 70  # two slots each: more than one cluster of either directory holds
                lines = self.run_ops(image, "mount\nmkfiles / root %d .TXT\nmkfiles /SUBDIR file %d .txt\n"
                                            "listdir /\nlistdir /SUBDIR\n" % (count, count))
                self.assertIn("mkfiles / %d" % count, lines)
                self.assertIn("mkfiles /SUBDIR %d" % count, lines)
                at = {}
                for line in lines:
                    m = re.match(r"^  (\S+) attr .* at (\d+) slots", line)
                    if m:
                        at[m.group(1)] = int(m.group(2))
                root = ["root%d.TXT" % k for k in range(count)]
                sub = ["file%d.txt" % k for k in range(count)]
                self.assertGreater(at[root[-1]], 4 * GIB_BYTES)
                self.assertGreater(at[sub[-1]], 4 * GIB_BYTES)
                self.check_readers(image, {"/": root + ["SUBDIR"], "/SUBDIR": sub})
                os.unlink(image)


def main():
    global ARGS, bench, cards, fat32_card
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    sys.path.insert(0, os.path.join(ARGS.source, "tools"))
    import bench as bench_module
    import cards as cards_module
    import fat32_card as fat32_module
    bench, cards, fat32_card = bench_module, cards_module, fat32_module
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
