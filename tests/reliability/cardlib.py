"""What the power-cut and card-fault suites share: cards made and filled by
the card helpers (tools/cards.py), simulator runs, the card read back with our own
storage stack (wayfarix-card-dump), with mtools and with fsck.fat -n, and the
directory of a FAT16 volume decoded from raw blocks."""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
import cards  # noqa: E402
from cards import MTOOLS_ENV, config_text, run  # noqa: E402,F401


# The card the suites run on: None for the FAT16 card of today's kind they
# were written for; "sdhc" for a block-addressed SDHC card with a FAT32
# volume, the smallest FAT32 allows (one sector per cluster), so that every
# image still fits in memory.
# With a cluster size (KiB) the sdhc card is instead the smallest FAT32 card
# of that cluster size (sparse: the runners read it as files, not in memory).
CARD_KIND = None
CARD_TIMING = None  # --card-timing of every run (None: the card model's instant one)
FAT32_CARD_SIZE = "40M"
CLUSTER_KIB = None
FAT32_CARD_SIZES = {4: "400M", 8: "1G", 16: "2G", 32: "4G", 64: "8G"}


def use_card_kind(kind, cluster_kib=None):
    global CARD_KIND, CLUSTER_KIB
    CARD_KIND, CLUSTER_KIB = kind, cluster_kib


def use_card_timing(timing):
    global CARD_TIMING
    CARD_TIMING = timing


class Volume:
    """Where the FAT16 or FAT32 volume of an image lies (MBR partition 1, or
    the whole image), from the image's bytes."""

    def __init__(self, image_bytes):
        self.start = cards.volume_offset(image_bytes[:512])
        self.g = cards.Geometry(image_bytes[self.start:self.start + 512], self.start)
        g = self.g
        self.fat32 = g.fat_bits == 32
        self.sector, self.cluster, self.root_entries = g.sector, g.cluster, g.root_entries
        self.fat, self.fat_bytes = g.fat, g.fat_bytes
        self.root, self.root_bytes = g.root, g.root_bytes  # FAT16: the fixed root directory
        self.data = g.data

    @staticmethod
    def reader(image_bytes):
        return lambda at, n: bytes(image_bytes[at:at + n])

    def root_extents(self, image_bytes):
        """[(offset, length)] of the root directory on this image."""
        return self.g.root_extents(self.reader(image_bytes))

    def in_root(self, image_bytes, addr):
        return any(at <= addr < at + n for at, n in self.root_extents(image_bytes))

    def in_fat(self, addr):
        return self.fat <= addr < self.fat + self.g.fats * self.fat_bytes

    def next_cluster(self, image_bytes, cluster):
        return self.g.next_cluster(self.reader(image_bytes), cluster)

    def is_end(self, entry):
        return self.g.is_end(entry)

    def root_files(self, image_bytes):
        """{long or 8.3 name: (size, first cluster, attributes)} of the root directory."""
        return parse_dir(b"".join(bytes(image_bytes[at:at + n]) for at, n in self.root_extents(image_bytes)))


LFN_CHARS = (1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30)


def parse_dir(raw):
    files = {}
    pieces = {}
    for at in range(0, len(raw), 32):
        d = raw[at:at + 32]
        if d[0] == 0:
            break
        if d[0] == 0xE5:
            pieces = {}
            continue
        if d[11] == 0x0F:
            seq = d[0] & 0x3F
            chars = []
            for i in LFN_CHARS:
                c = d[i] | (d[i + 1] << 8)
                if c in (0, 0xFFFF):
                    break
                chars.append(chr(c))
            pieces[seq] = "".join(chars)
            continue
        base = d[0:8].decode("latin-1").rstrip()
        ext = d[8:11].decode("latin-1").rstrip()
        short = base + ("." + ext if ext else "")
        name = "".join(pieces[k] for k in sorted(pieces)) if pieces else short
        pieces = {}
        if d[11] & 0x08:
            continue  # volume label
        first = struct.unpack_from("<H", d, 26)[0] | (struct.unpack_from("<H", d, 20)[0] << 16)  # high half: FAT32
        files[name] = (struct.unpack_from("<I", d, 28)[0], first, d[11])
    return files


def read_journal(path):
    """[(kind 'W'|'T', spi_byte, time_ps, address, data)] in the order the card programmed them."""
    out = []
    with open(path) as f:
        for line in f:
            k, spi, t, addr, data = line.split()
            out.append((k, int(spi), int(t), int(addr), bytes.fromhex(data)))
    return out



NOTES = b"".join(b"Notes line %04d, kept by a PC on the card.\r\n" % i for i in range(60))
TRACK = b"<gpx>\n" + b"".join(b"<trkpt lat=\"52.%04d\" lon=\"13.%04d\"/>\n" % (i, i) for i in range(90)) + b"</gpx>\n"
# A map tile set a PC left: it takes the clusters up to the 128th or so, so
# the logs that follow grow across the border between the two halves of a
# FAT block (the place where a torn FAT block could part a chain).
MAP = bytes((i * 7919 + (i >> 9)) & 0xFF for i in range(115 * 2048))
PC_FILES = [("NOTES.TXT", NOTES), ("DATA/TRACK.GPX", TRACK), ("MAP.BIN", MAP)]


