#!/usr/bin/python3
"""Card traffic on a 32 GB FAT32 SDHC card, counted by the card model, against
the goals with their margin: start-up among 254 logs on a card 90 % full of
other files, and on a fresh card; start-up and three minutes of continuous
logging on a card 90 % full whose FSInfo hint was left at 2; the worst 500-byte half of continuous
logging at 0, 50 and 99 % full; "Read directory" of 255 files. The cards are
sparse images made by tools/fat32_card.py (no data written for the fill).

    fat32_figures_test.py --build HOST_BUILD_DIR --source SOURCE_DIR [unittest args]
"""
import argparse
import json
import os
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


class Fat32Figures(unittest.TestCase):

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
