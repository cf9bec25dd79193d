"""The console menus end to end: a user on the radio link presses keys (a
console script), the transcript is what the user's side received, byte for
byte, and the card is read back with mtools afterwards.

Every session starts the same way: a fresh card, the logger starts in
continuous logging, the radio link comes up at 20 s and the file manager
menu appears; keys follow from 21 s on, one second apart."""
import unittest

import scenario_lib as s
from scenario_lib import DEFAULT_CONFIG, config_text, data, simulate

LINK = 20
TEXTS = s.firmware_texts.texts()
MENU = TEXTS["file_manager_menu_text"]
ENTRY = b"\r\n\r\n"  # what the file manager prints on entry, before its menu
settings_menu = s.firmware_texts.settings_menu


def listing(*names):
    return b"\r\n\r\n" + b"".join(n.encode() + b"\n\r" for n in names) + b"\r\n\r\n"


def log_what_menu(rmc, gga, gsa, gsv):
    onoff = lambda b: "on" if b else "off"
    return (TEXTS["log_what_menu_text"] + ("1) RMC %s\r\n2) GGA %s\r\n3) GSA %s\r\n4) GSV %s\r\n" % (
        onoff(rmc), onoff(gga), onoff(gsa), onoff(gsv))).encode() + TEXTS["log_what_quit_text"])


TO_SETTINGS = (b"\r\n\r\nGLOGCON.txt deleted.\r\n\r\n" b"Here comes the settings menu...\r\n\r\r\n")
SAVING = TEXTS["saving_settings_text"]
TIME_PROMPT = TEXTS["time_prompt_text"]
HOLDOFF_PROMPT = TEXTS["holdoff_prompt_text"]


class Session(s.WorkDir):

    def session(self, keys, until=None, card=None, gps=None, step=1.0, extra_keys=()):
        """keys: one console script text per step, from 21 s on."""
        self.card_ = card or self.card()
        times = [LINK + 1 + step * i for i in range(len(keys))]
        script = [("%.3fs" % t, k) for t, k in zip(times, keys) if k is not None]
        script += [("%.3fs" % t, k) for t, k in extra_keys]
        script.sort(key=lambda x: float(x[0][:-1]))
        until = until or "%ds" % (times[-1] + 3)
        self.run_ = simulate(self.work, card=self.card_, gps=gps or data("track.nmea"), until=until,
                             console_keys=script, link_at="%ds" % LINK)
        return self.run_.stdout


