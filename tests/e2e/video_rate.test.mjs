// The page tells the host how its decoder keeps up ("video-stat" every
// 300 ms: the queue delay, the decode rate, the pictures waiting and
// dropped, the newest picture put out), and a page too slow for the stream
// is sent fewer pictures rather than more than it can show.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Host, launchBrowser, answerPassword, drawnFrames, collectConsole, waitFor } from './support.mjs';

describe('viewer decode reports', () => {
  let host;
  let browser;
  let page;
  let lines;

  before(async () => {
    host = new Host({ password: 'rate', layout: { displays: [{ id: 1, w: 1920, h: 1080 }] } });
    await host.start();
    browser = await launchBrowser([], { viewport: { width: 1280, height: 800 } });
    page = browser.page;
    lines = collectConsole(page);
    await page.goto(host.url);
    await page.waitForSelector('#pw-dialog[open]');
    // Every report the page sends, as sent.
    await page.evaluate(() => {
      const { connection } = window.vormelApp;
      window.__reports = [];
      const send = connection.send.bind(connection);
      connection.send = (obj) => {
        if (obj && obj.type === 'video-stat') window.__reports.push(obj);
        return send(obj);
      };
    });
    await answerPassword(page, 'rate');
    await waitFor(async () => (await drawnFrames(page)) >= 3, { what: 'the picture', timeout: 90000 })
      .catch((e) => assert.fail(`${e.message}\n${lines.join('\n')}`));
  });
  after(async () => {
    if (browser) await browser.close();
    if (host) await host.dispose();
  });

  test('while pictures come the page reports its decoder\'s figures', async () => {
    // A report whose window saw no picture come out (a slow keyframe on a
    // loaded machine) measures the oldest one waiting, with a rate of 0:
    // the report looked for is one of a window that saw pictures decoded.
    const report = await waitFor(() => page.evaluate(() => window.__reports.find((r) => r.samples > 0 && r.lastSeq > 0 && r.fps > 0)),
      { what: 'a report with measurements', timeout: 60000 });
    assert.deepEqual(Object.keys(report).sort(), ['backlog', 'dropped', 'fps', 'lastSeq', 'queueMs', 'samples', 'type']);
    assert.ok(report.queueMs >= 0 && Number.isFinite(report.queueMs), `queueMs ${report.queueMs}`);
    assert.ok(Number.isFinite(report.fps), `fps ${report.fps}`);
    const all = await page.evaluate(() => window.__reports);
    for (const r of all) assert.ok(r.fps >= 0 && Number.isFinite(r.fps) && r.samples >= 0, JSON.stringify(r));
    for (const k of ['backlog', 'dropped', 'lastSeq', 'samples']) assert.ok(Number.isInteger(report[k]) && report[k] >= 0, `${k} ${report[k]}`);
  });

  test('a page too slow for the stream is sent fewer pictures', async () => {
    // Its main thread twenty times slower: 1080p at 60 pictures a second is
    // more than it can take in, decode and draw.
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 20 });
    try {
      const cut = await waitFor(() => /ABR: fps=(\d+) /.exec(host.log()), { what: 'a lower frame rate', timeout: 120000 })
        .catch((e) => assert.fail(`${e.message}\n${host.log().slice(-3000)}`));
      assert.ok(Number(cut[1]) < 60, cut[0]);
      // What the page reported made the host decide so: it was behind.
      const behind = await page.evaluate(() => window.__reports.some((r) => r.queueMs > 80 || r.dropped > 0));
      assert.ok(behind, 'a report showed the page behind');
    } finally {
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
    }
    // Pictures still come and are drawn.
    const drawn = await drawnFrames(page);
    await waitFor(async () => (await drawnFrames(page)) > drawn + 3, { what: 'more pictures', timeout: 60000 });
  });
});
