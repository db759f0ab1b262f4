#!/usr/bin/env node
// Upload throughput of the browser client against a real host over loopback:
// one file (200 MiB by default) dropped on the canvas in headless chromium
// goes out in 4 MiB chunks, eight connections at a time, each with its own
// handshake, and is assembled in the destination folder. The host runs the
// synthetic back end (a small display, to keep the video out of the way);
// its folder chooser is a stand-in zenity that names the destination.
// Prints:
//   - chunks: drop to "upload-done" (every chunk acknowledged), in MB/s;
//   - whole: drop to the assembled file at full size in the destination;
//   - seal: the page's own cost of sealing one 4 MiB chunk (libsodium's
//     ChaCha20-Poly1305 on the page's main thread), the client-side floor.
// Those runs are watched through playwright, and the DevTools protocol then
// copies every WebSocket frame the page sends to this script (base64), which
// costs the browser more than the upload itself. So one more run is made
// unobserved: a chromium of our own, the drop started over a DevTools
// connection that is then dropped, the end seen in the destination folder:
//   - unobserved: drop to the assembled file, nobody listening to the page.
// MB is 10^6 bytes. The file's contents are checked after each run.
// Usage: VORMEL_BIN=build/vormel node bench/upload_bench.mjs [MiB] [runs]
// (VORMEL_BENCH_NO_WORKERS=1: the page seals and sends without workers.)
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { spawn } from 'node:child_process';
import os from 'node:os';
import { chromium } from 'playwright-core';
import { Host, launchBrowser, answerPassword, drawnFrames, waitFor, freePort, CHROMIUM } from '../tests/e2e/support.mjs';

const mib = Number(process.argv[2] || 200);
const runs = Number(process.argv[3] || 1);
const noWorkers = process.env.VORMEL_BENCH_NO_WORKERS === '1';
const size = mib * 1024 * 1024;
const BLOCK = 1024 * 1024;

// The contents: one 1 MiB pattern block, repeated.
const block = Buffer.alloc(BLOCK);
for (let i = 0; i < BLOCK; i++) block[i] = (i * 31 + (i >> 12)) & 0xff;
const want = (() => {
  const h = crypto.createHash('sha256');
  for (let o = 0; o < size; o += BLOCK) h.update(block.subarray(0, Math.min(BLOCK, size - o)));
  return h.digest('hex');
})();

// Builds the File of the pattern in the page (the browser keeps its bytes
// in its blob store, as it would know a file on disk), outside the timing.
function makeFile(page) {
  return page.evaluate(({ size, BLOCK }) => {
    const blk = new Uint8Array(BLOCK);
    for (let i = 0; i < BLOCK; i++) blk[i] = (i * 31 + (i >> 12)) & 0xff;
    const parts = [];
    for (let o = 0; o < size; o += BLOCK) parts.push(o + BLOCK <= size ? blk : blk.subarray(0, size - o));
    window.__file = new File(parts, 'bench.bin');
    return window.__file.slice(size - 1).arrayBuffer().then(() => true);  // stored
  }, { size, BLOCK });
}

