#!/usr/bin/env python3
"""wayfarix-fetch end to end: the tool, as a separate process, drives the
logger's file manager over a real pseudo-terminal, and what it stores is
compared with mtools' copy of each file (less its zero bytes)."""
import os
import pty
import re
import signal
import subprocess
import termios
import time
import tty

import fetch_lib as f
from fetch_lib import s

cards = s.cards  # card images in the layouts of other systems


def sample_files(work):
    """Files for a card: a few bytes, spaces, the longest name the logger
    lists whole (26 characters), an empty file, zero bytes, and files whose
    text is what the logger prints around a file."""
    menu, settings = f.logger_texts(work)
    return {
        "A.TXT": b"$",
        "Track with spaces.txt": f.nmea_log(3000),
        "Saturday morning ride.nmea": f.nmea_log(700),
        "EMPTY.TXT": b"",
        "ZEROS.BIN": b"a\0b\0\0c\0",
        "Menu inside.txt": b"before\r\n" + f.END + menu + b"after\r\n" + f.END + menu + b"\r\ntail",
        "Menu at end.txt": b"text" + f.END + menu,
        "Looks failed.txt": b"\r\nFailed to open file.\r\n" + settings,
        "LOG7.TXT": f.nmea_log(20000),
    }


def card_with(work, files, name="card.img"):
    card = s.Card(os.path.join(work, name))
    for n, content in files.items():
        card.put(n, content)
    return card


def read_file(path):
    with open(path, "rb") as fh:
        return fh.read()


def listed_names(result):
    """The names of a --list: the first column."""
    return [line.split("\t")[0] for line in result.out.splitlines()]


class Downloads(s.WorkDir):

    def test_every_file_arrives_as_the_card_holds_it(self):
        files = sample_files(self.work)
        card = card_with(self.work, files)
        out = os.path.join(self.work, "logs")
        with f.Logger(self.work, card, wait_menu=False) as logger:
            # The first run finds the menu as the link brought it up.
            listed = f.fetch(logger.port, "--list", "--wait", "120")
            first = f.fetch(logger.port, "--out", out, "--wait", "60")
            # Each run resets the logger: the next one waits for it to start.
            again = f.fetch(logger.port, "--out", out, "--wait", "60")
            # A different file of the same name on the disk is kept.
            with open(os.path.join(out, "LOG7.TXT"), "wb") as fh:
                fh.write(b"an older LOG7.TXT\r\n")
            third = f.fetch(logger.port, "--out", out, "--wait", "60", "LOG7.TXT", "Menu inside.txt")
        on_card = card.names()
        self.assertEqual(listed.code, 0, listed)
        self.assertTrue(set(files) <= set(listed_names(listed)), listed)
        for line in listed.out.splitlines():
            name, size, short = line.split("\t")
            if name in files:
                self.assertEqual(int(size), len(files[name]), line)
        self.assertIn("Track with spaces.txt\t3000\tTRACKW~1.TXT", listed.out.splitlines())

        self.assertEqual(first.code, 0, first)
        # Each run resets the logger, which starts a new (here empty) log.
        fetched = int(re.search(r"(\d+) files fetched, 0 skipped \(already on disk\), 0 failed", first.out).group(1))
        self.assertEqual(fetched, len(listed_names(listed)) + 1, first)
        self.assertEqual(again.code, 0, again)
        self.assertIn("1 file fetched, %d skipped (already on disk), 0 failed" % fetched, again.out)
        self.assertLess(again.seconds, first.seconds / 2, again)
        self.assertNotIn("Menu inside.txt  ", again.out, "a whole file is not read again")
        self.assertEqual(third.code, 0, third)
        self.assertIn("LOG7.TXT: a different %s is kept; the new one is stored as %s" %
                      (os.path.join(out, "LOG7.TXT"), os.path.join(out, "LOG7-1.TXT")), third.out)
        self.assertIn("Menu inside.txt: %s is already whole" % os.path.join(out, "Menu inside.txt"), third.out)

        stored = sorted(os.listdir(out))
        self.assertEqual([n for n in stored if n.endswith(".part")], [], "no .part file is left behind")
        for name in files:
            got = read_file(os.path.join(out, "LOG7-1.TXT" if name == "LOG7.TXT" else name))
            self.assertEqual(got, card.read(name), name)
        self.assertEqual(read_file(os.path.join(out, "LOG7.TXT")), b"an older LOG7.TXT\r\n")
        self.assertTrue(set(listed_names(listed)) <= set(stored), (on_card, stored))

    def test_a_grown_log_is_fetched_again_whole(self):
        log = f.nmea_log(6000)
        out = os.path.join(self.work, "logs")
        os.makedirs(out)
        # What an earlier run stored, when the log had its first 4000 bytes.
        with open(os.path.join(out, "LOG3.TXT"), "wb") as fh:
            fh.write(log[:4000])
        card = card_with(self.work, {"LOG3.TXT": log})
        with f.Logger(self.work, card) as logger:
            r = f.fetch(logger.port, "--out", out, "LOG3.TXT")
        self.assertEqual(r.code, 0, r)
        self.assertIn("LOG3.TXT: it grew since %s was stored: stored again whole" % os.path.join(out, "LOG3.TXT"),
                      r.out)
        self.assertEqual(sorted(os.listdir(out)), ["LOG3.TXT"])
        self.assertEqual(read_file(os.path.join(out, "LOG3.TXT")), log)


