"""What a PC, a careless moment or a radio link at any time must not do to
the user's data, end to end: a PC's names are the same files to the logger,
"Format SD card" leaves a consistent card, a second test log replaces the
first, the interval-0 capture misses no record, the holdoff entry keeps its
arithmetic, and a radio link reaches the file manager within a few seconds
in every mode and wait, the records stored before it kept."""
import os
import re
import unittest

import scenario_lib as s
from scenario_lib import config_text, data, simulate

MENU_TITLE = b"Wayfarix File Manager and Diagnostics"


def all_lit_after(trace, t_ns):
    """The first time after t_ns at which all three LEDs are lit (the file manager waits for a key)."""
    edges = sorted({a for led in ("stat0", "stat1", "stat2") for a, _ in trace.lit(led) if a >= t_ns})
    for t in edges:
        if all(any(a <= t and (b is None or b > t) for a, b in trace.lit(led)) for led in ("stat0", "stat1", "stat2")):
            return t
    return None


def rmc_seconds(log):
    """The time of day, in seconds, of every RMC sentence in a log of records."""
    out = []
    for line in s.sentences(log):
        f = line.split(b",")
        if f[0].endswith(b"RMC") and len(f[1]) >= 6:
            out.append(int(f[1][0:2]) * 3600 + int(f[1][2:4]) * 60 + int(f[1][4:6]))
    return out


class PcNames(s.WorkDir):

    def test_a_pc_s_settings_and_log_are_the_logger_s_own(self):
        # mtools keeps Glogcon.txt as a long name over GLOGCON TXT, and
        # LOG0.txt as a bare 8.3 entry with the lower-case extension flag.
        card = self.card()
        card.put("Glogcon.txt", config_text(mode=1, interval="00:00:05", holdoff=1))
        card.put("LOG0.txt", b"a log the PC kept\r\n")
        r = simulate(self.work, card=card, gps=data("track.nmea"), until="40s", link_at="30s",
                     console_keys=[("32s", "1")])
        self.assertEqual(card.names(), ["Glogcon.txt", "LOG0.txt", "LOG1.txt"])
        self.assertEqual(card.read("LOG0.txt"), b"a log the PC kept\r\n")
        self.assertEqual(card.read("Glogcon.txt"), config_text(mode=1, interval="00:00:05", holdoff=1))
        # The PC's settings are in force: records, not the raw stream.
        self.assertGreater(len(rmc_seconds(card.read("LOG1.txt"))), 2)
        self.assertEqual(s.sentences(card.read("LOG1.txt"))[0][3:6], b"RMC")
        self.assertIn(b"\r\n\r\nGlogcon.txt\n\rLOG0.txt\n\rLOG1.txt\n\r\r\n\r\n", r.stdout)
        self.assertEqual(card.fsck_problems(), [])


class FullCard(s.WorkDir):

    def test_a_settings_file_that_could_not_be_written_is_not_left_empty(self):
        card = self.card("12M")
        listing = card.mtools("mdir", "::").stdout
        free = int(re.search(rb"([\d ]+) bytes free", listing).group(1).replace(b" ", b""))
        card.put("FILL.BIN", b"\xAA" * free)
        simulate(self.work, card=card, gps=data("track.nmea"), until="14s")
        # An empty GLOGCON.TXT would load as the defaults at every later start.
        self.assertNotIn("GLOGCON.TXT", card.names())
        self.assertEqual(card.read("FILL.BIN"), b"\xAA" * free)
        self.assertEqual(card.fsck_problems(), [])


class Format(s.WorkDir):

    def test_format_frees_the_whole_tree_and_keeps_the_label(self):
        card = self.card()
        fresh_free = card.mtools("mdir", "::").stdout.split(b"\n")[-2]
        card.mtools("mlabel", "::WAYFARIX")
        card.mtools("mmd", "::/DATA", "::/DATA/INNER", "::/DATA/INNER/DEEP")
        card.put("LOG0.txt", b"x" * 5000)
        for d in ("DATA", "DATA/INNER", "DATA/INNER/DEEP"):
            for n in range(12):
                card.put("%s/file %02d with a long name.bin" % (d, n), bytes([n]) * (3000 + 517 * n))
        r = simulate(self.work, card=card, gps=data("track.nmea"), until="30s", link_at="20s",
                     console_keys=[("21s", "4"), ("23s", "1")])
        # The listing after it is empty: the label that stays is no file.
        self.assertIn(b"1) Read directory\r\n", r.stdout)
        self.assertIn(b"Wayfarix\r\n\r\n\r\n\r\n\r\n\r\nWayfarix File Manager", r.stdout)
        self.assertNotIn(b"WAYFARIX\n\r", r.stdout)
        self.assertEqual(card.fsck_problems(), [])
        listing = card.mtools("mdir", "::").stdout
        self.assertIn(b"Volume in drive : is WAYFARIX", listing)
        self.assertEqual(listing.split(b"\n")[-2], fresh_free, listing)