// Drops that File on the page's picture; "upload-done" is timed in
// window.__bench.
function dropFile(page) {
  return page.evaluate(({ noWorkers }) => {
    const app = window.vormelApp;
    if (noWorkers) app.transfer.pool = null;  // the page sends the chunks itself
    window.__bench = { start: performance.now(), done: null };
    const send = app.send;
    app.transfer.o.send = (m) => {
      if (m.type === 'upload-done') window.__bench.done = performance.now();
      return send(m);
    };
    const dt = new DataTransfer();
    dt.items.add(window.__file);
    document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, { noWorkers });
}

const host = new Host({ password: 'bench', layout: { displays: [{ id: 1, w: 320, h: 180 }] } });
const bin = path.join(host.dir, 'bin');
const dest = path.join(host.dir, 'dest');
fs.mkdirSync(bin);
fs.mkdirSync(dest);
fs.writeFileSync(path.join(bin, 'zenity'), `#!/bin/sh\necho '${dest}'\n`, { mode: 0o755 });
host.env = { PATH: `${bin}:${process.env.PATH}`, DISPLAY: process.env.DISPLAY || ':0' };
await host.start();
const b = await launchBrowser();
try {
  const { page } = b;
  await page.goto(host.url);
  await answerPassword(page, 'bench');
  await waitFor(async () => (await drawnFrames(page)) >= 1, { what: 'the picture', timeout: 90000 });
  const mbps = (bytes, ms) => (bytes / 1e6 / (ms / 1000)).toFixed(1);
  for (let run = 1; run <= runs; run++) {
    const target = path.join(dest, 'bench.bin');
    fs.rmSync(target, { force: true });
    await makeFile(page);
    const t0 = Date.now();
    await dropFile(page);
    const chunksMs = await waitFor(() => page.evaluate(() => window.__bench.done !== null && window.__bench.done - window.__bench.start),
      { what: 'upload-done', timeout: 900000, interval: 50 });
    const states = await page.evaluate(() => window.vormelApp.transfer.chunks.map((c) => c.state));
    if (!states.every((s) => s === 'done')) throw new Error(`chunks not all done: ${states.filter((s) => s !== 'done').length} failed`);
    await waitFor(() => fs.existsSync(target) && fs.statSync(target).size === size,
      { what: 'the assembled file', timeout: 900000, interval: 20 });
    // The file is complete once its size is reached: the assembly copies the
    // chunks in order and closes it.
    const wholeMs = Date.now() - t0;
    const h = crypto.createHash('sha256').update(fs.readFileSync(target)).digest('hex');
    if (h !== want) throw new Error('the uploaded file differs from the dropped one');
    console.log(`run ${run}: ${mib} MiB in ${states.length} chunks: chunks ${mbps(size, chunksMs)} MB/s ` +
      `(${(chunksMs / 1000).toFixed(2)} s), whole ${mbps(size, wholeMs)} MB/s (${(wholeMs / 1000).toFixed(2)} s)`);
    await page.waitForSelector('#transfer-panel', { state: 'hidden', timeout: 60000 });
  }
  const sealMs = await page.evaluate(() => {
    const vc = window.vormelCrypto;
    const key = new Uint8Array(32).fill(7);
    const nonce = new Uint8Array(12).fill(9);
    const ch = new vc.SecureChannel({ c2sKey: key, s2cKey: key, c2sNonce: nonce, s2cNonce: nonce }, true);
    const chunk = new Uint8Array(4 * 1024 * 1024).fill(3);
    ch.seal(vc.PLAIN_BINARY, chunk);  // warm-up
    const n = 8;
    const t = performance.now();
    for (let i = 0; i < n; i++) ch.seal(vc.PLAIN_BINARY, chunk);
    return (performance.now() - t) / n;
  });
  console.log(`seal: ${sealMs.toFixed(1)} ms per 4 MiB chunk in the page (${mbps(4 * 1024 * 1024, sealMs)} MB/s on one thread)`);
} finally {
  await b.close();
}

// The unobserved run: our own chromium, driven over DevTools only up to the
// drop.
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vormel-bench-chromium-'));
const port = await freePort();
const proc = spawn(CHROMIUM, ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`, `--remote-debugging-port=${port}`, 'about:blank'],
{ stdio: 'ignore', detached: true });
try {
  const endpoint = `http://127.0.0.1:${port}`;
  const browser = await waitFor(() => chromium.connectOverCDP(endpoint), { what: 'chromium', timeout: 30000, interval: 200 });
  const page = browser.contexts()[0].pages()[0] || (await browser.contexts()[0].newPage());
  await page.goto(host.url);
  await answerPassword(page, 'bench');
  await waitFor(async () => (await drawnFrames(page)) >= 1, { what: 'the picture', timeout: 90000 });
  const target = path.join(dest, 'bench.bin');
  fs.rmSync(target, { force: true });
  await makeFile(page);
  const t0 = Date.now();
  await dropFile(page);
  await browser.close();  // disconnects; the browser and its page go on
  await waitFor(() => fs.existsSync(target) && fs.statSync(target).size === size,
    { what: 'the assembled file', timeout: 900000, interval: 20 });
  const ms = Date.now() - t0;
  const h = crypto.createHash('sha256').update(fs.readFileSync(target)).digest('hex');
  if (h !== want) throw new Error('the uploaded file differs from the dropped one');
  console.log(`unobserved: ${mib} MiB: ${(size / 1e6 / (ms / 1000)).toFixed(1)} MB/s (${(ms / 1000).toFixed(2)} s)`);
} finally {
  const exited = new Promise((r) => proc.once('exit', r));
  process.kill(-proc.pid, 'SIGKILL');  // chromium and its helpers
  await exited;
  fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10 });
  await host.dispose();
}
