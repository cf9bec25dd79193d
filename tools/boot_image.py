#!/usr/bin/python3
"""Makes the boot-ready whole-flash image of the logger for a first install
over the boot loader's serial ISP: wayfarix.bin and wayfarix.hex hold the
resident updater (sectors 0-1, its vector checksum word at 0x14 filled in)
and the application image behind it at 0x2000 (wayfarix-update.bin, see
tools/app_image.py); the gap between them reads as erased flash.

The LPC2138's boot loader starts the user code only when the eight words of
the exception vectors at 0x00..0x1F add up to 0 (mod 2^32); the reserved
vector at 0x14 holds the word that makes them do. lpc21isp computes it while
it programs; any other programmer (a JTAG probe, a production programmer,
Flash Magic) writes the image as it is, so the image carries it. A word at
0x1FC that enables the boot loader's code read protection would lock the
chip against the next ISP install: the image is refused then.

    tools/boot_image.py UPDATER_ELF UPDATE_BIN BIN HEX

The ELF stays as linked (word 0x14 is 0 there).
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

CHECKSUM_WORD = 0x14
VECTOR_WORDS = 8
APP_BASE = 0x2000
CRP_WORD = 0x1FC
# The values that boot loaders of the family take as code read protection
# (levels 1-3 and "no ISP").
CRP_VALUES = (0x12345678, 0x87654321, 0x43218765, 0x4E697370)


def vector_checksum(image):
    """The word for 0x14 that makes the eight vector words sum to 0 mod 2^32."""
    words = struct.unpack_from("<8I", image, 0)
    others = sum(w for i, w in enumerate(words) if i != CHECKSUM_WORD // 4)
    return (-others) & 0xFFFFFFFF


def vectors_sum(image):
    return sum(struct.unpack_from("<8I", image, 0)) & 0xFFFFFFFF


def crp_word(image):
    return struct.unpack_from("<I", image, CRP_WORD)[0] if len(image) >= CRP_WORD + 4 else None


def whole_flash(updater, app):
    """The first-install image from the updater's flash bytes and the application image."""
    if len(updater) < VECTOR_WORDS * 4 or len(updater) > APP_BASE:
        raise ValueError("the updater's image is %d bytes: not a vector table within %d bytes"
                         % (len(updater), APP_BASE))
    image = bytearray(updater) + b"\xff" * (APP_BASE - len(updater)) + bytearray(app)
    struct.pack_into("<I", image, CHECKSUM_WORD, vector_checksum(image))
    assert vectors_sum(image) == 0
    if crp_word(image) in CRP_VALUES:
        raise ValueError("word 0x1FC is 0x%08X, a code read protection value" % crp_word(image))
    return bytes(image)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("updater_elf", help="the linked updater (wayfarix-updater.elf)")
    p.add_argument("update_bin", help="the application image (wayfarix-update.bin)")
    p.add_argument("bin", help="the raw flash image to write")
    p.add_argument("hex", help="the Intel HEX image to write")
    p.add_argument("--objcopy", default="arm-none-eabi-objcopy", help="the cross toolchain's objcopy")
    args = p.parse_args()
    for path in (args.updater_elf, args.update_bin):
        if not os.path.isfile(path):
            p.error("%s: no such image" % path)
    with tempfile.TemporaryDirectory(prefix="wayfarix-boot-") as tmp:
        raw = os.path.join(tmp, "updater.bin")
        subprocess.run([args.objcopy, "-O", "binary", args.updater_elf, raw], check=True)
        with open(raw, "rb") as f:
            updater = f.read()
    with open(args.update_bin, "rb") as f:
        app = f.read()
    try:
        image = whole_flash(updater, app)
    except ValueError as e:
        sys.exit("boot_image.py: %s" % e)
    with open(args.bin, "wb") as f:
        f.write(image)
    subprocess.run([args.objcopy, "-I", "binary", "-O", "ihex", args.bin, args.hex], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