def make_used_card(path, size, sim, gps, config):
    """A card that has seen some use: what a PC left (NOTES.TXT, DATA/TRACK.GPX)
    and what an earlier start of the logger made (LOG0.txt, 8 s of continuous
    logging). config: the settings file put on it (None: none). On an sdhc
    card (CARD_KIND) the card is FAT32 whatever `size` says."""
    if CARD_KIND == "sdhc" and CLUSTER_KIB:
        cards.make_card(path, FAT32_CARD_SIZES[CLUSTER_KIB], fs="fat32", files=PC_FILES, dirs=["DATA"],
                        mkfs_options=["-s", str(CLUSTER_KIB * 2)])
    elif CARD_KIND == "sdhc":
        cards.make_card(path, FAT32_CARD_SIZE, fs="fat32", files=PC_FILES, dirs=["DATA"])
    else:
        cards.make_card(path, size, files=PC_FILES, dirs=["DATA"])
    earlier = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(path)))
    simulate(sim, path, earlier, "8s", gps=gps)
    shutil.rmtree(earlier, ignore_errors=True)
    cards.delete(path, "GLOGCON.TXT")
    if config is not None:
        cards.put(path, "GLOGCON.TXT", config)


def simulate(sim, card, work, until, gps=None, keys=None, link_at=None, faults=(), journal=None, extra=(), lead=()):
    """One wayfarix-sim run (or wayfarix-emu, with lead=[ELF]); its --stats as a dict (with "returncode")."""
    stats = os.path.join(work, "stats.json")
    cmd = [sim] + list(lead) + ["--card", card, "--until", until, "--stats", stats, "--console", "none"]
    if CARD_KIND:
        cmd += ["--card-kind", CARD_KIND]
    if CARD_TIMING:
        cmd += ["--card-timing", CARD_TIMING]
    if gps:
        cmd += ["--gps", gps]
    if keys is not None:
        script = os.path.join(work, "keys.txt")
        with open(script, "w") as f:
            for t, text in keys:
                f.write("%s %s\n" % (t, text))
        cmd[cmd.index("none")] = "script:" + script
    if link_at:
        cmd += ["--link-at", link_at]
    for fault in faults:
        cmd += ["--card-fault", fault]
    if journal:
        cmd += ["--card-journal", journal]
    cmd += list(extra)
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
    if not os.path.exists(stats):
        raise RuntimeError("wayfarix-sim wrote no stats (%d): %s" % (r.returncode, r.stderr.decode(errors="replace")))
    with open(stats) as f:
        st = json.load(f)
    st["returncode"] = r.returncode
    return st


def dump(tool, image):
    """Our storage stack's view of the card: {"mounted": bool, "files": {path: bytes}, "sizes": {path: size}}."""
    r = subprocess.run([tool, image], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    d = json.loads(r.stdout.decode())
    d["files"] = {e["path"]: bytes.fromhex(e["data"]) for e in d["entries"] if not e["dir"]}
    d["sizes"] = {e["path"]: e["size"] for e in d["entries"] if not e["dir"]}
    d["dirs"] = sorted(e["path"] for e in d["entries"] if e["dir"])
    return d


def mtools_view(image, offset):
    """mtools' view: {path: bytes} of every file, recursively."""
    img = "%s@@%d" % (image, offset)
    r = subprocess.run(["mdir", "-i", img, "-/", "-b", "::"], env=MTOOLS_ENV, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    if r.returncode != 0:
        # mdir also fails on an empty directory: then its plain listing says so.
        plain = subprocess.run(["mdir", "-i", img, "::"], env=MTOOLS_ENV, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE).stdout.decode(errors="replace")
        if "Directory for ::/" in plain and "No files" in plain:
            return {}
        return None
    files = {}
    for line in r.stdout.decode(errors="replace").splitlines():
        line = line.strip()
        if not line.startswith("::/") or line.endswith("/"):
            continue
        path = line[3:]
        t = subprocess.run(["mtype", "-i", img, "::" + path], env=MTOOLS_ENV, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        files[path] = t.stdout if t.returncode == 0 else None
    return files


FSCK_QUIET = ("Checking we can access the last sector of the filesystem", "Leaving filesystem unchanged.",
              "FATs differ but appear to be intact.", "Using first FAT.")


def fsck(image, work):
    """fsck.fat -n on the card's volume. Returns a dict of figures and
    'problems' (lines that are neither figures nor chatter)."""
    part = "VOLUME"
    text = cards.fsck(image, work)[1]
    out = {"fats_differ": "FATs differ" in text, "fsinfo_unknown": False, "lost_clusters": 0, "longer_chains": [], "free_links": [],
           "problems": [],
           "text": text}
    lines = text.splitlines()[1:]
    i = 0
    while i < len(lines):
        l = lines[i].strip()
        i += 1
        m = re.match(r"Reclaimed (\d+) unused clusters? \(\d+ bytes\)", l)
        if not l or l in FSCK_QUIET or l.startswith(part + ":"):
            continue
        # FAT32: the FSInfo free count marked unknown (the logger does so
        # before its first change of the FAT); a wrong count stays a problem.
        if re.match(r"Free cluster summary uninitialized \(should be \d+\)$", l):
            out["fsinfo_unknown"] = True
            continue
        if m:
            out["lost_clusters"] += int(m.group(1))
            continue
        # A chain whose next link names a free cluster.
        if i < len(lines):
            m = re.match(r"Contains a free cluster \((\d+)\)\. Assuming EOF\.", lines[i].strip())
            if m:
                out["free_links"].append((l, int(m.group(1))))
                i += 1
                continue
        # A file whose chain goes on past its size: fsck would cut the chain.
        if i + 1 < len(lines) and lines[i].strip().startswith("File size is"):
            m = re.match(r"File size is (\d+) bytes, cluster chain length is > (\d+) bytes\.", lines[i].strip())
            if m and lines[i + 1].strip().startswith("Truncating file to"):
                out["longer_chains"].append((l, int(m.group(1)), int(m.group(2))))
                i += 2
                continue
        out["problems"].append(l)
    return out
