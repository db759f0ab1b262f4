#!/usr/bin/env node
// Browser client figures against a real host (synthetic back end, one
// 1920x1080 display at the "quality" preset, 60 fps), in headless chromium:
//   - time from confirming the password to the first picture on the canvas;
//   - long tasks (over 50 ms) on the page's main thread while decoding;
//   - frames received and drawn per second, decode queue size.
// Usage: VORMEL_BIN=build/vormel node bench/web_bench.mjs [seconds]
import { Host, launchBrowser, waitFor } from '../tests/e2e/support.mjs';

const seconds = Number(process.argv[2] || 20);
const runs = 3;

const host = new Host({ password: 'bench', layout: { displays: [{ id: 1, w: 1920, h: 1080 }] } });
await host.start();
const b = await launchBrowser([], { viewport: { width: 1920, height: 1180 } });
try {
  const firstPicture = [];
  for (let i = 0; i < runs; i++) {
    const page = await b.context.newPage();
    await page.goto(host.url);
    await page.waitForSelector('#pw-dialog[open]');
    await page.fill('#pw-input', 'bench');
    await page.evaluate(() => {
      window.__benchFirst = new Promise((resolve) => {
        const start = performance.now();
        const wait = () => {
          const app = window.vormelApp;
          if (app && app.decoder.stats.drawn > 0) resolve(performance.now() - start);
          else requestAnimationFrame(wait);
        };
        document.getElementById('pw-ok').click();
        wait();
      });
    });
    // Drawn frames are counted in the decoder's output callback; a frame
    // becomes visible with the next paint, which the rAF poll waits for.
    firstPicture.push(await page.evaluate(() => window.__benchFirst));
    if (i < runs - 1) await page.close();
    else {
      await page.evaluate(() => {
        window.__long = [];
        new PerformanceObserver((l) => {
          for (const e of l.getEntries()) window.__long.push(e.duration);
        }).observe({ type: 'longtask', buffered: false });
      });
      const s0 = await page.evaluate(() => ({ ...window.vormelApp.decoder.stats, t: performance.now() }));
      const queue = [];
      const until = Date.now() + seconds * 1000;
      while (Date.now() < until) {
        await new Promise((r) => setTimeout(r, 250));
        queue.push(await page.evaluate(() => window.vormelApp.decoder.queueSize));
      }
      const s1 = await page.evaluate(() => ({ ...window.vormelApp.decoder.stats, t: performance.now(),
        long: window.__long, config: window.vormelApp.decoder.config }));
      const secs = (s1.t - s0.t) / 1000;
      const long = s1.long;
      const sorted = [...firstPicture].sort((a, c) => a - c);
      console.log(`first picture after the password: ${firstPicture.map((v) => v.toFixed(0)).join(', ')} ms ` +
        `(median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)} ms)`);
      console.log(`decoder: ${s1.config ? `${s1.config.codec} ${s1.config.hardwareAcceleration}` : 'not configured'}, ` +
        `${1920}x${1080}`);
      console.log(`received ${((s1.received - s0.received) / secs).toFixed(1)} fps, drawn ${((s1.drawn - s0.drawn) / secs).toFixed(1)} fps, ` +
        `dropped ${s1.dropped - s0.dropped}, errors ${s1.errors - s0.errors} over ${secs.toFixed(1)} s`);
      console.log(`decode queue: max ${Math.max(...queue)}, mean ${(queue.reduce((a, c) => a + c, 0) / queue.length).toFixed(2)}`);
      console.log(`long tasks over 50 ms: ${long.length} (${(long.length / secs * 60).toFixed(1)} per minute), ` +
        `longest ${long.length ? Math.max(...long).toFixed(0) : 0} ms, total ${long.reduce((a, c) => a + c, 0).toFixed(0)} ms`);
    }
  }
} finally {
  await b.close();
  await host.dispose();
}
