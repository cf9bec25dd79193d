#!/usr/bin/env python3
"""Recorded stories: error-free runs of the logger whose results are kept in
the tree (tests/stories/recorded/NAME.txt) and must come out the same on
both engines, the simulator (the firmware as host code) and the emulator
(the cross-built image).

A story's result is every block of the card that differs from the card the
story started with, as a digest per block, and the console output (what
the user side of the radio link got), as a digest and as text; the files on
the card are listed with their sizes and digests, for the reader. On a
mismatch the differing lines of the record are shown, with the region of
the card each block lies in.

    stories.py --list
    stories.py --sim SIM --emu EMU --elf ELF [--engine sim|emu] [NAME ...]
        run the stories (all without NAME) and compare them with the record
    stories.py --sim SIM --emu EMU --elf ELF --record NAME ...
        run the stories on both engines and, when the two agree, write their
        result as the new record (after a deliberate change of behaviour:
        commit the record with the change and say why in the message)
    --figures: print the emulator's figures of each story

On the emulator each story also checks that the System and the IRQ stack
keep a quarter of their bytes free (the emulator's stack peaks).

The engines are best the optimised host build (cmake --preset host-release):
the stories take a few seconds there instead of minutes.
"""
import argparse
import difflib
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Dates of the files the stories put on their cards (mkfs.fat and mtools
# take them from here), so that every card is the same from run to run.
os.environ["SOURCE_DATE_EPOCH"] = "1767225600"  # 2026-01-01 00:00:00 UTC
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools"))
import cards  # noqa: E402
import scenario_nmea  # noqa: E402

RECORDED = os.path.join(HERE, "recorded")
SECTOR = 512
DIGEST = 16  # hex digits of SHA-256 kept per block and per file
VOLUME_ID = "57A9F100"
ALL_TYPES = "RMC;GGA;GSA;GSV;VTG;GLL"


def walk(work, seconds):
    """The receiver's stream: a walk of `seconds` epochs (6 without a fix,
    the rest with one), at 4800 baud."""
    path = os.path.join(work, "walk%d.nmea" % seconds)
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write("".join(scenario_nmea.route(6, seconds - 6)).encode("ascii"))
    return path


# ---- the cards the stories start with ----------------------------------------

def fat16_card(path, config, files=(), dirs=(), label=None):
    cards.make_card(path, "32M", files=[("GLOGCON.TXT", config)] + list(files), dirs=dirs, start=63,
                    mkfs_options=["-i", VOLUME_ID])
    if label:
        cards.mtools(path, "mlabel", "::" + label)


def card_with_254_logs(path, config):
    """LOG0.txt to LOG253.txt on the card: the logger takes the last free name."""
    fat16_card(path, config, files=[("LOG%d.txt" % n, b"$GPRMC,old log %d\r\n" % n) for n in range(254)])


def card_from_a_pc(path, config):
    """What a PC leaves: a label, long names, a sub-directory with files."""
    fat16_card(path, config, label="HOLIDAY", dirs=["Photos from the trip"],
               files=[("Route planning notes.txt", b"Day 1: north along the river\r\n" * 40),
                      ("Photos from the trip/A picture with a long name.jpg", bytes(range(256)) * 24),
                      ("README.TXT", b"Card of the GPS logger\r\n")])


def fat32_32g_card(path, config):
    """A 32 GB FAT32 card as a shop sells it (tools/mkcard.sh)."""
    cards.make_card(path, "32G", files=[("GLOGCON.TXT", config)], mkfs_options=["-i", VOLUME_ID])


# ---- the stories ---------------------------------------------------------------------

def story(name, about, config, until, gps_seconds=None, gps_once=False, link_at=None, keys=(), inputs=(),
          card=fat16_card):
    return dict(name=name, about=about, config=config, until=until, gps_seconds=gps_seconds, gps_once=gps_once,
                link_at=link_at, keys=list(keys), inputs=list(inputs), card=card)


def menus_keys(t0):
    """Every file-manager option, then every setting changed and saved, then
    the reset; one key (or line) a second from t0."""
    keys = [
        "1",                                            # directory
        "2", "GLOGCON.TXT\\r",                          # read a file
        "5", None, None, "\\x13",                        # listen to the receiver until ^S
        "6", None, None, " ",                           # a test log until the space bar
        "1",
        "3", "README.TXT\\r",                           # delete a file
        "4",                                            # format the card
        "1",
        "7",                                            # the settings menu (no settings file: to it at once)
        "1", "2",                                       # mode 2
        "2", "1", "2", "3", "4", "1", "9",              # every Log What type off and on again
        "3", "000130",                                  # every 1 min 30 s
        "4", "12\\r",                                   # holdoff 12
        "5", "1",                                       # WAAS on
        "6", "0",                                       # Bluetooth inactive
        "9",                                            # save, back to the file manager
        "2", "GLOGCON.TXT\\r",
        "9",                                            # reset
    ]
    return [("%ds" % (t0 + i), k) for i, k in enumerate(keys) if k is not None], t0 + len(keys)


def stories():
    menus, menus_end = menus_keys(21)
    return [
        story("mode0-5min", "continuous logging for 5 minutes; the receiver then stops, the link comes up",
              cards.config_text(mode=0), until="304s", gps_seconds=295, gps_once=True, link_at="300s"),
        story("mode0-30min", "continuous logging for 30 minutes; the receiver then stops, the link comes up",
              cards.config_text(mode=0), until="1804s", gps_seconds=1795, gps_once=True, link_at="1800s"),
        story("mode1-interval-0", "interval logging without a pause between records, until the receiver stops",
              cards.config_text(mode=1, interval="00:00:00"), until="125s", gps_seconds=120, gps_once=True),
        story("mode1-10s-waas0", "a record every 10 s, all six types, holdoff 1, WAAS off, for 10 minutes",
              cards.config_text(mode=1, log_what=ALL_TYPES, interval="00:00:10", holdoff=1, waas=0),
              until="604s", gps_seconds=900, link_at="600s"),
        story("mode1-10s-waas1", "a record every 10 s, all six types, holdoff 1, WAAS on, for 10 minutes",
              cards.config_text(mode=1, log_what=ALL_TYPES, interval="00:00:10", holdoff=1, waas=1),
              until="604s", gps_seconds=900, link_at="600s"),
        story("mode1-10min", "a record every 10 minutes for 25 minutes, then the link in the sleep",
              cards.config_text(mode=1, interval="00:10:00"), until="1504s", gps_seconds=1800, link_at="1500s"),
        story("mode2-triggers", "mode 2: records on two trigger pulses, a pause by the logging-enable input, "
              "then the link in the second sleep",
              cards.config_text(mode=2, interval="00:00:05", holdoff=1), until="124s", gps_seconds=300,
              link_at="120s",
              inputs=[("30s", "trigger", "low"), ("31s", "trigger", "high"),
                      ("38s", "log_enable", "low"), ("55s", "log_enable", "high"),
                      ("70s", "trigger", "low"), ("71s", "trigger", "high")]),
        # The receiver has ended before the link: what logging writes out
        # when the link comes up does not hang on how long each engine takes
        # to get there.
        story("link-menus-settings", "continuous logging, the link at 20 s, every file-manager option, every "
              "setting changed and saved, the reset, the menus again",
              cards.config_text(mode=0), until="%ds" % (menus_end + 6), gps_seconds=18, gps_once=True,
              link_at="20s",
              keys=menus, card=lambda path, config: fat16_card(path, config, files=[
                  ("README.TXT", b"to be deleted\r\n")])),
        story("card-254-logs", "a card with LOG0.txt to LOG253.txt: continuous logging into LOG254.txt, the "
              "link, the directory", cards.config_text(mode=0), until="53s", gps_seconds=45, gps_once=True,
              link_at="50s", keys=[("51s", "1")], card=card_with_254_logs),
        story("card-from-a-pc", "a card with a label, long names and a sub-directory: interval logging, the "
              "link during a capture, the directory",
              cards.config_text(mode=1, interval="00:00:20"), until="68s", gps_seconds=300, link_at="60s",
              keys=[("66s", "1")], card=card_from_a_pc),
        story("fat32-32g", "a 32 GB FAT32 card: continuous logging, the link, the directory",
              cards.config_text(mode=0), until="64s", gps_seconds=55, gps_once=True, link_at="60s",
              keys=[("62s", "1")], card=fat32_32g_card),
    ]


# ---- running one ---------------------------------------------------------------------

class Engines:
    def __init__(self, sim, emu, elf):
        self.sim, self.emu, self.elf = sim, emu, elf

    def command(self, engine):
        return [self.emu, self.elf] if engine == "emu" else [self.sim]


def start_card(s, work):
    """The story's card, made once per work directory."""
    path = os.path.join(work, s["name"] + ".start.img")
    if not os.path.exists(path):
        s["card"](path, s["config"])
    return path


def run(s, engine, engines, work):
    """One run: (card image, console bytes, figures line or None)."""
    blank = start_card(s, work)
    card = os.path.join(work, "%s.%s.img" % (s["name"], engine))
    cards.copy_image(blank, card)
    cmd = engines.command(engine) + ["--card", card, "--until", s["until"]]
    if s["gps_seconds"]:
        cmd += ["--gps", walk(work, s["gps_seconds"])]
    if s["gps_once"]:
        cmd += ["--gps-once"]
    if s["link_at"]:
        cmd += ["--link-at", s["link_at"]]
    if s["keys"]:
        script = os.path.join(work, s["name"] + ".keys")
        with open(script, "w") as f:
            f.write("".join("%s %s\n" % k for k in s["keys"]))
        cmd += ["--console", "script:" + script]
    if s["inputs"]:
        script = os.path.join(work, s["name"] + ".inputs")
        with open(script, "w") as f:
            f.write("".join("%s %s %s\n" % i for i in s["inputs"]))
        cmd += ["--inputs", script]
    if engine == "emu":
        cmd += ["--figures"]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=1800)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr.decode(errors="replace")))
    out = r.stdout
    cut = out.rfind(b"\nvirtual time:")
    if cut < 0 or b"(until)" not in out[cut:]:
        raise RuntimeError("%s did not run to the end: %s" % (" ".join(cmd), out[-300:]))
    fig = re.search(r"^figures: .*$", r.stderr.decode(errors="replace"), re.M)
    return card, out[:cut], fig.group(0) if fig else None


