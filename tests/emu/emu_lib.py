"""What the emulator tests share: cards made by the card helpers, runs
of wayfarix-emu and wayfarix-sim with the same inputs, and the register log.

Both programs take the same options; the emulator takes the cross-built
image first. Tests skip (exit 77) when that image has not been built.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
import cards  # noqa: E402
from cards import config_text  # noqa: E402,F401

SKIP = 77
EMU = SIM = ELF = SOURCE = None
PARTITION_START = 63  # sectors, as older PCs partitioned a card
CARD_SIZE = "32M"
# --card-kind: the kind of card the runs take (None: the image's default);
# an sdhc card is a 4 GB FAT32 card in the SD layout. --cluster-sectors: the
# sdhc card's clusters in sectors (mkfs.fat -s; 128, 64 KiB, on an 8 GB card).
CARD_KIND = None
CLUSTER_SECTORS = None


def setup_from_argv():
    """--emu PROGRAM --sim PROGRAM --elf IMAGE --source DIR; the rest goes to unittest."""
    global EMU, SIM, ELF, SOURCE
    p = argparse.ArgumentParser(epilog="Further arguments go to unittest (test names, -k PATTERN).")
    p.add_argument("--emu", required=True, help="wayfarix-emu")
    p.add_argument("--sim", required=True, help="wayfarix-sim")
    p.add_argument("--elf", required=True, help="the cross-built image (the tests skip, status 77, without it)")
    p.add_argument("--source", required=True, help="the source tree")
    p.add_argument("--card-kind", choices=["mmc", "sd1", "sd2", "sdhc"], help="the card kind of every run")
    p.add_argument("--cluster-sectors", type=int, help="sectors per cluster of the sdhc card's FAT32 volume")
    args, rest = p.parse_known_args()
    EMU, SIM, ELF, SOURCE = args.emu, args.sim, args.elf, args.source
    global CARD_KIND, CLUSTER_SECTORS
    CARD_KIND, CLUSTER_SECTORS = args.card_kind, args.cluster_sectors
    if not ELF or not os.path.exists(ELF):
        print("no cross-built image at %s: skipped" % ELF)
        sys.exit(SKIP)
    sys.argv = [sys.argv[0]] + rest


def scenario_data(name):
    return os.path.join(SOURCE, "tests", "data", "scenarios", name)


def nmea_sentence(body):
    c = 0
    for ch in body.encode("ascii"):
        c ^= ch
    return "$%s*%02X\r\n" % (body, c)


def fix_stream(path, epochs=600):
    """A receiver with a fix: RMC, GGA and GSA once per epoch, walking north, as a file."""
    out = []
    for i in range(epochs):
        h, m, s = 12, (i // 60) % 60, i % 60
        t = "%02d%02d%02d.000" % (h, m, s)
        lat = "4807.%03d" % (i % 1000)
        out.append(nmea_sentence("GPRMC,%s,A,%s,N,01131.000,E,0.5,54.7,220626,,,A" % (t, lat)))
        out.append(nmea_sentence("GPGGA,%s,%s,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,," % (t, lat)))
        out.append(nmea_sentence("GPGSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1"))
    with open(path, "w") as f:
        f.write("".join(out))
    return path


def make_card(path, files=()):
    """A card with one FAT16 partition (type 6) from sector 63, or on an sdhc
    card a 4 GB FAT32 card as a shop sells it; files put there by mtools."""
    if CARD_KIND == "sdhc":
        clusters = ["-s", str(CLUSTER_SECTORS)] if CLUSTER_SECTORS else []
        # 4 GB of 64 KiB clusters would be too few for FAT32.
        size = "8G" if (CLUSTER_SECTORS or 0) >= 128 else "4G"
        cards.make_card(path, size, files=files, mkfs_options=["-i", "57A9F100", "-n", "WAYFARIX"] + clusters)
    else:
        cards.make_card(path, CARD_SIZE, files=files, start=PARTITION_START,
                        mkfs_options=["-i", "57A9F100", "-n", "WAYFARIX"])


def read_card_file(path, name):
    return cards.read(path, name)


class Result:
    def __init__(self, console, summary, stats, reglog, returncode, stderr):
        self.console = console      # what the radio's user side got (stdout before the summary)
        self.summary = summary
        self.stats = stats
        self.reglog = reglog        # [(seconds, pc, addr, value)] and ("RESET", seconds) entries
        self.returncode = returncode
        self.stderr = stderr


def write_script(path, rows):
    with open(path, "w") as f:
        for row in rows:
            f.write(" ".join(str(x) for x in row) + "\n")


def run(program, work, tag, card=None, gps=None, gps_once=False, until="30s", link_at=None, keys=None,
        inputs=None, reglog=False, extra=()):
    """One run of wayfarix-emu (program "emu") or wayfarix-sim ("sim")."""
    stats = os.path.join(work, tag + ".json")
    cmd = [EMU, ELF] if program == "emu" else [SIM]
    cmd += ["--until", until, "--stats", stats]
    if card:
        cmd += ["--card", card]
        if CARD_KIND:
            cmd += ["--card-kind", CARD_KIND]
    if gps:
        cmd += ["--gps", gps]
    if gps_once:
        cmd += ["--gps-once"]
    if link_at:
        cmd += ["--link-at", link_at]
    if keys:
        script = os.path.join(work, tag + ".keys")
        write_script(script, keys)
        cmd += ["--console", "script:" + script]
    if inputs:
        script = os.path.join(work, tag + ".inputs")
        write_script(script, inputs)
        cmd += ["--inputs", script]
    log = os.path.join(work, tag + ".reglog")
    if reglog:
        cmd += ["--reglog", log]
    cmd += list(extra)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    out = r.stdout
    cut = out.rfind(b"\nvirtual time:")
    console, summary = (out[:cut], out[cut + 1:]) if cut >= 0 else (out, b"")
    st = None
    if os.path.exists(stats):
        with open(stats) as f:
            st = json.load(f)
    entries = []
    if reglog and os.path.exists(log):
        with open(log) as f:
            for line in f:
                p = line.split()
                if len(p) >= 3 and p[1] == "RESET":
                    entries.append(("RESET", float(p[0]), int(p[2], 16)))
                elif len(p) >= 4:
                    entries.append((float(p[0]), int(p[1], 16), int(p[2], 16), int(p[3], 16)))
    return Result(console, summary, st, entries, r.returncode, r.stderr.decode(errors="replace"))


def symbol(name):
    """Address of a function in the image (C++ names demangled, without parameters)."""
    out = subprocess.run(["arm-none-eabi-nm", "-C", ELF], stdout=subprocess.PIPE, check=True).stdout.decode()
    for line in out.splitlines():
        p = line.split(None, 2)
        if len(p) == 3 and p[2].split("(")[0] == name:
            return int(p[0], 16)
    raise AssertionError("no symbol %s in %s" % (name, ELF))


class WorkDir(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="wayfarix-emu-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def card(self, name="card.img", files=()):
        path = os.path.join(self.work, name)
        make_card(path, files)
        return path
