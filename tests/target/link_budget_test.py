#!/usr/bin/env python3
"""The linker enforces the image budget: a program linked with our start-up
code and linker script fails to link when its text and data pass 28 KiB of
flash or its .data, .bss and stack area pass 6 KiB of RAM, and links on the
whole chip (--defsym=__full_chip=1, the WAYFARIX_FULL_CHIP option).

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
    ("flash just within budget", 27 * KIB, 100, False, None),
    ("flash over budget", 29 * KIB, 100, False, "will not fit in region `FLASH'"),
    ("static RAM over budget", 100, 5 * KIB + 512, False, "region `RAM' overflowed"),
    ("flash over budget, whole chip", 29 * KIB, 100, True, None),
    ("static RAM over budget, whole chip", 100, 5 * KIB + 512, True, None),
]


class LinkBudget(unittest.TestCase):

    def link(self, work, flash_bytes, ram_bytes, full_chip):
        src = os.path.join(work, "p.cpp")
        with open(src, "w") as f:
            f.write("extern const char table[];\nconst char table[%d] = {1};\nchar buffer[%d];\n"
                    "int main() { buffer[1] = table[3]; for (;;) {} }\n" % (flash_bytes, ram_bytes))
        cmd = ["arm-none-eabi-g++", "-std=c++17", "-mcpu=arm7tdmi-s", "-marm", "-Os", "-fno-exceptions",
               "-fno-rtti", "--specs=nano.specs", "-nostartfiles", "-T",
               os.path.join(SOURCE, "startup", "lpc2138.ld"), src,
               os.path.join(SOURCE, "startup", "vectors.S"), os.path.join(SOURCE, "startup", "crt0.S"),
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
                self.assertRegex(out, r"FLASH:.*%s" % ("500 KB" if full_chip else "28 KB"))
                self.assertRegex(out, r"RAM:.*%s" % ("32 KB" if full_chip else "6 KB"))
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
