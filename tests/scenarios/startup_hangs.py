"""Start-up with a board part that never answers. The logger waits for the
clock's first second, for the receiver's WAAS answer and for the radio
module's command mode without a time-out, with one LED lit for the stage it
waits in. Each row boots a sound card with one part failing, a radio link up
early, and checks what the user is left with: the LEDs (from --stats and the
trace), the console, the card, and the README's LED table row for the LED
that stays lit."""
import os
import re
import unittest

import scenario_lib as s
from scenario_lib import DEFAULT_CONFIG, config_text, data, simulate

UNTIL = "90s"
LINK_AT = "20s"
HELD_BY_NS = 10e9  # a start-up wait begins within the first 10 s of a run
BANNER = b"Wayfarix File Manager and Diagnostics"
# A receiver that only ever reports "no fix" in GGA sentences: no N, so never
# the awaited N, M, E, A, 1, 5, 1.
GGA_NO_FIX = b"$GPGGA,,,,,,0,00,,,M,,M,,*66\r\n" * 8

WAAS_STAGE_NS = 3e9  # the receiver stage of a start-up that goes on: on to off
# name, options, settings on the card (None: none, the logger makes the
# defaults), receiver stream ("track": tests/data/scenarios/track.nmea,
# "gga": GGA_NO_FIX), the LED held lit for good (None: start-up ends and the
# link brings the menus), receiver and radio module powered at the end, and
# the README's LED table row that says so, with words its meaning must have.
ROWS = [
    ("a sound board", [], None, "track", None, False, True,
     ("all three lit", "the file manager is waiting for a key")),
    ("a silent receiver", ["--gps-fault", "silent"], None, "track", "stat0", True, False,
     ("stat0 lit", "a receiver that sends nothing")),
    ("a receiver that never acknowledges WAAS and sends no N", ["--gps-fault", "no-waas-ack"], None, "gga",
     "stat0", True, False, ("stat0 lit", "nothing with those characters")),
    ("a receiver that never acknowledges WAAS but sends ordinary sentences", ["--gps-fault", "no-waas-ack"], None,
     "track", None, False, True, ("stat0 lit", "ordinary sentences also bring")),
    ("a clock crystal that never starts", ["--rtc-fault", "no-crystal"], None, "track", "stat2", False, False,
     ("stat2 lit", "crystal does not start")),
    ("a radio module that never answers its command mode", ["--radio-fault", "mute"], None, "track", "stat1",
     False, True, ("stat1 lit", "never answers in its command mode")),
    # The module is named at every start, whatever the settings say.
    ("a mute radio module with Bluetooth off in the settings", ["--radio-fault", "mute"], config_text(bt=0),
     "track", "stat1", False, True, ("stat1 lit", "never answers in its command mode")),
]
LEDS = ("stat0", "stat1", "stat2")


def readme_led_rows():
    """The LED table of the README: pattern -> meaning."""
    with open(os.path.join(s.SOURCE, "README.md")) as f:
        text = f.read()
    table = text[text.index("| Pattern |"):]
    rows = {}
    for line in table.splitlines()[2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        rows[cells[0]] = " ".join(cells[1:])
    return rows


def meaning_of(rows, pattern):
    """The meaning the README gives the pattern, its Markdown escapes undone."""
    return re.sub(r"\\(.)", r"\1", rows[pattern])


class Hangs(s.WorkDir):

    def stream(self, kind):
        if kind == "track":
            return data("track.nmea")
        path = os.path.join(self.work, "gga.nmea")
        with open(path, "wb") as f:
            f.write(GGA_NO_FIX)
        return path

    def test_each_start_up_wait_holds_its_led_as_the_readme_says(self):
        readme = readme_led_rows()
        for name, options, settings, stream, held, gps_on, radio_on, (pattern, words) in ROWS:
            with self.subTest(name):
                card = self.card()
                if settings is not None:
                    card.put("GLOGCON.TXT", settings)
                r = simulate(self.work, card=card, gps=self.stream(stream), until=UNTIL, link_at=LINK_AT,
                             extra=options)
                self.assertIn(words, meaning_of(readme, pattern))
                leds = r.stats["leds"]
                self.assertIsNone(leds["blink"], leds)
                self.assertEqual(r.stats["gps"]["powered"], gps_on)
                self.assertEqual(r.stats["radio"]["powered"], radio_on)
                self.assertEqual(card.read("GLOGCON.TXT"), settings or DEFAULT_CONFIG,
                                 "the settings are loaded or made before the waits")
                if held is None:
                    # Start-up ended: the log exists, the module has its name,
                    # and the link brought the file manager, all three lit.
                    self.assertEqual({led: leds[led] for led in LEDS}, dict.fromkeys(LEDS, "on"))
                    waas_on, waas_off = r.trace.intervals("gps_power")[0]
                    self.assertLess(waas_off - waas_on, WAAS_STAGE_NS)
                    self.assertIn(BANNER, r.stdout)
                    self.assertEqual(card.names(), ["GLOGCON.TXT", "LOG0.txt"])
                    self.assertEqual(r.stats["radio"]["name"], "Wayfarix")
                    continue
                self.assertEqual(leds, dict(dict.fromkeys(LEDS, "off"), **{held: "on", "blink": None}))
                # Lit without a break from early in the run to its end, and
                # nothing else lit meanwhile.
                since = r.trace.lit(held)[-1]
                self.assertIsNone(since[1])
                self.assertLess(since[0], HELD_BY_NS)
                for other in LEDS:
                    if other != held:
                        self.assertEqual([i for i in r.trace.lit(other) if i[1] is None or i[1] > since[0]], [],
                                         other)
                # What the user is left with: no word on the console, no menu
                # though the link is up, no log file, the module unnamed.
                self.assertEqual(r.stdout.strip(b"\r\n"), b"")
                self.assertEqual(card.names(), ["GLOGCON.TXT"])
                self.assertEqual(r.stats["radio"]["name"], "")
                self.assertEqual(pattern, held + " lit")
                print("%s: %s lit from %.2f s to the end (%s)" % (name, held, since[0] / 1e9, UNTIL))


if __name__ == "__main__":
    s.main()
