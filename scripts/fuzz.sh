#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them:
#   scripts/fuzz.sh handshake_fuzz [seconds]
# Targets: every fuzz/*_fuzz.cpp (handshake_fuzz, secure_channel_fuzz, bulk_frame_fuzz, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
vormel_install "${VORMEL_BUILD_PACKAGES[@]}" clang-19 libclang-rt-19-dev
vormel_node_modules
target=${1:?usage: scripts/fuzz.sh TARGET [seconds]}
seconds=${2:-60}
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DVORMEL_FUZZ=ON -DVORMEL_TESTS=OFF -DVORMEL_BENCH=OFF >/dev/null
ninja -C build-fuzz "$target"
mkdir -p build-fuzz/corpus/"$target"
exec ./build-fuzz/"$target" -max_total_time="$seconds" build-fuzz/corpus/"$target"