class FileManager(Session):

    def test_list_read_delete_and_unknown_keys(self):
        out = self.session(["1", "2", "GLOGCON.TXT\\r", "3", "NOPE.TXT\\r", "3", "LOG0.txt\\r", "1", "8", "0"])
        self.assertEqual(
            out,
            ENTRY + MENU
            + listing("GLOGCON.TXT", "LOG0.txt") + MENU
            + b"\r\nEnter the name of the file you wish to read: GLOGCON.TXT\r\n\r\n" + DEFAULT_CONFIG
            + b"\r\n\r\nEnd.\r\n\r\n" + MENU
            + b"\r\nEnter the name of the file you wish to delete: NOPE.TXT\r\nFailed.\r\n" + MENU
            + b"\r\nEnter the name of the file you wish to delete: LOG0.txt\r\nDone.\r\n" + MENU
            + listing("GLOGCON.TXT") + MENU
            + MENU + MENU)
        self.assertEqual(self.card_.names(), ["GLOGCON.TXT"])
        self.assertEqual(self.card_.fsck_problems(), [])

    def test_keys_typed_while_the_menu_prints_are_dropped_and_zero_bytes_are_not_shown(self):
        card = self.card()
        self.first_boot(card)
        card.put("NULS.TXT", b"ab\0cd\0\0ef\r\n")
        # "8" reprints the menu; the "1" typed 10 ms later arrives while the
        # menu is still on its way out, and is dropped.
        out = self.session(["8", None, "2", "NULS.TXT\\r"], card=card, extra_keys=[(LINK + 1.01, "1")])
        self.assertEqual(
            out,
            ENTRY + MENU + MENU
            + b"\r\nEnter the name of the file you wish to read: NULS.TXT\r\n\r\nabcdef\r\n"
            + b"\r\n\r\nEnd.\r\n\r\n" + MENU)

    def test_reading_a_log_prints_it_and_a_missing_file_leads_to_the_settings_menu(self):
        out = self.session(["2", "LOG0.txt\\r", None, None, "2", "NOSUCH.TXT\\r", "9"], step=1.0)
        log = self.card_.read("LOG0.txt")
        self.assertGreater(len(log), 1000)
        self.assertIn(b"Enter the name of the file you wish to read: LOG0.txt\r\n\r\n" + log
                      + b"\r\n\r\nEnd.\r\n\r\n" + MENU, out)
        # A file that cannot be opened ends the file manager; the settings
        # menu follows with the configuration file still on the card.
        self.assertIn(b"NOSUCH.TXT\r\n\r\n\r\nFailed to open file.\r\n" + settings_menu(), out)
        self.assertTrue(out.endswith(settings_menu() + SAVING + ENTRY + MENU), out[-300:])
        self.assertEqual(self.card_.read("GLOGCON.TXT"), DEFAULT_CONFIG)

    def test_format_empties_the_root_directory(self):
        out = self.session(["4", "1", "4", "1"])
        self.assertEqual(out, ENTRY + MENU + MENU + listing() + MENU + MENU + listing() + MENU)
        self.assertEqual(self.card_.names(), [])
        self.assertEqual(self.card_.fsck_problems(), [])

    def test_listen_to_the_receiver_and_talk_to_it_until_control_s(self):
        out = self.session(["5", "$PSRF151,01*0F\\r\\n", None, "\\x13", "1"])
        start = out.index(MENU, len(ENTRY)) + len(MENU)
        passed = out[start:out.index(MENU, start)]
        stream = s.receiver_stream(data("track.nmea"))
        lines = s.sentences(passed)[1:]  # the first may be cut
        self.assertGreater(len(lines), 5)
        ours = [l for l in lines if l + b"\n" in stream]
        self.assertTrue(all(s.parses(l) for l in ours))
        # What we typed went to the receiver; its answer came back to us.
        self.assertTrue(any(b"PSRF151,ACK" in l for l in lines), lines)
        self.assertEqual(self.run_.stats["gps"]["received"].count("$PSRF151,01*0F\r\n"), 2)
        self.assertEqual(len(lines), len(ours) + 1)
        # Control-S: the receiver goes off and the menu comes back.
        on = self.run_.trace.intervals("gps_power")
        self.assertAlmostEqual(on[-1][0] / 1e9, LINK + 1, delta=0.2)
        self.assertAlmostEqual(on[-1][1] / 1e9, LINK + 4, delta=0.2)
        self.assertTrue(out.endswith(MENU + listing("GLOGCON.TXT", "LOG0.txt") + MENU))

    def test_test_log_until_the_space_bar(self):
        out = self.session(["6"] + [None] * 9 + [" ", "1"])
        self.assertIn(MENU + b"\r\nYour Wayfarix will now create a new GPS log file on your SD card\r\n"
                      b"\r\ncalled Testlog.txt. To stop and return to the menu, press the space bar.\r\n" + MENU, out)
        self.assertTrue(out.endswith(listing("GLOGCON.TXT", "LOG0.txt", "Testlog.txt") + MENU))
        test_log = self.card_.read("Testlog.txt")
        # Ten seconds with the link up (which does not end a test log): about
        # 4300 bytes heard, all of them on the card, the half being filled at
        # the space bar included.
        self.assertGreaterEqual(len(test_log), 3800)
        self.assertLessEqual(len(test_log), 5000)
        # Logging wrote out its halves when the link came up, so the test log
        # starts with what the receiver sent after it. A half the card was
        # slow to take may join one sentence to another (on one-sector
        # clusters); every other sentence but the first, cut one parses.
        bad = [l for l in s.sentences(test_log)[1:] if not s.parses(l)]
        self.assertLessEqual(len(bad), 1, bad)
        self.assertTrue(all(l.count(b"$") == 2 for l in bad), bad)
        self.assertEqual(self.card_.fsck_problems(), [])

    def test_a_test_log_starts_with_what_the_receiver_sent_after_it_began(self):
        # The receiver stays on from logging (and from a test log before)
        # into the menus: what the port held by then is not the test log's.
        stream = s.receiver_stream(data("track.nmea"))
        for logs in (1, 2):
            with self.subTest(logs=logs):
                self.session(["6", None, None, None, " "] * logs)
                log = self.card_.read("Testlog.txt").replace(b"\0", b"")
                self.assertGreater(len(log), 1000)
                self.assertIn(log[:100], stream * 2)

    def test_listening_after_a_test_log_hears_the_receiver_alone(self):
        out = self.session(["6", None, None, None, " ", "5", None, "\\x13", "1"])
        start = out.index(MENU, out.index(b"press the space bar.")) + len(MENU)
        passed = out[start:out.index(MENU, start)]
        lines = s.sentences(passed)[1:]  # the receiver is still on: the first may be cut
        self.assertGreater(len(lines), 5)
        self.assertTrue(all(s.parses(l) for l in lines), [l for l in lines if not s.parses(l)][:2])
        self.assertTrue(out.endswith(listing("GLOGCON.TXT", "LOG0.txt", "Testlog.txt") + MENU))

    def test_a_name_of_fifty_characters_ends_the_entry_by_itself(self):
        name = "A" * 50
        out = self.session(["3", name, "1"])
        self.assertEqual(out, ENTRY + MENU + b"\r\nEnter the name of the file you wish to delete: " + name.encode()
                         + b"\r\nFailed.\r\n" + MENU + listing("GLOGCON.TXT", "LOG0.txt") + MENU)

    def test_reset_starts_the_logger_again(self):
        out = self.session(["9"], until="40s")
        # The goodbye goes out whole, its line end too, before the watchdog
        # resets the chip; the new start makes the next log and, the link
        # being up, offers the menu again.
        self.assertEqual(out, ENTRY + MENU + b"\r\nResetting...\r\n" + ENTRY + MENU)
        self.assertEqual(self.run_.stats["resets"], 1)
        self.assertEqual(self.card_.names(), ["GLOGCON.TXT", "LOG0.txt", "LOG1.txt"])


