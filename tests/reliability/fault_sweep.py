"""A flaky card, swept: every block read of a story refused (read-reject@K)
or never sending its data (token-never@K), and every block write refused in
its data response (write-reject@K), one run each, for three stories on a card
holding logs, settings and a PC's files: the start-up (into continuous
logging), a settings save from the menu and a delete.

After every run each file that was on the card before is byte for byte as it
was, or is the one file the story works on, changed as the story means it:

- every story starts the logger, so a new log is the one new file, and it
  holds one stretch of what the receiver sent, without a gap;
- start-up: nothing else changes;
- save: GLOGCON.TXT holds the old settings or the new ones, or is gone, and
  then the menu said that saving failed (never an empty or partial file);
- delete: LOG0.txt is unchanged or gone.

Our storage stack mounts the card afterwards and reads every file, and
fsck.fat -n finds nothing but lost clusters, the second FAT and a log chain
at most one cluster longer than the log ("longer" counts them).

  /usr/bin/python3 tests/reliability/fault_sweep.py --sim build/host-release/wayfarix-sim \\
      --dump build/host/tests/reliability/wayfarix-card-dump --source .
  (--every N takes every Nth K of each kind only; --card-kind sdhc runs the
  stories on a FAT32 SDHC card; with --cluster-kib 4|8|16|32|64 on the
  smallest FAT32 card of those clusters)
"""
import argparse
import collections
import json
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cardlib  # noqa: E402
from cardlib import cards, config_text  # noqa: E402

CARD_SIZE = "12M"
OLD_CONFIG = config_text(mode=0, holdoff=7)  # not the defaults, so a rewrite from them shows
NEW_CONFIG = config_text(mode=1, holdoff=7)  # key 1: the next mode
SAVING = b"Saving new config file"
SAVE_FAILED = b"Could not save the config file."
LOG_NAME = re.compile(r"^LOG\d+\.txt$", re.I)
STORIES = collections.OrderedDict([
    ("startup", dict(until="12s")),
    ("save", dict(until="14s", link_at="6s", keys=[("8s", "7"), ("9s", "1"), ("10s", "9")], works_on="GLOGCON.TXT")),
    ("delete", dict(until="12s", link_at="6s", keys=[("8s", "3"), ("9s", "LOG0.txt\\r")], works_on="LOG0.txt")),
])
KINDS = ("read-reject", "token-never", "write-reject")

G = {}


def run_sim(card, work, story, fault=None):
    """One run; its stats and what the radio link's user saw."""
    stats = os.path.join(work, "stats.json")
    cmd = [G["args"].sim, "--card", card, "--until", story["until"], "--stats", stats, "--gps", G["gps"]]
    if story.get("keys"):
        script = os.path.join(work, "keys.txt")
        with open(script, "w") as f:
            f.writelines("%s %s\n" % k for k in story["keys"])
        cmd += ["--console", "script:" + script]
    else:
        cmd += ["--console", "none"]
    if story.get("link_at"):
        cmd += ["--link-at", story["link_at"]]
    if fault:
        cmd += ["--card-fault", fault]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    with open(stats) as f:
        return json.load(f), r.stdout


