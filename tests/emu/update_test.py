#!/usr/bin/env python3
"""The resident updater on the emulator, with the real whole-flash image.

A logger is first installed from wayfarix.hex (updater and application
1.0.0), its flash kept in a --flash file, and logs. Then:

- updates: a good WAYFARIX.BIN of another version is installed (six sector
  erases, one copy per 512 bytes), renamed WAYFARIX.OLD (with an older
  WAYFARIX.OLD there, the new application removes that one and renames the
  file at its start), and the new version logs, also at the next start; a
  file of the installed version is not installed again, and the running
  application retires it as WAYFARIX.OLD;
- refused files: a bad CRC, a truncated file, an image for another chip,
  the header of another program, a file longer than the application's
  sectors: nothing is erased, the old application logs, the file stays;
- no good application and no usable file: the updater's blink; a good file
  on the card then installs;
- over the radio (with --fetch): wayfarix-fetch --update on the
  emulator's pseudo-terminal, stopped in the middle, the same command again
  goes on where it stopped, the logger resets and the updater installs the
  new version, which logs at the next start;
- power cuts: the supply fails during an IAP erase or copy of an update
  (--flash-fault power-cut@N[:BYTE]); the next start always ends with the
  old or the new application, its CRC good, logging. The CI run cuts a
  sample of the operations halfway; --full cuts every operation halfway and
  at its first and last byte and prints the cut table.

  tests/emu/update_test.py --emu build/host/emu/wayfarix-emu --hex build/lpc2138/wayfarix.hex --source . \\
      [--fetch build/host/user-computer/wayfarix-fetch/wayfarix-fetch] [--full]
"""
import argparse
import collections
import json
import multiprocessing
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stories"))
import app_image  # noqa: E402
import cards  # noqa: E402
import emu_lib  # noqa: E402  (the receiver's stream)
import stories  # noqa: E402  (the stacks' share)

SKIP = 77
EMU = HEX = FETCH = None
OLD, NEW = "1.0.0", "1.0.1"
UPDATE, RETIRED = "WAYFARIX.BIN", "WAYFARIX.OLD"
BLINK = "stat1 600000/600000"
# The CI sample of operations cut halfway: the first erase, one in the
# middle, the last erase, the first copy, one in the middle, the header's.
SAMPLE = ("erase 1", "erase 3", "erase last", "copy 1", "copy middle", "copy last")
EXIT_REFUSED = 10  # wayfarix-fetch's exit code for a refused update file


def emulate(work, tag, card, flash, until="6s", fault=None, extra=()):
    """One start of the logger: its stats."""
    stats = os.path.join(work, tag + ".json")
    cmd = [EMU, HEX, "--card", card, "--flash", flash, "--gps", os.path.join(work, "gps.nmea"),
           "--until", until, "--stats", stats]
    if fault:
        cmd += ["--flash-fault", fault]
    cmd += list(extra)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    if r.returncode != 0:
        raise AssertionError("%s: exit %d: %s" % (" ".join(cmd), r.returncode, r.stderr.decode(errors="replace")))
    with open(stats) as f:
        return json.load(f)


def logged(stats):
    return sum(stats["card"]["log_files"].values())


class Logger:
    """A logger installed from the whole-flash image, with 1.0.0 logging."""

    def __init__(self, work, install=True):
        self.work = work
        self.card = os.path.join(work, "card.img")
        self.flash = os.path.join(work, "flash.bin")
        if install:
            emu_lib.fix_stream(os.path.join(work, "gps.nmea"), epochs=60)
            cards.make_card(self.card, "32M", start=63, mkfs_options=["-n", "WAYFARIX"])
            self.first = emulate(work, "install", self.card, self.flash)

    def copy(self, work):
        """The same logger (card, flash and receiver) in another directory."""
        shutil.copy(os.path.join(self.work, "gps.nmea"), os.path.join(work, "gps.nmea"))
        cards.copy_image(self.card, os.path.join(work, "card.img"))
        shutil.copy(self.flash, os.path.join(work, "flash.bin"))
        return Logger(work, install=False)

    def start(self, tag, until="6s", fault=None):
        return emulate(self.work, tag, self.card, self.flash, until, fault)