def digest(data):
    return hashlib.sha256(data).hexdigest()[:DIGEST]


def changed_blocks(blank, card):
    """[(block number, bytes)] of every block that differs from the blank
    card, reading only the parts of either image that hold data."""
    spans = sorted(cards.data_extents(blank) + cards.data_extents(card))
    out = []
    seen = set()
    with open(blank, "rb") as fb, open(card, "rb") as fc:
        for at, n in spans:
            first, last = at // SECTOR, (at + n - 1) // SECTOR
            for b in range(first, last + 1):
                if b in seen:
                    continue
                seen.add(b)
                fb.seek(b * SECTOR)
                fc.seek(b * SECTOR)
                old, new = fb.read(SECTOR).ljust(SECTOR, b"\0"), fc.read(SECTOR).ljust(SECTOR, b"\0")
                if old != new:
                    out.append((b, new))
    return sorted(out)


def region(g, block):
    """The part of the card a block lies in, for the reader of a record."""
    at = block * SECTOR
    if g.fat_bits == 0 or at < g.start:
        return "partition table" if block == 0 else "before the volume"
    if at < g.fat:
        return "boot sector" if at == g.start else "reserved (FSInfo)" if at == g.fsinfo else "reserved"
    if at < g.root:
        return "FAT %d" % ((at - g.fat) // g.fat_bytes + 1)
    if at < g.data:
        return "root directory"
    return "cluster %d" % ((at - g.data) // g.cluster + 2)


def card_files(card):
    """[(path, size, digest)] of every file on the card (mtools)."""
    listing = cards.mtools(card, "mdir", "-/", "-b", "::", check=False).stdout.decode(errors="replace")
    out = []
    for line in sorted(l.strip() for l in listing.splitlines() if l.strip()):
        path = line[2:] if line.startswith("::") else line
        data = None if path.endswith("/") else _mtools_bytes(card, path)
        if data is None:
            continue  # a directory
        out.append((path, len(data), digest(data)))
    return out


def _mtools_bytes(card, path):
    r = cards.mtools(card, "mcopy", "-n", "::" + path, "-", check=False)
    return r.stdout if r.returncode == 0 else None


ESCAPES = {"\\": "\\\\", "\r": "\\r", "\t": "\\t"}


def escape_line(line):
    """A console line as printable text: backslash escapes for the rest."""
    return "".join(ESCAPES.get(c, c if 32 <= ord(c) < 127 else "\\x%02x" % ord(c)) for c in line)


def record_text(s, blank, card, console):
    g = cards.geometry(card)
    lines = ["# %s: %s" % (s["name"], s["about"]),
             "# Re-record after a deliberate change: tests/stories/record.sh %s" % s["name"],
             "console %s %d" % (digest(console), len(console))]
    text = console.decode("latin-1")
    lines += ["| " + escape_line(l) for l in text.split("\n")]
    lines += ["file %s %d %s" % f for f in card_files(card)]
    lines += ["block %d %s %s" % (b, digest(data), region(g, b)) for b, data in changed_blocks(blank, card)]
    return "\n".join(lines) + "\n"


def record_path(name):
    return os.path.join(RECORDED, name + ".txt")


# The share of each stack a story may use: a quarter of it stays free.
STACK_SHARE = 0.75


def stack_problems(fig):
    """The stacks that went deeper than STACK_SHARE, from the emulator's figures."""
    out = []
    for name in ("System", "IRQ"):
        m = re.search(r"%s stack peak (\d+) of (\d+) bytes" % name, fig or "")
        if m and int(m.group(1)) > STACK_SHARE * int(m.group(2)):
            out.append("the %s stack reached %s of its %s bytes, more than %d %%"
                       % (name, m.group(1), m.group(2), STACK_SHARE * 100))
    return out


def result(s, engine, engines, work):
    card, console, fig = run(s, engine, engines, work)
    return record_text(s, start_card(s, work), card, console), fig


def show_diff(want, got, a, b):
    diff = list(difflib.unified_diff(want.splitlines(), got.splitlines(), a, b, lineterm="", n=1))
    shown = diff[:200]
    print("\n".join(shown))
    if len(diff) > len(shown):
        print("... %d more lines of difference" % (len(diff) - len(shown)))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    p.add_argument("names", nargs="*", help="stories to run (default: all)")
    p.add_argument("--sim", help="wayfarix-sim")
    p.add_argument("--emu", help="wayfarix-emu")
    p.add_argument("--elf", help="the cross-built image (the emulator's runs are skipped, status 77, without it)")
    p.add_argument("--engine", choices=["sim", "emu"], help="one engine only (default: both)")
    p.add_argument("--record", action="store_true", help="write the stories' results as their records")
    p.add_argument("--figures", action="store_true", help="print the emulator's figures of each story")
    p.add_argument("--list", action="store_true", help="list the stories")
    p.add_argument("--names", dest="print_names", action="store_true", help="the stories' names, one a line (for CMake)")
    p.add_argument("--keep", help="keep the cards and streams in this directory")
    args = p.parse_args()
    table = {s["name"]: s for s in stories()}
    if args.print_names:
        print("\n".join(table))
        return 0
    if args.list:
        for s in table.values():
            print("%-22s %s" % (s["name"], s["about"]))
        return 0
    unknown = [n for n in args.names if n not in table]
    if unknown:
        p.error("no such story: %s (--list)" % ", ".join(unknown))
    chosen = [table[n] for n in args.names] or list(table.values())
    run_engines = [args.engine] if args.engine else ["sim", "emu"]
    if args.record:
        run_engines = ["sim", "emu"]
    if "emu" in run_engines and (not args.elf or not os.path.exists(args.elf) or not args.emu):
        if args.record or run_engines == ["emu"]:
            print("no cross-built image at %s: skipped" % args.elf)
            return 77
        run_engines = ["sim"]
    if "sim" in run_engines and not args.sim:
        p.error("--sim is needed")
    engines = Engines(args.sim, args.emu, args.elf)
    work = args.keep or tempfile.mkdtemp(prefix="wayfarix-stories-")
    os.makedirs(work, exist_ok=True)
    failed = []
    try:
        for s in chosen:
            results = {}
            for engine in run_engines:
                results[engine], fig = result(s, engine, engines, work)
                if fig and args.figures:
                    print("%s on the emulator: %s" % (s["name"], fig))
                for problem in stack_problems(fig):
                    print("%s on the emulator: %s" % (s["name"], problem))
                    failed.append(s["name"])
            if args.record:
                if results["sim"] != results["emu"]:
                    print("%s: the engines disagree, nothing recorded:" % s["name"])
                    show_diff(results["sim"], results["emu"], "sim", "emu")
                    failed.append(s["name"])
                    continue
                os.makedirs(RECORDED, exist_ok=True)
                with open(record_path(s["name"]), "w") as f:
                    f.write(results["sim"])
                print("%s: recorded in %s" % (s["name"], os.path.relpath(record_path(s["name"]), SOURCE)))
                continue
            if not os.path.exists(record_path(s["name"])):
                print("%s: no record (tests/stories/record.sh %s)" % (s["name"], s["name"]))
                failed.append(s["name"])
                continue
            with open(record_path(s["name"])) as f:
                want = f.read()
            for engine, got in results.items():
                if got == want:
                    print("%s on the %s: as recorded" % (s["name"], "simulator" if engine == "sim" else "emulator"))
                else:
                    print("%s on the %s: NOT as recorded (tests/stories/record.sh %s after a deliberate change)"
                          % (s["name"], "simulator" if engine == "sim" else "emulator", s["name"]))
                    show_diff(want, got, "recorded", engine)
                    failed.append(s["name"])
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
