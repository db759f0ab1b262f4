#!/usr/bin/env node
// The page on a slow link: chromium reaches a real host (synthetic back
// end, 1280x720) through a TCP proxy of this benchmark that gives every
// connection, in each direction, a one-way delay of half the round trip and
// a shared rate (default 1.6 Mbit/s and 150 ms, a poor mobile link). Both
// the page's files and the WebSocket go through it.
// Printed per visit (a first visit with an empty cache, then a reload):
//   - page start to the password prompt;
//   - password to the first picture on the canvas;
//   - bytes the page's files took on the wire.
// Usage: VORMEL_BIN=build/vormel node bench/slow_link_bench.mjs [kbit/s] [rtt ms]
import net from 'node:net';
import { Host, launchBrowser } from '../tests/e2e/support.mjs';

const kbps = Number(process.argv[2] || 1600);
const rttMs = Number(process.argv[3] || 150);
const bytesPerMs = (kbps * 1000) / 8 / 1000;

// One direction of the link: data leaves no earlier than its arrival plus
// the one-way delay, and no faster than the rate (shared by every
// connection in that direction, as on one access link).
// A sender that fills the queue is paused until it drains to a round trip's
// worth (as TCP's window would hold it back), so that one connection's
// video cannot queue up seconds of data in front of another's request.
class Direction {
  constructor() {
    this.freeAt = 0;  // when the link has sent everything queued so far
  }

  schedule(len) {
    const now = performance.now();
    this.freeAt = Math.max(this.freeAt, now) + len / bytesPerMs;
    return this.freeAt + rttMs / 2 - now;
  }

  backlogMs() {
    return Math.max(0, this.freeAt - performance.now());
  }
}

function startProxy(targetPort) {
  const down = new Direction();
  const up = new Direction();
  const pipe = (from, to, dir) => {
    from.on('data', (chunk) => {
      setTimeout(() => {
        if (!to.destroyed) to.write(chunk);
      }, dir.schedule(chunk.length));
      if (dir.backlogMs() > rttMs) {
        from.pause();
        setTimeout(() => from.resume(), dir.backlogMs() - rttMs / 2);
      }
    });
    from.on('end', () => setTimeout(() => to.end(), dir.schedule(0)));
    from.on('error', () => to.destroy());
  };
  const server = net.createServer((client) => {
    const host = net.connect(targetPort, '127.0.0.1');
    client.setNoDelay(true);
    host.setNoDelay(true);
    pipe(client, host, up);
    pipe(host, client, down);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const host = new Host({ password: 'bench', layout: { displays: [{ id: 1, w: 1280, h: 720 }] } });
await host.start();
const proxy = await startProxy(host.port);
const url = `http://127.0.0.1:${proxy.address().port}/`;
const b = await launchBrowser([], { viewport: { width: 1280, height: 800 } });
try {
  console.log(`link: ${kbps} kbit/s each way, ${rttMs} ms round trip`);
  for (const visit of ['first visit', 'reload']) {
    const page = b.page;
    const t0 = Date.now();
    if (visit === 'first visit') await page.goto(url);
    else await page.reload();
    await page.waitForSelector('#pw-dialog[open]', { timeout: 120000 });
    const toPrompt = Date.now() - t0;
    await page.fill('#pw-input', 'bench');
    const t1 = Date.now();
    await page.click('#pw-ok');
    await page.waitForFunction(() => window.vormelApp && window.vormelApp.decoder.stats.drawn > 0, null,
      { timeout: 120000, polling: 50 });
    const toPicture = Date.now() - t1;
    const wire = await page.evaluate(() => performance.getEntriesByType('resource')
      .concat(performance.getEntriesByType('navigation'))
      .reduce((a, e) => a + (e.transferSize || 0), 0));
    console.log(`${visit}: prompt after ${toPrompt} ms, first picture ${toPicture} ms after the password; ` +
      `page files ${(wire / 1024).toFixed(0)} KiB on the wire`);
    if (process.env.VERBOSE) {
      const timeline = await page.evaluate(() => performance.getEntriesByType('navigation')
        .concat(performance.getEntriesByType('resource'))
        .map((e) => `  ${e.name.replace(/^https?:\/\/[^/]+/, '')}: ${e.startTime.toFixed(0)}-${e.responseEnd.toFixed(0)} ms, ` +
          `${e.transferSize} B`));
      console.log(timeline.join('\n'));
    }
  }
} finally {
  await b.close();
  proxy.close();
  await host.dispose();
}