class LargeLog(s.WorkDir):

    def test_a_log_read_twice_and_turned_into_gpx(self):
        log = f.nmea_log(120 * 1000)
        card = card_with(self.work, {"LOG3.TXT": log})
        out = os.path.join(self.work, "logs")
        with f.Logger(self.work, card) as logger:
            r = f.fetch(logger.port, "--out", out, "--verify", "--gpx", "LOG3.TXT")
        self.assertEqual(r.code, 0, r)
        expected = card.read("LOG3.TXT")
        self.assertEqual(read_file(os.path.join(out, "LOG3.TXT")), expected)
        self.assertIn("LOG3.TXT (2nd read)  %d bytes" % len(expected), r.out)
        # gpsbabel on mtools' copy is the oracle for the track points.
        oracle = os.path.join(self.work, "oracle.txt")
        with open(oracle, "wb") as fh:
            fh.write(expected)
        subprocess.run(["gpsbabel", "-i", "nmea", "-f", oracle, "-o", "gpx", "-F", oracle + ".gpx"], check=True)
        points = read_file(oracle + ".gpx").count(b"<trkpt ")
        self.assertGreater(points, 100)
        self.assertIn("LOG3.TXT: %d track points in %s" % (points, os.path.join(out, "LOG3.gpx")), r.out)
        self.assertEqual(read_file(os.path.join(out, "LOG3.gpx")).count(b"<trkpt "), points)
        self.assertEqual(sorted(os.listdir(out)), sorted(["LOG3.gpx", "LOG3.TXT"]))


class DeleteAfter(s.WorkDir):

    def test_only_files_safely_on_disk_are_deleted(self):
        files = {"A.TXT": b"first\r\n", "LOG4.TXT": f.nmea_log(4000), "LOG5.TXT": f.nmea_log(9000)}
        card = card_with(self.work, files)
        card.mtools("mmd", "::SUBDIR")
        out = os.path.join(self.work, "logs")
        with f.Logger(self.work, card) as logger:
            r = f.fetch(logger.port, "--out", out, "--verify", "--delete-after")
        self.assertEqual(r.code, 0, r)  # SUBDIR is a folder: not fetched, not deleted
        # The reset after the work may have begun the next log (LOG0.txt, free again).
        self.assertEqual(sorted(set(card.names()) - {"LOG0.txt"}), ["GLOGCON.TXT", "SUBDIR/"])
        for name, content in files.items():
            self.assertEqual(read_file(os.path.join(out, name)), content, name)
        self.assertIn("GLOGCON.TXT", os.listdir(out))
        self.assertEqual(card.fsck_problems(), [])

    def test_a_file_cut_by_the_link_stays_on_the_card(self):
        files = {"A.TXT": b"first\r\n", "LOG4.TXT": f.nmea_log(30000), "LOG5.TXT": b"last\r\n"}
        card = card_with(self.work, files)
        out = os.path.join(self.work, "logs")
        with f.Logger(self.work, card, ["--link-drop-after", "12000"]) as logger:
            r = f.fetch(logger.port, "--out", out, "--delete-after", "A.TXT", "LOG4.TXT", "LOG5.TXT")
        self.assertEqual(r.code, 6, r)
        self.assertIn("A.TXT: deleted on the logger", r.out)
        self.assertEqual(card.names(), ["GLOGCON.TXT", "LOG0.txt", "LOG4.TXT", "LOG5.TXT"])
        self.assertEqual(sorted(os.listdir(out)), ["A.TXT", "LOG4.TXT.part"])
        part = read_file(os.path.join(out, "LOG4.TXT.part"))
        self.assertEqual(part, files["LOG4.TXT"][:len(part)])


