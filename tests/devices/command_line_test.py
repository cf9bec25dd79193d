#!/usr/bin/env python3
"""The command lines of wayfarix-sim, wayfarix-emu and wayfarix-card-dump as
a user meets them: bad input is refused before anything is touched, with one
line that names the option and exit status 2; a run ended by SIGINT or
SIGTERM still leaves its statistics and a trace that reaches its end; a
console on a pseudo-terminal runs in virtual time until someone can be at it.

usage: command_line_test.py --sim SIM --emu EMU --dump CARD_DUMP --elf ELF --source DIR [unittest args]
"""
import argparse
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree(folder):
    """Every path under folder with its content's digest (folders as None)."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for d in dirs:
            found[os.path.relpath(os.path.join(root, d), folder)] = None
        for f in files:
            p = os.path.join(root, f)
            found[os.path.relpath(p, folder)] = digest(p)
    return found


def vcd_last_stamp_ns(path):
    last = None
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                last = int(line[1:])
    return last


class Work(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="wayfarix-cli-")
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def new_card(self, name="card.img"):
        card = self.path(name)
        r = subprocess.run([ARGS.sim, "--new-card", "32M", "--card", card, "--until", "0s", "--console", "none"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return card

    def engines(self):
        """(name, argv prefix) of each engine that can run here."""
        found = [("sim", [ARGS.sim])]
        if os.path.isfile(ARGS.elf):
            found.append(("emu", [ARGS.emu, ARGS.elf]))
        return found


class BadInput(Work):
    """Each row: the program, its arguments (WORK stands for the work folder),
    and what the one line on stderr must say."""

    def rows(self, elf):
        sim, emu, dump = ARGS.sim, ARGS.emu, ARGS.dump
        return [
            (sim, ["--gps", "WORK"], "--gps: WORK: is a folder"),
            (sim, ["--gps", "WORK/no-such.nmea"], "--gps: WORK/no-such.nmea: No such file"),
            (emu, ["WORK"], "ELF: WORK: is a folder"),
            (emu, ["--until", "5s"], "the first argument is the firmware ELF"),
            (emu, [elf, "--card", "WORK/card.img", "--gps", "WORK"], "--gps: WORK: is a folder"),
            (sim, ["--card", "WORK/card.img", "--stats", "WORK"], "--stats: WORK: is a folder"),
            (sim, ["--card", "WORK/card.img", "--stats", "WORK/missing/s.json"], "--stats: WORK/missing/s.json"),
            (sim, ["--card", "WORK/card.img", "--trace", "WORK/missing/t.vcd"], "--trace: WORK/missing/t.vcd"),
            (sim, ["--card", "WORK/card.img", "--new-card", "32M", "--trace", "WORK/missing/t.vcd"], "--trace"),
            (emu, [elf, "--card", "WORK/card.img", "--stats", "WORK/missing/s.json"], "--stats"),
            (emu, [elf, "--card", "WORK/card.img", "--reglog", "WORK"], "--reglog: WORK: is a folder"),
            (sim, ["--card", "WORK/card.img", "--card-journal", "WORK/missing/j.txt"], "--card-journal"),
            (sim, ["--card", "WORK"], "--card: WORK: is a folder"),
            (sim, ["--new-card", "32M", "--card", "WORK/missing/c.img"], "--new-card: WORK/missing/c.img"),
            (sim, ["--inputs", "WORK/no-such.txt"], "--inputs: WORK/no-such.txt"),
            (sim, ["--console", "script:WORK"], "--console: WORK: is a folder"),
            (sim, ["--branch-cuts", "WORK/card.img", "--branch-dir", "WORK/missing"], "--branch-dir"),
            # Files that exist but do not read as what they should be.
            (sim, ["--card", "WORK/card.img", "--new-card", "32M", "--inputs", "WORK/bad_inputs.txt"],
             "bad_inputs.txt"),
            (sim, ["--card", "WORK/card.img", "--new-card", "32M", "--console", "script:WORK/bad_keys.txt"],
             "bad_keys.txt"),
            (sim, ["--card", "WORK/tiny.img"], "not a card image"),
            (emu, [elf, "--until", "1s"], "ELF: WORK/fw.elf: not an ELF file"),
            (sim, ["--until"], "--until needs a value (TIME"),
            (sim, ["--until", "--stats", "WORK/s.json"], "--until needs a value (TIME"),
            (sim, ["--until", "soon"], "--until: not a time: \"soon\""),
            (sim, ["--card-fault", "power-cut"], "--card-fault: power-cut needs @BYTE"),
            (sim, ["--card-fault", "torn-cut@x"], "--card-fault: torn-cut@: \"x\" is not a whole number"),
            (sim, ["--card-fault", "melt"], "--card-fault: unknown fault \"melt\""),
            (sim, ["--console", "tty"], "--console: expected output, none, stdio, pty or script:FILE"),
            (sim, ["--unt", "5s"], "unknown option \"--unt\" (did you mean --until?)"),
            (sim, ["--bogus"], "unknown option \"--bogus\""),
            (sim, ["-x"], "unknown option \"-x\""),
            (sim, ["stray"], "unexpected argument \"stray\""),
            (emu, [elf, elf], "one ELF only"),
            (sim, ["--reglog", "WORK/r.txt"], "unknown option \"--reglog\""),
            (dump, [], "needs the card IMAGE"),
            (dump, ["WORK"], "WORK: is a folder"),
            (dump, ["--bogus", "WORK/card.img"], "unknown option \"--bogus\""),
            (dump, ["WORK/card.img", "WORK/card.img"], "one IMAGE only"),
        ]

    def test_refused_with_one_line_and_status_2_before_anything_is_touched(self):
        self.new_card()
        # The checks come before the ELF is read: any file stands in for it.
        elf = self.path("fw.elf")
        with open(elf, "wb") as f:
            f.write(b"not an ELF file")
        for name, text in (("bad_inputs.txt", "10s log_enable sideways\n"), ("bad_keys.txt", "soon 1\n"),
                           ("tiny.img", "x" * 100)):
            with open(self.path(name), "w") as f:
                f.write(text)
        before = tree(self.dir)
        for program, args, text in self.rows(elf):
            args = [a.replace("WORK", self.dir) for a in args]
            text = text.replace("WORK", self.dir)
            with self.subTest(program=os.path.basename(program), args=" ".join(args)):
                r = subprocess.run([program] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=60)
                err = r.stderr.decode(errors="replace")
                self.assertEqual(r.returncode, 2, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(text, err)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(tree(self.dir), before, "the run touched the work folder")

    def test_help_prints_usage_and_touches_nothing(self):
        before = tree(self.dir)
        for program in (ARGS.sim, ARGS.emu, ARGS.dump):
            for flag in ("--help", "-h"):
                with self.subTest(program=os.path.basename(program), flag=flag):
                    r = subprocess.run([program, flag], cwd=self.dir, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, timeout=60)
                    self.assertEqual(r.returncode, 0)
                    out = r.stdout.decode()
                    self.assertTrue(out.startswith("usage: "), out)
                    self.assertIn("--help", out)
                    self.assertEqual(tree(self.dir), before)
        # Every option the shared table knows is in the summary of both engines.
        sim_help = subprocess.run([ARGS.sim, "--help"], stdout=subprocess.PIPE).stdout.decode()
        emu_help = subprocess.run([ARGS.emu, "--help"], stdout=subprocess.PIPE).stdout.decode()
        for name in re.findall(r"^  (--[a-z0-9-]+)", sim_help, re.M):
            self.assertIn("\n  " + name, emu_help)
        for name in ("--reglog", "--figures"):
            self.assertIn("\n  " + name, emu_help)


class Documented(Work):

    def test_every_option_is_in_the_readme_table(self):
        with open(os.path.join(ARGS.source, "README.md")) as f:
            rows = [l for l in f.read().splitlines() if l.startswith("| `--")]
        documented = set()
        for row in rows:
            documented.update(re.findall(r"`(--[a-z0-9-]+)", row.split(" | ")[0]))
        for program in (ARGS.sim, ARGS.emu):
            usage = subprocess.run([program, "--help"], stdout=subprocess.PIPE).stdout.decode()
            for name in re.findall(r"^  (--[a-z0-9-]+)", usage, re.M):
                with self.subTest(program=os.path.basename(program), option=name):
                    self.assertIn(name, documented, "the README's option table lacks " + name)


class Interrupted(Work):
    """A console on a pseudo-terminal with the link at 300 s: the menus appear
    at once (virtual time runs free before the link), then time is paced to
    real time, and a signal ends the run with its results written. The free
    run takes seconds however far the link lies (the logger sleeps), so the
    link lies far enough for a busy machine's free run to stay well short."""

    LINK_AT = 300.0

    def open_console(self, proc):
        import pexpect.fdpexpect
        import termios
        import tty
        first = proc.stdout.readline().decode().strip()
        self.assertTrue(first.startswith("console: /dev/pts/"), first)
        fd = os.open(first.split(": ", 1)[1], os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd, termios.TCSANOW)
        return fd, pexpect.fdpexpect.fdspawn(fd, timeout=150)

    def run_and_signal(self, engine, sig):
        card = self.new_card()
        stats, trace = self.path("s.json"), self.path("t.vcd")
        start = time.monotonic()
        # No receiver: the logger waits for bytes that never come, so the
        # free run before the link is quick on the emulator too.
        proc = subprocess.Popen(engine + ["--card", card, "--console", "pty", "--link-at", "%gs" % self.LINK_AT, "--until", "2h",
                                          "--stats", stats, "--trace", trace],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            fd, term = self.open_console(proc)
            # Without the free run before the link this takes five minutes of
            # real time, and the wait gives up before that.
            term.expect_exact("9) Exit menu and reset Wayfarix\r\n")
            shown = time.monotonic() - start
            time.sleep(1.0)
            proc.send_signal(sig)
            out, err = proc.communicate(timeout=60)
            os.close(fd)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        wall = time.monotonic() - start
        print("%s: menus after %.1f s of real time, run %.1f s" % (signal.Signals(sig).name, shown, wall))
        self.assertEqual(proc.returncode, 128 + sig, err.decode(errors="replace"))
        with open(stats) as f:
            s = json.load(f)
        return s, trace, card, shown, wall

    def check_run(self, engine):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                s, trace, card, shown, wall = self.run_and_signal(engine, sig)
                self.assertEqual(s["end"], "signal")
                # Paced from reset, the menus could not show before the link time.
                self.assertLess(shown, self.LINK_AT - 10, "the menus took %.1f s of real time" % shown)
                # Paced from the link on: the run is no further than the link
                # time plus the real time since (with a second to spare).
                self.assertGreaterEqual(s["virtual_seconds"], self.LINK_AT)
                self.assertLess(s["virtual_seconds"], self.LINK_AT + wall + 1.0)
                last = vcd_last_stamp_ns(trace)
                self.assertAlmostEqual(last / 1e9, s["virtual_seconds"], delta=1e-6)
                # The card stays as the run left it: mountable, with the log.
                d = subprocess.run([ARGS.dump, card], stdout=subprocess.PIPE, timeout=60)
                self.assertEqual(d.returncode, 0)
                names = [e["path"] for e in json.loads(d.stdout)["entries"]]
                self.assertIn("LOG0.txt", names)

    def test_sim(self):
        self.check_run([ARGS.sim])

    def test_emu(self):
        if not os.path.isfile(ARGS.elf):
            self.skipTest("no target image " + ARGS.elf)
        self.check_run([ARGS.emu, ARGS.elf])


class TraceEnd(Work):

    def test_the_trace_reaches_the_end_of_the_run(self):
        for name, engine in self.engines():
            with self.subTest(engine=name):
                stats, trace = self.path(name + ".json"), self.path(name + ".vcd")
                # No card: stat2 blinks, and its last change comes before the end.
                r = subprocess.run(engine + ["--until", "7s", "--stats", stats, "--trace", trace],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                with open(stats) as f:
                    s = json.load(f)
                self.assertEqual(s["end"], "until")
                # The emulator stops at the end of a basic block, a few cycles past.
                last = vcd_last_stamp_ns(trace)
                self.assertGreaterEqual(last, 7 * 10**9)
                self.assertAlmostEqual(last / 1e9, s["virtual_seconds"], delta=1e-6)


def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--sim", required=True)
    p.add_argument("--emu", required=True)
    p.add_argument("--dump", required=True)
    p.add_argument("--elf", required=True, help="the target image (the emulator's runs are skipped without it)")
    p.add_argument("--source", required=True)
    ARGS, rest = p.parse_known_args()
    for key in ("sim", "emu", "dump", "elf", "source"):
        setattr(ARGS, key, os.path.abspath(getattr(ARGS, key)))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
