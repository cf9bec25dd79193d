"""Cards that fail in the field, as one table: each row arms one fault of the
card model (--card-fault) on a card that has seen some use, runs the logger
and checks that it ends in the LED state the README documents for it, or
carries on as documented, within a bounded virtual time, and that no other
file on the card is damaged (our storage stack and fsck.fat -n read it back).

Where a fault strikes during logging, its place comes from an unfaulted run
of the same story: the next block read, block write or bus byte after 7 s.

  /usr/bin/python3 tests/reliability/card_faults.py --sim build/host/wayfarix-sim \\
      --dump build/host/tests/reliability/wayfarix-card-dump --source .
  (--emu build/host/emu/wayfarix-emu --elf build/lpc2138/wayfarix.elf runs the rows marked for it there too)
"""
import argparse
import multiprocessing
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "scenarios"))
import cardlib  # noqa: E402
from cardlib import config_text  # noqa: E402
from scenario_lib import Trace  # noqa: E402

CARD_SIZE = "12M"
MODE0 = dict(config=config_text(mode=0), until="20s")
MODE1 = dict(config=config_text(mode=1, interval="00:00:02", holdoff=1), until="40s")
NO_CARD = "stat2 800000/800000"          # no card, or it failed to initialise
RECORD_FAILED = "stat0 800000/800000"    # an interval record cannot be stored
WRITE_FAILED = "stat2 500000/500000"     # a mode-0 write failed
DOCUMENTED = {NO_CARD, "stat2 750000/750000", WRITE_FAILED, RECORD_FAILED, "stat0 500000/500000"}
AFTER = 7.0  # seconds into the run at which a fault during logging strikes

# name, story, fault (a text, or a function of the unfaulted run's figures at AFTER),
# what follows: a blink pattern (with steady LEDs), or "carries on" (logging goes on, every
# card write bounded); bound: seconds from the strike to that state (or the longest
# write pulse); untouched: the image stays as it was, byte for byte; emu: also on the emulator.
ROWS = [
    ("no card", MODE0, "no-card", NO_CARD, 6.0, True, True),
    ("CMD0 never idle", MODE0, "cmd0-never-idle", NO_CARD, 6.0, True, True),
    ("CMD1 never ready", MODE0, "cmd1-never-ready", NO_CARD, 16.0, True, False),
    ("CMD16 rejected", MODE0, "cmd16-reject", NO_CARD, 6.0, True, True),
    ("the first block read rejected", MODE0, "read-reject@1", NO_CARD, 6.0, True, False),
    ("the first data token never coming", MODE0, "token-never@1", NO_CARD, 6.0, True, False),
    # A piece the card did not take whole is a failed write: the message, then
    # the blink. Logging reads only where the chain goes on (the first read
    # after AFTER looks it up after a cluster a piece filled): a refused read
    # there is no end to grow at.
    ("a block read rejected while logging", MODE0, lambda f: "read-reject@%d" % (f["reads"] + 1),
     WRITE_FAILED, 2.0, False, False),
    ("the data token never coming while logging", MODE0, lambda f: "token-never@%d" % (f["reads"] + 1),
     WRITE_FAILED, 2.0, False, False),
    ("busy never ending while logging", MODE0, lambda f: "busy-forever@%d" % (f["writes"] + 1),
     WRITE_FAILED, 4.0, False, False),
    ("a write rejected in its data response while logging", MODE0,
     lambda f: "write-reject@%d" % (f["writes"] + 1), WRITE_FAILED, 2.0, False, False),
    ("the card vanishing in continuous logging", MODE0, lambda f: "vanish@%d" % (f["bytes"] + 1500),
     WRITE_FAILED, 2.0, False, False),
    ("the card vanishing in an interval record", MODE1, lambda f: "vanish@%d" % f["in_record"],
     RECORD_FAILED, 8.0, False, True),
]
# What store_GPS leaves lit besides the blink: a record the card did not take
# whole blinks with the write's stat2 still lit.
STEADY = {RECORD_FAILED: dict(stat1="off", stat2="on")}

