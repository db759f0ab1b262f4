#!/usr/bin/env bash
# Builds the benchmarks in release mode, runs every one that can run on this
# machine and prints one table of the headline figures with their goals; the
# table also goes to bench/results.md and each benchmark's whole output to
# build-bench/bench-logs/NAME.log. A benchmark that cannot run here (no
# Xvfb, no chromium, built without its library) is listed as skipped, with
# the reason.
#
#   scripts/bench.sh [--no-build] [NAME...]     (NAME: e.g. shell_bench, bulk_bench)
#   VORMEL_BENCH_SMALL=1 scripts/bench.sh      smaller bulk data sets for a quick look
#   VORMEL_BENCH_CPUS=14 scripts/bench.sh mcp_bench   the agent benchmark and all it starts on CPU 14
#
# Ratio is now against the goal, turned so that 1.00 or more meets it
# (now/goal where more is better, goal/now where less is better). Figures
# are only comparable within one run: the machine is shared.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=build-bench
BUILD_FIRST=1
ONLY=()
for a in "$@"; do
  case "$a" in
    --no-build) BUILD_FIRST=0 ;;
    *) ONLY+=("$a") ;;
  esac
done

if [ $BUILD_FIRST = 1 ]; then
  source scripts/deps.sh
  vormel_install "${VORMEL_BUILD_PACKAGES[@]}" "${VORMEL_TEST_PACKAGES[@]}" "${VORMEL_BENCH_PACKAGES[@]}"
  vormel_node_modules
  cmake -S . -B $BUILD -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORMEL_TESTS=OFF -DVORMEL_BENCH=ON >/dev/null || exit 1
  ninja -C $BUILD || exit 1
fi

