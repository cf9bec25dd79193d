#!/usr/bin/python3
"""Storage benchmark: card traffic of the straightforward storage stack
(the reference model in tests/reference/) against the firmware's, counted by
the SPI card model, never timed.

    /usr/bin/python3 tools/bench.py [HOST_BUILD_DIR]

Without a build directory it configures and builds build/bench (a host build
without sanitizers). It prints one table: figure | straightforward | ours |
ratio. Each section is a function that returns rows; add a function to
SECTIONS for another figure.

The image section builds the target image of this tree (build/lpc2138) and,
as the straightforward column, the image of BASELINE, the last revision
before the storage fast paths and the image trimming (from git, when the
clone has it). The simulator section times a day of logging in each mode on
the benchmark build (tools/sim_speed.py); it is the one timed figure, and
the straightforward column stays empty there (the old simulator takes
minutes for it: see the README).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import cards

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NMEA = os.path.join(ROOT, "tests", "data", "scenarios", "track.nmea")
MTOOLS_ENV = cards.MTOOLS_ENV

# The logger's own settings file, as it writes it with the default settings.
SETTINGS_TEXT = cards.DEFAULT_CONFIG


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw).stdout.decode()


# ---- card images ------------------------------------------------------------

def mkcard(path, size="64M"):
    cards.make_card(path, size)


def mtools_drive(image):
    """The card's volume as mtools names it."""
    return cards.image_spec(image)


def mcopy(image, files, target="::/"):
    """Copies host files onto the card, in the order given."""
    for i in range(0, len(files), 200):
        run(["mcopy", "-i", mtools_drive(image), "-o"] + files[i:i + 200] + [target], env=MTOOLS_ENV)


def as_logger_names(image):
    """Names that mcopy stored as 8.3 with lower-case flags get long-name
    slots, as the logger writes them (tools/scenario_card.py)."""
    run(["/usr/bin/python3", os.path.join(ROOT, "tools", "scenario_card.py"), image])