def update_file(version=NEW):
    with open(os.path.join(os.path.dirname(HEX), "wayfarix-update.bin"), "rb") as f:
        return app_image.with_version(f.read(), version)


def refused_files():
    """What the updater must refuse: (name, contents)."""
    good = update_file()
    bad_crc = bytearray(good)
    bad_crc[len(bad_crc) // 2] ^= 0x40
    other_chip = bytearray(good)
    struct.pack_into("<I", other_chip, 4, 0x3834314C)  # "L148"
    other_base = bytearray(good)
    struct.pack_into("<I", other_base, 8, 0x0)
    other_program = bytearray(good)
    struct.pack_into("<I", other_program, 0, 0x464C457F)  # an ELF file's start
    too_long = bytearray(good) + b"\xff" * (app_image.APP_MAX - len(good) + 4)
    struct.pack_into("<I", too_long, 12, len(too_long))
    return [
        ("bad CRC", bytes(bad_crc)),
        ("truncated by 100 bytes", good[:-100]),
        ("only its header", good[:app_image.HEADER_SIZE]),
        ("another chip", app_image.seal(bytes(other_chip))),
        ("another layout (base 0)", app_image.seal(bytes(other_base))),
        ("header of another program", bytes(other_program)),
        ("longer than the application's sectors", app_image.seal(bytes(too_long))),
        ("empty", b""),
    ]


def update_operations(logger):
    """The erases and copies of an update of `logger`, in order: [(kind, bytes)]."""
    cards.put(logger.card, UPDATE, update_file())
    s = logger.start("reference")
    assert s["flash"]["application"]["version"] == NEW, s["flash"]
    ops = [("erase", 4096)] * s["flash"]["erases"] + [("copy", 512)] * s["flash"]["copies"]
    return ops


def named_operation(name, ops):
    """"erase 3", "copy last", "copy middle" -> its number (1-based) among all operations."""
    kind, which = name.split()
    numbers = [i + 1 for i, (k, _) in enumerate(ops) if k == kind]
    if which == "last":
        return numbers[-1]
    if which == "middle":
        return numbers[len(numbers) // 2]
    return numbers[int(which) - 1]


def cut_and_restart(args):
    """One cut: the installed logger's copy, the update file, a start cut at
    operation n after `byte` bytes (None: halfway), then a start without a
    cut. Returns (n, byte, end state or a failure)."""
    base_dir, n, byte = args
    work = tempfile.mkdtemp(prefix="wayfarix-cut-")
    try:
        logger = Logger(base_dir, install=False).copy(work)
        cards.put(logger.card, UPDATE, update_file())
        fault = "power-cut@%d" % n + ("" if byte is None else ":%d" % byte)
        cut = logger.start("cut", fault=fault)
        if cut["end"] != "power-cut":
            return n, byte, "no cut (%s)" % cut["end"]
        after = logger.start("after", until="10s")
        app = after["flash"]["application"]
        if not app["crc_ok"]:
            return n, byte, "NO GOOD APPLICATION"
        if logged(after) == 0:
            return n, byte, "%s, NOT LOGGING" % app["version"]
        state = {OLD: "old", NEW: "new"}.get(app["version"], "version " + str(app["version"]))
        names = cards.names(logger.card)
        return n, byte, state + (", file retired" if RETIRED in names and UPDATE not in names else ", file kept")
    finally:
        shutil.rmtree(work, ignore_errors=True)


class Updater(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="wayfarix-update-")
        os.makedirs(os.path.join(cls.root, "base"))
        cls.base = Logger(os.path.join(cls.root, "base"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def logger(self):
        work = tempfile.mkdtemp(dir=self.root)
        return self.base.copy(work)

    def assertRuns(self, stats, version):
        self.assertEqual(stats["fault"], None)
        self.assertEqual(stats["flash"]["application"], {"version": version, "crc_ok": True})
        self.assertGreater(logged(stats), 0, "the application logs")

    def test_first_install_from_the_whole_flash_image_logs(self):
        self.assertRuns(self.base.first, OLD)
        self.assertEqual((self.base.first["flash"]["erases"], self.base.first["flash"]["copies"]), (0, 0))

    def test_update_installs_renames_and_logs(self):
        # An older WAYFARIX.OLD (several clusters) makes the updater leave the
        # installed file's name; the new application, at its next start,
        # removes the older file and renames the new one.
        for older in (None, b"an update installed long ago\r\n" * 1000):
            with self.subTest(older_retired_file=older is not None):
                lg = self.logger()
                if older:
                    cards.put(lg.card, RETIRED, older)
                cards.put(lg.card, UPDATE, update_file())
                s = lg.start("update")
                self.assertRuns(s, NEW)
                self.assertEqual(s["flash"]["erases"], 6)
                self.assertEqual(s["flash"]["copies"], (len(update_file()) + 511) // 512)
                if not older:
                    self.assertNotIn(UPDATE, cards.names(lg.card))
                    self.assertEqual(cards.read(lg.card, RETIRED), update_file())
                code, report = cards.fsck(lg.card, self.root)
                self.assertEqual(code, 0, report)
                again = lg.start("again")
                self.assertRuns(again, NEW)
                self.assertEqual(again["flash"]["erases"], 0)
                self.assertNotIn(UPDATE, cards.names(lg.card))
                self.assertEqual(cards.read(lg.card, RETIRED), update_file())
                code, report = cards.fsck(lg.card, self.root)
                self.assertEqual(code, 0, report)

    def test_file_of_the_installed_version_is_retired_not_installed(self):
        lg = self.logger()
        cards.put(lg.card, UPDATE, update_file(OLD))
        s = lg.start("same")
        self.assertRuns(s, OLD)
        self.assertEqual(s["flash"]["erases"], 0)
        # It is the running application's image: the application retires it.
        self.assertNotIn(UPDATE, cards.names(lg.card))
        self.assertEqual(cards.read(lg.card, RETIRED), update_file(OLD))
        code, report = cards.fsck(lg.card, self.root)
        self.assertEqual(code, 0, report)

    def test_refused_files_keep_the_old_application(self):
        for what, content in refused_files():
            with self.subTest(what):
                self.assertNotEqual(app_image.check(content), "good")
                lg = self.logger()
                cards.put(lg.card, UPDATE, content)
                s = lg.start("refused")
                self.assertRuns(s, OLD)
                self.assertEqual(s["flash"]["erases"] + s["flash"]["copies"], 0)
                self.assertEqual(cards.read(lg.card, UPDATE), content)

    def test_without_a_good_application_the_updater_blinks_until_a_file_comes(self):
        lg = self.logger()
        with open(lg.flash, "r+b") as f:
            f.seek(0x3000)
            f.write(b"\0\0\0\0")
        s = lg.start("broken", until="8s")
        self.assertEqual(s["flash"]["application"]["crc_ok"], False)
        self.assertEqual(s["leds"]["blink"], BLINK)
        self.assertEqual(logged(s), logged(self.base.first), "nothing new is logged")
        cards.put(lg.card, UPDATE, update_file(OLD))
        self.assertRuns(lg.start("mended", until="10s"), OLD)

    def test_power_cuts_during_an_update_end_old_or_new(self):
        lg = self.logger()
        ops = update_operations(lg)
        for name in SAMPLE:
            n = named_operation(name, ops)
            with self.subTest(name, n=n):
                _, _, state = cut_and_restart((self.base.work, n, None))
                self.assertRegex(state, r"^(old|new), file (kept|retired)$")
                # Once the first erase has begun the old image is gone: the
                # file on the card installs the new one at the next start.
                self.assertTrue(state.startswith("new"), state)


class OverTheRadio(unittest.TestCase):
    """wayfarix-fetch --update through the whole-flash image's console."""

    def setUp(self):
        if not FETCH:
            self.skipTest("no --fetch")
        nm = subprocess.run(["arm-none-eabi-nm", "-C", os.path.join(os.path.dirname(HEX), "wayfarix.elf")],
                            stdout=subprocess.PIPE).stdout
        self.assertIn(b"receive_update", nm, "the image has no update over the radio")
        self.work = tempfile.mkdtemp(prefix="wayfarix-radio-")
        os.makedirs(os.path.join(self.work, "base"))
        self.lg = Logger(os.path.join(self.work, "base"))
        self.image = os.path.join(self.work, "v101.bin")
        with open(self.image, "wb") as f:
            f.write(update_file())

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def console_run(self, tag, extra=(), alone=False):
        """The logger with its console on a pseudo-terminal: (process, port,
        stats path). alone: the application's ELF without the updater."""
        stats = os.path.join(self.work, tag + ".json")
        image = [os.path.join(os.path.dirname(HEX), "wayfarix.elf")] if alone else [HEX, "--flash", self.lg.flash]
        proc = subprocess.Popen([EMU] + image + ["--card", self.lg.card, "--gps",
                                 os.path.join(self.lg.work, "gps.nmea"), "--console", "pty", "--link-at", "1s",
                                 "--until", "3600s", "--stats", stats] + list(extra),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = proc.stdout.readline().decode().strip()
        self.assertTrue(first.startswith("console: "), first)
        return proc, first.split(": ", 1)[1], stats

    def fetch(self, port, stop_at=None):
        """wayfarix-fetch --update on a terminal of its own (so that its
        progress line is rewritten as the blocks go): (exit code, what it
        wrote, the first and the last byte counts above 0 it showed). With stop_at
        it is interrupted (Ctrl-C) once it shows that many bytes."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([FETCH, port, "--update", self.image, "--wait", "30", "--timeout", "30"],
                                stdout=slave, stderr=slave)
        os.close(slave)
        out = b""
        stopped = False
        while True:
            ready, _, _ = select.select([master], [], [], 600)
            try:
                data = os.read(master, 4096) if ready else b""
            except OSError:
                data = b""
            if not data:
                break
            out += data
            counts = [int(c) for c in re.findall(rb"(\d+) bytes", out)]
            if stop_at is not None and not stopped and counts and counts[-1] >= stop_at:
                proc.send_signal(signal.SIGINT)
                stopped = True
        os.close(master)
        proc.wait(timeout=120)
        counts = [int(c) for c in re.findall(rb"(\d+) bytes", out) if int(c) > 0] or [0]
        return proc.returncode, out.decode(errors="replace"), counts[0], counts[-1]

    def stop(self, proc, stats):
        proc.terminate()
        self.stderr = proc.communicate(timeout=120)[1].decode(errors="replace")
        with open(stats) as f:
            return json.load(f)

    def test_update_over_the_radio_resumes_after_a_broken_transfer_and_installs(self):
        proc, port, stats = self.console_run("radio")
        # The transfer stops from the user's side after 10 KiB (the tool
        # tells the logger, which goes back to its menu).
        code, out, _, held = self.fetch(port, stop_at=20 * 512)
        self.assertEqual(code, 8, out)
        self.assertIn("run again to go on", out)
        self.assertGreaterEqual(held, 20 * 512)
        time.sleep(2)
        code, out, first, last = self.fetch(port)
        self.assertEqual(code, 0, out)
        self.assertIn("sent; the logger resets and installs it", out)
        self.assertGreaterEqual(first, 20 * 512, "the transfer went on where it stopped")
        self.assertEqual(last, len(update_file()))
        # The logger resets; the updater installs the file and retires it.
        # On a loaded machine that takes a while of wall-clock time: the
        # retired file on the card says it is done.
        deadline = time.monotonic() + 300
        while cards.read(self.lg.card, RETIRED) is None and time.monotonic() < deadline:
            time.sleep(1)
        s = self.stop(proc, stats)
        self.assertGreaterEqual(s["resets"], 1)
        self.assertEqual(s["flash"]["application"], {"version": NEW, "crc_ok": True})
        self.assertRuns(self.lg.start("after"))
        self.assertEqual(cards.read(self.lg.card, RETIRED), update_file())

    def test_the_receiver_keeps_a_quarter_of_each_stack_free(self):
        # The application alone: the emulator's stack peaks would count the
        # updater's use of the same RAM after a start from the whole image.
        proc, port, stats = self.console_run("stacks", extra=["--figures"], alone=True)
        code, out, _, _ = self.fetch(port, stop_at=20 * 512)
        self.assertEqual(code, 8, out)
        self.stop(proc, stats)
        self.assertIn("System stack peak", self.stderr)
        self.assertEqual(stories.stack_problems(self.stderr), [])

    def assertRuns(self, stats):
        self.assertEqual(stats["flash"]["application"], {"version": NEW, "crc_ok": True})
        self.assertGreater(logged(stats), 0)

    def test_a_refused_file_is_not_sent(self):
        bad = bytearray(update_file())
        bad[100] ^= 1
        with open(self.image, "wb") as f:
            f.write(bad)
        r = subprocess.run([FETCH, "/dev/null", "--update", self.image], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(r.returncode, EXIT_REFUSED, r.stdout)
        self.assertIn(b"refused: bad CRC", r.stdout)


def cut_table(workers):
    """Every operation of an update cut halfway, after its first byte and
    before its last: the table of end states."""
    root = tempfile.mkdtemp(prefix="wayfarix-cuts-")
    try:
        os.makedirs(os.path.join(root, "base"))
        base = Logger(os.path.join(root, "base"))
        ref = base.copy(tempfile.mkdtemp(dir=root))
        ops = update_operations(ref)
        jobs = []
        for i, (kind, size) in enumerate(ops):
            for byte in (None, 1, size - 1):
                jobs.append((base.work, i + 1, byte))
        with multiprocessing.Pool(workers) as pool:
            results = pool.map(cut_and_restart, jobs)
        rows = collections.OrderedDict()
        for n, byte, state in results:
            kind = ops[n - 1][0]
            point = "halfway" if byte is None else "byte %d" % byte
            rows.setdefault((kind, point), collections.Counter())[state] += 1
        print("| operation | cut point | cuts | end states |")
        print("|---|---|---:|---|")
        total = 0
        for (kind, point), states in rows.items():
            count = sum(states.values())
            total += count
            print("| %s (%d) | %s | %d | %s |" % (kind, sum(1 for k, _ in ops if k == kind), point, count,
                                                   ", ".join("%s: %d" % kv for kv in sorted(states.items()))))
        bad = [r for r in results if not r[2].startswith(("old,", "new,"))]
        print("\n%d cuts over %d operations, %d not old-or-new" % (total, len(ops), len(bad)))
        for r in bad:
            print("  op %d byte %s: %s" % r)
        return 1 if bad else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    global EMU, HEX, FETCH
    p = argparse.ArgumentParser(epilog="Further arguments go to unittest.")
    p.add_argument("--emu", required=True)
    p.add_argument("--fetch", help="wayfarix-fetch, for the update over the radio")
    p.add_argument("--hex", required=True, help="the whole-flash image (skipped, 77, without it)")
    p.add_argument("--source")
    p.add_argument("--full", action="store_true", help="the whole cut table instead of the tests")
    p.add_argument("--workers", type=int, default=4)
    args, rest = p.parse_known_args()
    if any(r.startswith("--") and r not in ("--failfast", "--verbose", "--quiet") for r in rest):
        p.error("unknown option %s" % [r for r in rest if r.startswith("--")][0])
    EMU, HEX, FETCH = args.emu, os.path.abspath(args.hex), args.fetch
    if not os.path.exists(HEX):
        print("no whole-flash image at %s: skipped" % HEX)
        return SKIP
    if args.full:
        return cut_table(args.workers)
    sys.argv = [sys.argv[0]] + rest
    unittest.main(verbosity=2)


if __name__ == "__main__":
    sys.exit(main())
