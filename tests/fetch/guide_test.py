#!/usr/bin/env python3
"""The user's guide (docs/guide.md) cannot go stale: every command block in
it carries a mark (<!-- run: KIND -->) and is run here, against the
logger's simulator on a pseudo-terminal, on card images, or, where a
command needs a radio adapter or another operating system, checked against
the installed tool (a Bluetooth adapter and D-Bus are not there: the
bluetoothctl commands are checked against its command table) or skipped
with a message (macOS and Windows tools)."""
import os
import pty
import re
import select
import shutil
import subprocess
import time

import fetch_lib as f
from fetch_lib import s

PORT_IN_GUIDE = "/dev/rfcomm0"


def guide_blocks():
    """[(kind, text)] of the marked blocks, and the number of code blocks."""
    with open(f.ARGS.guide, encoding="utf-8") as fh:
        text = fh.read()
    marked = re.findall(r"<!-- run: (\S+) -->\n```[a-z]*\n(.*?)```", text, re.S)
    return marked, len(re.findall(r"^```", text, re.M)) // 2


def blocks(kind):
    found = [b for k, b in guide_blocks()[0] if k == kind]
    if not found:
        raise AssertionError("the guide has no block marked %s" % kind)
    return found


def commands(kind):
    """The command lines of the blocks of `kind`: (command, comment)."""
    out = []
    for block in blocks(kind):
        for line in block.splitlines():
            if not line.strip():
                continue
            command, _, comment = line.partition("  # ")
            out.append((command.strip(), comment.strip()))
    return out


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode()


def sh(command, env, cwd=None, timeout=300):
    r = subprocess.run(["bash", "-c", command], env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=timeout)
    return r.returncode, r.stdout.decode(errors="replace")


def user_env(work):
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    return dict(os.environ, HOME=home, USER="rider", PATH=os.path.dirname(f.FETCH) + ":" + os.environ["PATH"])


class Battery(s.WorkDir):
    """The battery section is the benchmark's output: a row of it made again
    gives the same figures."""

    def test_the_battery_section_is_generated(self):
        import bench
        with open(f.ARGS.guide, encoding="utf-8") as fh:
            text = fh.read()
        section = text[text.index(bench.BATTERY_BEGIN):text.index(bench.BATTERY_END)]
        rows = [l for l in section.splitlines() if l.startswith("| mode")]
        self.assertEqual(len(rows), 2 * len(bench.energy_cases()), section)
        case = bench.energy_cases()[0]  # mode 0: a short run
        again = bench.battery_section(f.LOGGER, self.work, cases=[case])
        for line in again.splitlines():
            if line.startswith("| mode"):
                self.assertIn(line, rows, "the energy account changed: make the section again with "
                                          "tools/bench.py build/host-release --guide")


class Marks(s.WorkDir):

    def test_every_code_block_is_marked_with_a_known_kind(self):
        marked, total = guide_blocks()
        self.assertEqual(len(marked), total, "a code block without a <!-- run: KIND --> mark")
        runners = {name[len("test_"):] for name in dir(Blocks) if name.startswith("test_")}
        for kind, _ in marked:
            self.assertIn(kind.replace("-", "_"), runners, "no test runs the blocks marked %s" % kind)


