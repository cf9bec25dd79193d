#!/usr/bin/python3
"""How fast the simulator runs long logs: a day of continuous logging
(mode 0) and a day of interval logging every 10 s (mode 1), each on a fresh
card, with the receiver replaying an NMEA capture in a loop.

    cmake --preset host-release && cmake --build --preset host-release
    /usr/bin/python3 tools/sim_speed.py build/host-release

It prints one row per run: virtual seconds, wall seconds, the ratio of the
two (times faster than real time), the bytes logged and the card's block
writes, and checks that the logs are sound: gpsbabel reads the mode-0 log,
and the mode-1 log holds one record per interval.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import cards

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CAPTURE = os.path.join(ROOT, "tests", "data", "scenarios", "track.nmea")

MODE1_CONFIG = cards.config_text(mode=1, interval="00:00:10", holdoff=1)

# name, card size, settings file (None: the logger writes its defaults, mode 0)
RUNS = [
    ("mode 0, continuous", "256M", None),
    ("mode 1, every 10 s", "64M", MODE1_CONFIG),
]


def make_card(card, size, config):
    cards.make_card(card, size, files=[] if config is None else [("GLOGCON.TXT", config)])


def read_file(card, name):
    return cards.read(card, name)


def gpx_points(work, log):
    """Track points gpsbabel reads from an NMEA log (None when it fails)."""
    src = os.path.join(work, "log.nmea")
    dst = os.path.join(work, "log.gpx")
    with open(src, "wb") as f:
        f.write(log)
    r = subprocess.run(["gpsbabel", "-i", "nmea", "-f", src, "-o", "gpx", "-F", dst],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        return None
    with open(dst, "rb") as f:
        return f.read().count(b"<trkpt")


def capture_lines():
    """The capture's lines as the logger stores them (it drops NUL bytes)."""
    with open(CAPTURE, "rb") as f:
        return [l.replace(b"\0", b"") for l in f.read().splitlines(keepends=True) if not l.startswith(b"#")]


def records(log):
    """Interval records: runs of lines that start with an RMC sentence."""
    return sum(1 for line in log.splitlines() if line.startswith(b"$GPRMC"))


def run(sim, work, name, size, config, until):
    card = os.path.join(work, "card.img")
    stats = os.path.join(work, "stats.json")
    make_card(card, size, config)
    start = time.monotonic()
    r = subprocess.run([sim, "--card", card, "--gps", CAPTURE, "--until", until, "--stats", stats],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    if r.returncode != 0:
        sys.exit("%s: wayfarix-sim failed: %s" % (name, r.stderr.decode(errors="replace")))
    with open(stats) as f:
        st = json.load(f)
    log_name = "LOG0.txt"
    log = read_file(card, log_name) or b""
    row = {
        "run": name,
        "virtual": st["virtual_seconds"],
        "wall": wall,
        "log_bytes": st["card"].get("logged_bytes", 0),
        "block_writes": st["card"]["blocks_written"],
        "overrun_bytes": st["firmware"]["overrun_bytes"],
    }
    # Every whole line logged is one the receiver sent (the first and last
    # may be cut where logging started and stopped).
    sent = set(capture_lines())
    lines = log.split(b"\n")[1:-1]
    foreign = sum(1 for line in lines if line + b"\n" not in sent)
    ok = len(log) == row["log_bytes"] and foreign == 0
    if config is None:
        points = gpx_points(work, log)
        row["check"] = "gpsbabel reads %s track points" % points
        ok = ok and bool(points)
    else:
        # A record every interval, plus the second or so the receiver needs
        # after its switch-on to give one.
        n = records(log)
        row["check"] = "%d records" % n
        ok = ok and row["virtual"] / 12 <= n <= row["virtual"] / 10
    if foreign:
        row["check"] += ", %d lines the receiver never sent" % foreign
    row["ok"] = ok
    os.unlink(card)
    return row


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build", help="the build folder with wayfarix-sim (build/host-release)")
    p.add_argument("--until", default="24h", help="virtual time of each run (default 24h)")
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    args = p.parse_args()
    sim = os.path.join(os.path.abspath(args.build), "wayfarix-sim")
    if not os.access(sim, os.X_OK):
        sys.exit("no wayfarix-sim in " + args.build)
    work = tempfile.mkdtemp(prefix="sim_speed.")
    rows = []
    try:
        for name, size, config in RUNS:
            d = os.path.join(work, str(len(rows)))
            os.mkdir(d)
            rows.append(run(sim, d, name, size, config, args.until))
    finally:
        if args.keep:
            print("work folder:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    head = ("run", "virtual s", "wall s", "ratio (x real time)", "log bytes", "card block writes", "log check")
    table = [head] + [(r["run"], "%.0f" % r["virtual"], "%.2f" % r["wall"], "%.0f" % (r["virtual"] / r["wall"]),
                       str(r["log_bytes"]), str(r["block_writes"]), r["check"]) for r in rows]
    widths = [max(len(t[i]) for t in table) for i in range(len(head))]
    for n, t in enumerate(table):
        print(" | ".join(c.ljust(w) for c, w in zip(t, widths)))
        if n == 0:
            print("-+-".join("-" * w for w in widths))
    bad = [r["run"] for r in rows if not r["ok"] or r["overrun_bytes"]]
    if bad:
        sys.exit("logs not sound: " + ", ".join(bad))


if __name__ == "__main__":
    main()
