"""What the emulator tests share: cards made with mkfs.fat and mtools, runs
of wayfarix-emu and wayfarix-sim with the same inputs, and the register log.

Both programs take the same options; the emulator takes the cross-built
image first. Tests skip (exit 77) when that image has not been built.
"""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

SKIP = 77
EMU = SIM = ELF = SOURCE = None
PARTITION_START = 63  # sectors, as a card from the shop
CARD_BYTES = 32 << 20


def setup_from_argv():
    """--emu PROGRAM --sim PROGRAM --elf IMAGE --source DIR; the rest goes to unittest."""
    global EMU, SIM, ELF, SOURCE
    p = argparse.ArgumentParser(epilog="Further arguments go to unittest (test names, -k PATTERN).")
    p.add_argument("--emu", required=True, help="wayfarix-emu")
    p.add_argument("--sim", required=True, help="wayfarix-sim")
    p.add_argument("--elf", required=True, help="the cross-built image (the tests skip, status 77, without it)")
    p.add_argument("--source", required=True, help="the source tree")
    args, rest = p.parse_known_args()
    EMU, SIM, ELF, SOURCE = args.emu, args.sim, args.elf, args.source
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


def config_text(mode=0, log_what="RMC;GGA;GSA", interval="00:10:00", holdoff=5, waas=0, bt=1):
    return ("Mode = %d\r\nLog What = %s\r\nTime Between Logs = %s\r\nHoldoff = %d\r\nWAAS = %d\r\n"
            "Bluetooth Active = %d\r\n" % (mode, log_what, interval, holdoff, waas, bt)).encode("ascii")


def make_card(path, files=()):
    """A card with one FAT16 partition (type 6) made by mkfs.fat, files put there by mcopy."""
    with open(path, "wb") as f:
        f.truncate(CARD_BYTES)
    kib = (CARD_BYTES - PARTITION_START * 512) // 1024
    subprocess.run(["mkfs.fat", "-F", "16", "-i", "57A9F100", "--offset", str(PARTITION_START), "-n", "WAYFARIX", path, str(kib)],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with open(path, "r+b") as f:
        mbr = bytearray(512)
        mbr[0x1BE:0x1BE + 16] = struct.pack("<B3sB3sII", 0, b"\0\0\0", 6, b"\0\0\0", PARTITION_START,
                                            CARD_BYTES // 512 - PARTITION_START)
        mbr[510:512] = b"\x55\xaa"
        f.seek(0)
        f.write(mbr)
    for name, content in files:
        src = path + ".put"
        with open(src, "wb") as f:
            f.write(content)
        subprocess.run(["mcopy", "-o", "-i", "%s@@%d" % (path, PARTITION_START * 512), src, "::" + name],
                       check=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.unlink(src)


def read_card_file(path, name):
    r = subprocess.run(["mtype", "-i", "%s@@%d" % (path, PARTITION_START * 512), "::" + name],
                       env=dict(os.environ, MTOOLS_SKIP_CHECK="1"), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return r.stdout if r.returncode == 0 else None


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