drive = f.drive
MENU_END = f.MENU_END


class BadSituations(s.WorkDir):

    def test_without_a_logger(self):
        plain = os.path.join(self.work, "plain-file")
        with open(plain, "w") as fh:
            fh.write("not a port\n")
        silent = f.Peer()
        modem = f.Peer(greeting=b"\r\nOK\r\n", answer=b"\r\nERROR\r\n")
        login = f.Peer(greeting=b"\r\nDebian GNU/Linux 12 raspberrypi ttyS0\r\n\r\nraspberrypi login: ")
        try:
            # what, command line, exit code, what the user reads, at most seconds
            rows = [
                ("no such port", ["/dev/ttyWAYFARIX-none", "--list"], 3,
                 "cannot open /dev/ttyWAYFARIX-none: No such file or directory", 2),
                ("a file, not a port", [plain, "--list"], 3, "is not a serial port", 2),
                ("nothing on the port", [silent.port, "--list"], 4, "nothing answers", 14),
                ("a modem answers", [modem.port, "--list"], 5, "not a Wayfarix logger: \"\\r\\nOK", 8),
                ("a login prompt answers", [login.port, "--list"], 5, "raspberrypi login: ", 8),
                ("no port given", ["--list"], 2, "no PORT given", 2),
                ("an unknown option", [silent.port, "--fast"], 2, "unknown option --fast", 2),
                ("--list with names", [silent.port, "--list", "A.TXT"], 2, "--list takes no file names", 2),
                ("an output folder under a file", [silent.port, "--out", plain + "/logs"], 7,
                 "cannot make the folder", 2),
            ]
            # The bounds are the tool's own waits; a busy machine adds the time
            # the tool takes to start and fail at once, measured here.
            slack = max(f.fetch("--list").seconds for _ in range(3))
            for what, args, code, text, seconds in rows:
                with self.subTest(what):
                    r = f.fetch(*args)
                    self.assertEqual(r.code, code, r)
                    self.assertIn(text, r.out + r.err, r)
                    self.assertLess(r.seconds, seconds + 4 * slack, r)
        finally:
            for p in (silent, modem, login):
                p.close()

    def test_with_the_logger(self):
        menu, settings = f.logger_texts(self.work)
        files = {"A.TXT": b"first\r\n", "LOG7.TXT": f.nmea_log(20000)}
        # what, logger options, typed first, tool's arguments, exit code,
        # what the user reads, files stored
        no_gpsbabel = ["--gpx", "A.TXT", "PATH=" + os.path.join(self.work, "empty-path")]
        rows = [
            ("--gpx without gpsbabel", [], [], no_gpsbabel, 1, "gpsbabel is not installed; install it with", ["A.TXT"]),
            ("a name not on the card", [], [], ["NOSUCH.TXT", "a.txt"], 1,
             "NOSUCH.TXT: not on the logger's card", ["A.TXT"]),
            ("a folder named", [], [], ["SUBDIR", "A.TXT"], 1, "failed: SUBDIR (a folder)", ["A.TXT"]),
            ("the link drops in the middle of a file", ["--link-drop-after", "8000"], [], ["LOG7.TXT"], 6,
             "the link went down; %s keeps the", ["LOG7.TXT.part"]),
            ("the logger was left in its settings menu", [], [(b"", b"7"), (b"9) Return to main menu\r\n",
                                                                                  b"")],
             ["A.TXT"], 0, "note: the logger was in its settings menu", ["A.TXT"]),
            ("the logger was left in the log-what menu", [], [(b"", b"7"), (b"9) Return to main menu\r\n",
                                                                                  b"2"), (b"9) Quit\r\n ", b"")],
             ["A.TXT"], 0, "note: the logger was in its settings menu", ["A.TXT"]),
            ("the logger waits for a file name", [], [(b"", b"3"), (b"you wish to delete: ", b"")], ["A.TXT"],
             5, "waiting for typed text", []),
        ]
        for what, extra, typed, args, code, text, stored in rows:
            with self.subTest(what):
                card = card_with(self.work, files, name="card-%d.img" % len(os.listdir(self.work)))
                card.mtools("mmd", "::SUBDIR")
                out = os.path.join(self.work, "out-%d" % len(os.listdir(self.work)))
                env = dict(os.environ)
                env.update(a.split("=", 1) for a in args if a.startswith("PATH="))
                args = [a for a in args if not a.startswith("PATH=")]
                with f.Logger(self.work, card, extra) as logger:
                    if typed:
                        drive(logger.port, typed)
                    r = f.fetch(logger.port, "--out", out, *args, env=env)
                self.assertEqual(r.code, code, r)
                self.assertIn(text.replace("%s", os.path.join(out, "LOG7.TXT.part")), r.out + r.err, r)
                self.assertEqual(sorted(os.listdir(out)), stored, r)
                for name in stored:
                    got = read_file(os.path.join(out, name))
                    expected = card.read(name.replace(".part", ""))
                    if name.endswith(".part"):
                        self.assertGreater(len(got), 1000)
                        self.assertLess(len(got), len(expected))
                        self.assertEqual(got, expected[:len(got)], "a .part holds the start of the file")
                    else:
                        self.assertEqual(got, expected, name)

    def test_interrupted_by_the_user(self):
        card = card_with(self.work, {"LOG7.TXT": f.nmea_log(60000)})
        out = os.path.join(self.work, "logs")
        part = os.path.join(out, "LOG7.TXT.part")
        with f.Logger(self.work, card) as logger:
            p = subprocess.Popen(f.command(logger.port, "--out", out), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=f.tool_env())
            deadline = time.monotonic() + 60
            while not (os.path.exists(part) and os.path.getsize(part) > 0) and time.monotonic() < deadline:
                time.sleep(0.05)
            p.send_signal(signal.SIGINT)
            stdout, _ = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 8, stdout)
        self.assertIn(b"interrupted; %s keeps the" % part.encode(), stdout)
        got = read_file(part)
        self.assertEqual(got, card.read("LOG7.TXT")[:len(got)])


