#!/usr/bin/python3
"""The target image's flash and RAM figures and its biggest contributors.

    tools/image_figures.py BUILD_DIR [--emu PROGRAM]

BUILD_DIR is the cross build (build/lpc2138); the image is BUILD_DIR/wayfarix.elf.
The heap peak is measured by running the image on the emulator through the
session of tests/emu/ram_budget_test.py (the emulator defaults to
build/host/emu/wayfarix-emu next to BUILD_DIR); without an emulator that row
says "not measured". Run it with /usr/bin/python3.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
TOP = 15

sys.path.insert(0, HERE)
import image_size  # noqa: E402  the one home of the image's size figures


def contributors(elf):
    """The largest symbols, biggest first; names that share an address and size are one row."""
    out = subprocess.run(["arm-none-eabi-nm", "--size-sort", "-S", "-C", elf], stdout=subprocess.PIPE,
                         check=True).stdout.decode()
    rows = {}
    for line in out.splitlines():
        p = line.split(None, 3)
        if len(p) == 4:
            key = (p[0], int(p[1], 16), p[2])
            rows.setdefault(key, []).append(p[3])
    ordered = sorted(rows.items(), key=lambda kv: (-kv[0][1], kv[1][0]))
    return [(size, kind, " = ".join(sorted(names))) for (_, size, kind), names in ordered[:TOP]]


def library_flash(mapfile):
    """Flash bytes the link took from the C library and the compiler's run-time (libc, libgcc)."""
    if not os.path.exists(mapfile):
        return None
    text = open(mapfile).read()
    text = text[text.find("Linker script and memory map"):]
    total = 0
    for m in re.finditer(r"^ \.(?:text|rodata|data)\S*\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+\S*/(lib[^/\s]+\.a)\(",
                         text, re.M):
        total += int(m.group(1), 16)
    return total


def heap_peak(elf, emu):
    """The heap break's peak in the session of ram_budget_test, or None."""
    if not emu or not os.path.exists(emu):
        return None
    sys.path.insert(0, os.path.join(SOURCE, "tests", "emu"))
    import emu_lib
    import ram_budget_test
    emu_lib.EMU, emu_lib.ELF, emu_lib.SOURCE = emu, elf, SOURCE
    work = tempfile.mkdtemp(prefix="wayfarix-figures-")
    try:
        _, peak = ram_budget_test.run_session(work, 1)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return peak


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build", help="the cross build folder (build/lpc2138); the image is BUILD/wayfarix.elf")
    p.add_argument("--emu", help="wayfarix-emu for the heap peak (default: build/host/emu/wayfarix-emu next to BUILD)")
    args = p.parse_args()
    build = args.build
    elf = os.path.join(build, "wayfarix.elf")
    emu = args.emu or os.path.join(os.path.dirname(os.path.abspath(build)), "host", "emu", "wayfarix-emu")
    if not os.path.exists(elf):
        print("no image at %s" % elf)
        return 1
    f = image_size.figures(elf)
    flash, data, bss, stacks, static = f["flash"], f["data"], f["bss"], f["stacks"], f["ram"]
    flash_budget, ram_budget = f["flash_budget"], f["ram_budget"]
    peak = heap_peak(elf, emu)
    rows = [
        ("flash (text + data)", flash, "%d KiB budget" % (flash_budget // 1024)),
        ("  of it from libraries", library_flash(os.path.join(build, "wayfarix.map")), "libc and libgcc members"),
        ("data", data, ""),
        ("bss", bss, ""),
        ("alignment gaps", f["gaps"], "between .bss and the 8-byte aligned stack area"),
        ("stack area", stacks, ""),
        ("static RAM", static, "data + bss + gaps + stacks: the linker's RAM region"),
        ("heap peak", peak, "measured on the emulator" if peak is not None else "not measured (no emulator)"),
        ("RAM total", static + peak if peak is not None else None,
         "%d KiB budget; static RAM%s" % (ram_budget // 1024, " + heap" if peak is not None else "")),
    ]
    print("%-22s %8s   %s" % ("figure", "bytes", ""))
    for name, value, note in rows:
        print("%-22s %8s   %s" % (name, "-" if value is None else value, note))
    print()
    print("top %d contributors (arm-none-eabi-nm --size-sort -S -C)" % TOP)
    for size, kind, name in contributors(elf):
        print("%6d %s %s" % (size, kind, name))
    over = flash > flash_budget or (peak is not None and static + peak > ram_budget)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
