"""The register writes of the real image, read from the emulator's register
log: clock and pin set-up, the serial ports' divisors, the two sleeps and
their wake-up sources, and the watchdog reset."""
import unittest

import emu_lib as L

PLLCFG, PLLCON, PLLFEED = 0xE01FC084, 0xE01FC080, 0xE01FC08C
MAMCR, MAMTIM, VPBDIV = 0xE01FC000, 0xE01FC004, 0xE01FC100
PINSEL0, PINSEL1, PINSEL2 = 0xE002C000, 0xE002C004, 0xE002C014
IO0DIR, IO1DIR, IO0SET, IO1SET = 0xE0028008, 0xE0028018, 0xE0028004, 0xE0028014
EXTPOLAR, EXTINT, INTWAKE, PCON, PCONP = 0xE01FC14C, 0xE01FC140, 0xE01FC144, 0xE01FC0C0, 0xE01FC0C4
VICIntSelect, VICIntEnable, VICIntEnClr = 0xFFFFF00C, 0xFFFFF010, 0xFFFFF014
VICVectAddr0, VICVectCntl0 = 0xFFFFF100, 0xFFFFF200
U0, U1 = 0xE000C000, 0xE0010000
LCR, DLL, DLM, FCR, IER = 0x0C, 0x00, 0x04, 0x08, 0x04
WDMOD, WDTC, WDFEED = 0xE0000000, 0xE0000004, 0xE0000008

INITIALIZE = [
    (PLLCFG, 0x23), (PLLFEED, 0xAA), (PLLFEED, 0x55),
    (PLLCON, 0x01), (PLLFEED, 0xAA), (PLLFEED, 0x55),
    (PLLCON, 0x03), (PLLFEED, 0xAA), (PLLFEED, 0x55),
    (MAMCR, 0x02), (MAMTIM, 0x04), (VPBDIV, 0x01),
    (PINSEL0, 0x500C5), (PINSEL0, 0x515C5), (PINSEL1, 0x300), (PINSEL2, 0),
    (IO0DIR, (1 << 15) | (1 << 17) | (1 << 30)), (IO1DIR, (1 << 16) | (1 << 20)),
    (IO0SET, (1 << 15) | (1 << 17)), (IO1SET, 1 << 20),
    (EXTPOLAR, 0x08), (VICIntSelect, 1 << 13),
]


def writes(result):
    return [(e[2], e[3]) for e in result.reglog if e[0] != "RESET"]


def find_sequence(seq, want, start=0):
    """Index of the first place where `want` stands in `seq` as consecutive writes, or -1."""
    for i in range(start, len(seq) - len(want) + 1):
        if seq[i:i + len(want)] == want:
            return i
    return -1


def timed(result):
    return [e for e in result.reglog if e[0] != "RESET"]


def first_write_after(result, t):
    return next(e[0] for e in timed(result) if e[0] > t)


def sleeps(result, intwake):
    """Times of the PCON power-down writes that follow an INTWAKE write of `intwake`."""
    out = []
    last_intwake = None
    for e in timed(result):
        if e[2] == INTWAKE:
            last_intwake = e[3]
        if e[2] == PCON and e[3] == 2 and last_intwake == intwake:
            out.append(e[0])
    return out


