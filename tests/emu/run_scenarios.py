#!/usr/bin/env python3
"""Runs one of the scenario suites (written against wayfarix-sim) on the
emulator: the same stories, the cross-built image instead of the host build.

    run_scenarios.py ELF WRAPPER SUITE.py --source DIR STORY

WRAPPER runs wayfarix-emu on ELF with the simulator's options. Exit 77
(skip) while the image has not been built.
"""
import os
import subprocess
import sys


def main():
    elf, wrapper, suite = sys.argv[1:4]
    if not os.path.exists(elf):
        print("no cross-built image at %s: skipped" % elf)
        return 77
    return subprocess.call([sys.executable, suite, "--sim", wrapper] + sys.argv[4:])


if __name__ == "__main__":
    sys.exit(main())
