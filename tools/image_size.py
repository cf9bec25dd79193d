#!/usr/bin/python3
"""The target image's size figures, from the symbols the linker script
gives it: the one place that says what "flash" and "static RAM" of the
image are, for the build's size report, tests/target/check_elf.py,
tools/image_figures.py and tools/bench.py.

    tools/image_size.py ELF    print the size report of the image

flash: text, constants and the .data load image, from address 0 to
__flash_end (what the linker's FLASH region holds). static RAM: from the
start of RAM to the top of the stack area (.data, .bss, the alignment gap
before the 8-byte aligned stack area, and the stack area: what the linker's
RAM region holds). The budgets are the regions' sizes of the budget link,
read from the image (__flash_budget, __ram_budget); the heap's share of the
RAM budget is measured on the emulator (tests/emu/ram_budget_test.py).
"""
import argparse
import os
import subprocess
import sys

RAM_BASE = 0x40000000


def symbols(elf):
    """The image's symbols by name (arm-none-eabi-nm)."""
    out = subprocess.run(["arm-none-eabi-nm", elf], stdout=subprocess.PIPE, check=True).stdout.decode()
    return {p[2]: int(p[0], 16) for p in (l.split() for l in out.splitlines()) if len(p) == 3}


def figures_from_symbols(s):
    """The size figures of an image with these symbols; a budget is None for
    an image whose linker script did not name it."""
    data = s["__data_end"] - s["__data_start"]
    bss = s["__bss_end"] - s["__bss_start"]
    stacks = s["__stack_top"] - s["__stack_start"]
    ram = s["__stack_top"] - RAM_BASE
    return {
        "flash": s["__flash_end"] - s.get("__flash_start", 0),
        "data": data,
        "bss": bss,
        "stacks": stacks,
        "ram": ram,
        "gaps": ram - data - bss - stacks,
        "flash_budget": s.get("__flash_budget"),
        "ram_budget": s.get("__ram_budget"),
        "chip_flash": s.get("__chip_flash"),
        "chip_ram": s.get("__chip_ram"),
    }


def figures(elf):
    return figures_from_symbols(symbols(elf))


def over_budget(f):
    return (f["flash_budget"] is not None and f["flash"] > f["flash_budget"]) or \
        (f["ram_budget"] is not None and f["ram"] > f["ram_budget"])


def report(f, name="wayfarix.elf"):
    """The one-line size report of the build."""
    return ("%s: flash %d of %d bytes (text+data); static RAM %d of %d bytes (data %d, bss %d, alignment %d, "
            "stacks %d; the heap's share of the RAM budget is measured on the emulator)%s"
            % (name, f["flash"], f["flash_budget"], f["ram"], f["ram_budget"], f["data"], f["bss"], f["gaps"],
               f["stacks"], ": OVER BUDGET" if over_budget(f) else ""))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("elf", help="the cross-built image (build/lpc2138/wayfarix.elf)")
    args = p.parse_args()
    try:
        f = figures(args.elf)
    except (OSError, subprocess.CalledProcessError, KeyError) as e:
        p.error("%s: no image figures (%s)" % (args.elf, e))
    print(report(f, os.path.basename(args.elf)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