class Settings(Session):

    def test_every_setting_changes_and_is_saved(self):
        keys = ["7", "1", "1", "2", "1", "4", "9", "3", "123456", "4", "12\\r", "5", "6", "9"]
        out = self.session(keys)
        expected = (ENTRY + MENU + TO_SETTINGS + settings_menu()
                    + settings_menu(mode=1) + settings_menu(mode=2)
                    + log_what_menu(1, 1, 1, 0) + log_what_menu(0, 1, 1, 0) + log_what_menu(0, 1, 1, 1)
                    + settings_menu(mode=2, log_what=";GGA;GSA;GSV")
                    + TIME_PROMPT + b"12:34:56"
                    + settings_menu(mode=2, log_what=";GGA;GSA;GSV", interval="12:34:56")
                    + HOLDOFF_PROMPT + b"12\r"
                    + settings_menu(mode=2, log_what=";GGA;GSA;GSV", interval="12:34:56", holdoff=12)
                    + b"\r\n" + settings_menu(mode=2, log_what=";GGA;GSA;GSV", interval="12:34:56", holdoff=12, waas=1)
                    + b"\r\n" + settings_menu(mode=2, log_what=";GGA;GSA;GSV", interval="12:34:56", holdoff=12, waas=1,
                                                  bt=0)
                    + SAVING + ENTRY + MENU)
        self.assertEqual(out, expected)
        self.assertEqual(self.card_.read("GLOGCON.TXT"),
                         config_text(mode=2, log_what=";GGA;GSA;GSV", interval="12:34:56", holdoff=12, waas=1, bt=0))
        self.assertEqual(self.card_.fsck_problems(), [])

    def test_entries_keep_within_what_the_file_holds(self):
        # (keys, what each entry echoes, the setting shown afterwards): an
        # entry the file would not hold as typed brings the prompt again,
        # keys that are no digits are not taken.
        rows = [
            (["3", "253000", "003000"], [b"25:30:00", b"00:30:00"], {"interval": "00:30:00"}),
            (["3", "256175", "000010"], [b"25:61:75", b"00:00:10"], {"interval": "00:00:10"}),
            (["3", "24:00:01", "24h0000"], [b"24:00:01", b"24:00:00"], {"interval": "24:00:00"}),
            (["3", "000000"], [b"00:00:00"], {"interval": "00:00:00"}),
            (["4", "150\\r", "7\\r"], [b"150\r", b"7\r"], {"holdoff": 7}),
            (["4", "-1\\r"], [b"1\r"], {"holdoff": 1}),
            (["4", "99\\r"], [b"99\r"], {"holdoff": 99}),
            (["4", "0\\r", "\\r"], [b"0\r", b"\r"], {"holdoff": 99}),
            (["4", "x\\xB5\\r"], [b"\r"], {"holdoff": 99}),
        ]
        keys = ["7"] + [k for row in rows for k in row[0]] + ["1", "1", "1", "5", "5", "6", "6", "9", "9"]
        keys += [None] * 14 + ["7", "9"]
        out = self.session(keys)
        shown = {}
        expected = ENTRY + MENU + TO_SETTINGS + settings_menu()
        for keys_, echoes, change in rows:
            shown.update(change)
            prompt = TIME_PROMPT if keys_[0] == "3" else HOLDOFF_PROMPT
            expected += b"".join(prompt + echo for echo in echoes) + settings_menu(**shown)
        for mode in (1, 2, 0):
            expected += settings_menu(mode=mode, **shown)
        expected += b"\r\n" + settings_menu(waas=1, **shown) + b"\r\n" + settings_menu(**shown)
        expected += b"\r\n" + settings_menu(bt=0, **shown) + b"\r\n" + settings_menu(**shown)
        expected += SAVING + ENTRY + MENU + b"\r\nResetting...\r\n" + ENTRY + MENU
        # After the reset the logger reads back what the menu showed.
        expected += TO_SETTINGS + settings_menu(**shown) + SAVING + ENTRY + MENU
        self.assertEqual(out, expected)
        self.assertEqual(self.card_.read("GLOGCON.TXT"), config_text(interval="00:00:00", holdoff=99))

    def test_sentences_set_only_in_the_file_are_shown_and_kept(self):
        card = self.card()
        self.first_boot(card)
        card.put("GLOGCON.TXT", config_text(log_what="VTG;GLL", holdoff=7))
        out = self.session(["7", "2", "9", "9"], card=card)
        self.assertEqual(out, ENTRY + MENU + TO_SETTINGS + settings_menu(log_what=";VTG;GLL", holdoff=7)
                         + log_what_menu(0, 0, 0, 0) + settings_menu(log_what=";VTG;GLL", holdoff=7)
                         + SAVING + ENTRY + MENU)
        self.assertEqual(card.read("GLOGCON.TXT"), config_text(log_what=";VTG;GLL", holdoff=7))

    def test_log_what_can_be_emptied(self):
        out = self.session(["7", "2", "1", "2", "3", "8", "9", "9"])
        self.assertIn(log_what_menu(0, 0, 0, 0) + log_what_menu(0, 0, 0, 0) + settings_menu(log_what=""), out)
        self.assertEqual(self.card_.read("GLOGCON.TXT"), config_text(log_what=""))


