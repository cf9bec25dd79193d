#!/usr/bin/python3
"""Continuous logging on a slow card: what the log kept of the receiver's
stream, compared whole.

    slow_card.py --sim PROGRAM [--elf IMAGE] --card-size SIZE --timing PROFILE
                 [--until TIME] [--work DIR] [--json]

Makes a fresh card (tools/mkcard.sh: FAT16 up to 2 GiB, FAT32 above), runs
the logger in mode 0 with the receiver replaying tests/data/scenarios/track.nmea
and the card model timed by PROFILE (the simulators' --card-timing: a
profile name, "NAME,SEED" or a file), then reads the log back with mtools.
--elf runs the cross-built image on the emulator (--sim is then
wayfarix-emu). It prints one line of figures:

    sent  the bytes the receiver sent from the log's first byte on;
    logged  the log's length;
    dropped  the bytes the firmware counted as dropped (its overrun_bytes);
    whole  whether the log is one unbroken piece of the stream;
    behind  sent - logged: what was still in the logger's RAM, or being
            written, when the run ended;
    busy/read wait  the card's longest busy and read wait.

The exit status is 1 when the log is not one unbroken piece of the stream
or the firmware dropped bytes.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cards  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NMEA = os.path.join(ROOT, "tests", "data", "scenarios", "track.nmea")


def receiver_stream(path):
    """The bytes the receiver model sends for a capture: '#' lines stripped."""
    with open(path, "rb") as f:
        return b"".join(l for l in f.read().splitlines(keepends=True) if not l.startswith(b"#"))


def log_run(sim, card_size, timing, until="30m", work=None, elf=None, extra=(), files=()):
    """One mode-0 run on a fresh card (holding `files`, (name, bytes) pairs,
    before the log); its figures as a dict."""
    own = work is None
    work = work or tempfile.mkdtemp(prefix="slow-card-")
    image = os.path.join(work, "card-%s-%s.img" % (card_size, timing.replace("/", "_").replace(",", "_")))
    stats = image + ".json"
    cards.make_card(image, card_size, files=files)
    cmd = [sim] + ([elf] if elf else []) + ["--card", image, "--gps", NMEA, "--until", until, "--console", "none",
                                            "--card-timing", timing, "--stats", stats] + list(extra)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    with open(stats) as f:
        st = json.load(f)
    log = cards.read(image, "LOG0.txt")
    stream = receiver_stream(NMEA)
    start = cards.stream_slice_at(stream, log)
    sent = st["gps"]["bytes_sent"]
    # The receiver's bytes from the log's first one on, NULs left out (the
    # logger does not store them); logging starts within the first replay.
    raw_start, seen = 0, 0
    while start is not None and seen < start:
        seen += stream[raw_start] != 0
        raw_start += 1
    from_start = sent - raw_start
    from_start -= stream.count(b"\0") * from_start // len(stream)
    c = st["card"]
    r = {"card": card_size, "timing": timing, "until": until, "engine": "emu" if elf else "sim",
         "sent": from_start, "logged": len(log), "dropped": st["firmware"]["overrun_bytes"],
         "whole": start is not None, "behind": from_start - len(log),
         "busy_max_ms": c["busy_max_ms"], "read_wait_max_ms": c["read_wait_max_ms"],
         "blocks_read": c["blocks_read"], "blocks_written": c["blocks_written"],
         "average_mA": st["energy"]["average_mA"] if "energy" in st else None,
         "card_share": (100.0 * sum(st["energy"]["devices"]["card"].values()) / (st["energy"]["total_mAs"] or 1)
                        if "energy" in st else None)}
    if own:
        for p in (image, stats):
            os.unlink(p)
        os.rmdir(work)
    return r


def busy_profile(work, ms):
    """A timing file: every block write busy `ms` milliseconds, reads instant."""
    path = os.path.join(work, "busy-%g.timing" % ms)
    with open(path, "w") as f:
        f.write("write %gms\n" % ms)
    return path


def runs(jobs, parallel=4):
    """log_run(**job) for each job, `parallel` at a time, in order."""
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(parallel) as pool:
        return list(pool.map(lambda job: log_run(**job), jobs))


TABLE_BUSY_MS = (None, 100, 141, 201, 250, 400)  # None: instant
TABLE_PROFILES = ("typical", "slow", "sd-limit", "sdxc-limit")
TABLE_CARDS = ("64M", "32G")


def loss_table(sim, work, elf=None, until="30m", cards_=TABLE_CARDS, parallel=4):
    """Rows (what, {card: figures}) over fixed busy times and the profiles."""
    timings = [("instant" if ms is None else busy_profile(work, ms), "write busy %s" %
                ("instant (8 bus bytes)" if ms is None else "%g ms" % ms)) for ms in TABLE_BUSY_MS]
    timings += [(t, "profile " + t) for t in TABLE_PROFILES]
    jobs = [dict(sim=sim, card_size=c, timing=t, until=until, work=work, elf=elf) for t, _ in timings for c in cards_]
    results = iter(runs(jobs, parallel))
    return [(what, {c: next(results) for c in cards_}) for _, what in timings]


def first_loss_ms(sim, work, card_size, until="30m", elf=None, lo=0.0, hi=600.0, step=5.0):
    """The write busy (ms, to `step`) at which the first byte is lost, by
    halving between a busy that loses nothing and one that loses; None when
    nothing is lost up to `hi`."""
    def loses(ms):
        r = log_run(sim, card_size, busy_profile(work, ms), until, work, elf)
        return r["dropped"] > 0 or not r["whole"]
    if not loses(hi):
        return None
    while hi - lo > step:
        mid = (lo + hi) / 2
        if loses(mid):
            hi = mid
        else:
            lo = mid
    return hi


def print_table(rows):
    cards_ = list(rows[0][1])
    print("| card timing | " + " | ".join("%s: bytes lost of sent (whole stream)" % c for c in cards_) + " |")
    print("|---|" + "---:|" * len(cards_))
    for what, by_card in rows:
        cells = ["%d of %d (%s)" % (r["dropped"], r["sent"], "whole" if r["whole"] else "broken")
                 for r in by_card.values()]
        print("| %s | %s |" % (what, " | ".join(cells)))


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--sim", required=True, help="wayfarix-sim, or wayfarix-emu with --elf")
    p.add_argument("--elf", help="the cross-built image, for wayfarix-emu")
    p.add_argument("--card-size", default="64M")
    p.add_argument("--timing", default="sd-limit")
    p.add_argument("--until", default="30m")
    p.add_argument("--work", help="keep the card and stats here")
    p.add_argument("--json", action="store_true", help="the figures as JSON")
    p.add_argument("--table", action="store_true",
                   help="the loss table instead: fixed busy times and the profiles, on 64M and 32G cards")
    a = p.parse_args(argv)
    if a.work:
        os.makedirs(a.work, exist_ok=True)
    if a.table:
        work = a.work or tempfile.mkdtemp(prefix="slow-card-")
        print_table(loss_table(a.sim, work, a.elf, a.until))
        return 0
    r = log_run(a.sim, a.card_size, a.timing, a.until, a.work, a.elf)
    if a.json:
        print(json.dumps(r))
    else:
        print(" ".join("%s=%s" % kv for kv in r.items()))
    return 0 if r["whole"] and r["dropped"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
