#!/usr/bin/python3
"""The texts and the settings the firmware defines, read from its own
headers, so that the tests and the tools never keep a copy of them:

- app/menu_text.h: every `constexpr const char* NAME() { return "..." ...; }`
  as texts()["NAME"] (bytes, C escapes decoded);
- app/settings_table.h: the settings in file order, settings() (name as in
  the row enum without "setting_", key, menu name, default value text), and
  from them config_text(), GLOGCON.TXT as the logger writes it.

    import firmware_texts as fw          # with tools/ on sys.path
    fw.config_text(mode=1, holdoff=12)
    fw.texts()["file_manager_menu_text"]
"""
import collections
import functools
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MENU_TEXT_H = os.path.join(ROOT, "app", "menu_text.h")
SETTINGS_TABLE_H = os.path.join(ROOT, "app", "settings_table.h")

Setting = collections.namedtuple("Setting", "name key menu_name default")

_LITERAL = r'"(?:[^"\\]|\\.)*"'


def _read(path):
    with open(path, encoding="ascii") as f:
        return f.read()


def _c_string(literals):
    """The bytes of adjacent C string literals."""
    parts = re.findall(_LITERAL, literals)
    return b"".join(p[1:-1].encode("ascii").decode("unicode_escape").encode("latin-1") for p in parts)


@functools.lru_cache(maxsize=None)
def texts():
    found = re.findall(r"constexpr const char\* (\w+)\(\)\s*\{\s*return((?:\s*%s)+)\s*;" % _LITERAL,
                       _read(MENU_TEXT_H))
    if not found:
        raise RuntimeError("no texts found in %s" % MENU_TEXT_H)
    return {name: _c_string(body) for name, body in found}


@functools.lru_cache(maxsize=None)
def settings():
    source = _read(SETTINGS_TABLE_H)
    names = re.search(r"enum setting_index : uint8_t \{([^}]*)\}", source).group(1)
    names = [n.strip()[len("setting_"):] for n in names.split(",") if n.strip() and n.strip() != "setting_count"]
    table = re.search(r"constexpr setting_row settings_table\[\] = \{(.*?)\n\};", source, re.S).group(1)
    rows = re.findall(r'\{"([^"]*)", "([^"]*)", \w+, [^"]*"([^"]*)",', table)
    if len(rows) != len(names) or not rows:
        raise RuntimeError("%s: %d rows for %d names" % (SETTINGS_TABLE_H, len(rows), len(names)))
    return [Setting(n, key, menu, default) for n, (key, menu, default) in zip(names, rows)]


def values(**given):
    """Every setting's value text: the defaults, with the given ones
    (numbers or texts, by the setting's name) in their place."""
    known = {s.name for s in settings()}
    unknown = set(given) - known
    if unknown:
        raise TypeError("no such setting: %s" % ", ".join(sorted(unknown)))
    return [(s, str(given.get(s.name, s.default))) for s in settings()]


def config_text(**given):
    """GLOGCON.TXT as the logger writes it."""
    return "".join("%s = %s\r\n" % (s.key, v) for s, v in values(**given)).encode("ascii")


def settings_menu(**given):
    """The settings menu as the logger prints it with these settings."""
    t = texts()
    lines = [b"%d%s%s%s%s\r\n" % (i + 1, t["settings_menu_change_text"], s.menu_name.encode(),
                                   t["settings_menu_currently_text"], v.encode())
             for i, (s, v) in enumerate(values(**given))]
    return t["settings_menu_title_text"] + b"".join(lines) + t["settings_menu_return_text"]


def main():
    import argparse
    import sys
    p = argparse.ArgumentParser(description="Prints the settings file or a console text as the firmware defines them.")
    sub = p.add_subparsers(dest="what", required=True)
    c = sub.add_parser("config", help="GLOGCON.TXT as the logger writes it, with the settings given changed")
    c.add_argument("settings", nargs="*", metavar="NAME=VALUE",
                   help="for example holdoff=12 interval=00:00:30 (names: %s)" % ", ".join(s.name for s in settings()))
    t = sub.add_parser("text", help="one text of app/menu_text.h")
    t.add_argument("name", choices=sorted(texts()))
    a = p.parse_args()
    if a.what == "config":
        given = dict(kv.split("=", 1) for kv in a.settings)
        sys.stdout.buffer.write(config_text(**given))
    else:
        sys.stdout.buffer.write(texts()[a.name])


if __name__ == "__main__":
    main()
