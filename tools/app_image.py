#!/usr/bin/python3
"""The application image and its header (layout: updater/image.h).

The application's image is programmed at 0x2000, behind the resident
updater; its first 32 bytes are a header of eight little-endian words:
magic "WFXA", chip "L213", base address, length (header included),
version (major << 24 | minor << 16 | patch), CRC-32, two reserved words.
The CRC is zlib's CRC-32 over the image's `length` bytes with the CRC word
counted as 0. The update file (wayfarix-update.bin, WAYFARIX.BIN on the
card) is this image byte for byte.

    tools/app_image.py seal ELF UPDATE_BIN     fill the CRC into the ELF's
                                               header, write the update file
    tools/app_image.py info FILE               print a file's header and check
    tools/app_image.py version X.Y.Z           print the version's header word
    tools/app_image.py reversion FILE X.Y.Z OUT  the same image with another
                                               version, sealed again
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HEADER = struct.Struct("<8I")
HEADER_SIZE = HEADER.size
CRC_OFFSET = 20
MAGIC = 0x41584657
CHIP = 0x3331324C
APP_BASE = 0x2000
APP_MAX = 32 * 1024 - APP_BASE
FIELDS = ("magic", "chip", "base", "length", "version", "crc", "reserved0", "reserved1")


def version_code(text):
    """ "1.2.3" -> its header word."""
    parts = [int(p) for p in text.split(".")]
    parts += [0] * (3 - len(parts))
    major, minor, patch = parts[:3]
    if not (0 <= major < 256 and 0 <= minor < 256 and 0 <= patch < 65536) or len(parts) > 3:
        raise ValueError("version %r: MAJOR.MINOR.PATCH with MAJOR, MINOR < 256 and PATCH < 65536" % text)
    return major << 24 | minor << 16 | patch


def version_text(code):
    return "%d.%d.%d" % (code >> 24, (code >> 16) & 0xFF, code & 0xFFFF)


def header(image):
    return dict(zip(FIELDS, HEADER.unpack_from(image, 0)))


def image_crc(image, length):
    body = bytearray(image[:length])
    struct.pack_into("<I", body, CRC_OFFSET, 0)
    return zlib.crc32(bytes(body)) & 0xFFFFFFFF


def seal(image):
    """The image with its CRC word filled in (its length as the header says)."""
    out = bytearray(image)
    struct.pack_into("<I", out, CRC_OFFSET, image_crc(out, header(out)["length"]))
    return bytes(out)


def with_version(image, version):
    out = bytearray(image)
    struct.pack_into("<I", out, 16, version_code(version))
    return seal(out)


def check(image):
    """"good" or why the updater refuses the image as an update file."""
    if len(image) < HEADER_SIZE:
        return "shorter than its header"
    h = header(image)
    if h["magic"] != MAGIC:
        return "not an image of ours"
    if h["chip"] != CHIP or h["base"] != APP_BASE:
        return "built for another chip or layout"
    if h["length"] < HEADER_SIZE or h["length"] > APP_MAX or h["length"] != len(image):
        return "length %d for a file of %d bytes" % (h["length"], len(image))
    if image_crc(image, h["length"]) != h["crc"]:
        return "bad CRC"
    return "good"


def flash_image(elf, objcopy):
    with tempfile.TemporaryDirectory(prefix="wayfarix-app-") as tmp:
        raw = os.path.join(tmp, "app.bin")
        subprocess.run([objcopy, "-O", "binary", elf, raw], check=True)
        with open(raw, "rb") as f:
            return f.read()


def seal_elf(elf, update_bin, objcopy):
    image = flash_image(elf, objcopy)
    h = header(image)
    if h["magic"] != MAGIC or h["length"] != len(image):
        sys.exit("app_image.py: %s does not start with its header (length %d, image %d bytes)"
                 % (elf, h["length"], len(image)))
    image = seal(image)
    with open(update_bin, "wb") as f:
        f.write(image)
    with tempfile.TemporaryDirectory(prefix="wayfarix-app-") as tmp:
        hdr = os.path.join(tmp, "header.bin")
        with open(hdr, "wb") as f:
            f.write(image[:HEADER_SIZE])
        subprocess.run([objcopy, "--update-section", ".app_header=" + hdr, elf], check=True)
    # An image linked over budget (WAYFARIX_FULL_CHIP) is sealed all the
    # same; the updater refuses it for its length.
    assert image_crc(image, len(image)) == header(image)["crc"]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("seal")
    s.add_argument("elf")
    s.add_argument("update_bin")
    s.add_argument("--objcopy", default="arm-none-eabi-objcopy")
    i = sub.add_parser("info")
    i.add_argument("file")
    v = sub.add_parser("version")
    v.add_argument("text")
    r = sub.add_parser("reversion")
    r.add_argument("file")
    r.add_argument("version")
    r.add_argument("out")
    args = p.parse_args()
    for path in [getattr(args, k) for k in ("elf", "file") if hasattr(args, k)]:
        if not os.path.isfile(path):
            p.error("%s: no such file" % path)
    if args.cmd == "seal":
        seal_elf(args.elf, args.update_bin, args.objcopy)
    elif args.cmd == "info":
        image = open(args.file, "rb").read()
        if len(image) >= HEADER_SIZE:
            h = header(image)
            print("version %s, length %d, crc 0x%08X" % (version_text(h["version"]), h["length"], h["crc"]))
        print(check(image))
    elif args.cmd == "version":
        try:
            print("0x%08X" % version_code(args.text))
        except ValueError as e:
            p.error(str(e))
    else:
        with open(args.out, "wb") as f:
            f.write(with_version(open(args.file, "rb").read(), args.version))
    return 0


if __name__ == "__main__":
    sys.exit(main())