class RegisterLog(L.WorkDir):

    def test_initialize_writes_its_table_in_order(self):
        r = L.run("emu", self.work, "boot", until="2s", reglog=True)
        self.assertEqual(writes(r)[:len(INITIALIZE)], INITIALIZE)

    def test_serial_ports_get_the_divisors_of_their_rates(self):
        card = self.card(files=[("GLOGCON.TXT", L.config_text(mode=0))])
        r = L.run("emu", self.work, "mode0", card=card, gps=L.fix_stream(self.work + "/fix.nmea", 20), gps_once=True,
                  until="12s", reglog=True)
        w = writes(r)
        isr = L.symbol("UART0ISR")
        rows = [
            ("setup_uart1(115200, 0)",
             [(U1 + LCR, 0x83), (U1 + DLM, 0x00), (U1 + DLL, 0x20), (U1 + FCR, 0x01), (U1 + LCR, 0x03),
              (VICIntEnClr, 1 << 7), (U1 + IER, 0)]),
            ("setup_uart0(4800, 0)",
             [(U0 + LCR, 0x83), (U0 + DLM, 0x03), (U0 + DLL, 0x00), (U0 + FCR, 0x01), (U0 + LCR, 0x03),
              (VICIntEnClr, 1 << 6), (U0 + IER, 0)]),
            ("setup_uart0(4800, 1) installs UART0ISR",
             [(U0 + LCR, 0x83), (U0 + DLM, 0x03), (U0 + DLL, 0x00), (U0 + FCR, 0x01), (U0 + LCR, 0x03),
              (VICIntSelect, 1 << 13), (VICIntEnable, 1 << 6), (VICVectCntl0, 0x26), (VICVectAddr0, isr),
              (U0 + IER, 1)]),
        ]
        for name, want in rows:
            with self.subTest(name):
                self.assertGreaterEqual(find_sequence(w, want), 0, "%s not in the register log" % name)

    def test_sleeps_set_their_registers_and_wake_only_on_their_own_sources(self):
        # One row per sleep and event: configuration, which sleep, the event
        # (seconds after the sleep began) and whether that event ends the sleep.
        # The mode-2 sleep without an event runs past the next day's alarm
        # time, when the clock's alarm matches again.
        rows = [
            ("interval sleep ends on the alarm", 1, 0x8008, None, None, True),
            ("interval sleep ends on the radio link", 1, 0x8008, "link", 6, True),
            ("interval sleep ignores the trigger", 1, 0x8008, "trigger", 6, False),
            ("mode-2 sleep ignores the alarm a day later", 2, 0x000A, None, None, False),
            ("mode-2 sleep ends on the trigger", 2, 0x000A, "trigger", 15, True),
            ("mode-2 sleep ends on the radio link", 2, 0x000A, "link", 15, True),
        ]
        base = {}  # mode -> when its first sleep began (runs are deterministic)
        for n, (name, mode, intwake, event, after, ends) in enumerate(rows):
            with self.subTest(name):
                cfg = L.config_text(mode=mode, interval="00:00:20" if mode == 1 else "00:00:10")
                card = self.card("m%d.img" % n, files=[("GLOGCON.TXT", cfg)])
                kw = {}
                if event is not None:
                    t0 = base[mode]
                    at = "%.3fs" % (t0 + after)
                    if event == "link":
                        kw["link_at"] = at
                    else:
                        kw["inputs"] = [(at, "trigger", "low"), ("%.3fs" % (t0 + after + 1), "trigger", "high")]
                until = "86460s" if (mode == 2 and event is None) else "60s"
                r = L.run("emu", self.work, "sleep%d" % n, card=card, gps=L.fix_stream(self.work + "/fix.nmea"),
                          until=until, reglog=True, **kw)
                starts = sleeps(r, intwake)
                self.assertTrue(starts, "no sleep with INTWAKE 0x%X" % intwake)
                t0 = starts[0]
                base.setdefault(mode, t0)
                w = writes(r)
                if intwake == 0x8008:
                    seq = [(PCONP, 0x200), (VICIntEnable, 1 << 13)]
                    tail = [(INTWAKE, 0x8008), (EXTINT, 0x08), (PCON, 2)]
                else:
                    seq = [(VICIntEnClr, 1 << 13), (PCONP, 0)]
                    tail = [(INTWAKE, 0x000A), (EXTINT, 0x0A), (PCON, 2)]
                i = find_sequence(w, tail)
                self.assertGreaterEqual(i, 0)
                self.assertGreaterEqual(find_sequence(w[max(0, i - 4):i], seq), 0, "set-up before the sleep")
                wake = next((e[0] for e in timed(r) if e[0] > t0), None)
                if event is None and mode == 1:
                    # The alarm is 20 clock seconds on: the wake comes 19 to 20 s after the sleep began.
                    self.assertIsNotNone(wake)
                    self.assertTrue(19.0 <= wake - t0 <= 20.1, "woke after %.3f s" % (wake - t0))
                elif event is None:
                    self.assertIsNone(wake, "woke at %.3f s with no wake-up source" % (wake or 0))
                elif ends:
                    self.assertIsNotNone(wake)
                    self.assertAlmostEqual(wake - t0, after, delta=0.01)
                else:
                    self.assertIsNotNone(wake)
                    self.assertGreater(wake - t0, after + 1, "woke on the %s" % event)

    def test_waits_idle_with_their_wake_up_sources(self):
        # The power-control writes of the idle waits: the unused peripherals
        # unpowered after the clock set-up, at each capture and (the clock
        # too) in continuous logging, continuous logging's wake-up sources (a key, the logging-enable input as EINT0,
        # the link as EINT3, all classed FIQ) and then PCON idle between the
        # receive interrupts, and the capture's wake-up on the GPS port.
        uart1, eint0, eint3, uart0, rtc = 1 << 7, 1 << 14, 1 << 17, 1 << 6, 1 << 13
        cases = [
            ("continuous logging", 0, dict(gps=L.fix_stream(self.work + "/fix.nmea", 20), gps_once=True, until="12s"),
             [(PCONP, 0x118), (PINSEL1, 0x301), (EXTINT, 0x09), (VICIntSelect, rtc | uart1 | eint0 | eint3),
              (U1 + IER, 1), (VICIntEnable, uart1 | eint0 | eint3)],
             None),
            ("interval capture", 1, dict(gps=L.fix_stream(self.work + "/fix.nmea"), until="25s"),
             [(VICIntSelect, rtc | uart0), (U0 + IER, 1), (VICIntEnable, uart0)],
             [(VICIntEnClr, uart0), (U0 + IER, 0), (VICIntSelect, rtc)]),
        ]
        for name, mode, kw, wake_on, after in cases:
            with self.subTest(name):
                card = self.card("idle%d.img" % mode, files=[("GLOGCON.TXT", L.config_text(mode=mode, interval="00:00:20"))])
                r = L.run("emu", self.work, "idle%d" % mode, card=card, reglog=True, **kw)
                w = writes(r)
                self.assertEqual(w[len(INITIALIZE)], (PCONP, 0x318))
                i = find_sequence(w, wake_on)
                self.assertGreaterEqual(i, 0, "wake-up sources not set up")
                idles = [k for k in range(i, len(w)) if w[k] == (PCON, 1)]
                self.assertGreater(len(idles), 100, "the wait does not idle")
                # Between two idles the core writes nothing but what woke it
                # needs: in continuous logging the handler's end of interrupt.
                if mode == 0:
                    gaps = {w[k + 1] for k in idles[:200] if k + 1 < len(w)}
                    self.assertEqual(gaps, {(PCON, 1), (0xFFFFF030, 0)})
                else:
                    self.assertGreaterEqual(find_sequence(w, after, idles[-1]), 0, "wake-up source not undone")
                    self.assertIn((PCONP, 0x318), w[i - 40:i], "the capture unpowers the unused peripherals")

    def test_watchdog_reset_restarts_at_the_reset_vector(self):
        card = self.card(files=[("GLOGCON.TXT", L.config_text(mode=0))])
        r = L.run("emu", self.work, "reset", card=card, gps=L.fix_stream(self.work + "/fix.nmea", 20), gps_once=True,
                  link_at="15s", keys=[("20s", "9")], until="25s", reglog=True)
        entries = r.reglog
        resets = [i for i, e in enumerate(entries) if e[0] == "RESET"]
        self.assertEqual(len(resets), 1, r.stderr)
        i = resets[0]
        before = [(e[2], e[3]) for e in entries[i - 4:i]]
        self.assertEqual(before, [(WDTC, 0), (WDMOD, 0x03), (WDFEED, 0xAA), (WDFEED, 0x55)])
        self.assertEqual(entries[i][2], 0x00000000)
        after = [(e[2], e[3]) for e in entries[i + 1:i + 1 + len(INITIALIZE)]]
        self.assertEqual(after, INITIALIZE)
        self.assertEqual(r.stats["resets"], 1)


if __name__ == "__main__":
    L.setup_from_argv()
    unittest.main(verbosity=2)
