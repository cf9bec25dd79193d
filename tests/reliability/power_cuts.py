"""Power cuts: the logger's supply fails at many points of five stories
(continuous logging, interval records, a settings save from the menu, a
delete and emptying the root directory), and what is left on the card is
read back and checked.

For every story an uncut reference run first records, through the card
model's journal, every block the card programmed and the bus byte at which
it did. Cut points are then drawn from a seed, spread over the whole run:
power-cut@BYTE over all bus bytes, torn-cut@BYTE inside the programming time
of the block writes (the block is left half new, half old). After each cut:

- the image is the reference's at that byte: every block programmed before
  the cut and nothing after it (a torn block half and half);
- our storage stack mounts the volume and reads every file; mtools lists and
  reads the same; fsck.fat -n finds nothing but lost clusters, the second FAT
  we do not mirror, and a chain at most one cluster longer than its file;
- every file the story does not work on is there, unchanged; a file it
  deletes is unchanged or gone; the settings file is the old, the new or an
  empty one;
- a log holds only what the reference log holds, from its start, and at
  least as much as the card's directory had recorded for it before the cut
  (its synchronised size).

What a cut costs the log is counted too: the receiver's bytes sent from the
log's first one up to the cut that the log does not hold (the figure
"log_bytes_behind", the most of any cut, while the log is in the directory). --card-timing runs every story on
a card of that timing (a slow card keeps the logger behind it).

  /usr/bin/python3 tests/reliability/power_cuts.py --sim build/host/wayfarix-sim \\
      --dump build/host/tests/reliability/wayfarix-card-dump --source . --cuts 1000 --seed 8
"""
import argparse
import collections
import json
import multiprocessing
import os
import random
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cardlib  # noqa: E402
from cardlib import Volume, config_text  # noqa: E402

CARD_SIZE = "12M"
MENU_CONFIG = config_text(mode=0)

# name: card files, run, and what the story may do to the files it found.
#   versions: a file that may be rewritten; any of these contents (or absent, with "absent")
#   may_delete: files that are either unchanged or gone
# Every card holds what a PC left (NOTES.TXT, DATA/TRACK.GPX, MAP.BIN) and what an
# earlier start of the logger made (LOG0.txt, GLOGCON.TXT with the defaults).
# config: the settings file the story starts with (None: none, the logger makes it);
# rewrites: files that may be rewritten (any of their versions, or empty);
# may_delete: files that are either unchanged or gone ("all": every one).
STORIES = collections.OrderedDict([
    ("mode0", dict(config=None, until="40s", rewrites={"GLOGCON.TXT"})),
    ("mode1", dict(config=config_text(mode=1, interval="00:00:02", holdoff=1), until="60s")),
    ("save", dict(config=MENU_CONFIG, until="12s", link_at="6s",
                  keys=[("8s", "7"), ("9s", "1"), ("10s", "9")], rewrites={"GLOGCON.TXT"})),
    ("delete", dict(config=MENU_CONFIG, until="11s", link_at="6s",
                    keys=[("8s", "3"), ("9s", "LOG0.txt\\r")], may_delete={"LOG0.txt"})),
    ("root_format", dict(config=MENU_CONFIG, until="11s", link_at="6s", keys=[("8s", "4")], may_delete="all")),
])
TORN_WINDOW = 9  # data response and busy bytes after a block's last CRC byte
LOG_NAME = re.compile(r"^LOG\d+\.txt$", re.I)

G = {}  # what the workers share (set before the pool forks)


def fat_chain_read(image, vol, cluster, size):
    out = bytearray()
    seen = 0
    while cluster >= 2 and len(out) < size and seen < vol.g.clusters + 2:
        at = vol.data + (cluster - 2) * vol.cluster
        out += image[at:at + vol.cluster]
        cluster = vol.next_cluster(image, cluster)
        if vol.is_end(cluster):
            break
        seen += 1
    return bytes(out[:size])


