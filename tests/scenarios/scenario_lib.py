"""What the scenario suites share: making and reading cards, running the
simulator, and reading back what it left behind (stats, trace, console).

Every check goes through real tools where one exists: cards come from
tools/mkcard.sh (through tools/cards.py), their contents are read with mtools and checked with
fsck.fat, logs are read back with gpsbabel and pynmea2.
"""
import argparse
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
import cards  # noqa: E402
import firmware_texts  # noqa: E402,F401
from cards import DEFAULT_CONFIG, config_text  # noqa: E402,F401

SIM = None
SOURCE = None
KEEP = False
# The card every story runs on: its kind (--card-kind of the simulator) and
# the size of the fresh card (tools/mkcard.sh makes FAT16 up to 2 GiB, FAT32
# above). The default is the card the stories were written for.
CARD_KIND = None
CARD_SIZE = "32M"
# The size of the card a story runs on when it asks for none, per kind.
KIND_SIZES = {"mmc": "32M", "sd1": "32M", "sd2": "32M", "sdhc": "4G"}


def main():
    """Entry point of a suite: --sim PROGRAM --source DIR, then unittest."""
    global SIM, SOURCE, KEEP
    p = argparse.ArgumentParser()
    p.add_argument("--sim", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--keep", action="store_true", help="keep the work folders")
    p.add_argument("--mkcard", help="the card maker (default: tools/mkcard.sh of the source dir)")
    p.add_argument("--card-kind", choices=sorted(KIND_SIZES), help="the card kind every story runs on")
    p.add_argument("--card-size", help="the size of the fresh cards (default: 32M, 4G for sdhc)")
    args, rest = p.parse_known_args()
    global CARD_KIND, CARD_SIZE
    CARD_KIND = args.card_kind
    CARD_SIZE = args.card_size or KIND_SIZES.get(args.card_kind, CARD_SIZE)
    SIM, SOURCE, KEEP = os.path.abspath(args.sim), os.path.abspath(args.source), args.keep
    if args.mkcard:
        cards.MKCARD = os.path.abspath(args.mkcard)
    prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    r = prog.result
    failed = len(r.failures) + len(r.errors)
    skipped = len(r.skipped)
    passed = r.testsRun - failed - skipped
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    sys.exit(0 if failed == 0 else 1)


def data(name):
    return os.path.join(SOURCE, "tests", "data", "scenarios", name)


def shared_nmea(name):
    """A real receiver capture, or None when the shared captures are not here."""
    path = os.path.join(SOURCE, "..", "shared", "testdata", "nmea", name)
    return path if os.path.exists(path) else None


def receiver_stream(path):
    """The bytes the receiver model sends for a capture: '#' lines stripped."""
    with open(path, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    return b"".join(l for l in lines if not l.startswith(b"#"))


# ---------------------------------------------------------------- cards

class Card:
    """A fresh card image from tools/mkcard.sh (one FAT16 or FAT32 partition), read and written with mtools."""

    def __init__(self, path, size=None):
        size = size or CARD_SIZE
        self.path = path
        if not os.path.exists(cards.MKCARD):
            raise AssertionError(cards.MKCARD + " is missing")
        try:
            cards.make_card(path, size)
        except RuntimeError as e:
            raise AssertionError(str(e))
        self.offset = cards.partition_offset(path)

    def fat_bits(self):
        """16 or 32: the FAT type of the card's volume."""
        return cards.geometry(self.path).fat_bits

    def mtools(self, *args, check=True):
        r = cards.mtools(self.path, args[0], *args[1:], check=False)
        if check and r.returncode != 0:
            raise AssertionError("%s failed: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
        return r

    def names(self):
        """The names in the root directory as mdir shows them (long names where there are any)."""
        return cards.names(self.path)

    def read(self, name):
        return cards.read(self.path, name)

    def dates(self):
        """{name: (modified, created)} as 7-Zip reads them."""
        return cards.dates(self.path)

    def put(self, name, content):
        cards.put(self.path, name, content)

    def delete(self, name):
        cards.delete(self.path, name)

    def fsck(self, mirror_first_fat=False):
        """fsck.fat -n on the partition copied out; returns (exit code, text).
        mirror_first_fat: copy the first FAT over the others first, as a PC's
        repair that trusts the first copy would."""
        part = self.path + ".part"
        cards.volume_copy(self.path, part)
        if mirror_first_fat:
            with open(part, "r+b") as f:
                boot = f.read(512)
                sector = int.from_bytes(boot[11:13], "little")
                reserved = int.from_bytes(boot[14:16], "little")
                copies = boot[16]
                # FAT16 gives the sectors per FAT at 22; FAT32 there 0 and at 36.
                fat_sectors = int.from_bytes(boot[22:24], "little") or int.from_bytes(boot[36:40], "little")
                fat_bytes = fat_sectors * sector
                f.seek(reserved * sector)
                first = f.read(fat_bytes)
                for n in range(1, copies):
                    f.seek((reserved * sector) + n * fat_bytes)
                    f.write(first)
        r = subprocess.run(["fsck.fat", "-n", part], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        os.unlink(part)
        return r.returncode, r.stdout.decode(errors="replace")

    def fsck_problems(self):
        """What fsck.fat -n finds wrong, but for a second FAT copy that lags
        behind the first (the logger keeps only the first up to date; a test
        of its own covers that): [] for a sound volume."""
        code, text = self.fsck()
        if code == 0:
            return []
        lines = [l for l in text.splitlines()[1:] if l.strip()]
        ignored = ("FATs differ but appear to be intact.", "Using first FAT.", "Leaving filesystem unchanged.")
        problems = [l for l in lines if l.strip() not in ignored and not l.startswith(self.path + ".part:")]
        return problems or ([] if any("FATs differ" in l for l in lines) else lines)


def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if r.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr.decode(errors="replace")))
    return r


# ---------------------------------------------------------------- the simulator

class Run:
    """What one wayfarix-sim run left: console output, stats, trace."""

    def __init__(self, stdout, stats, trace, returncode):
        # wayfarix-sim ends its output with a line feed and a short summary.
        end = stdout.rfind(b"\nvirtual time: ")
        self.stdout = stdout[:end] if end >= 0 else stdout
        self.summary = stdout[end + 1:].decode(errors="replace") if end >= 0 else ""
        self.stats = stats
        self.trace = trace
        self.returncode = returncode


def simulate(work, card=None, gps=None, until="60s", console_keys=None, link_at=None, inputs=None,
             gps_once=False, extra=()):
    """Runs wayfarix-sim. console_keys: list of (time, text) with the console
    script escapes; inputs: list of (time, name, level)."""
    n = len([f for f in os.listdir(work) if f.startswith("stats")])
    stats = os.path.join(work, "stats%d.json" % n)
    trace = os.path.join(work, "trace%d.vcd" % n)
    cmd = [SIM, "--until", until, "--stats", stats, "--trace", trace]
    if card is not None:
        cmd += ["--card", card.path]
        if CARD_KIND:
            cmd += ["--card-kind", CARD_KIND]
    if gps is not None:
        cmd += ["--gps", gps]
    if gps_once:
        cmd += ["--gps-once"]
    if link_at is not None:
        cmd += ["--link-at", link_at]
    if console_keys is not None:
        script = os.path.join(work, "console%d.txt" % n)
        with open(script, "w") as f:
            for t, text in console_keys:
                f.write("%s %s\n" % (t, text))
        cmd += ["--console", "script:" + script]
    if inputs is not None:
        path = os.path.join(work, "inputs%d.txt" % n)
        with open(path, "w") as f:
            for t, name, level in inputs:
                f.write("%s %s %s\n" % (t, name, level))
        cmd += ["--inputs", path]
    cmd += list(extra)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    if not os.path.exists(stats):
        raise AssertionError("wayfarix-sim wrote no stats (%d): %s" % (r.returncode, r.stderr.decode(errors="replace")))
    with open(stats) as f:
        st = json.load(f)
    if st.get("fault"):
        raise AssertionError("the simulated chip faulted: %s" % st["fault"])
    return Run(r.stdout, st, Trace(trace) if os.path.exists(trace) else None, r.returncode)


class Trace:
    """The VCD trace: every change of every signal, in virtual nanoseconds."""

    def __init__(self, path):
        self.ids = {}
        self.changes = {}
        t = 0
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line.startswith("$var"):
                    parts = line.split()
                    self.ids[parts[3]] = parts[4]
                    self.changes[parts[4]] = []
                elif line.startswith("#"):
                    t = int(line[1:])
                elif line and line[0] in "01" and line[1:] in self.ids:
                    self.changes[self.ids[line[1:]]].append((t, line[0] == "1"))

    def intervals(self, signal, level=True):
        """[(start_ns, end_ns or None)] while the signal is at `level`."""
        out = []
        start = None
        for t, v in self.changes.get(signal, []):
            if v == level and start is None:
                start = t
            elif v != level and start is not None:
                out.append((start, t))
                start = None
        if start is not None:
            out.append((start, None))
        return out

    def lit(self, led):
        """LEDs are lit while their pin is low."""
        return self.intervals(led, level=False)


def seconds(ns):
    return ns / 1e9


# ---------------------------------------------------------------- reading logs back

def gpx_points(work, log_bytes):
    """Track points gpsbabel makes of a log (it exits 0 even on bad input, so count)."""
    src = os.path.join(work, "readback.nmea")
    dst = os.path.join(work, "readback.gpx")
    with open(src, "wb") as f:
        f.write(log_bytes)
    run(["gpsbabel", "-i", "nmea", "-f", src, "-o", "gpx", "-F", dst])
    with open(dst) as f:
        return f.read().count("<trkpt")


def sentences(data):
    """The complete lines of a byte stream ("$...\\n"), NULs removed."""
    return [l for l in data.replace(b"\0", b"").split(b"\n")[:-1]]


def parses(line):
    import pynmea2
    try:
        pynmea2.parse(line.decode("ascii").strip(), check=True)
        return True
    except Exception:
        return False


def valid_rmc_times(data):
    """Times of the RMC sentences with status A that parse, in stream order."""
    import pynmea2
    times = []
    for l in sentences(data):
        if not parses(l):
            continue
        m = pynmea2.parse(l.decode("ascii").strip())
        if isinstance(m, pynmea2.types.talker.RMC) and m.status == "A":
            times.append((m.datestamp, m.timestamp))
    return times


class WorkDir(unittest.TestCase):
    """A test case with its own work folder."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="wayfarix-%s-" % self._testMethodName)

    def tearDown(self):
        if KEEP:
            print("kept", self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    def card(self, size=None):
        return Card(os.path.join(self.work, "card.img"), size)

    def first_boot(self, card, until="12s"):
        """A short first start: the firmware makes its configuration file and LOG0.txt."""
        r = simulate(self.work, card=card, gps=data("track.nmea"), until=until)
        self.assertEqual(card.read("GLOGCON.TXT"), DEFAULT_CONFIG)
        return r
