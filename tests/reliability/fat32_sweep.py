"""A flaky FAT32 card as a camera leaves it, swept: every block read of the
logger's start-up refused once (read-reject@K) or never sending its data
(token-never@K), one run each, on FAT32 cards with clusters of 4, 8, 16, 32
and 64 KiB whose root directory is a fragmented chain of 1 to 12 clusters
holding hundreds of long names, filled to the last slot, so that the new
log's entry makes the root grow by a cluster; on the smaller clusters the
log grows across clusters as well.

After every run each foreign file (the photos and the settings) is byte for
byte what it was, read back by mtools and by 7-Zip; our storage stack mounts
the card; fsck.fat -n finds nothing but lost clusters, the FSInfo free
count marked unknown, the second FAT and a log chain at most one cluster
longer than the log.

  /usr/bin/python3 tests/reliability/fat32_sweep.py --sim build/host-release/wayfarix-sim \\
      --dump build/host/tests/reliability/wayfarix-card-dump --source .
  (--every N takes every Nth K of each kind only; --cards 4,64 the cards of
  those cluster sizes in KiB; --photos N at least N photos on each card
  instead; --kinds read-reject one kind only)
"""
import argparse
import collections
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cardlib  # noqa: E402
from cardlib import cards, config_text  # noqa: E402

CONFIG = config_text(mode=0)
UNTIL = "20s"
KINDS = ("read-reject", "token-never")
# cluster KiB: card size, photos at least (the count is raised until the
# root's last cluster is full)
CARDS = collections.OrderedDict([
    (4, ("400M", 460)),    # 11 clusters, 12 with the log
    (8, ("1G", 330)),      # 4
    (16, ("2G", 330)),     # 2
    (32, ("4G", 330)),     # 1
    (64, ("8G", 1300)),    # 2
])
SLOTS_PER_PHOTO = 3  # two long-name slots and the 8.3 slot
G = {}


def photo_name(k):
    return "camera photo %04d.jpg" % k


def photo(k):
    return ("photo %d taken by a camera that never deletes\n" % k).encode() * (1 + k % 5)


def photo_count(cluster_kib, at_least):
    """Photos from at_least on such that they and GLOGCON.TXT fill the root's clusters exactly."""
    slots = cluster_kib * 1024 // 32
    n = at_least
    while (SLOTS_PER_PHOTO * n + 1) % slots:
        n += 1
    return n


def make_base(cluster_kib):
    size, at_least = CARDS[cluster_kib]
    at_least = G["args"].photos or at_least
    image = os.path.join(G["work"], "card%d.img" % cluster_kib)
    cards.make_card(image, size, fs="fat32", mkfs_options=["-s", str(cluster_kib * 2)])
    cards.put(image, "GLOGCON.TXT", CONFIG)
    files = {"GLOGCON.TXT": CONFIG}
    src = tempfile.mkdtemp(dir=G["work"])
    n = photo_count(cluster_kib, at_least)
    batch = []
    for k in range(n):
        path = os.path.join(src, photo_name(k))
        with open(path, "wb") as f:
            f.write(photo(k))
        files[photo_name(k)] = photo(k)
        batch.append(path)
        # Copied in batches, as a camera adds them: the root's clusters lie
        # between the photos' data.
        if len(batch) == 40 or k == n - 1:
            cards.mtools(image, "mcopy", *batch, "::")
            batch = []
    shutil.rmtree(src, ignore_errors=True)
    g = cards.geometry(image)
    with open(image, "rb") as f:
        read = cards.file_reader(f)
        root_clusters = len(g.chain(read, g.root_cluster))
    probe = os.path.join(G["work"], "probe%d.img" % cluster_kib)
    cards.copy_image(image, probe)
    st = cardlib.simulate(G["args"].sim, probe, G["work"], UNTIL, gps=G["gps"])
    os.unlink(probe)
    return cluster_kib, dict(image=image, files=files, reads=st["card"]["commands"].get("17", 0),
                             photos=n, root_clusters=root_clusters)


