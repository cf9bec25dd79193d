#!/usr/bin/python3
"""New entries on FAT32 cards, made by our storage stack (storage_ops) and
read back by fsck.fat -n, mtools and 7-Zip:

- a root directory whose last cluster ends with 0, 1, 2 or many free slots,
  with and without a volume label, taking the logs LOG0.txt .. LOG254.txt
  (a run of slots then crosses a cluster border, or starts a new cluster);
- sparse 8 GB and 32 GB cards whose root directory and a sub-directory grow
  into clusters beyond 4 GiB (their slots' card offsets need 33 bits).

    fat32_cards_test.py --build HOST_BUILD_DIR --source SOURCE_DIR [unittest args]
"""
import argparse
import os
import re
import shutil
import sys
import tempfile
import unittest

CLUSTER_SLOTS = 128  # 4 KiB clusters (mkfs.fat -s 8)
LOGS = 255
GIB = 1 << 30
# What fsck.fat -n may say about a volume our stack wrote: the free count it
# marked unknown, and nothing else.
FSCK_ALLOWED = re.compile(r"^(fsck\.fat .*|Checking .*|Free cluster summary uninitialized.*|\s+\(should be .*"
                          r"|Leaving filesystem unchanged\.|VOLUME: .*|)$")


def fsck_complaints(image):
    code, report = cards.fsck(image)
    return [l for l in report.splitlines() if not FSCK_ALLOWED.match(l)]


class Fat32Cards(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="wayfarix-fat32-cards-")
        cls.build = bench.Build(ARGS.build)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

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
                self.assertGreater(at[root[-1]], 4 * GIB)
                self.assertGreater(at[sub[-1]], 4 * GIB)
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
