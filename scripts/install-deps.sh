#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the benchmarks need.
set -euo pipefail
PKGS=(
  build-essential cmake pkg-config ninja-build dpkg-dev file
  qt6-base-dev qt6-base-dev-tools qt6-serialport-dev libqt6serialport6 libgl1-mesa-dev
  libqt6sql6 libqt6sql6-psql postgresql-15 postgresql-client-15
  libcurl4-openssl-dev libssl-dev openssl curl ca-certificates
  libusb-1.0-0-dev libgtest-dev googletest libcli11-dev
  umockdev libumockdev-dev
  binutils-arm-none-eabi libunicorn-dev bossa-cli zlib1g-dev
  nginx-light
  xvfb xauth imagemagick x11-utils
  libfontconfig1 fonts-dejavu-core fonts-liberation
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q </dev/null || true
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi
