#!/usr/bin/env python3
"""Runs one of the scenario suites (written against wayfarix-sim) on the
emulator: the same stories, the cross-built image instead of the host build.

    run_scenarios.py ELF WRAPPER SUITE.py --source DIR STORY

WRAPPER runs wayfarix-emu on ELF with the simulator's options. Exit 77
(skip) while the image has not been built.
"""
import argparse
import os
import subprocess
import sys


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("elf", help="the cross-built image")
    p.add_argument("wrapper", help="runs wayfarix-emu on ELF with the simulator's options")
    p.add_argument("suite", help="the scenario suite (SUITE.py)")
    p.add_argument("rest", nargs=argparse.REMAINDER, help="the suite's own arguments (--source DIR STORY)")
    args = p.parse_args()
    elf, wrapper, suite = args.elf, args.wrapper, args.suite
    if not os.path.exists(elf):
        print("no cross-built image at %s: skipped" % elf)
        return 77
    return subprocess.call([sys.executable, suite, "--sim", wrapper] + args.rest)


if __name__ == "__main__":
    sys.exit(main())
