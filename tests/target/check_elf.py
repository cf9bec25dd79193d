#!/usr/bin/env python3
"""Checks the cross-built firmware image with the binutils of the cross toolchain.

    check_elf.py ELF               check the image; exit 77 (skip) when ELF is missing
    check_elf.py ELF --mutations   also show that each check rejects a broken image

What is checked: the eight vector words at 0 and the six literal words
behind them, the stubs they lead to, the stack carving of the reset path and its call
of main (directly, or through the linker's ARM-to-Thumb veneer),
that UART0ISR is ARM code and returns from the exception, that no instruction beyond ARMv4T
is present, that the image fits the chip, and that it stays within the
budget that fits the smallest family member (LPC2131: 32 KiB flash, 8 KiB
RAM) with room to spare: 28 KiB of flash, and .data, .bss and the stack area
within 6 KiB of RAM (the heap's share is measured on the emulator,
tests/emu/ram_budget_test.py); the linker script's regions are that budget.
The figures come from tools/image_size.py, as in the build's size report.
The boot-ready images next to the ELF (wayfarix.bin, wayfarix.hex) must be
its flash image with the vector checksum at 0x14 filled in, so that the
eight vector words sum to 0 and the boot loader starts the code.
"""
import argparse
import re
import struct
import subprocess
import sys
import tempfile
import os

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import image_size  # noqa: E402

SKIP = 77
FLASH_USER = 500 * 1024
RAM_BASE = 0x40000000
RAM_SIZE = 32 * 1024
STACK_AREA = 1024
SMALL_CHIP_FLASH = 28 * 1024
SMALL_CHIP_RAM = 6 * 1024
SELF_BRANCH = 0xEAFFFFFE
IRQ_THROUGH_VIC = 0xE51FFFF0
LDR_IP_PC = 0xE59FC000  # LDR IP, [PC]: the literal two words on
BX_IP = 0xE12FFF1C

# Mnemonics that ARMv4T does not have (v5 and later).
V5_MNEMONICS = re.compile(
    r"\t(clz|blx|bkpt|ldrd|strd|pld|pli|mcrr2?|mrrc2?|cdp2|ldc2l?|stc2l?|mcr2|mrc2|"
    r"qadd|qsub|qdadd|qdsub|smla[btw][bt]|smlal[bt][bt]|smul[btw][bt]|smlaw[bt]|smulw[bt]|"
    r"rev|rev16|revsh|sxt[bh]|uxt[bh]|ldrex|strex|cps|srs|rfe|setend|dmb|dsb|isb|wfi|wfe|sev|"
    r"movw|movt|ubfx|sbfx|bfi|bfc|rbit)[a-z.]*\s")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def load(elf):
    """The flash image from address 0, the symbols, the disassembly and the ARM attributes."""
    with tempfile.TemporaryDirectory() as tmp:
        binpath = os.path.join(tmp, "image.bin")
        run("arm-none-eabi-objcopy", "-O", "binary", "--only-section=.text",
            "--only-section=.ARM.exidx", "--only-section=.init_array", "--only-section=.data", elf, binpath)
        with open(binpath, "rb") as f:
            image = bytearray(f.read())
        boot = {}
        for kind in ("bin", "hex"):
            path = os.path.join(os.path.dirname(os.path.abspath(elf)), "wayfarix." + kind)
            if kind == "hex" and os.path.exists(path):
                # objcopy reads the Intel HEX back: the oracle for its bytes.
                back = os.path.join(tmp, "from_hex.bin")
                run("arm-none-eabi-objcopy", "-I", "ihex", "-O", "binary", path, back)
                path = back
            boot[kind] = bytearray(open(path, "rb").read()) if os.path.exists(path) else None
    symbols = {}
    for line in run("arm-none-eabi-nm", elf).splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = int(parts[0], 16)
    return {
        "image": image,
        "bin": boot["bin"],
        "hex": boot["hex"],
        "symbols": symbols,
        "disasm": run("arm-none-eabi-objdump", "-d", "-C", elf),
        "attributes": run("arm-none-eabi-readelf", "-A", elf),
    }


def word(image, addr):
    return struct.unpack_from("<I", image, addr)[0]


def branch_target(addr, insn):
    offset = insn & 0x00FFFFFF
    if offset & 0x800000:
        offset -= 0x1000000
    return addr + 8 + 4 * offset


