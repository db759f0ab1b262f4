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
// (default) lets the page open its data channels; `--loss PERCENT` puts a
// UDP relay of this benchmark between the page and the host's WebRTC port
// that drops that share of the datagrams each way (the page learns only the
// relay's address from the answer, the host only the relay's from the
// checks).
// Usage: VORMEL_BIN=build/vormel node bench/audio_latency_bench.mjs [SECONDS] [--path ws|rtc] [--loss PERCENT]
import dgram from 'node:dgram';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { Host, launchBrowser, answerPassword, waitFor, startXvfb, freeDisplay, startPipeWire, writeWav,
  localRTCSettings } from '../tests/e2e/support.mjs';

const args = process.argv.slice(2);
const seconds = Number(args.find((a) => /^\d+$/.test(a)) || 30);
const pathArg = args.includes('--path') ? args[args.indexOf('--path') + 1] : 'rtc';
const lossPct = args.includes('--loss') ? Number(args[args.indexOf('--loss') + 1]) : 0;

// A UDP relay in front of the host's WebRTC port that drops lossPct % of
// the datagrams in each direction.
async function lossyRelay(hostPort) {
  const toPage = dgram.createSocket('udp4');
  const toHost = dgram.createSocket('udp4');
  let page = null;
  const counts = { up: 0, down: 0, dropped: 0 };
  const drop = () => Math.random() * 100 < lossPct;
  toPage.on('message', (msg, from) => {
    page = from;
    counts.up++;
    if (drop()) counts.dropped++;
    else toHost.send(msg, hostPort, '127.0.0.1');
  });
  toHost.on('message', (msg) => {
    counts.down++;
    if (!page) return;
    if (drop()) counts.dropped++;
    else toPage.send(msg, page.port, page.address);
  });
  await new Promise((r) => toPage.bind(0, '127.0.0.1', r));
  await new Promise((r) => toHost.bind(0, '127.0.0.1', r));
  return { port: toPage.address().port, counts, close: () => { toPage.close(); toHost.close(); } };
}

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
const rtcSettings = await localRTCSettings();
const rtcPort = Number(/rtc_port = (\d+)/.exec(rtcSettings)[1]);
fs.appendFileSync(path.join(host.dir, 'config', 'vormel', 'vormel.ini'), rtcSettings);
await host.start();
const relay = lossPct > 0 ? await lossyRelay(rtcPort) : null;
const tone = pw.play(wav);
const b = await launchBrowser([], { viewport: { width: 1100, height: 850 } });
try {
  const { page } = b;
  if (pathArg === 'ws') await page.addInitScript(() => (window.RTCPeerConnection = undefined));
  if (relay) {
    // The offer names no address of the page's (the host finds it through
    // the relay), the answer only the relay's.
    await page.addInitScript(([hostPort, relayPort]) => {
      const P = window.RTCPeerConnection;
      window.RTCPeerConnection = class extends P {
        setRemoteDescription(d) {
          if (d && d.type === 'answer') {
            const lines = [];
            for (const l of d.sdp.split('\r\n')) {
              if (!l.startsWith('a=candidate:')) lines.push(l);
              else if (/ udp /i.test(l) && l.includes(` ${hostPort} typ host`) && !lines.some((x) => x.startsWith('a=candidate:'))) {
                const f = l.split(' ');
                f[4] = '127.0.0.1';
                f[5] = String(relayPort);
                lines.push(f.join(' '));
              }
            }
            d = { type: 'answer', sdp: lines.join('\r\n') };
          }
          return super.setRemoteDescription(d);
        }

        get localDescription() {
          const d = super.localDescription;
          if (!d) return d;
          return { type: d.type, sdp: d.sdp.split('\r\n').filter((l) => !l.startsWith('a=candidate:')).join('\r\n') };
        }
      };
    }, [rtcPort, relay.port]);
  }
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
      outputLatency: player.ctx.outputLatency, baseLatency: player.ctx.baseLatency };
  });
  const after = r.worklet.counts;
  const decisions = Object.keys(after).filter((k) => !['rendered', 'silent', 'packets'].includes(k))
    .map((k) => `${k} ${after[k] - (before[k] || 0)}`).join(', ');
  console.log(`sound over ${seconds} s, path: ${r.channelOpen && r.viaChannel ? `data channel "audio" (${r.viaChannel} packets)` : 'WebSocket'}` +
    (relay ? `, ${lossPct} % loss each way (${relay.counts.dropped} of ${relay.counts.up + relay.counts.down} datagrams dropped)` : ''));
  console.log(`decoded: p50 ${f1(pct(r.decoded, 50))} ms, p99 ${f1(pct(r.decoded, 99))} ms (${r.decoded.length} packets)`);
  console.log(`heard:   p50 ${f1(pct(r.heard, 50))} ms, p99 ${f1(pct(r.heard, 99))} ms (output latency ${f1(1000 * (r.outputLatency + r.baseLatency))} ms of it)`);
  console.log(`buffer: target ${f1(r.worklet.targetMs)} ms (pad ${f1(r.worklet.padMs)}, sync extra ${f1(r.worklet.extraMs)}), ` +
    `rate ${((r.worklet.ratio - 1) * 1e6).toFixed(0)} ppm; ${decisions}`);
  console.log(`sync: sound ${f1(r.sync.audioMs)} ms, picture ${f1(r.sync.videoMs)} ms (+ hold ${f1(r.sync.holdMs)})`);
  console.log(`packets: ${r.counts.packets} received, ${r.counts.refused} refused, ${r.counts.dropped} dropped, ${r.counts.decodeErrors} decode errors`);
} finally {
  tone.stop();
  if (relay) relay.close();
  painter.kill('SIGKILL');
  await b.close();
  await host.dispose();
  await pw.stop();
  await x.stop();
}
