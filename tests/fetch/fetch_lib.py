"""What the wayfarix-fetch suites share: the logger (wayfarix-sim, or the
emulator, with its console on a pseudo-terminal) on a card prepared with
mtools, and runs of the tool as a separate process on that terminal.

The oracle for every download is mtools' copy of the file from the card
image: the tool reads through the file manager's read for tools, which
sends every byte (the menu's "Read file" leaves out zero bytes).
"""
import argparse
import os
import pty
import subprocess
import sys
import termios
import threading
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scenarios"))
import scenario_lib as s  # noqa: E402  (cards with mtools, work folders)

FETCH = None
WINE = None  # with the Windows build: wine, a fresh prefix, and the port as COM5
LOGGER = None  # the program that is the logger: wayfarix-sim, or the emulator's wrapper
ARGS = None  # the suite's command line


def main(extra=()):
    """Entry point of a suite: --fetch, --sim, --source, the options named
    in `extra` ((name, help) pairs, each required), then unittest's."""
    global FETCH, LOGGER, ARGS
    p = argparse.ArgumentParser()
    for name, text in extra:
        p.add_argument(name, required=True, help=text)
    p.add_argument("--fetch", required=True)
    p.add_argument("--sim", required=True, help="the logger program (wayfarix-sim or the emulator wrapper)")
    p.add_argument("--source", required=True)
    p.add_argument("--elf", help="with an emulator wrapper: the image it needs (skip, 77, when missing)")
    p.add_argument("--keep", action="store_true")
    p.add_argument("--wine", help="run --fetch (the Windows build) under this wine")
    p.add_argument("--fetch-exe", help="the Windows build, for stories that run it under wine beside --fetch")
    p.add_argument("--packages", help="where the build leaves the Debian package")
    args, rest = p.parse_known_args()
    ARGS = args
    if args.elf and not os.path.exists(args.elf):
        print("no cross-built image at %s: skipped" % args.elf)
        sys.exit(77)
    FETCH, LOGGER = os.path.abspath(args.fetch), os.path.abspath(args.sim)
    s.SIM, s.SOURCE, s.KEEP = LOGGER, os.path.abspath(args.source), args.keep
    s.MKCARD = os.path.join(s.SOURCE, "tools", "mkcard.sh")
    if args.wine:
        start_wine(args.wine)
    try:
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    finally:
        stop_wine()
    r = prog.result
    sys.exit(0 if not r.failures and not r.errors else 1)


class Logger:
    """The logger with its console on a pseudo-terminal: `port` is its name."""

    def __init__(self, work, card, extra=(), link_at="1s", wait_menu=True):
        self.stderr_path = os.path.join(work, "logger-%d.err" % time.monotonic_ns())
        self.err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            [LOGGER, "--card", card.path, "--gps", s.data("track.nmea"), "--console", "pty", "--link-at", link_at,
             "--until", "3600s"] + list(extra), stdout=subprocess.PIPE, stderr=self.err)
        first = self.proc.stdout.readline().decode().strip()
        if not first.startswith("console: "):
            self.stop()
            raise AssertionError("no console from the logger: %r" % first)
        self.port = first.split(": ", 1)[1]
        if wait_menu:
            # The menu it printed when the link came up is read here: a run of
            # the tool then finds the logger waiting, however slowly it booted.
            drive(self.port, [(MENU_END, b"")])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=60)
        self.proc.stdout.close()
        self.err.close()

    def log(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def drive(port, steps):
    """Types on the logger's console as a person would: for each step, wait
    for the text, then type the keys."""
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd, termios.TCSANOW)
        seen = b""
        for wait_for, keys in steps:
            deadline = time.monotonic() + 120
            while wait_for not in seen:
                if time.monotonic() > deadline:
                    raise AssertionError("the logger never printed %r: %r" % (wait_for, seen[-200:]))
                seen += os.read(fd, 4096)
            seen = b""
            time.sleep(0.05)
            os.write(fd, keys)
        time.sleep(0.3)
    finally:
        os.close(fd)


class Result:
    def __init__(self, code, out, err, seconds):
        self.code, self.out, self.err, self.seconds = code, out, err, seconds

    def __repr__(self):
        return "exit %d after %.1f s\n--- stdout\n%s--- stderr\n%s" % (self.code, self.seconds, self.out, self.err)


# The silence the tool takes for a lost link, unless a run gives its own
# --timeout (a later one wins): a simulated logger on a busy machine falls
# quiet for longer than the default's ten seconds, and a dropped link is a
# hang-up, seen at once.
LOST_LINK_SECONDS = "120"


