"""Logging end to end: the logger on a simulated board with a card, a
receiver replaying a stream, scripted inputs and a radio link. Each test is
one story; the card is read back with mtools, fsck.fat and gpsbabel."""
import os
import subprocess
import unittest

import scenario_lib as s
from scenario_lib import DEFAULT_CONFIG, cards, config_text, data, simulate

BYTE_NS = 10 * 1e9 / 4800  # one byte on the receiver's line
BLOCK = 512                 # continuous logging writes the log a card block at a time
STARTUP_NS = 1e9            # the receiver's start-up delay after power-on
BANNER = b"Wayfarix File Manager and Diagnostics"


def bytes_sent(on_ns, end_ns):
    """Bytes the receiver sends between switching on and end_ns."""
    return max(0, int((end_ns - on_ns - STARTUP_NS) / BYTE_NS))


def records(log):
    """A log of interval records as a list of sentence lists."""
    lines = [l + b"\n" for l in log.split(b"\n")[:-1]]
    out = []
    for l in lines:
        if l[3:6] == b"RMC":
            out.append([])
        out[-1].append(l) if out else out.append([l])
    return out


class Logging(s.WorkDir):

    def check_card(self, card):
        self.assertEqual(card.fsck_problems(), [])

    def test_first_start_on_an_empty_card_logs_the_raw_stream(self):
        # A new card, the receiver walking the route, three minutes of logging.
        card = self.card()
        stream = s.receiver_stream(data("track.nmea"))
        r = simulate(self.work, card=card, gps=data("track.nmea"), until="100s")

        self.assertEqual(card.read("GLOGCON.TXT"), DEFAULT_CONFIG)
        self.assertEqual(len(DEFAULT_CONFIG), 109)
        self.assertEqual(card.names(), ["GLOGCON.TXT", "LOG0.txt"])
        self.assertEqual(r.stats["radio"]["name"], "Wayfarix")
        self.check_card(card)

        log = card.read("LOG0.txt")
        self.assertNotIn(b"\0", log)
        self.assertEqual(len(log) % BLOCK, 0)
        self.assertIsNotNone(cards.stream_slice_at(stream, log), "the log is not the receiver's stream")
        # The second switch-on is continuous logging's; all it heard is on the
        # card but for the block still being filled (and the one being written).
        on = r.trace.intervals("gps_power")
        self.assertEqual(len(on), 2, on)
        heard = bytes_sent(on[1][0], 100e9)
        self.assertLessEqual(len(log), heard)
        self.assertGreaterEqual(len(log), heard - 1000 - stream.count(b"\0") * (heard // len(stream) + 1))

        # Every block is written and synced before the next one fills.
        halves = [i for led in ("stat0", "stat1") for i in r.trace.lit(led) if i[0] > on[1][0] and i[1]]
        self.assertEqual(len(halves), len(log) // BLOCK)
        worst = max(e - b for b, e in halves)
        self.assertLess(worst, 500 * BYTE_NS)
        card_st = r.stats["card"]
        mean = sum(e - b for b, e in halves) / len(halves)
        per_half = card_st["spi_bytes"] / len(halves)
        print("\nfirst start, 100 s: blocks read %d, written %d, spi bytes %d; %d halves written; service time"
              " of a half worst %.2f ms, mean %.2f ms; mean %.0f spi bytes per half, so about %.0f in the worst"
              % (card_st["blocks_read"], card_st["blocks_written"], card_st["spi_bytes"], len(halves),
                 worst / 1e6, mean / 1e6, per_half, per_half * worst / mean))

        # The log reads back: every whole sentence parses, gpsbabel makes the track.
        lines = s.sentences(log)
        self.assertTrue(all(s.parses(l) for l in lines), [l for l in lines if not s.parses(l)][:3])
        fixes = len(s.valid_rmc_times(log))
        self.assertGreater(fixes, 80)
        points = s.gpx_points(self.work, log)
        print("gpsbabel: %d track points, %d fixes" % (points, fixes))
        self.assertLessEqual(abs(points - fixes), 2, (points, fixes))

    def test_a_pc_finds_the_card_sound_after_logging(self):
        # The logger keeps every FAT copy up to date: fsck.fat finds nothing
        # at all, not even copies that differ.
        card = self.card()
        simulate(self.work, card=card, gps=data("track.nmea"), until="30s")
        code, text = card.fsck()
        self.assertEqual(code, 0, text)
        remarks = [l for l in text.splitlines()[1:] if l.strip() and "files," not in l]
        if card.fat_bits() == 32:
            # FAT32: the logger marks the FSInfo free count unknown before its
            # first change of the FAT, and a PC counts afresh; fsck.fat notes
            # the unknown count and must find nothing else.
            unknown = [l for l in remarks if l.startswith("Free cluster summary uninitialized")]
            self.assertLessEqual(len(unknown), 1, text)
            remarks = [l for l in remarks if l not in unknown]
        self.assertEqual(remarks, [], text)

    def test_a_real_receiver_capture_goes_to_the_card_unchanged(self):
        capture = s.shared_nmea("nd-1005.log")
        if capture is None:
            self.skipTest("the shared receiver captures are not here")
        card = self.card()
        stream = s.receiver_stream(capture)
        simulate(self.work, card=card, gps=capture, until="60s")
        log = card.read("LOG0.txt")
        self.assertGreater(len(log), 0)
        self.assertEqual(len(log) % BLOCK, 0)
        self.assertIsNotNone(cards.stream_slice_at(stream, log))
        source_ok = {l for l in s.sentences(stream) if s.parses(l)}
        for l in s.sentences(log):
            if l in source_ok:
                continue
            self.assertIn(l, s.sentences(stream))
        self.assertGreater(s.gpx_points(self.work, log), 0)

    def test_zero_bytes_of_a_binary_receiver_never_reach_the_log(self):
        capture = s.shared_nmea("bu303b-nofix.log")
        if capture is None:
            self.skipTest("the shared receiver captures are not here")
        card = self.card()
        stream = s.receiver_stream(capture)
        self.assertGreater(stream.count(b"\0"), 1000)
        simulate(self.work, card=card, gps=capture, until="40s")
        log = card.read("LOG0.txt")
        self.assertGreaterEqual(len(log), 2000)  # about 800 non-zero bytes in each 3200 sent
        self.assertNotIn(b"\0", log)
        self.assertIsNotNone(cards.stream_slice_at(stream, log))

    def test_interval_records_skip_the_receivers_no_fix_sentences(self):
        # A receiver that starts without time or fix (empty fields, status V).
        capture = s.shared_nmea("telit-he910.log")
        if capture is None:
            self.skipTest("the shared receiver captures are not here")
        card = self.interval_card(mode=1, interval="00:00:05", holdoff=2)
        stream = s.receiver_stream(capture)
        simulate(self.work, card=card, gps=capture, until="120s")
        recs = self.check_records(card.read("LOG1.txt"), stream)
        self.assertGreaterEqual(len(recs), 4)
        # This receiver sends GGA before RMC, so a record's GGA may belong to
        # the next second: one or two track points per record.
        points = s.gpx_points(self.work, card.read("LOG1.txt"))
        self.assertTrue(len(recs) <= points <= 2 * len(recs), (points, len(recs)))

    def test_without_a_fix_interval_logging_waits_and_stores_nothing(self):
        card = self.interval_card(mode=1, interval="00:00:10", holdoff=1)
        r = simulate(self.work, card=card, gps=data("nofix.nmea"), until="60s")
        self.assertEqual(card.read("LOG1.txt"), b"")
        self.assertEqual(self.stores(r, 8e9), [])
        self.assertEqual(r.stats["leds"]["stat0"], "on")  # lit for the whole capture
        self.assertTrue(r.stats["gps"]["powered"])

    def interval_card(self, **settings):
        """A card on which the logger made its files once, then our settings."""
        card = self.card()
        self.first_boot(card)
        card.put("GLOGCON.TXT", config_text(**settings))
        return card

    def check_records(self, log, stream, holdoff_lines=("RMC", "GGA", "GSA")):
        src = set(l + b"\n" for l in stream.split(b"\n"))
        recs = records(log)
        for rec in recs:
            self.assertEqual([l[3:6].decode() for l in rec], list(holdoff_lines), rec)
            self.assertEqual(rec[0].split(b",")[2], b"A", rec[0])
            for l in rec:
                self.assertTrue(l in src, "not a sentence the receiver sent: %r" % l)
                self.assertTrue(s.parses(l), l)
        return recs

    def stores(self, r, after_ns=None):
        """The interval records' stores (stat2 lit) after after_ns; by default
        after the receiver's second switch-on (the first is the start-up's
        WAAS command), however long the start-up took on the card."""
        if after_ns is None:
            after_ns = r.trace.intervals("gps_power")[1][0]
        return [i for i in r.trace.lit("stat2") if i[0] > after_ns and i[1]]

    def test_interval_logging_every_30_seconds_with_the_receiver_off_between(self):
        card = self.interval_card(mode=1, interval="00:00:30", holdoff=3)
        stream = s.receiver_stream(data("track.nmea"))
        r = simulate(self.work, card=card, gps=data("track.nmea"), until="200s")

        self.assertEqual(card.names(), ["GLOGCON.TXT", "LOG0.txt", "LOG1.txt"])
        self.check_card(card)
        recs = self.check_records(card.read("LOG1.txt"), stream)

        on = [i for i in r.trace.intervals("gps_power")][1:]  # the first is the start-up's WAAS command
        stores = self.stores(r, on[0][0])
        self.assertEqual(len(stores), len(recs))
        self.assertGreaterEqual(len(recs), 5)
        # One receiver switch-on per record, each store inside it, and the
        # receiver off for the 30 s between the end of a store and the next wake.
        for (b, e), (sb, se) in zip(on, stores):
            self.assertTrue(b < sb and (e is None or se <= e < se + 0.1e9), ((b, e), (sb, se)))
        gaps = [on[i + 1][0] - on[i][1] for i in range(len(on) - 1)]
        for g in gaps:
            self.assertAlmostEqual(g / 1e9, 30, delta=1.01)
        # A record follows the one before by the interval plus its capture time.
        for i in range(len(stores) - 1):
            period = stores[i + 1][0] - stores[i][0]
            capture = stores[i + 1][0] - on[i + 1][0]
            self.assertAlmostEqual(period / 1e9, 30 + capture / 1e9, delta=1.1)
        # gpsbabel makes one track point of every record.
        self.assertEqual(s.gpx_points(self.work, card.read("LOG1.txt")), len(recs))
        awake = [(e - b) / 1e6 for b, e in on if e]
        capture = [(st[0] - b) / 1e6 for (b, e), st in zip(on, stores)]
        store = [(e - b) / 1e6 for b, e in stores]
        card_st = r.stats["card"]
        print("\ninterval 30 s, holdoff 3, 200 s: %d records; blocks read %d, written %d; awake per record %s ms;"
              " capture (receiver start-up + fix + sentences) %s ms; store %s ms" % (
                  len(recs), card_st["blocks_read"], card_st["blocks_written"],
                  [round(a) for a in awake], [round(c) for c in capture], [round(x, 1) for x in store]))

    def test_records_keep_the_fixed_order_whatever_the_order_in_the_file(self):
        # Interval 00:00:00: one record after the other with the receiver on.
        card = self.interval_card(mode=1, log_what="GLL;GSV;RMC", interval="00:00:00", holdoff=1)
        stream = s.receiver_stream(data("track.nmea"))
        r = simulate(self.work, card=card, gps=data("track.nmea"), until="40s")
        recs = self.check_records(card.read("LOG1.txt"), stream, ("RMC", "GSV", "GSV", "GSV", "GLL"))
        # The receiver sends without pause, so the next epoch's RMC starts
        # while a record is being stored and overruns the GPS port; that
        # sentence is lost, never logged damaged: a record every other epoch.
        self.assertGreaterEqual(len(recs), 14)
        for rec in recs:  # a whole GSV group, in its own order
            self.assertEqual([l.split(b",")[2] for l in rec[1:4]], [b"1", b"2", b"3"])
        self.assertEqual(len(r.trace.intervals("gps_power")), 2)  # on from the first capture to the end

    def test_waas_command_goes_out_once_in_continuous_logging_and_at_every_wake_in_interval_logging(self):
        cmd = "$PSRF151,01*0F\r\n"
        card = self.interval_card(waas=1)
        r = simulate(self.work, card=card, gps=data("track.nmea"), until="30s")
        self.assertEqual(r.stats["gps"]["received"], cmd * 2)  # start-up, then after the first half
        card = self.interval_card(mode=1, interval="00:00:10", holdoff=1, waas=1)
        r = simulate(self.work, card=card, gps=data("track.nmea"), until="60s")
        recs = records(card.read("LOG1.txt"))
        wakes = len(r.trace.intervals("gps_power")) - 2  # not the start-up's, not the first capture's
        self.assertGreaterEqual(wakes, 2)
        self.assertEqual(r.stats["gps"]["received"], cmd * (1 + wakes))
        self.assertGreaterEqual(len(recs), wakes)

    def test_every_waas_on_record_holds_whole_sentences_as_sent(self):
        # The receiver kept sending while the last record was stored: the
        # port overran, and sending the WAAS command at the next wake must
        # not hide that, or what the port held is glued to the new stream.
        six = ("RMC", "GGA", "GSA", "GSV", "GSV", "GSV", "VTG", "GLL")
        stream = s.receiver_stream(data("track.nmea")).replace(b"\0", b"")  # a record starts at a "$"
        for holdoff in (1, 3):
            with self.subTest(holdoff=holdoff):
                card = self.interval_card(mode=1, log_what="RMC;GGA;GSA;GSV;VTG;GLL", interval="00:00:10",
                                          holdoff=holdoff, waas=1)
                simulate(self.work, card=card, gps=data("track.nmea"), until="240s")
                self.assertGreaterEqual(len(self.check_records(card.read("LOG1.txt"), stream, six)), 10)

    def test_a_link_during_a_capture_stores_the_record_it_completes_and_never_waits_long_without_one(self):
        # Records every 10 s with holdoff 5: the second is captured from
        # about 22 s to 27.5 s; the link comes up at 24.5 s, in its middle.
        card = self.interval_card(mode=1, interval="00:00:10", holdoff=5)
        r = simulate(self.work, card=card, gps=data("track.nmea"), until="40s", link_at="24.5s")
        self.assertEqual(len(records(card.read("LOG1.txt"))), 2)
        self.assertEqual(len(self.stores(r)), 2)
        self.assertIn(BANNER, r.stdout)
        # Without a fix the capture gives up the holdoff plus 2 s after the
        # link, and the menus come.
        card = self.interval_card(mode=1, interval="00:00:10", holdoff=5)
        r = simulate(self.work, card=card, gps=data("nofix.nmea"), until="29s", link_at="20s")
        self.assertIn(BANNER, r.stdout)
        self.assertEqual(card.read("LOG1.txt"), b"")

    def test_bluetooth_off_in_the_settings_switches_the_radio_off_after_start_up(self):
        card = self.interval_card(bt=0)
        r = simulate(self.work, card=card, gps=data("track.nmea"), until="30s")
        self.assertEqual(r.stats["radio"]["name"], "Wayfarix")  # named during start-up all the same
        self.assertFalse(r.stats["radio"]["powered"])
        self.assertGreater(len(card.read("LOG1.txt")), 0)

    def test_trigger_logs_one_record_per_pulse_and_a_wake_with_the_trigger_high_ends_logging(self):
        card = self.interval_card(mode=2, interval="00:00:00", holdoff=1)
        stream = s.receiver_stream(data("track.nmea"))
        pulses = [30, 60, 90]
        inputs = []
        for t in pulses:
            inputs += [("%ds" % t, "trigger", "low"), ("%d.2s" % t, "trigger", "high")]
        # The link wakes the logger from its trigger sleep while the trigger is high.
        r = simulate(self.work, card=card, gps=data("track.nmea"), until="150s", inputs=inputs, link_at="120s")

        recs = self.check_records(card.read("LOG1.txt"), stream)
        stores = [i[0] / 1e9 for i in self.stores(r)]
        self.assertEqual(len(recs), 1 + len(pulses), stores)  # the first is the start's
        for t, st in zip(pulses, stores[1:]):
            self.assertTrue(t < st < t + 10, (t, st))
        banner = r.stdout.find(BANNER)
        self.assertGreater(banner, 0)
        self.assertFalse([x for x in stores if x > 120], stores)
        self.assertEqual(r.stats["gps"]["powered"], False)
        self.check_card(card)

    def test_logging_enable_low_stops_continuous_logging_and_keeps_what_was_heard(self):
        card = self.card()
        stream = s.receiver_stream(data("track.nmea"))
        r = simulate(self.work, card=card, gps=data("track.nmea"), until="80s",
                     inputs=[("60s", "log_enable", "low")])
        log = card.read("LOG0.txt")
        self.assertIsNotNone(cards.stream_slice_at(stream, log))
        on = r.trace.intervals("gps_power")
        self.assertAlmostEqual(on[1][1] / 1e9, 60, delta=0.1)  # the receiver goes off at once
        heard = bytes_sent(on[1][0], 60e9)
        self.assertLessEqual(len(log), heard)
        self.assertGreaterEqual(len(log), heard - 500 - 10)  # the half being filled is written too
        self.assertEqual(r.stats["leds"]["blink"], "stat2 500000/500000")  # stopped with no radio link
        self.check_card(card)

    def test_radio_link_ends_continuous_logging_for_the_menus(self):
        card = self.card()
        r = simulate(self.work, card=card, gps=data("track.nmea"), until="70s", link_at="40s")
        log = card.read("LOG0.txt")
        on = r.trace.intervals("gps_power")
        # Everything heard up to the link is on the card, the half being
        # filled included (at most a FIFO's worth still on its way).
        self.assertLessEqual(len(log), bytes_sent(on[1][0], 40e9))
        self.assertGreaterEqual(len(log), bytes_sent(on[1][0], 40e9) - 20)
        self.assertIn(BANNER, r.stdout)
        self.check_card(card)

    def test_logging_enable_low_holds_interval_logging(self):
        card = self.interval_card(mode=1, interval="00:00:10", holdoff=1)
        r = simulate(self.work, card=card, gps=data("track.nmea"), until="140s",
                     inputs=[("50s", "log_enable", "low"), ("110s", "log_enable", "high")])
        stores = [i[0] / 1e9 for i in self.stores(r)]
        self.assertFalse([t for t in stores if 62 < t < 110], stores)
        self.assertTrue([t for t in stores if 110 < t < 116], stores)
        self.assertTrue([t for t in stores if t < 50], stores)
        blinks = [b for b, e in r.trace.lit("stat0") if 62e9 < b < 108e9]
        self.assertGreater(len(blinks), 10)  # stat0 blinks while the logger waits
        self.assertEqual(len(records(card.read("LOG1.txt"))), len(stores))

    def test_radio_link_ends_interval_logging_at_the_next_wake_up(self):
        # The link comes up half way between two wakes (every 20 s from
        # about 8 s, give or take the second the start-up takes on the card).
        card = self.interval_card(mode=1, interval="00:00:20", holdoff=1)
        r = simulate(self.work, card=card, gps=data("track.nmea"), until="140s", link_at="59s")
        stores = [i[0] / 1e9 for i in self.stores(r)]
        self.assertTrue(stores and all(t < 59 for t in stores), stores)
        on = r.trace.intervals("gps_power")
        self.assertTrue(all(b < 59e9 for b, e in on), on)  # not switched on again at the wake
        self.assertIn(BANNER, r.stdout)
        self.assertEqual(len(records(card.read("LOG1.txt"))), len(stores))


def rmc_times(log):
    """The UTC of every RMC sentence with status A in the log, in order,
    with the position where its sentence ends, as pynmea2 reads them."""
    import datetime
    import pynmea2
    out = []
    at = 0
    for line in log.split(b"\n"):
        at += len(line) + 1
        if line[3:6] != b"RMC":
            continue
        try:
            m = pynmea2.parse(line.decode("ascii").strip(), check=True)
        except (pynmea2.ParseError, UnicodeDecodeError):
            continue
        if m.status == "A":
            out.append((datetime.datetime.combine(m.datestamp, m.timestamp), at))
    return out


def fat_time(t):
    """A time as a FAT entry holds it: whole seconds, two at a time."""
    return t.replace(second=t.second - t.second % 2, microsecond=0)


UNKNOWN = (s.datetime.datetime(1980, 1, 1), s.datetime.datetime(1980, 1, 1))


class FileDates(s.WorkDir):
    """Every file is dated from the receiver's UTC: created at the first RMC
    sentence with a fix the logger saw, modified at the latest one."""

    def check_mdir(self, card, name, when):
        """mdir shows the modification to the minute."""
        import re
        listing = card.mtools("mdir", "::" + name).stdout.decode()
        shown = re.search(r"(\d{4})-(\d\d)-(\d\d) +(\d+):(\d\d)", listing)
        self.assertIsNotNone(shown, listing)
        self.assertEqual(tuple(int(g) for g in shown.groups()),
                         (when.year, when.month, when.day, when.hour, when.minute), listing)

    def test_continuous_logging_dates_log_test_log_and_settings(self):
        card = self.card()
        keys = [("36s", "6"), ("44s", " "), ("46s", "7"), ("47s", "9")]
        simulate(self.work, card=card, gps=data("track.nmea"), until="50s", link_at="35s", console_keys=keys)
        self.assertEqual(card.fsck_problems(), [])
        dates = card.dates()
        log = card.read("LOG0.txt")
        times = rmc_times(log)
        self.assertGreater(len(times), 10)
        modified, created = dates["LOG0.txt"]
        self.assertEqual(created, fat_time(times[0][0]))
        # The modification is the latest fix in what was written before the
        # last write of the log: one of its last halves.
        last = [fat_time(t) for t, end in times if end > len(log) - 1500]
        self.assertIn(modified, last)
        self.check_mdir(card, "LOG0.txt", modified)

        test_log = card.read("Testlog.txt")
        test_times = rmc_times(test_log)
        self.assertGreater(len(test_times), 3)
        t_modified, t_created = dates["Testlog.txt"]
        self.assertEqual(t_created, modified, "made at the latest time known then")
        self.assertIn(t_modified, [fat_time(t) for t, end in test_times if end > len(test_log) - 1500])
        # Saved from the settings menu after the test log: dated so.
        self.assertEqual(dates["GLOGCON.TXT"], (t_modified, t_modified))
        self.assertEqual(card.read("GLOGCON.TXT"), DEFAULT_CONFIG)

    def test_until_a_fix_files_are_dated_1980_01_01(self):
        card = self.card()
        simulate(self.work, card=card, gps=data("nofix.nmea"), until="30s")
        self.assertEqual(card.fsck_problems(), [])
        dates = card.dates()
        self.assertEqual(dates["GLOGCON.TXT"], UNKNOWN)
        self.assertEqual(dates["LOG0.txt"], UNKNOWN)
        self.assertGreater(len(card.read("LOG0.txt")), 1000)
        self.check_mdir(card, "LOG0.txt", UNKNOWN[0])

    def test_interval_logging_dates_the_log_by_its_records(self):
        card = self.card()
        self.first_boot(card)
        card.put("GLOGCON.TXT", config_text(mode=1, interval="00:00:05", holdoff=1))
        simulate(self.work, card=card, gps=data("track.nmea"), until="48s", link_at="45s")
        self.assertEqual(card.fsck_problems(), [])
        times = [t for t, _ in rmc_times(card.read("LOG1.txt"))]
        self.assertGreater(len(times), 4)
        self.assertEqual(card.dates()["LOG1.txt"], (fat_time(times[-1]), fat_time(times[0])))
        self.check_mdir(card, "LOG1.txt", fat_time(times[-1]))


class Naming(s.WorkDir):

    def boots(self, card, n):
        for _ in range(n):
            simulate(self.work, card=card, gps=data("track.nmea"), until="10s")

    def logs(self, card):
        return {n: card.read(n) for n in card.names() if n.startswith("LOG")}

    def test_five_logs_make_the_next_one_log5(self):
        card = self.card()
        self.boots(card, 5)
        before = self.logs(card)
        self.assertEqual(sorted(before), ["LOG%d.txt" % i for i in range(5)])
        self.boots(card, 1)
        after = self.logs(card)
        self.assertEqual(sorted(after), sorted(list(before) + ["LOG5.txt"]))
        for name, content in before.items():
            self.assertEqual(after[name], content, name)
        self.assertEqual(card.fsck_problems(), [])

    def test_a_gap_in_the_numbers_is_filled_first(self):
        card = self.card()
        self.boots(card, 3)
        card.delete("LOG1.txt")
        before = self.logs(card)
        self.boots(card, 1)
        after = self.logs(card)
        self.assertEqual(sorted(after), ["LOG0.txt", "LOG1.txt", "LOG2.txt"])
        for name, content in before.items():
            self.assertEqual(after[name], content, name)

    def test_files_a_pc_left_are_untouched(self):
        # A card that has been in a PC: a long-named file, a sub-directory
        # with a file in it, a deleted entry between them.
        card = self.card()
        notes = b"Route notes, day 1\r\n" * 40
        photo = bytes(range(256)) * 30
        card.put("Holiday route notes.txt", notes)
        card.put("OLD.TXT", b"gone\r\n")
        card.mtools("mmd", "::DCIM")
        card.put("DCIM/IMG_0001.JPG", photo)
        card.delete("OLD.TXT")
        card.put("TRACKS.GPX", b"<gpx/>\n")
        sub_before = card.mtools("mdir", "-b", "::DCIM").stdout

        simulate(self.work, card=card, gps=data("track.nmea"), until="20s")

        self.assertEqual(card.names(), ["DCIM/", "GLOGCON.TXT", "Holiday route notes.txt", "LOG0.txt", "TRACKS.GPX"])
        self.assertEqual(card.read("Holiday route notes.txt"), notes)
        self.assertEqual(card.read("TRACKS.GPX"), b"<gpx/>\n")
        self.assertEqual(card.read("DCIM/IMG_0001.JPG"), photo)
        self.assertEqual(card.mtools("mdir", "-b", "::DCIM").stdout, sub_before)
        self.assertGreater(len(card.read("LOG0.txt")), 0)
        self.assertEqual(card.fsck_problems(), [])

    def test_a_card_with_all_255_logs_keeps_every_one(self):
        card = self.card()
        self.boots(card, 1)
        for i in range(1, 255):
            card.put("LOG%d.txt" % i, b"old log %d\r\n" % i)
        subprocess.run(["python3", os.path.join(s.SOURCE, "tools", "scenario_card.py"), card.path], check=True)
        before = self.logs(card)
        self.assertEqual(len(before), 255)
        r = simulate(self.work, card=card, gps=data("track.nmea"), until="40s")
        after = self.logs(card)
        self.assertEqual(after, before)
        self.assertEqual(card.fsck_problems(), [])
        print("\nall 255 logs present: leds %s" % r.stats["leds"])


if __name__ == "__main__":
    s.main()