class SaveAndReset(Session):

    def test_new_mode_and_interval_take_effect_at_the_next_start(self):
        # Interval logging every 15 s, holdoff 1, saved, reset: the new start
        # reads the file back and, with the link still up, gives its first
        # capture the holdoff plus 2 s and then comes to the menu: the log
        # holds that one record when the receiver had a fix in time, else
        # nothing, where continuous logging would have written the stream it
        # heard.
        out = self.session(["7", "1", "3", "000015", "4", "1\\r", "9", "9"], until="70s")
        saved = config_text(mode=1, interval="00:00:15", holdoff=1)
        self.assertIn(SAVING + ENTRY + MENU + b"\r\nResetting...\r\n" + ENTRY + MENU, out)
        self.assertEqual(self.card_.read("GLOGCON.TXT"), saved)
        self.assertEqual(self.run_.stats["resets"], 1)
        self.assertEqual(self.card_.names(), ["GLOGCON.TXT", "LOG0.txt", "LOG1.txt"])
        log = self.card_.read("LOG1.txt")
        if log:
            self.assertEqual([l[3:6] for l in s.sentences(log)], [b"RMC", b"GGA", b"GSA"], log)
            self.assertTrue(all(s.parses(l) for l in s.sentences(log)), log)
        self.assertTrue(out.endswith(ENTRY + MENU))
        self.assertEqual(self.card_.fsck_problems(), [])


if __name__ == "__main__":
    s.main()