class Stalls(s.WorkDir):
    """The radio link holds the logger's output back for a while (or drops)
    in the middle of a file whose text is what the logger prints around a
    file: the read for tools counts the file's bytes, so its own text never
    looks like an end."""

    def test_a_stall_in_a_file(self):
        menu, _ = f.logger_texts(self.work)
        name = "Menu inside.txt"
        content = (b"before\r\n" + f.END + menu + b"after\r\n") * 20 + f.nmea_log(20000)
        blank = card_with(self.work, {name: content}, name="blank.img")
        # Far enough into the session to be inside the file, whatever the
        # menus and the listing before it took.
        at = 12000
        # what, logger options, tool options, exit code
        rows = [
            ("a stall shorter than --timeout", ["--link-stall-after", "%d:1500" % at], [], 0),
            # Shorter than the default timeout, longer than the one given; the
            # given one leaves room for a busy machine's pauses before the stall.
            ("a stall longer than --timeout", ["--link-stall-after", "%d:9000" % at], ["--timeout", "5"], 6),
            ("a drop", ["--link-drop-after", str(at)], [], 6),
        ]
        for what, extra, options, code in rows:
            with self.subTest(what):
                card = s.Card.__new__(s.Card)
                card.path, card.offset = os.path.join(self.work, "card.img"), blank.offset
                with open(blank.path, "rb") as src, open(card.path, "wb") as dst:
                    dst.write(src.read())
                out = os.path.join(self.work, "out-%d" % len(os.listdir(self.work)))
                with f.Logger(self.work, card, extra) as logger:
                    r = f.fetch(logger.port, "--out", out, *options, name)
                self.assertEqual(r.code, code, r)
                kept = os.path.join(out, name if code == 0 else name + ".part")
                self.assertEqual(os.listdir(out), [os.path.basename(kept)], r)
                got = read_file(kept)
                if code == 0:
                    self.assertEqual(got, content)
                else:
                    self.assertGreater(len(got), 1000, r)
                    self.assertLess(len(got), len(content), r)
                    self.assertEqual(got, content[:len(got)], r)


