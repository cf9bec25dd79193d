"""The image's RAM on the chip: .data, .bss, the stack area and the heap the
storage handles take must fit in 6 KiB, so that the logger also runs on the
smallest family member (8 KiB of RAM).

The heap part is measured, not estimated: the emulator watches the C
library's break (_sbrk) while the cross-built image goes through a session
that opens every kind of handle the firmware has: the mounted volume and
root directory, the settings file, the new log, the file manager's reads,
a test log, the settings saved, a reset and the next start. Repeating the
file manager's actions must not make the heap grow: the figure of a long
session equals that of a short one.
"""
import os
import re
import subprocess
import sys
import unittest

import emu_lib as L

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import image_size  # noqa: E402

RAM_BUDGET = 6 * 1024


def static_ram(elf):
    """.data + .bss + the stack area: RAM from its start to the top of the stack area."""
    return image_size.figures(elf)["ram"]


def heap_peak(stderr):
    m = re.search(r"heap peak (-?\d+) bytes", stderr)
    return int(m.group(1)) if m else None


def menu_round(t):
    """One round through the file manager from time t on; (keys, time after)."""
    keys = [("%ds" % (t + 0), "1"),                       # directory
            ("%ds" % (t + 2), "2"), ("%ds" % (t + 3), "GLOGCON.TXT\\r"),
            ("%ds" % (t + 6), "6"), ("%ds" % (t + 9), " "),  # a test log, ended by the space bar
            ("%ds" % (t + 11), "2"), ("%ds" % (t + 12), "Testlog.txt\\r"),
            ("%ds" % (t + 16), "3"), ("%ds" % (t + 17), "Testlog.txt\\r")]
    return keys, t + 20


def session(rounds):
    """Continuous logging until the link at 15 s, `rounds` file-manager rounds,
    the settings saved, a reset and the next start."""
    keys = []
    t = 18
    for _ in range(rounds):
        k, t = menu_round(t)
        keys += k
    keys += [("%ds" % t, "7"), ("%ds" % (t + 2), "1"), ("%ds" % (t + 3), "9"), ("%ds" % (t + 6), "9")]
    return keys, "%ds" % (t + 20)


def run_session(work, rounds):
    """The session on the emulator (L.EMU, L.ELF): its result and the heap peak it shows."""
    fix = L.fix_stream(os.path.join(work, "fix.nmea"), 60)
    card = os.path.join(work, "card%d.img" % rounds)
    L.make_card(card, files=[("GLOGCON.TXT", L.config_text(mode=0)), ("LOG0.txt", b"old log\r\n")])
    keys, until = session(rounds)
    r = L.run("emu", work, "r%d" % rounds, card=card, gps=fix, link_at="15s", keys=keys,
              until=until, extra=["--figures"])
    r.card = card
    return r, heap_peak(r.stderr)


class RamBudget(L.WorkDir):

    def measure(self, rounds):
        r, peak = run_session(self.work, rounds)
        self.assertIsNotNone(r.stats, r.stderr)
        self.assertEqual(r.stats["fault"], None, r.stderr)
        # The session went where it should: the test log was made and deleted,
        # the settings were saved (mode 1) and the reset started the logger again.
        self.assertIn(b"called Testlog.txt", r.console)
        self.assertIn(b"Done.", r.console)
        self.assertIn(b"Saving new config file", r.console)
        self.assertEqual(r.stats["resets"], 1)
        self.assertEqual(L.read_card_file(r.card, "GLOGCON.TXT"), L.config_text(mode=1))
        self.assertIsNotNone(peak, "no heap figure in: " + r.stderr)
        return peak

    def test_data_bss_stacks_and_heap_fit_in_6_kib(self):
        one = self.measure(1)
        three = self.measure(3)
        ram = static_ram(L.ELF)
        print("RAM: %d bytes up to the stack top + heap peak %d bytes = %d of %d"
              % (ram, one, ram + one, RAM_BUDGET))
        # Mounting alone takes a partition, a volume and a directory handle.
        self.assertGreater(one, 0, "the heap break was never seen to move")
        self.assertEqual(three, one, "the heap grows with every round through the file manager")
        self.assertLessEqual(ram + one, RAM_BUDGET)


if __name__ == "__main__":
    L.setup_from_argv()
    unittest.main(verbosity=2)
