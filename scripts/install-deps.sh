#!/usr/bin/env bash
# Installs what building, running and testing Tarnwick needs on Debian 12.
# Run as root or as a user who may use sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-serialport-dev libgl-dev
  qt6-tools-dev qt6-l10n-tools qt6-translations-l10n
  libsqlite3-dev sqlite3 libxlsxwriter-dev
  # The trend's plots (QCustomPlot; its -dev package brings Qt 5's development files along).
  libqcustomplot-dev libqcustomplot2.1-qt6
  libpq-dev postgresql
  # The fonts the tests and the screenshots draw with, and nothing else
  # (scripts/fonts.conf): DejaVu for Latin text, Noto CJK SC for Chinese.
  fonts-dejavu-core fonts-noto-cjk
  xvfb xauth x11-apps imagemagick
  unzip clang libclang-rt-14-dev clang-format python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "All packages are installed."
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