def extracted(tool_cmd, out):
    """{name: bytes} of the files a tool extracted into out."""
    os.makedirs(out, exist_ok=True)
    subprocess.run(tool_cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=cards.MTOOLS_ENV)
    got = {}
    for name in os.listdir(out):
        path = os.path.join(out, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                got[name] = f.read()
    return got


def check(task):
    cluster_kib, kind, k = task
    base = G["bases"][cluster_kib]
    work = tempfile.mkdtemp(dir=G["work"])
    problems = []
    lost = {"mtools": 0, "7-Zip": 0}
    try:
        card = os.path.join(work, "card.img")
        cards.copy_image(base["image"], card)
        st = cardlib.simulate(G["args"].sim, card, work, UNTIL, gps=G["gps"], faults=["%s@%d" % (kind, k)])
        if st.get("fault") or st["end"] != "until":
            problems.append("run ended %s: %s" % (st["end"], st.get("fault")))
        views = {
            "mtools": extracted(["mcopy", "-n", "-i", cards.image_spec(card), "::*", os.path.join(work, "m")],
                                os.path.join(work, "m")),
            "7-Zip": extracted(["7zz", "x", "-y", "-o" + os.path.join(work, "z"), card], os.path.join(work, "z")),
        }
        for tool, got in views.items():
            gone = [n for n, content in base["files"].items() if got.get(n) != content]
            lost[tool] = len(gone)
            if gone:
                problems.append("%s: %d foreign files lost or changed (%s ...)" % (tool, len(gone), gone[0]))
        ours = cardlib.dump(G["args"].dump, card)
        if not ours["mounted"]:
            problems.append("our stack does not mount the card")
        fk = cardlib.fsck(card, work)
        cluster = cluster_kib * 1024
        longer = [c for c in fk["longer_chains"] if c[2] > ((c[1] + cluster - 1) // cluster + 1) * cluster]
        if fk["problems"] or fk["free_links"] or longer:
            problems.append("fsck.fat -n: %s" % "; ".join(fk["problems"] + [str(x) for x in fk["free_links"] + longer]))
        st["struck"] = any(s["fault"] == kind for s in st["card_faults"])
        return task, problems, st, lost
    except Exception as e:  # a broken check is a failure of this run
        return task, ["runner: %r" % e], None, lost
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--sim", required=True)
    p.add_argument("--dump", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--cards", default=",".join(str(c) for c in CARDS), help="cluster sizes in KiB")
    p.add_argument("--every", type=int, default=1, help="take every Nth K of each kind (1: all of them)")
    p.add_argument("--photos", type=int, help="at least this many photos on each card")
    p.add_argument("--kinds", default=",".join(KINDS))
    p.add_argument("--jobs", type=int, default=os.cpu_count())
    args = p.parse_args()
    kinds = args.kinds.split(",")
    cardlib.use_card_kind("sdhc")
    args.sim, args.dump = os.path.abspath(args.sim), os.path.abspath(args.dump)
    G.update(args=args, gps=os.path.join(os.path.abspath(args.source), "tests", "data", "scenarios", "track.nmea"),
             work=tempfile.mkdtemp(prefix="wayfarix-fat32-sweep-"))
    started = time.time()
    sizes = [int(c) for c in args.cards.split(",")]
    with multiprocessing.Pool(min(args.jobs, len(sizes))) as pool:
        G["bases"] = dict(pool.map(make_base, sizes))
    tasks = []
    for c in sizes:
        count = G["bases"][c]["reads"]
        ks = sorted(set(range(1, count + 1, args.every)) | {count})
        tasks += [(c, kind, k) for kind in kinds for k in ks]
    with multiprocessing.Pool(args.jobs) as pool:
        results = pool.map(check, tasks, chunksize=2)
    shutil.rmtree(G["work"], ignore_errors=True)
    figures = collections.OrderedDict()
    failed = 0
    for task, problems, st, lost in results:
        if problems:
            failed += 1
            print("FAIL %d KiB %s@%d: %s" % (task + (" | ".join(problems),)), flush=True)
        f = figures.setdefault(task[:2], collections.Counter())
        f["runs"] += 1
        f["failed"] += bool(problems)
        f["lost mtools"] += lost["mtools"]
        f["lost 7-Zip"] += lost["7-Zip"]
        if st is not None:
            f["blinking"] += st["leds"]["blink"] is not None
            f["unstruck"] += not st.get("struck", True)
    print("| clusters | photos | root clusters | fault | reads | runs | failed | foreign files lost (mtools / 7-Zip)"
          " | blinking | unstruck |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for c in sizes:
        b = G["bases"][c]
        for kind in kinds:
            f = figures.get((c, kind), collections.Counter())
            print("| %d KiB | %d | %d | %s | %d | %d | %d | %d / %d | %d | %d |" % (
                c, b["photos"], b["root_clusters"], kind, b["reads"], f["runs"], f["failed"], f["lost mtools"],
                f["lost 7-Zip"], f["blinking"], f["unstruck"]))
    print("%d runs, %d failed; %.0f s on %d jobs" % (len(results), failed, time.time() - started, args.jobs))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
