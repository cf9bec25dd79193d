#!/usr/bin/python3
# Makes the seed inputs of the FAT16 fuzzer in fuzz/corpus/fat16: a script
# byte count, a script, and the first sectors of a small card image made by
# tools/mkcard.sh and mtools (the rest of the image reads as zeros).
import argparse, os, sys, tempfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import cards
_args = argparse.ArgumentParser(description="Makes the seed inputs of the FAT16 fuzzer.")
_args.add_argument("out", nargs="?", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fat16"),
                   help="where the seeds go (default fuzz/corpus/fat16)")
_args.add_argument("names", nargs="*", help="the seeds to make (all when none are named)")
_parsed = _args.parse_args()
out = _parsed.out
os.makedirs(out, exist_ok=True)
scratch = tempfile.mkdtemp()
def card(path, files, mbr=True, fs=None):
    # 4200 sectors; with an MBR the partition starts at sector 1. FAT32 needs
    # 65525 clusters: a larger card, of which the fuzzer holds the first
    # 4200 sectors (FATs, root directory and the first clusters).
    if fs == "fat32":
        options = ["-s", "1", "-f", "1", "-R", "8", "-i", "2026", "-h", "1"]
        cards.make_card(path, "34M", fs=fs, start=1, mkfs_options=options)
    else:
        options = ["-s", "1", "-r", "32", "-f", "1", "-i", "2026"] + (["-h", "1"] if mbr else [])
        cards.make_card(path, "2100K", mbr=mbr, start=1 if mbr else None, mkfs_options=options)
    for name, content in files:
        if name.endswith("/"):
            cards.mkdir(path, name[:-1])
        else:
            cards.put(path, name, content)
    data = open(path, "rb").read()
    # up to the end of the last sector that is not zero
    end = len(data.rstrip(b"\0"))
    return data[:(end + 511)//512*512]
rmc = b"$GPRMC,123456.000,A,4807.0380,N,01131.0000,E,0.12,84.40,221226,,,A*6C\r\n"
conf = cards.DEFAULT_CONFIG
seeds = {
 "empty_card": ([], True, bytes([0, 1, 9, 2, 4, 2, 9, 5, 1, 6, 0])),
 "logger_card": ([("GLOGCON.TXT", conf), ("LOG0.txt", rmc*20), ("LOG1.txt", rmc)], True,
                 bytes([0, 2, 0, 7, 1, 0x55, 3, 1, 0x20, 0, 0x40, 5, 1, 4, 7, 0x30, 10, 3, 2, 2, 1, 3, 0])),
 "long_names": ([("a_rather_long_file_name_of_31_c", rmc*9), ("A", b"x"), ("Testlog.txt", b"")], True,
                bytes([0, 2, 5, 0x10, 4, 6, 0x80, 6, 0, 4, 0xC3, 0x41, 0x42, 0x43, 0x20, 0])),
 "sub_directory": ([("SUB/", b""), ("SUB/INNER.TXT", b"inner"), ("NEW.BIN", bytes(range(256))*3)], True,
                   bytes([8, 6, 8, 6, 2, 7, 3, 7, 0x10, 7, 7, 3, 0, 5, 6, 6])),
 "bare_volume": ([("GLOGCON.TXT", conf)], False, bytes([0, 2, 0, 4, 3, 0x10, 5, 0, 0])),
 "fat32_card": ([("GLOGCON.TXT", conf), ("LOG0.txt", rmc*20), ("SUB/", b""), ("SUB/INNER.TXT", b"inner")], "fat32",
                bytes([0, 2, 0, 7, 1, 0x55, 3, 1, 0x20, 8, 6, 8, 6, 2, 7, 10, 3, 2, 2, 1, 3, 0])),
}
only = _parsed.names
for name, (files, mbr, script) in seeds.items():
    if only and name not in only:
        continue
    img = card(os.path.join(scratch, "seed.img"), files, mbr is True, mbr if isinstance(mbr, str) else None)
    open(os.path.join(out, name), "wb").write(bytes([len(script)]) + script + img)
    print(name, len(img))
