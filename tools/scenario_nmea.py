#!/usr/bin/env python3
"""Writes the receiver streams the scenario suites replay.

The streams are our own: a short walk along a fixed route, sent the way a
SiRF-style receiver at 4800 baud sends it (one epoch per second, CR LF line
ends, standard NMEA checksums). Run it from the source dir to regenerate
tests/data/scenarios/*.nmea; the output is deterministic.
"""
import argparse
import math
import os
import sys


def checksum(body):
    s = 0
    for c in body.encode("ascii"):
        s ^= c
    return "%02X" % s


def line(body):
    return "$%s*%s\r\n" % (body, checksum(body))


def lat_field(deg):
    hemi = "N" if deg >= 0 else "S"
    deg = abs(deg)
    d = int(deg)
    return "%02d%07.4f" % (d, (deg - d) * 60.0), hemi


def lon_field(deg):
    hemi = "E" if deg >= 0 else "W"
    deg = abs(deg)
    d = int(deg)
    return "%03d%07.4f" % (d, (deg - d) * 60.0), hemi


SATS = [(3, 62, 41, 44), (6, 37, 230, 39), (11, 18, 302, 35), (14, 71, 120, 47),
        (17, 25, 76, 41), (19, 9, 190, 29), (22, 48, 277, 43), (28, 33, 15, 38),
        (30, 12, 144, 0), (32, 55, 329, 45)]


def gsv_group(fix):
    out = []
    total = 3
    for n in range(total):
        fields = ["GPGSV", str(total), str(n + 1), "%02d" % len(SATS)]
        for prn, el, az, snr in SATS[n * 4:n * 4 + 4]:
            fields += ["%02d" % prn, "%02d" % el, "%03d" % az, ("%02d" % snr) if fix and snr else ""]
        out.append(line(",".join(fields)))
    return out


def epoch(t, lat, lon, speed_kn, course, fix, empty_time=False):
    """All sentences of one second. t: seconds of the day."""
    hh, mm, ss = t // 3600, (t // 60) % 60, t % 60
    tm = "" if empty_time else "%02d%02d%02d.000" % (hh, mm, ss)
    date = "" if empty_time else "140524"
    la, ns = lat_field(lat)
    lo, ew = lon_field(lon)
    if not fix:
        la = ns = lo = ew = ""
    used = [s[0] for s in SATS if s[3]][:8] if fix else []
    gsa = ["GPGSA", "A", "3" if fix else "1"] + ["%02d" % p for p in used] + [""] * (12 - len(used))
    gsa += ["1.8", "1.0", "1.5"] if fix else ["", "", ""]
    spd = "%.2f" % speed_kn if fix else ""
    crs = "%.2f" % course if fix else ""
    out = [
        line(",".join(["GPRMC", tm, "A" if fix else "V", la, ns, lo, ew, spd, crs, date, "", "", "A" if fix else "N"])),
        line(",".join(["GPGGA", tm, la, ns, lo, ew, "1" if fix else "0", "%02d" % len(used),
                       "1.0" if fix else "", "34.5" if fix else "", "M", "47.0" if fix else "", "M", "", "0000"
                       if fix else ""])),
        line(",".join(gsa)),
    ]
    out += gsv_group(fix)
    out += [
        line(",".join(["GPVTG", crs, "T", "", "M", spd, "N", "%.2f" % (speed_kn * 1.852) if fix else "", "K",
                       "A" if fix else "N"])),
        line(",".join(["GPGLL", la, ns, lo, ew, tm, "A" if fix else "V", "A" if fix else "N"])),
    ]
    return out


def route(no_fix, fixes, start=(52.5200, 13.4050), t0=10 * 3600 + 30 * 60):
    """no_fix epochs without a position (the first three with empty time
    fields, as a receiver sends before it knows the time), then `fixes`
    epochs walking north-east at about 5 m/s, bending east halfway."""
    lines = []
    lat, lon = start
    t = t0
    for i in range(no_fix):
        lines += epoch(t, lat, lon, 0, 0, False, empty_time=i < 3)
        t += 1
    for i in range(fixes):
        course = 45.0 if i < fixes // 2 else 90.0
        speed = 9.7  # knots
        lines += epoch(t, lat, lon, speed, course, True)
        step = speed * 0.514444 / 6371000.0
        lat += math.degrees(step * math.cos(math.radians(course)))
        lon += math.degrees(step * math.sin(math.radians(course)) / math.cos(math.radians(lat)))
        t += 1
    return lines


def with_nuls(lines, every):
    """A few zero bytes between sentences, as some receivers send at power-up
    or when their buffers run dry."""
    out = []
    for i, l in enumerate(lines):
        out.append(l)
        if i % every == every - 1:
            out.append("\0")
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("out_dir", nargs="?", default=os.path.join("tests", "data", "scenarios"),
                   help="where the streams go (default tests/data/scenarios)")
    out_dir = p.parse_args().out_dir
    os.makedirs(out_dir, exist_ok=True)
    streams = {
        # The walk: 6 seconds without a fix, then 90 seconds with one.
        "track.nmea": with_nuls(route(6, 90), 97),
        # Never a fix: the receiver is still searching.
        "nofix.nmea": route(20, 0),
    }
    for name, lines in streams.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write("".join(lines).encode("ascii"))


if __name__ == "__main__":
    main()
