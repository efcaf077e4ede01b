#!/bin/sh
# Installs whatever the build, the tests and the demo need on Debian.
set -e
PKGS="build-essential cmake pkg-config liblua5.2-dev lua5.2 libjson-c-dev libmosquitto-dev mosquitto
mosquitto-clients libasound2-dev libsqlite3-dev sqlite3 libusb-1.0-0-dev libgtest-dev libgmock-dev
libbenchmark-dev librrd-dev libfftw3-dev procps"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y $missing
fi
