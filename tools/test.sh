#!/usr/bin/env bash
# Builds the target image and the host build, then runs every test; then the
# fuzz targets (clang, libFuzzer): each replays its committed corpus and runs
# a bounded number of inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/check_format.sh
cmake --preset lpc2138 >/dev/null
cmake --build --preset lpc2138
cmake --preset host >/dev/null
cmake --build --preset host
# Test names stay the same from build to build: none carries a printed parameter.
if ctest --preset host -N | grep -F 'GetParam() ='; then
  echo "test names above carry a printed parameter: give the suite a name generator" >&2
  exit 1
fi
ctest --preset host
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
ctest --preset fuzz