class Reference:
    """The uncut run of a story: its journal, and the root directory after every programmed block."""

    def __init__(self, name, work, args):
        story = STORIES[name]
        self.name = name
        self.base = os.path.join(work, name + ".base.img")
        cardlib.make_used_card(self.base, CARD_SIZE, args.sim, args.gps, story["config"])
        with open(self.base, "rb") as f:
            self.base_bytes = f.read()
        self.vol = Volume(self.base_bytes)
        card = os.path.join(work, name + ".ref.img")
        shutil.copyfile(self.base, card)
        journal = os.path.join(work, name + ".ref.jnl")
        run_dir = tempfile.mkdtemp(dir=work)
        self.stats = cardlib.simulate(args.sim, card, run_dir, story["until"], gps=args.gps, keys=story.get("keys"),
                                      link_at=story.get("link_at"), journal=journal)
        if self.stats.get("fault"):
            raise RuntimeError("reference run of %s faulted: %s" % (name, self.stats["fault"]))
        self.journal = cardlib.read_journal(journal)
        self.total_bytes = self.stats["card"]["spi_bytes"]
        self.base_files = cardlib.dump(args.dump, self.base)["files"]
        # The root directory after each block the card programmed.
        img = bytearray(self.base_bytes)
        self.states = [(0, self.vol.root_files(img))]
        self.versions = collections.defaultdict(set)  # file -> every content it had
        self.longest = {}  # log -> its longest content
        for name_, content in self.base_files.items():
            self.versions[name_].add(content)
        for kind, spi, _, addr, data in self.journal:
            img[addr:addr + 512] = data
            # A FAT block or a root directory block: the files may have changed.
            if self.vol.in_fat(addr) or (self.vol.root <= addr < self.vol.data) or self.vol.in_root(img, addr):
                files = self.vol.root_files(img)
                self.states.append((spi, files))
                for fname, (size, cluster, attr) in files.items():
                    if attr & 0x10:
                        continue
                    content = fat_chain_read(img, self.vol, cluster, size)
                    self.versions[fname].add(content)
                    if LOG_NAME.match(fname) and fname not in self.base_files:
                        if len(content) >= len(self.longest.get(fname, b"")):
                            self.longest[fname] = content
        self.final = bytes(img)
        # Where each new log starts in the receiver's stream (its raw index).
        with open(args.gps, "rb") as f:
            self.stream = b"".join(l for l in f.read().splitlines(keepends=True) if not l.startswith(b"#"))
        self.log_start = {}
        for fname, content in self.longest.items():
            at = cardlib.cards.stream_slice_at(self.stream, content) if content else None
            if at is not None:
                raw, seen = 0, 0
                while seen < at:
                    seen += self.stream[raw] != 0
                    raw += 1
                self.log_start[fname] = raw

    def size_at(self, fname, cut):
        """The file's size in the card's directory at the cut (None while it is not there)."""
        size = None
        for spi, f in self.states:
            if spi > cut:
                break
            size = f[fname][0] if fname in f else None
        return size

    def log_behind(self, cut, sent):
        """The most receiver bytes, of any new log, sent from its first byte up to the cut
        (`sent` then) that its size at the cut does not hold; NULs, which are not logged,
        left out."""
        behind = 0
        for fname, start in self.log_start.items():
            if self.size_at(fname, cut) is None:
                continue  # not made yet, or deleted by the story
            n = max(0, sent - start)
            period = len(self.stream)
            nuls = self.stream.count(b"\0") * (n // period) + (self.stream + self.stream)[start:start + n % period].count(b"\0")
            behind = max(behind, n - nuls - self.size_at(fname, cut))
        return behind

    def synced_size(self, fname, cut, torn=False):
        """The largest size the card's directory recorded for the file before the cut, counted
        from its last appearance (a file deleted and made again starts over). A block torn by
        the cut was never written whole: what it would have recorded does not count."""
        best = 0
        for spi, f in self.states:
            if spi > cut or (torn and cut - spi < TORN_WINDOW):
                break
            if fname in f:
                best = max(best, f[fname][0])
            else:
                best = 0
        return best

    def orphaned_by_torn_dir(self, cut, torn):
        """Names whose new run the torn directory block held across its middle: the long-name
        slots in its first half (new), the 8.3 slot in its second half (old, still free)."""
        names = set()
        if not torn:
            return names
        for _, spi, _, addr, data in self.journal:
            if 0 <= cut - spi < TORN_WINDOW and (self.vol.root <= addr < self.vol.data or
                                                  self.vol.fat32 and self.vol.in_root(self.final, addr)):
                pieces = []
                for at in range(0, 512, 32):
                    d = data[at:at + 32]
                    if d[0] in (0, 0xE5):
                        pieces = []
                    elif d[11] == 0x0F:
                        pieces.append(at)
                    else:
                        if pieces and pieces[0] < 256 <= at:
                            one = cardlib.parse_dir(data[pieces[0]:at + 32])
                            names.update(one)
                        pieces = []
        return names

    def expected_image(self, cut, torn):
        img = bytearray(self.base_bytes)
        for kind, spi, _, addr, data in self.journal:
            if spi > cut:
                break
            if torn and cut - spi < TORN_WINDOW:
                img[addr:addr + 256] = data[:256]
            else:
                img[addr:addr + 512] = data
        return img


def torn_points(ref):
    """Every distinct torn-cut point: each block write, at each byte of its programming time."""
    return len(ref.journal) * TORN_WINDOW


def cut_points(ref, kind, n, rng):
    """n cut points spread over the run: power cuts one in each of n equal stretches of the
    bus bytes; torn cuts in the programming time of block writes spread over the journal."""
    if kind == "power-cut":
        cuts = set()
        for i in range(n):
            lo, hi = i * ref.total_bytes // n, (i + 1) * ref.total_bytes // n
            cuts.add(lo + 1 + rng.randrange(max(1, hi - lo)))
        return sorted(cuts)
    writes = [spi for _, spi, _, _, _ in ref.journal]
    cuts = set()
    for i in range(n):
        k = (i * len(writes)) // n
        cuts.add(writes[k] + rng.randrange(TORN_WINDOW))
    spare = sorted({w + d for w in writes for d in range(TORN_WINDOW)} - cuts)
    rng.shuffle(spare)
    while len(cuts) < n and spare:
        cuts.add(spare.pop())
    return sorted(cuts)


def branch_runs(task):
    """One run of a story that branches off every cut run (--branch-cuts)."""
    name, points, out = task
    ref = G["refs"][name]
    story = STORIES[name]
    args = G["args"]
    os.makedirs(out, exist_ok=True)
    listing = os.path.join(out, "points.txt")
    with open(listing, "w") as f:
        f.writelines("%s@%d\n" % p for p in points)
    card = os.path.join(out, "uncut.img")
    shutil.copyfile(ref.base, card)
    st = cardlib.simulate(args.sim, card, out, story["until"], gps=args.gps, keys=story.get("keys"),
                          link_at=story.get("link_at"), extra=["--branch-cuts", listing, "--branch-dir", out])
    return name, st


def cut_outputs(task):
    name, kind, cut = task
    base = os.path.join(G["work"], name, "%s-%d" % (kind, cut))
    return base + ".img", base + ".json"


def check_run(task):
    """What every cut run must show: it ended at the cut, and its card is the
    reference's card at that byte. Returns the state the card is in."""
    name, kind, cut = task
    ref = G["refs"][name]
    image, stats = cut_outputs(task)
    failures = []
    behind = 0
    torn = kind == "torn-cut" and any(0 <= cut - spi < TORN_WINDOW for _, spi, _, _, _ in ref.journal)
    applied = sum(1 for _, spi, _, _, _ in ref.journal if spi <= cut)
    try:
        with open(stats) as f:
            st = json.load(f)
        if st.get("fault"):
            failures.append("the chip faulted: %s" % st["fault"])
        strikes = [s for s in st["card_faults"] if s["fault"] == kind]
        if st["end"] != "power-cut" or not strikes or strikes[0]["spi_byte"] != cut:
            failures.append("the run did not end at the cut: end %s, strikes %s" % (st["end"], st["card_faults"]))
        if st["card"]["spi_bytes"] > cut + 1:
            failures.append("bus bytes after the cut: %d" % st["card"]["spi_bytes"])
        behind = ref.log_behind(cut, st["gps"]["bytes_sent"])
        with open(image, "rb") as f:
            got = f.read()
        if got != bytes(ref.expected_image(cut, kind == "torn-cut")):
            failures.append("the image is not the reference's at the cut (blocks programmed before it, none after)")
    except (OSError, ValueError, KeyError) as e:
        failures.append("no result of the cut run: %r" % e)
    return dict(story=name, kind=kind, cut=cut, state=(name, applied, torn), torn=torn, failures=failures,
                behind=behind)


def check_state(task):
    """Reads back one card state (the image of one cut run that ends in it) and checks it."""
    (name, applied, torn), (kind, cut) = task
    ref = G["refs"][name]
    story = STORIES[name]
    args = G["args"]
    image, _ = cut_outputs((name, kind, cut))
    work = tempfile.mkdtemp(dir=G["work"])
    res = dict(state=(name, applied, torn), cut=cut, kind=kind, failures=[], files=0, lost_clusters=0,
               longer_chains=0, parted_chains=0, orphaned_names=0, fats_differ=False, fat_blocks_differ=0,
               synced_lost=0, corrupt_dirs=0)
    fail = res["failures"].append
    try:
        ours = cardlib.dump(args.dump, image)
        if not ours["mounted"]:
            fail("our storage stack does not mount the volume: %s" % ours["diagnostics"])
            res["corrupt_dirs"] += 1
            return res
        # A torn directory block that parted a new entry's long name from its 8.3
        # slot: fsck.fat calls the long name orphaned, mtools skips it, and our
        # directory reader shows it as an empty file of that name.
        fk = cardlib.fsck(image, work)
        orphans = {n for n in ref.orphaned_by_torn_dir(cut, torn)
                   if 'Orphaned long file name part "%s"' % n in fk["problems"]}
        for name_ in list(ours["files"]):
            if name_ in orphans and ours["files"][name_] == b"":
                del ours["files"][name_]
                del ours["sizes"][name_]
                res["orphaned_names"] += 1
        theirs = cardlib.mtools_view(image, ref.vol.start)
        if theirs is None:
            fail("mtools cannot list the volume")
            res["corrupt_dirs"] += 1
        elif {p.lower(): v for p, v in theirs.items()} != {p.lower(): v for p, v in ours["files"].items()}:
            fail("mtools and our stack disagree: mtools %s, ours %s" % (
                sorted((p, None if v is None else len(v)) for p, v in theirs.items()),
                sorted((p, len(v)) for p, v in ours["files"].items())))
            res["corrupt_dirs"] += 1
        for p, size in ours["sizes"].items():
            if len(ours["files"][p]) != size:
                fail("%s: %d bytes read of %d" % (p, len(ours["files"][p]), size))
                res["corrupt_dirs"] += 1

        res["lost_clusters"] = fk["lost_clusters"]
        res["fats_differ"] = fk["fats_differ"]
        # Every FAT block goes to both copies, one right after the other: a cut
        # can leave the copies apart in the one block being written, no more.
        with open(image, "rb") as f:
            raw = f.read()
        vol = ref.vol
        first, second = raw[vol.fat:vol.fat + vol.fat_bytes], raw[vol.fat + vol.fat_bytes:vol.fat + 2 * vol.fat_bytes]
        if raw[vol.start + 16] >= 2:
            res["fat_blocks_differ"] = sum(1 for b in range(0, len(first), 512) if first[b:b + 512] != second[b:b + 512])
        if res["fat_blocks_differ"] > 1:
            fail("the FAT copies differ in %d blocks" % res["fat_blocks_differ"])
        for path, size, chain in fk["longer_chains"]:
            res["longer_chains"] += 1
            if chain > ((size + ref.vol.cluster - 1) // ref.vol.cluster + 1) * ref.vol.cluster:
                fail("fsck: %s chain of more than %d bytes for %d bytes" % (path, chain, size))
        for path, cluster in fk["free_links"]:
            res["parted_chains"] += 1
            fail("fsck.fat -n: %s contains a free cluster (%d)" % (path, cluster))
            res["corrupt_dirs"] += 1
        for name_ in orphans:
            for quirk in ('Orphaned long file name part "%s"' % name_, "Auto-deleting."):
                if quirk in fk["problems"]:
                    fk["problems"].remove(quirk)
        if fk["problems"]:
            fail("fsck.fat -n: %s" % "; ".join(fk["problems"]))
            res["corrupt_dirs"] += 1

        # File by file.
        may_delete = story.get("may_delete", set())
        rewrites = story.get("rewrites", set())
        with open(image, "rb") as f:
            root = ref.vol.root_files(f.read())
        for path, content in ref.base_files.items():
            res["files"] += 1
            if path in rewrites:
                continue
            have = ours["files"].get(path)
            if have is None:
                if not (may_delete == "all" or path in may_delete):
                    fail("%s is gone" % path)
            elif have != content:
                fail("%s changed (%d bytes, was %d)" % (path, len(have), len(content)))
        for path, have in ours["files"].items():
            if path in ref.base_files and path not in rewrites:
                continue
            res["files"] += 1
            if LOG_NAME.match(path) and path not in ref.base_files:
                longest = ref.longest.get(path, b"")
                if have != longest[:len(have)]:
                    fail("%s holds bytes the receiver never sent there (%d bytes)" % (path, len(have)))
                synced = ref.synced_size(path, cut, torn)
                if len(have) < synced:
                    res["synced_lost"] += synced - len(have)
                    fail("%s: %d bytes, %d were synchronised" % (path, len(have), synced))
            elif path in rewrites:
                if have not in ref.versions[path] and have != b"":
                    fail("%s is none of its versions: %r" % (path, have[:80]))
            elif "/" not in path:
                fail("%s: a file no run made" % path)
        for path in root:
            if not (root[path][2] & 0x10) and LOG_NAME.match(path) and path not in ours["files"]:
                res["synced_lost"] += ref.synced_size(path, cut, torn)
                fail("%s is on the card's directory but not readable" % path)
        for path in ref.longest:
            if path not in root and ref.synced_size(path, cut, torn) > 0:
                fail("%s was synchronised and is gone" % path)
    except Exception as e:  # a broken check is a failure of this state, not of the runner
        fail("runner: %r" % e)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return res


def verify_alone(task):
    """A cut run made from the command line alone (--card-fault) leaves the
    same card and stats as its branched twin."""
    name, kind, cut = task
    ref = G["refs"][name]
    story = STORIES[name]
    args = G["args"]
    work = tempfile.mkdtemp(dir=G["work"])
    try:
        card = os.path.join(work, "card.img")
        shutil.copyfile(ref.base, card)
        st = cardlib.simulate(args.sim, card, work, story["until"], gps=args.gps, keys=story.get("keys"),
                              link_at=story.get("link_at"), faults=["%s@%d" % (kind, cut)])
        image, stats = cut_outputs(task)
        with open(stats) as f:
            twin = json.load(f)
        for d in (st, twin):
            d["card"].pop("image", None)
            d.pop("returncode", None)
        problems = []
        with open(card, "rb") as a, open(image, "rb") as b:
            if a.read() != b.read():
                problems.append("images differ")
        if st != twin:
            problems.append("stats differ")
        return task, problems
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--sim", required=True)
    p.add_argument("--dump", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--cuts", type=int, default=1000, help="cut points in total (split over stories and kinds)")
    p.add_argument("--seed", type=int, default=8)
    p.add_argument("--stories", default=",".join(STORIES))
    p.add_argument("--kinds", default="power-cut,torn-cut")
    p.add_argument("--jobs", type=int, default=os.cpu_count())
    p.add_argument("--verify", type=int, default=10,
                   help="cut runs also made alone with --card-fault and compared with their branched twins")
    p.add_argument("--keep", action="store_true", help="keep the work folder when a cut fails")
    p.add_argument("--report", help="write the figures as JSON here")
    p.add_argument("--card-kind", choices=["sdhc"],
                   help="run on a FAT32 SDHC card instead of the FAT16 card of today's kind")
    p.add_argument("--card-timing", help="the card model's timing for every run (wayfarix-sim --card-timing)")
    p.add_argument("--max-behind", type=int,
                   help="fail when a cut leaves a log further behind the receiver than this many bytes")
    args = p.parse_args()
    cardlib.use_card_kind(args.card_kind)
    cardlib.use_card_timing(args.card_timing)
    args.sim, args.dump = os.path.abspath(args.sim), os.path.abspath(args.dump)
    args.gps = os.path.join(os.path.abspath(args.source), "tests", "data", "scenarios", "track.nmea")
    stories = args.stories.split(",")
    kinds = args.kinds.split(",")
    work = tempfile.mkdtemp(prefix="wayfarix-power-cuts-")
    started = time.time()
    G["work"], G["args"] = work, args
    with multiprocessing.Pool(args.jobs) as pool:
        refs = pool.starmap(Reference, [(s, work, args) for s in stories])
    G["refs"] = {r.name: r for r in refs}
    rng = random.Random(args.seed)
    # An equal share per story and kind; a story with fewer distinct torn
    # points than its share makes the rest up with power cuts.
    per = -(-args.cuts // (len(stories) * len(kinds)))
    tasks = []
    for s in stories:
        ref = G["refs"][s]
        share = {k: per for k in kinds}
        if "torn-cut" in share and "power-cut" in share and torn_points(ref) < per:
            share["power-cut"] += per - torn_points(ref)
            share["torn-cut"] = torn_points(ref)
        for k in kinds:
            tasks += [(s, k, c) for c in cut_points(ref, k, share[k], rng)]
    with multiprocessing.Pool(args.jobs) as pool:
        by_story = collections.defaultdict(list)
        for s_, k, c in tasks:
            by_story[s_].append((k, c))
        for name, st in pool.imap_unordered(branch_runs, [(s_, pts, os.path.join(work, s_))
                                                           for s_, pts in by_story.items()]):
            if st.get("fault") or st["end"] != "until":
                print("FAIL %s: the uncut run with branches ended %s %s" % (name, st["end"], st.get("fault")))
                sys.exit(1)
        runs = pool.map(check_run, tasks, chunksize=8)
        states = {}
        for r in runs:
            states.setdefault(r["state"], (r["kind"], r["cut"]))
        checked = {c["state"]: c for c in pool.map(check_state, list(states.items()))}
        vrng = random.Random(args.seed + 1)
        sample = vrng.sample(tasks, min(args.verify, len(tasks)))
        verified = pool.map(verify_alone, sample)
    results = []
    for r in runs:
        c = checked[r["state"]]
        r.update({k: c[k] for k in ("files", "lost_clusters", "longer_chains", "parted_chains", "orphaned_names",
                                    "fats_differ", "fat_blocks_differ", "synced_lost", "corrupt_dirs")})
        r["failures"] = r["failures"] + c["failures"]
        results.append(r)
        if r["failures"]:
            print("FAIL %s %s@%d: %s" % (r["story"], r["kind"], r["cut"], " | ".join(r["failures"])), flush=True)
    for task, problems in verified:
        if problems:
            print("FAIL %s %s@%d run alone: %s" % (task + (", ".join(problems),)), flush=True)
    print("%d cut runs in %d card states; %d of them also run alone from the command line, %d alike" % (
        len(runs), len(checked), len(verified), sum(1 for _, p in verified if not p)))

    figures = collections.OrderedDict()
    for s in stories:
        ref = G["refs"][s]
        for k in kinds:
            rs = [r for r in results if r["story"] == s and r["kind"] == k]
            figures["%s %s" % (s, k)] = collections.OrderedDict([
                ("cuts", len(rs)), ("card_states", len({r["state"] for r in rs})), ("bus_bytes", ref.total_bytes), ("blocks_programmed", len(ref.journal)),
                ("torn_blocks", sum(r["torn"] for r in rs)), ("files_checked", sum(r["files"] for r in rs)),
                ("cuts_with_lost_clusters", sum(1 for r in rs if r["lost_clusters"])),
                ("lost_clusters", sum(r["lost_clusters"] for r in rs)),
                ("chains_one_cluster_longer", sum(r["longer_chains"] for r in rs)),
                ("chains_parted_by_torn_fat_block", sum(r["parted_chains"] for r in rs)),
                ("long_names_orphaned_by_torn_dir_block", sum(r["orphaned_names"] for r in rs)),
                ("fats_differ", sum(r["fats_differ"] for r in rs)),
                ("fat_blocks_differ", sum(r["fat_blocks_differ"] for r in rs)),
                ("synced_bytes_lost", sum(r["synced_lost"] for r in rs)),
                ("log_bytes_behind", max((r["behind"] for r in rs), default=0)),
                ("corrupt_directories", sum(r["corrupt_dirs"] for r in rs)),
                ("failed_cuts", sum(1 for r in rs if r["failures"]))])
    total = collections.Counter()
    for f in figures.values():
        total.update({k: v for k, v in f.items()
                      if k not in ("bus_bytes", "blocks_programmed", "card_states", "log_bytes_behind")})
    print("%-22s %5s %6s %8s %7s %5s %6s %6s %6s %6s %6s %6s %5s %5s %5s" % (
        "story kind", "cuts", "states", "bus", "blocks", "torn", "files", "lostc", "longer", "parted", "orphan",
        "fatsdf", "lost", "cdir", "fail"))
    print("log bytes behind at a cut, most: %s" % ", ".join(
        "%s %d" % (key, f["log_bytes_behind"]) for key, f in figures.items() if f["log_bytes_behind"]))
    too_far = [key for key, f in figures.items() if args.max_behind is not None and f["log_bytes_behind"] > args.max_behind]
    for key in too_far:
        print("FAIL %s: a cut left the log %d bytes behind the receiver (bound %d)" % (
            key, figures[key]["log_bytes_behind"], args.max_behind))
    for key, f in figures.items():
        print("%-22s %5d %6d %8d %7d %5d %6d %6d %6d %6d %6d %6d %5d %5d %5d" % (
            key, f["cuts"], f["card_states"], f["bus_bytes"], f["blocks_programmed"], f["torn_blocks"], f["files_checked"],
            f["lost_clusters"], f["chains_one_cluster_longer"], f["chains_parted_by_torn_fat_block"],
            f["long_names_orphaned_by_torn_dir_block"], f["fats_differ"],
            f["synced_bytes_lost"],
            f["corrupt_directories"], f["failed_cuts"]))
    print("total: %s; seed %d; %.0f s on %d jobs" % (dict(total), args.seed, time.time() - started, args.jobs))
    if args.report:
        with open(args.report, "w") as f:
            json.dump(dict(figures=figures, total=dict(total), seed=args.seed), f, indent=2)
    if not (args.keep and total["failed_cuts"]):
        shutil.rmtree(work, ignore_errors=True)
    else:
        print("kept", work)
    sys.exit(1 if total["failed_cuts"] or too_far or any(p for _, p in verified) else 0)


if __name__ == "__main__":
    main()