class SmallerLosses(s.WorkDir):

    def test_a_second_test_log_replaces_the_first(self):
        # The first test log runs 8 s, the second 2 s, after a listing each.
        card = self.card()
        keys = [("21s", "6"), ("29s", " "), ("30s", "1"), ("31s", "6"), ("33s", " "), ("34s", "1")]
        simulate(self.work, card=card, gps=data("track.nmea"), until="36s", link_at="20s", console_keys=keys)
        log = card.read("Testlog.txt")
        self.assertGreater(len(log), 500)
        self.assertLess(len(log), 1400)  # two seconds' worth, not the first log's eight
        self.assertEqual(card.fsck_problems(), [])

    def test_interval_0_records_follow_each_other_second_by_second(self):
        # The capture ends with GLL, the last sentence of an epoch, and the
        # next epoch's RMC starts while the record is stored.
        card = self.card()
        card.put("GLOGCON.TXT", config_text(mode=1, interval="00:00:00", holdoff=1, log_what="RMC;GGA;GSA;VTG;GLL"))
        simulate(self.work, card=card, gps=data("track.nmea"), until="40s")
        seconds = rmc_seconds(card.read("LOG0.txt"))
        self.assertGreater(len(seconds), 15)
        steps = [b - a for a, b in zip(seconds, seconds[1:])]
        # An epoch is skipped only where the store overran the receive FIFO
        # (one that takes the log a new cluster), not after every record.
        self.assertTrue(set(steps) <= {1, 2}, steps)
        self.assertLessEqual(steps.count(2), len(steps) // 4, steps)

    def test_holdoff_entry_takes_only_digits_within_range(self):
        # Keys that are no digits are not taken; a value outside 1 to 99
        # brings the prompt again, where a bare line end keeps the holdoff.
        # (typed, refused, the holdoff shown afterwards)
        rows = [("12", False, 12), ("150", True, 12), ("/5", False, 5), ("////", False, 5), ("--9--", False, 9),
                ("99999999999", True, 9), ("0", True, 9)]
        keys = [("21s", "7")]
        t = 22
        for typed, refused, _ in rows:
            keys += [("%ds" % t, "4"), ("%ds" % (t + 1), typed + "\\r")]
            if refused:
                keys.append(("%.1fs" % (t + 1.5), "\\r"))
            t += 2
        card = self.card()
        r = simulate(self.work, card=card, gps=data("track.nmea"), until="%ds" % (t + 1), link_at="20s",
                     console_keys=keys)
        shown = [int(l.split(b"currently ")[1]) for l in r.stdout.split(b"\r\n") if l.startswith(b"4) Change Holdoff")]
        self.assertEqual(shown[1:], [v for _, _, v in rows])
        self.assertEqual(r.stdout.count(b"Enter your new Holdoff"), len(rows) + sum(1 for row in rows if row[1]))


# name, settings, receiver, link time, inputs
LINK_ROWS = [
    ("continuous logging", config_text(mode=0), "track.nmea", 30, None),
    ("interval 00:00:00", config_text(mode=1, interval="00:00:00", holdoff=1), "track.nmea", 30, None),
    ("interval 00:00:00, no fix", config_text(mode=1, interval="00:00:00", holdoff=1), "nofix.nmea", 30, None),
    ("every 10 s, no fix", config_text(mode=1, interval="00:00:10", holdoff=1), "nofix.nmea", 30, None),
    ("every 10 s, the link in a capture", config_text(mode=1, interval="00:00:10", holdoff=5), "track.nmea", 32,
     None),
    ("trigger sleep, interval 0, no fix", config_text(mode=2, interval="00:00:00", holdoff=1), "nofix.nmea", 30,
     [("20s", "trigger", "low"), ("20.2s", "trigger", "high")]),
    ("paused by the logging-enable input", config_text(mode=1, interval="00:00:00", holdoff=1), "track.nmea", 30,
     [("20s", "log_enable", "low")]),
]


class LinkReachesTheMenus(s.WorkDir):

    def test_within_a_few_seconds_in_every_mode_and_wait(self):
        for name, settings, gps, link, inputs in LINK_ROWS:
            with self.subTest(name):
                card = self.card()
                card.put("GLOGCON.TXT", settings)
                before = s.Card(os.path.join(self.work, "before.img"))
                before.put("GLOGCON.TXT", settings)
                simulate(self.work, card=before, gps=data(gps), until="%ds" % (link - 1), inputs=inputs)
                r = simulate(self.work, card=card, gps=data(gps), until="%ds" % (link + 10),
                             link_at="%ds" % link, inputs=inputs)
                self.assertIn(MENU_TITLE, r.stdout)
                menu = all_lit_after(r.trace, link * 1e9)
                self.assertIsNotNone(menu)
                self.assertLess(menu / 1e9 - link, 4.0)
                # What a run without the link had stored a second before it is on the card.
                self.assertTrue(card.read("LOG0.txt").startswith(before.read("LOG0.txt")))
                self.assertEqual(card.fsck_problems(), [])


if __name__ == "__main__":
    s.main()