LONG_X = "Holiday photo 0001 taken with the camera x.jpg"
LONG_Y = "Holiday photo 0001 taken with the camera y.jpg"


class LongNames(s.WorkDir):

    def test_two_names_that_share_their_first_26_characters(self):
        self.assertEqual(LONG_X[:26], LONG_Y[:26])
        files = {LONG_X: f.nmea_log(3000), LONG_Y: b"y" * 500, "A.TXT": b"a\r\n"}
        card = card_with(self.work, files)
        out = os.path.join(self.work, "logs")
        with f.Logger(self.work, card) as logger:
            listed = f.fetch(logger.port, "--list")
            r = f.fetch(logger.port, "--out", out, "--wait", "60", "--delete-after", LONG_X, LONG_Y)
        self.assertEqual(listed.code, 0, listed)
        self.assertIn("%s\t3000\tHOLIDA~1.JPG" % LONG_X, listed.out.splitlines())
        self.assertIn("%s\t500\tHOLIDA~2.JPG" % LONG_Y, listed.out.splitlines())
        self.assertEqual(r.code, 0, r)
        for name in (LONG_X, LONG_Y):
            self.assertEqual(read_file(os.path.join(out, name)), files[name], name)
            self.assertIn("%s: deleted on the logger" % name, r.out)
        self.assertEqual(sorted(os.listdir(out)), sorted([LONG_X, LONG_Y]))
        self.assertEqual([n for n in card.names() if n.startswith("Holiday")], [])
        self.assertIn("A.TXT", card.names())
        self.assertEqual(card.fsck(), (0, card.fsck()[1]))


def labelled_card(work, name, style):
    """A card labelled WAYFARIX as `style` labels it: "mkfs" (mkfs.fat -n:
    the label is the root's first entry), "later" (a label set after the
    files, in the next free entry, as Windows' label command and macOS'
    renaming do), "windows" (as "later", with the archive bit, 0x28, as
    Windows writes it)."""
    path = os.path.join(work, name)
    options = ["-n", "WAYFARIX"] if style == "mkfs" else []
    cards.make_card(path, "64M", files=[("A.TXT", b"first\r\n"), ("LOG4.TXT", f.nmea_log(5000))],
                    mkfs_options=options)
    if style != "mkfs":
        cards.mtools(path, "mlabel", "::WAYFARIX")
    if style == "windows":
        g = cards.geometry(path)
        with open(path, "r+b") as fh:
            for at, length in g.root_extents(cards.file_reader(fh)):
                fh.seek(at)
                root = bytearray(fh.read(length))
                for slot in range(0, length, 32):
                    if root[slot] not in (0, 0xE5) and root[slot + 11] == 0x08:
                        root[slot + 11] = 0x28
                fh.seek(at)
                fh.write(root)
    card = s.Card.__new__(s.Card)
    card.path, card.offset = path, cards.partition_offset(path)
    return card


