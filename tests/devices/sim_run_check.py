#!/usr/bin/env python3
"""Runs wayfarix-sim with the given arguments plus --stats and --trace, then
checks its summary, the statistics file and the trace against expectations.

usage: sim_run_check.py WORKDIR EXPECT_BLINK [--out TEXT]... [--json PATH=VALUE]... -- SIM ARGS...
EXPECT_BLINK is the pattern the stats must name ("-" for none); each --out
text must appear in the program's output; each --json PATH (dotted keys)
must hold a value whose text contains VALUE.
"""
import argparse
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
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                usage="%(prog)s WORKDIR EXPECT_BLINK [--out TEXT]... [--json PATH=VALUE]... -- SIM ARGS...")
    p.add_argument("work", metavar="WORKDIR")
    p.add_argument("blink", metavar="EXPECT_BLINK")
    p.add_argument("--out", action="append", default=[], metavar="TEXT")
    p.add_argument("--json", action="append", default=[], metavar="PATH=VALUE")
    argv = sys.argv[1:]
    if "--" not in argv:
        p.parse_args(argv)
        p.error("the simulator's command follows \"--\"")
    cut = argv.index("--")
    head, command = p.parse_args(argv[:cut]), argv[cut + 1:]
    if not command:
        p.error("no simulator after \"--\"")
    sim, args = command[0], command[1:]
    work, want_blink, want_out, want_json = head.work, head.blink, head.out, head.json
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
    for words in want_out:
        if words not in out:
            fail("output lacks %r" % words)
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
    for item in want_json:
        path, value = item.split("=", 1)
        node = s
        for key in path.split("."):
            node = node[key]
        if value not in str(node):
            fail("stats %s is %r, expected it to contain %r" % (path, node, value))
    changes = vcd_changes(trace)
    if want_blink != "-":
        led = want_blink.split()[0]
        if len(changes.get(led, [])) < 10:
            fail("trace shows %s changing only %d times" % (led, len(changes.get(led, []))))
        if changes[led][-1][0] > s["virtual_seconds"] * 1e9:
            fail("trace runs past the end of the run")
    print("ok")


main()
