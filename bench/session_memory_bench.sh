#!/usr/bin/env bash
# Host memory across sessions in a row: a real host on the synthetic display
# (1920x1080, really encoded), then N viewer sessions one after another
# (each receives 90 frames), then N bulk sessions (each pushes a folder of
# 4 files of 16 MiB and 200 small files). Prints the host's resident size
# after each session and the growth after the first session of each kind.
#
#   bench/session_memory_bench.sh [BUILD_DIR] [N]   (default build-bench, 50)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-bench}
N=${2:-50}
[ -x "$BUILD/vormel" ] && [ -x "$BUILD/vormel-client" ] || {
  echo "build $BUILD first (scripts/bench.sh builds it)" >&2
  exit 1
}

WORK=$(mktemp -d /dev/shm/vormel-memory-bench.XXXXXX)
HOST_PID=""
cleanup() {
  [ -n "$HOST_PID" ] && kill "$HOST_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/host/config/vormel" "$WORK/dest" "$WORK/data/big" "$WORK/data/small"
printf '[auth]\npassword = bench-memory\n' > "$WORK/host/config/vormel/vormel.ini"
for i in 1 2 3 4; do head -c $((16 << 20)) /dev/urandom > "$WORK/data/big/f$i.bin"; done
for i in $(seq 1 200); do head -c $((4096 + i * 97)) /dev/urandom > "$WORK/data/small/s$i.bin"; done

HOME="$WORK/host" XDG_CONFIG_HOME="$WORK/host/config" XDG_STATE_HOME="$WORK/host/state" XDG_CACHE_HOME="$WORK/host/cache" \
  "$BUILD/vormel" -addr 127.0.0.1:0 -backend synthetic > "$WORK/host.log" 2>&1 &
HOST_PID=$!
for _ in $(seq 1 100); do
  grep -q "listening on" "$WORK/host.log" 2>/dev/null && break
  sleep 0.1
done
ADDR=$(grep -m1 -o "listening on [0-9.:]*" "$WORK/host.log" | awk '{print $3}')
[ -n "$ADDR" ] || { echo "host did not start" >&2; cat "$WORK/host.log" >&2; exit 1; }

rss() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$HOST_PID/status"; }
client() { VORMEL_PW=bench-memory "$BUILD/vormel-client" --host "$ADDR" --password-env VORMEL_PW "$@" > /dev/null 2>> "$WORK/client.log"; }
# A session's teardown ends after the client has gone: wait until the host
# is back to its idle thread count before reading the size.
threads() { awk '/^Threads:/ {print $2}' "/proc/$HOST_PID/status"; }
wait_idle() {
  for _ in $(seq 1 400); do
    [ "$(threads)" -le "$1" ] && return 0
    sleep 0.05
  done
  echo "host still runs $(threads) threads (before the session $1)" >&2
}

echo "idle: $(rss) MiB"
run() {
  local kind=$1 first="" last="" peak=0 line=""
  shift
  for i in $(seq 1 "$N"); do
    local before
    before=$(threads)
    rm -rf "$WORK/dest" && mkdir -p "$WORK/dest"
    client "$@"
    wait_idle "$before"
    last=$(rss)
    [ -z "$first" ] && first=$last
    peak=$(python3 -c "print(max($peak, $last))")
    line+=" $last"
    if [ $((i % 10)) -eq 0 ]; then
      echo "$kind sessions $((i - 9))-$i: $line"
      line=""
    fi
  done
  echo "$kind: after the first $first MiB, after $N $last MiB (growth $(python3 -c "print('%.1f' % ($last - $first))") MiB), peak $peak MiB"
}
run viewer frames 90
run bulk push "$WORK/data" --dest "$WORK/dest" --policy overwrite