# On a FAT32 SDHC card (--card-kind sdhc) the table changes where the card
# differs: it initialises with CMD8 and ACMD41, not CMD1, so those steps
# fail instead.
SDHC_ROWS = {
    "CMD1 never ready": [
        ("CMD8 echo wrong", MODE0, "cmd8-bad-echo", NO_CARD, 6.0, True, True),
        ("ACMD41 never ready", MODE0, "acmd41-never-ready", NO_CARD, 6.0, True, False),
    ],
}


def rows_for(kind):
    if kind != "sdhc":
        return ROWS
    out = []
    for row in ROWS:
        out += SDHC_ROWS.get(row[0], [row])
    return out


def terminal_start(trace, led):
    """Virtual seconds at which the final steady blink of an LED began."""
    lit = [(a, b) for a, b in trace.lit(led) if b is not None]
    if len(lit) < 3:
        return None
    on = lit[-1][1] - lit[-1][0]
    k = len(lit) - 1
    while k > 0 and abs((lit[k - 1][1] - lit[k - 1][0]) - on) <= on * 0.02:
        k -= 1
    return lit[k][0] / 1e9


def figures_at(args, story, work):
    """Reads, writes and bus bytes of an unfaulted run at AFTER, and a bus byte inside a record's block write."""
    card = os.path.join(work, "probe.img")
    cardlib.cards.copy_image(args.base[id(story)], card)
    st = cardlib.simulate(args.sim, card, work, "%gs" % AFTER, gps=args.gps)
    c = st["card"]["commands"]
    f = dict(reads=c.get("17", 0), writes=c.get("24", 0), bytes=st["card"]["spi_bytes"])
    cardlib.cards.copy_image(args.base[id(story)], card)
    journal = os.path.join(work, "probe.jnl")
    cardlib.simulate(args.sim, card, work, story["until"], gps=args.gps, journal=journal)
    later = [spi for _, spi, t, _, _ in cardlib.read_journal(journal) if t > AFTER * 1e12]
    f["in_record"] = later[0] - 256 if later else 0  # half-way through the block's data
    return f