def host_files(work, names, size, fill=b"x"):
    paths = []
    for name in names:
        p = os.path.join(work, name)
        with open(p, "wb") as f:
            f.write((fill * (size // len(fill) + 1))[:size])
        paths.append(p)
    return paths


def card_with_logs(work, image, k, settings=True, log_bytes=100):
    """A card with GLOGCON.TXT and LOG0.txt .. LOG<k-1>.txt of log_bytes each."""
    mkcard(image)
    src = os.path.join(work, "src-%d" % k)
    os.makedirs(src, exist_ok=True)
    files = []
    if settings:
        files += host_files(src, ["GLOGCON.TXT"], len(SETTINGS_TEXT), SETTINGS_TEXT)
    files += host_files(src, ["LOG%d.txt" % n for n in range(k)], log_bytes)
    if files:
        mcopy(image, files)
    as_logger_names(image)


def card_filled(work, image, percent, size="64M"):
    """A card of `size` with GLOGCON.TXT whose data region is `percent` full
    of other files (1 MiB each, or larger so that at most 300 fill the root
    directory; the last one smaller), made by mcopy."""
    mkcard(image, size)
    src = os.path.join(work, "fill-%s-%d" % (size, percent))
    os.makedirs(src, exist_ok=True)
    mcopy(image, host_files(src, ["GLOGCON.TXT"], len(SETTINGS_TEXT), SETTINGS_TEXT))
    want = volume_free(image) * percent // 100
    piece = max(1 << 20, -(-want // 300))
    files = []
    for n in range(0, (want + piece - 1) // piece):
        files += host_files(src, ["FILL%04d.BIN" % n], min(piece, want - n * piece))
    mcopy(image, files)
    for f in files:
        os.unlink(f)
    as_logger_names(image)


partition_offset = cards.partition_offset


def volume_free(image):
    out = run(["mdir", "-i", mtools_drive(image), "::/"], env=MTOOLS_ENV)
    for line in out.splitlines():
        if "bytes free" in line:
            return int(line.split("bytes free")[0].replace(" ", "").replace("\u202f", ""))
    raise RuntimeError("no free count in mdir output:\n" + out)


# ---- running the two stacks -------------------------------------------------

class Build:
    def __init__(self, path):
        self.path = path

    def sim(self, ref):
        return os.path.join(self.path, "wayfarix-sim-ref" if ref else "wayfarix-sim")

    def ops(self, ref):
        return os.path.join(self.path, "storage_ops_ref" if ref else "storage_ops")

    def emu(self):
        return os.path.join(self.path, "emu", "wayfarix-emu")


def copy_card(src, dst):
    """A copy of a card image that keeps its holes: large sparse cards copy fast."""
    if os.path.exists(dst):
        os.unlink(dst)
    cards.copy_sparse(src, dst)


def sim_startup(build, image, ref):
    """Card traffic from reset to the first block written after the new log's
    entry is on the card, in a mode-0 start-up."""
    stats = image + ".json"
    master = image + ".start"
    copy_card(image, master)
    # The straightforward start-up takes minutes of virtual time with many
    # logs on the card: run longer until the figure is there.
    seconds = 60
    while seconds < 24 * 3600:
        copy_card(master, image)
        run([build.sim(ref), "--card", image, "--gps", NMEA, "--until", "%ds" % seconds, "--console", "none",
             "--stats", stats])
        with open(stats) as f:
            card = json.load(f)["card"]
        if card.get("startup"):
            os.unlink(master)
            return card["startup"]
        seconds *= 4
    raise RuntimeError("no start-up figure in " + stats)


def storage_ops(build, image, script, ref):
    """The transcript lines and the figure lines of a storage_ops run."""
    p = subprocess.run([build.ops(ref), image], input=script.encode(), check=True, stdout=subprocess.PIPE)
    lines = p.stdout.decode().splitlines()
    figures = {}
    for line in lines:
        if line.startswith("figure "):
            w = line.split()
            figures[w[1].split("@")[0]] = {"reads": int(w[3]), "writes": int(w[5]), "spi": int(w[7])}
    return [l for l in lines if not l.startswith("figure ")], figures


def both(fn, work, prepare, name):
    """fn(image, ref) on two copies of one prepared image: (straightforward, ours)."""
    base = os.path.join(work, name + ".img")
    if not os.path.exists(base):
        prepare(base)
    out = []
    for ref in (True, False):
        img = os.path.join(work, name + (".ref" if ref else ".ours") + ".img")
        copy_card(base, img)
        out.append(fn(img, ref))
        os.unlink(img)
    return out


# ---- sections: each returns rows (figure, straightforward, ours) ---------------

def startup_rows(build, work):
    rows = []
    for k in (0, 10, 100, 254):
        ref, ours = both(lambda img, r: sim_startup(build, img, r), work,
                         lambda img: card_with_logs(work, img, k), "logs%d" % k)
        rows.append(("start-up, %d logs on the card: block reads" % k, ref["blocks_read"], ours["blocks_read"]))
        rows.append(("start-up, %d logs on the card: block writes" % k, ref["blocks_written"],
                     ours["blocks_written"]))
        rows.append(("start-up, %d logs on the card: SPI bytes" % k, ref["spi_bytes"], ours["spi_bytes"]))
    return rows


def listing_rows(build, work):
    script = "mount\nmark\nlist\nfigure list\n"
    ref, ours = both(lambda img, r: storage_ops(build, img, script, r)[1]["list"], work,
                     lambda img: card_with_logs(work, img, 254), "logs254")
    return [("Read directory, 255 files: block reads", ref["reads"], ours["reads"]),
            ("Read directory, 255 files: SPI bytes", ref["spi"], ours["spi"])]


HALVES = 64  # 16 clusters of 2 KiB on the 64 MiB card


def logging_rows(build, work):
    rows = []
    script = "mount\nlog %d\n" % HALVES
    for size, percent in (("64M", 0), ("64M", 50), ("64M", 99), ("1G", 99)):
        ref, ours = both(lambda img, r: storage_ops(build, img, script, r)[1], work,
                         lambda img: card_filled(work, img, percent, size), "fill%s-%d" % (size, percent))
        r, o = ref["worst-half"], ours["worst-half"]
        what = "worst 500-byte half, %s volume %d%% full" % (size, percent)
        rows.append((what + ": block transfers", r["reads"] + r["writes"], o["reads"] + o["writes"]))
        rows.append((what + ": SPI bytes", r["spi"], o["spi"]))
        os.unlink(os.path.join(work, "fill%s-%d.img" % (size, percent)))
    return rows


def fat32_rows(build, work):
    """The same figures on a 32 GB FAT32 SDHC card (tools/fat32_card.py): only
    our stack mounts FAT32, so there is no straightforward column."""
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    import fat32_card
    rows = []
    for name, goal, kw in (("90 % full, 254 logs", 200, dict(fill=90, logs=254, settings=True)),
                           ("fresh", 100, {})):
        img = os.path.join(work, "fat32-start.img")
        fat32_card.make(img, 32, **kw)
        f = sim_startup(build, img, False)
        rows.append(("start-up, 32 GB card %s: block reads (goal %d)" % (name, goal), None, f["blocks_read"]))
        os.unlink(img)
    for percent in (0, 50, 99):
        img = os.path.join(work, "fat32-half.img")
        fat32_card.make(img, 32, fill=percent, settings=True)
        h = storage_ops(build, img, "mount\nlog %d\n" % HALVES, False)[1]["worst-half"]
        rows.append(("worst 500-byte half, 32 GB card %d%% full: block transfers (goal 10)" % percent, None,
                     h["reads"] + h["writes"]))
        os.unlink(img)
    img = os.path.join(work, "fat32-list.img")
    fat32_card.make(img, 32, logs=254, settings=True)
    listing = storage_ops(build, img, "mount\nmark\nlist\nfigure list\n", False)[1]["list"]
    rows.append(("Read directory, 255 files on a 32 GB card: block reads (goal 64)", None, listing["reads"]))
    os.unlink(img)
    return rows


BASELINE = "efec743"
TOOLS = os.path.join(ROOT, "tools")


def image_sizes(build_dir, with_heap):
    """text+data and static RAM (data, bss and the stack area) of
    wayfarix.elf, as tools/image_size.py counts them for every report."""
    sys.path.insert(0, TOOLS)
    import image_size
    f = image_size.figures(os.path.join(build_dir, "wayfarix.elf"))
    sizes = {"flash": f["flash"], "ram": f["ram"], "heap": None, "flash_budget": f["flash_budget"],
             "ram_budget": f["ram_budget"]}
    if with_heap:
        import image_figures
        emu = os.path.join(ROOT, "build", "host", "emu", "wayfarix-emu")
        if os.access(emu, os.X_OK):
            sizes["heap"] = image_figures.heap_peak(os.path.join(build_dir, "wayfarix.elf"), emu)
    return sizes


def target_build(src, path):
    run(["cmake", "-S", src, "-B", path, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=MinSizeRel",
         "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(src, "cmake", "arm-none-eabi.cmake")])
    run(["cmake", "--build", path, "--target", "wayfarix.elf"])


def image_rows(build, work):
    run(["cmake", "--preset", "lpc2138"], cwd=ROOT)
    run(["cmake", "--build", "--preset", "lpc2138"], cwd=ROOT)
    ours = image_sizes(os.path.join(ROOT, "build", "lpc2138"), True)
    base = {"flash": None, "ram": None}
    old = os.path.join(work, "baseline")
    os.mkdir(old)
    try:
        archive = subprocess.run(["git", "-C", ROOT, "archive", BASELINE], check=True, stdout=subprocess.PIPE).stdout
        subprocess.run(["tar", "-x", "-C", old], input=archive, check=True)
        target_build(old, os.path.join(old, "build"))
        base = image_sizes(os.path.join(old, "build"), False)
    except (subprocess.CalledProcessError, OSError, KeyError):
        print("  baseline %s not in this clone: no straightforward image" % BASELINE, file=sys.stderr)
    rows = [("flash, text + data (bytes; budget %d)" % ours["flash_budget"], base["flash"], ours["flash"]),
            ("static RAM, data + bss + 1 KiB stacks (bytes)", base["ram"], ours["ram"])]
    if ours["heap"] is not None:
        rows.append(("RAM with the storage handles' heap peak (bytes; budget %d)" % ours["ram_budget"], None,
                     ours["ram"] + ours["heap"]))
    return rows


def speed_rows(build, work):
    sys.path.insert(0, TOOLS)
    import sim_speed
    rows = []
    for name, size, config in sim_speed.RUNS:
        d = os.path.join(work, "speed-%d" % len(rows))
        os.mkdir(d)
        r = sim_speed.run(build.sim(False), d, name, size, config, "24h")
        rows.append(("%s: times real time (%.0f virtual s in %.1f wall s; %s)" %
                     (name, r["virtual"], r["wall"], r["check"]), None, int(r["virtual"] / r["wall"])))
    return rows


# ---- battery life -------------------------------------------------------------

# The polling firmware: this tree with the commits that brought the firmware's
# idle mode undone (their app/ and board/ changes applied in reverse), so
# that it differs from ours in nothing else. When they no longer undo
# cleanly, the last revision before them stands in. Either image runs on this
# tree's emulator with the same energy account.
IDLE_COMMITS = ["fef72d8", "134415a"]  # newest first
ENERGY_BASELINE = "7397fd6"
DEVICES = ("mcu", "gps", "radio", "card", "leds")


def settings_text(mode, interval="00:10:00", bt=1, holdoff=5):
    return (SETTINGS_TEXT.replace(b"Mode = 0", b"Mode = %d" % mode).replace(b"00:10:00", interval.encode())
            .replace(b"Holdoff = 5", b"Holdoff = %d" % holdoff)
            .replace(b"Bluetooth Active = 1", b"Bluetooth Active = %d" % bt))


def energy_cases(short=False):
    """(name, mode, interval, virtual run time, trigger times in seconds). With
    short, runs of a few virtual minutes for CI."""
    hour = 3600
    if short:
        return [("mode 0", 0, "00:10:00", "90s", []),
                ("mode 1 every 10 s", 1, "00:00:10", "90s", []),
                ("mode 2, trigger at 60 s", 2, "00:00:00", "90s", [60])]
    return [("mode 0", 0, "00:10:00", "10m", []),
            ("mode 1 every 10 s", 1, "00:00:10", "20m", []),
            ("mode 1 every 1 min", 1, "00:01:00", "1h", []),
            ("mode 1 every 10 min", 1, "00:10:00", "6h", []),
            ("mode 1 every 1 h", 1, "01:00:00", "24h", []),
            ("mode 2, one trigger per hour", 2, "00:00:00", "12h", [k * hour for k in range(1, 12)])]


def energy_run(emu, elf, work, tag, mode, interval, until, triggers, bt, engine_args=()):
    """The --stats energy object of one run of `elf` (None: wayfarix-sim
    `emu`) from a fresh card holding the settings."""
    image = os.path.join(work, tag + ".img")
    mkcard(image)
    src = os.path.join(work, tag + "-files")
    os.makedirs(src, exist_ok=True)
    text = settings_text(mode, interval, bt)
    mcopy(image, host_files(src, ["GLOGCON.TXT"], len(text), text))
    stats = os.path.join(work, tag + ".json")
    cmd = [emu] + ([elf] if elf else []) + ["--card", image, "--gps", NMEA, "--until", until, "--stats", stats,
                                            "--console", "none"] + list(engine_args)
    if triggers:
        inputs = os.path.join(work, tag + "-inputs.txt")
        with open(inputs, "w") as f:
            for t in triggers:
                f.write("%ds trigger low\n%d.2s trigger high\n" % (t, t))
        cmd += ["--inputs", inputs]
    run(cmd)
    with open(stats) as f:
        energy = json.load(f)["energy"]
    os.unlink(image)
    return energy


def polling_image(work):
    """The polling firmware's target image (see IDLE_COMMITS), or None."""
    def extract(revision, into):
        shutil.rmtree(into, ignore_errors=True)
        os.mkdir(into)
        archive = subprocess.run(["git", "-C", ROOT, "archive", revision], check=True, stdout=subprocess.PIPE).stdout
        subprocess.run(["tar", "-x", "-C", into], input=archive, check=True)

    old = os.path.join(work, "energy-polling")
    try:
        extract("HEAD", old)
        for commit in IDLE_COMMITS:
            patch = subprocess.run(["git", "-C", ROOT, "diff", commit + "^", commit, "--", "app", "board"], check=True,
                                   stdout=subprocess.PIPE).stdout
            subprocess.run(["git", "apply", "-R"], cwd=old, input=patch, check=True, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        print("  polling firmware: this tree without %s" % ", ".join(IDLE_COMMITS), file=sys.stderr)
    except (subprocess.CalledProcessError, OSError):
        try:
            extract(ENERGY_BASELINE, old)
            print("  polling firmware: revision %s" % ENERGY_BASELINE, file=sys.stderr)
        except (subprocess.CalledProcessError, OSError):
            print("  no polling-firmware image in this clone", file=sys.stderr)
            return None
    target_build(old, os.path.join(old, "build"))
    return os.path.join(old, "build", "wayfarix.elf")


def shares(energy):
    total = energy["total_mAs"] or 1
    return {d: 100.0 * sum(energy["devices"][d].values()) / total for d in DEVICES}


def energy_rows(build, work):
    run(["cmake", "--preset", "lpc2138"], cwd=ROOT)
    run(["cmake", "--build", "--preset", "lpc2138"], cwd=ROOT)
    ours_elf = os.path.join(ROOT, "build", "lpc2138", "wayfarix.elf")
    base_elf = polling_image(work)
    rows, breakdown = [], []
    for name, mode, interval, until, triggers in energy_cases():
        for bt in (1, 0):
            what = "%s, Bluetooth Active %d (%s)" % (name, bt, until)
            got = {}
            for side, elf in (("polling", base_elf), ("ours", ours_elf)):
                if elf:
                    tag = "energy-%s-%d-%s-%d" % (side, mode, interval.replace(":", ""), bt)
                    got[side] = energy_run(build.emu(), elf, work, tag, mode, interval, until, triggers, bt)
            polling, ours = got.get("polling"), got["ours"]
            avg = lambda e: round(e["average_mA"], 2) if e else None
            days = lambda e: round(1000.0 / e["average_mA"] / 24, 2) if e else None
            mcu = lambda e: round(sum(e["devices"]["mcu"].values()), 1) if e else None
            rows.append((what + ": average mA", avg(polling), avg(ours)))
            rows.append((what + ": days on 1000 mAh", days(polling), days(ours)))
            rows.append((what + ": microcontroller mAs", mcu(polling), mcu(ours)))
            fmt = lambda e: "/".join("%.0f" % v for v in shares(e).values()) if e else None
            breakdown.append((what + ": % mcu/gps/radio/card/leds", fmt(polling), fmt(ours)))
    return rows + breakdown


def piece_figures(build):
    """Block transfers of a 500-byte piece of continuous logging, worst of
    each kind: {path: {kind: transfers}} from the storage figures test."""
    out = run([os.path.join(build.path, "tests", "storage", "storage_tests"),
               "--gtest_filter=Paths/PieceFigures.*"])
    figures = {}
    for m in re.finditer(r"\[figure\] log piece (.*?): typical (\d+) reads \+ (\d+) writes, new cluster (\d+) \+ (\d+), "
                         r"new FAT block (\d+) \+ (\d+)", out):
        n = [int(x) for x in m.groups()[1:]]
        figures[m.group(1)] = {"typical": n[0] + n[1], "new cluster": n[2] + n[3], "new FAT block": n[4] + n[5]}
    return figures


def slow_card_rows(build, work):
    """Continuous logging on slow cards: the transfers of a piece (before:
    500-byte pieces through the card driver's cache; after: the log's whole
    blocks as mode 0 writes them), the write busy at which the first byte is
    lost, and the current under the typical card."""
    sys.path.insert(0, TOOLS)
    import slow_card
    rows = []
    pieces = piece_figures(build)
    for kind, goal in (("typical", 2), ("new cluster", 6), ("new FAT block", 6)):
        rows.append(("block transfers per piece (500 bytes / a 512-byte block), %s (goal %d)" % (kind, goal),
                     pieces["in 500-byte pieces"][kind], pieces["in whole blocks"][kind]))
    for card, what in (("64M", "64 MB FAT16"), ("32G", "32 GB FAT32")):
        ms = slow_card.first_loss_ms(build.sim(False), work, card)
        rows.append(("write busy (ms) at which the first byte is lost, %s, 30 virtual min (goal: none up to 500; "
                     "600: none up to 600)" % what, None, 600 if ms is None else ms))
    for timing in ("instant", "typical"):
        r = slow_card.log_run(build.sim(False), "2G", timing, "30m", work)
        rows.append(("mode 0 on a 2 GB card, %s: average mA" % timing, None, round(r["average_mA"], 2)))
        rows.append(("mode 0 on a 2 GB card, %s: the card's share (%%)" % timing, None, round(r["card_share"], 1)))
    return rows


# ---- the guide's battery section -----------------------------------------------

GUIDE = os.path.join(ROOT, "docs", "guide.md")
BATTERY_BEGIN = "<!-- battery: made by tools/bench.py --guide; do not edit -->"
BATTERY_END = "<!-- battery: end -->"


def battery_row(sim, work, case, bt):
    """(what, average mA, hours on 1000 mAh) of one energy case on the
    simulator (the same energy account as the emulator's)."""
    name, mode, interval, until, triggers = case
    tag = "guide-%d-%s-%d" % (mode, interval.replace(":", ""), bt)
    e = energy_run(sim, None, work, tag, mode, interval, until, triggers, bt)
    return name, e["average_mA"], 1000.0 / e["average_mA"]


def battery_section(sim, work, cases=None):
    """The guide's battery section: one row per usual setting, Bluetooth
    Active 1 and 0, from the energy account."""
    lines = [BATTERY_BEGIN,
             "| Settings | Bluetooth Active | average current | life on 1000 mAh |",
             "|---|---:|---:|---:|"]
    for case in cases or energy_cases():
        for bt in (1, 0):
            name, ma, hours = battery_row(sim, work, case, bt)
            life = "%.0f h (%.1f days)" % (hours, hours / 24) if hours >= 48 else "%.1f h" % hours
            lines.append("| %s | %d | %.2f mA | %s |" % (name, bt, ma, life))
    lines.append(BATTERY_END)
    return "\n".join(lines)


def write_guide_battery(sim):
    with tempfile.TemporaryDirectory(prefix="wayfarix-guide-") as work:
        section = battery_section(sim, work)
    with open(GUIDE, encoding="utf-8") as f:
        text = f.read()
    start, end = text.index(BATTERY_BEGIN), text.index(BATTERY_END) + len(BATTERY_END)
    with open(GUIDE, "w", encoding="utf-8") as f:
        f.write(text[:start] + section + text[end:])
    print(section)


SECTIONS = [
    ("Start-up to the first log write (wayfarix-sim --stats card.startup)", startup_rows),
    ("File manager listing", listing_rows),
    ("Continuous logging, %d halves from start-up (write + sync)" % HALVES, logging_rows),
    ("FAT32 SDHC card, 32 GB (wayfarix-sim --stats card.startup, storage_ops)", fat32_rows),
    ("Target image (arm-none-eabi-size; straightforward: revision %s)" % BASELINE, image_rows),
    ("Simulator, 24 virtual hours of logging (goal: 1000 times real time)", speed_rows),
    ("Slow cards (tools/slow_card.py, the card model's --card-timing)", slow_card_rows),
    ("Battery life on the emulator's energy account (straightforward: the polling firmware, this tree without %s)" %
     " and ".join(IDLE_COMMITS), energy_rows),
]


def table(sections):
    lines = ["| figure | straightforward | ours | ratio |", "|---|---:|---:|---:|"]
    for title, rows in sections:
        lines.append("| **%s** | | | |" % title)
        for name, ref, ours in rows:
            numbers = isinstance(ref, (int, float)) and isinstance(ours, (int, float))
            ratio = "%.1f×" % (ref / ours) if numbers and ours else "-"
            lines.append("| %s | %s | %s | %s |" % (name, "-" if ref is None else ref, ours, ratio))
    return "\n".join(lines)


def host_build(arg):
    if arg:
        return Build(os.path.abspath(arg))
    path = os.path.join(ROOT, "build", "bench")
    run(["cmake", "-S", ROOT, "-B", path, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DWAYFARIX_SANITIZE=OFF"])
    run(["cmake", "--build", path, "--target", "wayfarix-sim", "wayfarix-sim-ref", "storage_ops",
         "storage_ops_ref", "wayfarix-emu", "storage_tests"])
    return Build(path)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                epilog="Prints the table on stdout and each row as it is measured on stderr.")
    p.add_argument("build", nargs="?",
                   help="an existing host build to use (default: configure and build build/bench)")
    p.add_argument("--section", metavar="WORD",
                   help="only the sections whose function name holds WORD (for example energy)")
    p.add_argument("--guide", action="store_true",
                   help="write the battery section of docs/guide.md from the energy account, and nothing else")
    args = p.parse_args(argv[1:])
    only = args.section
    build = host_build(args.build)
    if args.guide:
        write_guide_battery(build.sim(False))
        return
    with tempfile.TemporaryDirectory(prefix="wayfarix-bench-") as work:
        done = []
        for title, fn in SECTIONS:
            if only and only not in fn.__name__:
                continue
            rows = fn(build, work)
            for row in rows:
                print("  %s: %s / %s" % row, file=sys.stderr, flush=True)
            done.append((title, rows))
    print(table(done))


if __name__ == "__main__":
    main(sys.argv)
