#!/bin/sh
# Records the result of the named stories (all without a name) anew, after
# a deliberate change of what the logger does: builds the cross image and
# the optimised host engines, runs each story on both, and writes
# tests/stories/recorded/NAME.txt when the two engines agree. Commit the
# records with the change, and say in the message why they changed.
#   tests/stories/record.sh [NAME ...]      (tests/stories/stories.py --list)
set -eu
cd "$(dirname "$0")/../.."
cmake --preset lpc2138 >/dev/null && cmake --build --preset lpc2138 >/dev/null
cmake --preset host-release >/dev/null && cmake --build --preset host-release --target wayfarix-sim wayfarix-emu >/dev/null
exec python3 tests/stories/stories.py --record --sim build/host-release/wayfarix-sim \
    --emu build/host-release/emu/wayfarix-emu --elf build/lpc2138/wayfarix.elf "$@"