def check(task):
    name, kind, k = task
    story = STORIES[name]
    base = G["bases"][name]
    work = tempfile.mkdtemp(dir=G["work"])
    fault = "%s@%d" % (kind, k)
    problems = []
    try:
        card = os.path.join(work, "card.img")
        cards.copy_image(base["image"], card)
        st, console = run_sim(card, work, story, fault)
        if st.get("fault") or st["end"] != "until":
            problems.append("run ended %s: %s" % (st["end"], st.get("fault")))
        # A fault armed past the story's last access of its kind (the run took
        # another path) leaves an unfaulted run: counted, and checked as well.
        st["struck"] = any(s["fault"] == kind for s in st["card_faults"])
        ours = cardlib.dump(G["args"].dump, card)
        if not ours["mounted"]:
            return task, ["our stack does not mount the card"], st
        for path, size in ours["sizes"].items():
            if len(ours["files"][path]) != size:
                problems.append("%s: %d bytes read of %d" % (path, len(ours["files"][path]), size))
        works_on = story.get("works_on")
        for path, content in base["files"].items():
            have = ours["files"].get(path)
            if path == works_on and name == "save" and SAVING in console:
                if have == b"" or (have is not None and have not in (OLD_CONFIG, NEW_CONFIG)):
                    problems.append("%s is neither the old nor the new settings: %r" % (path, have[:60]))
                if have != NEW_CONFIG and SAVE_FAILED not in console:
                    problems.append("the settings were not saved and the menu did not say so")
            elif path == works_on and name == "delete":
                if have is not None and have != content:
                    problems.append("%s changed" % path)
            elif have != content:
                problems.append("%s %s" % (path, "is gone" if have is None else "changed (%d bytes, was %d)" % (
                    len(have), len(content))))
        for path, have in ours["files"].items():
            if path in base["files"]:
                continue
            if not LOG_NAME.match(path):
                problems.append("%s: a file the story does not make" % path)
            elif have not in G["stream"]:
                problems.append("%s is not a stretch of what the receiver sent (%d bytes)" % (path, len(have)))
        fk = cardlib.fsck(card, work)
        # A write the card refused part way may leave the log's chain one
        # cluster longer than its size (the card refused the trimming too).
        cluster = cards.geometry(card).cluster
        longer = [c for c in fk["longer_chains"] if c[2] > ((c[1] + cluster - 1) // cluster + 1) * cluster]
        if fk["problems"] or fk["free_links"] or longer:
            problems.append("fsck.fat -n: %s" % "; ".join(fk["problems"] + [str(x) for x in fk["free_links"] + longer]))
        st["longer_chains"] = len(fk["longer_chains"])
        return task, problems, st
    except Exception as e:  # a broken check is a failure of this run
        return task, ["runner: %r" % e], None
    finally:
        shutil.rmtree(work, ignore_errors=True)


def make_base(name):
    work = tempfile.mkdtemp(dir=G["work"])
    image = os.path.join(G["work"], name + ".img")
    cardlib.make_used_card(image, CARD_SIZE, G["args"].sim, G["gps"], OLD_CONFIG)
    probe = os.path.join(work, "probe.img")
    cards.copy_image(image, probe)
    st, _ = run_sim(probe, work, STORIES[name])
    c = st["card"]["commands"]
    shutil.rmtree(work, ignore_errors=True)
    return name, dict(image=image, files=cardlib.dump(G["args"].dump, image)["files"], reads=c.get("17", 0),
                      writes=c.get("24", 0))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--sim", required=True)
    p.add_argument("--dump", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--stories", default=",".join(STORIES))
    p.add_argument("--every", type=int, default=1, help="take every Nth K of each kind (1: all of them)")
    p.add_argument("--jobs", type=int, default=os.cpu_count())
    p.add_argument("--card-kind", choices=["sdhc"], help="the stories on a FAT32 SDHC card instead")
    p.add_argument("--cluster-kib", type=int, choices=sorted(cardlib.FAT32_CARD_SIZES),
                   help="with --card-kind sdhc: the FAT32 card's clusters")
    args = p.parse_args()
    cardlib.use_card_kind(args.card_kind, args.cluster_kib)
    args.sim, args.dump = os.path.abspath(args.sim), os.path.abspath(args.dump)
    source = os.path.abspath(args.source)
    G.update(args=args, gps=os.path.join(source, "tests", "data", "scenarios", "track.nmea"),
             work=tempfile.mkdtemp(prefix="wayfarix-fault-sweep-"))
    with open(G["gps"], "rb") as f:
        G["stream"] = f.read().replace(b"\0", b"") * 4  # the receiver loops over its file
    started = time.time()
    stories = args.stories.split(",")
    with multiprocessing.Pool(args.jobs) as pool:
        G["bases"] = dict(pool.map(make_base, stories))
    tasks = []
    for s in stories:
        b = G["bases"][s]
        for kind in KINDS:
            count = b["writes"] if kind == "write-reject" else b["reads"]
            # With --every the last one is always in: the end of a run is where
            # the story's own writes are.
            ks = sorted(set(range(1, count + 1, args.every)) | {count})
            tasks += [(s, kind, k) for k in ks if k > 0]
    with multiprocessing.Pool(args.jobs) as pool:
        results = pool.map(check, tasks, chunksize=4)
    shutil.rmtree(G["work"], ignore_errors=True)
    figures = collections.OrderedDict()
    failed = 0
    for task, problems, st in results:
        if problems:
            failed += 1
            print("FAIL %s %s@%d: %s" % (task + (" | ".join(problems),)), flush=True)
        key = "%s %s" % task[:2]
        f = figures.setdefault(key, collections.Counter())
        f["runs"] += 1
        f["failed"] += bool(problems)
        if st is not None:
            f["blinking"] += st["leds"]["blink"] is not None
            f["longer"] += st.get("longer_chains", 0)
            f["unstruck"] += not st.get("struck", True)
    print("%-26s %8s %6s %6s %9s %7s %9s" % ("story fault", "of", "runs", "failed", "blinking", "longer", "unstruck"))
    for s in stories:
        b = G["bases"][s]
        for kind in KINDS:
            f = figures.get("%s %s" % (s, kind), collections.Counter())
            print("%-26s %8d %6d %6d %9d %7d %9d" % (
                "%s %s" % (s, kind), b["writes"] if kind == "write-reject" else b["reads"], f["runs"], f["failed"],
                f["blinking"], f["longer"], f["unstruck"]))
    print("%d runs, %d failed; %.0f s on %d jobs" % (len(results), failed, time.time() - started, args.jobs))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
