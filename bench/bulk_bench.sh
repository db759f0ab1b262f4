#!/usr/bin/env bash
# Bulk folder transfer over loopback, on tmpfs, side by side with rsync
# (through an rsync daemon on 127.0.0.1), scp (through an sshd on
# 127.0.0.1) and cp -a as the local limit. Two data sets: (a) 4 files of
# 512 MiB, (b) 20,000 files of 4 to 64 KiB. Prints MB/s, the ratios and the
# host's peak memory.
#
#   bench/bulk_bench.sh [BUILD_DIR]     (default build-bench, a release build)
#   VORMEL_BENCH_SMALL=1 ...            smaller data sets for a quick look
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-bench}
source scripts/deps.sh
vormel_install rsync openssh-server openssh-client
[ -x "$BUILD/vormel" ] && [ -x "$BUILD/vormel-client" ] || {
  echo "build $BUILD first (scripts/bench.sh builds it)" >&2
  exit 1
}

WORK=$(mktemp -d /dev/shm/vormel-bulk-bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

BIG_COUNT=4 BIG_MB=512 SMALL_COUNT=20000
if [ -n "${VORMEL_BENCH_SMALL:-}" ]; then BIG_COUNT=2 BIG_MB=64 SMALL_COUNT=2000; fi

echo "making data sets in $WORK"
mkdir -p "$WORK/a/big" "$WORK/b/small"
for i in $(seq 1 $BIG_COUNT); do head -c $((BIG_MB << 20)) /dev/urandom > "$WORK/a/big/file$i.bin"; done
python3 - "$WORK/b/small" "$SMALL_COUNT" <<'EOF'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
random.seed(7)
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 200))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(random.randint(4096, 65536)))
EOF
bytes_of() { du -sb "$1" | cut -f1; }
A_BYTES=$(bytes_of "$WORK/a/big")
B_BYTES=$(bytes_of "$WORK/b/small")

now() { date +%s.%N; }
rate() { python3 -c "print('%.0f' % ($1 / 1e6 / ($3 - $2)))"; }
declare -A R

# --- Vormel host ------------------------------------------------------------
PORT=18700
mkdir -p "$WORK/host/config/vormel" "$WORK/host-dest" "$WORK/pulled"
printf '[auth]\npassword = bench\n' > "$WORK/host/config/vormel/vormel.ini"
# Every client session also starts the video stream; a small synthetic
# display keeps its cost out of the transfer figures.
echo '{"displays":[{"id":1,"w":160,"h":120}],"windows":[]}' > "$WORK/layout.json"
VORMEL_SYNTHETIC_LAYOUT="$WORK/layout.json" XDG_CONFIG_HOME="$WORK/host/config" XDG_STATE_HOME="$WORK/host/state" XDG_CACHE_HOME="$WORK/host/cache" \
  "$BUILD/vormel" --addr 127.0.0.1:$PORT --backend synthetic >"$WORK/host.log" 2>&1 &
HOST_PID=$!
PIDS+=($HOST_PID)
sleep 1
client() { VORMEL_PW=bench "$BUILD/vormel-client" --host 127.0.0.1:$PORT --password-env VORMEL_PW "$@" >/dev/null 2>&1; }