LOGS=$BUILD/bench-logs
mkdir -p "$LOGS"
rm -f "$LOGS"/*.log "$LOGS"/*.skip

wanted() {
  [ ${#ONLY[@]} -eq 0 ] && return 0
  local n
  for n in "${ONLY[@]}"; do [ "$n" = "$1" ] && return 0; done
  return 1
}

# run NAME COMMAND...: runs one benchmark (at most 30 minutes) into its log.
run() {
  local name=$1
  shift
  wanted "$name" || return 0
  echo "== $name" >&2
  if timeout 1800 "$@" >"$LOGS/$name.log" 2>&1; then
    return 0
  fi
  echo "exit status $? (see $LOGS/$name.log)" >"$LOGS/$name.skip"
}
skip() {
  wanted "$1" || return 0
  echo "$2" >"$LOGS/$1.skip"
}

have_chromium() { command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1 || [ -d node_modules/playwright-core ]; }

for b in $BUILD/*_bench; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  case "$name" in
    x11_*)
      if ! command -v Xvfb >/dev/null 2>&1; then skip "$name" "Xvfb is not installed"; continue; fi ;;
  esac
  run "$name" "$b"
done

if [ -x $BUILD/vormel ] && [ -x $BUILD/vormel-client ]; then
  run bulk_bench bench/bulk_bench.sh $BUILD
  run session_memory_bench bench/session_memory_bench.sh $BUILD
else
  skip bulk_bench "vormel or vormel-client not built"
  skip session_memory_bench "vormel or vormel-client not built"
fi

for js in bench/*_bench.mjs; do
  name=$(basename "$js" .mjs)
  if ! command -v node >/dev/null 2>&1; then skip "$name" "node is not installed"; continue; fi
  case "$name" in
    mcp_bench)
      # No browser: vormel-client mcp, Xvfb, and xdotool and import for the same steps on the host.
      missing=""
      for t in Xvfb xterm nano xdotool import xdpyinfo; do command -v $t >/dev/null 2>&1 || missing="$missing $t"; done
      if [ -n "$missing" ]; then skip "$name" "not installed:$missing"; continue; fi ;;
    *)
      if ! have_chromium; then skip "$name" "no chromium for playwright"; continue; fi ;;
  esac
  VORMEL_BIN=$BUILD/vormel run "$name" node "$js"
done

python3 - "$LOGS" bench/results.md <<'EOF'
import glob, os, re, sys
logs, out = sys.argv[1], sys.argv[2]

def text(name):
    p = os.path.join(logs, name + ".log")
    return open(p, errors="replace").read() if os.path.exists(p) else None

rows = []  # (figure, goal text, now text, ratio or None)
def more(fig, goal, now, unit=""):
    rows.append((fig, f">= {goal:g}{unit}", f"{now:g}{unit}", now / goal if goal else None))
def less(fig, goal, now, unit="", op="<"):
    rows.append((fig, f"{op} {goal:g}{unit}", f"{now:g}{unit}", goal / now if now else None))
def info(fig, now):
    rows.append((fig, "-", now, None))
def num(pattern, s, group=1):
    m = re.search(pattern, s, re.M) if s else None
    return float(m.group(group)) if m else None

t = text("channel_loopback_bench")
if t:
    for size, label in (("1048576", "1 MiB"), ("65536", "64 KiB"), ("1024", "1 KiB")):
        m = re.search(rf"^{size}\s+(\d+)\s+(\d+)\s+([\d.]+)(?:\s+([\d.]+))?", t, re.M)
        if m:
            fig = f"secure channel over loopback, {label} messages (share of raw AEAD; {m.group(1)} of {m.group(2)} MB/s)"
            if label == "1 MiB":
                more(fig, 0.6, float(m.group(3)))
                if m.group(4):
                    # Sealing and opening each cost one raw pass: 2 x raw is the floor.
                    info(f"secure channel CPU per MB, 1 MiB, both ends (raw AEAD pass {1000 / float(m.group(2)):.2f} ms)", f"{m.group(4)} ms")
            else:
                more(fig, 0.4, float(m.group(3))) if label == "1 KiB" else info(fig, m.group(3))
    for size, label in (("1024", "1 KiB"), ("65536", "64 KiB")):
        m = re.search(rf"^{size} batched\s+(\d+)\s+(\d+)\s+([\d.]+)", t, re.M)
        if m:
            info(f"secure channel over loopback, {label} messages 8 to a write as the session's writer sends a full queue (share of raw AEAD; {m.group(1)} of {m.group(2)} MB/s)", m.group(3))

t = text("aead_bench")
if t:
    raw = num(r"seal in place.*?\n(?:.*\n)*?\s+1 MiB\s+(\d+)", t)
    ch = num(r"SecureChannel.*?\n(?:.*\n)*?\s+1 MiB\s+(\d+)", t)
    if raw and ch:
        info(f"secure channel write + read in memory, 1 MiB (raw AEAD {raw:.0f} MB/s)", f"{ch:.0f} MB/s ({ch / raw:.2f} of raw)")

t = text("bulk_bench")
if t:
    for s, label in (("a", "large files"), ("b", "small files")):
        m = re.search(rf"^\({s}\) ratios push: vs rsync ([\d.]+).*pull: vs rsync ([\d.]+)", t, re.M)
        mb = re.search(rf"^\({s}\) vormel push (\d+)\s+pull (\d+) \| rsync daemon push (\d+)\s+pull (\d+)", t, re.M)
        if m and mb:
            more(f"bulk push, {label} (of rsync daemon; {mb.group(1)} vs {mb.group(3)} MB/s)", 1.0, float(m.group(1)), "x")
            more(f"bulk pull, {label} (of rsync daemon; {mb.group(2)} vs {mb.group(4)} MB/s)", 1.0, float(m.group(2)), "x")
    mem = num(r"host peak memory: (\d+) MiB", t)
    if mem is not None:
        rows.append(("bulk host peak memory", "<= 192 MiB", f"{mem:g} MiB", 192 / mem if mem else None))

t = text("session_memory_bench")
if t:
    for kind in ("viewer", "bulk"):
        m = re.search(rf"^{kind}: after the first ([\d.]+) MiB, after (\d+) ([\d.]+) MiB \(growth (-?[\d.]+) MiB\), peak ([\d.]+)", t, re.M)
        if m:
            grew = max(float(m.group(5)) - float(m.group(1)), 0.1)
            less(f"host memory over {m.group(2)} {kind} sessions in a row, peak above the first ({m.group(1)} -> {m.group(3)} MiB)",
                 20, round(grew, 1), " MiB", "<=")

t = text("click_bench")
if t:
    # The figure users feel: click in the browser to the changed picture.
    for size in ("1280x720", "1920x1080"):
        m = re.search(rf"^{size},.*\n\s+click -> picture\s+p50 ([\d.]+)\s+p95 ([\d.]+)\s+p99 ([\d.]+)", t, re.M)
        if m:
            info(f"click to picture {size}, p50 / p95 / p99 (peers: 17-36 ms added by hardware encode + decode)",
                 f"{m.group(1)} / {m.group(2)} / {m.group(3)} ms")

t = text("mcp_bench")
if t:
    for size in ("1920x1080", "960x540"):
        m = re.search(rf"^\s+mcp screenshot {size}\s+median ([\d.]+) ms\s+p90 ([\d.]+) ms.*PNG (\d+) KiB \(", t, re.M)
        if m:
            info(f"agent (vormel-client mcp) screenshot {size} of a text desktop, median / p90 (PNG {m.group(3)} KiB)",
                 f"{m.group(1)} / {m.group(2)} ms")
    for scale, label in (("maxWidth 960", "960 wide"), ("full size", "full size")):
        m = re.search(rf"^\s+screenshots at {scale}:\n\s+click -> changed screenshot\s+median ([\d.]+) ms\s+p90 ([\d.]+) ms", t, re.M)
        if m:
            info(f"agent click to changed screenshot, screenshots {label}, median / p90", f"{m.group(1)} / {m.group(2)} ms")
    m = re.search(r"^\s+task through vormel-client mcp: median ([\d.]+) ms.*right (\d+) of (\d+)", t, re.M)
    h = re.search(r"^\s+task on the host \(.*?\): median ([\d.]+) ms", t, re.M)
    if m and h:
        info(f"agent 20-step task (nano in an xterm) through mcp / on the host with xdotool + import ({m.group(2)} of {m.group(3)} right)",
             f"{float(m.group(1)):.0f} / {float(h.group(1)):.0f} ms")
t = text("scroll_bench")
if t:
    # What a viewer sees of a terminal that scrolls without pause, both on two cores.
    for m in re.finditer(r"^(viewer at full speed|viewer \d+x slower): .*\nhost sent ([\d.]+) fps.*\n"
                         r"decoder: received \d+, decoded \d+, dropped \d+ \(([\d.]+) %\), drawn \d+ \(([\d.]+) fps\).*\n"
                         r".*\nlongest freeze \(no picture drawn\): (\d+) ms", t, re.M):
        info(f"xterm scrolling 1920x1080, host and browser on two cores, {m.group(1)}: dropped / drawn / host sent / longest freeze",
             f"{m.group(3)} % / {m.group(4)} fps / {m.group(2)} fps / {m.group(5)} ms")

t = text("encode_bench")
if t:
    for m in re.finditer(r"^\s+(\w+)\s+(\d+) fps\s+(\d+) kbit/s\s+measured pick (\S+)\s+encoder uses (\S+)", t, re.M):
        info(f"x264 preset for level {m.group(1)} ({m.group(2)} fps, {m.group(3)} kbit/s): measured pick / in use",
             f"{m.group(4)} / {m.group(5)}")

t = text("rtc_loss_bench")
if t:
    m = re.search(r"p99 channel with nacks / WebSocket: ([\d.]+) .*freezes over 200 ms: (\d+)", t)
    if m:
        less("WebRTC channel p99 frame delay at 2 % loss, share of the WebSocket's", 0.5, float(m.group(1)), op="<=")
        rows.append(("WebRTC channel freezes over 200 ms in 60 s at 2 % loss", "0", m.group(2),
                     1.0 if m.group(2) == "0" else 0.0))

t = text("audio_latency_bench")
if t:
    # The host's sound to the page's decoder on loopback (capture time to decoder output).
    m = re.search(r"^decoded: p50 ([\d.]+) ms, p99 ([\d.]+) ms", t, re.M)
    if m:
        less("sound, host capture to decoded in the browser on loopback, p50", 60, float(m.group(1)), " ms")
        info("sound, host capture to decoded in the browser on loopback, p99", f"{m.group(2)} ms")
    m = re.search(r"^heard:\s+p50 ([\d.]+) ms, p99 ([\d.]+) ms \(output latency ([\d.]+) ms", t, re.M)
    if m:
        info(f"sound, host capture to heard in the browser (jitter buffer and output's {m.group(3)} ms), p50 / p99",
             f"{m.group(1)} / {m.group(2)} ms")

t = text("watch_bench")
if t:
    # The live viewer's pictures alone and beside watchers (synthetic host).
    for m in re.finditer(r"^(live viewer alone|beside two watchers|beside one watcher and one stalled)\s+([\d.]+)\s+(\S+(?: / \S+)*)\s+([\d.]+)$", t, re.M):
        info(f"live viewer {m.group(1).replace('live viewer ', '')}: live fps / watchers' fps / host CPU %",
             f"{m.group(2)} / {m.group(3)} / {m.group(4)} %")

t = text("attack_bench")
if t:
    m = re.search(r"^rotated-source guessing \(.*?\): (\d+) wrong guesses answered in ([\d.]+) s, ([\d.]+) per second", t, re.M)
    if m:
        less("host: wrong password guesses answered per second, sources rotated across 127.0.0.0/8", 12, float(m.group(3)), op="<=")
    m = re.search(r"^rotated-source guessing: the owner .*? logged in (\d+) of 8 times meanwhile, median (\d+) ms, slowest (\d+) ms", t, re.M)
    if m:
        info("host: the owner's logins during that guessing", f"{m.group(1)} of 8, median {m.group(2)} ms, slowest {m.group(3)} ms")
    m = re.search(r"^idle sockets .*?: the owner from a fifth address (logged in|was refused) in (\d+) ms", t, re.M)
    if m:
        info("host: the owner beside 4 x 16 idle WebSockets", f"{m.group(1)} in {m.group(2)} ms")
    m = re.search(r"^unread-pong floods: (\d+) of (\d+) still open", t, re.M)
    if m:
        info("host: unread-pong floods still open past the deadline to prove the password", f"{m.group(1)} of {m.group(2)}")
    m1 = re.search(r"^offer loop: .*?; (\d+), (\d+), (\d+) KiB with one transport", t, re.M)
    m2 = re.search(r"^offer loop \(60 .*?\): (\d+) answered; threads (\d+) then (\d+) 15 s later, UDP sockets (\d+) then (\d+)", t, re.M)
    if m1 and m2:
        info("host: 60 WebRTC offers at once on a session with one transport (threads, UDP sockets)",
             f"{m1.group(1)}, {m1.group(2)} -> {m2.group(3)}, {m2.group(5)} 15 s later ({m2.group(1)} answered)")

t = text("relay_bench")
if t:
    m = re.search(r"^bulk push 1 GiB in 1 MiB messages: direct (\d+) MB/s, through the relay (\d+) MB/s, ratio ([\d.]+)", t, re.M)
    if m:
        more(f"relay forwarding, share of direct (1 GiB in 1 MiB messages, {m.group(2)} of {m.group(1)} MB/s)", 0.85, float(m.group(3)))
    for way in ("viewer to host", "host to viewer"):
        m = re.search(rf"^relay process, 1 GiB {way} in 1 MiB messages: (\d+) MB/s, relay CPU ([\d.]+) s per forwarded GB", t, re.M)
        if m:
            info(f"relay process CPU per forwarded GB, {way} ({m.group(1)} MB/s)", f"{m.group(2)} s")
    m = re.search(r"^idle hosts: (\d+) of \d+ registered.*?([\d.]+) KiB per host, (\d+) threads \((\d+) before", t, re.M)
    if m:
        info(f"relay: idle registered hosts held ({m.group(1)}, as many as the open-file limit allows)",
             f"{m.group(2)} KiB per host, {m.group(3)} threads ({m.group(4)} before)")
    m = re.search(r"^idle hosts: 100,000 at this rate: (\d+) MiB", t, re.M)
    if m:
        info("relay: 100,000 idle hosts on one node, resident memory at that rate", f"{m.group(1)} MiB")
    m = re.search(r"^unauthenticated WebSockets: (\d+) from 20 addresses.*relay threads (\d+) -> (\d+)", t, re.M)
    if m:
        info(f"relay: threads for {m.group(1)} unauthenticated WebSockets from 20 addresses", f"{m.group(2)} -> {m.group(3)}")
    for state in ("off", "on"):
        m = re.search(rf"^behind a balancer, PROXY protocol {state}: \d+ pairings in [\d.]+ s \((\d+) a second\), 1 GiB host to viewer (\d+) MB/s", t, re.M)
        if m:
            info(f"relay behind a balancer, PROXY protocol {state}: pairings a second, forwarding", f"{m.group(1)}/s, {m.group(2)} MB/s")
    m = re.search(r"^silent TCP connections: (\d+) from 20 more addresses.*relay threads (\d+) -> (\d+)", t, re.M)
    if m:
        info(f"relay: threads for {m.group(1)} more connections that send nothing or half a head", f"{m.group(2)} -> {m.group(3)}")

t = text("relay_cluster_bench")
if t:
    m = re.search(r"host -> viewer: same node (\d+) MB/s, across nodes (\d+) MB/s, ratio ([\d.]+)", t)
    if m:
        more(f"relay forwarding across nodes, share of same node ({m.group(2)} of {m.group(1)} MB/s, host to viewer)", 0.7,
             float(m.group(3)))
    m = re.search(r"viewer -> host: same node (\d+) MB/s, across nodes (\d+) MB/s, ratio ([\d.]+)", t)
    if m:
        more(f"relay forwarding across nodes, share of same node ({m.group(2)} of {m.group(1)} MB/s, viewer to host)", 0.7,
             float(m.group(3)))

t = text("shell_bench")
if t:
    med = num(r"exec true: median ([\d.]+) ms", t)
    if med is not None:
        less("shell `exec true` reply, median", 5, max(med, 0.1), " ms")
    m = re.search(r"^exec true through a viewer connection: median ([\d.]+) ms, p90 ([\d.]+) ms", t, re.M)
    if m:
        less(f"shell `exec true` through a viewer connection, median (p90 {m.group(2)} ms)", 2, float(m.group(1)), " ms")

t = text("audio_bench")
if t:
    for name in ("music", "speech"):
        cpu = num(rf"^{name}\s+cpu ([\d.]+)% of a core", t)
        if cpu is not None:
            less(f"host audio path CPU, {name}, share of a core", 1, max(cpu, 0.01), " %")
    b = num(r"^speech\s+cpu [\d.]+% of a core, (\d+) bytes per minute", t)
    if b is not None:
        info("sound bytes per minute, speech-like", f"{b / 1000:.0f} kB")
    b = num(r"^silence\s+cpu [\d.]+% of a core, (\d+) bytes per minute", t)
    if b is not None:
        rows.append(("sound bytes per minute, silence", "0", f"{b:g}", 1.0 if b == 0 else 0.0))

t = text("x11_capture_bench")
if t:
    fps = num(r"^vormel\s+motion\s+fps\s+([\d.]+)", t)
    if fps is not None:
        more("X11 capture + encode 1080p60 with motion, fps", 60, fps)
    p99 = num(r"^vormel\s+motion.*capture-to-queued p50\s+[\d.]+ ms p99\s+([\d.]+)", t)
    if p99 is not None:
        less("X11 capture-to-queued p99, motion", 10, p99, " ms")
    cpu = num(r"ratio vormel/ffmpeg motion: fps [\d.]+\s+cpu/frame ([\d.]+)", t)
    if cpu is not None:
        less("X11 CPU per frame, share of ffmpeg x11grab's", 0.70, cpu, op="<=")
    st = num(r"vormel static screen ([\d.]+)% of a core", t)
    if st is not None:
        less("X11 static screen, share of a core", 5, max(st, 0.1), " %")

t = text("x11_cursor_bench")
if t:
    for label, key in (("in the pictures", "pointer in the pictures"), ("drawn by the viewer", "pointer drawn by the viewer")):
        m = re.search(rf"^{key}\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)", t, re.M)
        if not m:
            continue
        fig = f"X11 pointer-only motion, pointer {label}: host share of a core ({m.group(2)} kbit/s, {m.group(3)} pictures/s)"
        if key == "pointer drawn by the viewer":
            less(fig, 3, max(float(m.group(1)), 0.1), " %")
        else:
            info(fig, f"{m.group(1)} %")

t = text("x11_input_bench")
if t:
    m = re.search(r"p50 ([\d.]+) ms, p99 ([\d.]+) ms", t)
    if m:
        info("input message to X event p50 / p99", f"{m.group(1)} / {m.group(2)} ms")

t = text("x11_convert_bench")
if t:
    m = re.search(r"libyuv ([\d.]+) ms, libswscale ([\d.]+) ms", t)
    if m:
        info("BGRA->I420 1080p, libyuv / libswscale", f"{m.group(1)} / {m.group(2)} ms")

skipped = []
for p in sorted(glob.glob(os.path.join(logs, "*.skip"))):
    skipped.append((os.path.basename(p)[:-5], open(p).read().strip()))
ran = sorted(os.path.basename(p)[:-4] for p in glob.glob(os.path.join(logs, "*.log")))

lines = ["| figure | goal | now | ratio |", "|---|---|---|---|"]
for fig, goal, now, ratio in rows:
    r = "-" if ratio is None else f"{ratio:.2f}" + ("" if ratio >= 1 else " (short)")
    lines.append(f"| {fig} | {goal} | {now} | {r} |")
lines.append("")
lines.append("Ran: " + (", ".join(ran) if ran else "nothing") + f" (whole outputs in {logs}).")
for name, why in skipped:
    lines.append(f"Skipped or failed: {name}: {why}")
table = "\n".join(lines) + "\n"
sys.stdout.write(table)
with open(out, "w") as f:
    f.write("# Benchmark figures\n\nWritten by scripts/bench.sh; ratio 1.00 or more meets the goal. "
            "Figures from one run on a shared machine: compare within a run.\n\n" + table)
EOF
