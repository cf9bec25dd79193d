#!/usr/bin/python3
"""Makes the boot-ready flash image of the firmware: wayfarix.bin and
wayfarix.hex with the vector checksum word at 0x14 filled in.

The LPC2138's boot loader starts the user code only when the eight words of
the exception vectors at 0x00..0x1F add up to 0 (mod 2^32); the reserved
vector at 0x14 holds the word that makes them do. lpc21isp computes it while
it programs; any other programmer (a JTAG probe, a production programmer,
Flash Magic) writes the image as it is, so the image carries it.

    tools/boot_image.py ELF BIN HEX

The ELF stays as linked (word 0x14 is 0 there); BIN is its flash image from
address 0 with the word filled in, HEX the same bytes as Intel HEX.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

CHECKSUM_WORD = 0x14
VECTOR_WORDS = 8


def vector_checksum(image):
    """The word for 0x14 that makes the eight vector words sum to 0 mod 2^32."""
    words = struct.unpack_from("<8I", image, 0)
    others = sum(w for i, w in enumerate(words) if i != CHECKSUM_WORD // 4)
    return (-others) & 0xFFFFFFFF


def vectors_sum(image):
    return sum(struct.unpack_from("<8I", image, 0)) & 0xFFFFFFFF


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("elf", help="the linked firmware (wayfarix.elf)")
    p.add_argument("bin", help="the raw flash image to write")
    p.add_argument("hex", help="the Intel HEX image to write")
    p.add_argument("--objcopy", default="arm-none-eabi-objcopy", help="the cross toolchain's objcopy")
    args = p.parse_args()
    if not os.path.isfile(args.elf):
        p.error("%s: no such image" % args.elf)
    with tempfile.TemporaryDirectory(prefix="wayfarix-boot-") as tmp:
        raw = os.path.join(tmp, "flash.bin")
        subprocess.run([args.objcopy, "-O", "binary", args.elf, raw], check=True)
        with open(raw, "rb") as f:
            image = bytearray(f.read())
    if len(image) < VECTOR_WORDS * 4:
        sys.exit("boot_image.py: %s holds no vector table" % args.elf)
    struct.pack_into("<I", image, CHECKSUM_WORD, vector_checksum(image))
    assert vectors_sum(image) == 0
    with open(args.bin, "wb") as f:
        f.write(image)
    subprocess.run([args.objcopy, "-I", "binary", "-O", "ihex", args.bin, args.hex], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
