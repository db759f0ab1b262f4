#!/usr/bin/env bash
# Installs what is missing, builds a release build and runs the host on
# 0.0.0.0:8080 (extra arguments go to vormel).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
vormel_install "${VORMEL_BUILD_PACKAGES[@]}"
# On a desktop the host asks its user where uploads go (zenity) and writes
# images to the clipboard; neither is needed on a machine without a display.
if [ -n "${DISPLAY:-}" ]; then vormel_install zenity; fi
vormel_node_modules
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORMEL_TESTS=OFF -DVORMEL_BENCH=OFF >/dev/null
ninja -C build-release vormel vormel-client
exec ./build-release/vormel "$@"
