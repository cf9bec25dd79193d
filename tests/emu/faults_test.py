"""Tiny programs built with our start-up code, board layer and C library
hooks: the emulator stops a run the chip would not survive and says where,
the heap ends at the end of RAM, a freed heap block is taken again, the
division helpers answer as the compiler's library does, instructions are
counted alike in Thumb and in ARM state, a store that stops the core
stops it before the next instruction, and the stack peaks show how deep the
stacks went."""
import argparse
import itertools
import re
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

EMU = SOURCE = None
THUMB = ["-mthumb", "-mthumb-interwork"]  # as the firmware image is built
ARM = ["-marm"]

HEADER = '#include <cerrno>\n#include <cstdlib>\n' \
         '#include "board/board.h"\n#include "board/lpc2138/reg_access.h"\n' \
         'WAYFARIX_IRQ_HANDLER void UART0ISR() {}\n' \
         '#if defined(__thumb__)\n#define UNDEFINED ".short 0xDEFE"\n' \
         '#else\n#define UNDEFINED ".word 0xE7F000F0"\n#endif\n'

# name, body of main after Initialize(), what the fault message must say
ROWS = [
    ("read of an unmapped address", "(void)reg_read(0x80000000u);", "read of unmapped address 0x80000000"),
    ("write to a register the chip lacks", "reg_write(0xE0034000u, 1);", "0xE0034000"),
    ("software interrupt", '__asm__ volatile("swi 0");', "software interrupt"),
    ("undefined instruction", "__asm__ volatile(UNDEFINED);", "undefined instruction"),
    ("write to flash", "*reinterpret_cast<volatile unsigned*>(0x1000u) = 1;", "write to read-only address 0x00001000"),
]