def ldr_pc_literal(addr, insn):
    """The literal address of LDR PC, [PC, #imm], or None for any other word."""
    if insn & 0xFFFFF000 == 0xE59FF000:
        return addr + 8 + (insn & 0xFFF)
    return None


def check_vectors(elf):
    image, symbols = elf["image"], elf["symbols"]
    errors = []
    w0 = word(image, 0)
    if w0 & 0xFF000000 != 0xEA000000:
        errors.append("word 0x00 is not a branch: 0x%08X" % w0)
    elif branch_target(0, w0) != symbols.get("reset_handler"):
        errors.append("reset branch goes to 0x%X, not to reset_handler" % branch_target(0, w0))
    if word(image, 0x14) != 0:
        errors.append("reserved word 0x14 is 0x%08X, not 0" % word(image, 0x14))
    if word(image, 0x18) != IRQ_THROUGH_VIC:
        errors.append("word 0x18 is 0x%08X, not LDR PC, [PC, #-0xFF0]" % word(image, 0x18))
    # Undefined, SWI, prefetch abort, data abort and FIQ each use their own
    # literal word among the six at 0x20..0x37; the fifth literal is IRQ's.
    expected_literal = {0x04: 0x20, 0x08: 0x24, 0x0C: 0x28, 0x10: 0x2C, 0x1C: 0x34}
    stubs = set()
    for vec, lit in expected_literal.items():
        got = ldr_pc_literal(vec, word(image, vec))
        if got != lit:
            errors.append("vector 0x%02X does not load PC from the literal at 0x%02X" % (vec, lit))
    for lit in range(0x20, 0x38, 4):
        target = word(image, lit)
        if target + 4 > len(image) or word(image, target) != SELF_BRANCH:
            errors.append("literal at 0x%02X points to 0x%X, which is not a branch to itself" % (lit, target))
        stubs.add(target)
    if len(stubs) != 6:
        errors.append("the six literal words do not lead to six distinct stubs")
    return errors


def calls_main(elf, body):
    """The reset path's BL goes to main, or to the linker's interworking
    veneer that enters main in Thumb state (LDR IP, [PC]; BX IP; main + 1)."""
    image, symbols = elf["image"], elf["symbols"]
    for target, name in re.findall(r"\tbl\t([0-9a-f]+) <([^>]+)>", body):
        addr = int(target, 16)
        if name == "main" and addr == symbols.get("main"):
            return True
        if (name == "__main_from_arm" and addr + 12 <= len(image) and word(image, addr) == LDR_IP_PC
                and word(image, addr + 4) == BX_IP and word(image, addr + 8) == symbols.get("main", -2) | 1):
            return True
    return False


def check_reset_path(elf):
    """The mode stacks in order, carved from the top of the stack area."""
    symbols, disasm = elf["symbols"], elf["disasm"]
    errors = []
    body = re.search(r"<reset_handler>:\n(.*?)\n\n", disasm, re.S)
    if not body:
        return ["reset_handler missing"]
    steps = re.findall(r"\tmsr\tCPSR_c, #(\d+)|\tsub\tr0, r0, #(\d+)", body.group(1))
    seq = [("msr", int(m)) if m else ("sub", int(s)) for m, s in steps]
    want = [("msr", 0xDB), ("sub", 4), ("msr", 0xD7), ("sub", 4), ("msr", 0xD1), ("sub", 4),
            ("msr", 0xD2), ("sub", 64), ("msr", 0xD3), ("sub", 4), ("msr", 0x5F)]
    if seq[:len(want)] != want:
        errors.append("mode/stack sequence of the reset path is %s" % seq)
    if not calls_main(elf, body.group(1)):
        errors.append("reset path does not call main")
    if symbols.get("__stack_top", 0) - symbols.get("__stack_start", 0) != STACK_AREA:
        errors.append("stack area is not %d bytes" % STACK_AREA)
    if symbols.get("__heap_start") != symbols.get("__stack_top"):
        errors.append("heap does not start at the top of the stack area")
    if symbols.get("__stack_start", 0) < symbols.get("__bss_end", 1 << 32):
        errors.append("stack area overlaps .bss")
    return errors


