#!/usr/bin/env bash
# Installs the Debian 12 packages Vormel needs that are missing. Sourced by
# the other scripts; pass extra package names to add them.
set -euo pipefail

VORMEL_BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libboost-dev nlohmann-json3-dev libfmt-dev
  libavcodec-dev libavutil-dev libx264-dev
  libx11-dev libxext-dev libxfixes-dev libxdamage-dev libxrandr-dev libxcomposite-dev libxtst-dev
  libyuv-dev libpng-dev
)
VORMEL_TEST_PACKAGES=(libgtest-dev libbenchmark-dev ffmpeg xvfb xserver-xephyr x11-xserver-utils zsh xclip)

vormel_install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