for set in a b; do
  src="$WORK/$set"; name=$([ $set = a ] && echo big || echo small); total=$([ $set = a ] && echo $A_BYTES || echo $B_BYTES)
  rm -rf "$WORK/host-dest"/* "$WORK/pulled"/*
  t0=$(now); client push "$src/$name" --dest "$WORK/host-dest" --policy overwrite; t1=$(now)
  R[vormel-push-$set]=$(rate $total $t0 $t1)
  t0=$(now); client pull "$WORK/host-dest/$name" --to "$WORK/pulled" --policy overwrite; t1=$(now)
  R[vormel-pull-$set]=$(rate $total $t0 $t1)
  cmp -s <(cd "$src" && find . -type f -exec md5sum {} + | sort -k2) <(cd "$WORK/pulled" && find . -type f -exec md5sum {} + | sort -k2) \
    || echo "WARNING: set $set differs after push and pull"
done
PEAK_KB=$(grep VmHWM /proc/$HOST_PID/status | awk '{print $2}')

# --- rsync daemon -----------------------------------------------------------
mkdir -p "$WORK/rsync-dest"
cat > "$WORK/rsyncd.conf" <<EOF
port = 18701
address = 127.0.0.1
use chroot = false
[dest]
  path = $WORK/rsync-dest
  read only = false
  uid = root
  gid = root
[src]
  path = $WORK
  read only = true
  uid = root
  gid = root
EOF
rsync --daemon --no-detach --config="$WORK/rsyncd.conf" &
PIDS+=($!)
sleep 0.5
for set in a b; do
  name=$([ $set = a ] && echo big || echo small); total=$([ $set = a ] && echo $A_BYTES || echo $B_BYTES)
  rm -rf "$WORK/rsync-dest"/* "$WORK/pulled"/*
  t0=$(now); rsync -a --whole-file "$WORK/$set/$name" rsync://127.0.0.1:18701/dest/; t1=$(now)
  R[rsync-push-$set]=$(rate $total $t0 $t1)
  t0=$(now); rsync -a --whole-file "rsync://127.0.0.1:18701/src/$set/$name" "$WORK/pulled/"; t1=$(now)
  R[rsync-pull-$set]=$(rate $total $t0 $t1)
done

# --- scp through sshd -------------------------------------------------------
mkdir -p "$WORK/ssh" "$WORK/scp-dest"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/ssh/user_key"
AUTH="$WORK/ssh/authorized_keys"
cp "$WORK/ssh/user_key.pub" "$AUTH"
chmod 600 "$AUTH"
mkdir -p /run/sshd
/usr/sbin/sshd -D -p 18702 -o ListenAddress=127.0.0.1 -h "$WORK/ssh/host_key" -o AuthorizedKeysFile="$AUTH" \
  -o PermitRootLogin=yes -o StrictModes=no -o PidFile="$WORK/ssh/pid" &
PIDS+=($!)
sleep 0.5
SCP=(scp -q -r -P 18702 -i "$WORK/ssh/user_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null)
for set in a b; do
  name=$([ $set = a ] && echo big || echo small); total=$([ $set = a ] && echo $A_BYTES || echo $B_BYTES)
  rm -rf "$WORK/scp-dest"/* "$WORK/pulled"/*
  t0=$(now); "${SCP[@]}" "$WORK/$set/$name" "root@127.0.0.1:$WORK/scp-dest/"; t1=$(now)
  R[scp-push-$set]=$(rate $total $t0 $t1)
  t0=$(now); "${SCP[@]}" "root@127.0.0.1:$WORK/$set/$name" "$WORK/pulled/"; t1=$(now)
  R[scp-pull-$set]=$(rate $total $t0 $t1)
done

# --- cp -a --------------------------------------------------------------------
for set in a b; do
  name=$([ $set = a ] && echo big || echo small); total=$([ $set = a ] && echo $A_BYTES || echo $B_BYTES)
  rm -rf "$WORK/pulled"/*
  t0=$(now); cp -a "$WORK/$set/$name" "$WORK/pulled/"; t1=$(now)
  R[cp-$set]=$(rate $total $t0 $t1)
done

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
echo
echo "data set (a): $BIG_COUNT files of $BIG_MB MiB; (b): $SMALL_COUNT files of 4-64 KiB   (MB/s)"
for set in a b; do
  echo "($set) vormel push ${R[vormel-push-$set]}  pull ${R[vormel-pull-$set]} | rsync daemon push ${R[rsync-push-$set]}  pull ${R[rsync-pull-$set]} | scp push ${R[scp-push-$set]}  pull ${R[scp-pull-$set]} | cp -a ${R[cp-$set]}"
  echo "($set) ratios push: vs rsync $(ratio ${R[vormel-push-$set]} ${R[rsync-push-$set]})  vs scp $(ratio ${R[vormel-push-$set]} ${R[scp-push-$set]})  vs cp $(ratio ${R[vormel-push-$set]} ${R[cp-$set]});  pull: vs rsync $(ratio ${R[vormel-pull-$set]} ${R[rsync-pull-$set]})  vs scp $(ratio ${R[vormel-pull-$set]} ${R[scp-pull-$set]})"
done
echo "host peak memory: $((PEAK_KB / 1024)) MiB (goal: lanes x window x chunk + 64 MiB = 4 x 4 x 8 + 64 = 192 MiB)"