class Faults(unittest.TestCase):

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="wayfarix-emu-faults-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def build(self, name, body, prelude="", extra=(), state=THUMB):
        src = os.path.join(self.work, name + ".cpp")
        with open(src, "w") as f:
            f.write(HEADER + prelude + "int main() { Initialize(); %s for (;;) {} }\n" % body)
        elf = os.path.join(self.work, name + ".elf")
        board = [os.path.join(SOURCE, "board", "lpc2138", n) for n in ("board.cpp", "busy_wait_target.cpp")]
        startup = [os.path.join(SOURCE, "startup", n) for n in ("vectors.S", "crt0.S")]
        subprocess.run(["arm-none-eabi-g++", "-std=c++17", "-mcpu=arm7tdmi-s"] + state + ["-Os", "-fno-exceptions",
                        "-fno-rtti", "-DWAYFARIX_TARGET=1", "-I", SOURCE, "--specs=nano.specs", "-nostartfiles",
                        "-T", os.path.join(SOURCE, "startup", "lpc2138.ld"), src] + board + startup +
                       [os.path.join(SOURCE, "board", "lpc2138", "syscalls_target.cpp")] + list(extra) + ["-o", elf], check=True)
        return elf

    def test_each_fault_stops_the_run_naming_it(self):
        for (n, (name, body, said)), (state_name, state) in itertools.product(
                enumerate(ROWS), (("arm", ARM), ("thumb", THUMB))):
            with self.subTest(name + " in " + state_name):
                elf = self.build("p%d_%s" % (n, state_name), body, state=state)
                r = subprocess.run([EMU, elf, "--until", "1s"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=60)
                err = r.stderr.decode(errors="replace")
                self.assertEqual(r.returncode, 1, err)
                self.assertIn(said, err)
                self.assertIn("(main)", err)

    def test_the_heap_ends_at_the_end_of_ram(self):
        # malloc until it fails: every block must lie in RAM, and the last
        # request must fail with ENOMEM instead of running past the RAM.
        elf = self.build("heap", "char* last = nullptr; unsigned n = 0; "
                         "for (;;) { char* p = static_cast<char*>(malloc(1024)); if (!p) break; "
                         "p[0] = 1; p[1023] = 1; last = p; ++n; } "
                         "if (n > 20 && last + 1024 <= reinterpret_cast<char*>(0x40008000) && errno == ENOMEM) "
                         "stat0_on();")
        r = subprocess.run([EMU, elf, "--until", "1s"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertIn(b"stat0 on", r.stdout)

    def test_freed_blocks_are_taken_again_before_the_break_moves(self):
        # One row per step: what the program does, and what must hold after
        # it. Row i runs the steps up to i and lights stat0 when all of their
        # conditions hold.
        steps = [
            ("three blocks, data 8-aligned",
             "char* a = A(40); char* b = A(60); char* c = A(20);",
             "a && b && c && a < b && b < c && ((unsigned)a | (unsigned)b | (unsigned)c) % 8 == 0"),
            ("a freed block takes a request that fits", "free(b); char* b2 = A(50);", "b2 == b"),
            ("free neighbours join", "free(a); free(b2); char* d = A(100);", "d == a"),
            ("a request no free block fits goes behind the last block", "free(c); char* e = A(200);", "e > c"),
            # The free rest behind d and the freed c join and take it.
            ("a free block in front is taken before the break moves", "char* g = A(16);", "g > d && g < e"),
        ]
        for i, (name, _, _) in enumerate(steps):
            with self.subTest(name):
                body = "auto A = [](unsigned n) { return static_cast<char*>(malloc(n)); }; bool ok = true; "
                for _, code, cond in steps[:i + 1]:
                    body += "%s ok = ok && (%s); " % (code, cond)
                body += "if (ok) stat0_on();"
                elf = self.build("reuse%d" % i, body)
                r = subprocess.run([EMU, elf, "--until", "1s"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                self.assertIn(b"stat0 on", r.stdout)

    def test_division_helpers_answer_as_the_library_does(self):
        # (dividend, divisor) as 32-bit words; each is divided unsigned and
        # signed. Quotients round towards zero, remainders take the dividend's
        # sign; a zero divisor gives what the compiler's library gives.
        pairs = [(0, 1), (1, 1), (7, 2), (2, 7), (100, 10), (86399, 3600), (512, 512), (511, 512),
                 (0xFFFFFFFF, 1), (0xFFFFFFFF, 0xFFFFFFFF), (0xFFFFFFFF, 2), (0xFFFFFFFE, 0xFFFFFFFF),
                 (0x80000000, 1), (0x80000000, 3), (0x80000000, 0xFFFFFFFF), (0x7FFFFFFF, 0x80000000),
                 (100, 0x80000001), (0xFFFFFF9C, 7), (100, 0xFFFFFFF9), (0xFFFFFF9C, 0xFFFFFFF9),
                 (123456789, 1000), (0x12345678, 0x1234), (1, 0xFFFFFFFF), (5, 0), (0, 0), (0xFFFFFFFB, 0)]

        def signed(v):
            return v - (1 << 32) if v & 0x80000000 else v

        def expect(n, d):
            if d == 0:
                uq = 0xFFFFFFFF if n else 0
                sq = 0 if n == 0 else (0x7FFFFFFF if signed(n) > 0 else 0x80000000)
                return uq, 0, sq, 0
            sn, sd = signed(n), signed(d)
            q = abs(sn) // abs(sd) * (1 if (sn < 0) == (sd < 0) else -1)
            return n // d, n % d, q & 0xFFFFFFFF, (sn - q * sd) & 0xFFFFFFFF

        rows = ", ".join("{%du, %du, %du, %du, %du, %du}" % ((n, d) + expect(n, d)) for n, d in pairs)
        prelude = ('#include <cstdint>\n'
                   'extern "C" uint64_t __aeabi_uidivmod(uint32_t, uint32_t);\n'
                   'extern "C" uint64_t __aeabi_idivmod(int32_t, int32_t);\n'
                   'extern "C" uint32_t __aeabi_uidiv(uint32_t, uint32_t);\n'
                   'extern "C" int32_t __aeabi_idiv(int32_t, int32_t);\n'
                   'struct row { uint32_t n, d, uq, ur, sq, sr; };\n'
                   'const row rows[] = {%s};\n' % rows)
        body = ("bool u_ok = true, s_ok = true; "
                "for (const row& r : rows) { "
                "  uint64_t u = __aeabi_uidivmod(r.n, r.d); "
                "  uint64_t s = __aeabi_idivmod(static_cast<int32_t>(r.n), static_cast<int32_t>(r.d)); "
                "  u_ok = u_ok && uint32_t(u) == r.uq && uint32_t(u >> 32) == r.ur && __aeabi_uidiv(r.n, r.d) == r.uq; "
                "  s_ok = s_ok && uint32_t(s) == r.sq && uint32_t(s >> 32) == r.sr "
                "       && uint32_t(__aeabi_idiv(static_cast<int32_t>(r.n), static_cast<int32_t>(r.d))) == r.sq; } "
                "if (u_ok && s_ok) stat0_on(); if (!u_ok) stat1_on(); if (!s_ok) stat2_on();")
        elf = self.build("divide", body, prelude, [os.path.join(SOURCE, "board", "lpc2138", "divide.S")])
        r = subprocess.run([EMU, elf, "--until", "1s"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        # stat1 lit: an unsigned row failed; stat2 lit: a signed row failed.
        self.assertIn(b"leds: stat0 on, stat1 off, stat2 off", r.stdout)

    def reglog(self, elf, until="1s"):
        """The run's register writes as (seconds, address, value)."""
        path = elf + ".reglog"
        r = subprocess.run([EMU, elf, "--until", until, "--reglog", path], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        with open(path) as f:
            return [(float(p[0]), int(p[2], 16), int(p[3], 16)) for p in (l.split() for l in f) if len(p) == 5]

    def test_instructions_cost_the_same_time_in_both_states(self):
        # A loop of two instructions (SUBS, BNE) a million times between two
        # writes of IO0SET: 2 million instructions at 2 clocks each, in ARM
        # (4-byte) and Thumb (2-byte) code alike; then a branch to itself,
        # which must keep virtual time going to the end of the run.
        body = ('reg_write(0xE0028004u, 1); unsigned n = 1000000; '
                '__asm__ volatile(".syntax unified\\n1: subs %0, %0, #1\\n bne 1b" : "+r"(n) :: "cc"); '
                'reg_write(0xE0028004u, 2);')
        for name, state in (("arm", ARM), ("thumb", THUMB)):
            with self.subTest(name):
                writes = [(t, v) for t, a, v in self.reglog(self.build("loop_" + name, body, state=state))
                          if a == 0xE0028004 and v in (1, 2)]
                self.assertEqual([v for _, v in writes], [1, 2])
                cycles = (writes[1][0] - writes[0][0]) * 58982400
                self.assertAlmostEqual(cycles / 4e6, 1.0, delta=0.001)

    def test_a_store_that_stops_the_core_stops_it_there(self):
        # Power-down or idle with nothing to wake the chip: the store to
        # IO0SET right behind it, in the same straight run of code, never
        # happens.
        for name, mode in (("power-down", "PCON_PD"), ("idle", "PCON_IDL")):
            for state_name, state in (("arm", ARM), ("thumb", THUMB)):
                with self.subTest(name + " " + state_name):
                    body = "reg_write(lpc::PCON, lpc::%s); reg_write(0xE0028004u, 1);" % mode
                    elf = self.build("stop_%s_%s" % (mode, state_name), body,
                                     '#include "board/lpc2138/regs.h"\n', state=state)
                    writes = self.reglog(elf)
                    self.assertEqual(writes[-1][1:], (0xE01FC0C0, {"PCON_PD": 2, "PCON_IDL": 1}[mode]), writes[-3:])

    def test_the_stack_peaks_show_how_deep_the_stacks_went(self):
        # main's 600-byte array, every word written: the System stack's
        # peak is at least that and within the stack; no interrupt ran.
        body = "volatile unsigned a[150]; for (unsigned i = 0; i < 150; ++i) a[i] = i; stat0_on();"
        elf = self.build("deep", body)
        r = subprocess.run([EMU, elf, "--until", "1s", "--figures"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60)
        err = r.stderr.decode(errors="replace")
        self.assertEqual(r.returncode, 0, err)
        m = re.search(r"System stack peak (\d+) of (\d+) bytes, IRQ stack peak (\d+) of (\d+) bytes", err)
        self.assertIsNotNone(m, err)
        system, size, irq, irq_size = (int(g) for g in m.groups())
        self.assertGreaterEqual(system, 600)
        self.assertLess(system, 700)
        self.assertEqual((size, irq, irq_size), (944, 0, 64))

    def test_a_sound_program_runs_to_the_end(self):
        elf = self.build("ok", "stat0_on(); busy_wait(1000);")
        r = subprocess.run([EMU, elf, "--until", "1s"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertIn(b"stat0 on", r.stdout)


if __name__ == "__main__":
    p = argparse.ArgumentParser(epilog="Further arguments go to unittest.")
    p.add_argument("--emu", required=True, help="wayfarix-emu")
    p.add_argument("--source", required=True, help="the source tree (start-up code and linker script)")
    args, rest = p.parse_known_args()
    EMU, SOURCE = args.emu, args.source
    if shutil.which("arm-none-eabi-g++") is None:
        print("no cross compiler: skipped")
        sys.exit(77)
    sys.argv = [sys.argv[0]] + rest
    unittest.main(verbosity=2)