def run_row(task):
    args, index, engine = task
    row = rows_for(cardlib.CARD_KIND)[index]
    name, story, fault, outcome, bound, untouched, _ = row
    work = tempfile.mkdtemp(prefix="wayfarix-card-fault-")
    problems = []
    info = dict(name=name, engine=engine, problems=problems)
    try:
        if callable(fault):
            fault = fault(figures_at(args, story, work))
        info["fault"] = fault
        card = os.path.join(work, "card.img")
        base = args.base[id(story)]
        cardlib.cards.copy_image(base, card)
        trace = os.path.join(work, "trace.vcd")
        extra = ["--trace", trace]
        sim, lead = (args.emu, [args.elf]) if engine == "emu" else (args.sim, [])
        st = cardlib.simulate(sim, card, work, story["until"], gps=args.gps, faults=[fault], extra=extra, lead=lead)
        if st.get("fault") or st["end"] != "until":
            problems.append("run ended %s: %s" % (st["end"], st.get("fault")))
        strikes = st["card_faults"]
        if len(strikes) != 1 or strikes[0]["fault"] != fault.split("@")[0]:
            problems.append("fault did not strike as armed: %s" % strikes)
            return info
        struck = strikes[0]["virtual_seconds"]
        info["struck"] = struck
        tr = Trace(trace)
        leds = st["leds"]
        info["blink"] = leds["blink"]
        if outcome == "carries on":
            # Logging goes on: the write LEDs keep marking halves to the end, none
            # lit for longer than the bound, and no failure pattern.
            if leds["blink"] in DOCUMENTED:
                problems.append("ended in %s instead of carrying on" % leds["blink"])
            pulses = [(a / 1e9, (b - a) / 1e9) for led in ("stat0", "stat1") for a, b in tr.lit(led)
                      if b is not None and a / 1e9 >= struck - bound]
            longest = max((d for _, d in pulses), default=0.0)
            info["reached"] = longest
            if longest > bound:
                problems.append("a card write took %.3f s (bound %.1f s)" % (longest, bound))
            last = max((a for a, _ in pulses), default=0.0)
            if last < st["virtual_seconds"] - 3.0:
                problems.append("no half written after %.3f s" % last)
            if not st["gps"]["powered"]:
                problems.append("the receiver was switched off")
        else:
            if leds["blink"] != outcome:
                problems.append("blink %s, not %s" % (leds["blink"], outcome))
            for led, level in STEADY.get(outcome, {}).items():
                if leds[led] != level:
                    problems.append("%s %s, not %s" % (led, leds[led], level))
            start = terminal_start(tr, outcome.split()[0])
            info["reached"] = None if start is None else start - struck
            if start is None or start - struck > bound:
                problems.append("%s reached %s s after the strike (bound %.1f s)" % (outcome, info["reached"], bound))
        # Nothing else on the card is damaged.
        if untouched and not cardlib.cards.same_image(base, card):
            problems.append("the image changed")
        ours = cardlib.dump(args.dump, card)
        kept = cardlib.dump(args.dump, base)["files"]
        if not ours["mounted"]:
            problems.append("our stack does not mount the card afterwards")
        for path, content in kept.items():
            if ours["files"].get(path) != content:
                problems.append("%s changed" % path)
        fk = cardlib.fsck(card, work)
        if fk["problems"]:
            problems.append("fsck.fat -n: %s" % "; ".join(fk["problems"]))
        info["lost_clusters"] = fk["lost_clusters"]
    except Exception as e:
        problems.append("runner: %r" % e)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return info


# Cards with a volume the logger cannot mount: the no-card blink, nothing written.
# name, what tools/mkcard.sh puts in the partition (type 0x07 for exFAT and
# NTFS, 0x0C for a partition left empty).
FOREIGN = [
    ("an exFAT card", "exfat"),
    ("an NTFS card", "ntfs"),
    ("a card without a file system", "none"),
]
FOREIGN_SIZE = "17M"  # the partition from sector 2048, 32768 sectors
FOREIGN_START = 2048


def run_foreign(task):
    args, index, engine = task
    name, fs = FOREIGN[index]
    work = tempfile.mkdtemp(prefix="wayfarix-foreign-")
    problems = []
    info = dict(name=name, engine=engine, problems=problems, fault="-")
    try:
        card = os.path.join(work, "card.img")
        cardlib.cards.make_card(card, FOREIGN_SIZE, fs=fs, start=FOREIGN_START)
        with open(card, "rb") as f:
            before = f.read()
        trace = os.path.join(work, "trace.vcd")
        sim, lead = (args.emu, [args.elf]) if engine == "emu" else (args.sim, [])
        st = cardlib.simulate(sim, card, work, "10s", gps=args.gps, extra=["--trace", trace], lead=lead)
        info["blink"] = st["leds"]["blink"]
        if st["leds"]["blink"] != NO_CARD:
            problems.append("blink %s, not %s" % (st["leds"]["blink"], NO_CARD))
        start = terminal_start(Trace(trace), "stat2")
        info["reached"] = start
        if start is None or start > 6.0:
            problems.append("no-card blink from %s s (bound 6 s)" % start)
        with open(card, "rb") as f:
            if f.read() != before:
                problems.append("the image changed")
        if st["card"]["commands"].get("24", 0):
            problems.append("%d block writes" % st["card"]["commands"]["24"])
    except Exception as e:
        problems.append("runner: %r" % e)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return info


