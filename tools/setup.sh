#!/usr/bin/env bash
# Installs everything the project builds, runs and tests with, from Debian's
# packages. Safe to run again.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PACKAGES=(
  cmake ninja-build g++ googletest libgtest-dev
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  libunicorn-dev
  mtools dosfstools fdisk exfatprogs ntfs-3g gpsbabel 7zip
  python3 python3-nmea2 python3-pexpect
  lpc21isp picocom tio screen bluez
  clang libclang-rt-14-dev clang-format
  g++-mingw-w64-x86-64 wine wine64
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
else
  echo "setup: all packages present"
fi