def check_isr_returns_from_exception(elf):
    body = re.search(r"<UART0ISR\(\)>:\n(.*?)\n\n", elf["disasm"], re.S)
    if not body:
        return ["UART0ISR missing"]
    text = body.group(1)
    first = re.match(r"\s*[0-9a-f]+:\t([0-9a-f]+) ", text)
    if not first or len(first.group(1)) != 8:
        return ["UART0ISR is not ARM code: the IRQ vector's LDR PC enters it in ARM state"]
    if not (re.search(r"\tsubs\tpc, lr, #4", text) or re.search(r"\tldm[a-z]*\tsp!, \{[^}]*pc\}\^", text)):
        return ["UART0ISR does not return from the interrupt (no SUBS PC, LR, #4 or LDM ...^)"]
    return []


def check_v4t(elf):
    errors = []
    hits = [l.strip() for l in elf["disasm"].splitlines() if V5_MNEMONICS.search(l + " ")]
    if hits:
        errors.append("instructions beyond ARMv4T: %s" % hits[:5])
    if not re.search(r"Tag_CPU_arch: v4T\b", elf["attributes"]):
        errors.append("ELF attributes do not say v4T: %s" % elf["attributes"].strip()[:200])
    return errors


def figures(elf):
    try:
        return image_size.figures_from_symbols(elf["symbols"])
    except KeyError as e:
        return {"flash": 1 << 32, "ram": 1 << 32, "missing": str(e)}


def check_sizes(elf):
    s = elf["symbols"]
    errors = []
    f = figures(elf)
    if "missing" in f:
        errors.append("symbol %s missing" % f["missing"])
    flash, ram = f["flash"], f["ram"]
    if flash > FLASH_USER:
        errors.append("flash use %d exceeds %d" % (flash, FLASH_USER))
    if not 0 < ram <= RAM_SIZE:
        errors.append("RAM use %d exceeds %d" % (ram, RAM_SIZE))
    if s.get("__ram_end") != RAM_BASE + RAM_SIZE:
        errors.append("end of RAM symbol is wrong")
    return errors


def check_small_chip_budget(elf):
    s = elf["symbols"]
    errors = []
    f = figures(elf)
    flash, ram = f["flash"], f["ram"]
    # The linker's regions are the budget, so that an image over it fails to link.
    if s.get("__flash_budget") != SMALL_CHIP_FLASH or s.get("__ram_budget") != SMALL_CHIP_RAM:
        errors.append("the linker script's budget is flash %s, RAM %s, not %d and %d"
                      % (s.get("__flash_budget"), s.get("__ram_budget"), SMALL_CHIP_FLASH, SMALL_CHIP_RAM))
    if flash > SMALL_CHIP_FLASH:
        errors.append("flash use %d exceeds the small chip's %d" % (flash, SMALL_CHIP_FLASH))
    if ram > SMALL_CHIP_RAM:
        errors.append("data, bss and stacks take %d bytes, over the small chip's %d" % (ram, SMALL_CHIP_RAM))
    return errors


def check_boot_image(elf):
    """wayfarix.bin and .hex: the ELF's flash image, word 0x14 the vector checksum."""
    image, binary, from_hex = elf["image"], elf["bin"], elf["hex"]
    if binary is None or from_hex is None:
        return ["no wayfarix.bin or wayfarix.hex next to the ELF"]
    errors = []
    if sum(struct.unpack_from("<8I", binary, 0)) & 0xFFFFFFFF != 0:
        errors.append("the eight vector words of wayfarix.bin do not sum to 0 (word 0x14 is 0x%08X)"
                      % word(binary, 0x14))
    if len(binary) != len(image) or binary[:0x14] != image[:0x14] or binary[0x18:] != image[0x18:]:
        errors.append("wayfarix.bin is not the ELF's flash image (%d bytes against %d)" % (len(binary), len(image)))
    if from_hex != binary:
        errors.append("wayfarix.hex does not hold the bytes of wayfarix.bin")
    return errors


CHECKS = [check_vectors, check_reset_path, check_isr_returns_from_exception, check_v4t, check_sizes,
          check_small_chip_budget, check_boot_image]


def all_errors(elf):
    return [e for check in CHECKS for e in check(elf)]


def mutate(elf, how):
    m = {k: (bytearray(v) if isinstance(v, bytearray) else (dict(v) if isinstance(v, dict) else v))
         for k, v in elf.items()}
    how(m)
    return m


def put(m, addr, value):
    struct.pack_into("<I", m["image"], addr, value)


def put_bin(m, kind, addr, value):
    struct.pack_into("<I", m[kind], addr, value & 0xFFFFFFFF)


