"""The same story on both engines: the host simulator running the firmware
as host code and the emulator running the cross-built image must leave the
same card, byte for byte, and show the user the same console."""
import os
import unittest

import emu_lib as L

# Fields of the run statistics that follow from what the firmware did, not
# from how long it took. (The card itself is compared byte for byte.)
STAT_FIELDS = [("end",), ("resets",), ("card", "blocks_written"), ("gps", "received"),
               ("radio", "name"), ("radio", "commands"), ("leds",)]


# The energy account charges the same states on both engines; the engines
# differ in the time the code itself takes (the simulator charges a fixed
# number of clocks per register access, the emulator per instruction), so
# each device's charge agrees within this share (and 1 mAs).
ENERGY_MARGIN = 0.1


def device_mAs(stats, name):
    return sum(stats["energy"]["devices"][name].values())


def field(stats, path):
    v = stats
    for k in path:
        v = v.get(k) if isinstance(v, dict) else None
    return v


class EnginesAgree(L.WorkDir):

    def stories(self):
        fix = L.fix_stream(os.path.join(self.work, "fix.nmea"))
        short_fix = L.fix_stream(os.path.join(self.work, "short.nmea"), 20)
        # name, configuration file (None: none on the card, "no card": no card), run options
        return [
            ("no card: the card-failure blink", "no card", dict(until="8s")),
            # Start-up waits that never end: one LED held lit, nothing on the console.
            ("a silent receiver: stat0 held", None, dict(gps=fix, until="12s", extra=("--gps-fault", "silent"))),
            ("a clock crystal that never starts: stat2 held", None,
             dict(gps=fix, until="12s", extra=("--rtc-fault", "no-crystal"))),
            ("a radio module mute in command mode: stat1 held, the link brings no menu", None,
             dict(gps=fix, link_at="6s", until="12s", extra=("--radio-fault", "mute"))),
            ("first start on an empty card, continuous logging until the link", None,
             dict(gps=short_fix, gps_once=True, link_at="30s", until="33s")),
            # Ends in the third sleep, well clear of the next wake-up.
            ("interval logging, three records", L.config_text(mode=1, interval="00:00:20"),
             dict(gps=fix, until="70s")),
            ("mode 2 woken by the trigger", L.config_text(mode=2, interval="00:00:05"),
             dict(gps=fix, until="60s", inputs=[("40s", "trigger", "low"), ("41s", "trigger", "high")])),
            ("file manager: directory, then reset", L.config_text(mode=0),
             dict(gps=short_fix, gps_once=True, link_at="15s", keys=[("18s", "1"), ("22s", "9")], until="30s")),
            # Settings: mode 1 every 20 s, saved; reset; the next start, with
            # the link still up, returns to the menus. The receiver has ended
            # before the link, so the tail that logging writes out when the
            # link comes up does not hang on how long each engine takes to
            # get there.
            ("settings saved, reset, the next start in mode 1", L.config_text(mode=0),
             dict(gps=short_fix, gps_once=True, link_at="15s",
                  keys=[("18s", "7"), ("20s", "1"), ("21s", "3"), ("22s", "000020"), ("24s", "9"), ("27s", "9")],
                  until="50s")),
        ]

    def test_card_and_console_are_the_same_on_both_engines(self):
        for n, (name, config, options) in enumerate(self.stories()):
            with self.subTest(name):
                results = {}
                cards = {}
                blank = None
                if config != "no card":
                    blank = self.card("blank%d.img" % n, files=[] if config is None else [("GLOGCON.TXT", config)])
                for engine in ("sim", "emu"):
                    card = None
                    if blank:
                        card = os.path.join(self.work, "%s%d.img" % (engine, n))
                        L.cards.copy_image(blank, card)
                    cards[engine] = card
                    results[engine] = L.run(engine, self.work, "%s%d" % (engine, n), card=card, **options)
                sim, emu = results["sim"], results["emu"]
                self.assertIsNotNone(emu.stats, emu.stderr)
                self.assertIsNotNone(sim.stats, sim.stderr)
                self.assertEqual(emu.stats["fault"], None, emu.stderr)
                self.assertEqual(emu.console, sim.console)
                for path in STAT_FIELDS:
                    self.assertEqual(field(emu.stats, path), field(sim.stats, path), "/".join(path))
                for d in ("mcu", "gps", "radio", "card", "leds"):
                    self.assertAlmostEqual(device_mAs(emu.stats, d), device_mAs(sim.stats, d),
                                           delta=1 + ENERGY_MARGIN * device_mAs(sim.stats, d), msg="energy of " + d)
                if cards["sim"]:
                    self.assertTrue(L.cards.same_image(cards["sim"], cards["emu"]), "card images differ")


if __name__ == "__main__":
    L.setup_from_argv()
    unittest.main(verbosity=2)
