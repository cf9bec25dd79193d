"""Every kind of card the logger may meet, as one table: each card generation
with the file system it comes with from the shop (MMC, SD version 1 and SD
version 2 standard capacity with FAT16, SDHC with FAT32), and cards it must
leave alone (exFAT, NTFS, no file system). Each card is made by
tools/mkcard.sh, the logger starts on it and logs continuously (mode 0) for
ten virtual minutes, and then:

- a FAT card: start-up succeeded (no blink), the log read back with mtools
  is byte for byte what our own storage stack reads (wayfarix-card-dump) and
  one unbroken piece of what the receiver sent, and fsck.fat -n finds
  nothing (on FAT32, the FSInfo free count left unknown aside);
- any other card: the no-card blink, not one block written, the image as it was.

  /usr/bin/python3 tests/reliability/card_kinds.py --sim build/host/wayfarix-sim \\
      --dump build/host/tests/reliability/wayfarix-card-dump --source . [--until 10m]
  (--emu build/host/emu/wayfarix-emu --elf build/lpc2138/wayfarix.elf: every row on the emulator too)
"""
import argparse
import multiprocessing
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cardlib  # noqa: E402
from cardlib import cards  # noqa: E402

NO_CARD = "stat2 800000/800000"
# name, --card-kind, card size, file system (None: what the card maker gives
# that size), mkfs.fat options
CARDS = [
    ("MMC, FAT16", "mmc", "64M", None, ()),
    ("SD v1, FAT16", "sd1", "64M", None, ()),
    ("SD v2 standard capacity, FAT16", "sd2", "2G", None, ()),
    ("SDHC 32 GB, FAT32", "sdhc", "32G", None, ()),
    ("SDHC 32 GB, FAT32, 64 KiB clusters", "sdhc", "32G", None, ("-s", "128")),
    ("SDHC 8 GB, FAT32, 4 KiB clusters", "sdhc", "8G", None, ("-s", "8")),
    ("SDXC 64 GB, exFAT", "sdhc", "64G", "exfat", ()),
    ("SDHC 32 GB, NTFS", "sdhc", "32G", "ntfs", ()),
    ("SDHC 32 GB, no file system", "sdhc", "32G", "none", ()),
]



def run_card(task):
    args, index, engine = task
    name, kind, size, fs, mkfs = CARDS[index]
    work = tempfile.mkdtemp(prefix="wayfarix-card-kinds-")
    row = dict(name=name, kind=kind, size=size, engine=engine, problems=[])
    fail = row["problems"].append
    try:
        card = os.path.join(work, "card.img")
        cards.make_card(card, size, fs=fs, mkfs_options=mkfs)
        before = os.path.join(work, "before.img")
        cards.copy_image(card, before)
        fat = cards.geometry(card).fat_bits
        row["fs"] = {16: "FAT16", 32: "FAT32"}.get(fat, fs or "?")
        cardlib.use_card_kind(kind)
        sim, lead = (args.emu, [args.elf]) if engine == "emu" else (args.sim, [])
        st = cardlib.simulate(sim, card, work, args.until, gps=args.gps, lead=lead)
        row["blink"] = st["leds"]["blink"]
        row["writes"] = st["card"]["commands"].get("24", 0)
        if fat in (16, 32):
            row["startup"] = st["leds"]["blink"] is None and st["end"] == "until"
            if not row["startup"]:
                fail("start-up failed: blink %s, end %s" % (st["leds"]["blink"], st["end"]))
            mine = cardlib.dump(args.dump, card)
            log = cards.read(card, "LOG0.txt")
            row["log_bytes"] = len(log or b"")
            row["log_same"] = bool(log) and log == mine["files"].get("LOG0.txt") and \
                cards.stream_slice_at(args.stream, log) is not None
            if not row["log_same"]:
                fail("LOG0.txt: mtools and our stack disagree, or it is not what the receiver sent")
            if row["log_bytes"] < args.min_log:
                fail("LOG0.txt holds %d bytes, fewer than %d" % (row["log_bytes"], args.min_log))
            code, text = cards.fsck(card, work)
            remarks = [l.strip() for l in text.splitlines()[1:] if l.strip() and "files," not in l]
            unknown = [l for l in remarks if l.startswith("Free cluster summary uninitialized")]
            row["fsck"] = "exit %d%s" % (code, ": " + "; ".join(remarks) if remarks else ", nothing found")
            if code != 0 or (fat == 16 and remarks) or [l for l in remarks if l not in unknown]:
                fail("fsck.fat -n: " + row["fsck"])
        else:
            row["startup"] = False
            if row["blink"] != NO_CARD:
                fail("blink %s, not the no-card blink" % row["blink"])
            if row["writes"]:
                fail("%d block writes" % row["writes"])
            if not cards.same_image(card, before):
                fail("the image changed")
            row["fsck"] = "-"
    except Exception as e:  # a broken check is a failure of this row
        fail("runner: %r" % e)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return row


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--sim", required=True, help="wayfarix-sim")
    p.add_argument("--dump", required=True, help="wayfarix-card-dump")
    p.add_argument("--source", required=True, help="the source tree")
    p.add_argument("--until", default="10m", help="virtual time of each run (default 10m)")
    p.add_argument("--emu", help="wayfarix-emu: run every row on the emulator too")
    p.add_argument("--elf", help="the cross-built image for --emu")
    args = p.parse_args()
    if bool(args.emu) != bool(args.elf):
        p.error("--emu and --elf go together")
    engines = ["sim"] + (["emu"] if args.emu else [])
    if args.emu:
        args.emu, args.elf = os.path.abspath(args.emu), os.path.abspath(args.elf)
    args.sim, args.dump = os.path.abspath(args.sim), os.path.abspath(args.dump)
    args.gps = os.path.join(os.path.abspath(args.source), "tests", "data", "scenarios", "track.nmea")
    with open(args.gps, "rb") as f:
        args.stream = b"".join(l for l in f.read().splitlines(keepends=True) if not l.startswith(b"#"))
    # Continuous logging writes about 470 bytes a second once started.
    units = {"s": 1, "m": 60, "h": 3600}
    seconds = float(args.until[:-1]) * units[args.until[-1]] if args.until[-1] in units else float(args.until)
    args.min_log = int(max(0, seconds - 15) * 400)
    with multiprocessing.Pool(min(len(CARDS), os.cpu_count())) as pool:
        rows = pool.map(run_card, [(args, i, e) for i in range(len(CARDS)) for e in engines])
    print("| engine | card | --card-kind | size | file system | start-up | %s mode-0 log read back by mtools |"
          " fsck.fat -n |" % args.until)
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        if r.get("log_bytes") is not None:
            log = "%s (%d bytes)" % ("byte-identical" if r.get("log_same") else "DIFFERS", r["log_bytes"])
        else:
            log = "no-card blink, %d blocks written" % r.get("writes", 0)
        print("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            r["engine"], r["name"], r["kind"], r["size"], r.get("fs", "?"), "yes" if r.get("startup") else "no", log,
            r.get("fsck", "-")))
    failed = [r for r in rows if r["problems"]]
    for r in failed:
        print("FAIL %s %s: %s" % (r["engine"], r["name"], " | ".join(r["problems"])))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
