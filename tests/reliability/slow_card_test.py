"""Logging on cards as slow as the SD standard allows (the card model's
--card-timing profiles), in virtual time:

- continuous logging keeps every byte the receiver sent, in order, under
  sd-limit and sdxc-limit on a 2 GB FAT16 and a 32 GB FAT32 card (the whole
  log compared with the stream, tools/slow_card.py), never further behind
  than the ring holds;
- interval logging (modes 1 and 2) stores a record at every wake under
  sd-limit, as on an instant card;
- with --emu and --elf, the emulator running the cross-built image agrees.

CI runs 2 virtual minutes of each; the 24-hour runs are
tools/slow_card.py --until 24h (see the README).

  /usr/bin/python3 tests/reliability/slow_card_test.py --sim build/host/wayfarix-sim --source . [--minutes 10]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import cards  # noqa: E402
import slow_card  # noqa: E402

ARGS = None
BEHIND_BOUND = 7 * 512  # the ring (rx_ring_size, app/continuous.h)


class ContinuousLogging(unittest.TestCase):
    def check(self, engine_args, card, timing, minutes, files=()):
        with tempfile.TemporaryDirectory(prefix="wayfarix-slow-card-") as work:
            r = slow_card.log_run(engine_args[0], card, timing, "%dm" % minutes, work,
                                  elf=engine_args[1] if len(engine_args) > 1 else None, files=files)
        what = "%s %s: %s" % (card, timing, r)
        self.assertEqual(r["dropped"], 0, what)
        self.assertTrue(r["whole"], "the log is not one unbroken piece of the stream: " + what)
        self.assertLessEqual(r["behind"], BEHIND_BOUND, what)
        # A slow card's start-up takes a while: a third of the time logs at least.
        self.assertGreater(r["logged"], minutes * 60 * 480 / 3, what)
        return r

    def test_every_byte_on_slow_cards(self):
        for card in ("2G", "32G"):
            for timing in ("sd-limit", "sdxc-limit"):
                with self.subTest(card=card, timing=timing):
                    self.check([ARGS.sim], card, timing, ARGS.minutes)

    def test_a_chain_crossing_into_the_next_fat_block(self):
        # 2 KiB clusters and 240 of them taken: the log's chain crosses into
        # the FAT's second block within its first minute. That write-out
        # (both FAT blocks, both copies, their reads and the directory
        # block's) is the longest there is; behind an SDXC-limit card it
        # must still find room in the ring.
        self.check([ARGS.sim], "64M", "sdxc-limit", 2, files=[("FILL.BIN", b"x" * 240 * 2048)])

    def test_the_emulator_agrees(self):
        if not ARGS.emu:
            self.skipTest("no --emu/--elf")
        minutes = max(1, ARGS.minutes // 2)
        sim = self.check([ARGS.sim], "32G", "sd-limit", minutes)
        emu = self.check([ARGS.emu, ARGS.elf], "32G", "sd-limit", minutes)
        # The engines' start-ups differ by the image's own instruction time.
        self.assertLess(abs(sim["logged"] - emu["logged"]), BEHIND_BOUND, (sim, emu))


def interval_run(work, timing, mode, until, inputs=()):
    """Records stored and receiver switch-ons of an interval-logging run."""
    image = os.path.join(work, "card-%s-%d.img" % (timing, mode))
    cards.make_card(image, "64M", files=[("GLOGCON.TXT", cards.config_text(
        mode=mode, interval="00:00:10" if mode == 1 else "00:00:00", holdoff=1))])
    stats = image + ".json"
    cmd = [ARGS.sim, "--card", image, "--gps", slow_card.NMEA, "--until", until, "--console", "none",
           "--card-timing", timing, "--stats", stats]
    if inputs:
        script = image + ".inputs"
        with open(script, "w") as f:
            f.writelines("%s trigger %s\n" % row for row in inputs)
        cmd += ["--inputs", script]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    with open(stats) as f:
        st = json.load(f)
    log = cards.read(image, "LOG0.txt")
    return log.count(b"$GPRMC"), st["gps"]["power_ons"]


class IntervalLogging(unittest.TestCase):
    def test_mode_1_stores_a_record_at_every_wake(self):
        with tempfile.TemporaryDirectory(prefix="wayfarix-slow-card-") as work:
            fast = interval_run(work, "instant", 1, "150s")
            slow = interval_run(work, "sd-limit", 1, "150s")
        # The receiver goes on at start-up (the WAAS command) and at every
        # wake; the slow card's writes make each round a little longer.
        self.assertGreater(fast[0], 10)
        self.assertEqual(fast[0], fast[1] - 1, fast)
        self.assertGreater(slow[0], 10)
        self.assertEqual(slow[0], slow[1] - 1, slow)

    def test_mode_2_stores_a_record_for_every_trigger(self):
        pulses = [40, 70, 100]
        inputs = [row for t in pulses for row in (("%ds" % t, "low"), ("%d.2s" % t, "high"))]
        with tempfile.TemporaryDirectory(prefix="wayfarix-slow-card-") as work:
            for timing in ("instant", "sd-limit"):
                with self.subTest(timing=timing):
                    records, _ = interval_run(work, timing, 2, "130s", inputs)
                    self.assertEqual(records, 1 + len(pulses))  # the first is the start's


def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--sim", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--emu", help="wayfarix-emu, to run the cross-built image too")
    p.add_argument("--elf", help="the cross-built image")
    p.add_argument("--minutes", type=int, default=10, help="virtual minutes of each continuous-logging run")
    ARGS, rest = p.parse_known_args()
    if bool(ARGS.emu) != bool(ARGS.elf):
        p.error("--emu and --elf go together")
    ARGS.sim = os.path.abspath(ARGS.sim)
    prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