class Labels(s.WorkDir):

    def test_the_label_is_no_file(self):
        for style in ("mkfs", "later", "windows"):
            with self.subTest(style):
                card = labelled_card(self.work, "card-%s.img" % style, style)
                self.assertEqual(card.fsck()[0], 0, card.fsck())
                out = os.path.join(self.work, "out-" + style)
                with f.Logger(self.work, card) as logger:
                    listed = f.fetch(logger.port, "--list")
                    r = f.fetch(logger.port, "--out", out, "--wait", "60", "--delete-after")
                    named = f.fetch(logger.port, "--out", out, "--wait", "60", "WAYFARIX")
                self.assertEqual(listed.code, 0, listed)
                self.assertEqual(sorted(listed_names(listed)), ["A.TXT", "GLOGCON.TXT", "LOG0.txt", "LOG4.TXT"])
                self.assertEqual(r.code, 0, r)
                self.assertNotIn("WAYFARIX", os.listdir(out))
                self.assertEqual(named.code, 1, named)
                self.assertIn("WAYFARIX: not on the logger's card", named.out)
                self.assertIn(b"Volume in drive : is WAYFARIX", card.mtools("mdir", "::").stdout)
                code, text = card.fsck()
                self.assertEqual(code, 0, text)


class TwoTools(s.WorkDir):

    def test_the_second_tool_is_refused_at_once(self):
        log = f.nmea_log(60000)
        card = card_with(self.work, {"LOG7.TXT": log})
        out = os.path.join(self.work, "logs")
        part = os.path.join(out, "LOG7.TXT.part")
        with f.Logger(self.work, card) as logger:
            first = subprocess.Popen(f.command("--timeout", f.LOST_LINK_SECONDS, logger.port, "--out", out,
                                               "--delete-after", "LOG7.TXT"), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=f.tool_env())
            deadline = time.monotonic() + 60
            while not (os.path.exists(part) and os.path.getsize(part) > 0) and time.monotonic() < deadline:
                time.sleep(0.05)
            second = f.fetch(logger.port, "--list")
            stdout, _ = first.communicate(timeout=120)
        self.assertEqual(second.code, 9, second)
        self.assertIn("is in use by another program", second.err)
        self.assertLess(second.seconds, 5, second)
        self.assertEqual(first.returncode, 0, stdout)
        self.assertIn(b"LOG7.TXT: deleted on the logger", stdout)
        self.assertEqual(read_file(os.path.join(out, "LOG7.TXT")), log)


class ChangedMenu(s.WorkDir):
    """A logger whose file manager gained an option and reworded another:
    a pseudo-terminal between the tool and the logger changes the menu as
    it passes."""

    CHANGES = [(b"7) Change settings in the config file\r\n",
                b"7) Change settings in the config file\r\n8) Show the battery\r\n"),
               (b"4) Format SD card\r\n", b"4) Format the SD card (erases every file)\r\n")]

    def test_a_logger_whose_menu_gained_an_option(self):
        files = {"A.TXT": b"first\r\n", "LOG7.TXT": f.nmea_log(8000)}
        card = card_with(self.work, files)
        out = os.path.join(self.work, "logs")
        with f.Logger(self.work, card) as logger:
            proxy = MenuChanger(logger.port, self.CHANGES)
            try:
                r = f.fetch(proxy.port, "--out", out, "A.TXT", "LOG7.TXT")
            finally:
                proxy.close()
        self.assertEqual(r.code, 0, r)
        self.assertIn(b"8) Show the battery", proxy.passed)
        for name, content in files.items():
            self.assertEqual(read_file(os.path.join(out, name)), content, name)


