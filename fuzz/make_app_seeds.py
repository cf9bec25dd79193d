#!/usr/bin/python3
# Writes the seed corpora of the capture, settings and menus fuzzers into
# fuzz/corpus/. The streams are made here, after the patterns real
# receivers show (binary frames, NUL bytes, glued and cut sentences,
# lowercase checksums, empty fields), not copied from recorded captures.
import argparse, os, sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import firmware_texts

argparse.ArgumentParser(description="Writes the seed corpora of the capture, settings and menus fuzzers "
                        "into fuzz/corpus/.").parse_args()
root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

def put(target, name, data):
    d = os.path.join(root, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)

def nmea(body, lower=False):
    c = 0
    for ch in body.encode():
        c ^= ch
    return ("$" + body + "*" + (("%02x" if lower else "%02X") % c) + "\r\n").encode()

rmc_a = nmea("GPRMC,123456.000,A,4807.0380,N,01131.0000,E,0.12,84.40,221226,,,A")
rmc_v = nmea("GPRMC,123457.000,V,,,,,,,221226,,,N")
rmc_empty = nmea("GPRMC,,V,,,,,,,,,,N")
rmc_two = nmea("GPRMC,123458.00,A,4807.03,N,01131.00,E,,,221226,,,A")
gga = nmea("GPGGA,123456.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000")
gga_empty = nmea("GPGGA,,,,,,0,,,,M,,M,,")
gsa = nmea("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1")
gsv = [nmea("GPGSV,3,%d,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00" % i) for i in (1, 2, 3)]
vtg = nmea("GPVTG,84.40,T,,M,0.12,N,0.22,K,A")
gll = nmea("GPGLL,4807.0380,N,01131.0000,E,123456.000,A,A")
gll_empty = nmea("GPGLL,,,,,,V,N")
binary = bytes([0xA0, 0xA2, 0x00, 0x09, 0x02, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x24, 0x00, 0x01, 0x2C, 0xB0, 0xB3])

def capture(name, sel, hold, stream):
    put("capture", name, bytes([sel, hold]) + stream[:4096])

epoch = rmc_a + gga + gsa + b"".join(gsv) + vtg + gll
capture("all_six", 0x3F, 0, epoch * 2)
capture("default_selection", 0x38, 0x81, rmc_v + rmc_a + gga + gsa)
capture("lf_only", 0x30, 1, (rmc_a + gga).replace(b"\r\n", b"\n") * 2)
capture("no_fix_then_fix", 0x20, 2, rmc_empty + rmc_v + gga_empty + gll_empty + rmc_a * 3)
capture("two_decimal_times", 0x21, 0, rmc_two + gll)
capture("lowercase_checksums", 0x38, 0, nmea("GPRMC,205150.00,V,,,,,,,,,,V", True) + rmc_a.lower().replace(b"$gprmc", b"$GPRMC") + gga + gsa)
capture("nul_bytes", 0x30, 0, rmc_a[:20] + b"\0" * 12 + rmc_a + b"\0" + gga)
capture("binary_frames", 0x3F, 0, binary * 4 + rmc_a + binary + gga + gsa + b"".join(gsv) + vtg + gll)
capture("glued_sentences", 0x13, 0, rmc_a + b"$GPGGA,030130" + gll + b"$GPN,1,2" + gga)
capture("no_line_end", 0x30, 0, rmc_a + b"$GPGGA," + b"7" * 700)
capture("long_gsv_run", 0x3F, 0, rmc_a + gga + gsa + b"".join(gsv) * 4 + vtg + gll)
capture("console_garbage", 0x28, 0, b"+ 6: 28 (.....)\n\x1b[H\x1b[J" + rmc_a + gsa[:30] + b"\x1b[H" + gsa[30:] + gsa)

conf_lines = firmware_texts.config_text().split(b"\r\n")[:-1]
def conf(lines, eol=b"\r\n"):
    return b"".join(l + eol for l in lines)
put("settings", "default", conf(conf_lines))
put("settings", "lf_only", conf(conf_lines, b"\n"))
put("settings", "three_lines", conf(conf_lines[:3]))
put("settings", "empty", b"")
put("settings", "edited", conf([b"Mode = 2", b"Log What = GSV;RMC; GGA", b"Time Between Logs = 9:05:00",
                                b"Holdoff = 150", b"WAAS = 2", b"Bluetooth Active = y"]))
put("settings", "overlong", conf(conf_lines) + b"x" * 450 + b"\r\nMode = 1\r\n")
put("settings", "no_line_ends", b"".join(conf_lines))
put("settings", "hours_over", conf(conf_lines[:2] + [b"Time Between Logs = 25:30:10", b"Holdoff = 0"]))
put("settings", "by_hand", b"\xEF\xBB\xBF# my logger\r\n\r\n  bluetooth ACTIVE=0 \nHoldoff = 20 \r\n"
    b"log what = rmc, gga ; GSV\tGLL\rTime Between Logs=1:2:3\nColour = red\nMode =2\nWAAS = 1")
put("settings", "odd_values", conf([b"Mode = 01", b"Log What = ;;RMCX,,", b"Time Between Logs = 00:100:00",
                                    b"Holdoff = 00000000000000000042", b"WAAS = 1 1", b"Bluetooth Active = \t"]))

def keys(name, text):
    put("menus", name, text)
put_names = {
    "list": b"1",
    "read_config": b"2GLOGCON.TXT\r",
    "read_long_name": b"2A_long_name_for_a_log_file.txt\r1",
    "delete_and_list": b"3LOG1.txt\r1",
    "delete_missing": b"3NOFILE\r",
    "format": b"41",
    "settings_round": b"71213942\r561239",
    "log_what_menu": b"7212349" + b"9",
    "test_log": b"6 " + b"1",
    "listen": b"5abc\x13",
    "fifty_char_name": b"2" + b"N" * 50 + b"1",
    "empty_name": b"2\r",
    "reset": b"9",
}
for n, k in put_names.items():
    keys(n, k)
