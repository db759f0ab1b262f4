#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them; they print figures.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
vormel_install "${VORMEL_BUILD_PACKAGES[@]}" "${VORMEL_TEST_PACKAGES[@]}"
vormel_node_modules
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORMEL_TESTS=OFF -DVORMEL_BENCH=ON >/dev/null
ninja -C build-bench
for b in build-bench/*_bench; do echo "== $b"; "$b"; done
