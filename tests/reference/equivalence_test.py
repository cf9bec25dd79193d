#!/usr/bin/python3
"""The firmware's storage stack against the straightforward one.

The same operations run through storage_ops and storage_ops_ref (and the
same logger runs as wayfarix-sim and wayfarix-sim-ref) on copies of one
prepared card. What they print must be the same, and the cards must end
byte for byte the same apart from the FAT copies behind the first: the
reference stack writes the first copy only, ours writes every copy, which must
equal its first. fsck.fat -n must find nothing at all on our cards.

    equivalence_test.py --build HOST_BUILD_DIR --source SOURCE_DIR [unittest args]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
bench = None  # tools/bench.py: card images and the two stacks


def prepare_pc_card(work, image):
    """What a PC leaves: long names (one longer than the logger reads back),
    names in both cases, a sub-directory over several clusters with a
    sub-directory of its own, deleted slots in both."""
    bench.mkcard(image)
    src = os.path.join(work, "pc")
    os.makedirs(src, exist_ok=True)
    root = bench.host_files(src, ["GLOGCON.TXT"], len(bench.SETTINGS_TEXT), bench.SETTINGS_TEXT)
    root += bench.host_files(src, ["A rather long file name.txt", "Mixed Case.Txt", "LOG1.TXT", "log2.txt",
                                   "LOG007.txt", "LOG3.txt", "LOG0.txt", "notes"], 700)
    bench.mcopy(image, root)
    bench.as_logger_names(image)
    bench.run(["mmd", "-i", bench.mtools_drive(image), "::/SUB", "::/SUB/INNER"], env=bench.MTOOLS_ENV)
    sub = bench.host_files(src, ["file%03d.dat" % n for n in range(150)], 100)
    sub += bench.host_files(src, ["a long name %02d in SUB.txt" % n for n in range(40)], 100)
    bench.mcopy(image, sub, "::/SUB/")
    bench.mcopy(image, bench.host_files(src, ["deep one.txt", "deep2.txt"], 3000), "::/SUB/INNER/")
    gone = ["::/Mixed Case.Txt"] + ["::/SUB/file%03d.dat" % n for n in range(0, 150, 3)]
    bench.run(["mdel", "-i", bench.mtools_drive(image)] + gone, env=bench.MTOOLS_ENV)


def prepare_fragmented_card(work, image):
    """Free space in two-cluster holes between files, then a large free end."""
    bench.card_with_logs(work, image, 5)
    src = os.path.join(work, "frag")
    os.makedirs(src, exist_ok=True)
    bench.mcopy(image, bench.host_files(src, ["F%03d.BIN" % n for n in range(120)], 3000))
    bench.run(["mdel", "-i", bench.mtools_drive(image)] + ["::/F%03d.BIN" % n for n in range(0, 120, 2)],
              env=bench.MTOOLS_ENV)


def prepare_backward_card(work, image):
    """A sub-directory behind a large file that is gone again: clusters the
    logger adds to it lie below its first one."""
    bench.card_with_logs(work, image, 3)
    src = os.path.join(work, "backward")
    os.makedirs(src, exist_ok=True)
    bench.mcopy(image, bench.host_files(src, ["BIG.BIN"], 1 << 20))
    bench.run(["mmd", "-i", bench.mtools_drive(image), "::/SUB2"], env=bench.MTOOLS_ENV)
    bench.mcopy(image, bench.host_files(src, ["one in SUB2.txt"], 10), "::/SUB2/")
    bench.run(["mdel", "-i", bench.mtools_drive(image), "::/BIG.BIN"], env=bench.MTOOLS_ENV)


def prepare_gaps_card(work, image):
    bench.card_with_logs(work, image, 6)
    bench.run(["mdel", "-i", bench.mtools_drive(image), "::/LOG1.txt", "::/LOG4.txt"], env=bench.MTOOLS_ENV)


CARDS = {
    "empty": lambda work, img: bench.mkcard(img),
    "logs10": lambda work, img: bench.card_with_logs(work, img, 10),
    "logs254": lambda work, img: bench.card_with_logs(work, img, 254),
    "logs255": lambda work, img: bench.card_with_logs(work, img, 255),
    "gaps": prepare_gaps_card,
    "backward": prepare_backward_card,
    "pc": prepare_pc_card,
    "fragmented": prepare_fragmented_card,
    "nearfull": lambda work, img: bench.card_filled(work, img, 99),
    "full": lambda work, img: bench.card_filled(work, img, 100),
}

START_AND_LOG = "mount\nexists GLOGCON.TXT\nread GLOGCON.TXT\nlog 48\nlist\nfirstfree\nfree\n"
FILE_MANAGER = ("mount\nlist\nread GLOGCON.TXT\nread LOG0.txt\ndelete LOG0.txt\ndelete NOPE.TXT\nlist\n"
                "create TESTLOG.TXT\nappend TESTLOG.TXT 100 30\nlist\nfirstfree\nlog 8\nformat\nlist\nfree\n"
                "log 4\nlist\n")
# A listing broken off leaves the read position where it stopped: lookups
# then search from there, the first of the free-number search too.
BROKEN_OFF = ("mount\nlist-partial 3\nexists GLOGCON.TXT\nlist-partial 3\nfirstfree\nlist-partial 2\n"
              "list-more 2\nopen GLOGCON.TXT\nlist-partial 2\nwrite 500 6\nlist-more 4\nclose\nlist\n")
# The card initialised again between operations, as around every interval record.
REINIT = "mount\nlog 10\nreinit\nlog 10\nlist-partial 2\nreinit\nlist-more 3\nreinit\nlog 9\nlist\nfree\n"
DIRECTORIES = ("mount\nlistdir /\nlistdir /SUB\nlistdir SUB/INNER\nlistdir /SUB/INNER/deep2.txt\nlistdir /NOPE\n"
               "listdir /SUB/\nlog 4\nlistdir /\n")
# The logger's own stack grows a sub-directory over several clusters, each
# taken first-fit below the directory's first; listings follow the chain.
GROWN_DIRECTORY = ("mount\nmkfiles /SUB2 E 150 .longer-extension\nlistdir /SUB2\nmkfiles /SUB2 x 3 .txt\n"
                   "log 12\nlistdir /SUB2\nlist\n")
FULL_CARD = "mount\nlog 4\nfree\ndelete FILL000.BIN\nfree\nlog 8\nfree\nformat\nfree\nlog 8\nlist\n"

FLOWS = [
    ("empty", START_AND_LOG), ("empty", FILE_MANAGER), ("empty", REINIT),
    ("logs10", START_AND_LOG), ("logs10", FILE_MANAGER), ("logs10", BROKEN_OFF), ("logs10", REINIT),
    ("gaps", START_AND_LOG), ("gaps", BROKEN_OFF),
    ("pc", START_AND_LOG), ("pc", FILE_MANAGER), ("pc", BROKEN_OFF), ("pc", DIRECTORIES),
    ("fragmented", START_AND_LOG), ("fragmented", FILE_MANAGER), ("fragmented", REINIT),
    ("nearfull", START_AND_LOG), ("nearfull", FILE_MANAGER),
    ("full", FULL_CARD),
    ("backward", GROWN_DIRECTORY),
    # Every log name taken: the one costly search of the straightforward stack.
    ("logs255", "mount\nlog 2\nlist\nexists LOG254.txt\n"),
]



def fat_copies(image):
    """(offset, bytes) of the first FAT and the number of copies."""
    start = bench.partition_offset(image)
    with open(image, "rb") as f:
        f.seek(start)
        boot = f.read(512)
    bps = int.from_bytes(boot[11:13], "little")
    reserved = int.from_bytes(boot[14:16], "little")
    per_fat = int.from_bytes(boot[22:24], "little") or int.from_bytes(boot[36:40], "little")
    return start + reserved * bps, per_fat * bps, boot[16]


def cards_equal_but_later_fat_copies(ref, ours):
    """A message when the cards differ outside the FAT copies behind the first,
    or when one of our copies differs from our first; None when neither."""
    with open(ref, "rb") as f:
        a = f.read()
    with open(ours, "rb") as f:
        b = f.read()
    first, size, copies = fat_copies(ours)
    later = (first + size, first + copies * size)
    if len(a) != len(b) or a[:later[0]] != b[:later[0]] or a[later[1]:] != b[later[1]:]:
        return "the cards differ outside the FAT copies behind the first"
    for k in range(1, copies):
        if b[first + k * size:first + (k + 1) * size] != b[first:first + size]:
            return "FAT copy %d differs from the first" % (k + 1)
    return None


class Equivalence(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="wayfarix-equivalence-")
        cls.build = bench.Build(ARGS.build)
        cls.cards = {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def card(self, name):
        if name not in self.cards:
            path = os.path.join(self.work, name + ".img")
            CARDS[name](self.work, path)
            self.cards[name] = path
        return self.cards[name]

    def copies(self, name, tag):
        out = []
        for side in ("ref", "ours"):
            path = os.path.join(self.work, "%s-%s-%s.img" % (name, tag, side))
            shutil.copyfile(self.card(name), path)
            out.append(path)
        return out

    def assert_same_cards(self, ref, ours, what, lost_clusters=False):
        problem = cards_equal_but_later_fat_copies(ref, ours)
        self.assertIsNone(problem, "%s: %s" % (what, problem))
        self.assert_fsck_clean(ours, lost_clusters)

    def assert_fsck_clean(self, image, lost_clusters=False):
        """lost_clusters: the root directory was emptied with a sub-directory
        in it, whose files' clusters nothing names any more."""
        offset = bench.partition_offset(image)
        part = image + ".part"
        with open(image, "rb") as src, open(part, "wb") as dst:
            src.seek(offset)
            shutil.copyfileobj(src, dst)
        r = subprocess.run(["fsck.fat", "-n", part], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        os.unlink(part)
        text = r.stdout.decode(errors="replace")
        lines = [l.strip() for l in text.splitlines()[1:] if l.strip()]
        lines = [l for l in lines if not l.startswith(part + ":")]
        problems = lines
        if lost_clusters:
            problems = [l for l in problems if not (l.startswith("Reclaimed ") and "unused clusters" in l)
                        and l != "Leaving filesystem unchanged."]
        self.assertEqual(problems, [], text)

    def ops(self, image, script, ref):
        return bench.storage_ops(self.build, image, script, ref)[0]

    def test_storage_operations_on_prepared_cards(self):
        for n, (card, script) in enumerate(FLOWS):
            with self.subTest(card=card, flow=script.splitlines()[1:3]):
                ref_img, our_img = self.copies(card, "ops%d" % n)
                ref = self.ops(ref_img, script, True)
                ours = self.ops(our_img, script, False)
                self.assertEqual(ours, ref)
                self.assertFalse([l for l in ours if l.startswith("unknown")])
                self.assert_same_cards(ref_img, our_img, card, card == "pc" and "\nformat\n" in script)
                os.unlink(ref_img)
                os.unlink(our_img)

    def test_a_card_swapped_while_the_logger_sleeps(self):
        # The first card's free mark lies far above the second card's first
        # free cluster, and a listing is broken off on the first card.
        script = ("mount\nlist-partial 2\nlog 40\nlist-partial 3\nswap {B}\nreinit\nlist-more 2\nlog 12\nlist\n"
                  "listdir /SUB\nswap {A}\nreinit\nlog 4\nlist\n")
        out = {}
        for side, ref in (("ref", True), ("ours", False)):
            a = os.path.join(self.work, "swap-a-%s.img" % side)
            b = os.path.join(self.work, "swap-b-%s.img" % side)
            shutil.copyfile(self.card("nearfull"), a)
            shutil.copyfile(self.card("pc"), b)
            out[side] = (self.ops(a, script.format(A=a, B=b), ref), a, b)
        self.assertEqual(out["ours"][0], out["ref"][0])
        self.assert_same_cards(out["ref"][1], out["ours"][1], "first card")
        self.assert_same_cards(out["ref"][2], out["ours"][2], "second card")

    # ---- the whole logger on both stacks ------------------------------------

    def sim(self, image, ref, until, extra=()):
        cmd = [self.build.sim(ref), "--card", image, "--until", until] + list(extra)
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=900)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        # The summary's charge follows the card's busy time, which the two
        # stacks spend differently: that line is the one left out.
        return b"".join(l for l in r.stdout.splitlines(True) if not l.startswith(b"average current: "))

    def settings_card(self, base, tag, text):
        paths = self.copies(base, tag)
        src = os.path.join(self.work, "settings-" + tag)
        os.makedirs(src, exist_ok=True)
        for p in paths:
            bench.mcopy(p, bench.host_files(src, ["GLOGCON.TXT"], len(text), text))
        return paths

    def test_the_logger_on_both_stacks(self):
        # The straightforward stack takes longer, in virtual time too: the
        # runs are laid out so that this moves no byte. The receiver sends
        # a short capture once (it is off while the storage works at start-up),
        # and the radio link ends logging well after the capture's end and
        # well apart from an interval record.
        once = ["--gps", os.path.join(os.path.dirname(bench.NMEA), "nofix.nmea"), "--gps-once"]
        loop = ["--gps", bench.NMEA]
        keys = os.path.join(self.work, "keys.txt")
        with open(keys, "w") as f:
            f.write("41s 1\n42s 2\n43s GLOGCON.TXT\\r\n45s 3\n46s LOG1.txt\\r\n47s 1\n48s 6\n51s \\x20\n"
                    "53s 1\n54s 4\n56s 1\n")
        mode1 = bench.SETTINGS_TEXT.replace(b"Mode = 0", b"Mode = 1").replace(b"00:10:00", b"00:00:10")
        mode2 = bench.SETTINGS_TEXT.replace(b"Mode = 0", b"Mode = 2").replace(b"00:10:00", b"00:00:00")
        inputs = os.path.join(self.work, "trigger.txt")
        with open(inputs, "w") as f:
            for t in (30, 50, 70):
                f.write("%ds trigger low\n%d.2s trigger high\n" % (t, t))
        runs = [
            ("start-up and continuous logging, gaps", self.copies("gaps", "sim0"), "45s",
             once + ["--link-at", "40s"]),
            ("start-up and continuous logging, PC card", self.copies("pc", "sim1"), "45s",
             once + ["--link-at", "40s"]),
            ("file manager session", self.copies("logs10", "sim2"), "60s",
             once + ["--link-at", "40s", "--console", "script:" + keys]),
            # A link during a capture ends it, so the link comes while both
            # stacks sleep (the straightforward one starts some 4 s later).
            ("interval logging", self.settings_card("fragmented", "sim3", mode1), "84s",
             loop + ["--link-at", "78.5s"]),
            ("trigger logging", self.settings_card("logs10", "sim4", mode2), "95s",
             loop + ["--inputs", inputs, "--link-at", "90s"]),
        ]
        for what, (ref_img, our_img), until, extra in runs:
            with self.subTest(what):
                ref = self.sim(ref_img, True, until, extra)
                ours = self.sim(our_img, False, until, extra)
                self.assertEqual(ours.decode(errors="replace"), ref.decode(errors="replace"))
                self.assert_same_cards(ref_img, our_img, what)


    # ---- the start-up figure of the run statistics --------------------------

    def test_start_up_among_254_logs_takes_at_most_five_root_directory_passes(self):
        ref_img, our_img = self.copies("logs254", "startup")
        ours = bench.sim_startup(self.build, our_img, False)
        self.assertLessEqual(ours["blocks_read"], 5 * 32, ours)
        # With ten logs the straightforward start-up is cheap enough to run here.
        ref_img, our_img = self.copies("logs10", "startup")
        ref = bench.sim_startup(self.build, ref_img, True)
        ours = bench.sim_startup(self.build, our_img, False)
        self.assertLess(ours["blocks_read"], ref["blocks_read"])
        self.assertEqual(ours["blocks_written"], ref["blocks_written"])


def main():
    global ARGS, bench
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    sys.path.insert(0, os.path.join(ARGS.source, "tools"))
    import bench as bench_module
    bench = bench_module
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
