#!/usr/bin/env bash
# Installs the Debian 12 packages Vormel needs that are missing. Sourced by
# the other scripts; pass extra package names to add them.
set -euo pipefail

VORMEL_BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libboost-dev nlohmann-json3-dev libfmt-dev
  libavcodec-dev libavutil-dev libx264-dev
  libx11-dev libxext-dev libxfixes-dev libxdamage-dev libxrandr-dev libxcomposite-dev libxtst-dev
  libyuv-dev libpng-dev zlib1g-dev
  libsystemd-dev libqrencode-dev
  libsodium-dev
  # The relay's shared registry (Redis) in a cluster of relay nodes.
  libhiredis-dev
  # WebRTC video: webrtcbin with libnice; the plugins are needed at run time.
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-bad gstreamer1.0-nice
  # Sound: Opus (host and vormel-client) and PipeWire (the host's capture and
  # the virtual microphone).
  libopus-dev libpipewire-0.3-dev libspa-0.2-dev
)
VORMEL_TEST_PACKAGES=(libgtest-dev libbenchmark-dev ffmpeg xvfb xserver-xephyr x11-xserver-utils zsh xclip dbus-daemon)
# The terminal paste test pastes into a real xterm.
VORMEL_TEST_PACKAGES+=(xterm)
# The browser tests: Debian's chromium and xev/xdpyinfo (x11-utils).
VORMEL_TEST_PACKAGES+=(chromium x11-utils)
# The relay's browser test makes its test CA with the openssl tool.
VORMEL_TEST_PACKAGES+=(openssl)
# The relay cluster's tests and the WebRTC test through TURN start their own
# Redis and coturn (turnutils_uclient).
VORMEL_TEST_PACKAGES+=(redis-server coturn)
# The sound tests (the host's and the browser's) run a private pipewire,
# wireplumber and pipewire-pulse under their own D-Bus session (pactl for the
# null sink; pw-play, pw-record, pw-cli, wpctl), and make their tones with sox.
VORMEL_TEST_PACKAGES+=(pipewire pipewire-bin wireplumber pipewire-pulse pulseaudio-utils sox)
# Korean text renders in the browser tests' screenshots.
VORMEL_TEST_PACKAGES+=(fonts-noto-cjk)
# The benchmarks' own needs (scripts/bench.sh installs them): the agent
# benchmark drives nano in an xterm and does the same steps on the host
# with xdotool and ImageMagick's import.
VORMEL_BENCH_PACKAGES=(xdotool imagemagick nano)
# node and npm build the web client's sodium.js; Debian's only when node is missing.
command -v node >/dev/null 2>&1 || VORMEL_BUILD_PACKAGES+=(nodejs npm)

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

# Installs node_modules from package-lock.json when it is missing or older
# than the lock file.
vormel_node_modules() {
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
    npm ci --no-audit --no-fund --loglevel=error >/dev/null
    touch node_modules
  fi
}
