#!/usr/bin/env python3
"""wayfarix-fetch end to end: the tool, as a separate process, drives the
logger's file manager over a real pseudo-terminal, and what it stores is
compared with mtools' copy of each file (less its zero bytes)."""
import os
import signal
import subprocess
import termios
import time
import tty

import fetch_lib as f
from fetch_lib import s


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


class Downloads(s.WorkDir):

    def test_every_file_arrives_as_the_card_holds_it(self):
        files = sample_files(self.work)
        card = card_with(self.work, files)
        out = os.path.join(self.work, "logs")
        with f.Logger(self.work, card, wait_menu=False) as logger:
            # The first run finds the menu as the link brought it up.
            listed = f.fetch(logger.port, "--list", "--wait", "120")
            first = f.fetch(logger.port, "--out", out)
            again = f.fetch(logger.port, "--out", out)
            # A different file of the same name on the disk is kept.
            with open(os.path.join(out, "LOG7.TXT"), "wb") as fh:
                fh.write(b"an older LOG7.TXT\r\n")
            third = f.fetch(logger.port, "--out", out, "LOG7.TXT", "Menu inside.txt")
        on_card = card.names()
        self.assertEqual(listed.code, 0, listed)
        self.assertEqual(sorted(listed.out.splitlines()), on_card)
        self.assertTrue(set(files) <= set(on_card))

        self.assertEqual(first.code, 0, first)
        self.assertIn("%d files fetched, 0 skipped (same content), 0 failed" % len(on_card), first.out)
        self.assertEqual(again.code, 0, again)
        self.assertIn("0 files fetched, %d skipped (same content), 0 failed" % len(on_card), again.out)
        self.assertEqual(third.code, 0, third)
        self.assertIn("LOG7.TXT: a different %s is kept; the new one is stored as %s" %
                      (os.path.join(out, "LOG7.TXT"), os.path.join(out, "LOG7-1.TXT")), third.out)
        self.assertIn("Menu inside.txt: %s holds the same bytes already: skipped" %
                      os.path.join(out, "Menu inside.txt"), third.out)

        stored = sorted(os.listdir(out))
        self.assertEqual(stored, sorted(on_card + ["LOG7-1.TXT"]), "no .part file is left behind")
        for name in on_card:
            expected = f.without_zeros(card.read(name))
            got = read_file(os.path.join(out, "LOG7-1.TXT" if name == "LOG7.TXT" else name))
            self.assertEqual(got, expected, name)
        self.assertEqual(read_file(os.path.join(out, "LOG7.TXT")), b"an older LOG7.TXT\r\n")
        self.assertEqual(read_file(os.path.join(out, "Menu at end.txt")), files["Menu at end.txt"])


class LargeLog(s.WorkDir):

    def test_a_log_read_twice_and_turned_into_gpx(self):
        log = f.nmea_log(120 * 1000)
        card = card_with(self.work, {"LOG3.TXT": log})
        out = os.path.join(self.work, "logs")
        with f.Logger(self.work, card) as logger:
            r = f.fetch(logger.port, "--out", out, "--verify", "--gpx", "LOG3.TXT")
        self.assertEqual(r.code, 0, r)
        expected = f.without_zeros(card.read("LOG3.TXT"))
        self.assertEqual(read_file(os.path.join(out, "LOG3.TXT")), expected)
        self.assertIn("LOG3.TXT (2nd read)  %d bytes" % len(expected), r.out)
        # gpsbabel on mtools' copy (less its zero bytes) is the oracle for the track points.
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
        self.assertEqual(r.code, 1, r)  # SUBDIR cannot be opened as a file
        self.assertIn("failed: SUBDIR (the logger could not open it)", r.out)
        self.assertEqual(card.names(), ["GLOGCON.TXT", "SUBDIR/"])
        for name, content in files.items():
            self.assertEqual(read_file(os.path.join(out, name)), f.without_zeros(content), name)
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
                ("nothing on the port", [silent.port, "--list"], 4, "nothing answers", 8),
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
            ("a name the logger cannot open", [], [], ["SUBDIR", "A.TXT"], 1,
             "failed: SUBDIR (the logger could not open it)", ["A.TXT"]),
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
                    expected = f.without_zeros(card.read(name.replace(".part", "")))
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
            p = subprocess.Popen([f.FETCH, logger.port, "--out", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            deadline = time.monotonic() + 60
            while not (os.path.exists(part) and os.path.getsize(part) > 0) and time.monotonic() < deadline:
                time.sleep(0.05)
            p.send_signal(signal.SIGINT)
            stdout, _ = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 8, stdout)
        self.assertIn(b"interrupted; %s keeps the" % part.encode(), stdout)
        got = read_file(part)
        self.assertEqual(got, f.without_zeros(card.read("LOG7.TXT"))[:len(got)])


READ_PROMPT = b"\r\nEnter the name of the file you wish to read: "


class Stalls(s.WorkDir):
    """The radio link holds the logger's output back for a while (or drops)
    at a chosen byte of a file: right behind a copy of the end text and the
    menu inside the file, where only the tool's check that the logger is
    really waiting tells the two apart."""

    def test_a_stall_behind_menu_text_in_a_file(self):
        menu, _ = f.logger_texts(self.work)
        name = "Menu inside.txt"
        head = b"before\r\n" + f.END + menu
        content = head + b"after\r\n" + f.nmea_log(2000).replace(b"\0", b"")
        blank = card_with(self.work, {name: content}, name="blank.img")
        # What the logger prints before the file's first byte, in a session
        # where the tool finds the menu printed already: the menu on entry,
        # the menu again for the tool's space, the listing, the prompt, the
        # echoed name and the line break.
        listing = b"\r\n\r\n" + b"".join(n + b"\n\r" for n in [name.encode(), b"GLOGCON.TXT", b"LOG0.txt"])
        before = len(b"\r\n\r\n" + menu + menu + listing + b"\r\n\r\n" + menu + READ_PROMPT + name.encode() +
                     b"\r\n\r\n")
        # what, logger options, tool options, exit code, bytes stored (all: content)
        rows = [
            ("a stall behind the menu text", ["--link-stall-after", "%d:1500" % (before + len(head))], [], 0,
             content),
            # Shorter than the default timeout, longer than the one given; the
            # given one leaves room for a busy machine's pauses before the stall.
            ("a stall longer than --timeout", ["--link-stall-after", "%d:9000" % (before + len(head))],
             ["--timeout", "5"], 6, head),
            ("a drop behind the menu text", ["--link-drop-after", str(before + len(head))], [], 6, head),
            ("a drop in the middle of the menu text", ["--link-drop-after", str(before + len(head) - 100)], [], 6,
             head[:-100]),
        ]
        for what, extra, options, code, stored in rows:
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
                self.assertEqual(read_file(kept), stored, r)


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
            self.assertEqual(read_file(os.path.join(out, name)), f.without_zeros(card.read(name)), name)


if __name__ == "__main__":
    f.main()