# One row per fault the checks must catch.
MUTATIONS = [
    ("IRQ vector not through VICVectAddr", lambda m: put(m, 0x18, 0xE59FF010)),
    ("checksum word filled in", lambda m: put(m, 0x14, 0x12345678)),
    ("reset branch elsewhere", lambda m: put(m, 0, 0xEA000000)),
    ("FIQ loads the wrong literal", lambda m: put(m, 0x1C, 0xE59FF00C)),
    ("stub does not loop", lambda m: put(m, word(m["image"], 0x24), 0xE1A00000)),
    ("two vectors share a stub", lambda m: put(m, 0x24, word(m["image"], 0x20))),
    ("v5 instruction present", lambda m: m.__setitem__("disasm", m["disasm"] + "\n  100:\te16f1f10 \tclz\tr1, r0\n")),
    ("IRQ stack too small", lambda m: m.__setitem__("disasm", m["disasm"].replace("sub\tr0, r0, #64", "sub\tr0, r0, #32"))),
    ("System mode with FIQ open", lambda m: m.__setitem__("disasm", m["disasm"].replace("CPSR_c, #95", "CPSR_c, #31"))),
    ("ISR returns like a function", lambda m: m.__setitem__("disasm", re.sub(
        r"(<UART0ISR\(\)>:\n.*?)\n\n", lambda g: g.group(1).replace("subs\tpc, lr, #4", "bx\tlr").replace("}^", "}") + "\n\n",
        m["disasm"], flags=re.S))),
    ("reset path calls a veneer that misses main", lambda m: put(
        m, m["symbols"]["__main_from_arm"] + 8, m["symbols"]["main"] + 5) if "__main_from_arm" in m["symbols"]
        else m.__setitem__("disasm", m["disasm"].replace("<main>", "<mian>"))),
    ("ISR in Thumb state", lambda m: m.__setitem__("disasm", re.sub(
        r"(<UART0ISR\(\)>:\n\s*[0-9a-f]+:\t)[0-9a-f]{8} ", r"\g<1>4770      ", m["disasm"]))),
    ("image too big for flash", lambda m: m["symbols"].__setitem__("__flash_end", FLASH_USER + 4)),
    ("image too big for the small chip's flash", lambda m: m["symbols"].__setitem__("__flash_end", SMALL_CHIP_FLASH + 4)),
    ("static RAM too big for the small chip", lambda m: m["symbols"].update(
        __stack_start=RAM_BASE + SMALL_CHIP_RAM + 8 - STACK_AREA, __stack_top=RAM_BASE + SMALL_CHIP_RAM + 8,
        __heap_start=RAM_BASE + SMALL_CHIP_RAM + 8)),
    ("linker regions larger than the budget", lambda m: m["symbols"].__setitem__("__flash_budget", 32 * 1024)),
    ("vector checksum left out of the .bin", lambda m: put_bin(m, "bin", 0x14, 0)),
    ("vector checksum off by one in the .bin and .hex",
     lambda m: [put_bin(m, k, 0x14, word(m["bin"], 0x14) + 1) for k in ("bin", "hex")]),
    (".bin not the ELF's image", lambda m: [put_bin(m, k, 0x100, word(m["bin"], 0x100) ^ 1) for k in ("bin", "hex")]),
    (".hex not the .bin's bytes", lambda m: put_bin(m, "hex", 0x40, word(m["hex"], 0x40) ^ 1)),
    ("heap not after the stacks", lambda m: m["symbols"].__setitem__("__heap_start", m["symbols"]["__stack_start"])),
]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("elf", help="the cross-built image (status 77, skipped, when it is not there)")
    p.add_argument("--mutations", action="store_true", help="also check that broken copies of it are refused")
    args = p.parse_args()
    path = args.elf
    if not os.path.exists(path):
        print("no cross-built image at %s: skipped" % path)
        return SKIP
    elf = load(path)
    errors = all_errors(elf)
    for e in errors:
        print("FAIL:", e)
    if args.mutations:
        if errors:
            print("FAIL: the image itself does not pass, mutations not meaningful")
            return 1
        for name, how in MUTATIONS:
            if not all_errors(mutate(elf, how)):
                print("FAIL: broken image accepted:", name)
                errors.append(name)
            else:
                print("ok: rejected:", name)
    if errors:
        return 1
    f = figures(elf)
    print("ok: vectors, reset path, ISR return, ARMv4T only, boot-ready .bin and .hex; flash %d bytes, "
          "static RAM %d bytes" % (f["flash"], f["ram"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
