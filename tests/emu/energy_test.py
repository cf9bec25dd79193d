"""The energy account on both engines: short runs of each logging mode,
charged at a table of round currents given with --energy-table. The
microcontroller idles in its waits, both engines charge the same states,
and the exit summary reckons the battery life on --battery."""
import os
import re
import sys
import unittest

import emu_lib as L

# Round figures, so that what a state should cost is plain to see.
TABLE = """mcu.running 40
mcu.peripheral 1
mcu.idle 4
mcu.power_down 0.01
gps.acquiring 50
gps.tracking 40
radio.idle 2
radio.scan_full 50
radio.connected 5
radio.sending 20
card.idle 0.5
card.transfer 20
card.programming 40
led 2
"""
ALWAYS_RUNNING = 40 + 12 * 1  # every peripheral powered, as after reset
DEVICES = ("mcu", "gps", "radio", "card", "leds")


def device(energy, name):
    return sum(energy["devices"][name].values())


class Energy(L.WorkDir):

    def setUp(self):
        super().setUp()
        sys.path.insert(0, os.path.join(L.SOURCE, "tools"))
        import bench
        self.bench = bench
        self.table = os.path.join(self.work, "table.txt")
        with open(self.table, "w") as f:
            f.write(TABLE)

    def run_case(self, engine, n, mode, interval, until, triggers):
        card = self.card("%s%d.img" % (engine, n), files=[("GLOGCON.TXT", L.config_text(mode=mode, interval=interval))])
        inputs = []
        for t in triggers:
            inputs += [("%ds" % t, "trigger", "low"), ("%d.2s" % t, "trigger", "high")]
        r = L.run(engine, self.work, "%s%d" % (engine, n), card=card, gps=L.fix_stream(self.work + "/fix.nmea"),
                  until=until, inputs=inputs or None, extra=["--energy-table", self.table, "--battery", "500"])
        self.assertIsNotNone(r.stats, r.stderr)
        self.assertIsNone(r.stats["fault"], r.stderr)
        return r

    def test_each_mode_idles_in_its_waits_and_both_engines_charge_alike(self):
        for n, (name, mode, interval, until, triggers) in enumerate(self.bench.energy_cases(short=True)):
            with self.subTest(name):
                runs = {e: self.run_case(e, n, mode, interval, until, triggers) for e in ("sim", "emu")}
                for engine, r in runs.items():
                    e = r.stats["energy"]
                    seconds = r.stats["virtual_seconds"]
                    self.assertAlmostEqual(e["total_mAs"], sum(device(e, d) for d in DEVICES), delta=0.01)
                    self.assertAlmostEqual(e["average_mA"], e["total_mAs"] / seconds, delta=0.01)
                    # The summary reckons the life on the battery given.
                    m = re.search(rb"average current: ([0-9.]+) mA; battery life on 500 mAh: ([0-9.]+) h", r.summary)
                    self.assertIsNotNone(m, r.summary)
                    self.assertAlmostEqual(float(m.group(2)), 500 / e["average_mA"], delta=0.1)
                    mcu = e["devices"]["mcu"]
                    if mode == 0:
                        # The core stands still between receive interrupts: less
                        # than 40 % of what it drew polling at full speed.
                        self.assertLess(device(e, "mcu") / seconds, 0.4 * ALWAYS_RUNNING, (engine, mcu))
                    else:
                        # The capture's waits idle (a holdoff of five fixes at one a
                        # second, 4 s at least), and the chip sleeps between records.
                        self.assertGreater(mcu["idle"] / 4, 4, (engine, mcu))
                        self.assertGreater(mcu["power_down"], 0, (engine, mcu))
                    self.assertGreater(e["devices"]["card"]["programming"], 0, engine)
                    self.assertGreater(e["devices"]["gps"]["tracking"], 0, engine)
                # The engines differ only in the time the code takes (register
                # accesses against instructions): the devices' charges agree
                # within 10 % and the totals within 2 %.
                sim, emu = runs["sim"].stats["energy"], runs["emu"].stats["energy"]
                for d in DEVICES:
                    self.assertAlmostEqual(device(sim, d), device(emu, d), delta=1 + 0.1 * device(sim, d), msg=d)
                self.assertAlmostEqual(sim["total_mAs"], emu["total_mAs"], delta=0.02 * sim["total_mAs"])

    def test_a_table_that_is_not_one_is_refused(self):
        bad = os.path.join(self.work, "bad.txt")
        with open(bad, "w") as f:
            f.write("mcu.running 40\nmcu.runing 35\n")
        for engine in ("sim", "emu"):
            with self.subTest(engine):
                r = L.run(engine, self.work, "bad-" + engine, until="1s", extra=["--energy-table", bad])
                self.assertEqual(r.returncode, 2)
                self.assertIn("line 2: unknown figure \"mcu.runing\"", r.stderr)


if __name__ == "__main__":
    L.setup_from_argv()
    unittest.main(verbosity=2)