class MenuChanger:
    """A pseudo-terminal (`port`) that passes bytes to and from `target`,
    with the logger's text changed as `changes` says."""

    def __init__(self, target, changes):
        import threading
        self.master, slave = pty.openpty()
        tty.setraw(slave, termios.TCSANOW)
        self.port = os.ttyname(slave)
        self._slave = slave
        self.logger = os.open(target, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.logger, termios.TCSANOW)
        self.changes = changes
        self.passed = b""
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        import select
        held = b""
        keep = max(len(a) for a, _ in self.changes)
        while not self._stop:
            r, _, _ = select.select([self.master, self.logger], [], [], 0.02)
            if self.master in r:
                try:
                    os.write(self.logger, os.read(self.master, 4096))
                except OSError:
                    pass
            if self.logger in r:
                held += os.read(self.logger, 4096)
                for a, b in self.changes:
                    held = held.replace(a, b)
                # Bytes that may be the start of a text to change wait for more.
                if len(held) > keep:
                    self._give(held[:-keep])
                    held = held[-keep:]
            elif held:
                self._give(held)
                held = b""

    def _give(self, data):
        self.passed += data
        os.write(self.master, data)

    def close(self):
        self._stop = True
        self._thread.join(timeout=5)
        for fd in (self._slave, self.master, self.logger):
            os.close(fd)


class Dates(s.WorkDir):

    def test_a_log_is_dated_by_its_last_fix(self):
        import calendar
        with_fix = f.nmea_log(12000)
        last = [l for l in with_fix.split(b"\r\n") if l.startswith(b"$GPRMC,") and b",A," in l][-1].split(b",")
        hhmmss, ddmmyy = last[1].decode(), last[9].decode()
        expected = calendar.timegm((2000 + int(ddmmyy[4:6]), int(ddmmyy[2:4]), int(ddmmyy[0:2]), int(hhmmss[0:2]),
                                    int(hhmmss[2:4]), int(hhmmss[4:6])))
        files = {"LOG1.TXT": with_fix, "LOG2.TXT": b"$GPRMC,,V,,,,,,,,,,N*53\r\n" * 20}
        card = card_with(self.work, files)
        out = os.path.join(self.work, "logs")
        before = time.time()
        with f.Logger(self.work, card) as logger:
            r = f.fetch(logger.port, "--out", out, "LOG1.TXT", "LOG2.TXT")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(os.path.getmtime(os.path.join(out, "LOG1.TXT")), expected)
        self.assertGreaterEqual(os.path.getmtime(os.path.join(out, "LOG2.TXT")), before - 1, "no fix: the download's time")


class ResumeLogging(s.WorkDir):
    """The port as a Bluetooth serial port: the link is up while the tool
    has it open."""

    def test_the_logger_logs_again_after_the_tool(self):
        card = card_with(self.work, {"A.TXT": b"first\r\n"})
        with f.Logger(self.work, card, ["--link-follows-port"], link_at="never", wait_menu=False) as logger:
            first = f.fetch(logger.port, "--list", "--wait", "120")
            time.sleep(6)  # logging, with the link down
            second = f.fetch(logger.port, "--list", "--stay")
            time.sleep(2)  # at its menus: nothing is logged
            third = f.fetch(logger.port, "--list")
        for r in (first, second, third):
            self.assertEqual(r.code, 0, r)
        sizes = lambda r: {l.split("\t")[0]: int(l.split("\t")[1]) for l in r.out.splitlines()}
        self.assertNotIn("LOG1.txt", sizes(first))
        self.assertGreater(sizes(second)["LOG1.txt"], 0, "a new log after the reset, with the receiver's bytes")
        self.assertEqual(sorted(sizes(third)), sorted(sizes(second)), "--stay: no reset, no new log")
        self.assertIn("radio: the link went down", logger.log())


class Emulator(s.WorkDir):
    """The cross-built image on the emulator is the logger."""

    def test_files_with_menu_text_arrive_whole(self):
        files = sample_files(self.work)
        keep = ["Menu inside.txt", "Looks failed.txt", "Track with spaces.txt", "ZEROS.BIN"]
        card = card_with(self.work, {n: files[n] for n in keep})
        out = os.path.join(self.work, "logs")
        with f.Logger(self.work, card) as logger:
            r = f.fetch(logger.port, "--out", out, *keep)
        self.assertEqual(r.code, 0, r)
        for name in keep:
            self.assertEqual(read_file(os.path.join(out, name)), card.read(name), name)


if __name__ == "__main__":
    f.main()
