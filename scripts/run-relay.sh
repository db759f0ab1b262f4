#!/usr/bin/env bash
# Runs the Cloud Connect relay with its settings file (default
# ~/.config/vormel/vormel-relay.ini; extra arguments go to vormel-relay, e.g.
# --config FILE or --listen ADDR). A release build that is already set up
# (build-release, or the folder VORMEL_BUILD_DIR names) is brought up to date
# by ninja, which builds only what changed since; only without one are the
# missing packages installed and a new release build set up.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${VORMEL_BUILD_DIR:-build-release}"
if [ ! -f "$build/build.ninja" ]; then
  source scripts/deps.sh
  vormel_install "${VORMEL_BUILD_PACKAGES[@]}"
  vormel_node_modules
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORMEL_TESTS=OFF -DVORMEL_BENCH=OFF >/dev/null
fi
ninja -C "$build" vormel-relay
exec "./$build/vormel-relay" "$@"
