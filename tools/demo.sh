#!/bin/sh
# The logger's main job, end to end on the simulator: a fresh card, five
# minutes of continuous logging of a receiver walking a short route, then the
# card listed as a PC sees it and the log turned into a GPX track.
#
#   tools/demo.sh            (from anywhere; output goes to out/ in the source dir)
set -eu

cd "$(dirname "$0")/.."
build=build/host
sim=$build/wayfarix-sim
track=tests/data/scenarios/track.nmea
card=out/card.img

step() { printf '\n== %s\n' "$*"; }

step "Building the simulator ($build)"
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
    cmake --preset host
fi
cmake --build "$build" --target wayfarix-sim

step "Logging onto a fresh 64 MB card for 5 virtual minutes"
mkdir -p out
rm -f "$card" out/stats.json out/LOG0.txt out/LOG0.gpx
echo "$sim --new-card 64M --card $card --gps $track --until 5m --stats out/stats.json"
"$sim" --new-card 64M --card "$card" --gps "$track" --until 5m --stats out/stats.json

# Where the card's volume starts (tools/cards.py reads the partition table).
offset=$(python3 tools/cards.py offset "$card")
export MTOOLS_SKIP_CHECK=1

step "The card's root directory (mdir)"
mdir -i "$card@@$offset" ::

step "The settings file the logger wrote (GLOGCON.TXT)"
mtype -i "$card@@$offset" ::GLOGCON.TXT

step "LOG0.txt to GPX (gpsbabel)"
mcopy -n -i "$card@@$offset" ::LOG0.txt out/LOG0.txt
gpsbabel -i nmea -f out/LOG0.txt -o gpx -F out/LOG0.gpx
points=$(grep -c '<trkpt' out/LOG0.gpx || true)
echo "out/LOG0.txt: $(wc -c < out/LOG0.txt) bytes -> out/LOG0.gpx: $points track points"

step "Run statistics (out/stats.json)"
python3 - out/stats.json <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
c, g = s["card"], s["gps"]
print("virtual time %.0f s; card: %d blocks read, %d written, %d SPI bytes; receiver sent %d bytes"
      % (s["virtual_seconds"], c["blocks_read"], c["blocks_written"], c["spi_bytes"], g["bytes_sent"]))
PY
if [ "$points" -eq 0 ]; then
    echo "demo: no track points in the log" >&2
    exit 1
fi