def start_wine(wine):
    """A fresh Wine prefix for the suite; COM5 in it is linked to each
    logger's pseudo-terminal as a run of the tool names it."""
    global WINE
    import tempfile
    prefix = tempfile.mkdtemp(prefix="wayfarix-wine-")
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                   timeout=240)
    WINE = {"wine": wine, "env": env, "com5": os.path.join(prefix, "dosdevices", "com5")}


def stop_wine():
    """Ends the suite's Wine (its wineserver and what runs under it) and
    removes its prefix (some 700 MB)."""
    global WINE
    if not WINE:
        return
    import shutil
    subprocess.run(["wineserver", "-k"], env=WINE["env"], stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=WINE["env"], stderr=subprocess.DEVNULL, timeout=60)
    shutil.rmtree(WINE["env"]["WINEPREFIX"], ignore_errors=True)
    WINE = None


def command(*args):
    """The command line that runs the tool with `args` (a pseudo-terminal's
    path becomes COM5 under Wine)."""
    if not WINE:
        return [FETCH] + list(args)
    out = [WINE["wine"], FETCH]
    for a in args:
        if a.startswith("/dev/pts/"):
            if os.path.lexists(WINE["com5"]):
                os.unlink(WINE["com5"])
            os.symlink(a, WINE["com5"])
            a = "COM5"
        out.append(a)
    return out


def tool_env(env=None):
    if not WINE:
        return env
    return dict(env or os.environ, WINEPREFIX=WINE["env"]["WINEPREFIX"], WINEDEBUG="-all")


def fetch(*args, timeout=300, cwd=None, env=None):
    """Runs wayfarix-fetch with `args`; its exit code, output and time."""
    t = time.monotonic()
    r = subprocess.run(command("--timeout", LOST_LINK_SECONDS, *args), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout, cwd=cwd, env=tool_env(env))
    return Result(r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace"),
                  time.monotonic() - t)


class Peer:
    """Something other than the logger on a pseudo-terminal: silent, or
    answering every chunk it gets with `answer` (and `greeting` first)."""

    def __init__(self, greeting=b"", answer=None):
        self.master, slave = pty.openpty()
        tty.setraw(slave, termios.TCSANOW)  # no echo, no line-end translation, as a serial line
        self.port = os.ttyname(slave)
        self._slave = slave
        self._stop = False
        if greeting:
            os.write(self.master, greeting)
        self._thread = threading.Thread(target=self._serve, args=(answer,), daemon=True)
        self._thread.start()

    def _serve(self, answer):
        import select
        while not self._stop:
            r, _, _ = select.select([self.master], [], [], 0.1)
            if r:
                try:
                    os.read(self.master, 1024)
                except OSError:
                    return
                if answer:
                    os.write(self.master, answer)

    def close(self):
        self._stop = True
        self._thread.join(timeout=5)
        os.close(self._slave)
        os.close(self.master)


_TEXTS = {}


def logger_texts(work):
    """The file manager menu and the settings menu as the logger prints
    them, taken from a short run (option 7 leads to the settings menu)."""
    if not _TEXTS:
        keys = os.path.join(work, "keys.txt")
        with open(keys, "w") as f:
            f.write("6s 7\n")
        card = s.Card(os.path.join(work, "texts.img"))
        out = subprocess.run([LOGGER, "--card", card.path, "--gps", s.data("track.nmea"), "--console",
                              "script:" + keys, "--link-at", "1s", "--until", "9s"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120).stdout
        start = out.index(b"\r\nWayfarix File Manager and Diagnostics")
        end = out.index(b"9) Exit menu and reset Wayfarix\r\n", start) + len(b"9) Exit menu and reset Wayfarix\r\n")
        _TEXTS["menu"] = out[start:end]
        start = out.index(b"\r\n\r\nWayfarix Settings Menu")
        end = out.index(b"9) Return to main menu\r\n", start) + len(b"9) Return to main menu\r\n")
        _TEXTS["settings"] = out[start:end]
    return _TEXTS["menu"], _TEXTS["settings"]


END = b"\r\n\r\nEnd.\r\n\r\n"
MENU_END = b"9) Exit menu and reset Wayfarix\r\n"


def nmea_log(size):
    """`size` bytes of the receiver capture, repeated (zero bytes and all)."""
    stream = s.receiver_stream(s.data("track.nmea"))
    return (stream * (size // len(stream) + 1))[:size]
