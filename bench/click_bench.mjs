#!/usr/bin/env node
// Click-to-picture: the time a user waits from a click in the browser to the
// changed picture on the page, against a real host capturing Xvfb.
//
// A small X client of the benchmark's own (bench/tools/click_target.c)
// covers the screen and changes colour on every button press; the page
// notes the pointerdown time and watches the canvas until the new colour is
// drawn. Stages (wall clock on this one machine):
//   click -> X event      browser input, WebSocket, host injection, X server
//   X event -> painted    the X client repaints and syncs
//   painted -> on page    grab, convert, encode, send, receive, decode, draw
// Printed as p50/p95/p99 per screen size.
//
// Usage: VORMEL_BIN=build/vormel CLICK_TARGET=build/click_target \
//        node bench/click_bench.mjs [clicks=60]
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { Host, launchBrowser, waitFor, answerPassword, drawnFrames, startXvfb, freeDisplay } from '../tests/e2e/support.mjs';

const clicks = Number(process.argv[2] || 60);
const target = process.env.CLICK_TARGET || path.resolve(path.dirname(process.env.VORMEL_BIN || 'build-release/vormel'), 'click_target');

function startTarget(env) {
  const proc = spawn(target, [], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const presses = new Map();
  let ready = false;
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    const f = line.split(' ');
    if (f[0] === 'ready') ready = true;
    if (f[0] === 'press') presses.set(Number(f[1]), { arrived: Number(f[2]), painted: Number(f[3]), rgb: f[4] });
  });
  return { proc, presses, isReady: () => ready };
}

const rgbOf = (hex) => [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
const colours = ['ff0000', '00ff00', '0000ff', 'ffff00', '00ffff', 'ff00ff'];

function percentiles(values) {
  const s = [...values].sort((a, b) => a - b);
  const at = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return `p50 ${at(0.5).toFixed(1)}  p95 ${at(0.95).toFixed(1)}  p99 ${at(0.99).toFixed(1)} ms`;
}

async function run(w, h) {
  const x = await startXvfb(freeDisplay(), `${w}x${h}x24`);
  const t = startTarget(x.env);
  let host, browser;
  try {
    await waitFor(() => t.isReady(), { what: 'the click target' });
    host = new Host({ password: 'bench', backend: 'x11', env: { DISPLAY: x.display } });
    await host.start();
    browser = await launchBrowser([], { viewport: { width: w + 40, height: h + 120 } });
    const page = browser.page;
    await page.goto(host.url);
    await answerPassword(page, 'bench');
    await waitFor(async () => (await drawnFrames(page)) >= 1, { what: 'a first picture', timeout: 90000 });
    await page.evaluate(() => {
      const canvas = document.getElementById('screen');
      window.__clicks = [];
      canvas.addEventListener('pointerdown', (e) => {
        window.__clicks.push({ at: performance.timeOrigin + e.timeStamp });
      }, true);
      // Resolves at the animation frame that first shows rgb (within a
      // tolerance the video's compression leaves room for), read away from
      // the pointer, which is drawn into the picture where the click was.
      window.__waitColour = (rgb) => new Promise((resolve, reject) => {
        const ctx = canvas.getContext('2d');
        const giveUp = performance.now() + 20000;
        const check = () => {
          const d = ctx.getImageData(canvas.width >> 2, canvas.height >> 2, 1, 1).data;
          if (Math.abs(d[0] - rgb[0]) < 60 && Math.abs(d[1] - rgb[1]) < 60 && Math.abs(d[2] - rgb[2]) < 60) {
            resolve(performance.timeOrigin + performance.now());
          } else if (performance.now() > giveUp) {
            reject(new Error(`the canvas stayed ${Array.from(d.slice(0, 3))}, waiting for ${rgb}`));
          } else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      });
    });
    const box = await page.locator('#screen').boundingBox();
    const stages = { toX: [], paint: [], toPage: [], total: [] };
    for (let i = 1; i <= clicks; i++) {
      const want = rgbOf(colours[i % colours.length]);
      const drawn = page.evaluate((rgb) => window.__waitColour(rgb), want);
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      const shownAt = await drawn.catch(async (e) => {
        await page.screenshot({ path: '/tmp/click_bench_failure.png' });
        throw e;
      });
      const clickAt = await page.evaluate((n) => window.__clicks[n - 1].at, i);
      await waitFor(() => t.presses.has(i), { what: `press ${i} at the X client` });
      const p = t.presses.get(i);
      stages.toX.push(p.arrived - clickAt);
      stages.paint.push(p.painted - p.arrived);
      stages.toPage.push(shownAt - p.painted);
      stages.total.push(shownAt - clickAt);
      // A pause of irregular length, so that clicks do not lock into the
      // capture's rhythm.
      await new Promise((r) => setTimeout(r, 150 + Math.random() * 100));
    }
    console.log(`${w}x${h}, ${clicks} clicks:`);
    console.log(`  click -> picture   ${percentiles(stages.total)}`);
    console.log(`  click -> X event   ${percentiles(stages.toX)}`);
    console.log(`  X event -> painted ${percentiles(stages.paint)}`);
    console.log(`  painted -> on page ${percentiles(stages.toPage)}  (grab, encode, send, decode, draw)`);
    return stages;
  } finally {
    if (browser) await browser.close();
    if (host) await host.dispose();
    t.proc.kill();
    await x.stop();
  }
}

for (const [w, h] of [[1280, 720], [1920, 1080]]) await run(w, h);
console.log('for comparison: well-tuned game streaming with hardware encoders reports 17-36 ms added by encode and decode');
