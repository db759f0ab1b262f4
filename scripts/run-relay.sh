#!/usr/bin/env bash
# Installs what is missing, builds a release build and runs the Cloud Connect
# relay with its settings file (default ~/.config/vormel/vormel-relay.ini;
# extra arguments go to vormel-relay, e.g. --config FILE or --listen ADDR).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
vormel_install "${VORMEL_BUILD_PACKAGES[@]}"
vormel_node_modules
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORMEL_TESTS=OFF -DVORMEL_BENCH=OFF >/dev/null
ninja -C build-release vormel-relay
exec ./build-release/vormel-relay "$@"