def cut_on_both_engines(args):
    """A power cut ends the run where it strikes on the emulator as on the
    simulator, and leaves the same card."""
    work = tempfile.mkdtemp(prefix="wayfarix-card-fault-cut-")
    problems = []
    try:
        cut = figures_at(args, MODE0, work)["bytes"] + 777
        images = []
        for engine, sim, lead in (("sim", args.sim, []), ("emu", args.emu, [args.elf])):
            card = os.path.join(work, engine + ".img")
            cardlib.cards.copy_image(args.base[id(MODE0)], card)
            st = cardlib.simulate(sim, card, work, MODE0["until"], gps=args.gps, faults=["power-cut@%d" % cut],
                                  lead=lead)
            if st["end"] != "power-cut" or st["card"]["spi_bytes"] != cut or st["card_faults"][0]["spi_byte"] != cut:
                problems.append("%s: end %s after %d bus bytes" % (engine, st["end"], st["card"]["spi_bytes"]))
            images.append(card)
        if not cardlib.cards.same_image(*images):
            problems.append("the engines leave different cards")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return "power-cut@%d" % cut, problems


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--sim", required=True)
    p.add_argument("--dump", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--emu")
    p.add_argument("--elf")
    p.add_argument("--card-kind", choices=["sdhc"],
                   help="run on a FAT32 SDHC card instead of the FAT16 card of today's kind")
    p.add_argument("--cluster-kib", type=int, choices=sorted(cardlib.FAT32_CARD_SIZES),
                   help="with --card-kind sdhc: the smallest FAT32 card of these clusters")
    args = p.parse_args()
    cardlib.use_card_kind(args.card_kind, args.cluster_kib)
    args.sim, args.dump = os.path.abspath(args.sim), os.path.abspath(args.dump)
    source = os.path.abspath(args.source)
    args.gps = os.path.join(source, "tests", "data", "scenarios", "track.nmea")
    work = tempfile.mkdtemp(prefix="wayfarix-card-faults-")
    args.base = {}
    for story in (MODE0, MODE1):
        path = os.path.join(work, "base%d.img" % len(args.base))
        cardlib.make_used_card(path, CARD_SIZE, args.sim, args.gps, story["config"])
        args.base[id(story)] = path
    rows = rows_for(args.card_kind)
    tasks = [(args, i, "sim") for i in range(len(rows))]
    args.elf = args.elf if args.emu and args.elf and os.path.exists(args.elf) else None
    if args.emu and args.elf and os.path.exists(args.elf):
        args.emu, args.elf = os.path.abspath(args.emu), os.path.abspath(args.elf)
        tasks += [(args, i, "emu") for i, row in enumerate(rows) if row[6]]
    with multiprocessing.Pool(os.cpu_count()) as pool:
        both = pool.apply_async(cut_on_both_engines, (args,)) if any(t[2] == "emu" for t in tasks) else None
        foreign = [(args, i, e) for i in range(len(FOREIGN)) for e in ("sim", "emu") if e == "sim" or args.elf]
        results = pool.map(run_row, tasks) + pool.map(run_foreign, foreign)
        if both is not None:
            fault, problems = both.get()
            results.append(dict(engine="both", name="a power cut on both engines", fault=fault, blink=None,
                                problems=problems))
    shutil.rmtree(work, ignore_errors=True)
    failed = 0
    print("%-4s %-52s %-22s %-22s %9s %9s %s" % ("", "fault", "--card-fault", "LEDs", "struck s", "reached",
                                              "result"))
    for r in results:
        failed += bool(r["problems"])
        print("%-4s %-52s %-22s %-22s %9s %9s %s" % (
            r["engine"], r["name"], r.get("fault", "?"), r.get("blink") or "(logging on)",
            "%.3f" % r["struck"] if "struck" in r else "-",
            "%.3f" % r["reached"] if r.get("reached") is not None else "-",
            "ok" if not r["problems"] else "FAIL: " + " | ".join(r["problems"])))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
