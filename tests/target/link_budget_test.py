#!/usr/bin/env python3
"""The linker enforces the image budget: a program linked with our start-up
code and linker script fails to link when its text and data pass the 24 KiB
of flash above the resident updater or its .data, .bss and stack area pass
6 KiB of RAM, and links on the whole chip (--defsym=__full_chip=1, the
WAYFARIX_FULL_CHIP option). The updater's script holds it to its two 4 KiB
sectors and to the 8 KiB of RAM less IAP's 32 bytes.

usage: link_budget_test.py --source DIR   (exit 77, skipped, without the cross compiler)
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = None
KIB = 1024

# What, the program's flash and RAM arrays in bytes, the whole chip or the
# budget, and what the link says: None when it must link.
ROWS = [
    ("small program, budget", 100, 100, False, None),
    ("flash just within budget", 23 * KIB, 100, False, None),
    ("flash over budget", 25 * KIB, 100, False, "will not fit in region `FLASH'"),
    ("static RAM over budget", 100, 5 * KIB + 512, False, "region `RAM' overflowed"),
    ("flash over budget, whole chip", 25 * KIB, 100, True, None),
    ("static RAM over budget, whole chip", 100, 5 * KIB + 512, True, None),
]


# The updater: what, flash and RAM arrays, what the link says.
UPDATER_ROWS = [
    ("updater within its two sectors", 7 * KIB, 100, None),
    ("updater over its two sectors", 9 * KIB, 100, "will not fit in region `FLASH'"),
    ("updater's RAM into IAP's 32 bytes", 100, 7 * KIB - 16, "region `RAM' overflowed"),
]


class LinkBudget(unittest.TestCase):

    def link(self, work, flash_bytes, ram_bytes, full_chip, updater=False):
        src = os.path.join(work, "p.cpp")
        with open(src, "w") as f:
            f.write("extern const char table[];\nconst char table[%d] = {1};\nchar buffer[%d];\n"
                    "int main() { buffer[1] = table[3]; for (;;) {} }\n" % (flash_bytes, ram_bytes))
        startup = ["updater_vectors.S", "crt0.S"] if updater else ["app_header.S", "vectors.S", "crt0.S"]
        cmd = ["arm-none-eabi-g++", "-std=c++17", "-mcpu=arm7tdmi-s", "-marm", "-Os", "-fno-exceptions",
               "-fno-rtti", "--specs=nano.specs", "-nostartfiles", "-T",
               os.path.join(SOURCE, "startup", "updater.ld" if updater else "lpc2138.ld"), src, "-I", SOURCE,
               "-DWAYFARIX_VERSION_CODE=0"] + [os.path.join(SOURCE, "startup", n) for n in startup] + [
               "-Wl,--print-memory-usage", "-o", os.path.join(work, "p.elf")]
        if full_chip:
            cmd.append("-Wl,--defsym=__full_chip=1")
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)

    def test_the_regions_are_the_budget(self):
        for what, flash_bytes, ram_bytes, full_chip, refusal in ROWS:
            with self.subTest(what), tempfile.TemporaryDirectory(prefix="wayfarix-link-") as work:
                r = self.link(work, flash_bytes, ram_bytes, full_chip)
                out = r.stdout.decode(errors="replace")
                # The memory usage the linker prints names the region sizes.
                self.assertRegex(out, r"FLASH:.*%s" % ("492 KB" if full_chip else "24 KB"))
                self.assertRegex(out, r"RAM:.*%s" % ("32 KB" if full_chip else "6 KB"))
                if refusal is None:
                    self.assertEqual(r.returncode, 0, out)
                else:
                    self.assertNotEqual(r.returncode, 0, out)
                    self.assertIn(refusal, out)


    def test_the_updater_keeps_to_its_sectors_and_leaves_iap_its_ram(self):
        for what, flash_bytes, ram_bytes, refusal in UPDATER_ROWS:
            with self.subTest(what), tempfile.TemporaryDirectory(prefix="wayfarix-link-") as work:
                r = self.link(work, flash_bytes, ram_bytes, False, updater=True)
                out = r.stdout.decode(errors="replace")
                self.assertRegex(out, r"FLASH:.*8 KB")
                self.assertRegex(out, r"RAM:.*8160 B")
                if refusal is None:
                    self.assertEqual(r.returncode, 0, out)
                else:
                    self.assertNotEqual(r.returncode, 0, out)
                    self.assertIn(refusal, out)


def main():
    global SOURCE
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--source", required=True, help="the source tree")
    args, rest = p.parse_known_args()
    SOURCE = os.path.abspath(args.source)
    if shutil.which("arm-none-eabi-g++") is None:
        print("no cross compiler: skipped")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
