#!/usr/bin/env node
// Sound's delay on loopback: a real host (X11 back end on its own Xvfb) and a
// private PipeWire whose default output, a null sink, plays a 440 Hz tone;
// chromium plays the host's sound. Printed, over SECONDS of sound (default
// 30), p50 and p99 of:
//   - decoded: from the capture time of a packet's first sample (the host's
//     clock; the same machine's here) to the moment the page's decoder put
//     it out, the encoder's own delay (6.5 ms) included;
//   - heard: from the capture time to the moment the output plays it (the
//     page's jitter buffer and the output's latency added), sampled every
//     500 ms;
// and the path the packets took (the "audio" data channel, or the
// WebSocket), the buffer's decisions, and the sound's gap to the picture.
// `--path ws` keeps sound on the WebSocket (no WebRTC); `--path rtc`
// (default) lets the page open its data channels.
// Usage: VORMEL_BIN=build/vormel node bench/audio_latency_bench.mjs [SECONDS] [--path ws|rtc]
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { Host, launchBrowser, answerPassword, waitFor, startXvfb, freeDisplay, startPipeWire, writeWav,
  localRTCSettings } from '../tests/e2e/support.mjs';

const args = process.argv.slice(2);
const seconds = Number(args.find((a) => /^\d+$/.test(a)) || 30);
const pathArg = args.includes('--path') ? args[args.indexOf('--path') + 1] : 'rtc';
const pct = (values, p) => {
  if (!values.length) return NaN;
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const f1 = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-');

const x = await startXvfb(freeDisplay(), '1024x768x24');
const pw = await startPipeWire();
const wav = path.join(pw.dir, 'tone.wav');
writeWav(wav, seconds + 120, (t) => 0.4 * Math.sin(2 * Math.PI * 440 * t));
// The picture keeps changing, so that the sync has pictures to go by.
const painter = spawn('sh', ['-c', "while :; do xsetroot -solid '#203040'; xsetroot -solid '#203041'; done"],
  { env: x.env, stdio: 'ignore' });
const host = new Host({ password: 'bench', backend: 'x11', env: { DISPLAY: x.display, ...pw.hostEnv } });
fs.appendFileSync(path.join(host.dir, 'config', 'vormel', 'vormel.ini'), await localRTCSettings());
await host.start();
const tone = pw.play(wav);
const b = await launchBrowser([], { viewport: { width: 1100, height: 850 } });
try {
  const { page } = b;
  if (pathArg === 'ws') await page.addInitScript(() => (window.RTCPeerConnection = undefined));
  await page.addInitScript(() => {
    localStorage.setItem('vormel.stunRelay', '');
    localStorage.setItem('vormel.stunPublic', '');
  });
  await page.goto(host.url);
  await answerPassword(page, 'bench');
  await waitFor(() => page.evaluate(() => window.vormelApp.player.running && window.vormelApp.player.counts.decoded > 200),
    { what: 'sound', timeout: 60000 });
  // Settled: the first seconds hold the start.
  await new Promise((r) => setTimeout(r, 3000));
  await page.evaluate(() => {
    window.vormelApp.player.latencies = [];
    window.heardSamples = [];
    window.heardTimer = setInterval(() => window.heardSamples.push(window.vormelApp.player.audioDelayMs), 500);
  });
  const before = await page.evaluate(() => ({ ...window.vormelApp.player.worklet.counts }));
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const r = await page.evaluate(() => {
    clearInterval(window.heardTimer);
    const { player, connection } = window.vormelApp;
    const rtc = connection.rtc;
    return { decoded: player.latencies, heard: window.heardSamples.filter(Number.isFinite), counts: player.counts,
      worklet: player.worklet, sync: player.sync, viaChannel: rtc ? rtc.audioPackets : 0, channelOpen: !!rtc && rtc.audioOpen,
      outputLatency: player.ctx.outputLatency, baseLatency: player.ctx.baseLatency,
      rtcState: rtc ? `${rtc.state}, video frames ${rtc.frames}, audio channel ${rtc.audio ? rtc.audio.readyState : "none"}` : "none" };
  });
  const after = r.worklet.counts;
  const decisions = Object.keys(after).filter((k) => !['rendered', 'silent', 'packets'].includes(k))
    .map((k) => `${k} ${after[k] - (before[k] || 0)}`).join(', ');
  console.log(`sound over ${seconds} s, path: ${r.channelOpen && r.viaChannel ? `data channel "audio" (${r.viaChannel} packets)` : 'WebSocket'}`);
  console.log(`decoded: p50 ${f1(pct(r.decoded, 50))} ms, p99 ${f1(pct(r.decoded, 99))} ms (${r.decoded.length} packets)`);
  console.log(`heard:   p50 ${f1(pct(r.heard, 50))} ms, p99 ${f1(pct(r.heard, 99))} ms (output latency ${f1(1000 * (r.outputLatency + r.baseLatency))} ms of it)`);
  console.log(`buffer: target ${f1(r.worklet.targetMs)} ms (pad ${f1(r.worklet.padMs)}, sync extra ${f1(r.worklet.extraMs)}), ` +
    `rate ${((r.worklet.ratio - 1) * 1e6).toFixed(0)} ppm; ${decisions}`);
  console.log(`sync: sound ${f1(r.sync.audioMs)} ms, picture ${f1(r.sync.videoMs)} ms (+ hold ${f1(r.sync.holdMs)})`);
  console.log(`WebRTC: ${r.rtcState}`);
  console.log(`packets: ${r.counts.packets} received, ${r.counts.refused} refused, ${r.counts.dropped} dropped, ${r.counts.decodeErrors} decode errors`);
} finally {
  tone.stop();
  painter.kill('SIGKILL');
  await b.close();
  await host.dispose();
  await pw.stop();
  await x.stop();
}
