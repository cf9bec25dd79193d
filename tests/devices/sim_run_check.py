#!/usr/bin/env python3
"""Runs wayfarix-sim with the given arguments plus --stats and --trace, then
checks its summary, the statistics file and the trace against expectations.

usage: sim_run_check.py WORKDIR EXPECT_BLINK EXPECT_WORDS SIM ARGS...
EXPECT_BLINK is the pattern the stats must name ("-" for none).
"""
import json
import os
import re
import subprocess
import sys


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def vcd_changes(path):
    ids, changes, t = {}, {}, 0
    with open(path) as f:
        lines = f.read().splitlines()
    if "$timescale 1 ns $end" not in lines:
        fail("trace has no 1 ns timescale")
    for line in lines:
        m = re.match(r"\$var wire 1 (\S+) (\S+) \$end", line)
        if m:
            ids[m.group(1)] = m.group(2)
        elif line.startswith("#"):
            t = int(line[1:])
        elif line[:1] in "01" and line[1:] in ids:
            changes.setdefault(ids[line[1:]], []).append((t, line[0]))
    return changes


def main():
    work, want_blink, want_words, sim, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
    stats = os.path.join(work, "run_check.json")
    trace = os.path.join(work, "run_check.vcd")
    for p in (stats, trace):
        if os.path.exists(p):
            os.remove(p)
    run = subprocess.run([sim] + args + ["--stats", stats, "--trace", trace], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    out = run.stdout.decode(errors="replace")
    print(out[-2000:])
    if run.returncode != 0:
        fail("exit status %d" % run.returncode)
    if want_words not in out:
        fail("summary lacks %r" % want_words)
    with open(stats) as f:
        s = json.load(f)
    for key in ("virtual_seconds", "card", "gps", "radio", "leds", "resets", "end", "fault"):
        if key not in s:
            fail("stats lack %r" % key)
    for key in ("commands", "blocks_read", "blocks_written", "spi_bytes"):
        if key not in s["card"]:
            fail("stats lack card.%s" % key)
    for group, keys in (("gps", ("bytes_sent", "received")), ("radio", ("name", "bytes_to_user")),
                        ("leds", ("stat0", "stat1", "stat2", "blink"))):
        for key in keys:
            if key not in s[group]:
                fail("stats lack %s.%s" % (group, key))
    if not all(k.isdigit() and isinstance(v, int) for k, v in s["card"]["commands"].items()):
        fail("card.commands must map command indices to counts")
    blink = s["leds"]["blink"]
    if (blink or "-") != want_blink:
        fail("blink %r, expected %r" % (blink, want_blink))
    if s["end"] != "until":
        fail("run ended by %r" % s["end"])
    changes = vcd_changes(trace)
    if want_blink != "-":
        led = want_blink.split()[0]
        if len(changes.get(led, [])) < 10:
            fail("trace shows %s changing only %d times" % (led, len(changes.get(led, []))))
        if changes[led][-1][0] > s["virtual_seconds"] * 1e9:
            fail("trace runs past the end of the run")
    print("ok")


main()