class Blocks(s.WorkDir):
    """One test per kind of block, named after the kind."""

    def logger(self, card, extra=(), link_at="1s", wait_menu=True):
        return f.Logger(self.work, card, extra, link_at=link_at, wait_menu=wait_menu)

    # ---- the logger's own texts

    def test_menu(self):
        menu, _ = f.logger_texts(self.work)
        self.assertEqual(b"\r\n" + crlf(blocks("menu")[0]), menu)

    def test_settings_menu(self):
        _, settings = f.logger_texts(self.work)
        self.assertEqual(b"\r\n\r\n" + crlf(blocks("settings-menu")[0]), settings)

    def test_settings_default(self):
        card = s.Card(os.path.join(self.work, "card.img"))
        subprocess.run([f.LOGGER, "--card", card.path, "--gps", s.data("track.nmea"), "--until", "5s"],
                       stdout=subprocess.DEVNULL, check=True, timeout=120)
        self.assertEqual(card.read("GLOGCON.TXT"), crlf(blocks("settings-default")[0]))

    def test_settings_example(self):
        env = user_env(self.work)
        mounted = os.path.join(self.work, "mounted")
        os.makedirs(mounted)
        # The block is one script (a file written with a here-document).
        script, = blocks("settings-example")
        code, out = sh(script.replace("/media/$USER/WAYFARIX", mounted), env)
        self.assertEqual(code, 0, out)
        card = s.Card(os.path.join(self.work, "card.img"))
        with open(os.path.join(mounted, "GLOGCON.TXT"), "rb") as fh:
            card.put("GLOGCON.TXT", fh.read())
        with self.logger(card, wait_menu=False) as logger:
            fd = os.open(logger.port, os.O_RDWR | os.O_NOCTTY)
            try:
                seen = expect(fd, b"9) Exit menu and reset Wayfarix\r\n")
                os.write(fd, b"7")
                seen = expect(fd, b"9) Return to main menu\r\n")
            finally:
                os.close(fd)
        self.assertIn(crlf(blocks("settings-example-menu")[0]), seen)
        self.assertIn(b"\r\n3) Change Time Between Logs, currently 00:00:30\r\n", seen)

    def test_settings_example_menu(self):
        self.assertTrue(blocks("settings-example-menu"))  # compared by test_settings_example

    # ---- downloading and converting

    def test_fetch(self):
        card = s.Card(os.path.join(self.work, "card.img"))
        env = user_env(self.work)
        # The link at 60 s: LOG0.txt holds a minute of the receiver's stream.
        # The logger helper waits for the menu first: a key typed before the
        # link is up would end the logging early.
        with self.logger(card, link_at="60s") as logger:
            results = [(c, sh(c.replace(PORT_IN_GUIDE, logger.port), env)) for c, _ in commands("fetch")]
        for command, (code, out) in results:
            self.assertEqual(code, 0, "%s\n%s" % (command, out))
        tracks = os.path.join(env["HOME"], "tracks")
        # Each run leaves the logger logging again: it resets, and a new log
        # begins (here the link stays up, so the logs after the first stay short).
        stored = sorted(os.listdir(tracks))
        self.assertTrue({"GLOGCON.TXT", "LOG0.gpx", "LOG0.txt", "LOG1.txt"} <= set(stored), stored)
        self.assertGreater(os.path.getsize(os.path.join(tracks, "LOG0.txt")), 3000)
        left = card.names()
        self.assertEqual(left[0], "GLOGCON.TXT", "--delete-after left the settings file")
        self.assertLessEqual(len(left), 2, "and the log begun after the last reset")
        self.assertIn("LOG0.txt", [line.split("\t")[0] for line in results[0][1][1].splitlines()])
        # The conversions, on what was fetched.
        for command, _ in commands("gpsbabel"):
            code, out = sh(command, env)
            self.assertEqual(code, 0, "%s\n%s" % (command, out))
        gpx = open(os.path.join(tracks, "LOG0.gpx"), "rb").read()
        kml = open(os.path.join(tracks, "LOG0.kml"), "rb").read()
        points = gpx.count(b"<trkpt ")
        self.assertGreater(points, 5)
        self.assertIn("LOG0.txt: %d track points in %s" % (points, os.path.join(tracks, "LOG0.gpx")), results[2][1][1])
        self.assertIn(b"<kml", kml)

    def test_fetch_windows(self):
        wine = shutil.which("wine")
        if not (f.ARGS.fetch_exe and wine):
            self.skipTest("no Windows build or no wine here")
        f.FETCH = f.ARGS.fetch_exe
        f.start_wine(wine)
        card = s.Card(os.path.join(self.work, "card.img"))
        try:
            with self.logger(card) as logger:
                results = []
                for c, _ in commands("fetch-windows"):
                    words = c.split()
                    self.assertEqual(words[:2], ["wayfarix-fetch.exe", "COM5"], c)
                    r = subprocess.run(f.command(logger.port, *words[2:]), cwd=self.work, env=f.tool_env(),
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
                    results.append((c, r.returncode, r.stdout.decode(errors="replace")))
        finally:
            f.stop_wine()
            f.FETCH = os.path.abspath(f.ARGS.fetch)
        for c, code, out in results:
            self.assertEqual(code, 0, "%s\n%s" % (c, out))
        self.assertIn("GLOGCON.TXT", [line.split("\t")[0] for line in results[0][2].splitlines()])
        self.assertEqual(card.read("GLOGCON.TXT"), open(os.path.join(self.work, "tracks", "GLOGCON.TXT"), "rb").read())

    def test_install(self):
        if not f.ARGS.packages:
            self.skipTest("no package directory given")
        (command, _), = commands("install")
        words = command.split()
        self.assertEqual(words[:3], ["sudo", "dpkg", "-i"], command)
        deb = os.path.join(f.ARGS.packages, words[3])
        self.assertTrue(os.path.exists(deb), "the build makes no %s" % words[3])
        root = os.path.join(self.work, "root")
        for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
            os.makedirs(os.path.join(root, d))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        code, out = sh("dpkg --root=%s --force-depends --force-not-root -i %s" % (root, deb), os.environ)
        self.assertEqual(code, 0, out)
        code, out = sh(os.path.join(root, "usr/bin/wayfarix-fetch") + " --help", os.environ)
        self.assertEqual(code, 0, out)

    def test_gpsbabel(self):
        self.assertTrue(all(c.startswith("gpsbabel ") for c, _ in commands("gpsbabel")))  # run by test_fetch

    # ---- the terminals

    def test_terminal(self):
        card = s.Card(os.path.join(self.work, "card.img"))
        rows = commands("terminal")
        self.assertEqual([c.split()[0] for c, _ in rows], ["picocom", "tio", "screen"])
        with self.logger(card) as logger:
            for command, comment in rows:
                with self.subTest(command):
                    self.assertTrue(comment.startswith("leave with: "), comment)
                    leave = keys(comment[len("leave with: "):])
                    run_terminal(self, command.replace(PORT_IN_GUIDE, logger.port).split(), leave, self.work)

    # ---- cards

    def prepare_card(self, kind, size):
        """Runs the guide's card commands with /dev/sdX an image file of
        `size` and /dev/sdX1 its partition (formatted as a file of its own,
        then placed at the partition's offset, as the kernel's partition
        device would see it)."""
        env = user_env(self.work)
        disk = os.path.join(self.work, "disk.img")
        part = os.path.join(self.work, "disk1.img")
        with open(disk, "wb") as fh:
            fh.truncate(size)
        for command, _ in commands(kind):
            command = command.replace("sudo ", "")
            program = command.split()[0]
            if program == "umount":
                # Nothing is mounted here: the option-less form must be one
                # the installed umount takes.
                code, out = sh("umount --help", env)
                self.assertEqual(code, 0, out)
                continue
            if program == "mkfs.fat":
                start, sectors = partition(disk)
                with open(part, "wb") as fh:
                    fh.truncate(sectors * 512)
            code, out = sh(command.replace("/dev/sdX1", part).replace("/dev/sdX", disk), env)
            self.assertEqual(code, 0, "%s\n%s" % (command, out))
            if program == "mkfs.fat":
                s.cards.copy_sparse(part, disk, dst_at=start * 512)
        return disk

    def test_card_linux_fat16(self):
        disk = self.prepare_card("card-linux-fat16", 1 << 30)
        self.logger_starts_on(disk, s.cards.partition_offset(disk))

    def logger_starts_on(self, disk, offset, extra=()):
        """The logger, started on the prepared card, writes its settings
        file and a log, and leaves the volume clean."""
        card = s.Card.__new__(s.Card)
        card.path, card.offset = disk, offset
        self.assertEqual(card.fsck_problems(), [])
        subprocess.run([f.LOGGER, "--card", disk, "--gps", s.data("track.nmea"), "--until", "12s", *extra],
                       stdout=subprocess.DEVNULL, check=True, timeout=120)
        self.assertEqual(card.names(), ["GLOGCON.TXT", "LOG0.txt"], "the logger starts on the card")
        self.assertGreater(len(card.read("LOG0.txt")), 0)
        self.assertEqual(card.fsck_problems(), [])

    def test_card_linux_fat32(self):
        disk = self.prepare_card("card-linux-fat32", 8 << 30)
        start, sectors = partition(disk)
        with open(disk, "rb") as fh:
            fh.seek(start * 512)
            boot = fh.read(512)
        self.assertEqual(boot[82:90], b"FAT32   ")
        with open(disk, "rb") as fh:
            fh.seek(0x1C2)
            self.assertEqual(fh.read(1), b"\x0c", "partition type 0x0C, FAT32 with LBA")
        self.logger_starts_on(disk, start * 512, ["--card-kind", "sdhc"])

    # ---- what needs a radio adapter or another system

    def test_bluetoothctl(self):
        rows = commands("bluetoothctl")
        self.assertEqual(rows[0][0], "bluetoothctl")
        code, out = sh("bluetoothctl --version", os.environ)
        self.assertEqual(code, 0, out)
        with open(shutil.which("bluetoothctl"), "rb") as fh:
            table = fh.read()
        for command, _ in rows[1:]:
            self.assertTrue(command.startswith("[bluetooth]# "), command)
            word = command.split()[1].encode()
            self.assertTrue(re.search(rb"[\x00 ]" + re.escape(word) + rb"\x00", table),
                            "%s is not a bluetoothctl command" % word)
        self.assertFalse(re.search(rb"[\x00 ]pairing-now\x00", table), "the check finds only real commands")

    def test_syntax(self):
        for command, _ in commands("syntax"):
            with self.subTest(command):
                words = command.replace("sudo ", "").split()
                code, help_text = sh("%s --help" % words[0], os.environ)
                for w in words[1:]:
                    if w.startswith("-"):
                        self.assertRegex(help_text, r"(^|\s)%s[,\s]" % re.escape(w), "%s: no option %s" % (words[0], w))
                if words[0] == "rfcomm":
                    m = re.search(r"^\s+%s\s+(.*?)\t" % re.escape(words[1]), help_text, re.M)
                    self.assertTrue(m, "rfcomm has no command %s" % words[1])
                    required = len(re.findall(r"<\w+>", m.group(1)))
                    optional = len(re.findall(r"\[\w+\]", m.group(1)))
                    self.assertTrue(required <= len(words) - 2 <= required + optional, m.group(1))

    def test_macos(self):
        if not shutil.which("diskutil"):
            self.skipTest("not macOS: diskutil and /dev/cu.* are not here")
        code, out = sh("diskutil list", os.environ)
        self.assertEqual(code, 0, out)

    def test_windows(self):
        if os.name != "nt":
            self.skipTest("not Windows: format is not here")


def partition(disk):
    """(start sector, sectors) of the first partition, as sfdisk reads it."""
    import json
    table = json.loads(subprocess.run(["sfdisk", "-J", disk], stdout=subprocess.PIPE, check=True).stdout)
    p = table["partitiontable"]["partitions"][0]
    return p["start"], p["size"]


def keys(text):
    """"Ctrl-A Ctrl-X" -> b"\\x01\\x18"; plain letters as they are."""
    out = b""
    for k in text.split():
        out += bytes([ord(k[5:].upper()) & 0x1F]) if k.startswith("Ctrl-") else k.encode()
    return out


def expect(fd, text, seconds=60):
    seen = b""
    deadline = time.monotonic() + seconds
    while text not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("never saw %r in %r" % (text, seen[-300:]))
        r, _, _ = select.select([fd], [], [], left)
        if r:
            try:
                seen += os.read(fd, 4096)
            except OSError:
                break
    return seen


def run_terminal(test, argv, leave, work):
    """The terminal program on a pseudo-terminal of its own, as a person
    runs it: the menu shows, a space prints it again, 1 lists the files,
    and the keys of the guide end the program."""
    master, slave = pty.openpty()
    env = dict(os.environ, TERM="xterm", HOME=os.path.join(work, "home"))
    os.makedirs(env["HOME"], exist_ok=True)
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, start_new_session=True)
    os.close(slave)
    try:
        time.sleep(1.0)
        os.write(master, b" ")
        expect(master, b"9) Exit menu and reset Wayfarix")
        time.sleep(0.3)
        os.write(master, b"1")
        expect(master, b"GLOGCON.TXT")
        time.sleep(0.3)
        for k in leave:
            os.write(master, bytes([k]))
            time.sleep(0.2)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            test.fail("%s did not end on the keys the guide gives" % argv[0])
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)


if __name__ == "__main__":
    f.main(extra=[("--guide", "docs/guide.md")])
